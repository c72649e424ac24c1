#!/bin/sh
# HTML scanner benchmark: map_html_tags over Debian's nodejs API reference
# (its whole API as one page of about 8 MB), a generated 100 MB page, and
# generated hostile documents at 10 and 100 MB (a linear scanner keeps its
# rate as they grow).  Python's html.parser over the same real page runs
# beside it as the peer.  Each line: best and median rate of several runs
# and the peak resident memory of the process, document included.
#
#   sh bench/html-scan.sh            (make bench-html)
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PAGE=${PAGE:-/usr/share/doc/nodejs/api/all.html}
sh "$ROOT/tools/ensure-packages.sh" nodejs python3
[ -f "$PAGE" ] || sh "$ROOT/tools/ensure-packages.sh" nodejs-doc
cmake --build "$ROOT/build" --target html_scan_bench >/dev/null
BIN=$ROOT/build/html_scan_bench

"$BIN" "$PAGE" 10
"$BIN" --gen page 100 5
for kind in tags names comments attrs quotes; do
  "$BIN" --gen "$kind" 10 3
  "$BIN" --gen "$kind" 100 3
done
/usr/bin/python3 "$ROOT/bench/html_scan_peer.py" "$PAGE"
