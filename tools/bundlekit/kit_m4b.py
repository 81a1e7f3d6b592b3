#!/usr/bin/python3
"""The full m4b director of the kit: the fused low-resolution network (pre, e0, e1, e2, d1, d0, ref,
mask/occlusion heads, basis-weight MLP), the basis image, the keypoint warp of the source and the
high-resolution correction and tile stacks, with random but well-scaled weights. The graph is the
contract the native convolution backend reproduces.

    /usr/bin/python3 tools/bundlekit/kit_m4b.py OUT.onnx [--batch 1] [--seed 3]
        [--expose] [--damage KIND]

--expose also declares every stage tensor ("pre_relu" ... "tile3_conv") a graph output, so a test
can read them from ONNX Runtime. --damage writes a graph broken in one way (see DAMAGES).

Dataflow (B items, crop 512):
  heat[k]   = exp(-50 |p - s_k|^2) - exp(-50 |p - d_k|^2) at the grid32 positions p (x, y of kp)
  pre_relu  = relu(conv1x1([pooled64, heat]))                               96 x 32 x 32
  e0_relu   = relu(conv3x3(pre_relu))                                       96 x 32 x 32
  e1_relu   = relu(conv3x3(maxpool2(e0_relu)))                             144 x 16 x 16
  e2_relu   = relu(conv3x3(maxpool2(e1_relu)))                             192 x 8 x 8
  d1_relu   = relu(conv3x3([up2(e2_relu), e1_relu]))                       144 x 16 x 16
  d0_relu   = relu(conv3x3([up2(d1_relu), e0_relu]))                        96 x 32 x 32
  ref_relu  = relu(conv3x3(up2(d0_relu)))                                   48 x 64 x 64
  mask_conv = conv3x3(ref_relu) (s.mask), occ_sig = sigmoid(conv3x3(ref_relu)) (s.occ)
  grid_add  = s.grid64 + sum_c softmax_c(mask_conv) disp_c, disp_0 = 0, disp_k = s_k - d_k
  w64       = wmlp.2(relu(wmlp.0(mean_xy(e2_relu))))
  basisimg  = w64 . basis                                                    3 x 256 x 256
  occ512    = bilinear x8 (half-pixel) of occ_sig; grid512 likewise of grid_add
  warped    = grid_sample(P_rgb, grid512) (bilinear, border, align_corners 0)
  corr      = corr2(relu(corr1(relu(corr0([avgpool2(warped), basisimg, avgpool2(occ512)])))))
  refined   = occ512 * warped + depth_to_space(corr, 2, CRD)
  tiles     = the 256 x 208 windows at rows 0, 256 and columns 0, 152, 304 of
              [refined, warped, occ512], each through tile0..tile3 (zero padded at its edges)
  rgb       = refined + sum_t place_t(s.feather * tile_t) / sum_t place_t(s.feather)
"""
import argparse
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

CROP = 512
TILE_H, TILE_W = 256, 208
TILE_ROWS = (0, 256)
TILE_COLS = (0, 152, 304)
PRE_WEIGHT, PRE_BIAS, GRID32, BASIS = "onnx::Conv_313", "onnx::Conv_314", "onnx::Sub_316", "onnx::MatMul_338"

# (name, weight initializer, bias initializer, in, out, kernel, relu-scaled)
LAYERS = [
    ("pre", PRE_WEIGHT, PRE_BIAS, 85, 96, 1, True),
    ("e0", "s.e0.conv.weight", "s.e0.conv.bias", 96, 96, 3, True),
    ("e1", "s.e1.conv.weight", "s.e1.conv.bias", 96, 144, 3, True),
    ("e2", "s.e2.conv.weight", "s.e2.conv.bias", 144, 192, 3, True),
    ("d1", "s.d1.conv.weight", "s.d1.conv.bias", 336, 144, 3, True),
    ("d0", "s.d0.conv.weight", "s.d0.conv.bias", 240, 96, 3, True),
    ("ref", "s.ref.conv.weight", "s.ref.conv.bias", 96, 48, 3, True),
    ("mask", "s.mask.weight", "s.mask.bias", 48, 22, 3, False),
    ("occ", "s.occ.weight", "s.occ.bias", 48, 1, 3, False),
    ("corr0", "s.corr.0.conv.weight", "s.corr.0.conv.bias", 7, 24, 3, True),
    ("corr1", "s.corr.1.conv.weight", "s.corr.1.conv.bias", 24, 24, 3, True),
    ("corr2", "s.corr.2.weight", "s.corr.2.bias", 24, 12, 3, False),
    ("tile0", "s.tile.0.conv.weight", "s.tile.0.conv.bias", 7, 32, 3, True),
    ("tile1", "s.tile.1.conv.weight", "s.tile.1.conv.bias", 32, 32, 3, True),
    ("tile2", "s.tile.2.conv.weight", "s.tile.2.conv.bias", 32, 32, 3, True),
    ("tile3", "s.tile.3.weight", "s.tile.3.bias", 32, 3, 3, False),
]

