// 3x3 convolution tiles on AVX2, stride 1 and 2, in tiles of output channels with row ranges
// and an accumulate mode. Every output is the bias followed by the taps in the order input
// channel, kernel row, kernel column (samples outside the image skipped), one fused
// multiply-add each; vector steps and per-pixel columns evaluate exactly that chain.
#include <immintrin.h>

#include <cmath>
#include <cstdlib>

#include "../avx_kernels.h"
#include "../vector_math.h"

namespace zizir::detail::kernels {

namespace {

using L = Lanes8;

struct Conv3Args {
    float* out;
    const float* in;
    const float* weights;
    const float* bias;
    int C, H, W, OH, OW, pad_top, pad_left;
    bool relu, accumulate;
};

// Eight samples at columns c, c + S, ..., c + 7S of a row; for S = 2 two loads that stay within
// c .. c + 14 are de-interleaved.
template <int S>
inline __m256 Samples(const float* row, int c) {
    if constexpr (S == 1) {
        return _mm256_loadu_ps(row + c);
    } else {
        const __m256 a = _mm256_loadu_ps(row + c);      // c .. c+7: even lanes wanted
        const __m256 b = _mm256_loadu_ps(row + c + 7);  // c+7 .. c+14: odd lanes wanted
        const __m256 mixed = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 2, 0));
        return _mm256_castpd_ps(
            _mm256_permute4x64_pd(_mm256_castps_pd(mixed), _MM_SHUFFLE(3, 1, 2, 0)));
    }
}

inline float Finish(float v, float* dst, bool accumulate, bool relu) {
    if (accumulate) v = *dst + v;
    if (relu) v = v > 0.0f ? v : 0.0f;
    return v;
}

// T channels from oc at output pixel (y, x), every tap tested.
template <int S, int T>
inline void Pixel(const Conv3Args& a, int oc, int y, int x) {
    float acc[T];
    for (int t = 0; t < T; ++t)
        acc[t] = a.bias != nullptr ? a.bias[oc + t] : 0.0f;
    const long plane = static_cast<long>(a.H) * a.W;
    const long wstride = static_cast<long>(a.C) * 9;
    for (int i = 0; i < a.C; ++i) {
        const float* xi = a.in + i * plane;
        const float* wi = a.weights + static_cast<long>(oc) * wstride + 9L * i;
        for (int ky = 0; ky < 3; ++ky) {
            const int iy = S * y - a.pad_top + ky;
            if (iy < 0 || iy >= a.H) continue;
            for (int kx = 0; kx < 3; ++kx) {
                const int ix = S * x - a.pad_left + kx;
                if (ix < 0 || ix >= a.W) continue;
                const float v = xi[static_cast<long>(iy) * a.W + ix];
                for (int t = 0; t < T; ++t)
                    acc[t] = Fmaf(wi[t * wstride + 3 * ky + kx], v, acc[t]);
            }
        }
    }
    const long out_plane = static_cast<long>(a.OH) * a.OW;
    for (int t = 0; t < T; ++t) {
        float* dst = a.out + (oc + t) * out_plane + static_cast<long>(y) * a.OW + x;
        *dst = Finish(acc[t], dst, a.accumulate, a.relu);
    }
}

// T channels by NV vectors of eight pixels from (y, x), all taps inside the image.
template <int S, int T, int NV>
inline void Step(const Conv3Args& a, int oc, int y, int x) {
    __m256 acc[T][NV];
    for (int t = 0; t < T; ++t) {
        const __m256 b = _mm256_set1_ps(a.bias != nullptr ? a.bias[oc + t] : 0.0f);
        for (int v = 0; v < NV; ++v)
            acc[t][v] = b;
    }
    const long plane = static_cast<long>(a.H) * a.W;
    const long wstride = static_cast<long>(a.C) * 9;
    for (int i = 0; i < a.C; ++i) {
        const float* xi = a.in + i * plane;
        const float* wi = a.weights + static_cast<long>(oc) * wstride + 9L * i;
        for (int ky = 0; ky < 3; ++ky) {
            const float* row = xi + static_cast<long>(S * y - a.pad_top + ky) * a.W;
            for (int kx = 0; kx < 3; ++kx) {
                __m256 s[NV];
                for (int v = 0; v < NV; ++v)
                    s[v] = Samples<S>(row, S * (x + 8 * v) - a.pad_left + kx);
                for (int t = 0; t < T; ++t) {
                    const __m256 w = _mm256_set1_ps(wi[t * wstride + 3 * ky + kx]);
                    for (int v = 0; v < NV; ++v)
                        acc[t][v] = _mm256_fmadd_ps(w, s[v], acc[t][v]);
                }
            }
        }
    }
    const long out_plane = static_cast<long>(a.OH) * a.OW;
    for (int t = 0; t < T; ++t) {
        for (int v = 0; v < NV; ++v) {
            float* dst = a.out + (oc + t) * out_plane + static_cast<long>(y) * a.OW + x + 8 * v;
            __m256 r = acc[t][v];
            if (a.accumulate) r = _mm256_add_ps(_mm256_loadu_ps(dst), r);
            if (a.relu) r = _mm256_max_ps(r, _mm256_setzero_ps());
            _mm256_storeu_ps(dst, r);
        }
    }
}

