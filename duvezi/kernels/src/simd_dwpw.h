// Depthwise K x K (stride 1, padding K / 2) followed by a 1x1 convolution and an activation, one
// output row at a time, shared by the AVX2 and AVX-512 sources. Only the depthwise result of the
// current row exists (C x W floats and a vector of per-thread scratch), consumed by the pointwise
// stage while it is still in cache; rows share no work, so any split of the rows gives the same
// bits.
//
// Sums start from their bias and add fused multiply-adds: the depthwise taps in kernel row-major
// order (taps outside the image left out), the pointwise products in ascending input channel.
// The pointwise stage runs in whole vectors only, its last one partial, so every output goes
// through the same vector activation.
#pragma once

#include <vector>

#include "vector_math.h"

namespace zizir::detail::kernels {
namespace {

// Activation codes as the dispatcher's: 1 ReLU, 2 HardSwish, 3 GELU (the tanh form when approx),
// anything else none.
template <class L>
inline typename L::V DwPwActivate(typename L::V v, int act, bool approx) {
    switch (act) {
        case 1:
            return L::Max(v, L::Zero());
        case 2: {
            auto g = L::Fma(v, L::Set(0.16666667f), L::Set(0.5f));
            g = L::Min(L::Max(g, L::Zero()), L::Set(1.0f));
            return L::Mul(g, v);
        }
        case 3:
            return approx ? GeluTanh<L>(v) : GeluErf<L>(v);
        default:
            return v;
    }
}

template <class L, int K>
void DepthwisePointwiseRowsBody(float* out, const float* in, const float* wd, const float* bd,
                                const float* wp, const float* bp, int C, int OC, int H, int W,
                                int act, bool approx, int row_begin, int row_end) {
    using V = typename L::V;
    constexpr int kW = L::kWidth;
    constexpr int R = K / 2;
    if (!out || !in || !wd || !wp || C < 1 || OC < 1 || H < 1 || W < 1) return;
    const int end = row_end < 0 || row_end > H ? H : row_end;
    const int begin = row_begin > 0 ? row_begin : 0;
    if (begin >= end) return;
    thread_local std::vector<float> dw_row;
    dw_row.resize(static_cast<std::size_t>(C) * W + kW);
    float* d = dw_row.data();
    const long plane = static_cast<long>(H) * W;
    for (int y = begin; y < end; ++y) {
        // Kernel rows inside the image; the vector blocks skip the others as the single columns
        // do, so edge rows are vectorised too and every column gets the same sum either way.
        const int i0 = R - y > 0 ? R - y : 0;
        const int i1 = H - y + R < K ? H - y + R : K;
        for (int c = 0; c < C; ++c) {
            const float* x = in + c * plane;
            const float* k = wd + c * K * K;
            const float b = bd != nullptr ? bd[c] : 0.0f;
            float* dc = d + static_cast<long>(c) * W;
            auto single = [&](int u) {
                float s = b;
                for (int i = i0; i < i1; ++i) {
                    const float* row = x + static_cast<long>(y + i - R) * W;
                    for (int j = 0; j < K; ++j) {
                        const int xx = u + j - R;
                        if (xx < 0 || xx >= W) continue;
                        s = Fmaf(k[i * K + j], row[xx], s);
                    }
                }
                dc[u] = s;
            };
            int u = 0;
            for (; u < R && u < W; ++u)
                single(u);
            // Columns [R, W - R) have every tap inside the row: whole vectors, the last one
            // moved back to end at W - R (recomputing a few columns to the same values).
            const int last = W - R - kW;
            if (last >= R) {
                for (;; u += kW) {
                    const int at = u < last ? u : last;
                    V acc = L::Set(b);
                    const float* base = x + static_cast<long>(y - R) * W + at - R;
                    for (int i = i0; i < i1; ++i) {
                        const float* row = base + static_cast<long>(i) * W;
                        for (int j = 0; j < K; ++j)
                            acc = L::Fma(L::Set(k[i * K + j]), L::Load(row + j), acc);
                    }
                    L::Store(dc + at, acc);
                    if (at == last) break;
                }
                u = W - R;
            }
            for (; u < W; ++u)
                single(u);
        }
        const long orow = static_cast<long>(y) * W;
        int o = 0;
        for (; o + 4 <= OC; o += 4) {
            const float* w0 = wp + static_cast<long>(o) * C;
            float b4[4];
            for (int t = 0; t < 4; ++t)
                b4[t] = bp != nullptr ? bp[o + t] : 0.0f;
            int u = 0;
            // Four channels by three vectors: three loads feed twelve multiply-adds.
            for (; u + 3 * kW <= W; u += 3 * kW) {
                V acc[4][3];
                for (int t = 0; t < 4; ++t)
                    for (int q = 0; q < 3; ++q)
                        acc[t][q] = L::Set(b4[t]);
                for (int c = 0; c < C; ++c) {
                    const float* dc = d + static_cast<long>(c) * W + u;
                    const V v0 = L::Load(dc), v1 = L::Load(dc + kW), v2 = L::Load(dc + 2 * kW);
                    for (int t = 0; t < 4; ++t) {
                        const V wt = L::Set(w0[t * C + c]);
                        acc[t][0] = L::Fma(wt, v0, acc[t][0]);
                        acc[t][1] = L::Fma(wt, v1, acc[t][1]);
                        acc[t][2] = L::Fma(wt, v2, acc[t][2]);
                    }
                }
                for (int t = 0; t < 4; ++t) {
                    float* dst = out + (o + t) * plane + orow + u;
                    for (int q = 0; q < 3; ++q)
                        L::Store(dst + q * kW, DwPwActivate<L>(acc[t][q], act, approx));
                }
            }
            // Then one vector at a time; the last one partial (the scratch row is padded by a
            // vector, and only the lanes inside the row are stored).
            for (; u < W; u += kW) {
                V acc[4];
                for (int t = 0; t < 4; ++t)
                    acc[t] = L::Set(b4[t]);
                for (int c = 0; c < C; ++c) {
                    const V v = L::Load(d + static_cast<long>(c) * W + u);
                    for (int t = 0; t < 4; ++t)
                        acc[t] = L::Fma(L::Set(w0[t * C + c]), v, acc[t]);
                }
                const int n = W - u < kW ? W - u : kW;
                for (int t = 0; t < 4; ++t) {
                    L::StoreFirst(out + (o + t) * plane + orow + u,
                                  DwPwActivate<L>(acc[t], act, approx), n);
                }
            }
        }
        for (; o < OC; ++o) {
            const float* wo = wp + static_cast<long>(o) * C;
            const float b = bp != nullptr ? bp[o] : 0.0f;
            for (int u = 0; u < W; u += kW) {
                V acc = L::Set(b);
                for (int c = 0; c < C; ++c)
                    acc = L::Fma(L::Set(wo[c]), L::Load(d + static_cast<long>(c) * W + u), acc);
                const int n = W - u < kW ? W - u : kW;
                L::StoreFirst(out + o * plane + orow + u, DwPwActivate<L>(acc, act, approx), n);
            }
        }
    }
}

}  // namespace
}  // namespace zizir::detail::kernels