# Stage tensors in stage order with their shapes per item (the tile stages per tile).
STAGES = [("pre_relu", [96, 32, 32]), ("e0_relu", [96, 32, 32]), ("e1_relu", [144, 16, 16]), ("e2_relu", [192, 8, 8]),
          ("d1_relu", [144, 16, 16]), ("d0_relu", [96, 32, 32]), ("ref_relu", [48, 64, 64]), ("mask_conv", [22, 64, 64]),
          ("occ_sig", [1, 64, 64]), ("grid_add", [64, 64, 2]), ("w64", [64]), ("basisimg", [3, 256, 256]),
          ("occ512", [1, CROP, CROP]), ("warped", [3, CROP, CROP]), ("corr0_relu", [24, 256, 256]),
          ("corr1_relu", [24, 256, 256]), ("corr2_conv", [12, 256, 256]), ("refined", [3, CROP, CROP]),
          ("tile2_relu", [32, TILE_H, TILE_W]), ("tile3_conv", [3, TILE_H, TILE_W])]

DAMAGES = {
    "fp16-initializer": "s.e0.conv.bias stored as FLOAT16",
    "no-data": "s.e1.conv.bias carries no data",
    "raw-size": "s.e2.conv.bias raw data one float short",
    "no-pooled64": "the pooled input renamed",
    "pre-ambiguous": "a second (96,85,1,1) initializer",
    "pre-no-counter": "the pre weight named without an SSA counter",
    "pre-bias": "the pre bias missing",
    "grid32": "no (1,1,32,32,2) initializer",
    "basis": "a second (64,196608) initializer",
    "missing-layer": "s.d1.conv.weight missing",
    "pack-count": "s.corr.1.conv.weight with a 1x1 kernel",
    "pack-bias": "s.tile.2.conv.bias one element short",
}


class _Graph:
    def __init__(self):
        self.nodes, self.inits = [], []
        self._n = 0
        self._consts = set()

    def const(self, name, array):
        self.inits.append(numpy_helper.from_array(np.asarray(array), name))
        return name

    def node(self, op, inputs, out=None, **attrs):
        self._n += 1
        out = out or "/m4b/%s_%d" % (op.lower(), self._n)
        self.nodes.append(helper.make_node(op, inputs, [out], name="/m4b/n%d_%s" % (self._n, op), **attrs))
        return out

    def i64(self, name, values):
        """Integer constants are Constant nodes: every initializer of the graph is float."""
        if name not in self._consts:
            self._consts.add(name)
            self.nodes.append(helper.make_node("Constant", [], [name], name=name + "/const",
                                               value=numpy_helper.from_array(np.array(values, np.int64), name)))
        return name


def _centres(side):
    return ((2 * np.arange(side, dtype=np.float32) + 1) / side - 1).astype(np.float32)


def _grid(side):
    c = _centres(side)
    x, y = np.meshgrid(c, c)
    return np.stack([x, y], -1).astype(np.float32)


def _feather():
    def ramp(n, edge=24):
        r = np.ones(n, np.float32)
        k = (np.arange(edge, dtype=np.float32) + 1) / (edge + 1)
        r[:edge], r[n - edge:] = k, k[::-1]
        return r
    return np.outer(ramp(TILE_H), ramp(TILE_W)).astype(np.float32)[None, None]


