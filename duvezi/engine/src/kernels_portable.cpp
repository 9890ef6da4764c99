// Builds without the CPU kernel runtime: the same operations in plain code.
#include <xmmintrin.h>

#include <thread>

#include "zizir/detail/geometry.hpp"
#include "zizir/detail/numerics.hpp"

namespace zizir::detail {

void BuildMask(std::uint8_t* mask, const float* prob, std::int32_t H, std::int32_t W,
               float threshold, bool dilate) {
    if (H < 1 || W < 1) return;
    const std::size_t n = static_cast<std::size_t>(H) * W;
    for (std::size_t i = 0; i < n; ++i)
        mask[i] = prob[i] > threshold ? 1 : 0;
    if (!dilate) return;
    // Each set pixel also sets its right, lower and lower-right neighbours; walking
    // backwards lets every read see the undilated value.
    for (std::int32_t y = H - 1; y >= 0; --y) {
        for (std::int32_t x = W - 1; x >= 0; --x) {
            std::uint8_t v = mask[static_cast<std::size_t>(y) * W + x];
            if (x > 0) v |= mask[static_cast<std::size_t>(y) * W + x - 1];
            if (y > 0) {
                v |= mask[static_cast<std::size_t>(y - 1) * W + x];
                if (x > 0) v |= mask[static_cast<std::size_t>(y - 1) * W + x - 1];
            }
            mask[static_cast<std::size_t>(y) * W + x] = v;
        }
    }
}

unsigned EnableFlushDenormals() {
    const unsigned previous = _mm_getcsr();
    _mm_setcsr(previous | 0x8040u);
    return previous;
}

void RestoreFloatMode(unsigned value) {
    _mm_setcsr(value);
}

void SetKernelParallelismCap(std::int32_t) {}

KernelIsaReport KernelIsa() {
    KernelIsaReport r;
    r.flags[0] = 1;
    r.flags[1] = 1;
    const ArgsortIsa isa = DetectArgsortIsa();
    r.flags[3] = isa != ArgsortIsa::scalar ? 1 : 0;
    r.flags[4] = isa == ArgsortIsa::avx512 ? 1 : 0;
    r.name = isa == ArgsortIsa::avx512 ? "avx512" : (isa == ArgsortIsa::avx2 ? "avx2" : "scalar");
    const unsigned hc = std::thread::hardware_concurrency();
    r.threads = hc == 0 ? 1 : static_cast<std::int32_t>(hc);
    return r;
}

bool KernelsUseAvx() {
    return DetectArgsortIsa() != ArgsortIsa::scalar;
}

bool DetectorStemKernel(float*, const float*, const float* const[4], const float* const[4],
                        const std::int32_t[4], std::int32_t, std::int32_t, bool, bool) {
    return false;
}

}  // namespace zizir::detail
