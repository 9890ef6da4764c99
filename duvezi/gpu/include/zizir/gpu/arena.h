// The device tensor arena: a handle to the process-wide pool of GPU buffers, the transfers
// between host and device, graph recording, and every device operator. Operators take slots
// and return false (touching nothing) when a shape or buffer does not qualify; the caller
// then computes another way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zizir::detail {

namespace kernels {
// Element-wise operation code: 0 add, 1 subtract, 2 multiply, 3 divide (any other value
// divides on the device too).
enum class BinaryOp : std::int32_t;
}  // namespace kernels

// Names one pooled device buffer; owns nothing and is released explicitly.
struct VulkanTensorSlot {
    std::uint32_t index = 0;
    std::uint64_t capacity = 0;  // usable elements
    std::uint64_t count = 0;     // elements requested
    bool valid = false;
};

enum class VulkanUnaryOp : std::int32_t {
    Relu = 0,
    Sigmoid = 1,
    Swish = 2,
    HardSigmoid = 3,
    HardSwish = 4,
    Gelu = 5,
    Sqrt = 6,
    Square = 7,
};

// One detected box in page pixels: top-left, bottom-right, mean probability.
struct VulkanDbBox {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0, score = 0;
};

class VulkanTensorArena {
  public:
    VulkanTensorArena();
    ~VulkanTensorArena();
    VulkanTensorArena(VulkanTensorArena&& other) noexcept;
    VulkanTensorArena& operator=(VulkanTensorArena&& other) noexcept;
    VulkanTensorArena(const VulkanTensorArena&) = delete;
    VulkanTensorArena& operator=(const VulkanTensorArena&) = delete;

    // ---- slots and storage ----
    VulkanTensorSlot Acquire(std::size_t count, const char* label = "", bool immutable = false);
    void Release(VulkanTensorSlot& slot);
    void Reset();
    bool ReclaimFreeStorage();
    bool ReclaimFreeTransientStorage();
    bool available() const;
    std::uint64_t generation() const;
    std::size_t capacity_bytes() const;
    std::size_t allocated_bytes() const;
    std::size_t live_bytes() const;

    // ---- host transfers ----
    float* mapped_data(const VulkanTensorSlot& slot);
    const float* mapped_data(const VulkanTensorSlot& slot) const;
    bool Upload(const VulkanTensorSlot& slot, const float* source, std::size_t count);
    bool Download(float* destination, const VulkanTensorSlot& slot, std::size_t count) const;
    bool FlushHostWrites(const VulkanTensorSlot& slot, std::size_t count);

    // ---- recording ----
    bool BeginGraphRecording();
    bool EndGraphRecording(bool submit);
    bool EndGraphSegment();
    bool SubmitGraphSegment();
    void DeferNextStandaloneSubmit();
    bool FlushDeferredStandalone();

    // ---- persistent graphs: recorded once under a key, replayed by resubmission ----
    bool BeginPersistentGraphRecording(std::uint64_t key);
    bool EndPersistentGraphRecording(bool submit);
    bool ReplayPersistentGraph(std::uint64_t key);
    // All graphs in one submission, in the order given.
    bool ReplayPersistentGraphs(const std::uint64_t* keys, int count);
    bool HasPersistentGraph(std::uint64_t key) const;
    bool PersistentGraphRecording() const;
    // A pinned buffer survives Release; unpin, then release, to free it.
    void PinForReplay(const VulkanTensorSlot& slot);
    void UnpinForReplay(const VulkanTensorSlot& slot);
    void DropPersistentGraph(std::uint64_t key);

    // ---- profile (ZUZAR_GPU_PROFILE) ----
    void SetGpuProfileScope(const char* name);
    void SetGpuProfileLabel(const char* name);
    // Writes what the GPU did since the previous report, with the caller's wall time in ms.
    void PrintGpuProfile(double wall_ms);

