#!/bin/sh
# Installs the npm packages the tests drive (browser automation and such)
# into a directory of the build, when they are not there yet:
#
#   tools/ensure-npm.sh DIR PACKAGE@VERSION ...
#
# Tests that need a package skip when it is missing, so a machine without
# npm or without access to its registry still runs the rest; with
# QUON_REQUIRE_NPM=1 (CI) a package that cannot be installed is an error.
set -u
fail() {
  echo "$1" >&2
  [ "${QUON_REQUIRE_NPM:-0}" = 1 ] && exit 1
  exit 0
}
dir=$1
shift
command -v npm >/dev/null 2>&1 || fail "npm not found: tests that need npm packages will be skipped"
missing=
for spec in "$@"; do
  name=${spec%@*}
  [ -d "$dir/node_modules/$name" ] || missing="$missing $spec"
done
[ -n "$missing" ] || exit 0
mkdir -p "$dir"
echo "Installing npm packages into $dir:$missing"
for try in 1 2 3; do
  npm install --prefix "$dir" --no-audit --no-fund --silent $missing </dev/null && exit 0
  sleep 5
done
fail "npm install failed: tests that need$missing will be skipped"