def weights(seed):
    """Every initializer of the network by name, drawn so activations stay of order one."""
    rng = np.random.default_rng(seed)
    w = {}
    for name, wn, bn, cin, cout, k, relu in LAYERS:
        fan = cin * k * k
        scale = np.sqrt(2.0 / fan) if relu else 0.5 / np.sqrt(fan)
        w[wn] = (scale * rng.standard_normal((cout, cin, k, k))).astype(np.float32)
        w[bn] = (0.05 * rng.standard_normal(cout)).astype(np.float32)
    w["s.occ.bias"] = np.array([1.5], np.float32)
    w[GRID32] = _grid(32)[None, None]
    w["s.grid64"] = _grid(64)[None]
    w["s.feather"] = _feather()
    w["s.wmlp.0.weight"] = (np.sqrt(2.0 / 192) * rng.standard_normal((128, 192))).astype(np.float32)
    w["s.wmlp.0.bias"] = (0.05 * rng.standard_normal(128)).astype(np.float32)
    w["s.wmlp.2.weight"] = (np.sqrt(1.0 / 128) * rng.standard_normal((64, 128))).astype(np.float32)
    w["s.wmlp.2.bias"] = (0.05 * rng.standard_normal(64)).astype(np.float32)
    w[BASIS] = (0.05 * rng.standard_normal((64, 3 * 256 * 256))).astype(np.float32)
    return w


def _conv(g, w, name, x, out):
    spec = next(l for l in LAYERS if l[0] == name)
    _, wn, bn, _, _, k, _ = spec
    p = k // 2
    return g.node("Conv", [x, wn, bn], out, kernel_shape=[k, k], pads=[p, p, p, p], strides=[1, 1])


def _relu_conv(g, w, name, x):
    return g.node("Relu", [_conv(g, w, name, x, "/m4b/%s_conv" % name)], "%s_relu" % name)


def _up2(g, x):
    return g.node("Resize", [x, "", g.const("/m4b/up2_%d" % (g._n + 1), np.array([1, 1, 2, 2], np.float32))],
                  mode="nearest", coordinate_transformation_mode="asymmetric", nearest_mode="floor")


def _up8_linear(g, x):
    return g.node("Resize", [x, "", g.const("/m4b/up8_%d" % (g._n + 1), np.array([1, 1, 8, 8], np.float32))],
                  mode="linear", coordinate_transformation_mode="half_pixel")


def _pool2(g, op, x):
    return g.node(op, [x], kernel_shape=[2, 2], strides=[2, 2])


def _heat(g, kp, tag):
    xy = g.node("Slice", [kp, g.i64("/m4b/kp_s", [0]), g.i64("/m4b/kp_e", [2]), g.i64("/m4b/kp_ax", [2])], "/m4b/%s_xy" % tag)
    col = g.node("Reshape", [xy, g.i64("/m4b/kp_col", [-1, 21, 1, 1, 2])])
    off = g.node("Sub", [GRID32, col])
    d2 = g.node("ReduceSum", [g.node("Mul", [off, off]), g.i64("/m4b/ax4", [4])], keepdims=0)
    return xy, g.node("Exp", [g.node("Mul", [d2, g.const("/m4b/neg50", np.array(-50.0, np.float32))])])


