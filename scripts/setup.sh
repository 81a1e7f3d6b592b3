#!/usr/bin/env bash
# Installs every dependency of zu_core on a fresh Debian machine and builds it.
#   scripts/setup.sh [build-dir]      (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}

need_apt=0
for pkg in cmake g++ pkg-config libavformat-dev libavcodec-dev libswscale-dev libavutil-dev libhwy-dev \
           libstb-dev libgtest-dev libbenchmark-dev ffmpeg python3-onnx python3-numpy python3-torch espeak-ng libopencv-imgproc-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need_apt=1
done
if [ "$need_apt" = 1 ]; then
  sudo_cmd=""
  [ "$(id -u)" = 0 ] || sudo_cmd=sudo
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq \
    cmake g++ pkg-config libavformat-dev libavcodec-dev libswscale-dev libavutil-dev libhwy-dev \
    libstb-dev libgtest-dev libbenchmark-dev ffmpeg python3-onnx python3-numpy python3-torch espeak-ng libopencv-imgproc-dev
fi

# ONNX Runtime: the official native NuGet package, restored into third_party/onnxruntime/packages.
ort_dir="$root/third_party/onnxruntime"
if [ ! -f "$ort_dir/packages/microsoft.ml.onnxruntime/1.31.1/runtimes/linux-x64/native/libonnxruntime.so" ]; then
  dotnet restore "$ort_dir/onnxruntime.csproj" --packages "$ort_dir/packages" --nologo -v quiet
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j"$(nproc)"
