#!/bin/sh
# Installs the npm packages the tests drive (browser automation and such)
# into a directory of the build, when they are not there yet:
#
#   tools/ensure-npm.sh DIR PACKAGE@VERSION ...
#
# Tests that need a package skip when it is missing, so a machine without
# npm or without access to its registry still runs the rest.
set -u
dir=$1
shift
command -v npm >/dev/null 2>&1 || { echo "npm not found: browser tests will be skipped"; exit 0; }
missing=
for spec in "$@"; do
  name=${spec%@*}
  [ -d "$dir/node_modules/$name" ] || missing="$missing $spec"
done
[ -n "$missing" ] || exit 0
mkdir -p "$dir"
echo "Installing npm packages into $dir:$missing"
npm install --prefix "$dir" --no-audit --no-fund --silent $missing </dev/null ||
  echo "npm install failed: tests that need$missing will be skipped"
exit 0
