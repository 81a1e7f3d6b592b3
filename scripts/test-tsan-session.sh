#!/usr/bin/env bash
# Runs the real-time session tests (test_session, the zu_utt cases) under ThreadSanitizer in
# their own build directory (build-tsan-session, or $TSAN_SESSION_BUILD_DIR).
#   scripts/test-tsan-session.sh [gtest filter]     (default: every session test, '*Utt*')
# Any race or lock-order report stops the run with a non-zero exit.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${TSAN_SESSION_BUILD_DIR:-"$root/build-tsan-session"}
filter=${1:-'*Utt*'}
jobs=${TSAN_JOBS:-2}
flags="-O1 -g -fno-omit-frame-pointer -fsanitize=thread"

say() { echo "[test-tsan-session] $*"; }

say "building test_session with ThreadSanitizer in $dir"
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZU_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" >/dev/null
# The shared third-party suppressions plus FFmpeg's own frame threads (libavcodec decodes on
# threads TSan cannot see; the driver tests that read mp4 drivers meet them too).
mkdir -p "$dir"
supp="$dir/tsan-session.supp"
{
  cat "$root/scripts/sanitizers/tsan.supp"
  echo "called_from_lib:libavcodec.so"
  echo "called_from_lib:libavutil.so"
} >"$supp.tmp"
mv "$supp.tmp" "$supp"
# Test discovery runs the instrumented binary while building, with these options already set.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp"
cmake --build "$dir" -j"$jobs" --target test_session
start=$SECONDS
say "running test_session --gtest_filter=$filter"
if ! "$dir/tests/test_session" --gtest_brief=1 --gtest_filter="$filter"; then
  echo "test-tsan-session: the session tests failed or ThreadSanitizer reported (see above)" >&2
  exit 1
fi
say "done: session tests clean under ThreadSanitizer in $((SECONDS - start)) s"
