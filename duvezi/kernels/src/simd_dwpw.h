// Depthwise K x K (stride 1, padding K / 2) followed by a 1x1 convolution and an activation, one
// output row at a time, shared by the AVX2 and AVX-512 sources. Only the depthwise result of the
// current row exists (C x W floats of per-thread scratch), consumed by the pointwise stage while
// it is still in cache; rows share no work, so any split of the rows gives the same bits.
//
// Sums start from their bias and add fused multiply-adds: the depthwise taps in kernel row-major
// order (taps outside the image left out), the pointwise products in ascending input channel.
#pragma once

#include <vector>

#include "vector_math.h"

namespace zizir::detail::kernels {
namespace {

// Activation codes as the dispatcher's: 1 ReLU, 2 HardSwish, 3 GELU, anything else none. The
// library's erff and tanhf are called through the builtins: an inline std:: wrapper compiled
// here could be the copy the linker keeps for portable code.
inline float DwPwActivateScalar(float v, int act, bool approx) {
    switch (act) {
        case 1:
            return v > 0.0f ? v : 0.0f;
        case 2: {
            float g = Fmaf(v, 0.16666667f, 0.5f);
            g = g < 1.0f ? g : 1.0f;
            g = g > 0.0f ? g : 0.0f;
            return g * v;
        }
        case 3: {
            const float h = 0.5f * v;
            if (approx) {
                const float u = 0.7978846f * Fmaf(0.044715f, v * v * v, v);
                return Fmaf(__builtin_tanhf(u), h, h);
            }
            return Fmaf(h, __builtin_erff(v * 0.70710677f), h);
        }
        default:
            return v;
    }
}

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
    dw_row.resize(static_cast<std::size_t>(C) * W);
    float* d = dw_row.data();
    const long plane = static_cast<long>(H) * W;
    for (int y = begin; y < end; ++y) {
        const bool interior = y >= R && y + R < H;
        for (int c = 0; c < C; ++c) {
            const float* x = in + c * plane;
            const float* k = wd + c * K * K;
            const float b = bd != nullptr ? bd[c] : 0.0f;
            float* dc = d + static_cast<long>(c) * W;
            auto single = [&](int u) {
                float s = b;
                for (int i = 0; i < K; ++i) {
                    const int yy = y + i - R;
                    if (yy < 0 || yy >= H) continue;
                    const float* row = x + static_cast<long>(yy) * W;
                    for (int j = 0; j < K; ++j) {
                        const int xx = u + j - R;
                        if (xx < 0 || xx >= W) continue;
                        s = Fmaf(k[i * K + j], row[xx], s);
                    }
                }
                dc[u] = s;
            };
            int u = 0;
            if (interior) {
                for (; u < R && u < W; ++u)
                    single(u);
                for (; u + kW <= W - R; u += kW) {
                    V acc = L::Set(b);
                    const float* base = x + static_cast<long>(y - R) * W + u - R;
                    for (int i = 0; i < K; ++i) {
                        const float* row = base + static_cast<long>(i) * W;
                        for (int j = 0; j < K; ++j)
                            acc = L::Fma(L::Set(k[i * K + j]), L::Load(row + j), acc);
                    }
                    L::Store(dc + u, acc);
                }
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
            for (; u + kW <= W; u += kW) {
                V acc[4];
                for (int t = 0; t < 4; ++t)
                    acc[t] = L::Set(b4[t]);
                for (int c = 0; c < C; ++c) {
                    const V v = L::Load(d + static_cast<long>(c) * W + u);
                    for (int t = 0; t < 4; ++t)
                        acc[t] = L::Fma(L::Set(w0[t * C + c]), v, acc[t]);
                }
                for (int t = 0; t < 4; ++t)
                    L::Store(out + (o + t) * plane + orow + u,
                             DwPwActivate<L>(acc[t], act, approx));
            }
            for (; u < W; ++u) {
                for (int t = 0; t < 4; ++t) {
                    float s = b4[t];
                    for (int c = 0; c < C; ++c)
                        s = Fmaf(w0[t * C + c], d[static_cast<long>(c) * W + u], s);
                    out[(o + t) * plane + orow + u] = DwPwActivateScalar(s, act, approx);
                }
            }
        }
        for (; o < OC; ++o) {
            const float* wo = wp + static_cast<long>(o) * C;
            const float b = bp != nullptr ? bp[o] : 0.0f;
            int u = 0;
            for (; u + kW <= W; u += kW) {
                V acc = L::Set(b);
                for (int c = 0; c < C; ++c)
                    acc = L::Fma(L::Set(wo[c]), L::Load(d + static_cast<long>(c) * W + u), acc);
                L::Store(out + o * plane + orow + u, DwPwActivate<L>(acc, act, approx));
            }
            for (; u < W; ++u) {
                float s = b;
                for (int c = 0; c < C; ++c)
                    s = Fmaf(wo[c], d[static_cast<long>(c) * W + u], s);
                out[o * plane + orow + u] = DwPwActivateScalar(s, act, approx);
            }
        }
    }
}

}  // namespace
}  // namespace zizir::detail::kernels
