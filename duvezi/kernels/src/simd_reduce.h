// Reductions, layer-norm affine and the 2x nearest resize-add, shared by the AVX2 and AVX-512
// sources.
#pragma once

#include <cmath>

#include "vector_math.h"

namespace zizir::detail::kernels {
namespace {

// Index of the first maximum: each lane keeps the first position of its largest value, the
// lanes are merged preferring the smaller index on ties, then the tail follows in order.
template <class L>
int ArgMaxBody(const float* p, int n) {
    constexpr int W = L::kWidth;
    if (p == nullptr || n <= 0) return -1;
    if (n < W) {
        int best = 0;
        for (int i = 1; i < n; ++i)
            if (p[i] > p[best]) best = i;
        return best;
    }
    alignas(64) float mv[W];
    alignas(64) int mi[W];
    for (int l = 0; l < W; ++l) {
        mv[l] = p[l];
        mi[l] = l;
    }
    auto m = L::Load(mv);
    int j = W;
    // Lane indices are tracked as floats of the block start plus the lane; exact below 2^24.
    alignas(64) float lane_f[W];
    for (int l = 0; l < W; ++l)
        lane_f[l] = static_cast<float>(l);
    auto idx = L::Load(lane_f);
    const auto lanes = idx;
    const bool exact = n <= (1 << 24);
    if (exact) {
        for (; j + W <= n; j += W) {
            const auto v = L::Load(p + j);
            const auto jv = L::Add(L::Set(static_cast<float>(j)), lanes);
            if constexpr (W == 8) {
                const __m256 gt = _mm256_cmp_ps(v, m, _CMP_GT_OQ);
                m = _mm256_blendv_ps(m, v, gt);
                idx = _mm256_blendv_ps(idx, jv, gt);
            } else {
#if defined(__AVX512F__)
                const __mmask16 gt = _mm512_cmp_ps_mask(v, m, _CMP_GT_OQ);
                m = _mm512_mask_blend_ps(gt, m, v);
                idx = _mm512_mask_blend_ps(gt, idx, jv);
#endif
            }
        }
        alignas(64) float iv[W];
        L::Store(mv, m);
        L::Store(iv, idx);
        for (int l = 0; l < W; ++l)
            mi[l] = static_cast<int>(iv[l]);
    } else {
        for (; j + W <= n; j += W)
            for (int l = 0; l < W; ++l)
                if (p[j + l] > mv[l]) {
                    mv[l] = p[j + l];
                    mi[l] = j + l;
                }
    }
    float bv = mv[0];
    int bi = mi[0];
    for (int l = 1; l < W; ++l) {
        if (mv[l] > bv || (mv[l] == bv && mi[l] < bi)) {
            bv = mv[l];
            bi = mi[l];
        }
    }
    for (int i = j; i < n; ++i) {
        if (p[i] > bv) {
            bv = p[i];
            bi = i;
        }
    }
    return bi;
}

template <class L>
inline float HorizontalSum(typename L::V v) {
    constexpr int W = L::kWidth;
    alignas(64) float t[W];
    L::Store(t, v);
    for (int half = W / 2; half >= 1; half /= 2)
        for (int i = 0; i < half; ++i)
            t[i] = t[i] + t[i + half];
    return t[0];
}

// Sum of exp(x[i] - max): whole vectors through the clamped polynomial exponential with its
// last product fused into the accumulator, the (fewer than one vector) rest through the
// library's expf; 0 for a null pointer or n <= 0.
template <class L>
float SoftmaxDenomBody(const float* x, int n, float max) {
    constexpr int W = L::kWidth;
    if (x == nullptr || n <= 0) return 0.0f;
    auto acc = L::Zero();
    const auto m = L::Set(max);
    int i = 0;
    for (; i + W <= n; i += W) {
        typename L::V p, s;
        PolyExpParts<L>(L::Sub(L::Load(x + i), m), &p, &s);
        acc = L::Fma(p, s, acc);
    }
    float sum = HorizontalSum<L>(acc);
    for (; i < n; ++i)
        sum += __builtin_expf(x[i] - max);
    return sum;
}

template <class L>
void SpatialMeanBody(float* dst, const float* src, unsigned long channels, unsigned long spatial) {
    constexpr unsigned long W = L::kWidth;
    if (channels == 0 || spatial == 0) return;
    const float inv = 1.0f / static_cast<float>(spatial);
    for (unsigned long c = 0; c < channels; ++c) {
        const float* x = src + c * spatial;
        auto acc = L::Zero();
        unsigned long i = 0;
        for (; i + W <= spatial; i += W)
            acc = L::Add(acc, L::Load(x + i));
        float sum = HorizontalSum<L>(acc);
        for (; i < spatial; ++i)
            sum += x[i];
        dst[c] = sum * inv;
    }
}

template <class L>
void LayerNormAffineBody(float* dst, const float* x, const float* gamma, const float* beta,
                         unsigned long n, float mean, float std) {
    constexpr unsigned long W = L::kWidth;
    const float inv = 1.0f / std;
    const auto vm = L::Set(mean), vi = L::Set(inv);
    unsigned long i = 0;
    for (; i + W <= n; i += W) {
        const auto t = L::Mul(L::Sub(L::Load(x + i), vm), vi);
        L::Store(dst + i, L::Fma(L::Load(gamma + i), t, L::Load(beta + i)));
    }
    for (; i < n; ++i)
        dst[i] = Fmaf(gamma[i], (x[i] - mean) * inv, beta[i]);
}

// dst[p][2y + r][2x + c] = src[p][y][x] + skip[p][2y + r][2x + c].
template <class L>
void NearestResize2xAddBody(float* dst, const float* src, const float* skip, int N, int C, int H,
                            int W) {
    constexpr int kW = L::kWidth;
    const long planes = static_cast<long>(N) * C;
    if (planes <= 0 || H <= 0 || W <= 0) return;
    const long hw = static_cast<long>(H) * W;
    const long ow = 2L * W;
    for (long p = 0; p < planes; ++p) {
        const float* s = src + p * hw;
        const float* k = skip + p * 4 * hw;
        float* o = dst + p * 4 * hw;
        for (int y = 0; y < H; ++y) {
            const float* sr = s + static_cast<long>(y) * W;
            const long r0 = 2L * y * ow, r1 = r0 + ow;
            int x = 0;
            for (; x + kW <= W; x += kW) {
                alignas(64) float dup[2 * kW];
                for (int l = 0; l < kW; ++l)
                    dup[2 * l] = dup[2 * l + 1] = sr[x + l];
                const auto lo = L::Load(dup), hi = L::Load(dup + kW);
                const long c = 2L * x;
                L::Store(o + r0 + c, L::Add(lo, L::Load(k + r0 + c)));
                L::Store(o + r0 + c + kW, L::Add(hi, L::Load(k + r0 + c + kW)));
                L::Store(o + r1 + c, L::Add(lo, L::Load(k + r1 + c)));
                L::Store(o + r1 + c + kW, L::Add(hi, L::Load(k + r1 + c + kW)));
            }
            for (; x < W; ++x) {
                const float v = sr[x];
                const long c = 2L * x;
                o[r0 + c] = k[r0 + c] + v;
                o[r0 + c + 1] = k[r0 + c + 1] + v;
                o[r1 + c] = k[r1 + c] + v;
                o[r1 + c + 1] = k[r1 + c + 1] + v;
            }
        }
    }
}

}  // namespace
}  // namespace zizir::detail::kernels
