#!/bin/sh
# Crawl benchmark: generated sites of 1,000, 10,000 and 100,000 pages (a
# few links per page, a style sheet and images as requisites) served by
# nginx on 127.0.0.1, mirrored by quon (-r -l inf -np) and by httrack.
# Prints pages per second, peak resident memory and the growth of the time
# from one size to the next.
#
#   sh bench/crawl.sh                   # 1000 10000 100000 pages
#   SIZES="1000 10000" sh bench/crawl.sh
#   HTTRACK=0 sh bench/crawl.sh         # quon only
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
QUON=${QUON:-$ROOT/build/quon}
SIZES=${SIZES:-"1000 10000 100000"}
HTTRACK=${HTTRACK:-1}
if [ "$HTTRACK" = 1 ] && ! command -v httrack >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends httrack >/dev/null
  else
    echo "httrack is not installed (apt-get install httrack as root)" >&2
    exit 1
  fi
fi
exec /usr/bin/python3 "$ROOT/bench/crawl.py" "$QUON" "$HTTRACK" $SIZES
