#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ (a clang build of their own in build/fuzz) and runs them.
#
#   scripts/fuzz.sh TARGET [SECONDS]   run one target for SECONDS (default 600)
#   scripts/fuzz.sh all [SECONDS]      every target for SECONDS each (default 15), as many at once
#                                      as there are cores (test.sh runs this)
#   scripts/fuzz.sh list               the targets' names
#
# A target starts from its checked-in corpus (fuzz/corpus/TARGET) and its dictionary; inputs that
# reach new code are kept in build/fuzz/corpus/TARGET for the next run, never checked in. A crash,
# a sanitizer report, a broken invariant, a hang (10 s for one input) or a run-away allocation is a
# finding: the input goes to build/fuzz/findings/TARGET/ and the script fails.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build/fuzz"
jobs=${JOBS:-$(nproc)}

targets() {
  for source in "$here"/fuzz/*_fuzz.cpp; do
    basename "$source" _fuzz.cpp
  done
}

build_targets() {
  CC=clang-16 CXX=clang++-16 cmake -S "$here" -B "$build" -G Ninja -DVELTRANE_FUZZ=ON \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" >/dev/null
  cmake --build "$build" -j "$jobs"
}

# run_target NAME SECONDS: one run; prints one line, or the end of the log on a finding.
run_target() {
  local name=$1 seconds=$2
  local program="$build/fuzz/fuzz_$name"
  [ -x "$program" ] || { echo "fuzz: no target '$name' (scripts/fuzz.sh list)" >&2; return 2; }
  local corpus="$build/corpus/$name" findings="$build/findings/$name" log="$build/logs/$name.log"
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  local options=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1 -artifact_prefix="$findings/")
  [ -f "$here/fuzz/$name.dict" ] && options+=(-dict="$here/fuzz/$name.dict")
  if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$program" "${options[@]}" "$corpus" "$here/fuzz/corpus/$name" >"$log" 2>&1; then
    local runs speed coverage
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    coverage=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -n 1)
    echo "fuzz $name: no finding in ${seconds} s, $runs runs ($speed/s), $coverage"
  else
    tail -n 60 "$log" >&2
    echo "fuzz $name: FINDING, input in $findings/ (replay: $program FILE; log: $log)" >&2
    return 1
  fi
}

case "${1:-}" in
  list)
    targets
    ;;
  all)
    seconds=${2:-15}
    build_targets
    targets | xargs -P "$jobs" -I{} "$0" --built {} "$seconds"
    ;;
  --built)
    run_target "$2" "$3"
    ;;
  "" | -h | --help)
    sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'
    ;;
  *)
    build_targets
    run_target "$1" "${2:-600}"
    ;;
esac
