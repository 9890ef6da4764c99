// Depthwise convolution bodies shared by the AVX2 and AVX-512 sources. Every output starts from
// the bias and adds its taps in row-major kernel order with one fused multiply-add each,
// skipping taps outside the image, so vector blocks, scalar columns, border and interior rows
// all give the same value for a pixel.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "phase_planes.h"
#include "simd_direct_conv.h"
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
// Loop forms of the 16-lane kernel; every form gives the same values (the same chain per pixel).
struct DwStride1Forms {
    // An output row whose taps all lie inside the input rows ends its interior columns with one
    // masked block instead of the half block and single columns.
    bool mask_tail = false;
    // A 5x5 kernel runs a row loop with the kernel width fixed at compile time...
    bool unroll5 = false;
    // ...taking 32 columns per step while 32 remain, then 16.
    bool x32 = false;
};

// The vector blocks [ox, x_end) of one output row, kernel rows [i0, i1) inside the image, with
// a kernel of width K fixed at compile time (K = 0: the width KW given at run time); blocks of
// two vectors first when x32. Returns the next column.
template <class L, int K>
int DwRowBlocks(float* orow, const float* x, const float* w, typename L::V vb, int W, int KW,
                int ox, int x_end, int iy0, int i0, int i1, int PL, bool x32) {
    constexpr int kW = L::kWidth;
    const int k = K > 0 ? K : KW;
    if (x32) {
        for (; ox + 2 * kW <= x_end; ox += 2 * kW) {
            auto a0 = vb, a1 = vb;
            for (int i = i0; i < i1; ++i) {
                const float* xr = x + static_cast<long>(iy0 + i) * W + (ox - PL);
                const float* wr = w + i * k;
                for (int j = 0; j < k; ++j) {
                    const auto wv = L::Set(wr[j]);
                    a0 = L::Fma(wv, L::Load(xr + j), a0);
                    a1 = L::Fma(wv, L::Load(xr + j + kW), a1);
                }
            }
            L::Store(orow + ox, a0);
            L::Store(orow + ox + kW, a1);
        }
    }
    for (; ox + kW <= x_end; ox += kW) {
        auto acc = vb;
        for (int i = i0; i < i1; ++i) {
            const float* xr = x + static_cast<long>(iy0 + i) * W + (ox - PL);
            const float* wr = w + i * k;
            for (int j = 0; j < k; ++j)
                acc = L::Fma(L::Set(wr[j]), L::Load(xr + j), acc);
        }
        L::Store(orow + ox, acc);
    }
    return ox;
}