// Channels [oc, oc + T) of the rows [r0, r1).
template <int S, int T>
void Tile(const Conv3Args& a, int oc, int r0, int r1, bool wide) {
    int Y0, Y1, X0, X1;
    if (S == 1) {
        Y0 = a.pad_top;
        Y1 = a.H + a.pad_top - 2;
        X0 = a.pad_left;
        X1 = a.OW < a.W + a.pad_left - 2 ? a.OW : a.W + a.pad_left - 2;
    } else {
        Y0 = (a.pad_top + 1) / 2;
        Y1 = a.pad_top + a.H > 2 ? (a.pad_top + a.H - 3) / 2 + 1 : 0;
        Y1 = Y1 < a.OH ? Y1 : a.OH;
        X0 = (a.pad_left + 1) / 2;
        X1 = a.pad_left + a.W > 2 ? (a.pad_left + a.W - 3) / 2 + 1 : 0;
        X1 = X1 < a.OW ? X1 : a.OW;
    }
    if (X0 < 0) X0 = 0;
    for (int y = r0; y < r1; ++y) {
        int x = 0;
        if (y >= Y0 && y < Y1) {
            for (; x < X0 && x < a.OW; ++x)
                Pixel<S, T>(a, oc, y, x);
            if (S == 1 && wide) {
                for (; x + 16 <= X1; x += 16)
                    Step<S, T, 2>(a, oc, y, x);
            }
            for (; x + 8 <= X1; x += 8)
                Step<S, T, 1>(a, oc, y, x);
        }
        for (; x < a.OW; ++x)
            Pixel<S, T>(a, oc, y, x);
    }
}

// Full tiles of T over [oc_begin, oc_end); leftovers by single channels, only for whole-image,
// non-accumulating calls.
template <int S, int T>
void Channels(const Conv3Args& a, int oc_begin, int oc_end, int row_begin, int row_end, bool wide) {
    const int r0 = row_begin > 0 ? row_begin : 0;
    const int r1 = row_end < 0 ? a.OH : (row_end < a.OH ? row_end : a.OH);
    if (r0 >= r1) return;
    int oc = oc_begin;
    for (; oc + T <= oc_end; oc += T)
        Tile<S, T>(a, oc, r0, r1, wide);
    const bool whole = row_begin <= 0 && (row_end < 0 || row_end >= a.OH) && !a.accumulate;
    if (oc < oc_end && whole) {
        for (; oc < oc_end; ++oc)
            Tile<S, 1>(a, oc, 0, a.OH, wide);
    }
}

bool Wide16() {
    static const bool wide16 = std::getenv("ZUZAR_DISABLE_AVX2_CONV3_X16") == nullptr;
    return wide16;
}

}  // namespace

void Avx2Conv3x3Stride1x4(float* out, const float* in, const float* weights, const float* bias,
                          int oc_begin, int oc_end, int C, int H, int W, int OH, int OW,
                          int pad_top, int pad_left, bool relu, int row_begin, int row_end,
                          bool accumulate) {
    const Conv3Args a{out, in, weights, bias, C, H, W, OH, OW, pad_top, pad_left, relu, accumulate};
    Channels<1, 4>(a, oc_begin, oc_end, row_begin, row_end, Wide16());
}

void Avx2Conv3x3Stride2x4(float* out, const float* in, const float* weights, const float* bias,
                          int oc_begin, int oc_end, int C, int H, int W, int OH, int OW,
                          int pad_top, int pad_left, bool relu, int row_begin, int row_end,
                          bool accumulate) {
    const Conv3Args a{out, in, weights, bias, C, H, W, OH, OW, pad_top, pad_left, relu, accumulate};
    Channels<2, 4>(a, oc_begin, oc_end, row_begin, row_end, false);
}

void Avx2Conv3x3Stride2x8(float* out, const float* in, const float* weights, const float* bias,
                          int oc_begin, int oc_end, int C, int H, int W, int OH, int OW,
                          int pad_top, int pad_left, bool relu, int row_begin, int row_end,
                          bool accumulate) {
    const Conv3Args a{out, in, weights, bias, C, H, W, OH, OW, pad_top, pad_left, relu, accumulate};
    const int r0 = row_begin > 0 ? row_begin : 0;
    const int r1 = row_end < 0 ? OH : (row_end < OH ? row_end : OH);
    if (r0 >= r1) return;
    int oc = oc_begin;
    for (; oc + 8 <= oc_end; oc += 8)
        Tile<2, 8>(a, oc, r0, r1, false);
    const bool whole = row_begin <= 0 && (row_end < 0 || row_end >= OH) && !accumulate;
    if (oc < oc_end && whole) {
        Avx2Conv3x3Stride2x4(out, in, weights, bias, oc, oc_end, C, H, W, OH, OW, pad_top, pad_left,
                             relu, 0, -1, false);
    }
}

void Avx2Conv3x3Stride2(float* out, const float* in, const float* weights, const float* bias,
                        int oc_begin, int oc_end, int C, int H, int W, int OH, int OW, int pad_top,
                        int pad_left, bool relu) {
    if (oc_begin >= oc_end || OH < 1) return;
    const Conv3Args a{out, in, weights, bias, C, H, W, OH, OW, pad_top, pad_left, relu, false};
    for (int oc = oc_begin; oc < oc_end; ++oc)
        Tile<2, 1>(a, oc, 0, OH, false);
}

}  // namespace zizir::detail::kernels
