// Detector probability map to the binary text mask, with the optional 2x2 dilation.
#include <cstdint>
#include <cstring>
#include <vector>

#include "avx_kernels.h"
#include "internal.h"
#include "isa_tables.h"
#include "zizir/kernels/kernels.h"

namespace zizir::detail::kernels {

namespace {

void ThresholdRows(std::uint8_t* mask, const float* prob, int W, int r0, int r1, float threshold) {
    for (std::int64_t i = static_cast<std::int64_t>(r0) * W; i < static_cast<std::int64_t>(r1) * W;
         ++i) {
        mask[i] = prob[i] > threshold ? 1 : 0;
    }
}

}  // namespace

void BuildDetectorMask(std::uint8_t* mask, const float* prob, int H, int W, float threshold,
                       bool dilate) {
    if (mask == nullptr || prob == nullptr || H <= 0 || W <= 0) return;
    const std::int64_t pixels = static_cast<std::int64_t>(H) * W;
    static const bool simd = !internal::EnvSet("ZUZAR_DISABLE_DB_MASK_SIMD");
    auto rows = ThresholdRows;
    if (const VectorKernels* v = ChosenVectorKernelsFor(W); simd && v != nullptr)
        rows = v->threshold_rows;
    const bool vector = rows != ThresholdRows;
    if (H >= 32 && (vector || pixels >= 1000000)) {
        internal::ParallelFor(H, [&](int r0, int r1) { rows(mask, prob, W, r0, r1, threshold); });
    } else {
        rows(mask, prob, W, 0, H, threshold);
    }
    if (!dilate) return;
    std::vector<std::uint8_t> horizontal(static_cast<std::size_t>(pixels), 0);
    std::vector<std::uint8_t> vertical(static_cast<std::size_t>(pixels), 0);
    if (simd && HasAvx2() && W >= 16) {
        auto pass = [&](auto kernel, std::uint8_t* dst, const std::uint8_t* src) {
            if (H >= 32) {
                internal::ParallelFor(H, [&](int r0, int r1) { kernel(dst, src, W, r0, r1); });
            } else {
                kernel(dst, src, W, 0, H);
            }
        };
        pass(Avx2HorizontalOrLeft, horizontal.data(), mask);
        pass(Avx2VerticalOr, vertical.data(), horizontal.data());
        std::memcpy(mask, vertical.data(), static_cast<std::size_t>(pixels));
        return;
    }
    for (int y = 0; y < H; ++y) {
        const std::uint8_t* src = mask + static_cast<std::int64_t>(y) * W;
        std::uint8_t* dst = horizontal.data() + static_cast<std::int64_t>(y) * W;
        dst[0] = src[0];
        for (int x = 1; x < W; ++x)
            dst[x] = src[x - 1] | src[x];
    }
    std::memcpy(vertical.data(), horizontal.data(), static_cast<std::size_t>(W));
    for (int y = 1; y < H; ++y) {
        const std::uint8_t* above = horizontal.data() + static_cast<std::int64_t>(y - 1) * W;
        const std::uint8_t* here = horizontal.data() + static_cast<std::int64_t>(y) * W;
        std::uint8_t* dst = vertical.data() + static_cast<std::int64_t>(y) * W;
        for (int x = 0; x < W; ++x)
            dst[x] = above[x] | here[x];
    }
    std::memcpy(mask, vertical.data(), static_cast<std::size_t>(pixels));
}

}  // namespace zizir::detail::kernels
