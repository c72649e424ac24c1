#!/bin/sh
# Archive benchmark: one large file from nginx on 127.0.0.1, fetched by quon
# plainly, with a compressed archive and with an uncompressed one.  Prints
# wall, user and system time and peak resident memory of every run, then the
# medians and each archive mode's cost as a ratio of the plain download.
#
#   sh bench/warc.sh                # 1 GiB, 3 runs each
#   SIZE_MB=256 RUNS=1 sh bench/warc.sh
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
QUON=${QUON:-$ROOT/build/quon}
SIZE_MB=${SIZE_MB:-1024}
RUNS=${RUNS:-3}
exec /usr/bin/python3 "$ROOT/bench/warc.py" "$QUON" "$SIZE_MB" "$RUNS"
