#!/bin/sh
# Builds the fuzz targets (fuzz_*.cpp) with clang's libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer, against every module in src/ but main.cpp.
#
#   tests/fuzz/build.sh [target-name ...]     (default: every target)
#
# Objects and binaries go to build/fuzz/ (FUZZ_OUT overrides).  Run a
# target with a time bound, e.g.
#   build/fuzz/fuzz_url tests/fuzz/corpus/url -max_total_time=120
set -eu

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
out=${FUZZ_OUT:-$top/build/fuzz}
cxx=${CXX_FUZZ:-clang++-14}
mkdir -p "$out/obj" "$out/gen"

# The generated header of the build settings text.
sed -e 's|@QUON_COMPILE_LINE@|fuzz build|' -e 's|@QUON_LINK_LINE@|fuzz build|' \
  "$top/src/build_config.h.in" >"$out/gen/build_config.h.new"
cmp -s "$out/gen/build_config.h.new" "$out/gen/build_config.h" 2>/dev/null ||
  mv "$out/gen/build_config.h.new" "$out/gen/build_config.h"
rm -f "$out/gen/build_config.h.new"

flags="-std=gnu++20 -g -O1 -fno-omit-frame-pointer -D_GNU_SOURCE
  -DLOCALEDIR=\"/usr/share/locale\" -DSYSTEM_QUONRC_PATH=\"/nonexistent/quonrc\"
  -I$top/src -I$out/gen $(pkg-config --cflags libidn libpcre2-8 libpsl)
  -fsanitize=address,undefined -fno-sanitize-recover=undefined"
libs="$(pkg-config --libs libidn libpcre2-8 libpsl) -lssl -lcrypto -lz -lpthread"

# Library objects, rebuilt when their source or any header is newer.
objs=""
pids=""
for src in "$top"/src/*.cpp; do
  name=$(basename "$src" .cpp)
  [ "$name" = main ] && continue
  obj="$out/obj/$name.o"
  objs="$objs $obj"
  if [ ! -f "$obj" ] || [ -n "$(find "$src" "$top"/src/*.h -newer "$obj" 2>/dev/null | head -1)" ]; then
    # shellcheck disable=SC2086
    $cxx $flags -fsanitize=fuzzer-no-link -c "$src" -o "$obj" &
    pids="$pids $!"
  fi
done
# Every job is waited for, and any that failed fails the build.
wait_all() {
  failed=0
  for p in $pids; do wait "$p" || failed=1; done
  pids=""
  [ "$failed" = 0 ]
}
wait_all || { echo "fuzz build: a library object failed to compile" >&2; exit 1; }

if [ $# -eq 0 ]; then
  set -- $(cd "$here" && ls fuzz_*.cpp | sed 's/\.cpp$//')
fi
for t in "$@"; do
  t=${t%.cpp}
  rm -f "$out/$t"
  # shellcheck disable=SC2086
  { $cxx $flags -fsanitize=fuzzer "$here/$t.cpp" $objs $libs -o "$out/$t.new" &&
      mv "$out/$t.new" "$out/$t" && echo "built $out/$t"; } &
  pids="$pids $!"
done
wait_all || { echo "fuzz build: a target failed to build" >&2; exit 1; }
