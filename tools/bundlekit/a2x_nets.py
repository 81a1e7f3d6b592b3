"""Small real speech networks for the audio-to-expression engines, built with onnx + numpy.

Every network here honours the engine's input and output contract (names, shapes, layouts) and
has a numpy twin (`*_np`) computing the same arithmetic, so tests can check the engine's
plumbing against an independent reference. The weights come from a fixed seed.

- 8 s encoder: sub-frame log energies of the normalised window through a fixed projection, so
  louder speech gives larger features.
- trunk / head: the short-window pair (log energies on an 80-sample grid, half output; a small
  two-layer projection back to 12 x 768).
- streaming encoder: two masked self-attention layers over the frame features plus the position
  rows, so a wrong band mask or a wrong position row changes the embeddings.
- decoder: a recurrent cell fed by the embedding, its previous output and its state.
- FCA decoder: the same idea over a seven-frame window of 768-wide features and a 384 state.
"""

import numpy as np
from onnx import TensorProto, helper

from kit_onnx import i64, init, model, rng

LAYERS = 12
CH = 768
FEAT = LAYERS * CH


# ---------------------------------------------------------------- 8 s encoder (and FCA encoder)
def w2v8_weights():
    r = rng("w2v8")
    w = (r.standard_normal((8, FEAT)) * 0.15).astype(np.float32)
    w += np.float32(0.12)  # a shared positive drive: louder sub-frames raise every channel
    b = (r.standard_normal(FEAT) * 0.3).astype(np.float32)
    return w, b


def w2v8_model():
    w, b = w2v8_weights()
    nodes = [
        helper.make_node("Reshape", ["input_values", "s_1600x80"], ["fr"]),
        helper.make_node("Mul", ["fr", "fr"], ["sq"]),
        helper.make_node("ReduceMean", ["sq"], ["en"], axes=[1], keepdims=0),
        helper.make_node("Add", ["en", "eps"], ["en_e"]),
        helper.make_node("Log", ["en_e"], ["le"]),
        helper.make_node("Reshape", ["le", "s_200x8"], ["le8"]),
        helper.make_node("MatMul", ["le8", "W"], ["p"]),
        helper.make_node("Add", ["p", "B"], ["pb"]),
        helper.make_node("Tanh", ["pb"], ["t"]),
        helper.make_node("Reshape", ["t", "s_200x12x768"], ["t3"]),
        helper.make_node("Transpose", ["t3"], ["audio_emb"], perm=[1, 0, 2]),
    ]
    inits = [
        i64("s_1600x80", [1600, 80]),
        i64("s_200x8", [200, 8]),
        i64("s_200x12x768", [200, LAYERS, CH]),
        init("eps", np.array([1e-4], dtype=np.float32)),
        init("W", w),
        init("B", b),
    ]
    return model(
        nodes,
        [helper.make_tensor_value_info("input_values", TensorProto.FLOAT, [1, 128000])],
        [helper.make_tensor_value_info("audio_emb", TensorProto.FLOAT, [LAYERS, 200, CH])],
        inits,
        "w2v8",
    )


def w2v8_np(window):
    """window: normalised 128000 float32 samples -> [12][200][768]."""
    w, b = w2v8_weights()
    fr = window.astype(np.float32).reshape(1600, 80)
    en = (fr * fr).mean(axis=1, dtype=np.float32) + np.float32(1e-4)
    le = np.log(en).astype(np.float32).reshape(200, 8)
    t = np.tanh(le @ w + b).astype(np.float32)
    return t.reshape(200, LAYERS, CH).transpose(1, 0, 2)


# ---------------------------------------------------------------- short-window trunk and head
TRUNK_LT = 400


SUBFRAMES = 8  # 80-sample steps per 640-sample frame


