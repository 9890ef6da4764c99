// Depthwise convolution bodies shared by the AVX2 and AVX-512 sources. Every output starts from
// the bias and adds its taps in row-major kernel order with one fused multiply-add each,
// skipping taps outside the image, so vector blocks, scalar columns, border and interior rows
// all give the same value for a pixel.
#pragma once

#include <cmath>

#include "vector_math.h"

namespace zizir::detail::kernels {
namespace {

// One output pixel with row and column tests.
inline float DwPixel(const float* x, const float* w, float b, int H, int W, int KH, int KW, int iy0,
                     int ix0) {
    float acc = b;
    for (int i = 0; i < KH; ++i) {
        const int iy = iy0 + i;
        if (iy < 0 || iy >= H) continue;
        for (int j = 0; j < KW; ++j) {
            const int ix = ix0 + j;
            if (ix < 0 || ix >= W) continue;
            acc = Fmaf(w[i * KW + j], x[static_cast<long>(iy) * W + ix], acc);
        }
    }
    return acc;
}

// Stride 1 in both directions, any kernel size and padding, channels [c0, c1).
template <class L>
void DepthwiseStride1Body(float* out, const float* in, const float* weights, const float* bias,
                          int c0, int c1, int H, int W, int OH, int OW, int KH, int KW, int PT,
                          int PL) {
    if (c0 >= c1 || OH <= 0) return;
    constexpr int kW = L::kWidth;
    const long in_plane = static_cast<long>(H) * W;
    const long out_plane = static_cast<long>(OH) * OW;
    for (int c = c0; c < c1; ++c) {
        const float b = bias != nullptr ? bias[c] : 0.0f;
        const float* x = in + c * in_plane;
        float* o = out + c * out_plane;
        if (KH <= 0 || KW <= 0) {
            for (long i = 0; i < out_plane; ++i)
                o[i] = b;
            continue;
        }
        const float* w = weights + static_cast<long>(c) * KH * KW;
        const int x_end = W - KW + PL + 1 < OW ? W - KW + PL + 1 : OW;
        const int left = PL < OW ? PL : OW;
        const typename L::V vb = L::Set(b);
        for (int oy = 0; oy < OH; ++oy) {
            float* orow = o + static_cast<long>(oy) * OW;
            const int iy0 = oy - PT;
            int ox = 0;
            for (; ox < left; ++ox)
                orow[ox] = DwPixel(x, w, b, H, W, KH, KW, iy0, ox - PL);
            ox = PL > 0 ? PL : 0;
            if (ox < left) ox = left;
            const int i0 = iy0 < 0 ? -iy0 : 0;
            const int i1 = H - iy0 < KH ? H - iy0 : KH;
            for (; ox + kW <= x_end; ox += kW) {
                auto acc = vb;
                for (int i = i0; i < i1; ++i) {
                    const float* xr = x + static_cast<long>(iy0 + i) * W + (ox - PL);
                    const float* wr = w + i * KW;
                    for (int j = 0; j < KW; ++j)
                        acc = L::Fma(L::Set(wr[j]), L::Load(xr + j), acc);
                }
                L::Store(orow + ox, acc);
            }
            if constexpr (kW > 8) {
                // A last half-width block before the scalar columns (the same chain).
                for (; ox + 8 <= x_end; ox += 8) {
                    __m256 acc = _mm256_set1_ps(b);
                    for (int i = i0; i < i1; ++i) {
                        const float* xr = x + static_cast<long>(iy0 + i) * W + (ox - PL);
                        const float* wr = w + i * KW;
                        for (int j = 0; j < KW; ++j)
                            acc = _mm256_fmadd_ps(_mm256_set1_ps(wr[j]), _mm256_loadu_ps(xr + j),
                                                  acc);
                    }
                    _mm256_storeu_ps(orow + ox, acc);
                }
            }
            for (; ox < OW; ++ox)
                orow[ox] = DwPixel(x, w, b, H, W, KH, KW, iy0, ox - PL);
        }
    }
}

// 3x3, stride 2 down the height and 1 across, padding 1 at the top and the left; needs OW <= W.
template <class L>
void Depthwise3x3Stride2x1Body(float* out, const float* in, const float* weights, const float* bias,
                               int c0, int c1, int H, int W, int OH, int OW) {
    if (OW <= 0 || OH <= 0 || out == nullptr || in == nullptr || weights == nullptr || c0 >= c1) {
        return;
    }
    constexpr int kW = L::kWidth;
    const long in_plane = static_cast<long>(H) * W;
    const long out_plane = static_cast<long>(OH) * OW;
    for (int c = c0; c < c1; ++c) {
        const float b = bias != nullptr ? bias[c] : 0.0f;
        const float* x = in + c * in_plane;
        const float* w = weights + 9L * c;
        float* o = out + c * out_plane;
        for (int oy = 0; oy < OH; ++oy) {
            float* orow = o + static_cast<long>(oy) * OW;
            const float* rows[3];
            const float* taps[3];
            int valid = 0;
            const int r[3] = {2 * oy - 1, 2 * oy, 2 * oy + 1};
            for (int k = 0; k < 3; ++k) {
                if (r[k] >= 0 && r[k] < H) {
                    rows[valid] = x + static_cast<long>(r[k]) * W;
                    taps[valid] = w + 3 * k;
                    ++valid;
                }
            }
            auto scalar = [&](int ox) {
                float acc = b;
                for (int k = 0; k < valid; ++k) {
                    for (int j = 0; j < 3; ++j) {
                        const int ix = ox - 1 + j;
                        if (ix < 0 || ix >= W) continue;
                        acc = Fmaf(taps[k][j], rows[k][ix], acc);
                    }
                }
                return acc;
            };
            orow[0] = scalar(0);
            int ox = 1;
            const int block_end = OW - 1 > 1 ? OW - 1 : 1;
            for (; ox + kW <= block_end; ox += kW) {
                auto acc = L::Set(b);
                for (int k = 0; k < valid; ++k) {
                    acc = L::Fma(L::Set(taps[k][0]), L::Load(rows[k] + ox - 1), acc);
                    acc = L::Fma(L::Set(taps[k][1]), L::Load(rows[k] + ox), acc);
                    acc = L::Fma(L::Set(taps[k][2]), L::Load(rows[k] + ox + 1), acc);
                }
                L::Store(orow + ox, acc);
            }
            for (; ox < OW; ++ox)
                orow[ox] = scalar(ox);
        }
    }
}

}  // namespace
}  // namespace zizir::detail::kernels
