// Operator dispatch and the CPU operators of the model executor.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zizir/backend.h"
#include "zizir/graph.h"
#include "zizir/kernels/kernels.h"
#include "zizir/op_kind.h"
#include "zizir/tensor.h"

namespace zizir::detail {

using Inputs = std::vector<const Tensor*>;

// ---- attributes, axes, broadcasting ----
const Attribute& Attr(const Node& node, const char* name);
bool HasAttr(const Node& node, const char* name);
std::int64_t AttrInt(const Node& node, const char* name, std::int64_t def);
std::vector<std::int64_t> AttrInts(const Node& node, const char* name,
                                   const std::vector<std::int64_t>& def);
std::string AttrStr(const Node& node, const char* name, const char* def);
std::int32_t Axis(std::int64_t axis, std::int32_t rank);
std::vector<std::int64_t> BroadcastShape(const std::vector<std::int64_t>& a,
                                         const std::vector<std::int64_t>& b);
std::uint64_t Offset(std::uint64_t index, const std::vector<std::int64_t>& out_shape,
                     const std::vector<std::int64_t>& in_shape);
Tensor Unary(const Tensor& x, const std::function<float(float)>& f);
Tensor Binary(const Tensor& a, const Tensor& b, const std::function<float(float, float)>& f);
Tensor Binary(const Tensor& a, const Tensor& b, kernels::BinaryOp op);

// ---- dispatch ----
// Runs one node's operator on its inputs; the kind is resolved from the node's operator name.
Tensor Execute(const Node& node, const Inputs& inputs, std::int32_t opset, Backend backend,
               bool constant_weights);
// The same with the kind resolved beforehand (the executor resolves every node once).
Tensor Execute(OpKind kind, const Node& node, const Inputs& inputs, std::int32_t opset,
               Backend backend, bool constant_weights);

// ---- convolution ----
// The activation a convolution applies to its output.
enum class Activation : std::uint8_t { none, relu, sigmoid, hard_sigmoid, swish, hard_swish, gelu };

struct ConvOptions {
    Activation activation = Activation::none;
    // alpha * x + beta of the hard sigmoid.
    float alpha = 0.2f;
    float beta = 0.5f;
    Backend backend = kBackendCpu;
    // Weights and bias are graph constants (a GPU attempt may keep them on the device).
    bool constant_weights = false;
    // With Activation::relu: set to whether the ReLU was applied; some paths leave it to the
    // caller.
    bool* relu_done = nullptr;
};
Tensor Conv(const Node& node, const Inputs& inputs, const ConvOptions& options);
bool SmallConvGemmEnabled();
void SmallConvIm2colGemm(float* out, const std::vector<const float*>& sources, const float* weights,
                         const float* bias, int M, int H, int W, int OH, int OW, int kh, int kw,
                         int sh, int sw, int pad_top, int pad_left, bool relu);
// Geometry of a convolution handed to the GPU: strides and the top and left pads.
struct ConvGeometry {
    int stride_h = 1;
    int stride_w = 1;
    int pad_top = 0;
    int pad_left = 0;
};
// GPU attempts of the hybrid back end; false leaves the work to the CPU. Activation::none,
// relu, swish, sigmoid (dense only) and hard_swish are offered; any other refuses.
bool TryHybridVulkanConv2d(Backend backend, Tensor& out, const Tensor& x, const Tensor& w,
                           const Tensor& bias, const ConvGeometry& geometry, bool constant_weights,
                           Activation activation);
bool TryHybridVulkanDepthwiseConv(Backend backend, Tensor& out, const Tensor& x, const Tensor& w,
                                  const Tensor& bias, const ConvGeometry& geometry,
                                  bool constant_weights, Activation activation);
// activation: none, relu or sigmoid (applied in the kernel's planes where it can).
Tensor ConvTranspose(const Node& node, const Inputs& inputs, Backend backend, bool constant_weights,
                     Activation activation);

// ---- fused convolution blocks ----
// Activation of a depthwise-then-pointwise block.
enum class DwPwActivation : std::int32_t { none = 0, gelu = 1, hard_swish = 2, relu = 3 };
Tensor DepthwisePointwiseConv(const Node& node, const Inputs& inputs, Backend backend,
                              bool constant_weights, DwPwActivation activation);
Tensor PointwiseDepthwiseConvOp(const Node& node, const Inputs& inputs, bool relu, Backend backend,
                                bool constant_weights);
Tensor ConcatConv(const Node& node, const Inputs& inputs, bool relu, Backend backend,
                  bool constant_weights);
Tensor MaxPoolConcatConv(const Node& node, const Inputs& inputs, bool relu, Backend backend,
                         bool constant_weights);
Tensor MaxPoolConcat(const Node& node, const Inputs& inputs);
Tensor ConvMaxPoolConcat(const Node& node, const Inputs& inputs);
Tensor ConcatConvDualTranspose(const Node& node, const Inputs& inputs, Backend backend,
                               bool constant_weights);
Tensor ConvTranspose2x2Add(const Node& node, const Inputs& inputs, Backend backend,
                           bool constant_weights);
Tensor ConvTransposeChainOp(const Node& node, const Inputs& inputs, Backend backend,
                            bool constant_weights);
Tensor NearestResizeAdd(const Node& node, const Inputs& inputs, Backend backend);
Tensor PointwiseConvAdd(const Node& node, const Inputs& inputs, Backend backend,
                        bool constant_weights);
Tensor PointwiseConvAddRelu(const Node& node, const Inputs& inputs, Backend backend,
                            bool constant_weights);
Tensor PointwiseConvAddSwish(const Node& node, const Inputs& inputs, Backend backend,
                             bool constant_weights);
Tensor PointwiseConvHardSwish(const Node& node, const Inputs& inputs, Backend backend,
                              bool constant_weights);
Tensor ExpandGeluProjectAddOp(const Node& node, const Inputs& inputs);

// ---- batch normalisation ----
void BatchNormAffineParameters(const Node& node, const Inputs& inputs, std::vector<float>& scale,
                               std::vector<float>& shift);
Tensor BatchNorm(const Node& node, const Inputs& inputs);
void BatchNormInplace(const Node& node, const Inputs& inputs, Tensor& target);
Tensor BatchNormGelu(const Node& node, const Inputs& inputs);
void BatchNormGeluInplace(const Node& node, const Inputs& inputs, Tensor& target);
Tensor BatchNormSwish(const Node& node, const Inputs& inputs);
void BatchNormSwishInplace(const Node& node, const Inputs& inputs, Tensor& target);
Tensor BatchNormSwishAdd(const Node& node, const Inputs& inputs);
void BatchNormSwishAddInplace(const Inputs& inputs, Tensor& target);

// ---- squeeze-excitation gate ----
Tensor SqueezeExcitationGateMul(const Node& node, const Inputs& inputs);
void SqueezeExcitationGateMulInplace(const Node& node, const Inputs& inputs, Tensor& dst);

// ---- pooling ----
Tensor Pool(const Node& node, const Tensor& x, bool average);
Tensor GlobalAveragePool(const Tensor& x);
bool AveragePool3x2ValidInplace(const Node& node, Tensor& t);

// ---- matrices, normalisation, reduction ----
Tensor MatMul(const Tensor& a, const Tensor& b, const Tensor* bias, Backend backend,
              bool constant_weights);
Tensor MatMulBiasSwish(const Tensor& a, const Tensor& b, const Tensor& bias, Backend backend,
                       bool constant_weights);
Tensor LayerNorm(const Node& node, const Inputs& inputs);
Tensor Softmax(const Node& node, const Tensor& x, std::int32_t opset);
Tensor ReduceMean(const Node& node, const Inputs& inputs);

// ---- layout ----
Tensor Transpose(const Node& node, const Tensor& x);
std::vector<Tensor> QkvSplit(const Node& node, const Tensor& x);
Tensor QkvSlice(const Node& node, const Tensor& x);
Tensor Reshape(const Tensor& data, const Tensor& shape);
Tensor Shape(const Tensor& x);
Tensor Squeeze(const Node& node, const Inputs& inputs, bool unsqueeze);
Tensor Slice(const Tensor& data, const Inputs& inputs);
Tensor Concat(const Node& node, const Inputs& inputs);
bool ConcatIntoFirst(const Node& node, const Inputs& inputs, Tensor& first);
Tensor Resize(const Node& node, const Inputs& inputs);

}  // namespace zizir::detail