def build(batch, seed=3, expose=False):
    w = weights(seed)
    g = _Graph()
    for name, value in w.items():
        g.const(name, value)
    B = batch
    inputs = [helper.make_tensor_value_info("pooled64", TensorProto.FLOAT, [B, 64, 32, 32]),
              helper.make_tensor_value_info("P_rgb", TensorProto.FLOAT, [B, 3, CROP, CROP]),
              helper.make_tensor_value_info("kp_driving", TensorProto.FLOAT, [B, 21, 3]),
              helper.make_tensor_value_info("kp_source", TensorProto.FLOAT, [B, 21, 3])]
    # Phase A: the low-resolution network.
    s_xy, hs = _heat(g, "kp_source", "s")
    d_xy, hd = _heat(g, "kp_driving", "d")
    x85 = g.node("Concat", ["pooled64", g.node("Sub", [hs, hd], "/m4b/heat")], axis=1)
    pre = g.node("Relu", [_conv(g, w, "pre", x85, "/m4b/pre_conv")], "pre_relu")
    e0 = _relu_conv(g, w, "e0", pre)
    e1 = _relu_conv(g, w, "e1", _pool2(g, "MaxPool", e0))
    e2 = _relu_conv(g, w, "e2", _pool2(g, "MaxPool", e1))
    d1 = _relu_conv(g, w, "d1", g.node("Concat", [_up2(g, e2), e1], axis=1))
    d0 = _relu_conv(g, w, "d0", g.node("Concat", [_up2(g, d1), e0], axis=1))
    ref = _relu_conv(g, w, "ref", _up2(g, d0))
    mask = _conv(g, w, "mask", ref, "mask_conv")
    occ = g.node("Sigmoid", [_conv(g, w, "occ", ref, "/m4b/occ_conv")], "occ_sig")
    soft = g.node("Softmax", [mask], axis=1)
    disp = g.node("Pad", [g.node("Sub", [s_xy, d_xy]), g.i64("/m4b/disp_pads", [0, 1, 0, 0, 0, 0])], mode="constant")
    flat = g.node("Transpose", [g.node("Reshape", [soft, g.i64("/m4b/soft_flat", [B, 22, 64 * 64])])], perm=[0, 2, 1])
    flow = g.node("Reshape", [g.node("MatMul", [flat, disp]), g.i64("/m4b/flow_shape", [B, 64, 64, 2])])
    grid_add = g.node("Add", ["s.grid64", flow], "grid_add")
    pooled_e2 = g.node("ReduceMean", [e2], axes=[2, 3], keepdims=0)
    hidden = g.node("Relu", [g.node("Gemm", [pooled_e2, "s.wmlp.0.weight", "s.wmlp.0.bias"], transB=1)])
    w64 = g.node("Gemm", [hidden, "s.wmlp.2.weight", "s.wmlp.2.bias"], "w64", transB=1)
    # High resolution.
    basisimg = g.node("Reshape", [g.node("MatMul", [w64, BASIS]), g.i64("/m4b/basis_shape", [B, 3, 256, 256])], "basisimg")
    occ512 = g.node("Identity", [_up8_linear(g, occ)], "occ512")
    grid_planes = g.node("Transpose", [grid_add], perm=[0, 3, 1, 2])
    grid512 = g.node("Transpose", [_up8_linear(g, grid_planes)], perm=[0, 2, 3, 1])
    warped = g.node("GridSample", ["P_rgb", grid512], "warped", mode="bilinear", padding_mode="border", align_corners=0)
    cin = g.node("Concat", [_pool2(g, "AveragePool", warped), basisimg, _pool2(g, "AveragePool", occ512)], axis=1)
    c0 = _relu_conv(g, w, "corr0", cin)
    c1 = _relu_conv(g, w, "corr1", c0)
    c2 = _conv(g, w, "corr2", c1, "corr2_conv")
    corr = g.node("DepthToSpace", [c2], blocksize=2, mode="CRD")
    refined = g.node("Add", [g.node("Mul", [occ512, warped]), corr], "refined")
    tin = g.node("Concat", [refined, warped, occ512], axis=1)
    places = [(y, x) for y in TILE_ROWS for x in TILE_COLS]
    windows = [g.node("Slice", [tin, g.i64("/m4b/tile%d_s" % t, [y, x]), g.i64("/m4b/tile%d_e" % t, [y + TILE_H, x + TILE_W]),
                                g.i64("/m4b/tile_axes", [2, 3])]) for t, (y, x) in enumerate(places)]
    t = g.node("Concat", windows, axis=0)
    t = _relu_conv(g, w, "tile0", t)
    t = _relu_conv(g, w, "tile1", t)
    t = _relu_conv(g, w, "tile2", t)
    t3 = _conv(g, w, "tile3", t, "tile3_conv")
    tw = g.node("Mul", [t3, "s.feather"])
    parts, norms = [], []
    for k, (y, x) in enumerate(places):
        pads = [0, 0, y, x, 0, 0, CROP - TILE_H - y, CROP - TILE_W - x]
        part = g.node("Slice", [tw, g.i64("/m4b/part%d_s" % k, [k * B]), g.i64("/m4b/part%d_e" % k, [(k + 1) * B]),
                                g.i64("/m4b/part_ax", [0])])
        parts.append(g.node("Pad", [part, g.i64("/m4b/place%d" % k, pads)], mode="constant"))
        norms.append(g.node("Pad", ["s.feather", g.i64("/m4b/place%d" % k, pads)], mode="constant"))
    tiles = g.node("Div", [g.node("Sum", parts), g.node("Sum", norms)])
    g.nodes.append(helper.make_node("Add", [refined, tiles], ["rgb"], name="/m4b/out"))

    outputs = [helper.make_tensor_value_info("rgb", TensorProto.FLOAT, [B, 3, CROP, CROP])]
    if expose:
        tiles = len(TILE_ROWS) * len(TILE_COLS)
        outputs += [helper.make_tensor_value_info(s, TensorProto.FLOAT, [B * (tiles if s.startswith("tile") else 1)] + shape)
                    for s, shape in STAGES]
    # Dedupe initializers that were added twice through i64() with the same name.
    seen, inits = set(), []
    for t in g.inits:
        if t.name not in seen:
            seen.add(t.name)
            inits.append(t)
    graph = helper.make_graph(g.nodes, "m4b_full", inputs, outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="zu-bundlekit")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def _init(model, name):
    return next(t for t in model.graph.initializer if t.name == name)


