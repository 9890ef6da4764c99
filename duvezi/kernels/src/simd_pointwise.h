// 1x1 convolution tiles shared by the AVX2 and AVX-512 sources. Every output is one chain that
// starts from the bias and adds W[o][i] * in[i][p] for ascending i with one fused multiply-add
// each, then the residual, then ReLU; so neither the tile that computes a pixel nor the split of
// the plane changes its value. The one exception is a plane of a single pixel, where the sum
// runs over the input channels in vector lanes.
#pragma once

#include <cmath>
#include <cstdint>

#include "vector_math.h"

namespace zizir::detail::kernels {
namespace {

enum class PwMode { Plain, Add, AddRelu, Relu };

struct PwArgs {
    float* out;
    const float* in;
    const float* W;
    const float* bias;
    const float* residual;
    int Cin;
    unsigned long pixels;
};

template <PwMode M>
inline float PwFinish(float s, const PwArgs& a, int o, unsigned long p) {
    if constexpr (M == PwMode::Add || M == PwMode::AddRelu) {
        s += a.residual[static_cast<unsigned long>(o) * a.pixels + p];
    }
    if constexpr (M == PwMode::AddRelu || M == PwMode::Relu) s = s > 0.0f ? s : 0.0f;
    return s;
}

template <class L, PwMode M>
inline typename L::V PwFinish(typename L::V acc, const PwArgs& a, int o, unsigned long p) {
    if constexpr (M == PwMode::Add || M == PwMode::AddRelu) {
        acc = L::Add(acc, L::Load(a.residual + static_cast<unsigned long>(o) * a.pixels + p));
    }
    if constexpr (M == PwMode::AddRelu || M == PwMode::Relu) acc = L::Max(acc, L::Zero());
    return acc;
}

// The sum of output channel o at pixel p in ascending input order.
inline float PwChain(const PwArgs& a, int o, unsigned long p) {
    float s = a.bias != nullptr ? a.bias[o] : 0.0f;
    const float* w = a.W + static_cast<long>(o) * a.Cin;
    for (int i = 0; i < a.Cin; ++i)
        s = Fmaf(w[i], a.in[static_cast<unsigned long>(i) * a.pixels + p], s);
    return s;
}

// Single-pixel plane: the input column is contiguous, so the sum runs in eight-lane partial
// sums over blocks of B channels (lane 0 of the first starting from the bias), then the lanes
// are added and the remaining channels follow by scalar steps in ascending order.
inline float PwColumn(const PwArgs& a, int o, int B) {
    const int parts = B / 8;
    const float* w = a.W + static_cast<long>(o) * a.Cin;
    __m256 acc[4];
    for (int k = 0; k < parts; ++k)
        acc[k] = _mm256_setzero_ps();
    acc[0] = _mm256_set_ps(0, 0, 0, 0, 0, 0, 0, a.bias != nullptr ? a.bias[o] : 0.0f);
    const int full = a.Cin / B * B;
    for (int i = 0; i < full; i += B) {
        for (int k = 0; k < parts; ++k) {
            acc[k] = _mm256_fmadd_ps(_mm256_loadu_ps(w + i + 8 * k),
                                     _mm256_loadu_ps(a.in + i + 8 * k), acc[k]);
        }
    }
    for (int k = 1; k < parts; ++k)
        acc[0] = _mm256_add_ps(acc[0], acc[k]);
    const __m128 h = _mm_add_ps(_mm256_castps256_ps128(acc[0]), _mm256_extractf128_ps(acc[0], 1));
    const __m128 q = _mm_add_ps(h, _mm_movehl_ps(h, h));
    float s = _mm_cvtss_f32(_mm_add_ss(q, _mm_shuffle_ps(q, q, 1)));
    for (int i = full; i < a.Cin; ++i)
        s = Fmaf(w[i], a.in[i], s);
    return s;
}

template <PwMode M>
inline void PwPixel(const PwArgs& a, int o0, int o1, unsigned long p, int column_threshold) {
    for (int o = o0; o < o1; ++o) {
        const float s = (a.pixels == 1 && a.Cin >= column_threshold)
                            ? PwColumn(a, o, column_threshold)
                            : PwChain(a, o, p);
        a.out[static_cast<unsigned long>(o) * a.pixels + p] = PwFinish<M>(s, a, o, p);
    }
}

// T output channels times NV vectors of pixels starting at p.
template <class L, PwMode M, int T, int NV>
inline void PwTile(const PwArgs& a, int o, unsigned long p) {
    using V = typename L::V;
    V acc[T][NV];
    for (int k = 0; k < T; ++k) {
        const V b = L::Set(a.bias != nullptr ? a.bias[o + k] : 0.0f);
        for (int v = 0; v < NV; ++v)
            acc[k][v] = b;
    }
    const float* w = a.W + static_cast<long>(o) * a.Cin;
    for (int i = 0; i < a.Cin; ++i) {
        const float* row = a.in + static_cast<unsigned long>(i) * a.pixels + p;
        V x[NV];
        for (int v = 0; v < NV; ++v)
            x[v] = L::Load(row + v * L::kWidth);
        for (int k = 0; k < T; ++k) {
            const V wk = L::Set(w[static_cast<long>(k) * a.Cin + i]);
            for (int v = 0; v < NV; ++v)
                acc[k][v] = L::Fma(wk, x[v], acc[k][v]);
        }
    }
    for (int k = 0; k < T; ++k) {
        for (int v = 0; v < NV; ++v) {
            const unsigned long q = p + static_cast<unsigned long>(v) * L::kWidth;
            L::Store(a.out + static_cast<unsigned long>(o + k) * a.pixels + q,
                     PwFinish<L, M>(acc[k][v], a, o + k, q));
        }
    }
}

// Output channels [o0, o1) over pixels [start, end): passes of T channels (wide tiles of NV
// vectors, then single vectors), then the remaining channels one at a time. With head set,
// pixels before the first multiple of the lane width are computed one by one so that tiles
// start at lane-aligned plane positions. vector_single = false computes the single-channel
// passes pixel by pixel.
template <class L, PwMode M, int T, int NV>
void PwRange(const PwArgs& a, int o0, int o1, unsigned long start, unsigned long end, bool head,
             bool vector_single) {
    if (o0 >= o1 || start >= end) return;
    constexpr unsigned long kW = L::kWidth;
    if (a.Cin <= 0) {
        for (int o = o0; o < o1; ++o)
            for (unsigned long p = start; p < end; ++p)
                a.out[static_cast<unsigned long>(o) * a.pixels + p] =
                    PwFinish<M>(a.bias != nullptr ? a.bias[o] : 0.0f, a, o, p);
        return;
    }
    unsigned long first = start;
    if (head) {
        const unsigned long aligned = (start + kW - 1) / kW * kW;
        first = aligned < end ? aligned : end;
    }
    int o = o0;
    for (; o + T <= o1; o += T) {
        for (unsigned long p = start; p < first; ++p)
            PwPixel<M>(a, o, o + T, p, 16);
        unsigned long j = first;
        if constexpr (NV > 1) {
            for (; j + NV * kW <= end; j += NV * kW)
                PwTile<L, M, T, NV>(a, o, j);
        }
        for (; j + kW <= end; j += kW)
            PwTile<L, M, T, 1>(a, o, j);
        for (; j < end; ++j)
            PwPixel<M>(a, o, o + T, j, 16);
    }
    for (; o < o1; ++o) {
        unsigned long j = start;
        if (vector_single) {
            for (; j < first; ++j)
                PwPixel<M>(a, o, o + 1, j, 32);
            for (; j + kW <= end; j += kW)
                PwTile<L, M, 1, 1>(a, o, j);
        }
        for (; j < end; ++j)
            PwPixel<M>(a, o, o + 1, j, 32);
    }
}

}  // namespace
}  // namespace zizir::detail::kernels
