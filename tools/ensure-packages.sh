#!/bin/sh
# Installs the named Debian packages that are missing (when run as root),
# or names them and stops.
missing=""
for p in "$@"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ]; then
  echo "installing missing packages:$missing"
  # One apt at a time: make -j may start several of these at once.
  exec 9>/tmp/.quon-apt.lock && flock 9
  if [ ! -e /tmp/.quon-apt-updated ]; then
    apt-get update -qq && touch /tmp/.quon-apt-updated
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing </dev/null >/dev/null || exit 1
else
  echo "missing Debian packages:$missing" >&2
  echo "install them with: sudo apt-get install$missing" >&2
  exit 1
fi
