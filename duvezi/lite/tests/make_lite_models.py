#!/usr/bin/python3
"""Writes the lite engine's test fixtures. Usage: make_lite_models.py <output dir>

<out>/lite/      a complete lite model folder (meta.json, det.onnx, rec.onnx, order.onnx,
                 script.onnx, rec_cjk.onnx) whose weights compute known functions of a synthetic
                 "band font" (see glyphs.txt), so that tests check real computation:
  det.onnx       text score = 30 * (ink density in a 3 x 5 window at quarter resolution - 0.1),
                 distances up and down = 14 (the font's half line height);
  rec.onnx       per 4-pixel step, the letter whose band pattern matches the strip best
                 (template matching on seven band densities), blank when below half coverage;
  rec_cjk.onnx   the same for the CJK glyphs;
  script.onnx    CJK when the line holds solid ink regions wider than 14 strip pixels and six
                 tall, which only the CJK glyphs have;
  order.onnx     reads by (10 sin(x0/W) + sin(y0/H)) and puts lines whose left edges lie within
                 about a tenth of the page width into one block.
<out>/glyphs.txt the font: one line per glyph "<codepoint hex> <latin|cjk> <width> <advance>
                 <band mask>", plus "line <height> <band height>".
<out>/cases/     graphs with random weights and NumPy reference outputs, for the networks'
                 own tests (det_*, rec_random, script_random, order_random).
Everything is deterministic."""
import itertools
import json
import os
import struct
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OUT = sys.argv[1]
LITE = os.path.join(OUT, "lite")
CASES = os.path.join(OUT, "cases")
os.makedirs(LITE, exist_ok=True)
os.makedirs(CASES, exist_ok=True)
rng = np.random.default_rng(20240611)

LINE_H = 28      # page pixels
BAND = 4         # seven bands: frame, five code bands, frame
REC_H = 32
PATCH_W = 4
DIM = 32         # recogniser channels (a whole number of panels on every kernel build)
LATIN = ["a", "d", "e", "h", "l", "o", "r"]
LATIN_PAIRS = [(1, 3), (1, 4), (2, 3), (2, 4), (2, 5), (3, 4), (3, 5)]
CJK = ["\u4e2d", "\u6587", "\u5b57", "\u65e5", "\u672c"]


def mask_of(bands):
    return sum(1 << b for b in bands)


# The font. Latin letters ink both frames and two code bands (never a run of three white
# bands, so the detector's 3-row window always sees ink); the space inks the middle band.
GLYPHS = []
for ch, (a, b) in zip(LATIN, LATIN_PAIRS):
    GLYPHS.append((ch, "latin", 12, 20, mask_of([0, a, b, 6])))
GLYPHS.append((" ", "latin", 12, 20, mask_of([0, 3, 6])))
for k, ch in enumerate(CJK):
    GLYPHS.append((ch, "cjk", 24, 30, mask_of([b for b in range(7) if b != k + 1])))

with open(os.path.join(OUT, "glyphs.txt"), "w") as f:
    f.write(f"line {LINE_H} {BAND}\n")
    for ch, script, width, advance, mask in GLYPHS:
        f.write(f"{ord(ch):x} {script} {width} {advance} {mask}\n")


def t(array, name):
    return numpy_helper.from_array(np.asarray(array), name)


def const_node(name, array):
    return helper.make_node("Constant", [], [name], value=t(array, name + "_v"))


