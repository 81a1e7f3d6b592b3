#!/usr/bin/env bash
# Runs the test suite under the sanitizers, each in its own build directory:
#   address  the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer (build-asan)
#   thread   the pool, driver, session and stream tests, and the convolution backend's pool, under
#            ThreadSanitizer (build-tsan)
#   scripts/test-sanitizers.sh [address|thread|all]     (default: all)
#   scripts/test-sanitizers.sh thread [gtest filter]    (e.g. '*Utt*': only the matching tests)
# Any sanitizer report fails the test that caused it (undefined behaviour included: nothing is
# recovered from). Leak reports name only the third-party libraries listed in
# scripts/sanitizers/lsan.supp; the engine's own leaks fail.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
which=${1:-all}
jobs=${SANITIZER_JOBS:-$(nproc)}
case "$which" in address | thread | all) ;; *)
  echo "test-sanitizers: unknown pass '$which' (address, thread or all)" >&2
  exit 2
  ;;
esac

say() { echo "[test-sanitizers] $*"; }

# ccache keys objects by paths relative to the checkout and not by the build directory (these
# builds carry debug lines), so a fresh clone reuses them.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

# configure <build-dir> <flags> [cmake args...]: a Release build with debug lines and the
# sanitizer flags.
configure() {
  local dir=$1 flags=$2
  shift 2
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZU_BUILD_BENCH=OFF \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" "$@" >/dev/null
}

address_pass() {
  local dir=${ASAN_BUILD_DIR:-"$root/build-asan"}
  local flags="-O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all"
  # Also in force while building: test discovery runs the instrumented binaries.
  export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:check_initialization_order=1"
  export LSAN_OPTIONS="suppressions=$root/scripts/sanitizers/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  say "address+undefined: building the whole suite in $dir"
  configure "$dir" "$flags"
  cmake --build "$dir" -j"$jobs"
  say "address+undefined: running every test"
  local start=$SECONDS
  ctest --test-dir "$dir" --output-on-failure -j"$jobs"
  say "address+undefined: suite passed in $((SECONDS - start)) s"
}

thread_pass() {
  local filter=${1:-'*'}
  local dir=${TSAN_BUILD_DIR:-"$root/build-tsan"}
  local flags="-O1 -g -fno-omit-frame-pointer -fsanitize=thread"
  # Folders whose tests exercise threads: the pool and the after-pause action (base), the driver
  # cursor, and the session and stream tests where the tree has them. (The renderer's own tests
  # run ONNX Runtime's intra-op threads, whose pool synchronises in code built without TSan: its
  # reports there name only the runtime's own blocks and mutexes.)
  local folders=(base driver)
  for extra in session stream; do
    [ -d "$root/tests/$extra" ] && folders+=("$extra")
  done
  local targets=(--target test_render)
  for f in "${folders[@]}"; do
    targets+=(--target "test_$f")
  done
  # Also in force while building: test discovery runs the instrumented binaries. The suppressions
  # name only third-party libraries built without ThreadSanitizer.
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/sanitizers/tsan.supp"
  say "thread: building ${folders[*]} tests in $dir"
  # GCC, whose runtime is a shared library: the tests' allocation counter replaces operator new and
  # delete, which clang 14 links into every binary from its static runtime (duplicate symbols),
  # and clang 14's shared runtime crashes at start on this machine (even for an empty program).
  local start=$SECONDS
  configure "$dir" "$flags" -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
  cmake --build "$dir" -j"$jobs" "${targets[@]}"
  say "thread: built in $((SECONDS - start)) s"
  start=$SECONDS
  for f in "${folders[@]}"; do
    say "thread: test_$f --gtest_filter=$filter"
    if ! "$dir/tests/test_$f" --gtest_brief=1 --gtest_filter="$filter"; then
      echo "test-sanitizers: thread: test_$f failed or ThreadSanitizer reported (see above)" >&2
      exit 1
    fi
  done
  # The native convolution backend's worker pool, from the renderer's tests: by default only its
  # own tests (the renderer's others run ONNX Runtime, see above), else what the filter matches.
  local renderFilter=$filter
  [ "$filter" = '*' ] && renderFilter='ConvPool.*'
  say "thread: test_render --gtest_filter=$renderFilter"
  if ! "$dir/tests/test_render" --gtest_brief=1 --gtest_filter="$renderFilter"; then
    echo "test-sanitizers: thread: test_render (ConvPool) failed or ThreadSanitizer reported (see above)" >&2
    exit 1
  fi
  say "thread: ${folders[*]} and the convolution pool passed in $((SECONDS - start)) s"
}

case "$which" in
  address) address_pass ;;
  thread) thread_pass "${2:-}" ;;
  all)
    address_pass
    thread_pass
    ;;
esac
say "done: $which"
