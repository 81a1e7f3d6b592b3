"""Director graphs of the kit: the m4b director (source cone, keypoint warp, recombination, head,
compose), a FeatSynth director, and variants that break the engine's graph contract on purpose."""
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
FLOW_SIDE = 32       # the keypoint flow is formed on a FLOW_SIDE x FLOW_SIDE grid and upsampled
KP_SIGMA = 0.11      # reach of one keypoint's motion, in normalised crop units


class _Builder:
    def __init__(self):
        self.nodes, self.inits = [], []
        self._n = 0

    def const(self, name, array):
        self.inits.append(numpy_helper.from_array(np.asarray(array), name))
        return name

    def node(self, op, inputs, name=None, outputs=1, **attrs):
        self._n += 1
        name = name or "/%s_%d" % (op.lower(), self._n)
        outs = [name + ("_out" if outputs == 1 else "_out%d" % i) for i in range(outputs)]
        self.nodes.append(helper.make_node(op, inputs, outs, name=name, **attrs))
        return outs[0] if outputs == 1 else outs


def _pixel_centres(side):
    return ((2 * np.arange(side, dtype=np.float32) + 1) / side - 1).astype(np.float32)


def _base_grid(side):
    c = _pixel_centres(side)
    x, y = np.meshgrid(c, c)
    return np.stack([x, y], -1).astype(np.float32)  # side x side x 2


def _depthwise(kernel):
    return np.repeat(np.asarray(kernel, np.float32)[None, None], 3, axis=0)  # [3,1,3,3]


def _dim(v):
    return v  # int (static) or str (symbolic)


def _keypoint_flow(b, kd, ks, crop):
    """Smooth inverse-warp grid [B, crop, crop, 2]: the base grid plus the keypoint displacement
    (source minus driven) spread by Gaussians around the driven keypoints."""
    L = FLOW_SIDE
    s0, s2, ax2 = b.const("/warp/xy_start", np.array([0], np.int64)), b.const("/warp/xy_end", np.array([2], np.int64)), \
        b.const("/warp/xy_axis", np.array([2], np.int64))
    kd2 = b.node("Slice", [kd, s0, s2, ax2], "/warp/kd_xy")
    ks2 = b.node("Slice", [ks, s0, s2, ax2], "/warp/ks_xy")
    disp = b.node("Sub", [ks2, kd2], "/warp/displacement")
    kd4 = b.node("Unsqueeze", [kd2, b.const("/warp/axis2", np.array([2], np.int64))], "/warp/kd_column")
    base_lo = b.const("/warp/base_lo", _base_grid(L).reshape(1, 1, L * L, 2))
    diff = b.node("Sub", [base_lo, kd4], "/warp/offset")
    sq = b.node("Mul", [diff, diff], "/warp/offset_sq")
    d2 = b.node("ReduceSum", [sq, b.const("/warp/axis3", np.array([3], np.int64))], "/warp/dist2", keepdims=0)
    e = b.node("Mul", [d2, b.const("/warp/neg_inv_2s2", np.array(-0.5 / KP_SIGMA ** 2, np.float32))], "/warp/exponent")
    w = b.node("Exp", [e], "/warp/weight")
    wsum = b.node("ReduceSum", [w, b.const("/warp/axis1", np.array([1], np.int64))], "/warp/weight_sum", keepdims=1)
    den = b.node("Max", [wsum, b.const("/warp/one", np.array(1.0, np.float32))], "/warp/weight_norm")
    wn = b.node("Div", [w, den], "/warp/weight_n")
    wt = b.node("Transpose", [wn], "/warp/weight_t", perm=[0, 2, 1])
    flow = b.node("MatMul", [wt, disp], "/warp/flow")
    flow4 = b.node("Reshape", [flow, b.const("/warp/flow_shape", np.array([-1, L, L, 2], np.int64))], "/warp/flow_grid")
    flowc = b.node("Transpose", [flow4], "/warp/flow_planes", perm=[0, 3, 1, 2])
    scale = float(crop) / L
    flowup = b.node("Resize", [flowc, "", b.const("/warp/flow_scales", np.array([1, 1, scale, scale], np.float32))],
                    "/warp/flow_up", mode="linear", coordinate_transformation_mode="half_pixel")
    flowg = b.node("Transpose", [flowup], "/warp/flow_full", perm=[0, 2, 3, 1])
    base = b.const("/warp/base_full", _base_grid(crop)[None])
    return b.node("Add", [base, flowg], "/warp/grid")