def trunk_model(dynamic_lt=False):
    """Log energy of every 80-sample step; channel group j (80 channels each) holds the step j
    further on, so one output column carries the 8 sub-frame energies of the frame it starts."""
    nodes = [
        helper.make_node("Reshape", ["input_values", "s_steps"], ["fr"]),
        helper.make_node("Mul", ["fr", "fr"], ["sq"]),
        helper.make_node("ReduceMean", ["sq"], ["en"], axes=[1], keepdims=0),
        helper.make_node("Add", ["en", "eps"], ["en_e"]),
        helper.make_node("Log", ["en_e"], ["le"]),  # [LT]
        helper.make_node("Unsqueeze", ["le", "ax0"], ["le2"]),  # [1, LT]
    ]
    rows = []
    for j in range(SUBFRAMES):
        nodes += [
            helper.make_node("Slice", ["le2", "st%d" % j, "big", "ax1"], ["sl%d" % j]),
            helper.make_node("Pad", ["sl%d" % j, "pad%d" % j], ["row%d" % j], mode="edge"),
        ]
        rows.append("row%d" % j)
    nodes += [
        helper.make_node("Concat", rows, ["shifted"], axis=0),  # [8, LT]
        helper.make_node("Unsqueeze", ["shifted", "ax1"], ["sh3"]),  # [8, 1, LT]
        helper.make_node("Shape", ["shifted"], ["shp"]),
        helper.make_node("Slice", ["shp", "one", "two", "ax0"], ["ltdim"]),
        helper.make_node("Concat", ["eight_eighty", "ltdim"], ["exshape"], axis=0),
        helper.make_node("Expand", ["sh3", "exshape"], ["ex"]),  # [8, 80, LT]
        helper.make_node("Reshape", ["ex", "s_chan"], ["chan"]),  # [640, LT]
        helper.make_node("Cast", ["chan"], ["ph"], to=TensorProto.FLOAT16),
        helper.make_node("Unsqueeze", ["ph", "ax0"], ["trunk_out"]),
    ]
    inits = [
        i64("s_steps", [-1 if dynamic_lt else TRUNK_LT, 80]),
        i64("ax0", [0]),
        i64("ax1", [1]),
        i64("one", [1]),
        i64("two", [2]),
        i64("big", [2**62]),
        i64("eight_eighty", [SUBFRAMES, 640 // SUBFRAMES]),
        i64("s_chan", [640, -1]),
        init("eps", np.array([1e-4], dtype=np.float32)),
    ]
    for j in range(SUBFRAMES):
        inits += [i64("st%d" % j, [j]), i64("pad%d" % j, [0, 0, 0, j])]
    # The dynamic variant leaves the input length open, so LT is only known once it has run.
    lt = "LT" if dynamic_lt else TRUNK_LT
    return model(
        nodes,
        [helper.make_tensor_value_info("input_values", TensorProto.FLOAT, [1, "S" if dynamic_lt else 32000])],
        [helper.make_tensor_value_info("trunk_out", TensorProto.FLOAT16, [1, 640, lt])],
        inits,
        "trunk",
    )


def trunk_np(window):
    fr = window.astype(np.float32).reshape(TRUNK_LT, 80)
    le = np.log((fr * fr).mean(axis=1, dtype=np.float32) + np.float32(1e-4)).astype(np.float32)
    rows = [np.concatenate([le[j:], np.repeat(le[-1:], j)]) for j in range(SUBFRAMES)]
    return np.repeat(np.stack(rows), 640 // SUBFRAMES, axis=0).astype(np.float16)  # [640, 400]


def head_model():
    """The 8 s encoder's projection applied to the resampled sub-frame energies, so both
    frontends give (nearly) the same features."""
    w, b = w2v8_weights()
    nodes = [
        helper.make_node("Reshape", ["x", "s_groups"], ["g"]),
        helper.make_node("ReduceMean", ["g"], ["le8"], axes=[2], keepdims=0),  # [8, 8]
        helper.make_node("MatMul", ["le8", "W"], ["p"]),
        helper.make_node("Add", ["p", "B"], ["pb"]),
        helper.make_node("Tanh", ["pb"], ["emb"]),
    ]
    return model(
        nodes,
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [8, 640])],
        [helper.make_tensor_value_info("emb", TensorProto.FLOAT, [8, FEAT])],
        [i64("s_groups", [8, SUBFRAMES, 640 // SUBFRAMES]), init("W", w), init("B", b)],
        "head",
    )


def head_np(x):
    w, b = w2v8_weights()
    le8 = x.reshape(8, SUBFRAMES, 640 // SUBFRAMES).mean(axis=2, dtype=np.float32)
    return np.tanh(le8 @ w + b).astype(np.float32)


# ---------------------------------------------------------------- streaming encoder
def enc_weights(h):
    r = rng("enc%d" % h)
    wf = (r.standard_normal((FEAT, h)) * 0.02).astype(np.float32)
    wf[:, 0] = np.float32(2.0 / FEAT) * 40  # embedding 0 follows the mean feature (loudness)
    layers = []
    for _ in range(2):
        layers.append(tuple((r.standard_normal((h, h)) * 0.6).astype(np.float32) for _ in range(3)))
    ww = (r.standard_normal((h, 1)) * 0.8).astype(np.float32)
    return wf, layers, ww


def enc_model(h, with_wn):
    wf, layers, ww = enc_weights(h)
    scale = np.float32(1.0 / np.sqrt(h))
    nodes = [
        helper.make_node("Reshape", ["feat", "s_feat"], ["f2"]),
        helper.make_node("MatMul", ["f2", "Wf"], ["fp"]),
        helper.make_node("Add", ["fp", "pos_window"], ["x0"]),
    ]
    inits = [i64("s_feat", [1, -1, FEAT]), init("Wf", wf), init("scale", np.array(scale)), i64("ax1", [1])]
    x = "x0"
    for li, (wq, wk, wv) in enumerate(layers):
        p = "l%d_" % li
        inits += [init(p + "Wq", wq), init(p + "Wk", wk), init(p + "Wv", wv)]
        nodes += [
            helper.make_node("MatMul", [x, p + "Wq"], [p + "q"]),
            helper.make_node("MatMul", [x, p + "Wk"], [p + "k"]),
            helper.make_node("MatMul", [x, p + "Wv"], [p + "v"]),
            helper.make_node("Transpose", [p + "k"], [p + "kT"], perm=[0, 2, 1]),
            helper.make_node("MatMul", [p + "q", p + "kT"], [p + "s"]),
            helper.make_node("Mul", [p + "s", "scale"], [p + "ss"]),
            helper.make_node("Add", [p + "ss", "attn"], [p + "sm"]),  # [1, 1, N, N]
            helper.make_node("Softmax", [p + "sm"], [p + "a"], axis=-1),
            helper.make_node("Squeeze", [p + "a", "ax1"], [p + "a3"]),
            helper.make_node("MatMul", [p + "a3", p + "v"], [p + "o"]),
            helper.make_node("Add", [x, p + "o"], [p + "r"]),
            helper.make_node("Tanh", [p + "r"], [p + "y"]),
        ]
        x = p + "y"
    nodes.append(helper.make_node("Identity", [x], ["emb"]))
    outputs = [helper.make_tensor_value_info("emb", TensorProto.FLOAT, [1, "N", h])]
    if with_wn:
        inits += [init("Ww", ww), i64("s_wn", [1, -1])]
        nodes += [
            helper.make_node("MatMul", [x, "Ww"], ["wl"]),
            helper.make_node("Sigmoid", ["wl"], ["ws"]),
            helper.make_node("Reshape", ["ws", "s_wn"], ["wn"]),
        ]
        outputs.append(helper.make_tensor_value_info("wn", TensorProto.FLOAT, [1, "N"]))
    inputs = [
        helper.make_tensor_value_info("feat", TensorProto.FLOAT, [1, "N", LAYERS, CH]),
        helper.make_tensor_value_info("pos_window", TensorProto.FLOAT, [1, "N", h]),
        helper.make_tensor_value_info("attn", TensorProto.FLOAT, [1, 1, "N", "N"]),
    ]
    return model(nodes, inputs, outputs, inits, "a2x_enc_stream")


def _softmax(s):
    m = s.max(axis=-1, keepdims=True)
    e = np.exp(s - m)
    return e / e.sum(axis=-1, keepdims=True)


def enc_np(h, feat, pos, attn):
    """feat [N, 9216], pos [N, h], attn [N, N] -> (emb [N, h], wn [N])."""
    wf, layers, ww = enc_weights(h)
    x = (feat.astype(np.float32) @ wf + pos).astype(np.float32)
    for wq, wk, wv in layers:
        s = (x @ wq) @ (x @ wk).T * np.float32(1.0 / np.sqrt(h)) + attn
        x = np.tanh(x + _softmax(s) @ (x @ wv)).astype(np.float32)
    wn = 1.0 / (1.0 + np.exp(-(x @ ww)[:, 0]))
    return x, wn.astype(np.float32)


# ---------------------------------------------------------------- engine tables
def engine_tables(pos_rows, h):
    """Position rows [pos_rows, h] and the decoder output's mean and standard deviation."""
    r = np.random.default_rng(77)
    pos = (r.standard_normal((pos_rows, h)) * 0.8).astype(np.float32)
    mean = (r.standard_normal(63) * 0.002).astype(np.float32)
    std = (np.abs(r.standard_normal(63)) * 0.004 + 0.004).astype(np.float32)
    return pos, mean, std


def _window_norm(win):
    x = win.astype(np.float64)
    m = x.mean()
    s = 1.0 / np.sqrt(np.float32(((x - m) ** 2).mean()) + np.float32(1e-7))
    return ((x - m) * s).astype(np.float32)


def loudness_readout(h, pos_rows, window, left):
    """Least-squares readout of a frame's loudness from the encoder embedding, fitted on
    syllables of random loudness, so the decoder can open the mouth with louder speech."""
    r = np.random.default_rng(5)
    n = 8 * 16000
    t = np.arange(n) / 16000.0
    amp = np.repeat(10 ** r.uniform(-2.0, 0.0, n // 4000 + 1), 4000)[:n]
    voiced = sum(np.sin(2 * np.pi * 130 * k * t + k) / k for k in range(1, 6))
    audio = (0.4 * amp * voiced + 0.001 * r.standard_normal(n)).astype(np.float32)
    emb = w2v8_np(_window_norm(audio))  # [12][200][768]
    feat = emb.transpose(1, 0, 2).reshape(200, FEAT)
    pos, _, _ = engine_tables(pos_rows, h)
    rows = [i if i < pos_rows else pos_rows // 2 + (i - pos_rows) % (pos_rows - pos_rows // 2) for i in range(200)]
    rr, cc = np.arange(200)[:, None], np.arange(200)[None, :]
    mask = np.where((cc >= rr - left) & (cc <= rr + window), 0.0, -np.inf).astype(np.float32)
    x, _ = enc_np(h, feat, pos[rows], mask)
    energy = np.log((audio.reshape(200, 640) ** 2).mean(axis=1) + 1e-6)
    target = (energy - energy.mean()) / energy.std()
    a = np.concatenate([x, np.ones((200, 1), np.float32)], axis=1)
    w, *_ = np.linalg.lstsq(a.astype(np.float64), target, rcond=None)
    return w[:h].astype(np.float32), np.float32(w[h])


# ---------------------------------------------------------------- a2x decoder
MOUTH_ROWS = (12, 13, 14, 15, 16, 17, 18, 19)  # keypoint rows that open with loudness
MOUTH_GAIN = {"lower": 4.0, "upper": -1.5}  # normalised output per unit of loudness


def mouth_readout(h, pos_rows, window, left):
    """[h, 63] weights and [63] bias taking the embedding to lip motion along y."""
    w, b = loudness_readout(h, pos_rows, window, left)
    g = np.zeros(63, np.float32)
    for row in MOUTH_ROWS:
        g[3 * row + 1] = MOUTH_GAIN["lower"] if row >= 16 else MOUTH_GAIN["upper"]
    # Shifted so the quietest frames leave the lips near rest and louder ones open them.
    return np.outer(w, g).astype(np.float32), ((b + np.float32(1.2)) * g).astype(np.float32)


def dec_weights(h):
    r = rng("dec%d" % h)
    # Small feedback gains keep the recurrence contractive (errors die out instead of growing).
    a = (r.standard_normal((h, h)) * 0.5).astype(np.float32)
    bp = (r.standard_normal((63, h)) * 0.01).astype(np.float32)
    c = (r.standard_normal((h, h)) * 0.12).astype(np.float32)
    bias = (r.standard_normal(h) * 0.1).astype(np.float32)
    d = (r.standard_normal((h, 63)) * 0.3).astype(np.float32)
    for row in MOUTH_ROWS:  # lip motion comes from the loudness readout, not from the cell
        d[:, 3 * row + 1] *= 0.1
    return a, bp, c, bias, d


def dec_model(h, pos_rows, window, left):
    a, bp, c, bias, d = dec_weights(h)
    e, e0 = mouth_readout(h, pos_rows, window, left)
    nodes = [
        helper.make_node("Reshape", ["h", "s_h"], ["h2"]),
        helper.make_node("MatMul", ["ctx_t", "A"], ["t1"]),
        helper.make_node("MatMul", ["prev", "Bp"], ["t2"]),
        helper.make_node("MatMul", ["h2", "C"], ["t3"]),
        helper.make_node("Add", ["t1", "t2"], ["t12"]),
        helper.make_node("Add", ["t12", "t3"], ["t123"]),
        helper.make_node("Add", ["t123", "bias"], ["zb"]),
        helper.make_node("Tanh", ["zb"], ["z"]),
        helper.make_node("MatMul", ["z", "D"], ["md"]),
        helper.make_node("Mul", ["prev", "fb"], ["ph"]),
        helper.make_node("Add", ["md", "ph"], ["mp"]),
        helper.make_node("MatMul", ["ctx_t", "E"], ["me"]),
        helper.make_node("Add", ["me", "E0"], ["meb"]),
        helper.make_node("Add", ["mp", "meb"], ["m"]),
        helper.make_node("Reshape", ["z", "s_h3"], ["h_out"]),
    ]
    inits = [
        i64("s_h", [1, h]),
        i64("s_h3", [1, 1, h]),
        init("A", a),
        init("Bp", bp),
        init("C", c),
        init("bias", bias),
        init("D", d),
        init("E", e),
        init("E0", e0),
        init("fb", np.array(0.3, dtype=np.float32)),
    ]
    inputs = [
        helper.make_tensor_value_info("ctx_t", TensorProto.FLOAT, [1, h]),
        helper.make_tensor_value_info("prev", TensorProto.FLOAT, [1, 63]),
        helper.make_tensor_value_info("h", TensorProto.FLOAT, [1, 1, h]),
    ]
    outputs = [
        helper.make_tensor_value_info("m", TensorProto.FLOAT, [1, 63]),
        helper.make_tensor_value_info("h_out", TensorProto.FLOAT, [1, 1, h]),
    ]
    return model(nodes, inputs, outputs, inits, "a2x_dec")


def dec_np(h, ctx, prev, state, readout):
    """readout: the (E, E0) pair of mouth_readout for this engine."""
    a, bp, c, bias, d = dec_weights(h)
    e, e0 = readout
    z = np.tanh(ctx @ a + prev @ bp + state @ c + bias).astype(np.float32)
    return (z @ d + prev * np.float32(0.3) + (ctx @ e + e0)).astype(np.float32), z


# ---------------------------------------------------------------- FCA decoder
FCA_H = 384
FCA_COND = 7 * CH


def fca_weights():
    r = rng("fca")
    a1 = (r.standard_normal((FCA_COND, 24)) * 0.03).astype(np.float32)
    a2 = (r.standard_normal((24, FCA_H)) * 0.5).astype(np.float32)
    c = (r.standard_normal((FCA_H, FCA_H)) * 0.02).astype(np.float32)  # contractive recurrence
    bp = (r.standard_normal((63, FCA_H)) * 0.02).astype(np.float32)
    d = (r.standard_normal((FCA_H, 63)) * 0.005).astype(np.float32)  # keypoint-sized deltas
    return a1, a2, c, bp, d


def fca_model():
    a1, a2, c, bp, d = fca_weights()
    nodes = [
        helper.make_node("Reshape", ["h", "s_h"], ["h2"]),
        helper.make_node("MatMul", ["cond", "A1"], ["c1"]),
        helper.make_node("MatMul", ["c1", "A2"], ["c2"]),
        helper.make_node("MatMul", ["h2", "C"], ["c3"]),
        helper.make_node("MatMul", ["prev", "Bp"], ["c4"]),
        helper.make_node("Add", ["c2", "c3"], ["c23"]),
        helper.make_node("Add", ["c23", "c4"], ["c234"]),
        helper.make_node("Tanh", ["c234"], ["z"]),
        helper.make_node("MatMul", ["z", "D"], ["zd"]),
        helper.make_node("Mul", ["prev", "half"], ["ph"]),
        helper.make_node("Add", ["zd", "ph"], ["m"]),
        helper.make_node("Reshape", ["z", "s_h3"], ["hn"]),
    ]
    inits = [
        i64("s_h", [1, FCA_H]),
        i64("s_h3", [1, 1, FCA_H]),
        init("A1", a1),
        init("A2", a2),
        init("C", c),
        init("Bp", bp),
        init("D", d),
        init("half", np.array(0.5, dtype=np.float32)),
    ]
    inputs = [
        helper.make_tensor_value_info("cond", TensorProto.FLOAT, [1, FCA_COND]),
        helper.make_tensor_value_info("prev", TensorProto.FLOAT, [1, 63]),
        helper.make_tensor_value_info("h", TensorProto.FLOAT, [1, 1, FCA_H]),
    ]
    outputs = [
        helper.make_tensor_value_info("m", TensorProto.FLOAT, [1, 63]),
        helper.make_tensor_value_info("hn", TensorProto.FLOAT, [1, 1, FCA_H]),
    ]
    return model(nodes, inputs, outputs, inits, "fca_stream")


def fca_dec_np(cond, prev, state):
    a1, a2, c, bp, d = fca_weights()
    z = np.tanh((cond @ a1) @ a2 + state @ c + prev @ bp).astype(np.float32)
    return (z @ d + prev * np.float32(0.5)).astype(np.float32), z
