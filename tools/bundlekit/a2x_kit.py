#!/usr/bin/python3
"""Writes test engine directories for the audio-to-expression engines.

  a2x_kit.py engine OUT [--h 16 --window 6 --left 8 --layers 2 --pos-rows 40 --nt 50
                         --wn 0|1 --meta-width true|false|omit --silence-prime N
                         --omit-key KEY --rename IN=NEW --kit-face]
      a2x_meta.json, a2x_pos.f32, a2x_norm.f32, xs_target.bin, a2x_enc_stream.onnx, a2x_dec.onnx
  a2x_kit.py w2v OUT [--pair new|old|none] [--dynamic-lt]
      w2v8.onnx (the 8 s encoder for W2V_ONNX) and optionally the short-window trunk/head pair
  a2x_kit.py fca OUT
      fca_encoder.onnx and fca_stream.onnx

Run with Debian's /usr/bin/python3 (it has onnx and numpy).
"""

import argparse
import json
import os
import sys

import numpy as np
import onnx

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import a2x_nets as nets  # noqa: E402
from kit_onnx import rename_input  # noqa: E402


def _save(model, path):
    onnx.save(model, path)


def base_face(nt):
    """nt rows of 21 (x, y, z) keypoints around a neutral face, drifting slowly from row to row."""
    r = np.random.default_rng(1234)
    face = np.zeros((21, 3), np.float32)
    ang = np.linspace(0, 2 * np.pi, 12, endpoint=False)
    face[:12, 0] = 0.45 * np.cos(ang)
    face[:12, 1] = 0.55 * np.sin(ang) - 0.05
    face[12:16, 0] = [-0.15, -0.05, 0.05, 0.15]  # upper lip
    face[12:16, 1] = 0.25
    face[16:20, 0] = [-0.15, -0.05, 0.05, 0.15]  # lower lip
    face[16:20, 1] = 0.27
    face[20] = [0.0, 0.0, 0.1]  # nose
    face[:, 2] += (r.standard_normal(21) * 0.02).astype(np.float32)
    rows = np.empty((nt, 21, 3), np.float32)
    for t in range(nt):
        rows[t] = face + np.float32(0.01) * np.float32(np.sin(t * 0.3))
        rows[t, :, 0] += np.float32(0.002 * t)
    return rows.reshape(nt, 63)


def write_engine(a):
    os.makedirs(a.out, exist_ok=True)
    meta = {"h": a.h, "window": a.window, "left": a.left, "layers": a.layers, "silence_prime": a.silence_prime}
    text = json.dumps(meta)
    if a.meta_width != "omit":
        text = text[:-1] + ', "width": ' + a.meta_width + "}"
    for key in a.omit_key or []:
        meta.pop(key, None)
        text = json.dumps(meta)
    with open(os.path.join(a.out, "a2x_meta.json"), "w") as f:
        f.write(text)
    pos, mean, std = nets.engine_tables(a.pos_rows, a.h)
    pos.tofile(os.path.join(a.out, "a2x_pos.f32"))
    np.concatenate([mean, std]).astype(np.float32).tofile(os.path.join(a.out, "a2x_norm.f32"))
    if a.kit_face:
        import kit_face  # noqa: E402
        np.stack([kit_face.source_keypoints().reshape(63)] * a.nt).tofile(os.path.join(a.out, "xs_target.bin"))
    else:
        base_face(a.nt).tofile(os.path.join(a.out, "xs_target.bin"))
    enc = nets.enc_model(a.h, a.wn)
    dec = nets.dec_model(a.h, a.pos_rows, a.window, a.left)
    for spec in a.rename or []:
        old, new = spec.split("=")
        rename_input(enc, old, new)
        rename_input(dec, old, new)
    _save(enc, os.path.join(a.out, "a2x_enc_stream.onnx"))
    _save(dec, os.path.join(a.out, "a2x_dec.onnx"))


def write_w2v(a):
    os.makedirs(a.out, exist_ok=True)
    _save(nets.w2v8_model(), os.path.join(a.out, "w2v8.onnx"))
    names = {
        "new": ("audio_encoder_fp16_window_trunk.onnx", "audio_encoder_fp16_window_head.onnx"),
        "old": ("w2v_trunk32.onnx", "w2v_head32.onnx"),
    }
    if a.pair != "none":
        trunk, head = names[a.pair]
        _save(nets.trunk_model(a.dynamic_lt), os.path.join(a.out, trunk))
        _save(nets.head_model(), os.path.join(a.out, head))


def write_fca(a):
    os.makedirs(a.out, exist_ok=True)
    _save(nets.w2v8_model(), os.path.join(a.out, "fca_encoder.onnx"))
    _save(nets.fca_model(), os.path.join(a.out, "fca_stream.onnx"))


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    e = sub.add_parser("engine")
    e.add_argument("out")
    e.add_argument("--h", type=int, default=16)
    e.add_argument("--window", type=int, default=6)
    e.add_argument("--left", type=int, default=8)
    e.add_argument("--layers", type=int, default=2)
    e.add_argument("--pos-rows", type=int, default=40)
    e.add_argument("--nt", type=int, default=50)
    e.add_argument("--wn", type=int, default=1)
    e.add_argument("--meta-width", default="true")
    e.add_argument("--silence-prime", type=int, default=0)
    e.add_argument("--omit-key", action="append")
    e.add_argument("--rename", action="append")
    e.add_argument("--kit-face", action="store_true", help="base rows = the bundle kit's drawn-face keypoints")
    w = sub.add_parser("w2v")
    w.add_argument("out")
    w.add_argument("--pair", default="none", choices=["new", "old", "none"])
    w.add_argument("--dynamic-lt", action="store_true")
    f = sub.add_parser("fca")
    f.add_argument("out")
    a = p.parse_args()
    if a.cmd == "engine":
        write_engine(a)
    elif a.cmd == "w2v":
        write_w2v(a)
    else:
        write_fca(a)


if __name__ == "__main__":
    main()
