// 2x2 max pooling bodies shared by the AVX2 and AVX-512 sources. The vector maximum returns its
// second operand unless the first is greater, exactly as the scalar a > b ? a : b, so the lanes
// and the scalar columns give the same values (also for signed zeros and NaN).
#pragma once

#include "vector_math.h"

namespace zizir::detail::kernels {
namespace {

inline float PoolMax(float a, float b) {
    return a > b ? a : b;
}

// Output row of width `width` from input rows r0 and r1: column c takes c and min(c + 1, last).
template <class L>
inline void MaxRow(float* o, const float* r0, const float* r1, int width, int W) {
    constexpr int kW = L::kWidth;
    int c = 0;
    for (; c + kW + 1 <= W && c + kW <= width; c += kW) {
        const auto a = L::Max(L::Load(r0 + c), L::Load(r0 + c + 1));
        const auto b = L::Max(L::Load(r1 + c), L::Load(r1 + c + 1));
        L::Store(o + c, L::Max(a, b));
    }
    for (; c < width; ++c) {
        const int c1 = c + 1 < W ? c + 1 : c;
        o[c] = PoolMax(PoolMax(r0[c], r0[c1]), PoolMax(r1[c], r1[c1]));
    }
}

// Stride 1, window clipped at the bottom and right edges; output H x W.
template <class L>
void MaxPoolSameBody(float* out, const float* in, int p0, int p1, int H, int W) {
    const long plane = static_cast<long>(H) * W;
    for (int p = p0; p < p1; ++p) {
        const float* x = in + p * plane;
        float* o = out + p * plane;
        for (int y = 0; y < H; ++y) {
            const float* r0 = x + static_cast<long>(y) * W;
            MaxRow<L>(o + static_cast<long>(y) * W, r0, y + 1 < H ? r0 + W : r0, W, W);
        }
    }
}

// Stride 1 without padding; output (H - 1) x (W - 1).
template <class L>
void MaxPoolValidBody(float* out, const float* in, int p0, int p1, int H, int W) {
    if (H < 2 || W < 2) return;
    const long plane = static_cast<long>(H) * W;
    const long oplane = static_cast<long>(H - 1) * (W - 1);
    for (int p = p0; p < p1; ++p) {
        const float* x = in + p * plane;
        float* o = out + p * oplane;
        for (int y = 0; y + 1 < H; ++y) {
            const float* r0 = x + static_cast<long>(y) * W;
            MaxRow<L>(o + static_cast<long>(y) * (W - 1), r0, r0 + W, W - 1, W);
        }
    }
}

}  // namespace
}  // namespace zizir::detail::kernels
