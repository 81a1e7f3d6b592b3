#!/usr/bin/env bash
# Installs zu_core from a build tree into a temporary prefix, builds the examples against the
# installed tree with find_package and with pkg-config, and runs them on kit data:
# render_wav (both builds) must write one PNG per 640 samples, live_loop must pull speech frames.
#
#   examples/test_install.sh <build_dir> <source_dir> [host C flags]
# The host flags are the library build's own C flags: a host of a sanitizer-instrumented library
# must be built with the same sanitizer.
set -euo pipefail

build=$1
src=$2
host_flags=${3:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/zu_install_test.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "test_install: $*" >&2; exit 1; }
step() { echo "-- $*"; }

step "install into $prefix"
for component in zu_core_runtime zu_core_dev; do
  cmake --install "$build" --prefix "$prefix" --component "$component" > /dev/null ||
    fail "cmake --install ($component) failed (is libzu_core built?)"
done
libdir=$(dirname "$(find "$prefix" -name zu_core.pc -path '*/pkgconfig/*' | head -n 1)")/..
libdir=$(cd "$libdir" && pwd)
for f in "$libdir/libzu_core.so" "$libdir/libonnxruntime.so.1" "$prefix/include/zu/zu.h" \
         "$prefix/include/zu/zu_a2x.h" "$libdir/cmake/zu_core/zu_coreConfig.cmake"; do
  [ -e "$f" ] || fail "the installed tree has no $f"
done

step "build the examples with find_package(zu_core)"
cmake -S "$src/examples" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS="$host_flags" -DCMAKE_EXE_LINKER_FLAGS="$host_flags" > /dev/null ||
  fail "configuring examples/ against the installed package failed"
cmake --build "$work/cmake-build" > /dev/null || fail "building examples/ with find_package failed"

step "build the examples with pkg-config"
export PKG_CONFIG_PATH=$libdir/pkgconfig
mkdir -p "$work/pc-build"
for example in render_wav live_loop; do
  # shellcheck disable=SC2046
  # shellcheck disable=SC2086
  cc $host_flags -std=c11 -Wall -Wextra -Werror "$src/examples/$example.c" -o "$work/pc-build/$example" \
    $(pkg-config --cflags --libs zu_core stb) || fail "building $example with pkg-config failed"
done

# Both builds load the installed library and the ONNX Runtime beside it, never the build tree's.
for exe in "$work/cmake-build/render_wav" "$work/pc-build/render_wav" "$work/pc-build/live_loop"; do
  deps=$(env -u LD_LIBRARY_PATH ldd "$exe")
  grep -q "libzu_core.so.* => $libdir/" <<< "$deps" || fail "$exe does not load libzu_core from the prefix: $deps"
  grep -q "libonnxruntime.so.1 => $libdir/" <<< "$deps" || fail "$exe does not load ONNX Runtime from the prefix: $deps"
done

step "kit data: a bundle with FCA networks, an audio engine, a WAV file"
kit=$src/tools/bundlekit
/usr/bin/python3 "$kit/bundlekit.py" "$work/bundle" --nt 6 --crop 64 --width 160 --height 120 --frames 10 \
  --batches 1,4 --fca > /dev/null || fail "the bundle kit failed"
/usr/bin/python3 "$kit/a2x_kit.py" engine "$work/engine" --nt 6 --kit-face > /dev/null || fail "the a2x kit failed"
/usr/bin/python3 "$kit/a2x_kit.py" w2v "$work/engine" --pair new > /dev/null || fail "the a2x kit (w2v) failed"
ffmpeg -v error -f lavfi -i "sine=frequency=180:sample_rate=16000:duration=1.01" -af "volume=0.4" \
  -ac 1 -c:a pcm_s16le "$work/speech.wav" || fail "ffmpeg could not write the WAV file"
expected=$(( (16160 + 639) / 640 ))  # 1.01 s of 16 kHz audio
# The live host gets speech as espeak-ng writes it (22.05 kHz) and in stereo: the example mixes it
# down and resamples it.
ffmpeg -v error -f lavfi -i "sine=frequency=180:sample_rate=22050:duration=1.5" -af "volume=0.4" \
  -ac 2 -c:a pcm_s16le "$work/speech22k.wav" || fail "ffmpeg could not write the 22.05 kHz WAV file"

for build_kind in cmake-build pc-build; do
  step "run $build_kind/render_wav"
  out=$work/frames-$build_kind
  env -u LD_LIBRARY_PATH "$work/$build_kind/render_wav" "$work/bundle" "$work/bundle/fca_encoder.onnx" \
    "$work/speech.wav" "$out" 2> "$work/render_wav.log" || { cat "$work/render_wav.log" >&2; fail "render_wav failed"; }
  n=$(find "$out" -name 'frame_*.png' | wc -l)
  [ "$n" -eq "$expected" ] || fail "render_wav wrote $n frames, expected $expected"
  [ -z "$(find "$out" -name '*.part')" ] || fail "render_wav left partial files"
  head -c 8 "$out/frame_000000.png" | od -An -c | grep -q 'P   N   G' || fail "frame_000000.png is not a PNG"
done

step "run live_loop (the speech encoder found beside the engine, a 22.05 kHz stereo file)"
summary=$(env -u LD_LIBRARY_PATH -u W2V_ONNX "$work/pc-build/live_loop" "$work/bundle" \
  "$work/engine" "$work/speech22k.wav" 2> "$work/live_loop.log") || { cat "$work/live_loop.log" >&2; fail "live_loop failed"; }
echo "$summary"
speech=$(sed -n 's/.* \([0-9][0-9]*\) speech.*/\1/p' <<< "$summary")
[ "${speech:-0}" -gt 0 ] || fail "live_loop pulled no speech frames: $summary"

echo "test_install: installed tree OK (find_package and pkg-config builds, $expected frames rendered, live session ran)"
