#!/bin/sh
# Paired download benchmark: quon against curl and aria2c on servers on
# 127.0.0.1 (nginx over HTTP and HTTPS, and a small server of one-byte
# chunks), alternating the clients run by run.  Prints each median and a
# table of quon/peer ratios.
#
#   make bench                      # full run: 1 GiB files, 7 runs each
#   QUICK=1 make bench              # small sizes, 3 runs: a minute or so
#   CASES=http-disk,small RUNS=3 SIZE_MB=256 sh bench/download.sh
#
# Sizes: SIZE_MB (large file), SMALL_FILES/SMALL_KB, MEDIUM_FILES/MEDIUM_MB,
# CHUNKS, RSS_SMALL_MB, RSS_LARGE_MB; RUNS (ONE_RUNS for the single small
# HTTPS file); CASES picks cases by name (http-disk http-null https-disk
# https-null https-one small medium chunks rss-small rss-large).
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
QUON=${QUON:-$ROOT/build/quon}
exec /usr/bin/python3 "$ROOT/bench/download.py" "$QUON"