def save(path, nodes, inits, inputs, outputs, opset=17):
    graph = helper.make_graph(nodes, os.path.basename(path), inputs, outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 8
    onnx.save(model, path)


def fin(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


def save_arr(path, arr):
    arr = np.ascontiguousarray(arr)
    with open(path, "wb") as f:
        f.write(struct.pack("<i", arr.ndim))
        f.write(struct.pack("<%di" % arr.ndim, *arr.shape))
        f.write(arr.astype("<f4" if arr.dtype.kind == "f" else "<i8").tobytes())


def small(*shape, scale=0.3):
    return (rng.uniform(-1, 1, shape) * scale).astype(np.float32)


# ---------------------------------------------------------------------------------------------
# Detector graph builder (shared by the fixture and the random cases).

class Graph:
    def __init__(self):
        self.nodes, self.inits, self.count = [], [], 0

    def name(self, base):
        self.count += 1
        return f"{base}{self.count}"

    def init(self, array, base="w"):
        n = self.name(base)
        self.inits.append(t(array, n))
        return n

    def node(self, op, inputs, base=None, outputs=1, **attrs):
        outs = [self.name(base or op.lower()) for _ in range(outputs)]
        self.nodes.append(helper.make_node(op, inputs, outs, **attrs))
        return outs[0] if outputs == 1 else outs

    def const(self, array):
        n = self.name("c")
        self.nodes.append(const_node(n, np.asarray(array)))
        return n

    def conv(self, x, w, b, **attrs):
        return self.node("Conv", [x, self.init(w), self.init(b, "b")], **attrs)

    def s2d(self, x, c, h, w):
        # Space to depth as the exporter writes it: channel 4c + 2dy + dx.
        u = self.node("Unsqueeze", [x, self.init(np.array([0], np.int64), "ax")])
        r = self.node("Reshape", [u, self.init(np.array([1, c, h // 2, 2, w // 2, 2], np.int64), "sh")])
        tr = self.node("Transpose", [r], perm=[0, 1, 3, 5, 2, 4])
        r2 = self.node("Reshape", [tr, self.init(np.array([1, 1, 4 * c, h // 2, w // 2], np.int64), "sh")])
        return self.node("Squeeze", [r2, self.init(np.array([0], np.int64), "ax")])

    def tail(self, x, cut, scale):
        # Depth to space, raw planes before the cut, softplus times the scale after it.
        d = self.node("DepthToSpace", [x], blocksize=2, mode="CRD")
        cut_name = self.name("cut")
        self.nodes.append(const_node(cut_name, np.array([cut], np.int64)))
        raw = self.node("Slice", [d, self.init(np.array([0], np.int64), "st"), cut_name,
                                  self.init(np.array([1], np.int64), "ax")])
        rest = self.node("Slice", [d, self.init(np.array([cut], np.int64), "st"),
                                   self.init(np.array([1 << 40], np.int64), "en"),
                                   self.init(np.array([1], np.int64), "ax")])
        sp = self.node("Softplus", [rest])
        s_name = self.name("scale")
        self.nodes.append(const_node(s_name, np.array([scale], np.float32)))
        mul = self.node("Mul", [sp, s_name])
        return self.node("Concat", [raw, mul], axis=1)

    def save(self, path, out, shape=(1, 1, 64, 64), name="x"):
        outs = out if isinstance(out, list) else [out]
        save(path, self.nodes, self.inits, [fin(name, list(shape))], [fin(o, None) for o in outs])


# NumPy reference of the detector operations (NCHW, batch 1).
def np_conv(x, w, b, stride=1, pad=0, group=1):
    c, h, wd = x.shape[1:]
    o, ci, k, _ = w.shape
    xp = np.zeros((c, h + 2 * pad, wd + 2 * pad), np.float64)
    xp[:, pad:pad + h, pad:pad + wd] = x[0]
    ho, wo = (h + 2 * pad - k) // stride + 1, (wd + 2 * pad - k) // stride + 1
    y = np.zeros((o, ho, wo))
    per = o // group
    for oc in range(o):
        g = oc // per
        for dy in range(k):
            for dx in range(k):
                patch = xp[g * ci:(g + 1) * ci, dy:dy + stride * ho:stride, dx:dx + stride * wo:stride]
                y[oc] += np.tensordot(w[oc, :, dy, dx].astype(np.float64), patch, axes=(0, 0))
        y[oc] += b[oc]
    return y[None]


def np_hswish(x):
    return x * np.clip(x / 6 + 0.5, 0, 1)


def np_softplus(x):
    return np.where(x > 20, x, np.log1p(np.exp(np.minimum(x, 20))))


def np_s2d(x):
    n, c, h, w = x.shape
    return x.reshape(n, c, h // 2, 2, w // 2, 2).transpose(0, 1, 3, 5, 2, 4).reshape(n, 4 * c, h // 2, w // 2)


def np_d2s(x):
    n, c, h, w = x.shape
    return x.reshape(n, c // 4, 2, 2, h, w).transpose(0, 1, 4, 2, 5, 3).reshape(n, c // 4, 2 * h, 2 * w)


# ---------------------------------------------------------------------------------------------
# det.onnx of the fixture.

def make_det():
    g = Graph()
    H = W = 512  # nominal size of the reshape constants; the engine runs any multiple of 32
    a = g.s2d("x", 1, H, W)
    b = g.s2d(a, 4, H // 2, W // 2)
    # 16 -> 24: channel 0 = mean ink of the 4 x 4 block + 3 (so the folded hard-swish is exact).
    # Wide enough (2 x 24 above every panel width) for its output to keep padded channels, which
    # the depthwise layer after it needs.
    w1 = small(24, 16, 1, 1)
    w1[0] = 1.0 / 16
    b1 = small(24)
    b1[0] = 3.0
    c1 = g.conv(b, w1, b1)
    c1 = g.node("HardSwish", [c1])
    # Depthwise 5 x 5: channel 0 = mean over a window of 3 rows by 5 columns.
    w2 = small(24, 1, 5, 5)
    w2[0] = 0
    w2[0, 0, 1:4, :] = 1.0 / 15
    c2 = g.conv(c1, w2, np.zeros(24, np.float32), group=24, pads=[2, 2, 2, 2], kernel_shape=[5, 5])
    # Pointwise after the depthwise (fused in the run), hard-swish folded; channel 0 copied.
    w3 = small(16, 24, 1, 1)
    w3[0] = 0
    w3[0, 0] = 1
    b3 = small(16)
    b3[0] = 0
    c3 = g.node("HardSwish", [g.conv(c2, w3, b3)])
    # Concat feeding a wide 1 x 1 convolution (fused in the run).
    cat = g.node("Concat", [c3, c1], axis=1)
    w4 = small(40, 40, 1, 1)
    w4[0] = 0
    w4[0, 0] = 1
    b4 = small(40)
    b4[0] = 0
    c4 = g.conv(cat, w4, b4)
    # A residual branch that leaves channel 0 alone; the Add reuses its first input.
    w5 = small(40, 40, 1, 1)
    w5[0] = 0
    b5 = small(40)
    b5[0] = 0
    c5 = g.conv(c4, w5, b5)
    c6 = g.node("Add", [c4, c5])
    # Up to half resolution (sizes from the shape of the first space-to-depth) and back down.
    shape = g.node("Shape", [a])
    hw = g.node("Gather", [shape, g.init(np.array([2, 3], np.int64), "ix")], axis=0)
    head = g.name("head")
    g.nodes.append(const_node(head, np.array([1, 40], np.int64)))
    sizes = g.node("Cast", [g.node("Concat", [head, hw], axis=0)], to=TensorProto.INT64)
    up = g.node("Resize", [c6, "", "", sizes], mode="nearest")
    w7 = np.full((40, 1, 2, 2), 0.25, np.float32)
    c7 = g.conv(up, w7, np.zeros(40, np.float32), group=40, strides=[2, 2], kernel_shape=[2, 2])
    # Output channels 4q + 2i + j: plane 0 the text logit, planes 1 and 2 softplus(z) * 2 = 14.
    w8 = np.zeros((12, 40, 1, 1), np.float32)
    b8 = np.zeros(12, np.float32)
    z = np.float32(np.log(np.expm1(7.0)))
    for q in range(3):
        for s in range(4):
            if q == 0:
                w8[s, 0] = 30.0
                b8[s] = -30.0 * 3.0 - 3.0
            else:
                b8[4 * q + s] = z
    c8 = g.conv(c7, w8, b8)
    out = g.tail(c8, 1, 2.0)
    g.save(os.path.join(LITE, "det.onnx"), out, (1, 1, H, W))


# ---------------------------------------------------------------------------------------------
# Recognisers.

def strip_rows():
    # Strip rows whose source interval (crop of LINE_H + 2 * 6 rows scaled to REC_H) lies at the
    # centre of each band.
    crop = LINE_H + 12
    f = crop / REC_H
    rows = []
    for b in range(7):
        centre = 6 + BAND * b + BAND / 2
        rows.append([r for r in range(REC_H) if abs(f * r + f / 2 - centre) <= 0.75])
    return rows


def make_rec(path, chars, masks, blocks=2, hidden=64, se=16, random_all=False, classes=None):
    rows = strip_rows()
    g = Graph()

    stem_w = small(DIM, 1, REC_H, PATCH_W, scale=0.05)
    stem_b = small(DIM)
    gamma = rng.uniform(0.5, 1.5, DIM).astype(np.float32)
    beta = small(DIM)
    mean = small(DIM)
    var = rng.uniform(0.5, 2.0, DIM).astype(np.float32)
    eps = 1e-5 if random_all else 1.0
    if not random_all:
        # Channels 0..6: band densities + 3 (gamma 2, var 3, eps 1 fold to a factor of 1).
        for band in range(7):
            stem_w[band] = 0
            for r in rows[band]:
                stem_w[band, 0, r, :] = 1.0 / (PATCH_W * len(rows[band]))
            stem_b[band], gamma[band], beta[band], mean[band], var[band] = 2.5, 2.0, 1.0, 0.5, 3.0
    x = g.conv("x", stem_w, stem_b, kernel_shape=[REC_H, PATCH_W], strides=[REC_H, PATCH_W])
    bn_in = [g.init(v, "bn") for v in [gamma, beta, mean, var]]
    attrs = {} if random_all else {"epsilon": eps}
    x = g.node("HardSwish", [g.node("BatchNormalization", [x] + bn_in, **attrs)])
    for _ in range(blocks):
        d = g.conv(x, small(DIM, 1, 1, 9), small(DIM), group=DIM, kernel_shape=[1, 9], pads=[0, 4, 0, 4])
        h = g.node("HardSwish", [g.conv(d, small(hidden, DIM, 1, 1), small(hidden), kernel_shape=[1, 1])])
        m = g.node("GlobalAveragePool", [h])
        s = g.node("Relu", [g.conv(m, small(se, hidden, 1, 1), small(se), kernel_shape=[1, 1])])
        gate = g.node("Sigmoid", [g.conv(s, small(hidden, se, 1, 1), small(hidden), kernel_shape=[1, 1])])
        h = g.node("Mul", [h, gate])
        pw = small(DIM, hidden, 1, 1)
        pb = small(DIM)
        if not random_all:
            pw[:7] = 0   # the band channels pass every block unchanged
            pb[:7] = 0
        x = g.node("Add", [x, g.conv(h, pw, pb, kernel_shape=[1, 1])])
    n_cls = classes or (1 + len(chars))
    hw = small(n_cls, DIM, 1, 1, scale=4.0)  # spread logits: clear decisions to compare
    hb = small(n_cls, scale=1.0)
    if not random_all:
        # Template matching on the band densities f = X - 3, scaled by 8:
        # logit_c = 8 * (2 t_c . f - |t_c|^2); the blank (class 0) stays at 0.
        hw[:] = 0
        hb[:] = 0
        for c, mask in enumerate(masks, start=1):
            tc = np.array([(mask >> b) & 1 for b in range(7)], np.float32)
            hw[c, :7, 0, 0] = 16.0 * tc
            hb[c] = -8.0 * (6.0 * tc.sum() + tc.sum())
    g.save(path, g.conv(x, hw, hb, kernel_shape=[1, 1]), [None, 1, REC_H, None])
    return dict(stem_w=stem_w, stem_b=stem_b, gamma=gamma, beta=beta, mean=mean, var=var,
                eps=eps if not random_all else 1e-5, model=path)


# ---------------------------------------------------------------------------------------------
# Script classifier.

def make_script(path, random_all=False):
    g = Graph()
    chans = [1, 4, 8, 16, 24]
    weights = []
    x = g.node("AveragePool", ["x"], kernel_shape=[2, 2], strides=[2, 2])
    for i in range(4):
        w = small(chans[i + 1], chans[i], 3, 3)
        b = small(chans[i + 1], scale=0.1)
        if not random_all:
            w[0] = 0
            if i == 0:
                w[0, 0] = 20.0 / 9          # solid 6 x 6 strip-pixel windows: 20 (mean - 0.95)
                b[0] = -19.0
            elif i == 1:
                w[0, 0, 1, :] = 10.0 / 3    # and three of them side by side: 10 (mean - 0.9)
                b[0] = -9.0
            else:
                w[0, 0, 1, 1] = 1.0
                b[0] = 0.0
        weights.append((w, b))
        c = g.conv(x, w, b, kernel_shape=[3, 3], pads=[1, 1, 1, 1])
        x = g.node("MaxPool", [g.node("Relu", [c])], kernel_shape=[2, 2], strides=[2, 2])
    gp = g.node("Flatten", [g.node("GlobalAveragePool", [x])])
    fw = small(1, chans[-1], scale=1.0)
    fb = small(1, scale=1.0)
    if not random_all:
        fw[:] = 0
        fw[0, 0] = 10.0
        fb[0] = -3.0
    out = g.node("Gemm", [gp, g.init(fw), g.init(fb, "b")], transB=1)
    g.save(path, out, [None, 1, None, None])
    return weights, fw, fb


# ---------------------------------------------------------------------------------------------
# Reading-order network.

def make_order(path, random_all=False, d=32, hidden=64, ffn=64, layers=1, classes=10,
               freqs=(4.0, 1.0), div=8.0):
    fc = len(freqs)
    e_in = 16 + 8 * fc
    gr = Graph()
    op, const = gr.node, gr.const
    lins = []

    def lin(x, w, b):
        lins.append((w, b))
        return op("Add", [op("MatMul", [x, gr.init(w)]), gr.init(b, "b")])

    norms = []

    def ln(x, g, b):
        norms.append((g, b))
        return op("LayerNormalization", [x, gr.init(g, "g"), gr.init(b, "beta")], axis=-1, epsilon=1e-5)

    def gelu(x):
        # x * 0.5 * (1 + erf(x / sqrt 2)) in plain operators.
        e = op("Erf", [op("Mul", [x, const(np.array(0.70710678, np.float32))])])
        return op("Mul", [op("Mul", [x, const(np.array(0.5, np.float32))]),
                          op("Add", [e, const(np.array(1.0, np.float32))])])

    feats = "features"
    coords = op("Slice", [feats, const(np.array([0], np.int64)), const(np.array([4], np.int64)),
                          const(np.array([1], np.int64))])
    ang = op("Mul", [op("Unsqueeze", [coords, const(np.array([2], np.int64))]),
                     const(np.array(freqs, np.float32))])
    enc = op("Reshape", [op("Concat", [op("Sin", [ang]), op("Cos", [ang])], axis=2),
                         const(np.array([0, 8 * fc], np.int64))])
    x0 = op("Concat", [feats, enc], axis=1)

    rand = lambda *s: small(*s, scale=0.4)
    if random_all:
        w1, b1 = rand(e_in, hidden), rand(hidden)
        w2, b2 = rand(hidden, d), rand(d)
    else:
        # Encodings in X: sin at 16 + 2 fc j + m, cos at 16 + 2 fc j + fc + m.
        def enc_at(j, m, cos):
            return 16 + 2 * fc * j + (fc if cos else 0) + m
        picks = [enc_at(0, 0, False), enc_at(0, 0, True), enc_at(0, 1, False),
                 enc_at(0, 1, True), enc_at(1, 1, False), enc_at(1, 1, True)]
        w1, b1 = rand(e_in, hidden), rand(hidden)
        for u, p in enumerate(picks):
            w1[:, u] = 0
            w1[p, u] = 1.0
            b1[u] = 6.0    # GELU(e + 6) = e + 6 to 1e-6
        w2, b2 = np.zeros((hidden, d), np.float32), np.zeros(d, np.float32)
        for u in range(6):
            w2[u, u] = 1.0
            w2[u, 6 + u] = -1.0
            b2[u] -= 6.0
            b2[6 + u] += 6.0
        b2[12], b2[13] = 2.0, -2.0
    x = lin(gelu(lin(x0, w1, b1)), w2, b2)
    for _ in range(layers):
        t1 = ln(x, rng.uniform(0.5, 1.5, d).astype(np.float32), small(d))
        qkv = lin(t1, rand(d, 3 * d), rand(3 * d))
        q, kk, v = op("Split", [qkv, const(np.array([d, d, d], np.int64))], outputs=3, axis=-1)
        att = op("MatMul", [op("Softmax", [op("MatMul", [q, op("Transpose", [kk])])]), v])
        pw, pb = (rand(d, d), rand(d)) if random_all else (np.zeros((d, d), np.float32), np.zeros(d, np.float32))
        x = op("Add", [x, lin(att, pw, pb)])
        t2 = ln(x, rng.uniform(0.5, 1.5, d).astype(np.float32), small(d))
        fw, fb = (rand(ffn, d), rand(d)) if random_all else (np.zeros((ffn, d), np.float32), np.zeros(d, np.float32))
        x = op("Add", [x, lin(gelu(lin(t2, rand(d, ffn), rand(ffn))), fw, fb)])
    tt = ln(x, np.ones(d, np.float32) if not random_all else rng.uniform(0.5, 1.5, d).astype(np.float32),
            np.zeros(d, np.float32) if not random_all else small(d))
    heads = []
    for _ in range(6):
        heads.append([rand(d, d), rand(d)])
    if not random_all:
        sigma = np.sqrt((2 * 3 + 2 * 4) / d)
        kappa, lam, beta_s, c0 = 200.0, 10.0, 40.0, 0.9
        # order: a = [P, 1], b = [1, -P], P = -kappa (lam sin(x0/W) + sin(y0/H)).
        oa, ob = np.zeros((d, d), np.float32), np.zeros((d, d), np.float32)
        oa[2, 0] = -kappa * sigma * lam
        oa[4, 0] = -kappa * sigma
        oa[12, 1] = sigma / 2.0
        ob[12, 0] = sigma / 2.0
        ob[2, 1] = kappa * sigma * lam
        ob[4, 1] = kappa * sigma
        # block: a = sqrt(beta) [cos 4x, sin 4x, 1], b = sqrt(beta) [cos 4x, sin 4x, -c0].
        ba, bb = np.zeros((d, d), np.float32), np.zeros((d, d), np.float32)
        r = np.sqrt(beta_s)
        ba[1, 0] = bb[1, 0] = r * sigma
        ba[0, 1] = bb[0, 1] = r * sigma
        ba[12, 2] = r * sigma / 2.0
        bb[12, 2] = -c0 * r * sigma / 2.0
        heads[0] = [oa, np.zeros(d, np.float32)]
        heads[1] = [ob, np.zeros(d, np.float32)]
        heads[2] = [ba, np.zeros(d, np.float32)]
        heads[3] = [bb, np.zeros(d, np.float32)]
    outs = []
    for w, b in heads:
        outs.append(lin(tt, w, b))
    cw = rand(d, classes)
    cb = rand(classes)
    if not random_all:
        cw[:] = 0
        cb[:] = 0
        cb[0] = 2.0
    cls = lin(tt, cw, cb)
    pairs = []
    for a_, b_ in [(outs[0], outs[1]), (outs[2], outs[3])]:
        pairs.append(op("Div", [op("MatMul", [a_, op("Transpose", [b_])]), const(np.array([div], np.float32))]))
    gr.save(path, pairs + [cls], [None, 16], feats)
    return dict(lins=lins, norms=norms, freqs=np.array(freqs, np.float32), div=div, d=d)


# ---------------------------------------------------------------------------------------------
# The fixture folder.

latin_masks = [m for ch, s, w, a, m in GLYPHS if s == "latin"]
latin_chars = [ch for ch, s, w, a, m in GLYPHS if s == "latin"]
cjk_masks = [m for ch, s, w, a, m in GLYPHS if s == "cjk"]
cjk_chars = [ch for ch, s, w, a, m in GLYPHS if s == "cjk"]

make_det()
make_rec(os.path.join(LITE, "rec.onnx"), latin_chars, latin_masks)
make_rec(os.path.join(LITE, "rec_cjk.onnx"), cjk_chars, cjk_masks, blocks=1)
make_script(os.path.join(LITE, "script.onnx"))
make_order(os.path.join(LITE, "order.onnx"))
meta = {
    "vocab": json.dumps({"blank": 0, "chars": latin_chars}),
    "vocab_cjk": json.dumps({"blank": 0, "chars": cjk_chars}, ensure_ascii=False),
    "det_long_side": 512,
    "rec_height": REC_H,
}
with open(os.path.join(LITE, "meta.json"), "w") as f:
    json.dump(meta, f, indent=1)

# ---------------------------------------------------------------------------------------------
# Detector cases: each graph with a random input and its reference output (planar, batch 1).

def det_case(name, build, shape, nominal=None):
    g = Graph()
    x = rng.uniform(0, 1, shape).astype(np.float32)
    out_name, ref = build(g, x)
    g.save(os.path.join(CASES, name + ".onnx"), out_name, shape)
    save_arr(os.path.join(CASES, name + ".in"), x[0, 0])
    save_arr(os.path.join(CASES, name + ".out"), ref[0].astype(np.float32))


def case_convs(g, x):
    # Single-channel 3 x 3 stride 2 pad 1, depthwise 3 x 3 then pointwise (fused), a narrow
    # 1 x 1 at the end (few output channels).
    w1, b1 = small(24, 1, 3, 3), small(24)
    y = np_conv(x, w1, b1, 2, 1)
    c = g.conv("x", w1, b1, strides=[2, 2], pads=[1, 1, 1, 1], kernel_shape=[3, 3])
    w2, b2 = small(24, 1, 3, 3), small(24)
    y = np_conv(y, w2, b2, 1, 1, 24)
    c = g.conv(c, w2, b2, group=24, pads=[1, 1, 1, 1], kernel_shape=[3, 3])
    w3, b3 = small(20, 24, 1, 1), small(20)
    y = np_hswish(np_conv(y, w3, b3))
    c = g.node("HardSwish", [g.conv(c, w3, b3)])
    w4, b4 = small(3, 20, 1, 1), small(3)
    y = np_conv(y, w4, b4)
    return g.conv(c, w4, b4), y


def case_concat(g, x):
    # Concat fused into a wide 1 x 1, a float Concat with a Slice, Add in place and not in
    # place, Mul by a scalar, unfolded HardSwish, Softplus, and a plain depth-to-space last.
    w1, b1 = small(16, 1, 3, 3), small(16)
    y1 = np_conv(x, w1, b1, 1, 1)
    c1 = g.conv("x", w1, b1, pads=[1, 1, 1, 1], kernel_shape=[3, 3])
    w2, b2 = small(6, 16, 1, 1), small(6)
    y2 = np_conv(y1, w2, b2)
    c2 = g.conv(c1, w2, b2)
    cat = g.node("Concat", [c1, c2], axis=1)
    w3, b3 = small(36, 22, 1, 1), small(36)
    y3 = np_conv(np.concatenate([y1, y2], 1), w3, b3)
    c3 = g.conv(cat, w3, b3)
    y4 = y3 + y3
    c4 = g.node("Add", [c3, c3])
    sc = g.name("s")
    g.nodes.append(const_node(sc, np.array([0.5], np.float32)))
    y5 = y4 * 0.5
    c5 = g.node("Mul", [c4, sc])
    y6 = np_hswish(y5)
    c6 = g.node("HardSwish", [c5])
    y7 = y6 + y5
    c7 = g.node("Add", [c6, c5])
    y8 = np_softplus(y7)
    c8 = g.node("Softplus", [c7])
    sl = g.node("Slice", [c8, g.init(np.array([-8], np.int64), "st"),
                          g.init(np.array([1 << 62], np.int64), "en"),
                          g.init(np.array([1], np.int64), "ax")])
    y9 = np.concatenate([y2, y8[:, -8:]], 1)
    c9 = g.node("Concat", [c2, sl], axis=1)
    w10, b10 = small(12, 14, 1, 1), small(12)
    y10 = np_conv(y9, w10, b10)
    c10 = g.conv(c9, w10, b10)
    return g.node("DepthToSpace", [c10], blocksize=2, mode="CRD"), np_d2s(y10)


def case_tail(g, x):
    # Space to depth twice, a 5 x 5 depthwise with a Resize back up, and the output stage.
    y = np_s2d(np_s2d(x))
    c = g.s2d(g.s2d("x", 1, x.shape[2], x.shape[3]), 4, x.shape[2] // 2, x.shape[3] // 2)
    w1, b1 = small(16, 1, 5, 5), small(16)
    y = np_conv(y, w1, b1, 1, 2, 16)
    c = g.conv(c, w1, b1, group=16, pads=[2, 2, 2, 2], kernel_shape=[5, 5])
    w2, b2 = small(16, 16, 1, 1), small(16)
    y = np_conv(y, w2, b2)
    c = g.conv(c, w2, b2)
    up = g.node("Resize", [c, "", "", g.init(np.array([1, 16, y.shape[2] * 2, y.shape[3] * 2], np.int64), "sz")],
                mode="nearest")
    y = y.repeat(2, 2).repeat(2, 3)
    w3, b3 = small(12, 16, 1, 1, scale=1.0), small(12)
    y = np_conv(y, w3, b3)
    out = g.tail(g.conv(up, w3, b3), 1, 1.5)
    d = np_d2s(y)
    ref = np.concatenate([d[:, :1], np_softplus(d[:, 1:]) * 1.5], 1)
    return out, ref


det_case("det_convs", case_convs, (1, 1, 24, 20))
det_case("det_concat", case_concat, (1, 1, 10, 14))
det_case("det_tail", case_tail, (1, 1, 32, 40))

# ---------------------------------------------------------------------------------------------
# Recogniser, script and order cases with random weights and NumPy references.

def sigmoid(x):
    return 1 / (1 + np.exp(-x))


def rec_reference(model_path, image, steps):
    m = onnx.load(model_path)
    inits = {i.name: numpy_helper.to_array(i).astype(np.float64) for i in m.graph.initializer}
    convs = [n for n in m.graph.node if n.op_type == "Conv"]
    bn = [n for n in m.graph.node if n.op_type == "BatchNormalization"][0]
    eps = next((a.f for a in bn.attribute if a.name == "epsilon"), 1e-5)
    g, b, mu, var = (inits[bn.input[i]] for i in range(1, 5))
    w, cb = inits[convs[0].input[1]], inits[convs[0].input[2]]
    ph, pw = w.shape[2], w.shape[3]
    patches = np.stack([image[:, t * pw:(t + 1) * pw].reshape(-1) for t in range(steps)])
    x = patches @ w.reshape(w.shape[0], -1).T + cb
    x = (x - mu) / np.sqrt(var + eps) * g + b
    x = np_hswish(x)
    for blk in range((len(convs) - 2) // 5):
        cs = convs[5 * blk + 1:5 * blk + 6]
        dw, db = inits[cs[0].input[1]].reshape(-1, 9), inits[cs[0].input[2]]
        xp = np.pad(x, ((4, 4), (0, 0)))
        d = sum(xp[j:j + steps] * dw[:, j] for j in range(9)) + db
        ew, eb = (inits[cs[1].input[i]] for i in (1, 2))
        h = np_hswish(d @ ew.reshape(ew.shape[0], -1).T + eb)
        s1w, s1b = (inits[cs[2].input[i]] for i in (1, 2))
        s2w, s2b = (inits[cs[3].input[i]] for i in (1, 2))
        s = np.maximum(0, s1w.reshape(s1w.shape[0], -1) @ h.mean(0) + s1b)
        gate = sigmoid(s2w.reshape(s2w.shape[0], -1) @ s + s2b)
        h = h * gate
        pw_, pb_ = (inits[cs[4].input[i]] for i in (1, 2))
        x = x + h @ pw_.reshape(pw_.shape[0], -1).T + pb_
    hw_, hb_ = (inits[convs[-1].input[i]] for i in (1, 2))
    logits = x @ hw_.reshape(hw_.shape[0], -1).T + hb_
    labels = logits.argmax(1)
    srt = np.sort(logits, 1)
    margin = srt[:, -1] - srt[:, -2]
    p = np.exp(logits - logits.max(1, keepdims=True))
    prob = 1 / p.sum(1)
    return labels, prob, margin


rec_info = make_rec(os.path.join(CASES, "rec_random.onnx"), [str(i) for i in range(36)], None,
                    blocks=2, hidden=48, se=8, random_all=True, classes=37)
rec_widths = [40, 17, 64, 1, 0]
batch_w = 64
rec_images = rng.uniform(0, 1, (len(rec_widths), REC_H, batch_w)).astype(np.float32)
T = batch_w // PATCH_W
rec_labels = np.zeros((len(rec_widths), T), np.int64)
rec_probs = np.zeros((len(rec_widths), T), np.float32)
rec_margin = np.zeros((len(rec_widths), T), np.float32)
for i, w in enumerate(rec_widths):
    steps = min((w + PATCH_W - 1) // PATCH_W, T)
    if steps > 0:
        lab, pr, mg = rec_reference(os.path.join(CASES, "rec_random.onnx"), rec_images[i].astype(np.float64), steps)
        rec_labels[i, :steps], rec_probs[i, :steps], rec_margin[i, :steps] = lab, pr, mg
save_arr(os.path.join(CASES, "rec_random.in"), rec_images)
save_arr(os.path.join(CASES, "rec_random.widths"), np.array(rec_widths, np.int64))
save_arr(os.path.join(CASES, "rec_random.labels"), rec_labels)
save_arr(os.path.join(CASES, "rec_random.probs"), rec_probs)
save_arr(os.path.join(CASES, "rec_random.margin"), rec_margin)


def script_reference(weights, fw, fb, image, content):
    H, width = image.shape
    nb = max(1, content // 32)
    wp = min(32 * nb + 128, width)
    x = image[:, :wp].astype(np.float64)
    h, wd = H // 2, wp // 2
    m = x[:2 * h, :2 * wd].reshape(h, 2, wd, 2).mean((1, 3))[None]
    for w, b in weights:
        y = np.maximum(np_conv(m[None], w, b, 1, 1)[0], 0)
        c, hh, ww = y.shape
        m = y[:, :hh // 2 * 2, :ww // 2 * 2].reshape(c, hh // 2, 2, ww // 2, 2).max((2, 4))
    hf, wf = m.shape[1], m.shape[2]
    cols = m.sum(1) / hf
    n = min(nb, wf)
    feat = cols[:, :n].mean(1) if n > 0 else np.zeros(m.shape[0])
    return sigmoid(fb[0] + feat @ fw[0])


sw, sfw, sfb = make_script(os.path.join(CASES, "script_random.onnx"), random_all=True)
script_widths = [200, 31, 100, 260]
script_images = rng.uniform(0, 1, (len(script_widths), 64, 264)).astype(np.float32)
script_scores = np.array([script_reference(sw, sfw, sfb, script_images[i], w)
                          for i, w in enumerate(script_widths)], np.float32)
save_arr(os.path.join(CASES, "script_random.in"), script_images)
save_arr(os.path.join(CASES, "script_random.widths"), np.array(script_widths, np.int64))
save_arr(os.path.join(CASES, "script_random.scores"), script_scores)


def gelu(x):
    from math import erf
    return x * 0.5 * (1 + np.vectorize(erf)(x / np.sqrt(2)))


def layer_norm(x, g, b):
    mu = x.mean(1, keepdims=True)
    var = ((x - mu) ** 2).mean(1, keepdims=True)
    return (x - mu) / np.sqrt(var + 1e-5) * g + b


def order_reference(info, feats):
    lins = [(w.astype(np.float64), b.astype(np.float64)) for w, b in info["lins"]]
    norms = [(g.astype(np.float64), b.astype(np.float64)) for g, b in info["norms"]]
    d, freqs = info["d"], info["freqs"].astype(np.float64)
    ang = (feats[:, :4, None].astype(np.float32) * info["freqs"][None, None, :]).astype(np.float64)
    x0 = np.concatenate([feats, np.concatenate([np.sin(ang), np.cos(ang)], 2).reshape(len(feats), -1)], 1)
    li = iter(lins)
    ni = iter(norms)
    lin = lambda x: (lambda wb: x @ wb[0] + wb[1])(next(li))
    x = lin(gelu(lin(x0)))
    layers = (len(lins) - 9) // 4
    hd = d // 4
    s = hd ** -0.25
    for _ in range(layers):
        g, b = next(ni)
        t1 = layer_norm(x, g, b)
        qkv = lin(t1)
        att = np.zeros_like(x)
        for h in range(4):
            q = s * qkv[:, h * hd:(h + 1) * hd]
            k = s * qkv[:, d + h * hd:d + (h + 1) * hd]
            v = qkv[:, 2 * d + h * hd:2 * d + (h + 1) * hd]
            sc = q @ k.T
            p = np.exp(sc - sc.max(1, keepdims=True))
            p /= p.sum(1, keepdims=True)
            att[:, h * hd:(h + 1) * hd] = p @ v
        x = x + lin(att)
        g, b = next(ni)
        x = x + lin(gelu(lin(layer_norm(x, g, b))))
    g, b = next(ni)
    t = layer_norm(x, g, b)
    heads = [lin(t) for _ in range(6)]
    cls = lin(t)
    div = info["div"]
    s_o = heads[0][:, :d] @ heads[1][:, :d].T / div
    s_b = heads[2][:, :d] @ heads[3][:, :d].T / div
    return s_o - s_o.T, s_b + s_b.T, cls


order_info = make_order(os.path.join(CASES, "order_random.onnx"), random_all=True, d=32, hidden=48,
                        ffn=40, layers=2, classes=6, freqs=(1.0, 3.0, 7.0), div=5.0)
order_feats = rng.uniform(0, 1, (7, 16)).astype(np.float32)
o_ord, o_blk, o_cls = order_reference(order_info, order_feats.astype(np.float64))
save_arr(os.path.join(CASES, "order_random.in"), order_feats)
save_arr(os.path.join(CASES, "order_random.order"), o_ord.astype(np.float32))
save_arr(os.path.join(CASES, "order_random.block"), o_blk.astype(np.float32))
save_arr(os.path.join(CASES, "order_random.classes"), o_cls.astype(np.float32))
