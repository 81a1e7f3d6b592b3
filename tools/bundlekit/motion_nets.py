"""Small real networks and tables of the motion engine, built with onnx + numpy.

Every network honours the engine's contract (input names, shapes, layouts) and has a numpy twin
(`*_np`) computing the same arithmetic, so the numpy reference (motion_ref.py) can check the
engine end to end. Weights come from fixed seeds.

Contract chosen for the engine and the kit (the engine checks the input names at creation):
- hubert_student.onnx: input "mel" [1, 80, 21] (log band energies, band-major) -> [1, 20, 1024].
  Each output frame reads two neighbouring STFT frames through one projection with a shared
  positive drive, so louder bands raise the features.
- lmdm.onnx: inputs "kp_cond" [1, 265] and "aud_cond" [1, 80, 1103] -> [1, 80, 265]. A hidden
  layer over the conditioning row, the chunk position and the condition keypoints; a direct
  loudness readout opens the lips (the expression's lip y values follow the mean audio feature);
  half of the condition keypoints feed straight through, so chunks hand their motion on.
- stitch.onnx: inputs "kp_source" [1, 63] and "kp_driving" [1, 63] -> [1, 21, 3]: the driving
  keypoints plus a small correction computed from both sets.

Roles of the 265 motion values (the kit's choice; the engine only smooths and clamps the first
202 and feeds them back as the next chunk's condition):
  0 scale, 1..66 pitch logits, 67..132 yaw logits, 133..198 roll logits, 199..201 translation
  (x, y, z), 202..264 the 21 x 3 expression.
The initial condition keypoints are source frame 0 laid out in these roles (scale, its pitch, yaw
and roll logits, translation x, y and value 261, expression).

Conditioning scale of the lip factor k (the kit's choice): "ch_sc.bin" holds one value, the
character's conditioning scale; k = ch_sc / (scale of source frame 0). The conditioning row's
2 + 6 source values are "ch_eye_open.bin" (2) and "ch_eye_ball.bin" (6), and its 63 source
keypoints are "ch_xs_info.bin" (63).
"""

import numpy as np
from onnx import TensorProto, helper

from kit_onnx import i64, init, model, rng

N_FFT = 512
BINS = 257
BANDS = 80
STFT_FRAMES = 21
ENC_FRAMES = 20
FEAT = 1024
COND = 1103
CHUNK = 80
MOT = 265
HEAD = 202
KP = 63
SRC = 328
HIDDEN = 32
LIP_POINTS = (6, 12, 14, 17, 19, 20)


# ---------------------------------------------------------------- tables
def stft_window():
    n = np.arange(N_FFT)
    return (0.5 - 0.5 * np.cos(2 * np.pi * n / N_FFT)).astype(np.float32)


def band_matrix():
    """257 x 80 triangular filters spaced on the mel scale over 0..8000 Hz."""
    def mel(f):
        return 2595.0 * np.log10(1.0 + f / 700.0)

    def hz(m):
        return 700.0 * (10 ** (m / 2595.0) - 1.0)

    edges = hz(np.linspace(mel(0.0), mel(8000.0), BANDS + 2))
    freqs = np.arange(BINS) * 16000.0 / N_FFT
    mat = np.zeros((BINS, BANDS), np.float64)
    for m in range(BANDS):
        lo, mid, hi = edges[m], edges[m + 1], edges[m + 2]
        up = (freqs - lo) / (mid - lo)
        down = (hi - freqs) / (hi - mid)
        mat[:, m] = np.maximum(0.0, np.minimum(up, down)) * 2.0 / (hi - lo) * 100.0
    # The lowest bands are narrower than a bin: give each at least its nearest bin.
    for m in range(BANDS):
        if mat[:, m].max() == 0.0:
            mat[int(round(edges[m + 1] * N_FFT / 16000.0)), m] = 1.0
    return mat.astype(np.float32)


def feature_norm():
    r = rng("fnorm")
    mean = (r.standard_normal(FEAT) * 0.05).astype(np.float32)
    std = (0.5 + r.random(FEAT)).astype(np.float32)
    return mean, std


def character():
    """ch_xs_info (63), ch_sc (1), ch_eye_open (2), ch_eye_ball (6)."""
    r = rng("character")
    xs = (r.standard_normal(KP) * 0.2).astype(np.float32)
    return xs, np.array([1.15], np.float32), np.array([0.3, 0.32], np.float32), \
        (r.standard_normal(6) * 0.1).astype(np.float32)


def emotions(n_emo):
    return (rng("emo").standard_normal((n_emo, 8)) * 0.5).astype(np.float32)


def canonical_points():
    face = np.zeros((21, 3), np.float32)
    ang = np.linspace(0, 2 * np.pi, 12, endpoint=False)
    face[:12, 0] = 0.45 * np.cos(ang)
    face[:12, 1] = 0.55 * np.sin(ang) - 0.05
    face[12:16, 0] = [-0.15, -0.05, 0.05, 0.15]
    face[12:16, 1] = 0.25
    face[16:20, 0] = [-0.15, -0.05, 0.05, 0.15]
    face[16:20, 1] = 0.27
    face[20] = [0.0, 0.3, 0.05]
    face[:, 2] += (rng("canon").standard_normal(21) * 0.03).astype(np.float32)
    return face


