// 2x2 stride-2 transposed convolutions, their activation, and the fused two-layer chain.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "internal.h"
#include "isa_tables.h"
#include "platform_blas.h"
#include "zizir/kernels/kernels.h"

namespace zizir::detail::kernels {

namespace {

using internal::EnvSet;
using internal::ParallelFor;

// Output channels [co0, co1) of one image: bias fill, then every input pixel adds its
// contribution to its 2x2 output block, input channels in order.
void PortableChannels(float* out, const float* in, const float* weight, const float* bias, int co0,
                      int co1, int Cin, int Cout, int H, int W) {
    const std::int64_t ow = 2 * static_cast<std::int64_t>(W);
    const std::int64_t out_plane = 4 * static_cast<std::int64_t>(H) * W;
    const std::int64_t in_plane = static_cast<std::int64_t>(H) * W;
    for (int co = co0; co < co1; ++co) {
        float* o = out + co * out_plane;
        const float b = bias != nullptr ? bias[co] : 0.0f;
        for (std::int64_t i = 0; i < out_plane; ++i)
            o[i] = b;
        for (int ci = 0; ci < Cin; ++ci) {
            const float* w = weight + (static_cast<std::int64_t>(ci) * Cout + co) * 4;
            const float* x = in + ci * in_plane;
            for (int y = 0; y < H; ++y) {
                float* r0 = o + 2 * static_cast<std::int64_t>(y) * ow;
                float* r1 = r0 + ow;
                for (int xx = 0; xx < W; ++xx) {
                    const float v = x[static_cast<std::int64_t>(y) * W + xx];
                    r0[2 * xx] += v * w[0];
                    r0[2 * xx + 1] += v * w[1];
                    r1[2 * xx] += v * w[2];
                    r1[2 * xx + 1] += v * w[3];
                }
            }
        }
    }
}

}  // namespace

bool UseAvx512ConvTransposeTile4(int, int, int) {
    static const bool disabled = EnvSet("ZUZAR_DISABLE_AVX512_TRANSPOSE2X2_TILE4");
    static const bool forced = EnvSet("ZUZAR_ENABLE_AVX512_TRANSPOSE2X2_TILE4");
    return forced && !disabled;
}

void ApplyConvTransposeAct(float* values, std::uint64_t n, int activation) {
    if (activation == kConvTransposeSigmoid) {
        Sigmoid(values, values, n);
    } else if (activation == kConvTransposeRelu) {
        for (std::uint64_t i = 0; i < n; ++i)
            values[i] = values[i] > 0.0f ? values[i] : 0.0f;
    }
}

void ConvTranspose2x2(float* out, const float* in, const float* weight, const float* bias, int Cin,
                      int Cout, int H, int W, int activation) {
    if (Cout <= 0 || H <= 0) return;
    const std::int64_t work = static_cast<std::int64_t>(Cin) * Cout * H * W * 4;
    const std::int64_t hw = static_cast<std::int64_t>(H) * W;
    // The vector kernel computes the products and the layout in one pass (no product matrix to
    // re-lay out afterwards); ReLU is fused, the sigmoid runs over the result.
    static const bool vector_off = EnvSet("ZUZAR_DISABLE_VECTOR_TRANSPOSE2X2");
    const VectorKernels* v = ChosenVectorKernels();
    if (v != nullptr && !vector_off && out && in && weight && Cin >= 1 && W >= 1) {
        const bool relu = activation == kConvTransposeRelu;
        const int groups = (Cout + 3) / 4;
        const std::int64_t items = static_cast<std::int64_t>(groups) * H;
        auto body = [&](int i0, int i1) {
            // Items are (channel group, input row), rows within a group contiguous.
            for (int i = i0; i < i1;) {
                const int g = i / H;
                const int r0 = i % H;
                const int r1 = std::min(H, r0 + (i1 - i));
                v->conv_transpose2x2(out, in, weight, bias, 4 * g, std::min(Cout, 4 * g + 4), Cin,
                                     Cout, H, W, r0, r1, relu);
                i += r1 - r0;
            }
        };
        if (work >= 1000000 && items >= 2 && items <= 0x7fffffff) {
            ParallelFor(static_cast<int>(items), body);
        } else {
            body(0, static_cast<int>(items));
        }
        if (activation == kConvTransposeSigmoid) {
            Sigmoid(out, out, static_cast<std::uint64_t>(Cout) * 4 * hw);
        }
        return;
    }
    if (out && in && weight && AccelerateEnabled(work)) {
        thread_local std::vector<float> tmp;
        tmp.resize(static_cast<std::size_t>(4) * Cout * hw);
        const int n = static_cast<int>(hw);
        platform::Sgemm(true, 4 * Cout, n, Cin, 1.0f, weight, 4 * Cout, in, n, 0.0f, tmp.data(), n);
        const float* t = tmp.data();
        ParallelFor(Cout * H, [&](int r0, int r1) {
            for (int r = r0; r < r1; ++r) {
                const int co = r / H;
                const int y = r % H;
                const float b = bias != nullptr ? bias[co] : 0.0f;
                float* o0 = out + static_cast<std::int64_t>(co) * 4 * hw
                            + 2 * static_cast<std::int64_t>(y) * 2 * W;
                float* o1 = o0 + 2 * static_cast<std::int64_t>(W);
                const float* t00 = t + (static_cast<std::int64_t>(co) * 4 + 0) * hw + y * W;
                const float* t01 = t00 + hw;
                const float* t10 = t01 + hw;
                const float* t11 = t10 + hw;
                for (int x = 0; x < W; ++x) {
                    o0[2 * x] = t00[x] + b;
                    o0[2 * x + 1] = t01[x] + b;
                    o1[2 * x] = t10[x] + b;
                    o1[2 * x + 1] = t11[x] + b;
                }
            }
        });
        if (activation != 0) {
            ApplyConvTransposeAct(out, static_cast<std::uint64_t>(Cout) * 4 * hw, activation);
        }
        return;
    }
    auto groups = [&](int g0, int g1) {
        PortableChannels(out, in, weight, bias, g0, g1, Cin, Cout, H, W);
        if (activation != 0) {
            for (int co = g0; co < g1; ++co) {
                ApplyConvTransposeAct(out + static_cast<std::int64_t>(co) * 4 * hw,
                                      static_cast<std::uint64_t>(4 * hw), activation);
            }
        }
    };
    const std::int64_t pairs = static_cast<std::int64_t>(Cin) * Cout * hw;
    if (pairs >= 250000 && Cout >= 2) {
        ParallelFor(Cout, groups);
    } else {
        groups(0, Cout);
    }
}

void ConvTranspose2x2Batch(float* out, const float* in, const float* weight, const float* bias,
                           int N, int Cin, int Cout, int H, int W, int activation) {
    if (N < 1 || Cin < 1 || Cout < 1 || H < 1 || W < 1 || !out || !in || !weight) return;
    const std::int64_t in_image = static_cast<std::int64_t>(Cin) * H * W;
    const std::int64_t out_image = static_cast<std::int64_t>(Cout) * 4 * H * W;
    for (int n = 0; n < N; ++n) {
        ConvTranspose2x2(out + n * out_image, in + n * in_image, weight, bias, Cin, Cout, H, W,
                         activation);
    }
}

void ConvTranspose2x2Chain(float* out, const float* in, const float* W1, const float* B1,
                           const float* W2, const float* B2, int Cin, int Cmid, int Cout, int H,
                           int W) {
    if (Cin < 1 || Cmid < 1 || Cout < 1 || H < 1 || W < 1 || !out || !in || !W1 || !W2) return;
    const std::int64_t hw = static_cast<std::int64_t>(H) * W;
    static const bool avx_chain = !EnvSet("ZUZAR_DISABLE_AVX512_CT_CHAIN");
    if (avx_chain && Cin == 16 && Cmid == 16 && Cout == 1 && HasAvx512() && H <= 0x1fffffff / W) {
        Avx512ConvTranspose2x2Chain16x16x1(out, in, W1, B1, W2, B2, H, W);
        return;
    }
    static const bool vector_off = EnvSet("ZUZAR_DISABLE_VECTOR_TRANSPOSE2X2");
    if (ChosenVectorKernels() != nullptr && !vector_off && 2LL * H <= 0x3fffffff
        && 2LL * W <= 0x3fffffff) {
        // The two layers on the vector kernel through a middle tensor (ReLU fused into the
        // first), then the sigmoid over the result.
        thread_local std::vector<float> middle;
        middle.resize(static_cast<std::size_t>(Cmid) * 4 * hw);
        ConvTranspose2x2(middle.data(), in, W1, B1, Cin, Cmid, H, W, kConvTransposeRelu);
        ConvTranspose2x2(out, middle.data(), W2, B2, Cmid, Cout, 2 * H, 2 * W,
                         kConvTransposeSigmoid);
        return;
    }
    const std::int64_t ow = 4 * static_cast<std::int64_t>(W);
    const std::int64_t out_plane = 16 * hw;
    // Each element sums its terms in the same order as a pixel-by-pixel evaluation (input
    // channels, then middle channels, ascending); the row buffers only let those sums run over
    // a whole input row at once.
    auto rows = [&](int y0, int y1) {
        std::vector<float> mid(static_cast<std::size_t>(Cmid) * 4 * W, 0.0f);
        std::vector<float> v(static_cast<std::size_t>(W), 0.0f);
        for (int y = y0; y < y1; ++y) {
            for (int cm = 0; cm < Cmid; ++cm) {
                const float b = B1 != nullptr ? B1[cm] : 0.0f;
                for (int k = 0; k < 4; ++k) {
                    float* m = mid.data() + (static_cast<std::size_t>(cm) * 4 + k) * W;
                    for (int x = 0; x < W; ++x)
                        m[x] = b;
                    for (int ci = 0; ci < Cin; ++ci) {
                        const float w = W1[(static_cast<std::int64_t>(ci) * Cmid + cm) * 4 + k];
                        const float* xr = in + ci * hw + static_cast<std::int64_t>(y) * W;
                        for (int x = 0; x < W; ++x)
                            m[x] += xr[x] * w;
                    }
                    for (int x = 0; x < W; ++x)
                        m[x] = m[x] > 0.0f ? m[x] : 0.0f;
                }
            }
            for (int co = 0; co < Cout; ++co) {
                const float b = B2 != nullptr ? B2[co] : 0.0f;
                float* o = out + co * out_plane;
                for (int k = 0; k < 4; ++k) {
                    const int ky = k / 2, kx = k % 2;
                    for (int k2 = 0; k2 < 4; ++k2) {
                        const int ky2 = k2 / 2, kx2 = k2 % 2;
                        for (int x = 0; x < W; ++x)
                            v[x] = b;
                        for (int cm = 0; cm < Cmid; ++cm) {
                            const float w =
                                W2[(static_cast<std::int64_t>(cm) * Cout + co) * 4 + k2];
                            const float* m =
                                mid.data() + (static_cast<std::size_t>(cm) * 4 + k) * W;
                            for (int x = 0; x < W; ++x)
                                v[x] += m[x] * w;
                        }
                        float* orow = o + (4 * static_cast<std::int64_t>(y) + 2 * ky + ky2) * ow
                                      + 2 * kx + kx2;
                        for (int x = 0; x < W; ++x)
                            orow[4 * x] = 1.0f / (std::exp(-v[x]) + 1.0f);
                    }
                }
            }
        }
    };
    const std::int64_t work =
        static_cast<std::int64_t>(Cmid) * W * (16LL * Cout * H + 4LL * Cin * H);
    if (H >= 2 && work >= 1000000) {
        ParallelFor(H, rows);
    } else {
        rows(0, H);
    }
}

}  // namespace zizir::detail::kernels
