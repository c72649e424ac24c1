#!/bin/sh
# Runs the fuzz targets that tests/fuzz/build.sh built:
#
#   tests/fuzz/run.sh replay        every corpus file once through its target
#   tests/fuzz/run.sh fuzz [SECS]   every target fuzzed for SECS seconds
#                                   (default 10), all side by side
#
# Each target fuzz_NAME reads tests/fuzz/corpus/NAME/ (a target without one
# starts from nothing).  Fuzzing writes the inputs it finds to a scratch
# corpus under the output directory, never to the checkout, and an input
# that crashes, leaks or times out is kept in FUZZ_OUT/artifacts/ and named.
# Exits non-zero when any target is missing or fails.
set -u

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
out=${FUZZ_OUT:-$top/build/fuzz}
mode=${1:-}
secs=${2:-10}

targets=$(cd "$here" && ls fuzz_*.cpp | sed 's/\.cpp$//')
logs=$out/logs
art=$out/artifacts
mkdir -p "$logs" "$art"

# libFuzzer's own bounds: a slow input is an error, memory stays modest so
# that all targets fit side by side.
bounds="-timeout=25 -rss_limit_mb=1536 -malloc_limit_mb=1536"

replay_one() {
  t=$1
  name=${t#fuzz_}
  dir=$here/corpus/$name
  [ -d "$dir" ] || return 0
  # The harness may change directory: paths are absolute.
  # shellcheck disable=SC2086
  "$out/$t" $bounds -artifact_prefix="$art/$t-" "$dir"/* >"$logs/$t.replay" 2>&1
}

fuzz_one() {
  t=$1
  name=${t#fuzz_}
  work=$out/corpus/$name
  rm -rf "$work"
  mkdir -p "$work"
  seeds=
  [ -d "$here/corpus/$name" ] && seeds=$here/corpus/$name
  # The first directory receives new inputs; the checkout's is only read.
  # shellcheck disable=SC2086
  "$out/$t" $bounds -max_total_time="$secs" -print_final_stats=1 \
    -artifact_prefix="$art/$t-" "$work" $seeds >"$logs/$t.fuzz" 2>&1
}

case $mode in
  replay) run=replay_one; what="replay of its corpus" ;;
  fuzz) run=fuzz_one; what="${secs} s of fuzzing" ;;
  *) echo "usage: $0 replay | fuzz [SECONDS]" >&2; exit 2 ;;
esac

for t in $targets; do
  if [ ! -x "$out/$t" ]; then
    echo "fuzz: $out/$t is not built (tests/fuzz/build.sh)" >&2
    exit 1
  fi
done
failed=$logs/failed.$mode
rm -f "$failed"
pids=
for t in $targets; do
  { $run "$t" || echo "$t" >>"$failed"; } &
  pids="$pids $!"
done
for p in $pids; do wait "$p"; done

if [ -s "$failed" ]; then
  for t in $(cat "$failed"); do
    echo "fuzz: $t failed ($what); the end of $logs/$t.$mode:" >&2
    tail -n 40 "$logs/$t.$mode" >&2
  done
  echo "fuzz: inputs kept in $art/" >&2
  exit 1
fi
count=0
[ "$mode" = replay ] && count=$(find "$here/corpus" -type f | wc -l)
case $mode in
  replay) echo "fuzz: $count corpus files replayed through $(echo $targets | wc -w) targets" ;;
  fuzz) echo "fuzz: $(echo $targets | wc -w) targets fuzzed for ${secs} s each, no failure" ;;
esac
