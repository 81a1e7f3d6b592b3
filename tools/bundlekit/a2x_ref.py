#!/usr/bin/python3
"""numpy references of the audio-to-expression algorithms, for checking the engines.

  a2x_ref.py a2x ENGINE_DIR AUDIO.f32 OUT.f32 [--frontend legacy|short] [--right 12]
             [--prime N] [--mutate none|mask|pos|state]
      writes F rows of 63 deltas followed by F wn values (float32). "legacy" computes the
      features with 8 s windows over the whole clip, "short" with the 2 s short-window blocks
      of a finished stream. --mutate breaks one rule on purpose (to show the check has teeth).
  a2x_ref.py fca AUDIO.f32 OUT.f32 [--mutate none|layers|threshold|window]
      the FCA deltas of AUDIO (T rows of 63 floats).
"""

import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import a2x_nets as nets  # noqa: E402

HOP = 640


def normalise(win):
    x = win.astype(np.float64)
    m = x.sum() / len(x)
    v = ((x - m) ** 2).sum() / len(x)
    s = np.float32(1.0) / np.sqrt(np.float32(v) + np.float32(1e-7), dtype=np.float32)
    return ((x - m) * np.float64(s)).astype(np.float32)


def half_ftz(x):
    h = x.astype(np.float16)
    tiny = np.abs(h) < np.float16(2.0**-14)
    h = np.where(tiny, np.copysign(np.float16(0), h), h)
    return h.astype(np.float32)


def window_at(audio, start, length):
    out = np.zeros(length, np.float32)
    lo, hi = max(start, 0), min(start + length, len(audio))
    if lo < hi:
        out[lo - start : hi - start] = audio[lo:hi]
    return out


def features_legacy(audio, frames):
    feat = np.zeros((frames, nets.FEAT), np.float32)
    filled = 0
    k = 0
    while 100 * k < frames:
        emb = nets.w2v8_np(normalise(window_at(audio, 64000 * k, 128000)))  # [12][200][768]
        for j in range(0 if k == 0 else 50, 200):
            f = 100 * k + j
            if f >= frames:
                break
            if f < filled:
                continue
            feat[f] = half_ftz(emb[:, j, :].reshape(-1))
            filled = f + 1
        k += 1
    return feat


def features_short(audio, frames, right):
    blocks = (frames + 7) // 8
    feat = np.zeros((blocks * 8, nets.FEAT), np.float32)
    for blk in range(blocks):
        b = 8 * blk
        e = (b + 8 + right) * HOP
        s = e - 32000
        trunk = nets.trunk_np(normalise(window_at(audio, s, 32000))).astype(np.float32)  # [640, LT]
        lt = trunk.shape[1]
        x = np.zeros((8, 640), np.float32)
        for k in range(8):
            f = b + k
            base, i = 0, f
            if f >= 200:
                w = f // 100 - 1
                base, i = 100 * w * HOP, f - 100 * w
            p = (base - s) / 80.0 + i * 8.030150753768844
            i0 = int(np.floor(p))
            assert 0 <= i0 < lt, "trunk pos out of range"
            i1 = min(i0 + 1, lt - 1)
            t = p - i0
            x[k] = ((1.0 - t) * trunk[:, i0].astype(np.float64) + t * trunk[:, i1].astype(np.float64)).astype(np.float32)
        emb = nets.head_np(x)
        feat[b : b + 8] = half_ftz(emb)
    return feat[:frames]