template <class L>
void DepthwiseStride1Body(float* out, const float* in, const float* weights, const float* bias,
                          int c0, int c1, int H, int W, int OH, int OW, int KH, int KW, int PT,
                          int PL, DwStride1Forms forms = {}) {
    const bool mask_tail = forms.mask_tail;
    const bool fixed5 = forms.unroll5 && KH == 5 && KW == 5;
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
            if (fixed5) {
                ox =
                    DwRowBlocks<L, 5>(orow, x, w, vb, W, KW, ox, x_end, iy0, i0, i1, PL, forms.x32);
            } else {
                ox = DwRowBlocks<L, 0>(orow, x, w, vb, W, KW, ox, x_end, iy0, i0, i1, PL, false);
            }
            if constexpr (kW == 16) {
                if (mask_tail && i0 == 0 && i1 == KH && ox < x_end) {
                    const __mmask16 m = static_cast<__mmask16>((1u << (x_end - ox)) - 1u);
                    auto acc = vb;
                    for (int i = 0; i < KH; ++i) {
                        const float* xr = x + static_cast<long>(iy0 + i) * W + (ox - PL);
                        const float* wr = w + i * KW;
                        for (int j = 0; j < KW; ++j)
                            acc = L::Fma(L::Set(wr[j]), _mm512_maskz_loadu_ps(m, xr + j), acc);
                    }
                    L::StoreFirst(orow + ox, acc, x_end - ox);
                    ox = x_end;
                }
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

// Any depthwise shape (strides, paddings and kernel sizes free), channels [c0, c1). Each channel
// is first copied into a zero-bordered plane split by column phase: padded column q = ix + PL
// goes to phase q mod SW at position q / SW, so the tap (ky, kx) of output (oy, ox) is element
// ox + kx / SW of row oy * SH + ky of phase kx mod SW, and every tap of a block of adjacent
// outputs is one contiguous load with no bounds test. The padding reads zeros, so a pixel is
// its bias followed by one fused multiply-add per tap in row-major order, as on the other paths
// (a padding tap adds w * 0). Four blocks run side by side to cover the multiply-add latency.
template <class L>
void DepthwisePaddedBody(float* out, const float* in, const float* weights, const float* bias,
                         int c0, int c1, int H, int W, int OH, int OW, int KH, int KW, int SH,
                         int SW, int PT, int PL) {
    if (c0 >= c1 || OH <= 0 || OW <= 0 || KH <= 0 || KW <= 0 || SH <= 0 || SW <= 0) return;
    using V = typename L::V;
    constexpr int kW = L::kWidth;
    // Four whole blocks may run from any column below OW.
    const PhaseGeometry g = PhaseLayout(1, 1, H, W, OH, OW, KH, KW, SH, SW, PT, PL, kW);
    const long pitch = g.pitch;
    const long phase_size = g.phase_size;
    thread_local std::vector<float> scratch;
    const std::size_t need = static_cast<std::size_t>(g.channel_size);
    if (scratch.size() < need) scratch.resize(need);
    float* const planes = scratch.data();
    // Where each tap (row-major) reads, relative to the first padded row of an output row.
    const int taps = KH * KW;
    thread_local std::vector<long> tap_offsets;
    if (tap_offsets.size() < static_cast<std::size_t>(taps)) tap_offsets.resize(taps);
    long* const offsets = tap_offsets.data();
    for (int ky = 0; ky < KH; ++ky) {
        for (int kx = 0; kx < KW; ++kx)
            offsets[ky * KW + kx] =
                (kx % SW) * phase_size + static_cast<long>(ky) * pitch + kx / SW;
    }
    // The border is zeroed once per call: it is the same for every channel.
    ZeroPhaseBorder(planes, g);
    const long in_plane = static_cast<long>(H) * W;
    const long out_plane = static_cast<long>(OH) * OW;
    for (int c = c0; c < c1; ++c) {
        PhaseSplitChannel<L>(planes, in + c * in_plane, g);
        const float b = bias != nullptr ? bias[c] : 0.0f;
        const float* w = weights + static_cast<long>(c) * taps;
        float* o = out + c * out_plane;
        const V vb = L::Set(b);
        for (int oy = 0; oy < OH; ++oy) {
            const float* top = planes + static_cast<long>(oy) * SH * pitch;
            float* orow = o + static_cast<long>(oy) * OW;
            // Kernel rows that fall on padding rows only add zeros: skip them.
            const int ky0 = std::clamp(PT - oy * SH, 0, KH);
            const int ky1 = std::clamp(H + PT - oy * SH, ky0, KH);
            const int t0 = ky0 * KW, t1 = ky1 * KW;
            int ox = 0;
            for (; ox + 4 * kW <= OW; ox += 4 * kW) {
                V a0 = vb, a1 = vb, a2 = vb, a3 = vb;
                for (int t = t0; t < t1; ++t) {
                    const V wv = L::Set(w[t]);
                    const float* p = top + offsets[t] + ox;
                    a0 = L::Fma(wv, L::Load(p), a0);
                    a1 = L::Fma(wv, L::Load(p + kW), a1);
                    a2 = L::Fma(wv, L::Load(p + 2 * kW), a2);
                    a3 = L::Fma(wv, L::Load(p + 3 * kW), a3);
                }
                L::Store(orow + ox, a0);
                L::Store(orow + ox + kW, a1);
                L::Store(orow + ox + 2 * kW, a2);
                L::Store(orow + ox + 3 * kW, a3);
            }
            for (; ox + 2 * kW <= OW; ox += 2 * kW) {
                V a0 = vb, a1 = vb;
                for (int t = t0; t < t1; ++t) {
                    const V wv = L::Set(w[t]);
                    const float* p = top + offsets[t] + ox;
                    a0 = L::Fma(wv, L::Load(p), a0);
                    a1 = L::Fma(wv, L::Load(p + kW), a1);
                }
                L::Store(orow + ox, a0);
                L::Store(orow + ox + kW, a1);
            }
            for (; ox < OW; ox += kW) {
                V a0 = vb;
                for (int t = t0; t < t1; ++t)
                    a0 = L::Fma(L::Set(w[t]), L::Load(top + offsets[t] + ox), a0);
                if (ox + kW <= OW) {
                    L::Store(orow + ox, a0);
                } else {
                    L::StoreFirst(orow + ox, a0, OW - ox);
                }
            }
        }
    }
}

}  // namespace
}  // namespace zizir::detail::kernels