def _source_cone(b, p):
    """Twelve planes from P_rgb: the value and three finite differences per colour channel."""
    pad = b.node("Pad", [p, b.const("/cone/pads", np.array([0, 0, 1, 1, 0, 0, 1, 1], np.int64))], "/cone/pad", mode="edge")
    dxx = b.node("Conv", [pad, b.const("/cone/w_dxx", _depthwise([[0, 0, 0], [1, -2, 1], [0, 0, 0]]))], "/cone/dxx", group=3)
    dyy = b.node("Conv", [pad, b.const("/cone/w_dyy", _depthwise([[0, 1, 0], [0, -2, 0], [0, 1, 0]]))], "/cone/dyy", group=3)
    dxxyy = b.node("Conv", [pad, b.const("/cone/w_dxxyy", _depthwise([[1, -2, 1], [-2, 4, -2], [1, -2, 1]]))],
                   "/cone/dxxyy", group=3)
    return b.node("Concat", [p, dxx, dyy, dxxyy], "/cone/planes", axis=1)


def _recombine(b, sampled, grid, crop):
    """Warped image from the sampled planes: kx ky I3 + ((I0 - kx I1) - ky I2), k from the grid's
    sub-pixel fractions."""
    half, one = b.const("/rec/half", np.array(0.5, np.float32)), b.const("/rec/one", np.array(1.0, np.float32))
    side = b.const("/rec/side", np.array(float(crop), np.float32))
    gridc = b.node("Transpose", [grid], "/rec/grid_planes", perm=[0, 3, 1, 2])
    ax1 = b.const("/rec/axis1", np.array([1], np.int64))
    ks = []
    for i, tag in enumerate("xy"):
        g = b.node("Slice", [gridc, b.const("/rec/g%s_s" % tag, np.array([i], np.int64)),
                             b.const("/rec/g%s_e" % tag, np.array([i + 1], np.int64)), ax1], "/rec/g" + tag)
        f = b.node("Mul", [b.node("Sub", [b.node("Mul", [b.node("Add", [g, one], "/rec/%s_p1" % tag), side], "/rec/%s_px" % tag),
                                          one], "/rec/%s_m1" % tag), half], "/rec/f" + tag)
        a = b.node("Sub", [f, b.node("Floor", [f], "/rec/floor_" + tag)], "/rec/frac_" + tag)
        ks.append(b.node("Mul", [b.node("Mul", [b.node("Sub", [one, a], "/rec/omf_" + tag), a], "/rec/k%s_raw" % tag), half],
                         "/rec/k" + tag))
    kx, ky = ks
    planes = [b.node("Slice", [sampled, b.const("/rec/i%d_s" % k, np.array([3 * k], np.int64)),
                               b.const("/rec/i%d_e" % k, np.array([3 * k + 3], np.int64)), ax1], "/rec/I%d" % k)
              for k in range(4)]
    s1 = b.node("Sub", [planes[0], b.node("Mul", [kx, planes[1]], "/rec/kx_i1")], "/rec/s1")
    s2 = b.node("Sub", [s1, b.node("Mul", [ky, planes[2]], "/rec/ky_i2")], "/rec/s2")
    kxy = b.node("Mul", [kx, ky], "/rec/kxy")
    return b.node("Add", [b.node("Mul", [kxy, planes[3]], "/rec/kxy_i3"), s2], "/rec/warped")


def _ellipse_map(crop):
    c = _pixel_centres(crop)
    x, y = np.meshgrid(c, c)
    r2 = (x / 0.80) ** 2 + ((y - 0.02) / 0.90) ** 2
    return (1.0 - r2).astype(np.float32)[None, None]


