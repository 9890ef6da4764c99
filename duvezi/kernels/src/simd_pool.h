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

// Max pooling of any window, stride and padding (padding excluded from the window), planes
// [p0, p1). Every output is the lowest float, then each tap inside the image folded in row-major
// order as acc = acc < v ? v : acc (std::max), which the vector maximum max(v, acc) reproduces:
// it answers acc for a NaN v and for equal values.
template <class L>
void MaxPoolBody(float* out, const float* in, int p0, int p1, int H, int W, int OH, int OW, int KH,
                 int KW, int SH, int SW, int PT, int PL) {
    using V = typename L::V;
    constexpr int kW = L::kWidth;
    constexpr float kLowest = -3.40282347e+38f;
    const long plane = static_cast<long>(H) * W;
    const long oplane = static_cast<long>(OH) * OW;
    // Columns whose whole window lies inside the row, and for stride 2 also the element after
    // the last tap (the de-interleaving load reads it).
    const int reach = KW + (SW == 2 ? 1 : 0);
    int ox0 = (PL + SW - 1) / SW;
    int ox1 = W + PL - reach >= 0 ? (W + PL - reach) / SW + 1 : 0;
    if (ox1 > OW) ox1 = OW;
    if (ox0 > ox1) ox0 = ox1;
    const bool vector = SW == 1 || SW == 2;
    for (int p = p0; p < p1; ++p) {
        const float* x = in + p * plane;
        float* o = out + p * oplane;
        for (int oy = 0; oy < OH; ++oy) {
            const int iy0 = oy * SH - PT;
            const int ky0 = iy0 < 0 ? -iy0 : 0;
            const int ky1 = H - iy0 < KH ? H - iy0 : KH;
            float* orow = o + static_cast<long>(oy) * OW;
            auto scalar = [&](int ox) {
                float acc = kLowest;
                for (int ky = ky0; ky < ky1; ++ky) {
                    const float* row = x + static_cast<long>(iy0 + ky) * W;
                    for (int kx = 0; kx < KW; ++kx) {
                        const int ix = ox * SW - PL + kx;
                        if (ix < 0 || ix >= W) continue;
                        acc = acc < row[ix] ? row[ix] : acc;
                    }
                }
                return acc;
            };
            int ox = 0;
            for (; ox < ox0; ++ox)
                orow[ox] = scalar(ox);
            if (vector) {
                for (; ox + kW <= ox1; ox += kW) {
                    V acc = L::Set(kLowest);
                    for (int ky = ky0; ky < ky1; ++ky) {
                        const float* row = x + static_cast<long>(iy0 + ky) * W;
                        for (int kx = 0; kx < KW; ++kx) {
                            const float* src = row + static_cast<long>(ox) * SW - PL + kx;
                            V v;
                            if (SW == 1) {
                                v = L::Load(src);
                            } else {
                                V odd;
                                L::Deinterleave(src, &v, &odd);
                            }
                            acc = L::Max(v, acc);
                        }
                    }
                    L::Store(orow + ox, acc);
                }
            }
            for (; ox < OW; ++ox)
                orow[ox] = scalar(ox);
        }
    }
}

}  // namespace
}  // namespace zizir::detail::kernels