    // ---- element-wise ----
    bool Copy(const VulkanTensorSlot& src, VulkanTensorSlot& dst, std::size_t count);
    bool BinaryInplace(VulkanTensorSlot& x, const VulkanTensorSlot& y, kernels::BinaryOp op);
    bool BinaryChainInplace(VulkanTensorSlot& x, const std::vector<VulkanTensorSlot>& rights,
                            const std::vector<kernels::BinaryOp>& ops);
    bool BinaryBroadcast(const VulkanTensorSlot& lhs, const VulkanTensorSlot& rhs,
                         VulkanTensorSlot& out, std::size_t batches, std::size_t spatial,
                         std::size_t channels, bool shared, kernels::BinaryOp op);
    bool UnaryInplace(VulkanTensorSlot& x, VulkanUnaryOp op, float alpha, float beta);
    bool ChannelAffineInplace(VulkanTensorSlot& x, const VulkanTensorSlot& scale,
                              const VulkanTensorSlot& bias, std::size_t batches, int channels,
                              std::size_t spatial);
    bool ChannelAffineSwishInplace(VulkanTensorSlot& x, const VulkanTensorSlot& scale,
                                   const VulkanTensorSlot& bias, std::size_t batches, int channels,
                                   std::size_t spatial);
    bool ChannelAffineHardSwishInplace(VulkanTensorSlot& x, const VulkanTensorSlot& scale,
                                       const VulkanTensorSlot& bias, std::size_t batches,
                                       int channels, std::size_t spatial);
    bool Concat(const std::vector<VulkanTensorSlot>& inputs, VulkanTensorSlot& out,
                std::size_t outer, std::size_t inner, const std::vector<std::size_t>& lengths);
    bool NearestResize(const VulkanTensorSlot& in, VulkanTensorSlot& out, std::size_t batches,
                       int channels, int height, int width, int scale_h, int scale_w);

    // ---- rows, layout, reductions ----
    bool LayerNormInplace(VulkanTensorSlot& x, const VulkanTensorSlot& gamma,
                          const VulkanTensorSlot& beta, std::size_t rows, std::size_t cols,
                          float epsilon);
    bool SoftmaxRowsInplace(VulkanTensorSlot& x, std::size_t rows, std::size_t cols);
    bool Transpose4D(const VulkanTensorSlot& in, VulkanTensorSlot& out,
                     const std::array<int, 4>& shape, const std::array<int, 4>& perm);
    bool QkvSplit(const VulkanTensorSlot& x, VulkanTensorSlot& q, VulkanTensorSlot& k,
                  VulkanTensorSlot& v, std::size_t batches, int steps, int heads, int head_dim);
    bool SpatialMean(const VulkanTensorSlot& x, VulkanTensorSlot& out, std::size_t batches,
                     int channels, std::size_t spatial);
    bool SpatialMeanMasked(const VulkanTensorSlot& x, VulkanTensorSlot& out, std::size_t batches,
                           int channels, std::size_t spatial, const VulkanTensorSlot& widths,
                           std::size_t height);
    bool MaskWidth(VulkanTensorSlot& x, const VulkanTensorSlot& widths, std::size_t batches,
                   std::size_t per_batch, std::size_t width, std::size_t min_width);
    bool SqueezeExcitationGate(const VulkanTensorSlot& x, const VulkanTensorSlot& w1,
                               const VulkanTensorSlot& b1, const VulkanTensorSlot& w2,
                               const VulkanTensorSlot& b2, VulkanTensorSlot& out,
                               std::size_t batches, int channels, int reduced, std::size_t spatial,
                               float alpha, float beta, const VulkanTensorSlot* widths,
                               std::size_t height);

