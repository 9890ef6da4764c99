// Models opened through the ONNX graph executor.
#include <unordered_map>

#include "zizir/backend.h"
#include "zizir/detail/model.hpp"
#include "zizir/vuri_rezi.h"

namespace zizir::detail {
namespace {

class ExecutorModel final : public Model {
  public:
    ExecutorModel(const std::string& path, Backend backend) : rezi_(path, backend) {}

    const std::vector<std::string>& outputs() const override { return rezi_.outputs(); }

    std::vector<std::pair<std::string, HostTensor>> Run(const TensorMap& inputs) override {
        auto out = rezi_.Run(Convert(inputs));
        std::vector<std::pair<std::string, HostTensor>> result;
        for (const auto& name : rezi_.outputs()) {
            auto it = out.find(name);
            if (it == out.end()) continue;
            HostTensor t;
            t.shape = it->second.shape;
            t.data.assign(it->second.data.begin(), it->second.data.end());
            result.emplace_back(name, std::move(t));
        }
        return result;
    }

    CtcTop1Rows RunCtcTop1(const TensorMap& inputs) override {
        auto o = rezi_.RunCtcTop1(Convert(inputs));
        CtcTop1Rows r;
        r.batch = o.batch;
        r.steps = o.steps;
        r.labels = std::move(o.labels);
        r.probs = std::move(o.probs);
        r.row_offsets = std::move(o.row_offsets);
        r.row_lengths = std::move(o.row_lengths);
        return r;
    }

    bool SupportsGpuOnly() const override { return rezi_.SupportsGpuOnly(); }
    bool DetectorStemChain(StemChain& out) const override {
        VuriRezi::HybridRgbStemChain chain;
        if (!rezi_.DetectorRgbStemChain(chain)) return false;
        for (int i = 0; i < 4; ++i) {
            const auto& c = chain.convs[i];
            out.convs[i] = StemConv{c.weights, c.bias, c.out_channels, c.kernel,
                                    c.stride,  c.pad,  c.relu,         c.output};
        }
        out.output = chain.output;
        out.replaced = chain.replaced;
        return true;
    }
    std::uint64_t GpuImmutableBytes() const override { return rezi_.GpuImmutableBytes(); }

  private:
    static std::unordered_map<std::string, Tensor> Convert(const TensorMap& inputs) {
        std::unordered_map<std::string, Tensor> in;
        for (const auto& [name, t] : inputs)
            in.emplace(name, Tensor(t.shape, t.data));
        return in;
    }

    VuriRezi rezi_;
};

}  // namespace

std::unique_ptr<Model> OpenExecutorModel(const std::string& path, Backend backend) {
    return std::make_unique<ExecutorModel>(path, backend);
}

}  // namespace zizir::detail
