#!/usr/bin/env bash
# The layer check on a small tree of its own: includes that run against the layers of src/ (the
# split render folder included) are refused, each named once, and the ones the table allows pass.
#   tests/layers/check_layers.sh <source root> <scratch dir>
set -euo pipefail
root=$1
tree=$2/layers_tree
rm -rf "$tree"
put() { mkdir -p "$(dirname "$tree/src/$1")"; printf '#include "%s"\n' "$2" > "$tree/src/$1"; }
# Allowed: the backend uses graph editing, the renderer uses both, the session the renderer.
put render/conv/allowed_conv.cpp render/graph/zu_onnx_wire.h
put render/allowed_renderer.cpp render/conv/zu_conv.h
put session/allowed_session.cpp render/zu_renderer.h
# Refused: graph editing reaching the renderer or the backend, the backend reaching a bundle, and
# a subfolder without a layer of its own reaching above its folder.
put render/graph/up_renderer.cpp render/zu_renderer.h
put render/graph/sideways_conv.cpp render/conv/zu_conv.h
put render/conv/up_bundle.cpp bundle/zu_bundle.h
put render/extra/up_session.cpp session/zu_utt.h

if out=$(cmake -DZU_SOURCE_DIR="$tree" -P "$root/cmake/CheckLayers.cmake" 2>&1); then
  echo "the layer check passed a tree with four includes against the layers"
  exit 1
fi
out=$(echo "$out" | tr -s ' \n' ' ')
for refused in render/graph/up_renderer.cpp render/graph/sideways_conv.cpp render/conv/up_bundle.cpp \
               render/extra/up_session.cpp; do
  [ "$(grep -o "src/$refused:" <<<"$out" | wc -l)" = 1 ] || { echo "not refused once: $refused"; echo "$out"; exit 1; }
done
for allowed in allowed_conv allowed_renderer allowed_session; do
  if grep -q "$allowed" <<<"$out"; then echo "refused an allowed include: $allowed"; echo "$out"; exit 1; fi
done

rm -f "$tree"/src/render/graph/*.cpp "$tree"/src/render/conv/up_bundle.cpp "$tree"/src/render/extra/up_session.cpp
cmake -DZU_SOURCE_DIR="$tree" -P "$root/cmake/CheckLayers.cmake" || { echo "refused a tree within the layers"; exit 1; }
rm -rf "$tree"
