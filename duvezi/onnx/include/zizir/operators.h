// Operator dispatch and the CPU operators of the model executor.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zizir/backend.h"
#include "zizir/graph.h"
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
// op: 0 Add, 1 Sub, 2 Mul, 3 Div.
Tensor Binary(const Tensor& a, const Tensor& b, int op);

// ---- dispatch ----
Tensor Execute(const Node& node, const Inputs& inputs, std::int32_t opset, Backend backend,
               bool constant_weights);

// ---- convolution ----
Tensor Conv(const Node& node, const Inputs& inputs, bool relu, bool sigmoid, bool hard_sigmoid,
            float alpha, float beta, bool* relu_done, Backend backend, bool constant_weights,
            bool swish, bool hard_swish, bool gelu);
bool SmallConvGemmEnabled();
void SmallConvIm2colGemm(float* out, const std::vector<const float*>& sources, const float* weights,
                         const float* bias, int M, int H, int W, int OH, int OW, int kh, int kw,
                         int sh, int sw, int pad_top, int pad_left, bool relu);
bool TryHybridVulkanConv2d(Backend backend, Tensor& out, const Tensor& x, const Tensor& w,
                           const Tensor& bias, int stride_h, int stride_w, int pad_top,
                           int pad_left, bool constant_weights, bool relu, bool swish, bool sigmoid,
                           bool hard_swish);
bool TryHybridVulkanDepthwiseConv(Backend backend, Tensor& out, const Tensor& x, const Tensor& w,
                                  const Tensor& bias, int stride_h, int stride_w, int pad_top,
                                  int pad_left, bool constant_weights, bool relu, bool swish,
                                  bool hard_swish);
// activation: 0 none, 1 ReLU, 2 sigmoid.
Tensor ConvTranspose(const Node& node, const Inputs& inputs, Backend backend, bool constant_weights,
                     int activation);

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
