// Numeric helpers of the pipeline: argsort, CTC decoding, pixel helpers, batch plans
// and the indexed executor.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "zizir/ocr.hpp"

namespace zizir::detail::host {
struct CpuFeatures;
}

namespace zizir::detail {

// ---- argsort ----
enum class ArgsortIsa : int { scalar = 0, avx2 = 1, avx512 = 2 };
ArgsortIsa NumpyArgsortIsa();
void NumpyArgsort(const double* keys, std::size_t n, std::uint64_t* out);
void NumpyArgsort(const double* keys, std::size_t n, std::uint64_t* out, ArgsortIsa isa);
void NumpyArgsortScalar(const double* keys, std::size_t n, std::uint64_t* out);
void NumpyArgsortAvx2(const double* keys, std::size_t n, std::uint64_t* out);
void NumpyArgsortAvx512(const double* keys, std::size_t n, std::uint64_t* out);
// The sort's instruction set from the processor's features (the tree's one probe).
ArgsortIsa ArgsortIsaFor(const host::CpuFeatures& features);
ArgsortIsa DetectArgsortIsa();

// ---- CTC decoding ----
// Rows of arg-max labels and their probabilities, dense or ragged.
struct CtcView {
    std::int32_t batch = 0;
    std::int32_t steps = 0;
    std::span<const std::int32_t> labels;
    std::span<const float> probs;
    std::span<const std::uint64_t> row_offsets;
    std::span<const std::int32_t> row_lengths;
};
template <class Out>
CtcView ViewOf(const Out& o) {
    return CtcView{o.batch,
                   o.steps,
                   {o.labels.data(), o.labels.size()},
                   {o.probs.data(), o.probs.size()},
                   {o.row_offsets.data(), o.row_offsets.size()},
                   {o.row_lengths.data(), o.row_lengths.size()}};
}
struct DecodedLine {
    std::string text;
    float score = 0.0f;
};
DecodedLine DecodeCTC(const CtcView& out, std::uint64_t row, const std::vector<std::string>& dict);
std::int32_t DecodeCTCChars(const CtcView& out, std::uint64_t row,
                            std::vector<std::int32_t>& positions, std::vector<float>& scores);
std::optional<std::uint64_t> TraceOcrCropResult();
std::optional<std::uint64_t> ParseTraceIndex(const char* text);

// ---- pixel helpers ----
namespace cvc {
void ResizeLinear8u(const std::uint8_t* src, std::int32_t src_w, std::int32_t src_h,
                    std::size_t src_step, std::int32_t channels, std::uint8_t* dst,
                    std::int32_t dst_w, std::int32_t dst_h, std::size_t dst_step);
void RotateCropImage(const std::uint8_t* image, std::int32_t width, std::int32_t height,
                     const float quad[8], std::vector<std::uint8_t>& out, std::int32_t& out_w,
                     std::int32_t& out_h);
struct CubicRow {
    const std::uint8_t* pixels;
    std::int32_t width;
    std::int32_t height;
    std::size_t stride;
};
void BicubicRowScalar(const CubicRow& src, const float* xs, const float* ys, std::int32_t count,
                      std::uint8_t* out);
// Same bytes as the scalar row; only for processors with AVX2 and FMA.
void BicubicRowAvx2(const CubicRow& src, const float* xs, const float* ys, std::int32_t count,
                    std::uint8_t* out);
// Bicubic resize of a 3-channel image (pixel centres aligned, edges replicated).
void ResizeCubic8u(const std::uint8_t* src, std::int32_t src_w, std::int32_t src_h,
                   std::size_t src_step, std::uint8_t* dst, std::int32_t dst_w, std::int32_t dst_h,
                   std::size_t dst_step);
std::int32_t RecResizedWidth(std::int32_t w, std::int32_t h, std::int32_t H, std::int32_t W);
std::int32_t RecBatchWidth(const std::int32_t* widths, const std::int32_t* heights,
                           std::size_t count, std::int32_t H, std::int32_t W);
std::array<float, 256> RecNormalizeTable(float mean, float std);
std::array<float, 256> DetNormalizeTable(float mean, float std);
}  // namespace cvc

// Detector input size (W, H) for an image under the options' side rule.
std::pair<std::int32_t, std::int32_t> DetInputSize(std::int32_t w, std::int32_t h,
                                                   const Options& options);
void WriteDetInput(float* dst, const Image& image, std::int32_t W, std::int32_t H,
                   const Options& options);

// ---- recognition batch planning ----
struct Batch {
    std::int32_t width = 0;
    std::uint64_t members = 0;
    std::uint64_t count = 0;
    double ratio = 0.0;
};
struct RecPlanSettings {
    std::int32_t rec_height = 48;
    std::int32_t rec_max_width = 3200;
    std::int32_t rec_batch = 4;
    bool fast = false;
    std::int32_t align = 32;
    bool crop_boxes = true;
    bool no_min = false;
};
struct RecPlan {
    std::vector<std::uint64_t> order;
    std::vector<Batch> batches;
};
std::vector<std::uint64_t> BaseOrder(const std::vector<std::int32_t>& w,
                                     const std::vector<std::int32_t>& h);
RecPlan PlanRecognition(const std::vector<std::int32_t>& w, const std::vector<std::int32_t>& h,
                        const RecPlanSettings& settings, const RecOrderFn& rec_order);
// Longest-processing-time placement matching the executor's static chunks.
std::vector<Batch> AssignWorkers(const std::vector<Batch>& batches, std::int32_t k);
bool RecFastFromEnv(bool option);
std::int32_t RecWidthAlignFromEnv();
bool ParseRecFast(const char* value, bool option);
std::int32_t ParseRecWidthAlign(const char* disable, const char* value);

// ---- indexed executor ----
class PersistentIndexExecutor {
  public:
    explicit PersistentIndexExecutor(std::int32_t n);
    ~PersistentIndexExecutor();
    void Run(std::int32_t count, std::int32_t max_workers,
             const std::function<void(std::int32_t, std::int32_t)>& range_fn);
    std::int32_t pool_size() const { return pool_size_; }

