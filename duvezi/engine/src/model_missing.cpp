// Builds without the ONNX graph executor cannot open models.
#include "zizir/detail/model.hpp"

namespace zizir::detail {

std::unique_ptr<Model> OpenExecutorModel(const std::string& path, Backend) {
    zizir::Fail("cannot open model " + path
                + ": the ONNX graph executor is not part of this build");
}

// Without the executor there is no GPU back end either.
std::int32_t VulkanLastSubmissionResult() {
    return 0;
}

}  // namespace zizir::detail
