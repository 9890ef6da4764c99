// What the model executor uses of the GPU back end. This build has no GPU runtime, so
// every GPU entry point answers "not available" (false) and callers compute on the CPU.
#pragma once

#include <cstdint>
#include <vector>

#include "zizir/backend.h"
#include "zizir/tensor.h"

namespace zizir::detail {

struct VulkanTensorSlot {
    bool valid = false;
    std::uint64_t elements = 0;  // floats
    std::uint64_t buffer = 0;
    std::uint64_t offset = 0;
    std::uint64_t generation = 0;
};

class VulkanTensorArena {
  public:
    VulkanTensorArena() = default;
    ~VulkanTensorArena() = default;
    VulkanTensorArena(const VulkanTensorArena&) = delete;
    VulkanTensorArena& operator=(const VulkanTensorArena&) = delete;

    void Release(VulkanTensorSlot& slot);
    void UnpinForReplay(VulkanTensorSlot& slot);
    bool HasPersistentGraph(std::uint64_t id) const;
    void DropPersistentGraph(std::uint64_t id);
    std::uint64_t generation() const { return generation_; }

  private:
    std::uint64_t generation_ = 0;
};

std::uint64_t VulkanHybridAdmissionContext();
std::int32_t VulkanLastSubmissionResult();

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

bool VulkanConv2dBatch(float* out, const float* x, const float* w, const float* bias,
                       std::uint64_t n, int c, int m, int h, int w_, int oh, int ow, int kh, int kw,
                       int sh, int sw, int pad_top, int pad_left, bool constant_weights, bool relu,
                       bool swish, bool sigmoid, bool hard_swish);
bool VulkanConv2dBatchNoSlowerThanCpu(std::uint64_t n, int c, int m, int h, int w_, int oh, int ow,
                                      int kh, int kw, int sh, int sw, int pad_top, int pad_left,
                                      double* gpu_ms, double* cpu_ms, bool constant_weights,
                                      bool relu, bool swish, bool sigmoid, bool hard_swish);
bool VulkanDepthwiseConvBatch(float* out, const float* x, const float* w, const float* bias,
                              std::uint64_t n, int c, int h, int w_, int oh, int ow, int kh, int kw,
                              int sh, int sw, int pad_top, int pad_left, bool constant_weights,
                              bool relu, bool swish, bool hard_swish);
bool VulkanDepthwiseConvBatchNoSlowerThanCpu(std::uint64_t n, int c, int h, int w_, int oh, int ow,
                                             int kh, int kw, int sh, int sw, int pad_top,
                                             int pad_left, double* gpu_ms, double* cpu_ms,
                                             bool constant_weights, bool relu, bool swish,
                                             bool hard_swish);
bool VulkanDepthwisePointwiseConvBatch(float* out, const float* x, const float* wd, const float* bd,
                                       const float* wp, const float* bp, int n, int c, int cout,
                                       int h, int w_, int oh, int ow, int kh, int kw, int sh,
                                       int sw, int top, int left, bool constant_weights, bool gelu);
bool VulkanDepthwisePointwiseConvBatchNoSlowerThanCpu(int n, int c, int cout, int h, int w_, int oh,
                                                      int ow, int kh, int kw, int sh, int sw,
                                                      int top, int left, double* gpu_ms,
                                                      double* cpu_ms, bool constant_weights,
                                                      bool gelu);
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
bool VulkanConvTranspose2x2AddBatch(float* out, const float* x, const float* w, const float* bias,
                                    const float* residual, int n, int cin, int cout, int h, int w_,
                                    bool constant_weights);
bool VulkanConvTranspose2x2AddBatchNoSlowerThanCpu(int n, int cin, int cout, int h, int w_,
                                                   double* gpu_ms, double* cpu_ms,
                                                   bool constant_weights);
bool VulkanNearestResize2xAddBatch(float* out, const float* x, const float* skip, int n, int c,
                                   int h, int w_);
bool VulkanNearestResize2xAddBatchNoSlowerThanCpu(int n, int c, int h, int w_, double* gpu_ms,
                                                  double* cpu_ms);
bool VulkanGemm(float* c, const float* a, const float* b, const float* bias, int m, int k, int n,
                bool constant_weights);
bool VulkanGemmSwish(float* c, const float* a, const float* b, const float* bias, int m, int k,
                     int n, bool constant_weights);
bool VulkanGemmNoSlowerThanCpu(int m, int k, int n, double* gpu_ms, double* cpu_ms,
                               bool constant_weights);
bool VulkanGemmSwishNoSlowerThanCpu(int m, int k, int n, double* gpu_ms, double* cpu_ms,
                                    bool constant_weights);
bool VulkanGemmCtcTop1(std::int32_t* labels, float* probs, const float* a, const float* w,
                       const float* bias, int rows, int depth, int vocab, int steps,
                       bool constant_weights);
bool VulkanGemmCtcTop1NoSlowerThanCpu(int rows, int depth, int vocab, double* gpu_ms,
                                      double* cpu_ms, bool constant_weights);

}  // namespace zizir::detail
