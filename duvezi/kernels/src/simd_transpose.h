// The 2x2 stride-2 transposed convolution shared by the AVX2 and AVX-512 sources. A register
// tile holds four output channels by the four kernel taps for one vector of input pixels: each
// input load feeds sixteen fused multiply-adds, and the taps of a kernel row are interleaved
// into the two output columns of each pixel as they are stored. Every output is its bias
// followed by one fused multiply-add per input channel in ascending order.
#pragma once

#include <vector>

#include "vector_math.h"

namespace zizir::detail::kernels {
namespace {

template <class L>
inline void StorePairs(float* dst, typename L::V even, typename L::V odd, int pixels, bool relu) {
    using V = typename L::V;
    constexpr int kW = L::kWidth;
    if (relu) {
        even = L::Max(even, L::Zero());
        odd = L::Max(odd, L::Zero());
    }
    V lo, hi;
    L::Interleave(even, odd, &lo, &hi);
    const int n = 2 * pixels;  // outputs of this row segment
    if (n >= 2 * kW) {
        L::Store(dst, lo);
        L::Store(dst + kW, hi);
    } else if (n > kW) {
        L::Store(dst, lo);
        L::StoreFirst(dst + kW, hi, n - kW);
    } else {
        L::StoreFirst(dst, lo, n);
    }
}

// Output channels [co0, co1) and input rows [row0, row1) of one image.
template <class L>
void ConvTranspose2x2Body(float* out, const float* in, const float* weight, const float* bias,
                          int co0, int co1, int Cin, int Cout, int H, int W, int row0, int row1,
                          bool relu) {
    using V = typename L::V;
    constexpr int kW = L::kWidth;
    if (co0 >= co1 || row0 >= row1 || W <= 0) return;
    const long in_plane = static_cast<long>(H) * W;
    const long out_plane = 4 * in_plane;
    const long ow = 2L * W;
    thread_local std::vector<float> packed;
    if (packed.size() < static_cast<std::size_t>(Cin) * 16) packed.resize(16L * Cin);
    for (int g = co0; g < co1; g += 4) {
        const int count = co1 - g < 4 ? co1 - g : 4;
        // wp[ci][j][k]: channel g + j, tap k; zero for channels past the range.
        float* wp = packed.data();
        for (int ci = 0; ci < Cin; ++ci) {
            for (int j = 0; j < 4; ++j) {
                for (int k = 0; k < 4; ++k) {
                    wp[ci * 16 + j * 4 + k] =
                        j < count ? weight[(static_cast<long>(ci) * Cout + g + j) * 4 + k] : 0.0f;
                }
            }
        }
        V vb[4];
        for (int j = 0; j < 4; ++j)
            vb[j] = L::Set(j < count && bias != nullptr ? bias[g + j] : 0.0f);
        for (int y = row0; y < row1; ++y) {
            for (int x = 0; x < W; x += kW) {
                const int pixels = W - x < kW ? W - x : kW;
                V acc[4][4];
                for (int j = 0; j < 4; ++j)
                    for (int k = 0; k < 4; ++k)
                        acc[j][k] = vb[j];
                const float* src = in + static_cast<long>(y) * W + x;
                if (pixels == kW) {
                    for (int ci = 0; ci < Cin; ++ci) {
                        const V xv = L::Load(src + ci * in_plane);
                        const float* w = wp + ci * 16;
                        for (int j = 0; j < 4; ++j)
                            for (int k = 0; k < 4; ++k)
                                acc[j][k] = L::Fma(L::Set(w[j * 4 + k]), xv, acc[j][k]);
                    }
                } else {
                    alignas(64) float tail[kW];
                    for (int ci = 0; ci < Cin; ++ci) {
                        const float* s = src + ci * in_plane;
                        for (int i = 0; i < kW; ++i)
                            tail[i] = i < pixels ? s[i] : 0.0f;
                        const V xv = L::Load(tail);
                        const float* w = wp + ci * 16;
                        for (int j = 0; j < 4; ++j)
                            for (int k = 0; k < 4; ++k)
                                acc[j][k] = L::Fma(L::Set(w[j * 4 + k]), xv, acc[j][k]);
                    }
                }
                for (int j = 0; j < count; ++j) {
                    float* o = out + (g + j) * out_plane + 2L * y * ow + 2L * x;
                    StorePairs<L>(o, acc[j][0], acc[j][1], pixels, relu);
                    StorePairs<L>(o + ow, acc[j][2], acc[j][3], pixels, relu);
                }
            }
        }
    }
}

}  // namespace
}  // namespace zizir::detail::kernels
