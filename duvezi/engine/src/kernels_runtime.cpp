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

bool KernelsUseAvx() {
    return kernels::HostHasAvxDetStem();
}

bool DetectorStemKernel(float* out, const float* in, const float* const w[4],
                        const float* const b[4], const std::int32_t c[4], std::int32_t H,
                        std::int32_t W, bool relu1, bool relu2) {
    kernels::DetStemFromNchw(out, in, w[0], b[0], c[0], w[1], b[1], c[1], w[2], b[2], c[2], w[3],
                             b[3], c[3], H, W, relu1, relu2);
    return true;
}

}  // namespace zizir::detail
