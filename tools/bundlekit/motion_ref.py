#!/usr/bin/python3
"""numpy reference of the whole motion algorithm, STFT to keypoints, for checking the engine.

  motion_ref.py MOTION_DIR AUDIO.f32 OUT_DIR [--start 0] [--dir 1] [--loop 1]

Reads the engine directory written by motion_kit.py (its tables and the numpy twins of its
networks) and the whole utterance AUDIO (float32 samples at 16 kHz), runs it as a finished
stream from a freshly created engine and writes, as float32 (idx as int32):
  bands.f32     per analysis step the [80][21] log bands
  cond.f32      the conditioning rows (1103 each)
  res_post.f32  the motion after every chunk (cross-fade and chunk smoothing), before the final smoothing
  final.f32     the final smoothed motion
  rows.f32      per emitted frame the clamped motion row (265)
  idx.i32       per emitted frame the source index
  xsla.f32, xdla.f32  per frame the formed source keypoints and the stitched driving keypoints
  xs.f32, xd.f32      per frame the emitted keypoints
"""

import argparse
import json
import os
import re
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import motion_nets as nets  # noqa: E402

HOP = 640
STEP = 5
WIN_BEFORE = 2000
WIN_LEN = 6480
PAD = 256
STFT_HOP = 320
ADVANCE = 70
FADE = 10
PI = 3.1415927


def load(d):
    def f32(name, count):
        a = np.fromfile(os.path.join(d, name), "<f4")
        if a.size != count:
            raise SystemExit("%s: %d floats, expected %d" % (name, a.size, count))
        return a

    text = open(os.path.join(d, "meta.json")).read()

    def key(k, dflt=None):
        m = re.search('"%s"\\s*:\\s*([-+0-9.eE]+)' % k, text)
        if not m:
            if dflt is None:
                raise SystemExit("meta.json: missing " + k)
            return dflt
        return float(m.group(1))

    nt, n_emo = int(key("nt")), int(key("n_emo"))
    t = {
        "nt": nt,
        "s_bridge": np.float32(key("s_bridge")),
        "delta_pitch": key("delta_pitch", 0.0),
        "window": f32("hubert_stft_window.bin", 512),
        "binmat": f32("hubert_stft_binmat.bin", 257 * 80).reshape(257, 80),
        "fmean": f32("hubert_fmean.bin", 1024),
        "fstd": f32("hubert_fstd.bin", 1024),
        "emo": f32("emo.bin", n_emo * 8).reshape(n_emo, 8),
        "ch_xs": f32("ch_xs_info.bin", 63),
        "ch_sc": f32("ch_sc.bin", 1),
        "eye_open": f32("ch_eye_open.bin", 2),
        "eye_ball": f32("ch_eye_ball.bin", 6),
        "bounds": f32("v_min_max.bin", 530).reshape(2, 265),
        "src": f32("src_xs_info.bin", nt * 328).reshape(nt, 328),
        "xs_target": f32("xs_target.bin", nt * 63).reshape(nt, 63),
    }
    return t


def gather(audio, start, length):
    out = np.zeros(length, np.float32)
    lo, hi = max(start, 0), min(start + length, len(audio))
    if lo < hi:
        out[lo - start:hi - start] = audio[lo:hi]
    return out


def bands_of_step(audio, w, t):
    padded = np.pad(gather(audio, HOP * w - WIN_BEFORE, WIN_LEN), PAD, mode="reflect")
    window = t["window"].astype(np.float64)
    binmat = t["binmat"].astype(np.float64)
    out = np.empty((80, 21), np.float32)
    for k in range(21):
        frame = padded[STFT_HOP * k:STFT_HOP * k + 512].astype(np.float64) * window
        mag = np.abs(np.fft.rfft(frame))
        out[:, k] = np.log(mag @ binmat + 1e-8)
    return out


def cond_rows(w, bands, t):
    feat = nets.student_np(bands) * t["fstd"] + t["fmean"]
    rows = np.empty((5, 1103), np.float32)
    for j in range(5):
        f = w + j
        rows[j, 0:1024] = (feat[6 + 2 * j] + feat[7 + 2 * j]) * np.float32(0.5)
        rows[j, 1024:1032] = t["emo"][f % len(t["emo"])]
        rows[j, 1032:1034] = t["eye_open"]
        rows[j, 1034:1040] = t["eye_ball"]
        rows[j, 1040:1103] = t["ch_xs"]
    return rows


def smooth(src, dst, lo, hi):
    """dst[f][:202] = mean of src[f-1..f+1][:202] that exist, for f in [lo, hi]."""
    n = len(src)
    for f in range(max(lo, 0), min(hi, n - 1) + 1):
        nb = [g for g in (f - 1, f, f + 1) if 0 <= g < n]
        acc = src[nb[0], :202].copy()
        for g in nb[1:]:
            acc = acc + src[g, :202]
        dst[f, :202] = acc / np.float32(len(nb))