    // ---- convolutions ----
    bool PointwiseConv(const VulkanTensorSlot& in, const VulkanTensorSlot& weight,
                       const VulkanTensorSlot& bias, VulkanTensorSlot& out, std::size_t batches,
                       int in_channels, int out_channels, std::size_t spatial, bool relu,
                       bool swish, bool gelu, bool hardswish);
    bool PointwiseConvAdd(const VulkanTensorSlot& in, const VulkanTensorSlot& weight,
                          const VulkanTensorSlot& bias, const VulkanTensorSlot& residual,
                          VulkanTensorSlot& out, std::size_t batches, int in_channels,
                          int out_channels, std::size_t spatial, bool relu, bool swish);
    bool PointwiseConvTail(const VulkanTensorSlot& in, const VulkanTensorSlot& weight,
                           const VulkanTensorSlot& bias, VulkanTensorSlot& out, std::size_t batches,
                           int in_channels, int out_channels, std::size_t spatial);
    bool ExpandGeluProjectAdd(const VulkanTensorSlot& in, const VulkanTensorSlot& expand_weight,
                              const VulkanTensorSlot& biases,
                              const VulkanTensorSlot& project_weight, VulkanTensorSlot& out,
                              std::size_t batches, int channels, int hidden, std::size_t spatial);
    bool DepthwiseConv(const VulkanTensorSlot& in, const VulkanTensorSlot& weight,
                       const VulkanTensorSlot& bias, VulkanTensorSlot& out, std::size_t batches,
                       int channels, int in_h, int in_w, int out_h, int out_w, int kernel_h,
                       int kernel_w, int stride_h, int stride_w, int pad_top, int pad_left,
                       bool relu, bool swish, bool hardswish);
    bool DepthwiseConvScalar(const VulkanTensorSlot& in, const VulkanTensorSlot& weight,
                             const VulkanTensorSlot& bias, VulkanTensorSlot& out,
                             std::size_t batches, int channels, int in_h, int in_w, int out_h,
                             int out_w, int kernel_h, int kernel_w, int stride_h, int stride_w,
                             int pad_top, int pad_left);
    bool DepthwisePointwiseFused(const VulkanTensorSlot& in, const VulkanTensorSlot& dw_weight,
                                 const VulkanTensorSlot& biases, const VulkanTensorSlot& pw_weight,
                                 VulkanTensorSlot& out, std::size_t batches, int channels,
                                 int out_channels, int height, int width, bool gelu);
    bool Conv2d(const VulkanTensorSlot& in, const VulkanTensorSlot& weight,
                const VulkanTensorSlot& bias, VulkanTensorSlot& out, std::size_t batches,
                int in_channels, int out_channels, int in_h, int in_w, int out_h, int out_w,
                int kernel_h, int kernel_w, int stride_h, int stride_w, int pad_top, int pad_left,
                bool relu, bool swish, bool sigmoid, bool hardswish);
    bool ConvTranspose2x2(const VulkanTensorSlot& in, const VulkanTensorSlot& weight,
                          const VulkanTensorSlot& bias, VulkanTensorSlot& out, std::size_t batches,
                          int in_channels, int out_channels, int in_h, int in_w, int activation);
    bool ConvTranspose2x2Chain(const VulkanTensorSlot& in, const VulkanTensorSlot& weight1,
                               const VulkanTensorSlot& bias1, const VulkanTensorSlot& packed2,
                               VulkanTensorSlot& out, std::size_t batches, int in_channels,
                               int mid_channels, int out_channels, int in_h, int in_w);
    bool NearestResize2xAdd(const VulkanTensorSlot& low, const VulkanTensorSlot& skip,
                            VulkanTensorSlot& out, std::size_t batches, int channels, int in_h,
                            int in_w);
    bool Pool2d(const VulkanTensorSlot& in, VulkanTensorSlot& out, std::size_t batches,
                int channels, int in_h, int in_w, int out_h, int out_w, int kernel_h, int kernel_w,
                int stride_h, int stride_w, int pad_top, int pad_left, bool average);

    // ---- matrix products ----
    bool Gemm(const VulkanTensorSlot& a, const VulkanTensorSlot& b, const VulkanTensorSlot* bias,
              VulkanTensorSlot& out, int rows, int depth, int columns, bool swish, int lda);
    bool BatchedGemm(const VulkanTensorSlot& a, const VulkanTensorSlot& b, VulkanTensorSlot& out,
                     std::size_t batches, int rows, int depth, int columns);
    bool GemmCtcTop1(const VulkanTensorSlot& a, const VulkanTensorSlot& b,
                     const VulkanTensorSlot* bias, VulkanTensorSlot& labels,
                     VulkanTensorSlot& scores, int rows, int depth, int classes);

    // ---- image front end, detection post-processing, CTC ----
    bool UploadRgb8(const VulkanTensorSlot& slot, const unsigned char* bytes, std::size_t len);
    int NormSlotFor(bool symmetric, const float* six);
    bool ResizeRgbToNchw(const VulkanTensorSlot& src, VulkanTensorSlot& dst, int source_w,
                         int source_h, int left, int top, int region_w, int region_h, int out_w,
                         int out_h, float scale0, float offset0, float scale1, float offset1,
                         float scale2, float offset2);
    bool ResizeRgbToNchwAt(const VulkanTensorSlot& src, VulkanTensorSlot& dst,
                           std::size_t dst_offset, int source_w, int source_h, int left, int top,
                           int region_w, int region_h, int out_w, int out_h, float scale0,
                           float offset0, float scale1, float offset1, float scale2, float offset2,
                           int content_w);
    bool ResizeRgbBatchToNchw(const VulkanTensorSlot& src, VulkanTensorSlot& dst, int batches,
                              int source_w, int source_h, int out_w, int out_h);
    bool DbPostprocess(const VulkanTensorSlot& prob, std::size_t offset, int map_h, int map_w,
                       int page_w, int page_h, float threshold, float box_threshold,
                       float unclip_ratio, std::vector<VulkanDbBox>& boxes, bool dilate);
    bool ThresholdToMask(const VulkanTensorSlot& prob, unsigned char* mask, std::size_t len,
                         float threshold);
    bool CtcTop1Into(const VulkanTensorSlot& logits, VulkanTensorSlot& labels,
                     VulkanTensorSlot& scores, int batches, int steps, int classes, bool softmax);
    bool CtcTop1(const VulkanTensorSlot& logits, int* labels, float* scores, int batches, int steps,
                 int classes, bool softmax);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace zizir::detail
