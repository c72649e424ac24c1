#!/bin/sh
# Crawl benchmark: generated sites of 1,000, 10,000 and 100,000 pages (a
# few links per page, a style sheet and images as requisites) served by
# nginx on 127.0.0.1, mirrored by quon (-r -l inf -np), by httrack and by
# website-scraper (an npm package, installed under build/bench-peers, never
# into the source tree).  Prints pages per second, peak resident memory
# and the growth of the time from one size to the next.
#
#   sh bench/crawl.sh                   # 1000 10000 100000 pages
#   SIZES="1000 10000" sh bench/crawl.sh
#   HTTRACK=0 SCRAPER=0 sh bench/crawl.sh   # quon only
#   PEER_LIMIT=120 sh bench/crawl.sh    # a peer is stopped after 120 s
#   CONVERT=1 sh bench/crawl.sh         # also quon -k, its time beside the crawl
#   CALLS=1 sh bench/crawl.sh           # quon's system calls per saved file (strace)
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
QUON=${QUON:-$ROOT/build/quon}
SIZES=${SIZES:-"1000 10000 100000"}
HTTRACK=${HTTRACK:-1}
SCRAPER=${SCRAPER:-1}
if [ "$HTTRACK" = 1 ] && ! command -v httrack >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends httrack >/dev/null
  else
    echo "httrack is not installed (apt-get install httrack as root)" >&2
    exit 1
  fi
fi
WEBSITE_SCRAPER=
if [ "$SCRAPER" = 1 ]; then
  if ! command -v npm >/dev/null 2>&1; then
    echo "npm is not installed: website-scraper is left out" >&2
  else
    WEBSITE_SCRAPER=$ROOT/build/bench-peers/website-scraper
    if [ ! -d "$WEBSITE_SCRAPER/node_modules/website-scraper" ]; then
      mkdir -p "$WEBSITE_SCRAPER"
      (cd "$WEBSITE_SCRAPER" && npm install --no-audit --no-fund --silent website-scraper@6 >/dev/null)
    fi
  fi
fi
export WEBSITE_SCRAPER
exec /usr/bin/python3 "$ROOT/bench/crawl.py" "$QUON" "$HTTRACK" $SIZES
