#!/bin/sh
# Installs the npm packages the tests drive (browser automation, an
# independent WARC reader) into a directory of the build, at the versions
# named, when they are not there yet:
#
#   tools/ensure-npm.sh DIR PACKAGE@VERSION ...
#
# Without npm on PATH, Debian's nodejs and npm are installed first (as
# root).  A package that cannot be had is an error, since the tests that
# need it would not run; with QUON_SKIP_NPM=1 nothing is installed and
# those tests skip.
set -u
here=$(cd "$(dirname "$0")" && pwd)
if [ "${QUON_SKIP_NPM:-0}" = 1 ]; then
  echo "QUON_SKIP_NPM=1: tests that need npm packages will be skipped" >&2
  exit 0
fi
fail() {
  echo "$1" >&2
  echo "(QUON_SKIP_NPM=1 skips the tests that need npm packages)" >&2
  exit 1
}
dir=$1
shift

# The version of the package installed in DIR, or nothing.
installed_version() {
  sed -n 's/^  "version": "\(.*\)",*$/\1/p' "$dir/node_modules/$1/package.json" 2>/dev/null
}
missing=
for spec in "$@"; do
  name=${spec%@*}
  [ "$(installed_version "$name")" = "${spec##*@}" ] || missing="$missing $spec"
done
[ -n "$missing" ] || exit 0

# Debian's own only where no npm is on PATH: next to a Node.js from
# elsewhere, Debian's npm may not install.
if ! command -v npm >/dev/null 2>&1; then
  sh "$here/ensure-packages.sh" nodejs npm || fail "npm not found and not installed"
fi
mkdir -p "$dir"
echo "Installing npm packages into $dir:$missing"
for try in 1 2 3; do
  npm install --prefix "$dir" --no-audit --no-fund --save-exact --silent $missing </dev/null && exit 0
  sleep 5
done
fail "npm install failed:$missing"
