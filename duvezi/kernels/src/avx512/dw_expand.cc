// The expand-GELU-project-add block on AVX-512, and the 3x3 depthwise convolution fused in
// front of it row by row, so that a whole image of depthwise output never reaches memory.
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "../avx_kernels.h"
#include "../vector_math.h"

namespace zizir::detail::kernels {

namespace {

// Pixels per tile of the block when the range must be gathered out of wider planes.
constexpr unsigned long kBlockTile = 256;

// out = x + bp + Wp * GELU(We * x + be) over m pixels held as C rows of m floats (x, out) with
// hidden rows of m floats of scratch (h). Every hidden and output value is one chain of fused
// multiply-adds over ascending channels, as on the other vector paths of the block.
void BlockRows(float* out, const float* x, float* h, const float* We, const float* be,
               const float* Wp, const float* bp, int C, int hidden, int m) {
    for (int k = 0; k < hidden; ++k) {
        const float b = be != nullptr ? be[k] : 0.0f;
        std::fill_n(h + static_cast<long>(k) * m, m, b);
    }
    Avx512GemmAccumulateRows(h, We, x, 0, hidden, m, C);
    Avx512ExactGelu(h, h, static_cast<unsigned long>(hidden) * m);
    for (int c = 0; c < C; ++c) {
        const float b = bp != nullptr ? bp[c] : 0.0f;
        const float* src = x + static_cast<long>(c) * m;
        float* dst = out + static_cast<long>(c) * m;
        for (int j = 0; j < m; ++j)
            dst[j] = src[j] + b;
    }
    Avx512GemmAccumulateRows(out, Wp, h, 0, C, m, hidden);
}

// One channel of one output row of the 3x3 stride-1 pad-1 depthwise convolution.
void DepthwiseRow3x3(float* d, const float* x, const float* w, float b, int H, int W, int y) {
    auto single = [&](int u) {
        float acc = b;
        for (int i = 0; i < 3; ++i) {
            const int iy = y + i - 1;
            if (iy < 0 || iy >= H) continue;
            for (int j = 0; j < 3; ++j) {
                const int ix = u + j - 1;
                if (ix < 0 || ix >= W) continue;
                acc = Fmaf(w[i * 3 + j], x[static_cast<long>(iy) * W + ix], acc);
            }
        }
        return acc;
    };
    if (y < 1 || y >= H - 1) {
        for (int u = 0; u < W; ++u)
            d[u] = single(u);
        return;
    }
    d[0] = single(0);
    int u = 1;
    if (W >= 18) {
        const float* r0 = x + static_cast<long>(y - 1) * W;
        const float* r1 = r0 + W;
        const float* r2 = r1 + W;
        const __m512 vb = _mm512_set1_ps(b);
        for (; u + 16 <= W - 1; u += 16) {
            __m512 acc = vb;
            acc = _mm512_fmadd_ps(_mm512_set1_ps(w[0]), _mm512_loadu_ps(r0 + u - 1), acc);
            acc = _mm512_fmadd_ps(_mm512_set1_ps(w[1]), _mm512_loadu_ps(r0 + u), acc);
            acc = _mm512_fmadd_ps(_mm512_set1_ps(w[2]), _mm512_loadu_ps(r0 + u + 1), acc);
            acc = _mm512_fmadd_ps(_mm512_set1_ps(w[3]), _mm512_loadu_ps(r1 + u - 1), acc);
            acc = _mm512_fmadd_ps(_mm512_set1_ps(w[4]), _mm512_loadu_ps(r1 + u), acc);
            acc = _mm512_fmadd_ps(_mm512_set1_ps(w[5]), _mm512_loadu_ps(r1 + u + 1), acc);
            acc = _mm512_fmadd_ps(_mm512_set1_ps(w[6]), _mm512_loadu_ps(r2 + u - 1), acc);
            acc = _mm512_fmadd_ps(_mm512_set1_ps(w[7]), _mm512_loadu_ps(r2 + u), acc);
            acc = _mm512_fmadd_ps(_mm512_set1_ps(w[8]), _mm512_loadu_ps(r2 + u + 1), acc);
            _mm512_storeu_ps(d + u, acc);
        }
    }
    for (; u < W; ++u)
        d[u] = single(u);
}

}  // namespace

void Avx512ExpandGeluProjectAdd(float* out, const float* in, const float* W1, const float* b1,
                                const float* W2, const float* b2, int C, int hidden,
                                unsigned long pixels, unsigned long begin, unsigned long end) {
    if (end > pixels || begin >= end || !out || !in || !W1 || !W2 || C < 1 || hidden < 1) return;
    thread_local std::vector<float> hidden_tile, act_all, hid_all;
    if (begin == 0 && end == pixels && pixels <= kBlockTile) {
        // The planes are the block's rows already: no gathering.
        const int m = static_cast<int>(pixels);
        hidden_tile.resize(static_cast<std::size_t>(hidden) * m);
        if (out != in) {
            BlockRows(out, in, hidden_tile.data(), W1, b1, W2, b2, C, hidden, m);
            return;
        }
        act_all.resize(static_cast<std::size_t>(C) * m);
        std::memcpy(act_all.data(), in, sizeof(float) * act_all.size());
        BlockRows(out, act_all.data(), hidden_tile.data(), W1, b1, W2, b2, C, hidden, m);
        return;
    }
    act_all.resize(static_cast<std::size_t>(C) * kBlockTile);
    hid_all.resize(static_cast<std::size_t>(C) * kBlockTile);
    hidden_tile.resize(static_cast<std::size_t>(hidden) * kBlockTile);
    for (unsigned long p0 = begin; p0 < end; p0 += kBlockTile) {
        const int m = static_cast<int>(std::min(kBlockTile, end - p0));
        for (int c = 0; c < C; ++c) {
            std::memcpy(act_all.data() + static_cast<long>(c) * m, in + c * pixels + p0,
                        sizeof(float) * m);
        }
        BlockRows(hid_all.data(), act_all.data(), hidden_tile.data(), W1, b1, W2, b2, C, hidden, m);
        for (int c = 0; c < C; ++c) {
            std::memcpy(out + c * pixels + p0, hid_all.data() + static_cast<long>(c) * m,
                        sizeof(float) * m);
        }
    }
}

void Avx512DepthwiseExpandGeluProjectAdd3x3S1(float* out, const float* in, const float* Wd,
                                              const float* bd, const float* W1, const float* b1,
                                              const float* W2, const float* b2, int C, int hidden,
                                              int H, int W, int row_begin, int row_end) {
    if (!out || !in || !Wd || !W1 || !W2 || C < 1 || hidden < 1 || H < 1 || W < 1) return;
    const int end = row_end < 0 || row_end > H ? H : row_end;
    const int begin = std::max(row_begin, 0);
    if (begin >= end) return;
    thread_local std::vector<float> dw_row, out_row;
    const std::size_t row = static_cast<std::size_t>(C) * W;
    dw_row.resize(row);
    out_row.resize(row);
    const long plane = static_cast<long>(H) * W;
    for (int y = begin; y < end; ++y) {
        for (int c = 0; c < C; ++c) {
            DepthwiseRow3x3(dw_row.data() + static_cast<long>(c) * W, in + c * plane, Wd + 9L * c,
                            bd != nullptr ? bd[c] : 0.0f, H, W, y);
        }
        Avx512ExpandGeluProjectAdd(out_row.data(), dw_row.data(), W1, b1, W2, b2, C, hidden,
                                   static_cast<unsigned long>(W), 0, static_cast<unsigned long>(W));
        for (int c = 0; c < C; ++c) {
            std::memcpy(out + c * plane + static_cast<long>(y) * W,
                        out_row.data() + static_cast<long>(c) * W, sizeof(float) * W);
        }
    }
}

}  // namespace zizir::detail::kernels
