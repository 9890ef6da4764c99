// Depthwise convolution and the fused depthwise/pointwise blocks.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "internal.h"
#include "isa_tables.h"
#include "zizir/kernels/kernels.h"

namespace zizir::detail::kernels {

namespace {

using internal::EnvPair;
using internal::EnvSet;
using internal::ParallelFor;

struct DwShape {
    const float* in;
    const float* weight;
    const float* bias;
    int H, W, OH, OW, kH, kW, sH, sW, pT, pL;
};

void PortableDepthwise(float* out, const DwShape& s, int first, int end) {
    const int ox0 = std::max(0, (s.pL + s.sW - 1) / s.sW);
    const int ox1 = s.W + s.pL - s.kW >= 0 ? std::min(s.OW, (s.W + s.pL - s.kW) / s.sW + 1) : 0;
    const int oy0 = std::max(0, (s.pT + s.sH - 1) / s.sH);
    const int oy1 = s.H + s.pT - s.kH >= 0 ? std::min(s.OH, (s.H + s.pT - s.kH) / s.sH + 1) : 0;
    const std::int64_t in_plane = static_cast<std::int64_t>(s.H) * s.W;
    const std::int64_t out_plane = static_cast<std::int64_t>(s.OH) * s.OW;
    const std::int64_t taps = static_cast<std::int64_t>(s.kH) * s.kW;
    for (int c = first; c < end; ++c) {
        const float* x = s.in + c * in_plane;
        const float* w = s.weight + c * taps;
        const float b = s.bias != nullptr ? s.bias[c] : 0.0f;
        float* o = out + c * out_plane;
        for (int oy = 0; oy < s.OH; ++oy) {
            float* orow = o + static_cast<std::int64_t>(oy) * s.OW;
            const int iy0 = oy * s.sH - s.pT;
            const bool row_inside = oy >= oy0 && oy < oy1;
            const bool fast = s.sW == 1 && row_inside && ox1 - ox0 >= 8;
            if (fast) {
                for (int ox = ox0; ox < ox1; ++ox)
                    orow[ox] = b;
                for (int ky = 0; ky < s.kH; ++ky) {
                    const float* xr = x + static_cast<std::int64_t>(iy0 + ky) * s.W - s.pL;
                    for (int kx = 0; kx < s.kW; ++kx) {
                        const float wv = w[ky * s.kW + kx];
                        for (int ox = ox0; ox < ox1; ++ox)
                            orow[ox] += wv * xr[ox + kx];
                    }
                }
            }
            for (int ox = 0; ox < s.OW; ++ox) {
                if (fast && ox >= ox0 && ox < ox1) continue;
                const int ix0 = ox * s.sW - s.pL;
                float d = b;
                if (row_inside && ox >= ox0 && ox < ox1) {
                    for (int ky = 0; ky < s.kH; ++ky) {
                        const float* xr = x + static_cast<std::int64_t>(iy0 + ky) * s.W + ix0;
                        const float* wr = w + ky * s.kW;
                        if (s.kW >= 8) {
                            float part[8] = {0, 0, 0, 0, 0, 0, 0, 0};
                            int kx = 0;
                            for (; kx + 8 <= s.kW; kx += 8) {
                                for (int l = 0; l < 8; ++l)
                                    part[l] += wr[kx + l] * xr[kx + l];
                            }
                            float sum = 0.0f;
                            for (int l = 0; l < 8; ++l)
                                sum += part[l];
                            d += sum;
                            for (; kx < s.kW; ++kx)
                                d += wr[kx] * xr[kx];
                        } else {
                            for (int kx = 0; kx < s.kW; ++kx)
                                d += wr[kx] * xr[kx];
                        }
                    }
                } else {
                    for (int ky = 0; ky < s.kH; ++ky) {
                        const int iy = iy0 + ky;
                        if (iy < 0 || iy >= s.H) continue;
                        for (int kx = 0; kx < s.kW; ++kx) {
                            const int ix = ix0 + kx;
                            if (ix < 0 || ix >= s.W) continue;
                            d += w[ky * s.kW + kx] * x[static_cast<std::int64_t>(iy) * s.W + ix];
                        }
                    }
                }
                orow[ox] = d;
            }
        }
    }
}

}  // namespace

namespace {

// Channels [c0, c1) of one image on the path its shape and the host choose, on this thread.
void DepthwiseChannels(float* out, const DwShape& s, int c0, int c1) {
    const VectorKernels* v = ChosenVectorKernels();
    // Every shape runs on the zero-bordered, phase-split copy of each channel: no bounds tests,
    // four blocks in flight. The per-shape kernels (stride 1 with square kernels of 3 to 9, 3x3
    // halving the height only) remain behind a switch.
    static const bool per_shape = EnvSet("ZUZAR_DISABLE_DEPTHWISE_PADDED");
    const bool pointers = s.in != nullptr && s.weight != nullptr && out != nullptr;
    if (v != nullptr && pointers && s.sH >= 1 && s.sW >= 1 && !per_shape) {
        v->depthwise_conv_padded(out, s.in, s.weight, s.bias, c0, c1, s.H, s.W, s.OH, s.OW, s.kH,
                                 s.kW, s.sH, s.sW, s.pT, s.pL);
        return;
    }
    const bool square_s1 = s.sH == 1 && s.sW == 1 && s.kH == s.kW
                           && (s.kH == 3 || s.kH == 5 || s.kH == 7 || s.kH == 9) && pointers;
    const bool s2x1 = s.sH == 2 && s.sW == 1 && s.kH == 3 && s.kW == 3 && s.pT == 1 && s.pL == 1
                      && s.OW <= s.W && pointers;
    if (square_s1 && v != nullptr) {
        v->depthwise_conv(out, s.in, s.weight, s.bias, c0, c1, s.H, s.W, s.OH, s.OW, s.kH, s.kW,
                          s.pT, s.pL);
        return;
    }
    if (s2x1 && v != nullptr) {
        v->depthwise_3x3_stride2x1(out, s.in, s.weight, s.bias, c0, c1, s.H, s.W, s.OH, s.OW);
        return;
    }
    PortableDepthwise(out, s, c0, c1);
}

}  // namespace

void DepthwiseConv(float* out, const float* in, const float* weight, const float* bias, int C,
                   int H, int W, int OH, int OW, int kH, int kW, int strideH, int strideW,
                   int padTop, int padLeft) {
    if (C <= 0 || OH <= 0 || OW <= 0) return;
    const DwShape s{in, weight, bias, H, W, OH, OW, kH, kW, strideH, strideW, padTop, padLeft};
    const std::int64_t work = static_cast<std::int64_t>(C) * OH * OW * kH * kW;
    if (C >= 16 && work >= 500000) {
        ParallelFor(C, [&](int c0, int c1) { DepthwiseChannels(out, s, c0, c1); });
    } else {
        DepthwiseChannels(out, s, 0, C);
    }
}

void DepthwiseConvBatch(float* out, const float* in, const float* weight, const float* bias, int N,
                        int C, int H, int W, int OH, int OW, int kH, int kW, int strideH,
                        int strideW, int padTop, int padLeft) {
    if (N < 1 || C < 1 || H < 1 || W < 1 || OH < 1 || OW < 1 || kH < 1 || kW < 1 || !out || !in
        || !weight) {
        return;
    }
    if (N == 1) {
        DepthwiseConv(out, in, weight, bias, C, H, W, OH, OW, kH, kW, strideH, strideW, padTop,
                      padLeft);
        return;
    }
    const std::int64_t planes = static_cast<std::int64_t>(N) * C;
    const std::int64_t in_image = static_cast<std::int64_t>(C) * H * W;
    const std::int64_t out_image = static_cast<std::int64_t>(C) * OH * OW;
    // The (image, channel) planes [i0, i1), one kernel call per image they touch.
    auto items = [&](std::int64_t i0, std::int64_t i1) {
        for (std::int64_t i = i0; i < i1;) {
            const std::int64_t n = i / C;
            const int c0 = static_cast<int>(i % C);
            const int c1 = static_cast<int>(std::min<std::int64_t>(C, c0 + (i1 - i)));
            const DwShape s{in + n * in_image, weight,  bias,   H,      W, OH, OW, kH, kW,
                            strideH,           strideW, padTop, padLeft};
            DepthwiseChannels(out + n * out_image, s, c0, c1);
            i += c1 - c0;
        }
    };
    const std::int64_t out_plane = static_cast<std::int64_t>(OH) * OW;
    if (planes >= 2 && planes * out_plane * kH * kW >= 500000 && planes <= 0x7fffffff) {
        ParallelFor(static_cast<int>(planes), [&](int i0, int i1) { items(i0, i1); });
    } else {
        items(0, planes);
    }
}

bool DepthwisePointwiseConvFused(float* out, const float* in, const float* dwWeight,
                                 const float* dwBias, const float* pwWeight, const float* pwBias,
                                 int N, int C, int Cout, int H, int W, int kH, int kW, int strideH,
                                 int strideW, int padTop, int padLeft, int activation) {
    static const bool disabled = EnvSet("ZUZAR_DISABLE_AVX512_DWPW_FUSED");
    static const bool dw5_disabled = EnvSet("ZUZAR_DISABLE_AVX512_DWPW5_FUSED");
    if (N < 1 || C < 1 || Cout < 1 || H < 1 || W < 1 || !out || !in || !dwWeight || !pwWeight) {
        return false;
    }
    // The fused rows exist only as vector kernels; without them, or for other geometries, the
    // caller runs the depthwise and pointwise layers apart.
    const VectorKernels* v = ChosenVectorKernels();
    if (v == nullptr) return false;
    const bool unit_stride = strideH == 1 && strideW == 1;
    const std::uint64_t per_image = static_cast<std::uint64_t>(Cout) * H * W;
    const std::uint64_t in_image = static_cast<std::uint64_t>(C) * H * W;
    if (kH == 5 && kW == 5 && unit_stride && padTop == 2 && padLeft == 2) {
        if (dw5_disabled) return false;
        // Read at every call: the AVX2 form can be switched off while a process runs.
        if (!HasAvx512() && std::getenv("ZUZAR_DISABLE_AVX2_DWPW5_FUSED") != nullptr) return false;
        const bool approx =
            HasAvx512() && activation == kDwPwGelu && ApproximateGeluSelected(per_image);
        // Work items are the rows of all images together, so a batch of short feature maps
        // (the recogniser's are 3 to 12 rows high) still spreads over the pool.
        auto rows = [&](int i0, int i1) {
            for (int i = i0; i < i1;) {
                const int n = i / H, r0 = i % H, r1 = std::min(H, r0 + (i1 - i));
                v->dwpw5x5_rows(out + n * per_image, in + n * in_image, dwWeight, dwBias, pwWeight,
                                pwBias, C, Cout, H, W, activation, approx, r0, r1);
                i += r1 - r0;
            }
        };
        const std::int64_t items = static_cast<std::int64_t>(N) * H;
        if (items > 0x7fffffff) {
            for (int n = 0; n < N; ++n) {
                v->dwpw5x5_rows(out + n * per_image, in + n * in_image, dwWeight, dwBias, pwWeight,
                                pwBias, C, Cout, H, W, activation, approx, 0, H);
            }
        } else if (items < 16) {
            rows(0, static_cast<int>(items));
        } else {
            ParallelFor(static_cast<int>(items), rows);
        }
        return true;
    }
    if (kH == 3 && kW == 3 && unit_stride && padTop == 1 && padLeft == 1) {
        if (disabled) return false;
        if (static_cast<std::uint64_t>(C) * per_image >= 12000000ULL) return false;
        const bool approx =
            HasAvx512() && activation == kDwPwGelu && ApproximateGeluSelected(per_image);
        for (int n = 0; n < N; ++n) {
            v->dwpw3x3_rows(out + n * per_image, in + n * in_image, dwWeight, dwBias, pwWeight,
                            pwBias, C, Cout, H, W, activation, approx, 0, H);
        }
        return true;
    }
    return false;
}

bool PointwiseDepthwiseConvFused(float* out, const float* in, const float* pwWeight,
                                 const float* pwBias, const float* dwWeight, const float* dwBias,
                                 int N, int Cin, int C, int H, int W, bool relu) {
    static const bool enabled =
        EnvPair("ZUZAR_ENABLE_POINTWISE_DEPTHWISE", "ZUZAR_DISABLE_POINTWISE_DEPTHWISE");
    if (N < 1 || Cin < 1 || C < 1 || H < 1 || W < 1 || !out || !in || !pwWeight || !dwWeight
        || !enabled || H < 32) {
        return false;
    }
    const int groups = (C + 7) / 8;
    const std::uint64_t hw = static_cast<std::uint64_t>(H) * W;
    for (int n = 0; n < N; ++n) {
        const float* x = in + static_cast<std::uint64_t>(n) * Cin * hw;
        float* y = out + static_cast<std::uint64_t>(n) * C * hw;
        auto run = [&](int g0, int g1) {
            thread_local std::vector<float> scratch;
            for (int g = g0; g < g1; ++g) {
                const int c0 = 8 * g;
                const int m = std::min(8, C - c0);
                if (scratch.size() < static_cast<std::size_t>(m) * hw) scratch.resize(m * hw);
                const float* wrows = pwWeight + static_cast<std::int64_t>(c0) * Cin;
                const float* brows = pwBias != nullptr ? pwBias + c0 : nullptr;
                if (relu) {
                    PointwiseConvRelu(scratch.data(), x, wrows, brows, m, Cin, hw);
                } else {
                    PointwiseConv(scratch.data(), x, wrows, brows, m, Cin, hw);
                }
                DepthwiseConv(y + static_cast<std::uint64_t>(c0) * hw, scratch.data(),
                              dwWeight + static_cast<std::int64_t>(c0) * 9,
                              dwBias != nullptr ? dwBias + c0 : nullptr, m, H, W, H, W, 3, 3, 1, 1,
                              1, 1);
            }
        };
        if (C >= 32) {
            ParallelFor(groups, run);
        } else {
            run(0, groups);
        }
    }
    return true;
}

void DepthwiseExpandGeluProjectAdd(float* out, const float* in, const float* dwWeight,
                                   const float* dwBias, const float* expandWeight,
                                   const float* expandBias, const float* projectWeight,
                                   const float* projectBias, int N, int C, int hidden, int H, int W,
                                   int kH, int kW, int strideH, int strideW, int padTop,
                                   int padLeft) {
    if (N < 1 || C < 1 || hidden < 1 || H < 1 || W < 1 || !out || !in || !dwWeight || !expandWeight
        || !projectWeight) {
        return;
    }
    static const bool tiled =
        EnvPair("ZUZAR_ENABLE_AVX512_DW_EXPAND_GELU", "ZUZAR_DISABLE_AVX512_DW_EXPAND_GELU");
    const std::uint64_t image = static_cast<std::uint64_t>(C) * H * W;
    if (tiled && out != in && kH == 3 && kW == 3 && strideH == 1 && strideW == 1 && padTop == 1
        && padLeft == 1 && HasAvx512()) {
        // Row by row: one row of the depthwise result per thread instead of a whole image.
        for (int n = 0; n < N; ++n) {
            float* out_n = out + n * image;
            const float* in_n = in + n * image;
            auto rows = [&](int begin, int end) {
                Avx512DepthwiseExpandGeluProjectAdd3x3S1(out_n, in_n, dwWeight, dwBias,
                                                         expandWeight, expandBias, projectWeight,
                                                         projectBias, C, hidden, H, W, begin, end);
            };
            if (H >= 32) {
                ParallelFor(H, rows);
            } else {
                rows(0, H);
            }
        }
        return;
    }
    thread_local std::vector<float> intermediate;
    if (intermediate.size() < image) intermediate.resize(image);
    for (int n = 0; n < N; ++n) {
        DepthwiseConv(intermediate.data(), in + n * image, dwWeight, dwBias, C, H, W, H, W, kH, kW,
                      strideH, strideW, padTop, padLeft);
        ExpandGeluProjectAdd(out + n * image, intermediate.data(), expandWeight, expandBias,
                             projectWeight, projectBias, C, hidden,
                             static_cast<std::uint64_t>(H) * W);
    }
}

}  // namespace zizir::detail::kernels