  private:
    void WorkerLoop(std::int32_t k);

    std::int32_t pool_size_;
    std::vector<std::thread> workers_;
    std::mutex run_mutex_;
    std::mutex state_mutex_;
    std::condition_variable vozu_cv_;
    std::condition_variable done_cv_;
    std::function<void(std::int32_t, std::int32_t)> job_;
    std::uint64_t generation_ = 0;
    std::int32_t total_ = 0;
    std::int32_t chunk_ = 0;
    std::int32_t active_ = 0;
    std::int32_t pending_ = 0;
    bool stopping_ = false;
};
std::int32_t IndexPoolSize(unsigned hardware);
PersistentIndexExecutor& IndexExecutor();
void RunIndexed(std::uint64_t count, std::uint64_t max_workers,
                const std::function<void(std::uint64_t)>& fn);

// Floating-point mode of the calling thread.
unsigned EnableFlushDenormals();
void RestoreFloatMode(unsigned value);
// Caps the kernel-pool threads that kernels started from the calling thread may use.
void SetKernelParallelismCap(std::int32_t cap);
struct KernelIsaReport {
    std::uint8_t flags[6] = {0, 0, 0, 0, 0, 0};
    std::string name = "scalar";
    std::int32_t threads = 1;
};
KernelIsaReport KernelIsa();
// True when the kernel runtime may use its AVX2 or AVX-512 kernels on this processor.
bool KernelsUseAvx();
// The detector stem on the CPU kernels; false when this build has no stem kernel.
bool DetectorStemKernel(float* out, const float* in, const float* const w[4],
                        const float* const b[4], const std::int32_t channels[4], std::int32_t H,
                        std::int32_t W, bool relu1, bool relu2);

// ---- word boxes ----
std::vector<Word> WordBoxesAt(const Result& result, const float line_box[4][2], bool per_char);
double PyRound(double x, int n);
double NpPairwiseSum(const double* v, std::size_t n);

}  // namespace zizir::detail