def encode(meta, pos_table, feat, frames, chunk, mutate):
    h, window, left, layers = meta["h"], meta["window"], meta["left"], meta["layers"]
    big_l, big_w = left * layers, window * layers
    p_rows = pos_table.shape[0]
    emb = np.zeros((frames, h), np.float32)
    wn = np.zeros(frames, np.float32)
    s = 0
    while s < frames:
        e = min(s + chunk, frames)
        lo = max(s - big_l, 0)
        hi = min(e + big_w, frames)
        if s < p_rows:
            e, hi = min(e, p_rows), min(hi, p_rows)
        n = hi - lo
        rows = []
        for i in range(lo, hi):
            if mutate == "pos":
                rows.append(i % p_rows)
            else:
                rows.append(i if i < p_rows else p_rows // 2 + (i - p_rows) % (p_rows - p_rows // 2))
        r = np.arange(n)[:, None]
        c = np.arange(n)[None, :]
        if mutate == "mask":
            mask = np.zeros((n, n), np.float32)
        else:
            mask = np.where((c >= r - left) & (c <= r + window), 0.0, -np.inf).astype(np.float32)
        out, w = nets.enc_np(h, feat[lo:hi], pos_table[rows], mask)
        emb[s:e] = out[s - lo : e - lo]
        wn[s:e] = w[s - lo : e - lo]
        s = e
    return emb, wn


def decode(h, emb, norm, prev, state, mutate, readout):
    mean, std = norm[:63], norm[63:126]
    out = np.zeros((emb.shape[0], 63), np.float32)
    for f in range(emb.shape[0]):
        if mutate == "state":
            state = np.zeros((1, h), np.float32)
        m, state = nets.dec_np(h, emb[f : f + 1], prev, state, readout)
        out[f] = m[0] * std + mean
        prev = m
    return out, prev, state


def a2x_reference(a):
    with open(os.path.join(a.engine, "a2x_meta.json")) as fh:
        meta = json.load(fh)
    h = meta["h"]
    pos_table = np.fromfile(os.path.join(a.engine, "a2x_pos.f32"), np.float32).reshape(-1, h)
    norm = np.fromfile(os.path.join(a.engine, "a2x_norm.f32"), np.float32)
    audio = np.fromfile(a.audio, np.float32)
    frames = (len(audio) + HOP - 1) // HOP
    readout = nets.mouth_readout(h, pos_table.shape[0], meta["window"], meta["left"])
    prev = np.zeros((1, 63), np.float32)
    state = np.zeros((1, h), np.float32)
    if a.prime > 0:
        n = min(a.prime, 200)
        zero = features_legacy(np.zeros(128000, np.float32), 200)[:n]
        pemb, _ = encode(meta, pos_table, zero, n, n, "none")
        _, prev, state = decode(h, pemb, norm, prev, state, "none", readout)
    if a.frontend == "short":
        feat = features_short(audio, frames, a.right)
        chunk = 64
    else:
        feat = features_legacy(audio, frames)
        chunk = 24
    emb, wn = encode(meta, pos_table, feat, frames, chunk, a.mutate)
    out, _, _ = decode(h, emb, norm, prev, state, a.mutate, readout)
    np.concatenate([out.reshape(-1), wn]).astype(np.float32).tofile(a.out)


def fca_reference(audio, mutate="none"):
    """The FCA delta algorithm written out in numpy (mutate breaks one rule on purpose)."""
    n = len(audio)
    t_frames = (n + HOP - 1) // HOP
    feat = np.zeros((t_frames, nets.CH), np.float32)
    filled = np.zeros(t_frames, bool)
    f0 = 0
    while f0 < t_frames:
        win = window_at(audio, 64000 * (f0 // 100), 128000)
        x = win.astype(np.float64)
        mu = x.sum() / 128000.0
        var = ((x - mu) ** 2).sum() / 128000.0
        s = np.sqrt(np.float32(var) + np.float32(1e-7), dtype=np.float32)
        win = ((win - np.float32(mu)) * (np.float32(1.0) / s)).astype(np.float32)
        emb = nets.w2v8_np(win)
        for j in range(0 if f0 == 0 else 50, 200):
            t = f0 + j
            if t < t_frames and not filled[t]:
                layers = emb[3:9] if mutate == "layers" else emb[4:10]
                feat[t] = layers[:, j, :].sum(axis=0) / np.float32(6)
                filled[t] = True
        f0 += 100
    energy = np.sqrt((feat.astype(np.float64) ** 2).sum(axis=1)).astype(np.float32)
    centred = np.empty_like(feat)
    run = np.zeros(nets.CH, np.float64)
    count = 0
    for t in range(t_frames):
        theta = np.float32(0)
        if t > 6 and mutate != "threshold":
            srt = np.sort(energy[: t + 1])
            p = 0.2 * t
            lo, hi = int(np.floor(p)), int(np.ceil(p))
            theta = srt[lo] + (srt[hi] - srt[lo]) * (p - lo)
        if energy[t] > theta:
            run += feat[t]
            count += 1
        centred[t] = (feat[t] - run / max(count, 1)).astype(np.float32)
    out = np.zeros((t_frames, 63), np.float32)
    prev = np.zeros((1, 63), np.float32)
    state = np.zeros((1, nets.FCA_H), np.float32)
    for t in range(t_frames):
        first = 0 if mutate == "window" else -1
        idx = [min(max(t + k, 0), t_frames - 1) for k in range(first, first + 7)]
        m, state = nets.fca_dec_np(centred[idx].reshape(1, -1), prev, state)
        out[t] = m[0]
        prev = m
    return out


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("a2x")
    r.add_argument("engine")
    r.add_argument("audio")
    r.add_argument("out")
    r.add_argument("--frontend", default="legacy", choices=["legacy", "short"])
    r.add_argument("--right", type=int, default=12)
    r.add_argument("--prime", type=int, default=0)
    r.add_argument("--mutate", default="none", choices=["none", "mask", "pos", "state"])
    f = sub.add_parser("fca")
    f.add_argument("audio")
    f.add_argument("out")
    f.add_argument("--mutate", default="none", choices=["none", "layers", "threshold", "window"])
    a = p.parse_args()
    if a.cmd == "a2x":
        a2x_reference(a)
    else:
        fca_reference(np.fromfile(a.audio, np.float32), a.mutate).tofile(a.out)


if __name__ == "__main__":
    main()
