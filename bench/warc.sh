#!/bin/sh
# Archive benchmark.  One large file from nginx on 127.0.0.1, fetched by
# quon plainly, with a compressed archive and with an uncompressed one,
# beside curl, curl | gzip -9 and curl | tee | sha1sum; then a crawl of a
# generated site with and without --warc-file.  Prints wall, user and
# system time and peak resident memory of every run, the medians and each
# mode's wall time as a multiple of quon's plain run.  Every archive is
# indexed with warcio (after make test-deps) against quon's CDX file.
#
#   sh bench/warc.sh                      # 1 GiB of random data, 10,000 pages, 3 runs
#   SIZE_MB=256 RUNS=1 PAGES=1000 sh bench/warc.sh
#   BODY=text sh bench/warc.sh            # or BODY=mixed; PAGES=0: no crawl
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
QUON=${QUON:-$ROOT/build/quon}
SIZE_MB=${SIZE_MB:-1024}
RUNS=${RUNS:-3}
PAGES=${PAGES:-10000}
exec /usr/bin/python3 "$ROOT/bench/warc.py" "$QUON" "$SIZE_MB" "$RUNS" "$PAGES"
