#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-"$root/build"}
bash "$root/scripts/setup.sh" "$build"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
# The Python package against the library just built.
ZU_CORE_LIBRARY="$build/libzu_core.so" /usr/bin/python3 -m pytest -q -p no:cacheprovider "$root/python/tests"
