#!/bin/sh
# The first command on a new Debian machine, where make itself may be
# missing: installs make (as root; otherwise names the package and stops),
# then runs make with the given arguments, which installs the rest.
#
#   sh tools/make.sh [make arguments]
#
# Once make is there, plain make does the same.
set -e
cd "$(dirname "$0")/.."
if ! command -v make >/dev/null 2>&1; then
  sh tools/ensure-packages.sh make
fi
exec make "$@"
