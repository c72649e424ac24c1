#!/bin/sh
# Download benchmark: one large file from nginx on 127.0.0.1, fetched by quon
# and by curl, several runs each.  Prints wall, user and system time and peak
# resident memory of every run, then the medians and quon/curl ratios.
#
#   sh bench/download.sh            # 1 GiB, 5 runs each
#   SIZE_MB=256 RUNS=3 sh bench/download.sh
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
QUON=${QUON:-$ROOT/build/quon}
SIZE_MB=${SIZE_MB:-1024}
RUNS=${RUNS:-5}
exec /usr/bin/python3 "$ROOT/bench/download.py" "$QUON" "$SIZE_MB" "$RUNS"
