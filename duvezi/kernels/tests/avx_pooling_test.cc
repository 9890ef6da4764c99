// The AVX2 and AVX-512 2x2 max pooling kernels against the scalar window maximum, bit for bit,
// over plane sizes around the vector widths and with signed zeros in the windows; the detector
// mask threshold rows.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "avx_kernels.h"
#include "isa_tables_test_support.h"
#include "reference.h"

namespace zizir::detail::kernels {
namespace {

using testing::RandomVector;

float Max2(float a, float b) {
    return a > b ? a : b;
}

// Window maximum with the window clipped at the bottom and right (same) or not (valid).
std::vector<float> WindowMax(const std::vector<float>& in, int planes, int H, int W, bool same) {
    const int OH = same ? H : H - 1, OW = same ? W : W - 1;
    std::vector<float> out(static_cast<std::size_t>(planes) * OH * OW);
    for (int p = 0; p < planes; ++p)
        for (int y = 0; y < OH; ++y)
            for (int x = 0; x < OW; ++x) {
                const int y1 = y + 1 < H ? y + 1 : y, x1 = x + 1 < W ? x + 1 : x;
                auto at = [&](int yy, int xx) {
                    return in[(static_cast<std::size_t>(p) * H + yy) * W + xx];
                };
                out[(static_cast<std::size_t>(p) * OH + y) * OW + x] =
                    Max2(Max2(at(y, x), at(y, x1)), Max2(at(y1, x), at(y1, x1)));
            }
    return out;
}

class AvxPooling : public testing::PerIsaTable {};

TEST_P(AvxPooling, MaxPoolsMatchTheWindowMaximum) {
    struct Size {
        int H, W;
    };
    const Size sizes[] = {{1, 1}, {2, 2}, {3, 8}, {2, 9}, {5, 16}, {4, 17}, {3, 33}, {6, 40}};
    {
        for (const Size& z : sizes) {
            const int planes = 3;
            auto in = RandomVector(static_cast<std::size_t>(planes) * z.H * z.W, 1);
            // Signed zeros side by side: the maximum keeps the scalar form's choice.
            for (std::size_t i = 0; i < in.size(); i += 5)
                in[i] = (i / 5) % 2 ? -0.0f : 0.0f;
            for (bool same : {true, false}) {
                if (!same && (z.H < 2 || z.W < 2)) continue;
                const auto want = WindowMax(in, planes, z.H, z.W, same);
                std::vector<float> out(want.size() + 2, -9.0f);
                // Planes 1 and 2 first, then plane 0, so ranges are exercised.
                (same ? k().max_pool_2x2_same : k().max_pool_2x2_valid)(out.data(), in.data(), 1,
                                                                        planes, z.H, z.W);
                (same ? k().max_pool_2x2_same : k().max_pool_2x2_valid)(out.data(), in.data(), 0, 1,
                                                                        z.H, z.W);
                for (std::size_t i = 0; i < want.size(); ++i) {
                    ASSERT_EQ(std::memcmp(&out[i], &want[i], sizeof(float)), 0)
                        << (same ? " same " : " valid ") << z.H << "x" << z.W << " at " << i << ": "
                        << out[i] << " vs " << want[i];
                }
                EXPECT_EQ(out[want.size()], -9.0f);
            }
        }
    }
}

TEST_P(AvxPooling, ThresholdRowsWriteOnlyTheirRows) {
    {
        for (int W : {1, 7, 8, 9, 15, 16, 17, 33, 100}) {
            const int H = 5;
            auto prob = RandomVector(static_cast<std::size_t>(H) * W, 9, 0.0f, 1.0f);
            // Values equal to the threshold are not above it.
            for (std::size_t i = 0; i < prob.size(); i += 3)
                prob[i] = 0.5f;
            std::vector<unsigned char> mask(prob.size() + 1, 7);
            k().threshold_rows(mask.data(), prob.data(), W, 1, 4, 0.5f);
            k().threshold_rows(mask.data(), prob.data(), W, 2, 2, 0.5f);
            for (std::size_t i = 0; i < prob.size(); ++i) {
                const bool inside = i >= static_cast<std::size_t>(W) && i < 4u * W;
                ASSERT_EQ(mask[i], inside ? (prob[i] > 0.5f ? 1 : 0) : 7)
                    << " W=" << W << " at " << i;
            }
            EXPECT_EQ(mask.back(), 7);
        }
    }
}

TEST_P(AvxPooling, GeneralMaxPoolFoldsLikeStdMax) {
    struct Case {
        int H, W, KH, KW, SH, SW, PT, PL;
    };
    // 3x3 by 2 with padding on odd sizes (the classifier's pool), 2x2 by 2, 3x3 by 1, an uneven
    // window with stride 3, and planes narrower than one vector.
    const Case cases[] = {{24, 97, 3, 3, 2, 2, 1, 1}, {10, 64, 2, 2, 2, 2, 0, 0},
                          {7, 40, 3, 3, 1, 1, 1, 1},  {9, 50, 2, 3, 3, 3, 1, 2},
                          {5, 5, 3, 3, 2, 2, 1, 1},   {1, 33, 1, 2, 1, 2, 0, 1}};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const Case& c : cases) {
        const int OH = (c.H + 2 * c.PT - c.KH) / c.SH + 1;
        const int OW = (c.W + 2 * c.PL - c.KW) / c.SW + 1;
        const int planes = 3;
        auto in = RandomVector(static_cast<std::size_t>(planes) * c.H * c.W, 11, -4.0f, 4.0f);
        in[5] = nan;
        in[in.size() / 2] = -0.0f;
        const std::size_t oplane = static_cast<std::size_t>(OH) * OW;
        std::vector<float> out(planes * oplane + 2, 9.0f);
        k().max_pool(out.data(), in.data(), 1, planes, c.H, c.W, OH, OW, c.KH, c.KW, c.SH, c.SW,
                     c.PT, c.PL);
        for (int p = 0; p < planes; ++p) {
            for (int oy = 0; oy < OH; ++oy) {
                for (int ox = 0; ox < OW; ++ox) {
                    float want = -3.40282347e+38f;
                    for (int ky = 0; ky < c.KH; ++ky) {
                        for (int kx = 0; kx < c.KW; ++kx) {
                            const int iy = oy * c.SH - c.PT + ky, ix = ox * c.SW - c.PL + kx;
                            if (iy < 0 || iy >= c.H || ix < 0 || ix >= c.W) continue;
                            want = std::max(
                                want, in[(static_cast<std::size_t>(p) * c.H + iy) * c.W + ix]);
                        }
                    }
                    const float got = out[p * oplane + static_cast<std::size_t>(oy) * OW + ox];
                    if (p == 0) {
                        ASSERT_EQ(got, 9.0f) << "plane outside the range written";
                        continue;
                    }
                    ASSERT_EQ(got, want) << c.H << "x" << c.W << " " << oy << "," << ox;
                    ASSERT_EQ(std::signbit(got), std::signbit(want));
                }
            }
        }
        EXPECT_EQ(out[planes * oplane], 9.0f) << "wrote past the end";
    }
}

ZZ_PER_ISA_TABLE(AvxPooling);

TEST(Avx2AveragePool, ThreeByTwoIsTheScalarSumBitForBit) {
    if (!testing::HostRunsAvx2()) GTEST_SKIP() << "no AVX2 here";
    for (int W : {16, 17, 18, 33, 37, 64}) {
        for (int H : {3, 5, 7, 9}) {
            const int planes = 3, Ho = (H - 3) / 3 + 1, Wo = (W - 2) / 2 + 1;
            const auto in = RandomVector(static_cast<std::size_t>(planes) * H * W, 13);
            std::vector<float> out(static_cast<std::size_t>(planes) * Ho * Wo + 1, 5.0f);
            Avx2AveragePool3x2Valid(out.data(), in.data(), 1, planes, H, W);
            for (int p = 0; p < planes; ++p) {
                for (int y = 0; y < Ho; ++y) {
                    for (int x = 0; x < Wo; ++x) {
                        const float* r0 = in.data() + (static_cast<std::size_t>(p) * H + 3 * y) * W;
                        const float* r1 = r0 + W;
                        const float* r2 = r1 + W;
                        const float sum = r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1]
                                          + r2[2 * x] + r2[2 * x + 1];
                        const float got = out[(static_cast<std::size_t>(p) * Ho + y) * Wo + x];
                        ASSERT_EQ(got, p == 0 ? 5.0f : sum * 0.16666667f) << W << "x" << H;
                    }
                }
            }
            EXPECT_EQ(out.back(), 5.0f);
        }
    }
}

}  // namespace
}  // namespace zizir::detail::kernels