def build_m4b(crop, batch, kp_rows=21, dynamic_batch=False, tint_scale=0.02, seed=1, compose_scale=1):
    """The m4b director: inputs pooled64 [B,64,32,32], P_rgb [B,3,C,C], kp_driving and kp_source
    [B,rows,3]; output rgb [B,3,C,C]. With compose_scale k > 1 the compose runs on a k C canvas
    (face and skip upsampled, the result pooled back to C)."""
    assert crop % FLOW_SIDE == 0 and crop % 2 == 0
    b = _Builder()
    bdim = "batch" if dynamic_batch else batch
    inputs = [helper.make_tensor_value_info("pooled64", TensorProto.FLOAT, [bdim, 64, 32, 32]),
              helper.make_tensor_value_info("P_rgb", TensorProto.FLOAT, [bdim, 3, crop, crop]),
              helper.make_tensor_value_info("kp_driving", TensorProto.FLOAT, [bdim, kp_rows, 3]),
              helper.make_tensor_value_info("kp_source", TensorProto.FLOAT, [bdim, kp_rows, 3])]
    planes = _source_cone(b, "P_rgb")
    grid = _keypoint_flow(b, "kp_driving", "kp_source", crop)
    sampled = b.node("GridSample", [planes, grid], "/warp/GridSample", mode="bilinear", padding_mode="border",
                     align_corners=0)
    warped = _recombine(b, sampled, grid, crop)

    # Head: half-resolution conv and the bicubic x2 upsample, tinted by the pooled features.
    low = b.node("AveragePool", [warped], "/head/pool", kernel_shape=[2, 2], strides=[2, 2])
    eye = np.eye(3, dtype=np.float32).reshape(3, 3, 1, 1)
    head = b.node("Conv", [low, b.const("/head/w", eye), b.const("/head/b", np.zeros(3, np.float32))], "/head/conv")
    up = b.node("Resize", [head, "", b.const("/head/scales", np.array([1, 1, 2, 2], np.float32))], "/head/Resize",
                mode="cubic", coordinate_transformation_mode="half_pixel", cubic_coeff_a=-0.75)
    pm = b.node("ReduceMean", ["pooled64"], "/s2/pool", axes=[2, 3], keepdims=0)
    rng = np.random.default_rng(seed)
    tint = b.node("MatMul", [pm, b.const("/s2/w", (tint_scale * rng.standard_normal((64, 3))).astype(np.float32))],
                  "/s2/blend")
    tint4 = b.node("Reshape", [tint, b.const("/s2/shape", np.array([-1, 3, 1, 1], np.int64))], "/s2/tint")
    face = b.node("Add", [up, tint4], "/head/face")
    skip = b.node("Conv", [warped, b.const("/skip/w", eye)], "/skip/conv")

    canvas = crop * compose_scale
    if compose_scale != 1:
        scales = b.const("/compose/scales", np.array([1, 1, compose_scale, compose_scale], np.float32))
        face = b.node("Resize", [face, "", scales], "/compose/face_up", mode="nearest")
        skip = b.node("Resize", [skip, "", scales], "/compose/skip_up", mode="nearest")

    fa, fb = _compose_parts(b, face, skip, canvas)
    if compose_scale == 1:
        b.nodes.append(helper.make_node("Add", [fa, fb], ["rgb"], name="/compose/add"))
    else:
        b.nodes.append(helper.make_node("AveragePool", [b.node("Add", [fa, fb], "/compose/add")], ["rgb"], name="/compose/down",
                                        kernel_shape=[compose_scale, compose_scale], strides=[compose_scale, compose_scale]))
    out = [helper.make_tensor_value_info("rgb", TensorProto.FLOAT, [bdim, 3, crop, crop])]
    graph = helper.make_graph(b.nodes, "m4b_director", inputs, out, b.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="zu-bundlekit")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def _compose_parts(b, face, skip, canvas):
    """The unified compose tail up to its last Add: a = Clip(ellipse), returns (a * face, (1 - a) * skip)."""
    ell = b.node("Mul", [b.const("/compose/ellipse", _ellipse_map(canvas)), b.const("/compose/gain", np.array(4.0, np.float32))],
                 "/compose/ellipse_gain")
    alpha = b.node("Clip", [ell, b.const("/compose/lo", np.array(0.0, np.float32)),
                            b.const("/compose/hi", np.array(1.0, np.float32))], "/compose/alpha")
    inv = b.node("Sub", [b.const("/compose/one", np.array([1.0], np.float32)), alpha], "/compose/inv_alpha")
    fa = b.node("Mul", [alpha, face], "/compose/face_part")
    fb = b.node("Mul", [inv, skip], "/compose/skip_part")
    return fa, fb


