#!/usr/bin/env bash
# Writes the seed corpus of every fuzz target into $1/<target>/ from real files: a kit bundle
# (manifest, director graphs, lip template, and an IMX container of the bundle), framework
# checkpoints of the blend head, the bank tracks and teeth JSON of the test fixtures, and a2x
# meta files.
#   fuzz/make_seeds.sh OUT_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$1
py=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"/{manifest,imx,onnx_graph,head_pt,teeth_json,lip_template,a2x_meta,bank_track,conv_model}

echo "[seeds] kit bundle"
"$py" "$root/tools/bundlekit/bundlekit.py" "$work/kit" --nt 4 --crop 64 --width 96 --height 80 --frames 4 \
  --driver mp4 --lip-template --refusals >/dev/null
cp "$work/kit/manifest.json" "$out/manifest/kit_manifest.json"
for m in "$work"/kit/model*.onnx; do cp "$m" "$out/onnx_graph/$(basename "$m")"; done
cp "$work/kit/lip_template.v1.json" "$out/lip_template/kit_lip_template.json"

echo "[seeds] IMX container of the kit bundle's small members"
"$py" - "$work/kit" "$out/imx/kit_small.imx" <<'PY'
import os, struct, sys
src, dst = sys.argv[1], sys.argv[2]
members = []
for dirpath, _, files in os.walk(src):
    for f in sorted(files):
        path = os.path.join(dirpath, f)
        if os.path.getsize(path) <= 4096:
            members.append((os.path.relpath(path, src), open(path, "rb").read()))
head = b"IMX\0" + struct.pack("<HH", 2, len(members))
offset = len(head) + sum(2 + len(n.encode()) + 16 for n, _ in members)
toc, payload = b"", b""
for name, data in members:
    toc += struct.pack("<H", len(name.encode())) + name.encode() + struct.pack("<QQ", offset, len(data))
    payload += data
    offset += len(data)
open(dst, "wb").write(head + toc + payload)
PY

echo "[seeds] blend-head checkpoints"
if "$py" "$root/tests/zezezod/fixtures/make_head_checkpoints.py" "$work/heads" >/dev/null 2>&1; then
  cp "$work"/heads/*.pt "$out/head_pt/"
else
  echo "[seeds] python3-torch missing: no checkpoint seeds" >&2
fi

echo "[seeds] teeth JSON, a2x meta"
stamp='{"canvas_w": 64, "canvas_h": 64, "window_x0": 16, "window_y0": 24, "window_w": 32, "window_h": 16, "pad": 4, "band_r0": 2, "band_r1": 14, "band_c0": 4, "band_c1": 28, "shift_margin": 2}'
printf '{"format": "zezezod_bank.v1", "geometry": %s, "n_donors": 3, "track_order": [2, 0, 1], "cent": [[30.5, 31.0], [32.0, 33.5], [29.0, 30.0]], "aperture": [0.1, 0.2, 0.3], "c_canon": [31.0, 32.0], "codec": {"codec": "h264", "pix_fmt": "yuv444p"}}' "$stamp" >"$out/teeth_json/bank_sidecar.json"
printf '{"retrieval": {"k": 4, "tau": 0.07}, "blend": {"width": 16}}' >"$out/teeth_json/head_config.json"
printf '{"unified": {"pi": {"mode": "prop", "prop_gate_scale": 1.0, "lip_idx": [13, 14, 15, 16], "lip_geom_params": [0.10, 0.08, 0.074]}}}' >"$out/teeth_json/manifest_pi.json"
printf '{"h": 16, "window": 6, "left": 8, "layers": 2, "width": true, "silence_prime": 4}' >"$out/a2x_meta/engine_meta.json"
printf '{"h": 256, "window": 0, "left": 16, "layers": 6, "width": false}' >"$out/a2x_meta/live_meta.json"

echo "[seeds] bank tracks"
bash "$root/tests/driver/fixtures/make_videos.sh" "$work/videos" >/dev/null
# The first byte selects n donors = 1 + (b & 3), band 16 rows (b & 4) and 32 columns (b & 8).
for f in bank3 bank_tail444 bank_tail_damaged; do
  ext=mp4; [ "$f" = bank3 ] || ext=mkv
  n=$([ "$f" = bank3 ] && echo 2 || echo 3)
  { printf "\\x$(printf %02x $((n | 4 | 8)))"; cat "$work/videos/$f.$ext"; } >"$out/bank_track/$f.bin"
done
echo "[seeds] native backend models"
# The m4b director with its large tensors cut to one element each (the fuzzer's inputs stay under
# 1 MB; every name is still there), whole and in the kit's damaged forms.
"$py" - "$root/tools/bundlekit" "$out/conv_model" <<'PY'
import os, sys
sys.path.insert(0, sys.argv[1])
import kit_m4b, numpy as np, onnx
from onnx import numpy_helper
out = sys.argv[2]
def small(model):
    for t in model.graph.initializer:
        if len(t.raw_data) + 4 * len(t.float_data) > 65536:
            t.CopyFrom(numpy_helper.from_array(np.zeros([1], np.float32), t.name))
    return model
base = kit_m4b.build(1)
onnx.save(small(base), os.path.join(out, "m4b_small.onnx"))
for kind in ("fp16-initializer", "no-data", "raw-size", "no-pooled64", "pre-ambiguous", "pre-no-counter", "pre-bias"):
    onnx.save(small(kit_m4b.damage(base, kind)), os.path.join(out, "m4b_" + kind + ".onnx"))
PY
echo "[seeds] written under $out"