def damage(model, kind):
    """The model broken in one way; the result need not be a runnable graph."""
    m = onnx.ModelProto()
    m.CopyFrom(model)
    inits = m.graph.initializer
    if kind == "fp16-initializer":
        t = _init(m, "s.e0.conv.bias")
        t.CopyFrom(numpy_helper.from_array(numpy_helper.to_array(t).astype(np.float16), t.name))
    elif kind == "no-data":
        t = _init(m, "s.e1.conv.bias")
        t.ClearField("raw_data")
        t.ClearField("float_data")
    elif kind == "raw-size":
        t = _init(m, "s.e2.conv.bias")
        t.raw_data = t.raw_data[:-4]
    elif kind == "no-pooled64":
        m.graph.input[0].name = "pooled"
    elif kind == "pre-ambiguous":
        inits.append(numpy_helper.from_array(numpy_helper.to_array(_init(m, PRE_WEIGHT)), "onnx::Conv_900"))
    elif kind == "pre-no-counter":
        _init(m, PRE_WEIGHT).name = "pre.weight"
    elif kind == "pre-bias":
        _init(m, PRE_BIAS).name = "pre.bias"
    elif kind == "grid32":
        inits.remove(_init(m, GRID32))
    elif kind == "basis":
        inits.append(numpy_helper.from_array(numpy_helper.to_array(_init(m, BASIS)), "onnx::MatMul_901"))
    elif kind == "missing-layer":
        inits.remove(_init(m, "s.d1.conv.weight"))
    elif kind == "pack-count":
        t = _init(m, "s.corr.1.conv.weight")
        t.CopyFrom(numpy_helper.from_array(numpy_helper.to_array(t)[:, :, 1:2, 1:2].copy(), t.name))
    elif kind == "pack-bias":
        t = _init(m, "s.tile.2.conv.bias")
        t.CopyFrom(numpy_helper.from_array(numpy_helper.to_array(t)[:-1].copy(), t.name))
    else:
        raise ValueError("unknown damage " + kind)
    return m


def save(model, path):
    tmp = path + ".tmp"
    onnx.save(model, tmp)
    os.replace(tmp, path)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out")
    ap.add_argument("--batch", type=int, default=1)
    ap.add_argument("--seed", type=int, default=3)
    ap.add_argument("--expose", action="store_true")
    ap.add_argument("--damage", choices=sorted(DAMAGES))
    a = ap.parse_args(argv)
    model = build(a.batch, a.seed, a.expose)
    if a.damage:
        model = damage(model, a.damage)
    save(model, a.out)
    print("kit_m4b: wrote %s (batch %d%s%s)" % (a.out, a.batch, ", stages exposed" if a.expose else "",
                                                ", damaged: " + DAMAGES[a.damage] if a.damage else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
