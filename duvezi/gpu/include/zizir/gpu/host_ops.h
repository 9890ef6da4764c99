// Operators on plain host float arrays that run on the GPU for the CPU executor, and the
// tests that admit them: each admission test races the operator against its CPU kernel at one
// shape on fixed synthetic data and answers true only when every result agreed and the GPU's
// mean time was no longer than the CPU's (both means in ms through the optional pointers).
// Every operator returns false, leaving its output untouched, when it cannot run; the caller
// then computes on the CPU.
#pragma once

#include <cstdint>
#include <vector>

namespace zizir::detail {

namespace kernels {
enum class BinaryOp : std::int32_t;
}  // namespace kernels

// out = a op b element by element (n values), or a chain of one to four operations against the
// same b; the batch form takes batches rows of n with one b row each; the broadcast form uses
// one b value per run of `repeat` elements, from a plane of count / repeat values shared by
// all rows or one plane per row (right_len says which). With the constant flag the same b array
// as last time is not copied again.
bool VulkanBinary(float* out, const float* a, const float* b, unsigned long n, kernels::BinaryOp op,
                  bool constant);
bool VulkanBinaryChain(float* out, const float* a, const float* b, unsigned long n,
                       const std::vector<kernels::BinaryOp>& ops, bool constant);
bool VulkanBinaryChainBatch(float* out, const float* a, const float* b, unsigned long n,
                            unsigned long batches, const std::vector<kernels::BinaryOp>& ops,
                            bool constant);
bool VulkanBinaryBroadcastRightChainBatch(float* out, const float* a, const float* b,
                                          unsigned long count, unsigned long batches,
                                          unsigned long repeat, unsigned long right_len,
                                          const std::vector<kernels::BinaryOp>& ops, bool constant);

// Per-channel affine (a folded batch normalisation) of batches rows of count values: each run of
// `repeat` elements uses one scale and shift value, from plen = count / repeat values shared by
// all rows or one plane per row; then Swish; then `op` with other (same shape as in).
bool VulkanChannelAffineBatch(float* out, const float* in, const float* scale, const float* shift,
                              unsigned long count, unsigned long batches, unsigned long repeat,
                              unsigned long plen, bool constant);
bool VulkanChannelAffineSwishBatch(float* out, const float* in, const float* scale,
                                   const float* shift, unsigned long count, unsigned long batches,
                                   unsigned long repeat, unsigned long plen, bool constant);
bool VulkanChannelAffineSwishBinaryBatch(float* out, const float* in, const float* scale,
                                         const float* shift, const float* other,
                                         unsigned long count, unsigned long batches,
                                         unsigned long repeat, unsigned long plen,
                                         kernels::BinaryOp op, bool constant, bool constant_other);

// 1x1 convolutions of batch NCHW images: out = weight [cout][cin] x in + bias, then at most
// one activation (hard sigmoid takes alpha and beta); the Add form adds the residual (shaped
// like out) before its ReLU or Swish.
bool VulkanPointwiseConvBatch(float* out, const float* in, const float* weight, const float* bias,
                              unsigned long batch, int cin, int cout, unsigned long hw,
                              bool constant, bool relu, bool swish, bool sigmoid, bool hard_sigmoid,
                              float alpha, float beta, bool hard_swish);
bool VulkanPointwiseConvAddBatch(float* out, const float* in, const float* weight,
                                 const float* bias, const float* residual, unsigned long batch,
                                 int cin, int cout, unsigned long hw, bool constant, bool relu,
                                 bool swish);

// Depthwise convolution of batch NCHW images (weights [channels][k_h][k_w], pads 0 to 255),
// then at most one of ReLU, Swish, HardSwish.
bool VulkanDepthwiseConvBatch(float* out, const float* in, const float* weight, const float* bias,
                              unsigned long batch, int channels, int in_h, int in_w, int out_h,
                              int out_w, int k_h, int k_w, int stride_h, int stride_w, int pad_top,
                              int pad_left, bool constant, bool relu, bool swish, bool hard_swish);

// Direct 2-D convolution of batch NCHW images (weights [cout][cin][k_h][k_w], equal strides),
// then at most one of ReLU, Swish, Sigmoid, HardSwish.
bool VulkanConv2dBatch(float* out, const float* in, const float* weight, const float* bias,
                       unsigned long batch, int cin, int cout, int in_h, int in_w, int out_h,
                       int out_w, int k_h, int k_w, int stride_h, int stride_w, int pad_top,
                       int pad_left, bool constant, bool relu, bool swish, bool sigmoid,
                       bool hard_swish);
// The same over the channel concatenation of 2 to 4 sources (each batch x channels_i x in_h x
// in_w); with max_pool_first the first source is 2x2 max-pooled (stride 1, same size) first.
bool VulkanConcatConvBatch(float* out, const float* const* sources, const int* source_channels,
                           int source_count, const float* weight, const float* bias,
                           unsigned long batch, int cout, int in_h, int in_w, int out_h, int out_w,
                           int k_h, int k_w, int stride_h, int stride_w, int pad_top, int pad_left,
                           bool relu, bool max_pool_first, bool constant);
// Depthwise convolution (no activation) then a 1x1 convolution to cout channels, then GELU when
// asked.
bool VulkanDepthwisePointwiseConvBatch(float* out, const float* in, const float* dw_weight,
                                       const float* dw_bias, const float* pw_weight,
                                       const float* pw_bias, int batch, int cin, int cout, int in_h,
                                       int in_w, int out_h, int out_w, int k_h, int k_w,
                                       int stride_h, int stride_w, int pad_top, int pad_left,
                                       bool constant, bool gelu);
// 2x2 stride-2 transposed convolution (weights [cin][cout][2][2]), plus the residual (shaped
// like out) in the Add form.
bool VulkanConvTranspose2x2Batch(float* out, const float* in, const float* weight,
                                 const float* bias, int batch, int cin, int cout, int in_h,
                                 int in_w, bool constant);
bool VulkanConvTranspose2x2AddBatch(float* out, const float* in, const float* weight,
                                    const float* bias, const float* residual, int batch, int cin,
                                    int cout, int in_h, int in_w, bool constant);

// out (batch x channels x 2h x 2w) = nearest 2x upsampling of low (h x w planes) + skip.
bool VulkanNearestResize2xAddBatch(float* out, const float* low, const float* skip,
                                   unsigned long batch, int channels, int h, int w);

// c (m x n) = a (m x k) * b (k x n) + bias per column (bias may be null); with the constant
// flag, the same b and bias arrays as in the previous call are not copied again.
bool VulkanGemm(float* c, const float* a, const float* b, const float* bias, int m, int k, int n,
                bool constant_weights);
bool VulkanGemmSwish(float* c, const float* a, const float* b, const float* bias, int m, int k,
                     int n, bool constant_weights);

// Per row of a (rows x depth) * w (depth x vocab) + bias: the best class, truncated from the
// device's float, and its softmax probability when the step emits (not the blank 0 and not the
// label of the step before in its sequence of `steps` rows), else 0.
bool VulkanGemmCtcTop1(std::int32_t* labels, float* probs, const float* a, const float* w,
                       const float* bias, int rows, int depth, int vocab, int steps,
                       bool constant_weights);

bool VulkanDepthwiseConvBatchNoSlowerThanCpu(unsigned long batch, int channels, int in_h, int in_w,
                                             int out_h, int out_w, int k_h, int k_w, int stride_h,
                                             int stride_w, int pad_top, int pad_left,
                                             double* gpu_ms, double* cpu_ms, bool unused, bool relu,
                                             bool swish, bool hard_swish);
bool VulkanNearestResize2xAddBatchNoSlowerThanCpu(unsigned long batch, int channels, int h, int w,
                                                  double* gpu_ms, double* cpu_ms);
bool VulkanBinaryNoSlowerThanCpu(unsigned long count, kernels::BinaryOp op, double* gpu_ms,
                                 double* cpu_ms, bool constant);
bool VulkanBinaryChainNoSlowerThanCpu(unsigned long count,
                                      const std::vector<kernels::BinaryOp>& ops, double* gpu_ms,
                                      double* cpu_ms, bool constant);
bool VulkanBinaryChainBatchNoSlowerThanCpu(unsigned long count, unsigned long batches,
                                           const std::vector<kernels::BinaryOp>& ops,
                                           double* gpu_ms, double* cpu_ms, bool constant);
bool VulkanBinaryBroadcastRightChainBatchNoSlowerThanCpu(
    unsigned long count, unsigned long batches, unsigned long repeat, unsigned long right_len,
    const std::vector<kernels::BinaryOp>& ops, double* gpu_ms, double* cpu_ms, bool constant);
bool VulkanChannelAffineBatchNoSlowerThanCpu(unsigned long count, unsigned long batches,
                                             unsigned long repeat, unsigned long plen,
                                             double* gpu_ms, double* cpu_ms, bool unused);
bool VulkanChannelAffineSwishBatchNoSlowerThanCpu(unsigned long count, unsigned long batches,
                                                  unsigned long repeat, unsigned long plen,
                                                  double* gpu_ms, double* cpu_ms, bool unused);
bool VulkanPointwiseConvBatchNoSlowerThanCpu(unsigned long batch, int cin, int cout,
                                             unsigned long hw, double* gpu_ms, double* cpu_ms,
                                             bool unused, bool relu, bool swish, bool sigmoid,
                                             bool hard_sigmoid, float alpha, float beta,
                                             bool hard_swish);
bool VulkanPointwiseConvAddBatchNoSlowerThanCpu(unsigned long batch, int cin, int cout,
                                                unsigned long hw, double* gpu_ms, double* cpu_ms,
                                                bool unused, bool relu, bool swish);
bool VulkanGemmNoSlowerThanCpu(int rows, int depth, int columns, double* gpu_ms, double* cpu_ms,
                               bool constant_weights);
bool VulkanGemmSwishNoSlowerThanCpu(int rows, int depth, int columns, double* gpu_ms,
                                    double* cpu_ms, bool constant_weights);

bool VulkanConv2dBatchNoSlowerThanCpu(unsigned long batch, int cin, int cout, int in_h, int in_w,
                                      int out_h, int out_w, int k_h, int k_w, int stride_h,
                                      int stride_w, int pad_top, int pad_left, double* gpu_ms,
                                      double* cpu_ms, bool unused, bool relu, bool swish,
                                      bool sigmoid, bool hard_swish);
// Batch 1, as the executor calls the concatenated-source convolution.
bool VulkanConcatConvBatchNoSlowerThanCpu(const int* source_channels, int source_count, int cout,
                                          int in_h, int in_w, int out_h, int out_w, int k_h,
                                          int k_w, int stride_h, int stride_w, int pad_top,
                                          int pad_left, double* gpu_ms, double* cpu_ms, bool relu,
                                          bool max_pool_first);
bool VulkanDepthwisePointwiseConvBatchNoSlowerThanCpu(int batch, int cin, int cout, int in_h,
                                                      int in_w, int out_h, int out_w, int k_h,
                                                      int k_w, int stride_h, int stride_w,
                                                      int pad_top, int pad_left, double* gpu_ms,
                                                      double* cpu_ms, bool unused, bool gelu);
bool VulkanConvTranspose2x2BatchNoSlowerThanCpu(int batch, int cin, int cout, int in_h, int in_w,
                                                double* gpu_ms, double* cpu_ms, bool unused);
bool VulkanConvTranspose2x2AddBatchNoSlowerThanCpu(int batch, int cin, int cout, int in_h, int in_w,
                                                   double* gpu_ms, double* cpu_ms, bool unused);

bool VulkanGemmCtcTop1NoSlowerThanCpu(int rows, int depth, int classes, double* gpu_ms,
                                      double* cpu_ms, bool constant_weights);

// "ZUZAR_GPU_ADMIT_MATCHING" (read once): the admission tests admit every operator whose results
// match the CPU's, however slow the device; for trying the offloads on a slow device.
bool GpuAdmissionIgnoresSpeed();

// Result of the runtime's last submission (0 after success; -4 a lost device).
std::int32_t VulkanLastSubmissionResult();

// The device and runtime incarnation that admission verdicts are keyed with: a new device or
// a rebuilt runtime gives a new value.
std::uint64_t VulkanHybridAdmissionContext();

}  // namespace zizir::detail
