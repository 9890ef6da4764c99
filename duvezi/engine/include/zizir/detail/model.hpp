// The engine's view of one opened model graph. The production implementation wraps the
// ONNX graph executor; tests may supply their own small graphs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zizir/ocr.hpp"

namespace zizir::detail {

struct HostTensor {
    std::vector<std::int64_t> shape;
    std::vector<float> data;

    HostTensor() = default;
    explicit HostTensor(std::vector<std::int64_t> s);
};

// Arg-max label and its probability per row and time step (dense or ragged rows).
struct CtcTop1Rows {
    std::int32_t batch = 0;
    std::int32_t steps = 0;
    std::vector<std::int32_t> labels;
    std::vector<float> probs;
    std::vector<std::uint64_t> row_offsets;
    std::vector<std::int32_t> row_lengths;
};

using TensorMap = std::map<std::string, HostTensor>;

// The detector's first layers as the executor describes them: a 3 x 3 stride-2
// convolution, two 2 x 2 convolutions, a 2 x 2 max pooling of the first convolution's
// output and a convolution over the concatenation of both branches.
struct StemConv {
    const float* weights = nullptr;
    const float* bias = nullptr;
    std::int32_t out_channels = 0;
    std::int32_t kernel = 0;
    std::int32_t stride = 0;
    std::int32_t pad = 0;
    bool relu = false;
    std::string output;
};
struct StemChain {
    StemConv convs[4];
    std::string output;
    std::vector<std::string> replaced;
};

class Model {
  public:
    virtual ~Model() = default;
    // Output names in model order.
    virtual const std::vector<std::string>& outputs() const = 0;
    // Every output of the graph, in model order.
    virtual std::vector<std::pair<std::string, HostTensor>> Run(const TensorMap& inputs) = 0;
    virtual CtcTop1Rows RunCtcTop1(const TensorMap& inputs) = 0;
    virtual bool SupportsGpuOnly() const { return false; }
    // False when the graph does not start with the stem chain.
    virtual bool DetectorStemChain(StemChain&) const { return false; }
    virtual std::uint64_t GpuImmutableBytes() const { return 0; }
};

// Opens a model file for a back end; throws on any failure.
std::unique_ptr<Model> OpenModel(const std::string& path, Backend backend);

// Replaces how models are opened (nullptr restores the executor); for tests.
using ModelOpener = std::unique_ptr<Model> (*)(const std::string& path, Backend backend);
void SetModelOpener(ModelOpener opener);

}  // namespace zizir::detail
