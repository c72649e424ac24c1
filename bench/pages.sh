#!/bin/sh
# Huge-page benchmark: one HTML page of 50 and of 200 MB (no links, links
# to other hosts, links naming only 8 same-host URLs, the same with -k),
# served chunked from 127.0.0.1 and crawled with `quon -nv -r -l 1`.
# Prints wall time and peak resident memory of each run, and a digest of
# the converted page.
#
#   sh bench/pages.sh                 # 50 and 200 MB
#   SIZES="200 1000" sh bench/pages.sh
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
QUON=${QUON:-$ROOT/build/quon}
SIZES=${SIZES:-"50 200"}
exec /usr/bin/python3 "$ROOT/bench/pages.py" "$QUON" $SIZES
