#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and UndefinedBehaviorSanitizer
# on) and runs each for the given number of seconds from the kit's seed corpus.
#   scripts/fuzz.sh [seconds-per-target] [target...]      (default 60 s, every target)
# Installs clang-14 and its fuzzing runtime (libclang-rt-14-dev) when they are missing. Crashes
# are saved under fuzz/crashes/<target>/; the corpus grows under build-fuzz/corpus/<target>/.
# Each target's last line (executions, coverage, features) goes to build-fuzz/fuzz-summary.txt.
# Exit status: 1 when any target found a crash.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
build=${FUZZ_BUILD_DIR:-"$root/build-fuzz"}
jobs=${FUZZ_JOBS:-$(nproc)}
fail() {
  echo "fuzz: $*" >&2
  exit 1
}
[[ "$seconds" =~ ^[0-9]+$ ]] || fail "seconds must be a whole number, got '$seconds'"

if ! command -v clang++-14 >/dev/null || ! dpkg -s libclang-rt-14-dev >/dev/null 2>&1; then
  echo "[fuzz] installing clang-14 and libclang-rt-14-dev"
  sudo_cmd=""
  [ "$(id -u)" = 0 ] || sudo_cmd=sudo
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq clang-14 libclang-rt-14-dev
fi

flags="-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all"
echo "[fuzz] configuring $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZU_FUZZ=ON -DZU_BUILD_TESTS=OFF \
  -DZU_BUILD_BENCH=OFF -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
  >/dev/null

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  targets=($(sed -n 's/^ *"\([a-z0-9_]*\):.*/\1/p' "$root/fuzz/CMakeLists.txt"))
fi
build_targets=()
for t in "${targets[@]}"; do build_targets+=(--target "fuzz_$t"); done
echo "[fuzz] building ${targets[*]}"
cmake --build "$build" -j"$jobs" "${build_targets[@]}"

seeds="$build/seeds"
if [ ! "$seeds/.complete" -nt "$root/fuzz/make_seeds.sh" ]; then
  echo "[fuzz] writing the seed corpus"
  rm -rf "$seeds.tmp"
  bash "$root/fuzz/make_seeds.sh" "$seeds.tmp"
  touch "$seeds.tmp/.complete"
  rm -rf "$seeds"
  mv "$seeds.tmp" "$seeds"
fi

summary="$build/fuzz-summary.txt"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# run_one <target>: one target for the given time; its summary line goes to build/summary_<t>.txt.
run_one() {
  local t=$1 corpus="$build/corpus/$1" crashes="$root/fuzz/crashes/$1" log="$build/fuzz_$1.log"
  local line="$build/summary_$t.txt" rc=0
  mkdir -p "$corpus" "$crashes"
  "$build/fuzz/fuzz_$t" "$corpus" "$seeds/$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
    -max_len=1048576 -artifact_prefix="$crashes/" -print_final_stats=1 >"$log" 2>&1 || rc=$?
  local runs last
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 | sed 's/  */ /g')
  if [ $rc -ne 0 ]; then
    echo "$t: FINDING (exit $rc) after ${runs:-?} executions; see $log and $crashes" >"$line"
  else
    echo "$t: ${runs:-?} executions in ${seconds}s; last: ${last:-none}" >"$line"
  fi
  cat "$line"
  return $rc
}

# Targets run FUZZ_PARALLEL at a time (default 1, leaving the other cores to the rest of the work).
parallel=${FUZZ_PARALLEL:-1}
[[ "$parallel" =~ ^[1-9][0-9]*$ ]] || fail "FUZZ_PARALLEL must be a positive whole number, got '$parallel'"
found=0
running=0
for t in "${targets[@]}"; do
  echo "[fuzz] $t for ${seconds}s"
  run_one "$t" &
  running=$((running + 1))
  if [ $running -ge "$parallel" ]; then
    wait -n || found=1
    running=$((running - 1))
  fi
done
while [ $running -gt 0 ]; do
  wait -n || found=1
  running=$((running - 1))
done
for t in "${targets[@]}"; do cat "$build/summary_$t.txt"; done >"$summary"
echo "[fuzz] summary in $summary"
if [ $found -ne 0 ]; then
  echo "fuzz: at least one target found a crash (inputs under fuzz/crashes/)" >&2
  exit 1
fi
echo "[fuzz] ${#targets[@]} targets ran ${seconds}s each with no crash"
