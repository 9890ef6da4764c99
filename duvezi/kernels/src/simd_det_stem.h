// The detector stem tail in one pass over output rows, shared by the AVX2 and AVX-512 sources:
// A = ReLU(2x2 conv 16 -> 8), B = ReLU(2x2 conv 8 -> 16) of A, P = 2x2 max pool of the input
// (all three padded only at the bottom and right), then a 3x3 stride-2 convolution (pad 1) of the
// 32 channels P | B into 16. Two output rows at a time, only the five or six rows of A, B and P
// they read are computed, into per-thread strips that are grown once and reused, so the three
// intermediate maps never reach memory. Rows shared by consecutive passes are recomputed, which
// keeps every pass a function of the input alone: any split of the rows gives the same bits.
//
// Every sum starts from its bias and adds one fused multiply-add per tap in a fixed order; the
// single-column paths skip the taps outside the map, which the vector paths add as w * 0.
#pragma once

#include <algorithm>
#include <vector>

#include "vector_math.h"

namespace zizir::detail::kernels {
namespace {

struct DetStemStrips {
    std::vector<float> a;       // 8 channels of A
    std::vector<float> b;       // 16 channels of B
    std::vector<float> pooled;  // 16 channels of P
};

inline DetStemStrips& DetStemScratch() {
    thread_local DetStemStrips strips;
    return strips;
}

// Rows [y0, y1) of 8 output channels of a 2x2 convolution with bias and ReLU, padded with zeros
// at the bottom and right. src(i, y) is row y of input channel i (i < C_in); output channel o,
// row y goes to dst + (o * dst_rows + y - y0) * W.
template <class L, class Src>
void Conv2x2Relu8(float* dst, int dst_rows, const Src& src, int C_in, const float* w,
                  const float* bias, int y0, int y1, int H, int W) {
    using V = typename L::V;
    constexpr int kW = L::kWidth;
    for (int y = y0; y < y1; ++y) {
        const bool next = y + 1 < H;
        float* d = dst + static_cast<long>(y - y0) * W;
        const long ostride = static_cast<long>(dst_rows) * W;
        int c = 0;
        if (next && W > kW) {
            for (; c + kW < W; c += kW) {
                V acc[8];
                for (int o = 0; o < 8; ++o)
                    acc[o] = L::Set(bias[o]);
                for (int i = 0; i < C_in; ++i) {
                    const float* r0 = src(i, y) + c;
                    const float* r1 = src(i, y + 1) + c;
                    const V v00 = L::Load(r0), v01 = L::Load(r0 + 1);
                    const V v10 = L::Load(r1), v11 = L::Load(r1 + 1);
                    const float* wi = w + i * 4;
                    for (int o = 0; o < 8; ++o) {
                        const float* wo = wi + o * C_in * 4;
                        acc[o] = L::Fma(L::Set(wo[0]), v00, acc[o]);
                        acc[o] = L::Fma(L::Set(wo[1]), v01, acc[o]);
                        acc[o] = L::Fma(L::Set(wo[2]), v10, acc[o]);
                        acc[o] = L::Fma(L::Set(wo[3]), v11, acc[o]);
                    }
                }
                for (int o = 0; o < 8; ++o)
                    L::Store(d + o * ostride + c, L::Max(acc[o], L::Zero()));
            }
        }
        for (; c < W; ++c) {
            const bool right = c + 1 < W;
            for (int o = 0; o < 8; ++o) {
                float s = bias[o];
                for (int i = 0; i < C_in; ++i) {
                    const float* wo = w + (o * C_in + i) * 4;
                    const float* r0 = src(i, y);
                    s = Fmaf(wo[0], r0[c], s);
                    if (right) s = Fmaf(wo[1], r0[c + 1], s);
                    if (next) {
                        const float* r1 = src(i, y + 1);
                        s = Fmaf(wo[2], r1[c], s);
                        if (right) s = Fmaf(wo[3], r1[c + 1], s);
                    }
                }
                d[o * ostride + c] = s > 0.0f ? s : 0.0f;
            }
        }
    }
}

inline float DetStemMax(float a, float b) {
    return a > b ? a : b;  // the vector maximum's rule
}

// Rows [y0, y1) of the 2x2 stride-1 max pool of 16 channels of x; taps outside are left out.
template <class L>
void Pool2x2Rows16(float* dst, int dst_rows, const float* x, int y0, int y1, int H, int W) {
    constexpr int kW = L::kWidth;
    for (int ch = 0; ch < 16; ++ch) {
        for (int y = y0; y < y1; ++y) {
            const float* r0 = x + (static_cast<long>(ch) * H + y) * W;
            const float* r1 = y + 1 < H ? r0 + W : nullptr;
            float* d = dst + (static_cast<long>(ch) * dst_rows + y - y0) * W;
            int c = 0;
            for (; c + kW < W; c += kW) {
                auto m = L::Max(L::Load(r0 + c), L::Load(r0 + c + 1));
                if (r1 != nullptr) m = L::Max(m, L::Max(L::Load(r1 + c), L::Load(r1 + c + 1)));
                L::Store(d + c, m);
            }
            for (; c + 1 < W; ++c) {
                float m = DetStemMax(r0[c], r0[c + 1]);
                if (r1 != nullptr) m = DetStemMax(m, DetStemMax(r1[c], r1[c + 1]));
                d[c] = m;
            }
            d[W - 1] = r1 != nullptr ? DetStemMax(r0[W - 1], r1[W - 1]) : r0[W - 1];
        }
    }
}

// Output rows [row_begin, row_end) of the stem tail; G output channels share one pass over the
// 32 input channels (four on AVX2, eight on AVX-512, so the accumulators stay in registers).
template <class L, int G>
void DetStemTailRowsBody(float* out, const float* x, const float* wa, const float* ba,
                         const float* wb, const float* bb, const float* wc, const float* bc, int H,
                         int W, int OH, int OW, int row_begin, int row_end, bool relu) {
    using V = typename L::V;
    constexpr int kW = L::kWidth;
    if (out == nullptr || x == nullptr || row_end <= row_begin || H < 1 || W < 1) return;
    DetStemStrips& s = DetStemScratch();
    const std::size_t w = static_cast<std::size_t>(W);
    if (s.a.size() < 128 * w) s.a.resize(128 * w);
    if (s.b.size() < 256 * w) s.b.resize(256 * w);
    if (s.pooled.size() < 256 * w) s.pooled.resize(256 * w);
    const long plane = static_cast<long>(OH) * OW;
    for (int r = row_begin; r < row_end; r += 2) {
        const int first = std::max(2 * r, 1) - 1;
        const int last_out = std::min(r + 2, row_end);
        const int end_s = std::min(2 * last_out, H);
        const int end_a = std::min(end_s + 1, H);
        const int rows_s = end_s - first, rows_a = end_a - first;
        if (rows_s < 1 || rows_s > 16 || rows_a < 1 || rows_a > 16) continue;
        float* A = s.a.data();
        float* B = s.b.data();
        float* P = s.pooled.data();
        auto from_x = [&](int i, int y) { return x + (static_cast<long>(i) * H + y) * W; };
        auto from_a = [&](int i, int y) {
            return A + (static_cast<long>(i) * rows_a + (y - first)) * W;
        };
        Conv2x2Relu8<L>(A, rows_a, from_x, 16, wa, ba, first, end_a, H, W);
        Conv2x2Relu8<L>(B, rows_s, from_a, 8, wb, bb, first, end_s, H, W);
        Conv2x2Relu8<L>(B + 8L * rows_s * W, rows_s, from_a, 8, wb + 256, bb + 8, first, end_s, H,
                        W);
        Pool2x2Rows16<L>(P, rows_s, x, first, end_s, H, W);
        // Row y of concatenated channel k (P for k < 16, then B), y inside the strips.
        auto cat = [&](int k, int y) {
            const float* strip = k < 16 ? P + static_cast<long>(k) * rows_s * W
                                        : B + static_cast<long>(k - 16) * rows_s * W;
            return strip + static_cast<long>(y - first) * W;
        };
        for (int oy = r; oy < last_out; ++oy) {
            const bool interior = oy > 0 && 2 * oy + 1 < H;
            for (int g = 0; g < 16; g += G) {
                const float* wg = wc + static_cast<long>(g) * 32 * 9;
                float* og = out + static_cast<long>(g) * plane + static_cast<long>(oy) * OW;
                auto single = [&](int ox) {
                    for (int o = 0; o < G; ++o) {
                        float sum = bc != nullptr ? bc[g + o] : 0.0f;
                        const float* wo = wg + o * 32 * 9;
                        for (int k = 0; k < 32; ++k) {
                            for (int ky = 0; ky < 3; ++ky) {
                                const int yy = 2 * oy - 1 + ky;
                                if (yy < 0 || yy >= H) continue;
                                const float* row = cat(k, yy);
                                for (int kx = 0; kx < 3; ++kx) {
                                    const int xx = 2 * ox - 1 + kx;
                                    if (xx < 0 || xx >= W) continue;
                                    sum = Fmaf(wo[k * 9 + ky * 3 + kx], row[xx], sum);
                                }
                            }
                        }
                        og[o * plane + ox] = relu && !(sum > 0.0f) ? 0.0f : sum;
                    }
                };
                int ox = 0;
                if (interior) {
                    single(0);
                    ox = 1;
                    for (; ox + kW <= OW && 2 * ox + 2 * kW < W; ox += kW) {
                        V acc[G];
                        for (int o = 0; o < G; ++o)
                            acc[o] = L::Set(bc != nullptr ? bc[g + o] : 0.0f);
                        for (int k = 0; k < 32; ++k) {
                            for (int ky = 0; ky < 3; ++ky) {
                                const float* row = cat(k, 2 * oy - 1 + ky) + 2 * ox - 1;
                                V t0, t1, t2, unused;
                                L::Deinterleave(row, &t0, &t1);
                                L::Deinterleave(row + 2, &t2, &unused);
                                const float* wk = wg + k * 9 + ky * 3;
                                for (int o = 0; o < G; ++o) {
                                    const float* wo = wk + o * 32 * 9;
                                    acc[o] = L::Fma(L::Set(wo[0]), t0, acc[o]);
                                    acc[o] = L::Fma(L::Set(wo[1]), t1, acc[o]);
                                    acc[o] = L::Fma(L::Set(wo[2]), t2, acc[o]);
                                }
                            }
                        }
                        for (int o = 0; o < G; ++o)
                            L::Store(og + o * plane + ox,
                                     relu ? L::Max(acc[o], L::Zero()) : acc[o]);
                    }
                }
                for (; ox < OW; ++ox)
                    single(ox);
            }
        }
    }
}

}  // namespace
}  // namespace zizir::detail::kernels
