#!/usr/bin/python3
"""Writes small ONNX graphs for operators and attribute forms that the OCR models do not
exercise. Each model has one float input "x"; its input shape is recorded in models.txt
as "<file> <comma-separated shape>". Usage: make_synthetic_models.py <output dir>"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

out_dir = sys.argv[1]
os.makedirs(out_dir, exist_ok=True)
rng = np.random.default_rng(1234)
listing = []


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def save(name, shape, nodes, inits=(), opset=13):
    graph = helper.make_graph(
        nodes, name,
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
        list(inits))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 7
    path = os.path.join(out_dir, name + ".onnx")
    onnx.save(model, path)
    listing.append(f"{name}.onnx {','.join(str(d) for d in shape)}")


def weights(*shape):
    return rng.uniform(-1, 1, shape).astype(np.float32)


save("resize_linear_half_pixel", [1, 2, 5, 7], [
    helper.make_node("Resize", ["x", "", "scales"], ["y"], mode="linear")],
    [const("scales", np.array([1, 1, 1.5, 2.0], np.float32))])
save("resize_linear_align_corners", [1, 2, 4, 6], [
    helper.make_node("Resize", ["x", "", "", "sizes"], ["y"], mode="linear",
                     coordinate_transformation_mode="align_corners")],
    [const("sizes", np.array([1, 2, 7, 9], np.int64))])
# Halfway coordinates round up here; the reference runtime does so for round_prefer_ceil.
save("resize_nearest_halfway_up", [1, 1, 4, 4], [
    helper.make_node("Resize", ["x", "", "scales"], ["y"], nearest_mode="round_prefer_ceil")],
    [const("scales", np.array([1, 1, 0.5, 0.5], np.float32))])
save("maxpool_3x3_s2_pad1", [2, 3, 9, 8], [
    helper.make_node("MaxPool", ["x"], ["y"], kernel_shape=[3, 3], strides=[2, 2],
                     pads=[1, 1, 1, 1])])
save("maxpool_same_upper", [1, 2, 7, 7], [
    helper.make_node("MaxPool", ["x"], ["y"], kernel_shape=[3, 3], strides=[2, 2],
                     auto_pad="SAME_UPPER")])
save("avgpool_3x3_pad1", [1, 3, 6, 5], [
    helper.make_node("AveragePool", ["x"], ["y"], kernel_shape=[3, 3], pads=[1, 1, 1, 1])])
save("transpose_nhwc", [2, 3, 4, 5], [
    helper.make_node("Transpose", ["x"], ["y"], perm=[0, 2, 3, 1])])
save("slice_steps", [6, 8, 5], [
    helper.make_node("Slice", ["x", "st", "en", "ax", "sp"], ["y"])],
    [const("st", np.array([1, -4], np.int64)), const("en", np.array([7, -1], np.int64)),
     const("ax", np.array([1, 2], np.int64)), const("sp", np.array([2, 1], np.int64))])
save("softmax_axis1", [2, 3, 4], [helper.make_node("Softmax", ["x"], ["y"], axis=1)])
save("softmax_opset11_default", [2, 5], [helper.make_node("Softmax", ["x"], ["y"])], opset=11)
save("reducemean_axis1", [2, 3, 4, 5], [
    helper.make_node("ReduceMean", ["x"], ["y"], axes=[1], keepdims=0)])
save("erf_sqrt_pow", [3, 4], [
    helper.make_node("Erf", ["x"], ["e"]),
    helper.make_node("Mul", ["x", "x"], ["sq"]),
    helper.make_node("Sqrt", ["sq"], ["r"]),
    helper.make_node("Pow", ["r", "three"], ["p"]),
    helper.make_node("Add", ["e", "p"], ["y"])],
    [const("three", np.array([3.0], np.float32))])
save("matmul_broadcast", [2, 1, 3, 4], [
    helper.make_node("MatMul", ["x", "w"], ["y"])], [const("w", weights(3, 4, 5))])
save("conv_grouped_dilated", [1, 4, 9, 9], [
    helper.make_node("Conv", ["x", "w", "b"], ["c"], group=2, dilations=[2, 2], pads=[2, 2, 2, 2]),
    helper.make_node("Conv", ["c", "w2"], ["y"], kernel_shape=[3, 3], strides=[2, 2],
                     auto_pad="SAME_LOWER")],
    [const("w", weights(6, 2, 3, 3)), const("b", weights(6)), const("w2", weights(3, 6, 3, 3))])
save("conv_transpose_3x3_s2", [1, 3, 4, 5], [
    helper.make_node("ConvTranspose", ["x", "w", "b"], ["y"], strides=[2, 2], pads=[1, 1, 1, 1],
                     output_padding=[1, 1])],
    [const("w", weights(3, 2, 3, 3)), const("b", weights(2))])
save("concat_unsqueeze_squeeze", [2, 3], [
    helper.make_node("Unsqueeze", ["x", "a0"], ["u"]),
    helper.make_node("Concat", ["u", "u"], ["c"], axis=0),
    helper.make_node("Squeeze", ["c", "a1"], ["s"]),
    helper.make_node("Concat", ["s", "x"], ["y"], axis=0)],
    [const("a0", np.array([1], np.int64)), const("a1", np.array([1], np.int64))])
save("batchnorm_clip_cast", [2, 3, 4, 4], [
    helper.make_node("BatchNormalization", ["x", "g", "bb", "m", "v"], ["n"], epsilon=1e-3),
    helper.make_node("Clip", ["n", "lo", "hi"], ["c"]),
    helper.make_node("Cast", ["c"], ["i"], to=TensorProto.INT32),
    helper.make_node("Cast", ["i"], ["y"], to=TensorProto.FLOAT)],
    [const("g", weights(3)), const("bb", weights(3)), const("m", weights(3)),
     const("v", np.abs(weights(3)) + 0.5), const("lo", np.array(-1.0, np.float32)),
     const("hi", np.array(2.5, np.float32))])
save("hardsigmoid_attrs_sub_div", [2, 5], [
    helper.make_node("HardSigmoid", ["x"], ["h"], alpha=0.3, beta=0.4),
    helper.make_node("Sub", ["one", "h"], ["s"]),
    helper.make_node("Div", ["s", "x"], ["y"])],
    [const("one", np.array([1.0], np.float32))])

with open(os.path.join(out_dir, "models.txt"), "w") as f:
    f.write("\n".join(listing) + "\n")
