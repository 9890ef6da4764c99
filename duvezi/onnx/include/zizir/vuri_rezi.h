// The OCR engine's ONNX model executor: one object per model file, run many times.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "zizir/backend.h"
#include "zizir/tensor.h"
#include "zizir/vulkan_backend.h"

namespace zizir::detail {

class VuriRezi {
  public:
    struct Impl;

    struct CtcTop1Output {
        std::int32_t batch = 0;
        std::int32_t steps = 0;
        std::vector<std::int32_t> labels;
        std::vector<float> probs;
        std::vector<std::uint64_t> row_offsets;
        std::vector<std::int32_t> row_lengths;
    };

    // A device-resident tensor of the GPU back end.
    struct GpuTensor {
        VulkanTensorSlot slot;
        std::vector<std::int64_t> shape;
    };

    // What the GPU back end reads of a detector's first convolution(s).
    struct HybridRgbStem {
        const float* weights = nullptr;
        const float* bias = nullptr;
        std::int32_t out_channels = 0;
        std::int32_t kernel = 0;
        std::int32_t stride = 0;
        std::int32_t pad = 0;
        bool relu = false;
        std::string output;
    };
    struct HybridRgbStemChain {
        HybridRgbStem convs[4];
        std::string output;
        std::vector<std::string> replaced;
    };

    // Reads, lowers and prepares the model; failures throw ("zuzar ONNX: ...").
    VuriRezi(const std::string& model_path, Backend backend);
    ~VuriRezi();
    VuriRezi(const VuriRezi&) = default;
    VuriRezi& operator=(const VuriRezi&) = default;
    VuriRezi(VuriRezi&&) noexcept = default;
    VuriRezi& operator=(VuriRezi&&) noexcept = default;

    std::unordered_map<std::string, Tensor> Run(
        std::unordered_map<std::string, Tensor> inputs) const;
    CtcTop1Output RunCtcTop1(std::unordered_map<std::string, Tensor> inputs) const;

    const std::vector<std::string>& outputs() const;
    bool SupportsGpuOnly() const;
    std::uint64_t GpuImmutableBytes() const;
    VulkanTensorArena& gpu_arena() const;
    void ReleaseGpuConstants() const;

    // GPU-only runs: the whole graph on the device arena; false when the device is missing or
    // failed (device inputs are then released).
    bool RunGpuOnly(std::unordered_map<std::string, Tensor> inputs,
                    std::unordered_map<std::string, Tensor>& outputs) const;
    bool RunGpuOnlyDevice(const std::unordered_map<std::string, GpuTensor>& inputs,
                          std::unordered_map<std::string, GpuTensor>& outputs) const;
    bool RunGpuOnlyCtcTop1(const std::unordered_map<std::string, GpuTensor>& inputs,
                           CtcTop1Output& out) const;
    // The same from host inputs (what RunCtcTop1 does on the gpu_only back end).
    bool RunGpuOnlyHostCtcTop1(std::unordered_map<std::string, Tensor> inputs,
                               CtcTop1Output& out) const;
    // Best class and its probability per step of [batch, steps, classes] logits, as the CPU
    // recogniser reports them; false for another shape.
    static bool CtcTop1FromLogits(const Tensor& logits, CtcTop1Output& out);
    bool DetectorRgbStem(HybridRgbStem& out) const;
    bool DetectorRgbStemChain(HybridRgbStemChain& out) const;

    VulkanTensorSlot PeekGpuReplayInput(const std::vector<std::int64_t>& shape, bool ctc) const;
    VulkanTensorSlot PeekGpuReplayRgb(const std::vector<std::int64_t>& shape, std::int32_t width,
                                      std::int32_t height) const;

    // The shared model state (graph, tables, GPU state).
    const std::shared_ptr<Impl>& impl() const { return impl_; }

  private:
    std::shared_ptr<Impl> impl_;
};

// Per-shape GPU admission keys, mixed with the GPU device and benchmark switches.
std::uint64_t HybridAdmissionContext();
std::uint64_t WithHybridAdmissionContext(std::uint64_t shape_key);

// Raw float dump of a tensor to the file "ZUZAR_DUMP_TENSOR_FILE" names.
void DumpTensorFile(const Tensor& tensor);

}  // namespace zizir::detail
