// The AVX2 and AVX-512 2x2 stride-2 transposed convolution against the fused chain of every
// output (bias, then one fused multiply-add per input channel in order), bit for bit, over
// channel and row ranges that leave the rest of the output alone.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "avx_kernels.h"
#include "isa_tables_test_support.h"
#include "reference.h"

namespace zizir::detail::kernels {
namespace {

using testing::RandomVector;

class AvxTranspose : public testing::PerIsaTable {};

TEST_P(AvxTranspose, RangesMatchTheFusedChain) {
    struct Case {
        int Cin, Cout, H, W, c0, c1, r0, r1;
        bool relu;
    };
    // Widths around one vector and with a tail, a channel range ending in a partial group of
    // four, single rows and one input channel.
    const Case cases[] = {
        {3, 7, 5, 37, 1, 7, 1, 4, false}, {1, 4, 2, 16, 0, 4, 0, 2, true},
        {5, 2, 3, 8, 1, 2, 2, 3, true},   {16, 9, 4, 33, 0, 9, 0, 4, false},
        {2, 5, 1, 1, 0, 5, 0, 1, true},
    };
    for (const Case& c : cases) {
        const auto in = RandomVector(static_cast<std::size_t>(c.Cin) * c.H * c.W, 31);
        const auto w = RandomVector(static_cast<std::size_t>(c.Cin) * c.Cout * 4, 32);
        const auto bias = RandomVector(c.Cout, 33);
        const std::size_t plane = 4 * static_cast<std::size_t>(c.H) * c.W;
        std::vector<float> out(c.Cout * plane + 3, -9.0f);
        k().conv_transpose2x2(out.data(), in.data(), w.data(), bias.data(), c.c0, c.c1, c.Cin,
                              c.Cout, c.H, c.W, c.r0, c.r1, c.relu);
        for (int co = 0; co < c.Cout; ++co) {
            for (int y = 0; y < 2 * c.H; ++y) {
                for (int x = 0; x < 2 * c.W; ++x) {
                    const std::size_t i = co * plane + static_cast<std::size_t>(y) * 2 * c.W + x;
                    const bool inside = co >= c.c0 && co < c.c1 && y / 2 >= c.r0 && y / 2 < c.r1;
                    if (!inside) {
                        ASSERT_EQ(out[i], -9.0f) << co << "," << y << "," << x;
                        continue;
                    }
                    float v = bias[co];
                    for (int ci = 0; ci < c.Cin; ++ci) {
                        v = std::fma(
                            in[(static_cast<std::size_t>(ci) * c.H + y / 2) * c.W + x / 2],
                            w[((static_cast<std::size_t>(ci) * c.Cout + co) * 2 + y % 2) * 2
                              + x % 2],
                            v);
                    }
                    if (c.relu && !(v > 0.0f)) v = 0.0f;
                    ASSERT_EQ(out[i], v) << co << "," << y << "," << x;
                }
            }
        }
        for (std::size_t i = c.Cout * plane; i < out.size(); ++i)
            ASSERT_EQ(out[i], -9.0f) << "wrote past the end";
    }
}

ZZ_PER_ISA_TABLE(AvxTranspose);

// The fused 16 -> 16 -> 1 chain against both layers in double precision (ReLU, then the exact
// sigmoid): single pixels, widths not a multiple of the vector, rows spread over the pool
// (3907 pixels and more) or not, null biases.
double RefChain(const std::vector<float>& in, const std::vector<float>& w1, const float* b1,
                const std::vector<float>& w2, const float* b2, int H, int W, int oy, int ox) {
    const int y = oy / 4, x = ox / 4, a = (oy / 2) % 2, c = oy % 2, b = (ox / 2) % 2, d = ox % 2;
    const long plane = static_cast<long>(H) * W;
    double v = b2 ? b2[0] : 0.0;
    for (int m = 0; m < 16; ++m) {
        double mid = b1 ? b1[m] : 0.0;
        for (int i = 0; i < 16; ++i)
            mid += double(w1[(i * 16 + m) * 4 + a * 2 + b]) * in[i * plane + y * W + x];
        v += std::max(mid, 0.0) * w2[m * 4 + c * 2 + d];
    }
    return 1.0 / (1.0 + std::exp(-v));
}

TEST(Avx512TransposeChain, MatchesBothLayersOnOddShapes) {
    if (!testing::HostRunsAvx512()) GTEST_SKIP() << "AVX-512 not available here";
    struct Case {
        int H, W;
        bool biases;
    };
    const Case cases[] = {{1, 1, true},    {3, 17, false}, {2, 1954, true},
                          {1, 5000, true}, {5, 23, true},  {61, 64, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.H << "x" << c.W << " biases " << c.biases);
        const auto in = RandomVector(16L * c.H * c.W, 211);
        const auto w1 = RandomVector(1024, 212);
        const auto b1 = RandomVector(16, 213);
        const auto w2 = RandomVector(64, 214);
        const auto b2 = RandomVector(1, 215);
        const float* pb1 = c.biases ? b1.data() : nullptr;
        const float* pb2 = c.biases ? b2.data() : nullptr;
        const long OW = 4L * c.W, size = 16L * c.H * c.W;
        std::vector<float> out(size + 4, -9.0f);
        Avx512ConvTranspose2x2Chain16x16x1(out.data(), in.data(), w1.data(), pb1, w2.data(), pb2,
                                           c.H, c.W);
        // Every pixel of small outputs, a stride of them in large ones.
        const long step = size > 20000 ? 7 : 1;
        for (long i = 0; i < size; i += step) {
            const int oy = static_cast<int>(i / OW), ox = static_cast<int>(i % OW);
            ASSERT_NEAR(out[i], RefChain(in, w1, pb1, w2, pb2, c.H, c.W, oy, ox), 2e-5)
                << "at " << oy << ", " << ox;
        }
        for (long i = size; i < size + 4; ++i)
            ASSERT_EQ(out[i], -9.0f);
    }
}

TEST(Avx512TransposeChain, SaturatesWithoutNaNAndReluDropsNegativeMiddles) {
    if (!testing::HostRunsAvx512()) GTEST_SKIP() << "AVX-512 not available here";
    const int H = 2, W = 19;
    const std::vector<float> ones(16 * H * W, 1.0f), w1(1024, 1.0f), b1(16, 0.0f);
    // Middles of 16: a second stage of +-1 per channel gives v = +-256, far beyond +-87.
    for (const float sign : {1.0f, -1.0f}) {
        const std::vector<float> w2(64, sign);
        std::vector<float> out(16 * H * W);
        Avx512ConvTranspose2x2Chain16x16x1(out.data(), ones.data(), w1.data(), b1.data(), w2.data(),
                                           nullptr, H, W);
        for (float v : out) {
            ASSERT_FALSE(std::isnan(v));
            ASSERT_NEAR(v, sign > 0 ? 1.0f : 0.0f, 1e-6);
        }
    }
    // All-zero input and stage-1 biases <= 0: every middle is 0, so sigmoid(b2) everywhere.
    const std::vector<float> zeros(16 * H * W, 0.0f), negative(16, -0.5f), w2(64, 3.0f);
    const float b2 = 0.75f;
    std::vector<float> out(16 * H * W);
    Avx512ConvTranspose2x2Chain16x16x1(out.data(), zeros.data(), w1.data(), negative.data(),
                                       w2.data(), &b2, H, W);
    for (float v : out)
        ASSERT_NEAR(v, 1.0 / (1.0 + std::exp(-0.75)), 2e-6);
}

}  // namespace
}  // namespace zizir::detail::kernels
