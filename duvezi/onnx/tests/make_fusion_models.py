#!/usr/bin/python3
"""Writes small ONNX graphs that hold the patterns of the loader's fusion passes, and near
misses that must stay unfused. Each model has one float input "x". models.txt gets one line per
model: "<file> <shape> <expected op counts after loading> <switches>", the counts as
Op:count pairs joined by commas, the switches as NAME=value pairs joined by commas or "-".
Usage: make_fusion_models.py <output dir>"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

out_dir = sys.argv[1]
os.makedirs(out_dir, exist_ok=True)
rng = np.random.default_rng(4321)
listing = []
N = helper.make_node


def w(*shape, scale=0.5):
    return rng.uniform(-scale, scale, shape).astype(np.float32)


def const(name, array):
    a = np.asarray(array)
    return numpy_helper.from_array(a.astype(np.float32) if a.dtype.kind == "f" else a, name)


# The graph output read through an Identity, for patterns whose last value must not be a graph
# output.
TAIL = N("Identity", ["t"], ["y"])


def replace_atomically(path, write):
    # Several test processes run this script at once into one folder: each file appears whole
    # under its name or not at all, so a reader never sees one half written.
    tmp = f"{path}.{os.getpid()}.tmp"
    write(tmp)
    os.replace(tmp, path)


def save(name, shape, nodes, inits, expect, env="-", outputs=("y",), opset=13):
    graph = helper.make_graph(
        nodes, name, [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
        [helper.make_tensor_value_info(o, TensorProto.FLOAT, None) for o in outputs],
        [const(k, v) for k, v in inits.items()])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 7
    replace_atomically(os.path.join(out_dir, name + ".onnx"), lambda p: onnx.save(model, p))
    counts = ",".join(f"{k}:{v}" for k, v in expect.items())
    listing.append(f"{name}.onnx {','.join(map(str, shape))} {counts} {env}")


def conv(x, wname, out, bias=None, **attrs):
    ins = [x, wname] + ([bias] if bias else [])
    return N("Conv", ins, [out], **attrs)


def bn_params(prefix, c):
    return {prefix + "s": rng.uniform(0.5, 1.5, c), prefix + "b": w(c), prefix + "m": w(c),
            prefix + "v": rng.uniform(0.5, 1.5, c)}


def bn(x, prefix, out):
    return N("BatchNormalization", [x, prefix + "s", prefix + "b", prefix + "m", prefix + "v"],
             [out])


def erf_gelu(x, out, tag):
    return [N("Div", [x, "sqrt2"], [tag + "_d"]), N("Erf", [tag + "_d"], [tag + "_e"]),
            N("Add", [tag + "_e", "one"], [tag + "_a"]), N("Mul", [x, tag + "_a"], [tag + "_h"]),
            N("Mul", [tag + "_h", "half"], [out])]


GELU_CONSTS = {"sqrt2": np.array([1.4142135], np.float32), "one": np.array([1.0], np.float32),
               "half": np.array([0.5], np.float32)}
HS = dict(alpha=1.0 / 6.0, beta=0.5)
S4 = [1, 8, 6, 7]

# Convolution with its activation, with the batch norm folded in front of it.
save("conv_relu", S4, [conv("x", "w", "c", "b", pads=[1, 1, 1, 1]), N("Relu", ["c"], ["y"])],
     {"w": w(8, 8, 3, 3), "b": w(8)}, {"FusedConvRelu": 1})
save("conv_relu_output_read_twice", S4,
     [conv("x", "w", "c", "b", pads=[1, 1, 1, 1]), N("Relu", ["c"], ["r"]),
      N("Add", ["r", "c"], ["y"])], {"w": w(8, 8, 3, 3), "b": w(8)}, {"Relu": 1, "Conv": 1})
save("conv_relu_graph_output", S4, [conv("x", "w", "c", "b"), N("Relu", ["c"], ["y"])],
     {"w": w(8, 8, 1, 1), "b": w(8)}, {"Relu": 1, "Conv": 1}, outputs=("y", "c"))
save("conv_bn_relu", S4,
     [conv("x", "w", "c", strides=[2, 2]), bn("c", "n", "n_out"), N("Relu", ["n_out"], ["y"])],
     dict(w=w(8, 8, 3, 3), **bn_params("n", 8)), {"FusedConvRelu": 1})
save("conv_bn_swish", S4,
     [conv("x", "w", "c", "b"), bn("c", "n", "n_out"), N("Sigmoid", ["n_out"], ["s"]),
      N("Mul", ["s", "n_out"], ["y"])], dict(w=w(8, 8, 1, 1), b=w(8), **bn_params("n", 8)),
     {"Conv": 1, "FusedBatchNormSwish": 1})
save("conv_sigmoid_and_hard_sigmoid", S4,
     [conv("x", "w", "c", "b"), N("Sigmoid", ["c"], ["s"]), conv("s", "w2", "c2", "b2"),
      N("HardSigmoid", ["c2"], ["y"], alpha=0.3, beta=0.4)],
     {"w": w(8, 8, 1, 1), "b": w(8), "w2": w(8, 8, 1, 1), "b2": w(8)},
     {"FusedConvSigmoid": 1, "FusedConvHardSigmoid": 1})
save("conv_hardswish_and_swish", S4,
     [conv("x", "w", "c", "b", pads=[1, 1, 1, 1]), N("HardSigmoid", ["c"], ["h"], **HS),
      N("Mul", ["c", "h"], ["m"]), conv("m", "w2", "c2", "b2"), N("Sigmoid", ["c2"], ["s"]),
      N("Mul", ["s", "c2"], ["y"])],
     {"w": w(8, 8, 3, 3), "b": w(8), "w2": w(8, 8, 1, 1), "b2": w(8)},
     {"FusedConvHardSwish": 1, "FusedConvSwish": 1})
save("conv_hard_sigmoid_alpha_02_not_hardswish", S4,
     [conv("x", "w", "c", "b"), N("HardSigmoid", ["c"], ["h"]), N("Mul", ["c", "h"], ["y"])],
     {"w": w(8, 8, 1, 1), "b": w(8)}, {"Conv": 1, "HardSigmoid": 1, "Mul": 1})
save("conv_gelu", S4, [conv("x", "w", "c", "b")] + erf_gelu("c", "t", "g") + [TAIL],
     dict(w=w(8, 8, 1, 1), b=w(8), **GELU_CONSTS), {"FusedConvGelu": 1})
save("gelu_divisor_off", S4, erf_gelu("x", "y", "g"),
     dict(GELU_CONSTS, sqrt2=np.array([1.41421], np.float32)), {"Erf": 1, "Div": 1})

# Per-channel constants folded into the bias.
save("conv_channel_bias_relu", S4,
     [conv("x", "w", "c", "b"), N("Add", ["k", "c"], ["a"]), N("Relu", ["a"], ["y"])],
     {"w": w(8, 8, 3, 3), "b": w(8), "k": w(1, 8, 1, 1)}, {"FusedConvRelu": 1})
save("conv_bias_not_channel_shaped", S4, [conv("x", "w", "c"), N("Add", ["c", "k"], ["y"])],
     {"w": w(8, 8, 1, 1), "k": w(8, 1, 1)}, {"Conv": 1, "Add": 1})

# Depthwise then pointwise, with the activation after the pair.
DW = {"wd": w(8, 1, 3, 3), "bd": w(8), "wp": w(16, 8, 1, 1), "bp": w(16)}
save("dwpw_relu_stride2", S4,
     [conv("x", "wd", "d", "bd", group=8, strides=[2, 2], pads=[1, 1, 1, 1]),
      conv("d", "wp", "p", "bp"), N("Relu", ["p"], ["t"]), TAIL], DW,
     {"FusedDepthwisePointwiseConvRelu": 1})
save("dwpw_hardswish_no_bias", S4,
     [conv("x", "wd", "d", group=8, pads=[1, 1, 1, 1]), conv("d", "wp", "p"),
      N("HardSigmoid", ["p"], ["h"], **HS), N("Mul", ["p", "h"], ["t"]), TAIL], DW,
     {"FusedDepthwisePointwiseConvHardSwish": 1})
save("dwpw_gelu_5x5", S4,
     [conv("x", "wd5", "d", "bd", group=8, pads=[2, 2, 2, 2]), conv("d", "wp", "p", "bp")]
     + erf_gelu("p", "t", "g") + [TAIL], dict(DW, wd5=w(8, 1, 5, 5), **GELU_CONSTS),
     {"FusedDepthwisePointwiseConvGelu": 1})
save("dwpw_dilated_not_fused", S4,
     [conv("x", "wd", "d", "bd", group=8, pads=[2, 2, 2, 2], dilations=[2, 2]),
      conv("d", "wp", "y", "bp")], DW, {"Conv": 2})
save("dwpw_grouped_not_depthwise", [1, 8, 6, 6],
     [conv("x", "wg", "d", "bg", group=4, pads=[1, 1, 1, 1]), conv("d", "wp", "y", "bp")],
     dict(DW, wg=w(8, 2, 3, 3), bg=w(8)), {"Conv": 2})

# Squeeze-excitation gates.
C = 32
SE = {"w1": w(8, C, 1, 1), "b1": w(8), "w2": w(C, 8, 1, 1), "b2": w(C)}
se_tail = [conv("m", "w1", "c1", "b1"), N("Relu", ["c1"], ["r"]), conv("r", "w2", "c2", "b2"),
           N("HardSigmoid", ["c2"], ["g"], **HS)]
save("se_gate_reduce_mean", [2, C, 5, 6],
     [N("ReduceMean", ["x"], ["m"], axes=[2, 3])] + se_tail + [N("Mul", ["g", "x"], ["t"]), TAIL], SE,
     {"FusedSEGateMul": 1}, opset=13)
SE16 = {"w1": w(4, 16, 1, 1), "b1": w(4), "w2": w(16, 4, 1, 1), "b2": w(16)}
save("se_gate_16_channels_stays", [1, 16, 4, 4],
     [N("ReduceMean", ["x"], ["m"], axes=[2, 3])] + se_tail + [N("Mul", ["x", "g"], ["y"])],
     SE16, {"ReduceMean": 1, "FusedConvRelu": 1, "FusedConvHardSigmoid": 1, "Mul": 1})
SE8 = {"w1": w(2, 8, 1, 1), "b1": w(2), "w2": w(8, 2, 1, 1), "b2": w(8)}
save("se_gate_pool", [2, 8, 5, 4],
     [N("GlobalAveragePool", ["x"], ["m"])] + se_tail + [N("Mul", ["x", "g"], ["t"]), TAIL], SE8,
     {"FusedSEGateMul": 1})
save("se_gate_pool_residual", [1, 8, 5, 4],
     [N("GlobalAveragePool", ["x"], ["m"])] + se_tail
     + [N("Mul", ["x", "g"], ["sm"]), N("Add", ["sm", "x"], ["y"])], SE8, {"FusedSEGateMul": 1})

# Residual pointwise convolutions.
PW = {"w": w(8, 8, 1, 1), "b": w(8)}
save("pointwise_add_relu", S4,
     [N("Relu", ["x"], ["r"]), conv("r", "w", "c", "b"), N("Add", ["r", "c"], ["a"]),
      N("Relu", ["a"], ["y"])], PW, {"Relu": 1, "FusedPointwiseConvAddRelu": 1})
save("pointwise_add_swish_no_bias", [2, 8, 6, 7],
     [N("Relu", ["x"], ["r"]), conv("r", "w", "c"), N("Add", ["c", "r"], ["a"]),
      N("Sigmoid", ["a"], ["s"]), N("Mul", ["a", "s"], ["y"])], PW,
     {"FusedPointwiseConvAddSwish": 1})
save("pointwise_add", [2, 8, 6, 7],
     [N("Relu", ["x"], ["r"]), conv("r", "w", "c", "b"), N("Add", ["c", "r"], ["y"])], PW,
     {"FusedPointwiseConvAdd": 1})
save("pointwise_add_3x3_stays", S4,
     [N("Relu", ["x"], ["r"]), conv("r", "w3", "c", "b", pads=[1, 1, 1, 1]),
      N("Add", ["c", "r"], ["y"])], dict(PW, w3=w(8, 8, 3, 3)), {"Conv": 1, "Add": 1})

# Max pool and concatenation before and after convolutions (the detector stem's shapes).
save("maxpool_concat_conv_relu", [1, 4, 8, 9],
     [N("Relu", ["x"], ["r"]),
      N("MaxPool", ["x"], ["p"], kernel_shape=[2, 2], strides=[1, 1], auto_pad="SAME_UPPER"),
      N("Concat", ["p", "r"], ["k"], axis=1), conv("k", "w", "v", "b", pads=[1, 1, 1, 1],
                                                  strides=[2, 2]), N("Relu", ["v"], ["y"])],
     {"w": w(6, 8, 3, 3), "b": w(6)}, {"Relu": 1, "FusedMaxPoolConcatConvRelu": 1})
save("conv_maxpool_concat", [2, 4, 8, 9],
     [conv("x", "w", "c", "b", auto_pad="SAME_UPPER"), N("Relu", ["c"], ["r"]),
      N("MaxPool", ["x"], ["p"], kernel_shape=[2, 2], strides=[1, 1], auto_pad="SAME_UPPER"),
      N("Concat", ["p", "r"], ["y"], axis=1)], {"w": w(4, 4, 2, 2), "b": w(4)},
     {"FusedConvMaxPoolConcat": 1})
save("conv3x3_maxpool_concat_stays_apart", [1, 4, 8, 9],
     [conv("x", "w", "c", "b", pads=[1, 1, 1, 1]), N("Relu", ["c"], ["r"]),
      N("MaxPool", ["x"], ["p"], kernel_shape=[2, 2], strides=[1, 1], auto_pad="SAME_UPPER"),
      N("Concat", ["p", "r"], ["y"], axis=1)], {"w": w(4, 4, 3, 3), "b": w(4)},
     {"FusedConvRelu": 1, "FusedMaxPoolConcat": 1})
save("maxpool_concat_general", [1, 4, 8, 9],
     [N("Relu", ["x"], ["r0"]),
      N("MaxPool", ["x"], ["p"], kernel_shape=[3, 3], strides=[1, 1], pads=[1, 1, 1, 1]),
      N("Concat", ["p", "r0"], ["y"], axis=1)], {}, {"Relu": 1, "FusedMaxPoolConcat": 1})
save("concat_conv_relu", [1, 4, 8, 9],
     [N("Relu", ["x"], ["r"]), N("Concat", ["x", "r"], ["k"], axis=1),
      conv("k", "w", "v", "b", pads=[1, 1, 1, 1]), N("Relu", ["v"], ["y"])],
     {"w": w(6, 8, 3, 3), "b": w(6)}, {"Relu": 1, "FusedConcatConvRelu": 1})
save("concat_rows_conv_stays", [1, 4, 8, 9],
     [N("Relu", ["x"], ["r"]), N("Concat", ["x", "r"], ["k"], axis=2),
      conv("k", "w", "y", "b", pads=[1, 1, 1, 1])], {"w": w(6, 4, 3, 3), "b": w(6)},
     {"Concat": 1, "Conv": 1})
save("concat_conv_same_upper_stays", [1, 4, 8, 9],
     [N("Relu", ["x"], ["r"]), N("Concat", ["x", "r"], ["k"], axis=1),
      conv("k", "w", "y", "b", auto_pad="SAME_UPPER")], {"w": w(6, 8, 3, 3), "b": w(6)},
     {"Concat": 1, "Conv": 1})

# Transposed convolutions.
save("convtranspose_bias_relu_sigmoid", [1, 8, 5, 6],
     [N("ConvTranspose", ["x", "t1"], ["u"], strides=[2, 2]), N("Add", ["u", "k"], ["a"]),
      N("Relu", ["a"], ["r"]), N("ConvTranspose", ["r", "t2", "tb2"], ["v"], strides=[2, 2]),
      N("Sigmoid", ["v"], ["y"])],
     {"t1": w(8, 4, 2, 2), "k": w(1, 4, 1, 1), "t2": w(4, 1, 2, 2), "tb2": w(1)},
     {"FusedConvTransposeRelu": 1, "FusedConvTransposeSigmoid": 1})
CT = {"t1": w(8, 4, 2, 2), "tb1": w(4), "t2": w(4, 1, 2, 2), "tb2": w(1)}
ct_chain = [N("ConvTranspose", ["c", "t1", "tb1"], ["u"], strides=[2, 2]),
            N("Relu", ["u"], ["r"]),
            N("ConvTranspose", ["r", "t2", "tb2"], ["v"], strides=[2, 2]),
            N("Sigmoid", ["v"], ["y"])]
save("convtranspose_chain", [2, 8, 5, 6], [N("Relu", ["x"], ["c"])] + ct_chain, CT,
     {"Relu": 1, "FusedConvTransposeChain": 1}, env="ZUZAR_ENABLE_CONVTRANSPOSE_CHAIN=1")
save("convtranspose_chain_switched_off", [1, 8, 5, 6], [N("Relu", ["x"], ["c"])] + ct_chain,
     CT, {"FusedConvTransposeRelu": 1, "FusedConvTransposeSigmoid": 1},
     env="ZUZAR_ENABLE_CONVTRANSPOSE_CHAIN=1,ZUZAR_DISABLE_CONVTRANSPOSE_CHAIN=")
save("concat_conv_dual_transpose", [1, 4, 5, 6],
     [N("Relu", ["x"], ["r0"]), N("Concat", ["x", "r0"], ["k"], axis=1),
      conv("k", "w", "vv", "b", pads=[1, 1, 1, 1]), N("Relu", ["vv"], ["c"])] + ct_chain,
     dict(CT, w=w(8, 8, 3, 3), b=w(8)), {"Relu": 1, "FusedConcatConvDualTranspose": 1},
     env="ZUZAR_ENABLE_CONCAT_DUAL_TRANSPOSE=1,ZUZAR_ENABLE_CONVTRANSPOSE_CHAIN=1")

# Batch normalisation with its activation.
save("bn_hardswish_gelu_swish_add", S4,
     [bn("x", "n", "n1"), N("HardSigmoid", ["n1"], ["h"], **HS), N("Mul", ["n1", "h"], ["m1"]),
      bn("m1", "q", "n2")] + erf_gelu("n2", "g2", "g")
     + [bn("g2", "r", "n3"), N("Sigmoid", ["n3"], ["s3"]), N("Mul", ["n3", "s3"], ["m3"]),
        N("Add", ["m3", "g2"], ["t"]), TAIL],
     dict(**bn_params("n", 8), **bn_params("q", 8), **bn_params("r", 8), **GELU_CONSTS),
     {"FusedBatchNormHardSwish": 1, "FusedBatchNormGelu": 1, "FusedBatchNormSwishAdd": 1})
save("conv_bn_hardswish_folds", S4,
     [conv("x", "w", "c", "b", pads=[1, 1, 1, 1]), bn("c", "n", "n1"),
      N("HardSigmoid", ["n1"], ["h"], **HS), N("Mul", ["n1", "h"], ["m"]),
      conv("m", "wd", "d", group=8, pads=[1, 1, 1, 1]), bn("d", "q", "n2"),
      N("HardSigmoid", ["n2"], ["h2"], **HS), N("Mul", ["h2", "n2"], ["y"])],
     dict(w=w(8, 8, 3, 3), b=w(8), wd=w(8, 1, 3, 3), **bn_params("n", 8), **bn_params("q", 8)),
     {"FusedConvHardSwish": 1, "FusedDepthwiseHardSwish": 1})
save("grouped_conv_bn_hardswish_stays", [1, 8, 6, 6],
     [conv("x", "w", "c", group=2, pads=[1, 1, 1, 1]), bn("c", "n", "n1"),
      N("HardSigmoid", ["n1"], ["h"], **HS), N("Mul", ["n1", "h"], ["y"])],
     dict(w=w(8, 4, 3, 3), **bn_params("n", 8)), {"Conv": 1, "FusedBatchNormHardSwish": 1})

# The MobileNetV3 hard swish spelt with Clip, before a convolution picks it up.
HSW = {"three": np.array([3.0], np.float32), "zero": np.array([0.0], np.float32),
       "six": np.array([6.0], np.float32)}
save("mbv3_hardswish_canonical", S4,
     [conv("x", "w", "c", "b"), N("Add", ["c", "three"], ["a"]),
      N("Clip", ["a", "zero", "six"], ["cl"]), N("Mul", ["c", "cl"], ["m"]),
      N("Div", ["m", "six"], ["y"])], dict(HSW, w=w(8, 8, 1, 1), b=w(8)),
     {"FusedConvHardSwish": 1})
save("mbv3_hardswish_three_and_half", S4,
     [N("Relu", ["x"], ["c"]), N("Add", ["c", "k"], ["a"]),
      N("Clip", ["a", "zero", "six"], ["cl"]), N("Mul", ["c", "cl"], ["m"]),
      N("Div", ["m", "six"], ["y"])], dict(HSW, k=np.array([3.5], np.float32)),
     {"Add": 1, "Clip": 1, "Mul": 1, "Div": 1})

# Matrix products, layer norm, scale and shift, resize add.
S3 = [2, 5, 16]
save("matmul_bias_swish_and_bias", S3,
     [N("MatMul", ["x", "mw"], ["mm"]), N("Add", ["mm", "mb"], ["a"]), N("Sigmoid", ["a"], ["s"]),
      N("Mul", ["s", "a"], ["m"]), N("MatMul", ["m", "mw2"], ["mm2"]),
      N("Add", ["mb2", "mm2"], ["y"])],
     {"mw": w(16, 12), "mb": w(12), "mw2": w(12, 16), "mb2": w(16)},
     {"FusedMatMulBiasSwish": 1, "FusedMatMulBias": 1})
save("matmul_bias_wrong_length_stays", S3,
     [N("MatMul", ["x", "mw"], ["mm"]), N("Add", ["mm", "mb"], ["y"])],
     {"mw": w(16, 5), "mb": w(1, 5, 5)}, {"MatMul": 1, "Add": 1})
LN = {"two": np.array([2.0], np.float32), "eps": np.array([1e-5], np.float32),
      "gamma": w(16), "beta": w(16)}
ln_nodes = [N("ReduceMean", ["x"], ["u"], axes=[-1]), N("Sub", ["x", "u"], ["o1"]),
            N("Pow", ["o1", "two"], ["o2"]), N("ReduceMean", ["o2"], ["o3"], axes=[-1]),
            N("Add", ["eps", "o3"], ["o4"]), N("Sqrt", ["o4"], ["o5"]),
            N("Div", ["o1", "o5"], ["o6"]), N("Mul", ["gamma", "o6"], ["o7"]),
            N("Add", ["o7", "beta"], ["y"])]
save("layer_norm", S3, ln_nodes, LN, {"FusedLayerNorm": 1}, opset=13)
save("layer_norm_axis2_stays", S3,
     [N("ReduceMean", ["x"], ["u"], axes=[2])] + ln_nodes[1:], LN, {"ReduceMean": 2}, opset=13)
save("scale_shift", S4,
     [N("Mul", ["x", "sc"], ["m"]), N("Add", ["sh", "m"], ["y"])],
     {"sc": np.array([2.0], np.float32), "sh": np.array([3.0], np.float32)},
     {"FusedScaleShift": 1})
save("scale_by_tensor_stays", S4,
     [N("Mul", ["x", "sc"], ["m"]), N("Add", ["m", "sh"], ["y"])],
     {"sc": w(7), "sh": np.array([3.0], np.float32)}, {"Mul": 1, "Add": 1})
save("nearest_resize_add", [1, 4, 5, 6],
     [N("Resize", ["x", "", "sc"], ["lin"], mode="linear"), N("Relu", ["lin"], ["skip"]),
      N("Resize", ["x", "", "sc"], ["z"], mode="nearest",
        coordinate_transformation_mode="asymmetric", nearest_mode="floor"),
      N("Add", ["z", "skip"], ["t"]), TAIL], {"sc": np.array([1, 1, 2, 2], np.float32)},
     {"FusedNearestResizeAdd": 1})
save("nearest_resize_add_half_pixel", [1, 4, 5, 6],
     [N("Relu", ["x"], ["r"]), N("Resize", ["r", "", "sc"], ["skip"]),
      N("Resize", ["x", "", "sc"], ["z"]), N("Add", ["skip", "z"], ["t"]), TAIL],
     {"sc": np.array([1, 1, 2, 2], np.float32)}, {"FusedNearestResizeAdd": 1})

# Expand, GELU and projection blocks, with and without the depthwise convolution in front. The
# block's kernel sums its hidden channels through the matrix library, in another order than the
# two convolutions: its values agree to 1e-4.
LOOSE = "ZUZAR_VERIFY_FUSION=1e-4"
EG = dict(GELU_CONSTS, we=w(32, 16, 1, 1), be=w(32), wp=w(16, 32, 1, 1), bp=w(16),
          wd=w(16, 1, 3, 3), bd=w(16))
expand = [conv("d", "we", "e", "be")] + erf_gelu("e", "ge", "g") + [
    conv("ge", "wp", "p", "bp"), N("Add", ["p", "d"], ["y"])]
save("expand_gelu_project", [1, 16, 5, 6], [N("Relu", ["x"], ["d"])] + expand, EG,
     {"Relu": 1, "FusedExpandGeluProjectAdd": 1}, env=LOOSE)
save("depthwise_expand_gelu_project", [2, 16, 5, 6],
     [conv("x", "wd", "d", "bd", group=16, pads=[1, 1, 1, 1])] + expand, EG,
     {"FusedDepthwiseExpandGeluProjectAdd": 1}, env=LOOSE)
save("depthwise_expand_gelu_min_group", [1, 16, 5, 6],
     [conv("x", "wd", "d", group=16, auto_pad="SAME_UPPER")] + expand, EG,
     {"Conv": 1, "FusedExpandGeluProjectAdd": 1},
     env="ZUZAR_DW_EXPAND_MIN_GROUP=32," + LOOSE)

# Pointwise then depthwise (switched on by its ENABLE switch only).
PD = {"w": w(16, 8, 1, 1), "b": w(16), "wd": w(16, 1, 3, 3)}
pwdw = [conv("x", "w", "c", "b"), N("Relu", ["c"], ["r"]),
        conv("r", "wd", "t", group=16, pads=[1, 1, 1, 1]), TAIL]
save("pointwise_depthwise", S4, pwdw, PD, {"FusedPointwiseDepthwiseConvRelu": 1},
     env="ZUZAR_ENABLE_POINTWISE_DEPTHWISE=1")
save("pointwise_depthwise_off_by_default", S4, pwdw, PD, {"FusedConvRelu": 1, "Conv": 1})

# Attention's packed query-key-value split.
qkv = [N("Transpose", ["x"], ["t"], perm=[2, 0, 3, 1, 4])]
for k, order in enumerate([1, 0, 2]):
    qkv += [N("Slice", ["t", f"s{order}", f"e{order}", "ax"], [f"sl{k}"]),
            N("Squeeze", [f"sl{k}"], [f"q{k}"], axes=[0])]
qkv += [N("Mul", ["q0", "q1"], ["m"]), N("Sub", ["m", "q2"], ["y"])]
bounds = {f"s{i}": np.array([i], np.int64) for i in range(3)}
bounds.update({f"e{i}": np.array([i + 1], np.int64) for i in range(3)})
bounds["ax"] = np.array([0], np.int64)
save("qkv_split", [2, 5, 3, 4, 6], qkv, bounds, {"FusedQkvSplit": 1, "Transpose": 0},
     opset=11)

# The detector stem: 3x3/2 convolution, two 2x2 convolutions beside a 2x2 max pool, their
# concatenation and a 3x3/2 convolution, then a probability map. Large enough for the run
# loop's stem-tail kernel.
STEM = {"w0": w(16, 3, 3, 3), "b0": w(16), "wa": w(8, 16, 2, 2), "ba": w(8),
        "wb": w(16, 8, 2, 2), "bb": w(16), "wc": w(16, 32, 3, 3, scale=0.2), "bc": w(16),
        "wm": w(1, 16, 1, 1), "bm": w(1)}
stem = [conv("x", "w0", "s0", "b0", strides=[2, 2], pads=[1, 1, 1, 1]), N("Relu", ["s0"], ["s"]),
        conv("s", "wa", "a0", "ba", auto_pad="SAME_UPPER"), N("Relu", ["a0"], ["a"]),
        conv("a", "wb", "b0_", "bb", auto_pad="SAME_UPPER"), N("Relu", ["b0_"], ["b"]),
        N("MaxPool", ["s"], ["p"], kernel_shape=[2, 2], strides=[1, 1], auto_pad="SAME_UPPER"),
        N("Concat", ["p", "b"], ["k"], axis=1),
        conv("k", "wc", "c0", "bc", strides=[2, 2], pads=[1, 1, 1, 1]), N("Relu", ["c0"], ["c"]),
        conv("c", "wm", "m", "bm"), N("Sigmoid", ["m"], ["y"])]
save("detector_stem", [1, 3, 1030, 140], stem, STEM,
     {"FusedConvRelu": 3, "FusedMaxPoolConcatConvRelu": 1, "FusedConvSigmoid": 1})

def write_listing(path):
    with open(path, "w") as f:
        f.write("\n".join(listing) + "\n")


replace_atomically(os.path.join(out_dir, "models.txt"), write_listing)
