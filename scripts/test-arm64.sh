#!/usr/bin/env bash
# Cross-builds zu_core and its kernel tests for AArch64 and runs them under qemu-user, once per
# Arm SIMD target Highway compiles, each time on an emulated processor whose best target is that
# one (the tests themselves also check every lesser target the processor runs).
#   scripts/test-arm64.sh [build-dir]      (default: build-arm64)
# Prints one line per target with its pass count and ends with a one-line summary; exits
# non-zero when anything fails to install, build or pass.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build-arm64"}
started=$(date +%s)

fail() {
  echo "test-arm64: $*" >&2
  exit 1
}

# 1. What the cross build needs: Debian's arm64 architecture, the cross compiler, qemu-user and
#    the arm64 development packages of Highway, GoogleTest, FFmpeg and stb.
host_packages=(g++-aarch64-linux-gnu qemu-user cmake pkg-config)
arm_packages=(libhwy-dev libgtest-dev libavformat-dev libavcodec-dev libswscale-dev libavutil-dev libstb-dev)
sudo_cmd=""
[ "$(id -u)" = 0 ] || sudo_cmd=sudo
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "test-arm64: adding the arm64 architecture"
  $sudo_cmd dpkg --add-architecture arm64
fi
missing=()
for pkg in "${host_packages[@]}"; do dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg"); done
for pkg in "${arm_packages[@]}"; do dpkg -s "$pkg:arm64" >/dev/null 2>&1 || missing+=("$pkg:arm64"); done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "test-arm64: installing ${missing[*]}"
  $sudo_cmd apt-get update -qq || fail "apt-get update failed"
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null ||
    fail "could not install ${missing[*]}"
fi

# ONNX Runtime's linux-arm64 library comes with the NuGet package scripts/setup.sh restores.
ort_lib="$root/third_party/onnxruntime/packages/microsoft.ml.onnxruntime/1.31.1/runtimes/linux-arm64/native/libonnxruntime.so"
if [ ! -f "$ort_lib" ]; then
  command -v dotnet >/dev/null 2>&1 ||
    fail "ONNX Runtime is not restored and dotnet is missing: run scripts/setup.sh on a machine with the .NET SDK"
  dotnet restore "$root/third_party/onnxruntime/onnxruntime.csproj" --packages "$root/third_party/onnxruntime/packages" \
    --nologo -v quiet || fail "dotnet restore of ONNX Runtime failed"
fi

# 2. The cross build: the library and the test binaries that hold the SIMD kernel tests.
binaries=(test_base test_compose test_driver test_render test_zezezod)
mkdir -p "$build"
echo "test-arm64: configuring $build"
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DZU_BUILD_BENCH=OFF -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST \
  >"$build/arm64-configure.log" 2>&1 || fail "configure failed, see $build/arm64-configure.log"
echo "test-arm64: building zu_core and ${binaries[*]} (log: $build/arm64-build.log)"
nice -n 10 cmake --build "$build" -j"$(nproc)" --target zu_core "${binaries[@]}" >"$build/arm64-build.log" 2>&1 ||
  fail "cross build failed, see $build/arm64-build.log"

# 3. The tests that need no fixture interpreter (python or ffmpeg), per binary. Three tests stay
#    on the host: one counts the process's threads (qemu-user adds its own), the other two re-run
#    the test binary in a child process (an arm64 program the host cannot start itself).
declare -A filters=(
  [test_base]="-PoolBudget.EnvironmentRulesInFreshProcesses:PoolLifetime.WorkersStopAndJoinWhenTheOwningThreadExits:OrtEnv.TelemetryStaysOffUnlessTheHostTurnedItOn"
  [test_compose]="*"
  [test_driver]="Yuv420Row.*"
  [test_render]="ConvKernelTargets.*:Shapes/ConvKernelTargets.*:ConvPool.*:Int8ConvVNNI.QuantisationParameters:Int8ConvVNNI.VectorAndScalarBodiesGiveTheSameSums:Int8ConvVNNI.BothBodiesGiveTheSameConvolution:WarpDirectorKernel.EqualsThePlainFormulaBitForBit:WarpDirectorKernel.PlanesAreTheSecondDifferences:WarpDirectorKernel.OnePassAndTwoPassFormsAgreeBitForBit"
  [test_zezezod]="TeethRetrievalLanes.*"
)