def build_featsynth(crop, batch, compose_tail=False):
    """The FeatSynth director: inputs fs_red [B,64,64,64], pooled [B,64,32,32], kd and ks [B,21,3];
    output rgb [B,3,C,C] (the first three fs_red planes upsampled, nudged by the keypoint motion).
    With compose_tail the nudged face is composed over a darkened copy through the unified compose
    tail, as the m4b director does."""
    assert crop % 64 == 0
    b = _Builder()
    inputs = [helper.make_tensor_value_info("fs_red", TensorProto.FLOAT, [batch, 64, 64, 64]),
              helper.make_tensor_value_info("pooled", TensorProto.FLOAT, [batch, 64, 32, 32]),
              helper.make_tensor_value_info("kd", TensorProto.FLOAT, [batch, 21, 3]),
              helper.make_tensor_value_info("ks", TensorProto.FLOAT, [batch, 21, 3])]
    ax1 = b.const("/fs/axis1", np.array([1], np.int64))
    rgb_lo = b.node("Slice", ["fs_red", b.const("/fs/s", np.array([0], np.int64)), b.const("/fs/e", np.array([3], np.int64)), ax1],
                    "/fs/rgb_lo")
    s = float(crop) / 64
    up = b.node("Resize", [rgb_lo, "", b.const("/fs/scales", np.array([1, 1, s, s], np.float32))], "/fs/up", mode="linear",
                coordinate_transformation_mode="half_pixel")
    motion = b.node("ReduceMean", [b.node("Sub", ["kd", "ks"], "/fs/motion_raw")], "/fs/motion", axes=[1, 2], keepdims=1)
    pooled = b.node("ReduceMean", ["pooled"], "/fs/pooled_mean", axes=[1, 2, 3], keepdims=1)
    motion4 = b.node("Unsqueeze", [motion, b.const("/fs/axis3", np.array([3], np.int64))], "/fs/motion4")
    nudge4 = b.node("Add", [b.node("Mul", [motion4, b.const("/fs/gain", np.array(0.5, np.float32))], "/fs/motion_gain"),
                            b.node("Mul", [pooled, b.const("/fs/pgain", np.array(0.01, np.float32))], "/fs/pooled_gain")],
                    "/fs/nudge")
    if not compose_tail:
        b.nodes.append(helper.make_node("Add", [up, nudge4], ["rgb"], name="/fs/out"))
    else:
        face = b.node("Add", [up, nudge4], "/fs/face")
        skip = b.node("Mul", [up, b.const("/fs/dim", np.array(0.5, np.float32))], "/fs/skip")
        fa, fb = _compose_parts(b, face, skip, crop)
        b.nodes.append(helper.make_node("Add", [fa, fb], ["rgb"], name="/compose/add"))
    out = [helper.make_tensor_value_info("rgb", TensorProto.FLOAT, [batch, 3, crop, crop])]
    model = helper.make_model(helper.make_graph(b.nodes, "featsynth_director", inputs, out, b.inits),
                              opset_imports=[helper.make_opsetid("", OPSET)], producer_name="zu-bundlekit")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def bake_gridsample_fast(model, domain):
    """A copy of an m4b graph whose GridSample already is the engine's GridSampleFast."""
    m = onnx.ModelProto()
    m.CopyFrom(model)
    for n in m.graph.node:
        if n.op_type == "GridSample":
            n.op_type = "GridSampleFast"
            n.domain = domain
            del n.attribute[:]
    m.opset_import.append(helper.make_opsetid(domain, 1))
    return m
