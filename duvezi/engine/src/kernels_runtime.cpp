// The pipeline's use of the CPU kernel runtime: detector mask, floating-point mode, the
// per-thread cap on kernel parallelism and the instruction-set report.
#include "zizir/detail/geometry.hpp"
#include "zizir/detail/numerics.hpp"
#include "zizir/kernels/kernels.h"

namespace zizir::detail {

void BuildMask(std::uint8_t* mask, const float* prob, std::int32_t H, std::int32_t W,
               float threshold, bool dilate) {
    kernels::BuildDetectorMask(mask, prob, H, W, threshold, dilate);
}

unsigned EnableFlushDenormals() {
    return kernels::EnableFlushDenormals();
}

void RestoreFloatMode(unsigned value) {
    kernels::RestoreFloatMode(value);
}

void SetKernelParallelismCap(std::int32_t cap) {
    kernels::SetInnerParallelismCap(cap < 0 ? 0 : cap);
}

KernelIsaReport KernelIsa() {
    const kernels::IsaInfo info = kernels::QueryIsa();
    KernelIsaReport r;
    for (int i = 0; i < 6; ++i)
        r.flags[i] = info.flags[i];
    r.name = info.name != nullptr ? info.name : "scalar";
    r.threads = info.threads;
    return r;
}

}  // namespace zizir::detail
