// What the model executor uses of the GPU back end: the GPU library's arena and host-pointer
// operators, and the executor's hybrid hooks, which offload one node when the GPU has been
// measured correct and no slower for its shape, and answer false (the CPU computes) otherwise.
#pragma once

#include <cstdint>
#include <vector>

#include "zizir/backend.h"
#include "zizir/gpu/arena.h"
#include "zizir/gpu/host_ops.h"
#include "zizir/gpu/runtime.h"
#include "zizir/tensor.h"

namespace zizir::detail {

bool TryHybridVulkanBinaryInplace(Backend backend, Tensor& x, const Tensor& y, int op,
                                  bool y_constant);
bool TryHybridVulkanBinaryBroadcastRightInplace(Backend backend, Tensor& x, const Tensor& y,
                                                std::uint64_t inner, int op, bool y_constant);
bool TryHybridVulkanChannelAffineInplace(Backend backend, Tensor& x, const Tensor& scale,
                                         const Tensor& shift, bool constant);
bool TryHybridVulkanChannelAffineSwishInplace(Backend backend, Tensor& x, const Tensor& scale,
                                              const Tensor& shift, bool constant);
bool TryHybridVulkanChannelAffineSwishAddInplace(Backend backend, Tensor& x, const Tensor& scale,
                                                 const Tensor& shift, const Tensor& residual,
                                                 bool constant);
bool TryHybridVulkanPointwiseConv(Backend backend, Tensor& out, const Tensor& x, const Tensor& w,
                                  const Tensor* bias, bool relu, bool constant_weights, bool swish,
                                  bool sigmoid, bool hard_sigmoid, float alpha, float beta,
                                  bool hard_swish);
bool TryHybridVulkanPointwiseConvAdd(Backend backend, Tensor& out, const Tensor& x, const Tensor& w,
                                     const Tensor* bias, const Tensor& residual, bool relu,
                                     bool constant_weights, bool swish);

// A convolution over 2 to 4 channel-concatenated sources; with pool_first the device max-pools
// source 0 with a 2x2 window first.
bool TryHybridVulkanConcatConv(Backend backend, Tensor& out, const float* const* sources,
                               const int* channel_counts, int source_count, const Tensor& w,
                               const Tensor& bias, int h, int w_, int oh, int ow, int kh, int kw,
                               int sh, int sw, int top, int left, bool relu, bool pool_first,
                               bool constant_weights);
// 2x2 stride-2 transposed convolution without activation.
bool TryHybridVulkanConvTranspose2x2(Backend backend, Tensor& out, const Tensor& x, const Tensor& w,
                                     const Tensor* bias, bool constant_weights);

}  // namespace zizir::detail
