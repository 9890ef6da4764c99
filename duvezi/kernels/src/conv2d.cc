// Direct convolution of one image and of a batch.
//
// On AVX2 and AVX-512 hosts every shape runs on the vector direct convolution of the chosen
// table; with that switched off, 3x3 convolutions at stride 1 or 2 run on the AVX2 channel
// tiles and every other shape on the portable path below.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "avx_kernels.h"
#include "internal.h"
#include "isa_tables.h"
#include "phase_planes.h"
#include "zizir/kernels/kernels.h"

namespace zizir::detail::kernels {

namespace {

int ParallelMinVozu() {
    static const int parallel_min = [] {
        long v = 0;
        if (internal::ParseWholeInt(std::getenv("ZUZAR_CONV_PARALLEL_MIN_VOZU"), &v) && v > 0
            && v <= INT_MAX) {
            return static_cast<int>(v);
        }
        return 4000000;
    }();
    return parallel_min;
}

struct ConvShape {
    const float* in;
    const float* weights;
    const float* bias;
    int C_in, C_out, H, W, OH, OW, KH, KW, SH, SW, PT, PL;
    bool relu;
    // Interior window: outputs whose whole window lies inside the input.
    int oy0, oy1, ox0, ox1;
};

inline float ReluKeepNegZero(float d) {
    return (d < 0.0f || d != d) ? 0.0f : d;
}

// Sum of one kernel row's taps over an interior element; for wide kernels the taps are added in
// two four-lane accumulators, as a vectorised row would.
inline float InteriorRow(float d, const float* w, const float* x, int KW) {
    if (KW < 8) {
        for (int kx = 0; kx < KW; ++kx)
            d = d + w[kx] * x[kx];
        return d;
    }
    float A[4] = {d, 0.0f, 0.0f, 0.0f};
    float B[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    int kx = 0;
    for (; kx + 8 <= KW; kx += 8) {
        for (int l = 0; l < 4; ++l) {
            A[l] = A[l] + w[kx + l] * x[kx + l];
            B[l] = B[l] + w[kx + 4 + l] * x[kx + 4 + l];
        }
    }
    float S[4];
    for (int l = 0; l < 4; ++l)
        S[l] = A[l] + B[l];
    d = (S[1] + S[3]) + (S[0] + S[2]);
    for (; kx < KW; ++kx)
        d = d + w[kx] * x[kx];
    return d;
}

// Output row y of up to four channels [o, o + count) for kernels narrower than 8 taps. Each
// element still adds its taps in the order input channel, kernel row, kernel column (taps
// outside the input skipped), but the loops run over the elements of a row for each tap, and
// one input load serves four output channels, so they vectorise.
void RowsByTaps(float* const* rows, const ConvShape& s, int o, int count, int y) {
    const std::int64_t in_plane = static_cast<std::int64_t>(s.H) * s.W;
    const std::int64_t taps = static_cast<std::int64_t>(s.KH) * s.KW;
    const std::int64_t o_stride = static_cast<std::int64_t>(s.C_in) * taps;
    for (int j = 0; j < count; ++j) {
        const float b = s.bias != nullptr ? s.bias[o + j] : 0.0f;
        for (int x = 0; x < s.OW; ++x)
            rows[j][x] = b;
    }
    const float* w0 = s.weights + static_cast<std::int64_t>(o) * o_stride;
    for (int c = 0; c < s.C_in; ++c) {
        const float* xc = s.in + c * in_plane;
        for (int ky = 0; ky < s.KH; ++ky) {
            const int iy = y * s.SH + ky - s.PT;
            if (iy < 0 || iy >= s.H) continue;
            const float* in_row = xc + static_cast<std::int64_t>(iy) * s.W;
            for (int kx = 0; kx < s.KW; ++kx) {
                // Outputs whose tap column lies inside the input: 0 <= x*SW + kx - PL < W.
                const int first = s.PL - kx;
                const int x_lo = first <= 0 ? 0 : (first + s.SW - 1) / s.SW;
                const int last = s.W - 1 + s.PL - kx;
                if (last < 0) continue;
                const int x_hi = std::min(s.OW, last / s.SW + 1);
                if (x_lo >= x_hi) continue;
                const std::int64_t tap = c * taps + ky * s.KW + kx;
                const float* src = in_row + kx - s.PL;
                if (count == 4 && s.SW == 1) {
                    const float wa = w0[tap], wb = w0[o_stride + tap];
                    const float wc = w0[2 * o_stride + tap], wd = w0[3 * o_stride + tap];
                    float* ra = rows[0];
                    float* rb = rows[1];
                    float* rc = rows[2];
                    float* rd = rows[3];
                    for (int x = x_lo; x < x_hi; ++x) {
                        const float v = src[x];
                        ra[x] = ra[x] + wa * v;
                        rb[x] = rb[x] + wb * v;
                        rc[x] = rc[x] + wc * v;
                        rd[x] = rd[x] + wd * v;
                    }
                    continue;
                }
                for (int j = 0; j < count; ++j) {
                    const float w = w0[j * o_stride + tap];
                    float* row = rows[j];
                    if (s.SW == 1) {
                        for (int x = x_lo; x < x_hi; ++x)
                            row[x] = row[x] + w * src[x];
                    } else {
                        for (int x = x_lo; x < x_hi; ++x) {
                            row[x] = row[x] + w * src[static_cast<std::int64_t>(x) * s.SW];
                        }
                    }
                }
            }
        }
    }
}

void PortableChannels(float* out, const ConvShape& s, int o0, int o1) {
    if (s.OH < 1 || s.OW < 1) return;
    const std::int64_t in_plane = static_cast<std::int64_t>(s.H) * s.W;
    const std::int64_t out_plane = static_cast<std::int64_t>(s.OH) * s.OW;
    const std::int64_t taps = static_cast<std::int64_t>(s.KH) * s.KW;
    if (s.KW < 8 && s.C_in >= 1) {
        for (int o = o0; o < o1; o += 4) {
            const int count = std::min(4, o1 - o);
            for (int y = 0; y < s.OH; ++y) {
                float* rows[4];
                for (int j = 0; j < count; ++j) {
                    rows[j] = out + (o + j) * out_plane + static_cast<std::int64_t>(y) * s.OW;
                }
                RowsByTaps(rows, s, o, count, y);
                if (s.relu) {
                    for (int j = 0; j < count; ++j) {
                        for (int x = 0; x < s.OW; ++x)
                            rows[j][x] = ReluKeepNegZero(rows[j][x]);
                    }
                }
            }
        }
        return;
    }
    for (int o = o0; o < o1; ++o) {
        float* plane = out + o * out_plane;
        const float b = s.bias != nullptr ? s.bias[o] : 0.0f;
        if (s.C_in < 1) {
            const float v = s.relu ? ReluKeepNegZero(b) : b;
            for (std::int64_t i = 0; i < out_plane; ++i)
                plane[i] = v;
            continue;
        }
        const float* wo = s.weights + static_cast<std::int64_t>(o) * s.C_in * taps;
        for (int y = 0; y < s.OH; ++y) {
            float* row = plane + static_cast<std::int64_t>(y) * s.OW;
            const bool row_inside = y >= s.oy0 && y < s.oy1;
            const int iy0 = y * s.SH - s.PT;
            for (int x = 0; x < s.OW; ++x) {
                float d = b;
                const int ix0 = x * s.SW - s.PL;
                if (row_inside && x >= s.ox0 && x < s.ox1) {
                    for (int c = 0; c < s.C_in; ++c) {
                        const float* wc = wo + c * taps;
                        const float* xc = s.in + c * in_plane;
                        for (int ky = 0; ky < s.KH; ++ky) {
                            d = InteriorRow(d, wc + ky * s.KW,
                                            xc + static_cast<std::int64_t>(iy0 + ky) * s.W + ix0,
                                            s.KW);
                        }
                    }
                } else {
                    for (int c = 0; c < s.C_in; ++c) {
                        const float* wc = wo + c * taps;
                        const float* xc = s.in + c * in_plane;
                        for (int ky = 0; ky < s.KH; ++ky) {
                            const int iy = iy0 + ky;
                            if (iy < 0 || iy >= s.H) continue;
                            for (int kx = 0; kx < s.KW; ++kx) {
                                const int ix = ix0 + kx;
                                if (ix < 0 || ix >= s.W) continue;
                                d = d
                                    + wc[ky * s.KW + kx]
                                          * xc[static_cast<std::int64_t>(iy) * s.W + ix];
                            }
                        }
                    }
                }
                row[x] = s.relu ? ReluKeepNegZero(d) : d;
            }
        }
    }
}

// The vector direct convolution (any shape): phase-split copies of the input channels with
// zero borders, weights packed by channel group, then the (output row, channel group) grid on
// the pool.
void DirectConv(const VectorKernels& v, float* out, const ConvShape& s, bool parallel,
                const float* const* channel_planes) {
    const int co = DirectConvChannels(v.width);
    PhaseGeometry g = PhaseLayout(s.C_in, s.C_out, s.H, s.W, s.OH, s.OW, s.KH, s.KW, s.SH, s.SW,
                                  s.PT, s.PL, v.width);
    g.groups = (s.C_out + co - 1) / co;

    thread_local std::vector<float> planes;
    thread_local std::vector<float> wpack;
    const std::size_t plane_need = static_cast<std::size_t>(g.channel_size) * s.C_in;
    if (planes.size() < plane_need) planes.resize(plane_need);
    const int taps = s.KH * s.KW;
    const std::size_t w_need = static_cast<std::size_t>(g.groups) * co * s.C_in * taps;
    if (wpack.size() < w_need) wpack.resize(w_need);
    float* wp = wpack.data();
    for (int grp = 0; grp < g.groups; ++grp) {
        for (int c = 0; c < s.C_in; ++c) {
            for (int t = 0; t < taps; ++t) {
                float* dst = wp + ((static_cast<std::size_t>(grp) * s.C_in + c) * taps + t) * co;
                for (int j = 0; j < co; ++j) {
                    const int o = grp * co + j;
                    dst[j] = o < s.C_out
                                 ? s.weights[(static_cast<std::size_t>(o) * s.C_in + c) * taps + t]
                                 : 0.0f;
                }
            }
        }
    }
    float* const base = planes.data();
    const std::int64_t in_plane = static_cast<std::int64_t>(s.H) * s.W;
    auto copy = [&](int c0, int c1) {
        for (int c = c0; c < c1; ++c) {
            float* channel = base + c * g.channel_size;
            ZeroPhaseBorder(channel, g);
            const float* src = channel_planes != nullptr ? channel_planes[c] : s.in + c * in_plane;
            v.phase_split(channel, src, 0, 1, g);
        }
    };
    const int items = s.OH * g.groups;
    auto compute = [&](int i0, int i1) {
        v.direct_conv_items(out, base, wp, s.bias, g, i0, i1, s.relu);
    };
    if (parallel) {
        internal::ParallelFor(s.C_in, copy);
        internal::ParallelFor(items, compute);
    } else {
        copy(0, s.C_in);
        compute(0, items);
    }
}

}  // namespace

namespace internal {

bool DirectConvOverPlanes(float* out, const float* const* planes, const float* weights,
                          const float* bias, int C_in, int C_out, int H, int W, int OH, int OW,
                          int KH, int KW, int SH, int SW, int PT, int PL, bool relu) {
    static const bool direct = !EnvSet("ZUZAR_DISABLE_DIRECT_CONV");
    const VectorKernels* v = ChosenVectorKernels();
    if (v == nullptr || !direct || C_in < 1 || C_out < 1 || OH < 1 || OW < 1 || KH < 1 || KW < 1
        || SH < 1 || SW < 1 || planes == nullptr || weights == nullptr) {
        return false;
    }
    ConvShape s{nullptr, weights, bias, C_in, C_out, H,    W, OH, OW, KH,
                KW,      SH,      SW,   PT,   PL,    relu, 0, 0,  0,  0};
    const std::int64_t work = static_cast<std::int64_t>(C_in) * C_out * OH * OW * KH * KW;
    DirectConv(*v, out, s, work >= ParallelMinVozu(), planes);
    return true;
}

}  // namespace internal

void Conv2d(float* out, const float* in, const float* weights, const float* bias, int C_in,
            int C_out, int H, int W, int OH, int OW, int KH, int KW, int SH, int SW, int PT, int PL,
            bool relu) {
    if (C_out <= 0 || OH <= 0 || OW <= 0) return;
    ConvShape s{in, weights, bias, C_in, C_out, H,    W, OH, OW, KH,
                KW, SH,      SW,   PT,   PL,    relu, 0, 0,  0,  0};
    s.oy0 = std::max(0, (SH + PT - 1) / SH);
    s.ox0 = std::max(0, (SW + PL - 1) / SW);
    s.oy1 = H - KH + PT < 0 ? 0 : std::min((H - KH + PT) / SH + 1, OH);
    s.ox1 = W - KW + PL < 0 ? 0 : std::min((W - KW + PL) / SW + 1, OW);
    const std::int64_t work = static_cast<std::int64_t>(C_in) * C_out * OH * OW * KH * KW;
    const bool worthy = work >= ParallelMinVozu() && C_out >= 8;
    static const bool direct = !internal::EnvSet("ZUZAR_DISABLE_DIRECT_CONV");
    if (const VectorKernels* v = ChosenVectorKernels();
        v != nullptr && direct && C_in >= 1 && in != nullptr && weights != nullptr && KH >= 1
        && KW >= 1 && SH >= 1 && SW >= 1) {
        DirectConv(*v, out, s, work >= ParallelMinVozu(), nullptr);
        return;
    }
    if (KH == 3 && KW == 3 && SH == SW && (SH == 1 || SH == 2) && C_in >= 1 && in != nullptr
        && weights != nullptr && HasAvx2()) {
        // Channel tiles of 4 (stride 1) or 8 (stride 2); the last group also takes the channels
        // beyond the last full tile, which the kernels compute for whole-image calls.
        const int tile = SH == 1 ? 4 : 8;
        auto range = [&](int o0, int o1) {
            if (SH == 1) {
                Avx2Conv3x3Stride1x4(out, in, weights, bias, o0, o1, C_in, H, W, OH, OW, PT, PL,
                                     relu, 0, -1, false);
            } else {
                Avx2Conv3x3Stride2x8(out, in, weights, bias, o0, o1, C_in, H, W, OH, OW, PT, PL,
                                     relu, 0, -1, false);
            }
        };
        const int groups = (C_out + tile - 1) / tile;
        const int full = C_out / tile * tile;
        if (worthy && groups < RequestedParallelism() && full > 0 && OH >= 16) {
            // Few channel tiles: split the full tiles by rows instead, then the channels beyond
            // the last full tile as one whole-image call.
            internal::ParallelFor(OH, [&](int r0, int r1) {
                if (SH == 1) {
                    Avx2Conv3x3Stride1x4(out, in, weights, bias, 0, full, C_in, H, W, OH, OW, PT,
                                         PL, relu, r0, r1, false);
                } else {
                    Avx2Conv3x3Stride2x8(out, in, weights, bias, 0, full, C_in, H, W, OH, OW, PT,
                                         PL, relu, r0, r1, false);
                }
            });
            if (full < C_out) range(full, C_out);
        } else if (worthy && groups >= 2) {
            internal::ParallelFor(
                groups, [&](int g0, int g1) { range(g0 * tile, std::min(C_out, g1 * tile)); });
        } else {
            range(0, C_out);
        }
        return;
    }
    if (worthy) {
        internal::ParallelFor(C_out, [&](int o0, int o1) { PortableChannels(out, s, o0, o1); });
    } else {
        PortableChannels(out, s, 0, C_out);
    }
}

void Conv2dBatch(float* out, const float* in, const float* weights, const float* bias, int N,
                 int C_in, int C_out, int H, int W, int OH, int OW, int KH, int KW, int SH, int SW,
                 int PT, int PL, bool relu) {
    if (N < 1 || C_in < 1 || C_out < 1 || H < 1 || W < 1 || OH < 1 || OW < 1 || KH < 1 || KW < 1
        || !out || !in || !weights) {
        return;
    }
    const std::int64_t in_image = static_cast<std::int64_t>(C_in) * H * W;
    const std::int64_t out_image = static_cast<std::int64_t>(C_out) * OH * OW;
    for (int b = 0; b < N; ++b) {
        Conv2d(out + b * out_image, in + b * in_image, weights, bias, C_in, C_out, H, W, OH, OW, KH,
               KW, SH, SW, PT, PL, relu);
    }
}

void Im2colCopyStride2(float* dst, const float* src, int n) {
    if (dst == nullptr || src == nullptr || n <= 0) return;
    for (int i = 0; i < n; ++i)
        dst[i] = src[2 * static_cast<std::int64_t>(i)];
}

}  // namespace zizir::detail::kernels