# The native director end to end, on one processor with half arithmetic (where the fp16 road is
# the default): the float road against ONNX Runtime's arm64 build, and the fp16 road's PSNR against
# the float road. A render takes minutes under emulation, so the other runs leave these out; the
# m4b graph they read is written by the host's python.
director_tests="Roads/ConvAgainstOrt.*float_batch1:Roads/ConvReducedArithmetic.*"

# Each target with an emulated processor whose best Highway target it is. NEON runs twice: with
# and without the dot-product extension (the int8 kernel takes sdot only when it is there); SVE2
# also runs at the widest vector length, where a vector holds more than a kernel's block.
targets=(
  "NEON|cortex-a57|without sdot"
  "NEON|neoverse-n1|with sdot"
  "SVE|a64fx|512-bit"
  "SVE_256|a64fx,sve-default-vector-length=32|256-bit"
  "SVE2|max,sve-default-vector-length=64|512-bit"
  "SVE2|max,sve-default-vector-length=256|2048-bit, wider than any donor group"
  "SVE2_128|max,sve-default-vector-length=16|128-bit"
)

export ZU_CORE_THREADS=2
logs="$build/arm64-test-logs"
mkdir -p "$logs"
total_failed=0
total_passed=0
for entry in "${targets[@]}"; do
  IFS='|' read -r target cpu note <<<"$entry"
  passed=0
  failed=0
  problems=""
  for bin in "${binaries[@]}"; do
    log="$logs/${target}_${cpu//[,=]/_}_$bin.log"
    filter=${filters[$bin]}
    if [ "$bin" = test_render ] && [ "$cpu" = neoverse-n1 ]; then filter+=":$director_tests"; fi
    if qemu-aarch64 -cpu "$cpu" "$build/tests/$bin" --gtest_filter="$filter" >"$log" 2>&1; then :; else
      problems+=" $bin"
    fi
    p=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' "$log" | tail -1)
    f=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\{0,1\}, listed below.*/\1/p' "$log" | tail -1)
    passed=$((passed + ${p:-0}))
    failed=$((failed + ${f:-0}))
  done
  # The dispatch test names the target the kernels picked: it must be the one this run is for.
  picked=$(sed -n 's/.*; dispatched: \([A-Z0-9_]*\)$/\1/p' "$logs/${target}_${cpu//[,=]/_}_test_base.log" | tail -1)
  if [ "$picked" != "$target" ]; then
    problems+=" (dispatched ${picked:-nothing}, not $target)"
  fi
  if [ -n "$problems" ] && [ "$failed" -eq 0 ]; then failed=1; fi
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
  status=ok
  [ "$failed" -eq 0 ] || status="FAILED:$problems"
  printf '%-9s -cpu %-36s %-42s %4d passed, %d failed  %s\n' "$target" "$cpu" "($note)" "$passed" "$failed" "$status"
done

# The fp16 road's quality, as the director test measured it.
grep -h "^fp16 vs float arithmetic" "$logs"/NEON_neoverse-n1_test_render.log 2>/dev/null | sed 's/^/test-arm64: /' || true

elapsed=$(($(date +%s) - started))
if [ "$total_failed" -ne 0 ]; then
  echo "test-arm64: $total_failed failures across ${#targets[@]} Arm runs in ${elapsed}s; logs in $logs" >&2
  exit 1
fi
echo "test-arm64: all ${#targets[@]} Arm runs passed ($total_passed tests) in ${elapsed}s"
