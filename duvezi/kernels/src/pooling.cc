// 2x2 max pooling (same and valid) and 3x2 average pooling.
#include <cstdint>
#include <cstring>
#include <vector>

#include "avx_kernels.h"
#include "internal.h"
#include "isa_tables.h"
#include "zizir/kernels/kernels.h"

namespace zizir::detail::kernels {

namespace {

using internal::EnvSet;
using internal::ParallelFor;

inline float Max2(float a, float b) {
    return a > b ? a : b;
}

void MaxSamePlanes(float* out, const float* in, std::uint64_t p0, std::uint64_t p1, int H, int W) {
    const std::uint64_t plane = static_cast<std::uint64_t>(H) * W;
    for (std::uint64_t p = p0; p < p1; ++p) {
        const float* x = in + p * plane;
        float* o = out + p * plane;
        for (int y = 0; y < H; ++y) {
            const float* r0 = x + static_cast<std::int64_t>(y) * W;
            const float* r1 = y + 1 < H ? r0 + W : r0;
            float* orow = o + static_cast<std::int64_t>(y) * W;
            for (int c = 0; c < W; ++c) {
                const int c1 = c + 1 < W ? c + 1 : c;
                orow[c] = Max2(Max2(r0[c], r0[c1]), Max2(r1[c], r1[c1]));
            }
        }
    }
}

void MaxValidPlanes(float* out, const float* in, std::uint64_t p0, std::uint64_t p1, int H, int W) {
    const std::uint64_t plane = static_cast<std::uint64_t>(H) * W;
    const std::uint64_t oplane = static_cast<std::uint64_t>(H - 1) * (W - 1);
    for (std::uint64_t p = p0; p < p1; ++p) {
        const float* x = in + p * plane;
        float* o = out + p * oplane;
        for (int y = 0; y + 1 < H; ++y) {
            const float* r0 = x + static_cast<std::int64_t>(y) * W;
            const float* r1 = r0 + W;
            float* orow = o + static_cast<std::int64_t>(y) * (W - 1);
            for (int c = 0; c + 1 < W; ++c) {
                orow[c] = Max2(Max2(r0[c], r0[c + 1]), Max2(r1[c], r1[c + 1]));
            }
        }
    }
}

void AverageValidPlanes(float* out, const float* in, std::uint64_t p0, std::uint64_t p1, int H,
                        int W) {
    const int Ho = (H - 3) / 3 + 1;
    const int Wo = (W - 2) / 2 + 1;
    const std::uint64_t plane = static_cast<std::uint64_t>(H) * W;
    const std::uint64_t oplane = static_cast<std::uint64_t>(Ho) * Wo;
    for (std::uint64_t p = p0; p < p1; ++p) {
        const float* x = in + p * plane;
        float* o = out + p * oplane;
        for (int y = 0; y < Ho; ++y) {
            const float* r0 = x + static_cast<std::int64_t>(3 * y) * W;
            const float* r1 = r0 + W;
            const float* r2 = r1 + W;
            for (int c = 0; c < Wo; ++c) {
                const int c0 = 2 * c;
                const float sum = r0[c0] + r0[c0 + 1] + r1[c0] + r1[c0 + 1] + r2[c0] + r2[c0 + 1];
                o[static_cast<std::int64_t>(y) * Wo + c] = sum * 0.16666667f;
            }
        }
    }
}

template <class Planes>
void ByPlanes(bool large, std::uint64_t planes, Planes&& run) {
    if (large && planes <= 0x7fffffffu) {
        ParallelFor(static_cast<int>(planes), [&](int b, int e) { run(b, e); });
    } else {
        run(0, planes);
    }
}

}  // namespace

void MaxPool2x2Same(float* out, const float* in, std::uint64_t planes, int H, int W) {
    if (planes == 0 || H < 1 || W < 1) return;
    static const bool tiny_parallel = EnvSet("ZUZAR_ENABLE_AVX512_MAXPOOL_TINY_PARALLEL");
    const std::uint64_t threshold = tiny_parallel ? 262144 : 1000000;
    const bool large = planes >= 16 && planes * H * W >= threshold;
    const VectorKernels* v = ChosenVectorKernels();
    if (out && in && planes <= 0x7fffffffu && v != nullptr) {
        const auto kernel = v->max_pool_2x2_same;
        ByPlanes(large, planes, [&](std::uint64_t b, std::uint64_t e) {
            kernel(out, in, static_cast<int>(b), static_cast<int>(e), H, W);
        });
        return;
    }
    ByPlanes(large, planes,
             [&](std::uint64_t b, std::uint64_t e) { MaxSamePlanes(out, in, b, e, H, W); });
}

void MaxPool2x2Valid(float* out, const float* in, std::uint64_t planes, int H, int W) {
    if (W < 2 || H < 2 || planes == 0 || !out || !in) return;
    static const bool simd_enabled = !EnvSet("ZUZAR_DISABLE_MAXPOOL_VALID_SIMD");
    const bool large = planes >= 16 && planes * (H - 1) * (W - 1) >= 1000000;
    const VectorKernels* v = ChosenVectorKernels();
    if (simd_enabled && planes <= 0x7fffffffu && v != nullptr) {
        const auto kernel = v->max_pool_2x2_valid;
        ByPlanes(large, planes, [&](std::uint64_t b, std::uint64_t e) {
            kernel(out, in, static_cast<int>(b), static_cast<int>(e), H, W);
        });
        return;
    }
    ByPlanes(large, planes,
             [&](std::uint64_t b, std::uint64_t e) { MaxValidPlanes(out, in, b, e, H, W); });
}

void AveragePool3x2Valid(float* out, const float* in, std::uint64_t planes, int H, int W) {
    if (W < 2 || H < 3 || planes == 0 || !out || !in) return;
    const std::uint64_t V = static_cast<std::uint64_t>((H - 3) / 3 + 1) * ((W - 2) / 2 + 1);
    const bool large = planes >= 2 && planes * V >= 65536;
    // A large in-place call stages its result: other threads may still read input planes that
    // overlap the output of earlier planes.
    thread_local std::vector<float> inplace_stage;
    float* dest = out;
    const bool staged = in == out && large;
    if (staged) {
        if (inplace_stage.size() < planes * V) inplace_stage.resize(planes * V);
        dest = inplace_stage.data();
    }
    static const bool simd = !EnvSet("ZUZAR_DISABLE_AVERAGE_POOL3X2_SIMD");
    const bool avx2 = simd && HasAvx2() && W >= 16 && planes <= 0x7fffffffULL;
    ByPlanes(large, planes, [&](std::uint64_t b, std::uint64_t e) {
        if (avx2) {
            Avx2AveragePool3x2Valid(dest, in, static_cast<int>(b), static_cast<int>(e), H, W);
        } else {
            AverageValidPlanes(dest, in, b, e, H, W);
        }
    });
    if (staged) std::memcpy(out, dest, sizeof(float) * planes * V);
}

void MaxPool(float* out, const float* in, std::uint64_t planes, int H, int W, int OH, int OW,
             int KH, int KW, int SH, int SW, int PT, int PL) {
    if (out == nullptr || in == nullptr || planes == 0 || H < 1 || W < 1 || OH < 1 || OW < 1
        || KH < 1 || KW < 1 || SH < 1 || SW < 1 || planes > 0x7fffffffULL) {
        return;
    }
    const VectorKernels* v = ChosenVectorKernels();
    auto run = [&](int p0, int p1) {
        if (v != nullptr) {
            v->max_pool(out, in, p0, p1, H, W, OH, OW, KH, KW, SH, SW, PT, PL);
            return;
        }
        const std::int64_t plane = static_cast<std::int64_t>(H) * W;
        const std::int64_t oplane = static_cast<std::int64_t>(OH) * OW;
        for (int p = p0; p < p1; ++p) {
            for (int oy = 0; oy < OH; ++oy) {
                for (int ox = 0; ox < OW; ++ox) {
                    float acc = -3.40282347e+38f;
                    for (int ky = 0; ky < KH; ++ky) {
                        const int iy = oy * SH - PT + ky;
                        if (iy < 0 || iy >= H) continue;
                        for (int kx = 0; kx < KW; ++kx) {
                            const int ix = ox * SW - PL + kx;
                            if (ix < 0 || ix >= W) continue;
                            const float x = in[p * plane + static_cast<std::int64_t>(iy) * W + ix];
                            acc = acc < x ? x : acc;
                        }
                    }
                    out[p * oplane + static_cast<std::int64_t>(oy) * OW + ox] = acc;
                }
            }
        }
    };
    const std::uint64_t work = planes * static_cast<std::uint64_t>(OH) * OW * KH * KW;
    if (planes >= 2 && work >= 500000) {
        ParallelFor(static_cast<int>(planes), run);
    } else {
        run(0, static_cast<int>(planes));
    }
}

}  // namespace zizir::detail::kernels