def _angle_logits(r, centre):
    bins = np.arange(66)
    return (-0.5 * ((bins - centre) / 6.0) ** 2 + r.standard_normal(66) * 0.3).astype(np.float32)


def source_info(nt):
    """nt rows of 328: expression, canonical points, pitch, roll, scale, tx, ty, (unused), yaw."""
    r = rng("source")
    canon = canonical_points().reshape(-1)
    rows = np.zeros((nt, SRC), np.float32)
    for i in range(nt):
        rows[i, 0:63] = r.standard_normal(63) * 0.01
        rows[i, 63:126] = canon
        rows[i, 126:192] = _angle_logits(r, 32.5 + 2.0 * np.sin(0.7 * i))
        rows[i, 192:258] = _angle_logits(r, 32.5 + 1.0 * np.cos(0.5 * i))
        rows[i, 258] = 0.9 + 0.02 * i % 0.1
        rows[i, 259] = 0.01 * np.sin(i)
        rows[i, 260] = -0.01 * np.cos(i)
        rows[i, 261] = 0.0
        rows[i, 262:328] = _angle_logits(r, 32.5 + 3.0 * np.sin(0.3 * i + 1.0))
    return rows


def initial_condition(src):
    """Source frame 0 laid out in the motion roles (module docstring)."""
    row = src[0]
    return np.concatenate([row[258:259], row[126:192], row[262:328], row[192:258], row[259:262], row[0:63]]).astype(np.float32)


def motion_bounds():
    """265 lower then 265 upper bounds; a few are tight enough that the kit's motion meets them."""
    lo = np.full(MOT, -3.0, np.float32)
    hi = np.full(MOT, 3.0, np.float32)
    lo[0:8], hi[0:8] = -0.35, 0.35
    for p in LIP_POINTS:  # lip y may open only so far
        hi[HEAD + 3 * p + 1] = 0.12
        lo[HEAD + 3 * p + 1] = -0.12
    return np.concatenate([lo, hi])


def base_rows(nt):
    r = np.random.default_rng(4321)
    face = canonical_points() + (r.standard_normal((21, 3)) * 0.01).astype(np.float32)
    rows = np.empty((nt, 21, 3), np.float32)
    for t in range(nt):
        rows[t] = face + np.float32(0.01) * np.float32(np.sin(t * 0.3))
        rows[t, :, 0] += np.float32(0.002 * t)
    return rows.reshape(nt, KP)


# ---------------------------------------------------------------- speech encoder
def student_weights():
    r = rng("student")
    w = (r.standard_normal((2 * BANDS, FEAT)) * 0.005).astype(np.float32)
    w += np.float32(0.001)  # shared positive drive: louder bands raise every feature
    b = (np.float32(6.0) * w.sum(axis=0)).astype(np.float32)  # centred on a log band of -6
    b += (r.standard_normal(FEAT) * 0.1).astype(np.float32)
    return w, b


def student_model():
    w, b = student_weights()
    nodes = [
        helper.make_node("Transpose", ["mel"], ["mt"], perm=[0, 2, 1]),  # [1, 21, 80]
        helper.make_node("Slice", ["mt", "s0", "e0", "ax1"], ["a"]),
        helper.make_node("Slice", ["mt", "s1", "e1", "ax1"], ["b"]),
        helper.make_node("Concat", ["a", "b"], ["pair"], axis=2),  # [1, 20, 160]
        helper.make_node("MatMul", ["pair", "W"], ["p"]),
        helper.make_node("Add", ["p", "B"], ["pb"]),
        helper.make_node("Tanh", ["pb"], ["feat"]),
    ]
    inits = [i64("s0", [0]), i64("e0", [20]), i64("s1", [1]), i64("e1", [21]), i64("ax1", [1]),
             init("W", w), init("B", b)]
    return model(nodes, [helper.make_tensor_value_info("mel", TensorProto.FLOAT, [1, BANDS, STFT_FRAMES])],
                  [helper.make_tensor_value_info("feat", TensorProto.FLOAT, [1, ENC_FRAMES, FEAT])], inits,
                  "hubert_student")


def student_np(mel):
    """mel [80, 21] -> [20, 1024]."""
    w, b = student_weights()
    mt = mel.T.astype(np.float32)
    pair = np.concatenate([mt[0:20], mt[1:21]], axis=1)
    return np.tanh(pair @ w + b).astype(np.float32)


# ---------------------------------------------------------------- motion network
LIP_GAIN = 0.8  # lip y per unit of the mean audio feature
LIP_REST = 0.52  # the mean audio feature of quiet frames, where the lips rest


