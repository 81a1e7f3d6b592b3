#!/usr/bin/env bash
# Installs every dependency of zu_core on a fresh Debian machine and builds it.
#   scripts/setup.sh [build-dir]      (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}

# Build tools and libraries; python3-onnx/numpy/torch, ffmpeg and espeak-ng make test fixtures;
# OpenCV is the paste benchmark's peer, FFTW the motion benchmark's, oneDNN the convolution layers'; pytest, PyAV and venv serve the
# Python package and its tests; aiohttp and aiortc serve zu-serve, Chromium with its driver and
# Selenium test its page.
packages=(cmake g++ ccache pkg-config libavformat-dev libavcodec-dev libswscale-dev libavutil-dev libhwy-dev
          libstb-dev libgtest-dev libbenchmark-dev ffmpeg python3-onnx python3-numpy python3-torch espeak-ng
          libopencv-imgproc-dev libfftw3-dev libdnnl-dev locales python3-pytest python3-av python3-venv python3-pip
          python3-setuptools python3-aiohttp python3-aiortc python3-selenium chromium chromium-driver)
missing=()
for pkg in "${packages[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" = 0 ] || sudo_cmd=sudo
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi

# ONNX Runtime: the official native NuGet package, restored into third_party/onnxruntime/packages.
ort_dir="$root/third_party/onnxruntime"
ort_pkg="$ort_dir/packages/microsoft.ml.onnxruntime/1.31.1"
if ! ls "$ort_pkg"/runtimes/linux-*/native/libonnxruntime.so >/dev/null 2>&1; then
  if ! command -v dotnet >/dev/null 2>&1; then
    echo "setup: the .NET SDK (dotnet) restores ONNX Runtime from NuGet and is not installed;" \
         "install it, or configure CMake with -DONNXRUNTIME_ROOT=<official release dir>" >&2
    exit 1
  fi
  dotnet restore "$ort_dir/onnxruntime.csproj" --packages "$ort_dir/packages" --nologo -v quiet
fi

# ccache (when installed) keys objects by paths relative to the checkout, so a fresh clone reuses them.
export CCACHE_BASEDIR="$root"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j"$(nproc)"