def motion_of(cond, frames, init):
    motion = np.zeros((0, 265), np.float32)
    kp = init.copy()
    c = 0
    while len(motion) < frames:
        idx = np.minimum(np.arange(ADVANCE * c, ADVANCE * c + 80), len(cond) - 1)
        out = nets.lmdm_np(kp, cond[idx])
        if c == 0:
            motion = out.copy()
            smooth(out, motion, 0, 79)
        else:
            n = len(motion)
            for i in range(FADE):
                a = np.float32(i) / np.float32(10)
                motion[n - FADE + i] = (np.float32(1) - a) * motion[n - FADE + i] + a * out[i]
            motion = np.concatenate([motion, out[FADE:]])
            snap = motion.copy()
            smooth(snap, motion, n - FADE, n)
        n = len(motion)
        kp = init.copy()
        kp[:202] = motion[n - 11, :202]
        c += 1
    return motion


def angle(logits):
    x = logits.astype(np.float64)
    e = np.exp(x - x.max())
    p = e / e.sum()
    return 3.0 * float((p * np.arange(66)).sum()) - 97.5


def rotation(pitch, yaw, roll):
    p, y, r = (v * PI / 180.0 for v in (pitch, yaw, roll))
    cp, sp, cy, sy, cr, sr = np.cos(p), np.sin(p), np.cos(y), np.sin(y), np.cos(r), np.sin(r)
    return np.array([[cy * cr, cy * sr, -sy],
                     [sp * sy * cr - cp * sr, sp * sy * sr + cp * cr, sp * cy],
                     [cp * sy * cr + sp * sr, cp * sy * sr - sp * cr, cp * cy]])


def walk(nt, start, step, loop, count):
    out, cur = [], min(max(start, 0), nt - 1)
    for _ in range(count):
        out.append(cur)
        nxt = cur + step
        if loop:
            nxt %= nt
        elif nxt < 0:
            nxt, step = 1, 1
        elif nxt >= nt:
            nxt, step = nt - 2, -1
        cur = min(max(nxt, 0), nt - 1)
    return out


def run(d, audio, start=0, direction=1, loop=1):
    t = load(d)
    frames = (len(audio) + HOP - 1) // HOP
    bands, cond = [], []
    w = 0
    while w < frames:
        b = bands_of_step(audio, w, t)
        bands.append(b)
        cond.append(cond_rows(w, b, t))
        w += STEP
    cond = np.concatenate(cond) if cond else np.zeros((0, 1103), np.float32)
    init = nets.initial_condition(t["src"])
    res_post = motion_of(cond, frames, init) if frames else np.zeros((0, 265), np.float32)
    final = res_post.copy()
    smooth(res_post, final, 0, len(final) - 1)
    lo, hi = t["bounds"]
    k = float(t["ch_sc"][0]) / float(t["src"][0, 258])
    idx = walk(t["nt"], start, -1 if direction < 0 else 1, loop != 0, frames)
    rows = np.clip(final[:frames], lo, hi).astype(np.float32)
    ref_exp = rows[0, 202:].astype(np.float64) if frames else None
    out = {k2: [] for k2 in ("xsla", "xdla", "xs", "xd")}
    for f in range(frames):
        s = t["src"][idx[f]].astype(np.float64)
        pitch, roll, yaw = angle(s[126:192]), angle(s[192:258]), angle(s[262:328])
        rs = rotation(pitch, yaw, roll)
        rd = rotation(pitch + t["delta_pitch"], yaw, roll)
        canon = s[63:126].reshape(21, 3)
        exp_s = s[0:63].reshape(21, 3)
        exp_d = exp_s.copy()
        delta = (rows[f, 202:].astype(np.float64) - ref_exp).reshape(21, 3)
        for p in nets.LIP_POINTS:
            exp_d[p] = exp_s[p] + k * delta[p]
        tr = np.array([s[259], s[260], 0.0])
        x_s = (s[258] * (canon @ rs + exp_s) + tr).astype(np.float32).reshape(-1)
        x_d = (s[258] * (canon @ rd + exp_d) + tr).astype(np.float32).reshape(-1)
        stitched = nets.stitch_np(x_s, x_d)
        base = t["xs_target"][idx[f]]
        out["xsla"].append(x_s)
        out["xdla"].append(stitched)
        out["xs"].append(base)
        out["xd"].append((base + t["s_bridge"] * (stitched - x_s)).astype(np.float32))
    return {"bands": np.array(bands, np.float32), "cond": cond, "res_post": res_post, "final": final, "rows": rows,
            "idx": np.array(idx, np.int32), **{k2: np.array(v, np.float32).reshape(-1, 63) for k2, v in out.items()}}


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("motion_dir")
    ap.add_argument("audio")
    ap.add_argument("out")
    ap.add_argument("--start", type=int, default=0)
    ap.add_argument("--dir", type=int, default=1)
    ap.add_argument("--loop", type=int, default=1)
    a = ap.parse_args(argv)
    audio = np.fromfile(a.audio, "<f4")
    res = run(a.motion_dir, audio, a.start, a.dir, a.loop)
    os.makedirs(a.out, exist_ok=True)
    for name, arr in res.items():
        ext = ".i32" if arr.dtype == np.int32 else ".f32"
        tmp = os.path.join(a.out, name + ext + ".tmp")
        arr.tofile(tmp)
        os.replace(tmp, os.path.join(a.out, name + ext))
    print("motion_ref: %d frames, %d analysis steps" % (len(res["idx"]), len(res["bands"])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
