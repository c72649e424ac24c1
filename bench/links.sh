#!/bin/sh
# Link extraction benchmark: the large nodejs API page (Debian package
# nodejs-doc, 8 MB) and a generated page with 200,000 links of every kind,
# read by quon's extractor and, for reference, by Python's html.parser
# collecting the same attributes (bench/links_reference.py).
#
#   make bench-links                  # 5 runs each
#   RUNS=9 sh bench/links.sh
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
RUNS=${RUNS:-5}
OUT=$ROOT/build
PAGE=${PAGE:-/usr/share/doc/nodejs/api/all.html}
GEN=$OUT/bench-200k-links.html

sh "$ROOT/tools/ensure-packages.sh" python3
[ -f "$PAGE" ] || sh "$ROOT/tools/ensure-packages.sh" nodejs-doc || true
cmake --build "$OUT" --target links_bench >/dev/null

/usr/bin/python3 - "$GEN" <<'PY'
import sys
kinds = ['<a href="p/%d.html">link %d</a>\n', '<img src="i/%d.png" alt="%d">\n',
         '<p style="background: url(b/%d.png)">%d</p>\n', '<link rel="stylesheet" href="s/%d.css" title="%d">\n',
         '<script src="j/%d.js" data-n="%d"></script>\n']
with open(sys.argv[1], "w") as f:
    f.write("<!DOCTYPE html>\n<html><head><title>links</title></head><body>\n")
    for i in range(200000):
        f.write(kinds[i % len(kinds)] % (i, i))
    f.write("<style>\n")
    for i in range(1000):
        f.write("h%d { background: url(c/%d.png) } @import 'c/%d.css';\n" % (i, i, i))
    f.write("</style></body></html>\n")
PY

set -- "$GEN"
if [ -f "$PAGE" ]; then
  set -- "$PAGE" "$GEN"
else
  echo "missing $PAGE (apt-get install nodejs-doc)" >&2
fi
echo "quon:"
"$OUT/links_bench" "$RUNS" "$@"
echo "python3 html.parser (reference):"
/usr/bin/python3 "$ROOT/bench/links_reference.py" "$RUNS" "$@"