def lmdm_weights():
    r = rng("lmdm")
    wa = (r.standard_normal((COND, HIDDEN)) * 0.03).astype(np.float32)
    wk = (r.standard_normal((MOT, HIDDEN)) * 0.05).astype(np.float32)
    pos = (r.standard_normal((CHUNK, HIDDEN)) * 0.5).astype(np.float32)
    wo = (r.standard_normal((HIDDEN, MOT)) * 0.05).astype(np.float32)
    bo = (r.standard_normal(MOT) * 0.02).astype(np.float32)
    wl = np.zeros((COND, MOT), np.float32)
    for p in LIP_POINTS:  # louder speech (a larger mean feature) opens the lips
        sign = 1.0 if p in (17, 19, 20) else -0.6
        wo[:, HEAD + 3 * p + 1] = 0.0  # the lip opening follows the audio alone
        wl[0:FEAT, HEAD + 3 * p + 1] = np.float32(LIP_GAIN / FEAT * sign)
        bo[HEAD + 3 * p + 1] -= np.float32(LIP_GAIN * LIP_REST * sign)
    return wa, wk, pos, wo, bo, wl


def lmdm_model():
    wa, wk, pos, wo, bo, wl = lmdm_weights()
    nodes = [
        helper.make_node("MatMul", ["aud_cond", "Wa"], ["ha"]),  # [1, 80, H]
        helper.make_node("MatMul", ["kp_cond", "Wk"], ["hk"]),  # [1, H]
        helper.make_node("Unsqueeze", ["hk", "ax1"], ["hk3"]),  # [1, 1, H]
        helper.make_node("Add", ["ha", "hk3"], ["h1"]),
        helper.make_node("Add", ["h1", "P"], ["h2"]),
        helper.make_node("Tanh", ["h2"], ["h"]),
        helper.make_node("MatMul", ["h", "Wo"], ["o1"]),
        helper.make_node("MatMul", ["aud_cond", "Wl"], ["lip"]),
        helper.make_node("Add", ["o1", "lip"], ["o2"]),
        helper.make_node("Mul", ["kp_cond", "half"], ["kh"]),
        helper.make_node("Unsqueeze", ["kh", "ax1"], ["kh3"]),
        helper.make_node("Add", ["o2", "kh3"], ["o3"]),
        helper.make_node("Add", ["o3", "Bo"], ["motion"]),
    ]
    inits = [init("Wa", wa), init("Wk", wk), init("P", pos), init("Wo", wo), init("Bo", bo), init("Wl", wl),
             init("half", np.array(0.5, np.float32)), i64("ax1", [1])]
    inputs = [helper.make_tensor_value_info("kp_cond", TensorProto.FLOAT, [1, MOT]),
              helper.make_tensor_value_info("aud_cond", TensorProto.FLOAT, [1, CHUNK, COND])]
    return model(nodes, inputs, [helper.make_tensor_value_info("motion", TensorProto.FLOAT, [1, CHUNK, MOT])], inits,
                  "lmdm")


def lmdm_np(kp, aud):
    """kp [265], aud [80, 1103] -> [80, 265]."""
    wa, wk, pos, wo, bo, wl = lmdm_weights()
    h = np.tanh(aud @ wa + (kp @ wk)[None, :] + pos).astype(np.float32)
    return (h @ wo + aud @ wl + (kp * np.float32(0.5))[None, :] + bo).astype(np.float32)


# ---------------------------------------------------------------- stitching network
def stitch_weights():
    r = rng("stitch")
    w1 = (r.standard_normal((2 * KP, 16)) * 0.3).astype(np.float32)
    b1 = (r.standard_normal(16) * 0.1).astype(np.float32)
    w2 = (r.standard_normal((16, KP)) * 0.02).astype(np.float32)
    return w1, b1, w2


def stitch_model():
    w1, b1, w2 = stitch_weights()
    nodes = [
        helper.make_node("Concat", ["kp_source", "kp_driving"], ["both"], axis=1),
        helper.make_node("MatMul", ["both", "W1"], ["z1"]),
        helper.make_node("Add", ["z1", "B1"], ["z2"]),
        helper.make_node("Tanh", ["z2"], ["z"]),
        helper.make_node("MatMul", ["z", "W2"], ["d"]),
        helper.make_node("Add", ["kp_driving", "d"], ["o"]),
        helper.make_node("Reshape", ["o", "s_out"], ["kp_stitched"]),
    ]
    inits = [init("W1", w1), init("B1", b1), init("W2", w2), i64("s_out", [1, 21, 3])]
    inputs = [helper.make_tensor_value_info("kp_source", TensorProto.FLOAT, [1, KP]),
              helper.make_tensor_value_info("kp_driving", TensorProto.FLOAT, [1, KP])]
    return model(nodes, inputs, [helper.make_tensor_value_info("kp_stitched", TensorProto.FLOAT, [1, 21, 3])], inits,
                  "stitch")


def stitch_np(xs, xd):
    w1, b1, w2 = stitch_weights()
    z = np.tanh(np.concatenate([xs, xd]) @ w1 + b1).astype(np.float32)
    return (xd + z @ w2).astype(np.float32)
