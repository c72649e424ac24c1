#!/bin/sh
# Installs the npm packages the tests drive (browser automation, an
# independent WARC reader) into a directory of the build, exactly as
# SPEC_DIR's package.json and package-lock.json name them, when the
# directory does not hold that set yet:
#
#   tools/ensure-npm.sh DIR SPEC_DIR
#
# Without npm on PATH, Debian's nodejs and npm are installed first (as
# root).  Packages that cannot be had are an error, since the tests that
# need them would not run; with QUON_SKIP_NPM=1 nothing is installed and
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
spec=$2
# A copy of the lock file that was installed marks a finished install.
done_mark=$dir/.installed-package-lock.json
cmp -s "$spec/package-lock.json" "$done_mark" && exit 0

# Debian's own only where no npm is on PATH: next to a Node.js from
# elsewhere, Debian's npm may not install.
if ! command -v npm >/dev/null 2>&1; then
  sh "$here/ensure-packages.sh" nodejs npm || fail "npm not found and not installed"
fi
mkdir -p "$dir"
rm -f "$done_mark"
cp "$spec/package.json" "$spec/package-lock.json" "$dir/"
echo "Installing the npm packages of $spec/package-lock.json into $dir"
for try in 1 2 3; do
  if npm ci --prefix "$dir" --no-audit --no-fund --silent </dev/null; then
    cp "$spec/package-lock.json" "$done_mark"
    exit 0
  fi
  sleep 5
done
fail "npm ci failed in $dir"
