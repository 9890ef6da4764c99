// The AVX-512 expand-GELU-project-add block over pixel ranges and the 3x3 depthwise convolution
// fused in front of it row by row, against a double-precision reference: single rows and
// columns, widths around the 16-lane blocks (17 has none, 18 one), widths past the block's tile,
// null biases, any split of the rows, and the dispatcher that runs the rows on the pool.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "avx_kernels.h"
#include "isa_tables_test_support.h"
#include "reference.h"
#include "zizir/kernels/kernels.h"

namespace zizir::detail::kernels {
namespace {

using testing::RandomVector;

// out = d + bp + Wp * GELU(We * d + be), d = depthwise 3x3 pad 1 of x (bd may be null).
std::vector<double> Reference(const std::vector<float>& x, const float* wd, const float* bd,
                              const float* We, const float* be, const float* Wp, const float* bp,
                              int C, int hidden, int H, int W) {
    const std::vector<float> wdv(wd, wd + 9 * C);
    const auto d = testing::RefDepthwise(x, wdv, bd, C, H, W, H, W, 3, 3, 1, 1, 1, 1);
    return testing::RefExpandGelu(d.data(), We, be, Wp, bp, C, hidden,
                                  static_cast<std::uint64_t>(H) * W);
}

struct Weights {
    std::vector<float> wd, bd, We, be, Wp, bp;
    Weights(int C, int hidden, std::uint32_t seed)
        : wd(RandomVector(C * 9, seed)),
          bd(RandomVector(C, seed + 1)),
          We(RandomVector(hidden * C, seed + 2)),
          be(RandomVector(hidden, seed + 3)),
          Wp(RandomVector(C * hidden, seed + 4)),
          bp(RandomVector(C, seed + 5)) {}
};

class Avx512DwExpand : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testing::HostRunsAvx512()) GTEST_SKIP() << "AVX-512 not available here";
    }
};

TEST_F(Avx512DwExpand, RowsMatchReferenceAndAnySplitGivesTheSameBits) {
    struct Case {
        int C, hidden, H, W;
        bool biases;
    };
    const Case cases[] = {
        {1, 1, 1, 1, true},   {3, 5, 2, 17, true},  {4, 7, 3, 18, false}, {5, 9, 7, 33, true},
        {8, 16, 5, 40, true}, {2, 3, 1, 19, false}, {3, 4, 4, 300, true}, {6, 24, 33, 35, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "C " << c.C << " hidden " << c.hidden << " H " << c.H
                                          << " W " << c.W << " biases " << c.biases);
        const Weights w(c.C, c.hidden, 300 + c.W);
        const auto x = RandomVector(c.C * c.H * c.W, 17 + c.H);
        const float* bd = c.biases ? w.bd.data() : nullptr;
        const float* be = c.biases ? w.be.data() : nullptr;
        const float* bp = c.biases ? w.bp.data() : nullptr;
        std::vector<float> whole(x.size(), -7.0f);
        Avx512DepthwiseExpandGeluProjectAdd3x3S1(whole.data(), x.data(), w.wd.data(), bd,
                                                 w.We.data(), be, w.Wp.data(), bp, c.C, c.hidden,
                                                 c.H, c.W, 0, c.H);
        const auto ref = Reference(x, w.wd.data(), bd, w.We.data(), be, w.Wp.data(), bp, c.C,
                                   c.hidden, c.H, c.W);
        for (std::size_t i = 0; i < ref.size(); ++i)
            ASSERT_NEAR(whole[i], ref[i], 2e-4 * (1.0 + std::fabs(ref[i]))) << "at " << i;
        // Rows in three pieces, the first and last with out-of-range bounds, give the same bits.
        std::vector<float> split(x.size(), -7.0f);
        const int a = c.H / 3, b = (2 * c.H) / 3;
        for (const auto& [r0, r1] : {std::pair{-4, a}, std::pair{b, c.H + 9}, std::pair{a, b}}) {
            Avx512DepthwiseExpandGeluProjectAdd3x3S1(split.data(), x.data(), w.wd.data(), bd,
                                                     w.We.data(), be, w.Wp.data(), bp, c.C,
                                                     c.hidden, c.H, c.W, r0, r1);
        }
        EXPECT_EQ(split, whole);
    }
}

TEST_F(Avx512DwExpand, WritesOnlyItsRowsAndDeclinesInvalidCalls) {
    const int C = 3, hidden = 4, H = 6, W = 21;
    const Weights w(C, hidden, 40);
    const auto x = RandomVector(C * H * W, 41);
    std::vector<float> out(x.size(), -7.0f);
    Avx512DepthwiseExpandGeluProjectAdd3x3S1(out.data(), x.data(), w.wd.data(), w.bd.data(),
                                             w.We.data(), w.be.data(), w.Wp.data(), w.bp.data(), C,
                                             hidden, H, W, 2, 4);
    for (int c = 0; c < C; ++c)
        for (int y = 0; y < H; ++y)
            for (int u = 0; u < W; ++u) {
                const float v = out[(c * H + y) * W + u];
                if (y == 2 || y == 3) {
                    EXPECT_NE(v, -7.0f);
                } else {
                    ASSERT_EQ(v, -7.0f) << "row " << y;
                }
            }
    // Empty ranges and missing operands write nothing.
    std::vector<float> untouched(x.size(), -7.0f);
    const float* wd = w.wd.data();
    Avx512DepthwiseExpandGeluProjectAdd3x3S1(untouched.data(), x.data(), wd, nullptr, w.We.data(),
                                             nullptr, w.Wp.data(), nullptr, C, hidden, H, W, 4, 4);
    Avx512DepthwiseExpandGeluProjectAdd3x3S1(untouched.data(), x.data(), wd, nullptr, w.We.data(),
                                             nullptr, nullptr, nullptr, C, hidden, H, W, 0, H);
    Avx512DepthwiseExpandGeluProjectAdd3x3S1(untouched.data(), x.data(), wd, nullptr, w.We.data(),
                                             nullptr, w.Wp.data(), nullptr, C, 0, H, W, 0, H);
    Avx512ExpandGeluProjectAdd(untouched.data(), x.data(), w.We.data(), nullptr, w.Wp.data(),
                               nullptr, C, hidden, H * W, 5, H * W + 1);
    Avx512ExpandGeluProjectAdd(untouched.data(), x.data(), w.We.data(), nullptr, w.Wp.data(),
                               nullptr, C, hidden, H * W, 9, 9);
    EXPECT_EQ(untouched, std::vector<float>(x.size(), -7.0f));
}

TEST_F(Avx512DwExpand, ZeroProjectionLeavesTheDepthwiseResult) {
    // The residual is the depthwise result, not the block input.
    const int C = 4, hidden = 6, H = 5, W = 19;
    const Weights w(C, hidden, 60);
    const std::vector<float> zeros(C * hidden, 0.0f);
    const auto x = RandomVector(C * H * W, 61);
    std::vector<float> out(x.size());
    Avx512DepthwiseExpandGeluProjectAdd3x3S1(out.data(), x.data(), w.wd.data(), w.bd.data(),
                                             w.We.data(), w.be.data(), zeros.data(), nullptr, C,
                                             hidden, H, W, 0, -1);
    const auto d = testing::RefDepthwise(x, w.wd, w.bd.data(), C, H, W, H, W, 3, 3, 1, 1, 1, 1);
    for (std::size_t i = 0; i < d.size(); ++i)
        ASSERT_NEAR(out[i], d[i], 1e-5) << "at " << i;
}

TEST_F(Avx512DwExpand, BlockOverPixelRangesMatchesReference) {
    // Ranges inside planes wider than the block's tile are gathered; a whole small plane is
    // used in place, also when the output is the input.
    struct Case {
        int C, hidden;
        unsigned long pixels, begin, end;
    };
    const Case cases[] = {
        {3, 5, 600, 7, 530}, {1, 1, 1, 0, 1}, {5, 12, 37, 0, 37}, {2, 7, 300, 299, 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "pixels " << c.pixels << " [" << c.begin << ", " << c.end << ")");
        const Weights w(c.C, c.hidden, 80 + static_cast<std::uint32_t>(c.pixels));
        const auto x = RandomVector(c.C * c.pixels, 81);
        std::vector<float> out(x.size(), -7.0f);
        Avx512ExpandGeluProjectAdd(out.data(), x.data(), w.We.data(), w.be.data(), w.Wp.data(),
                                   w.bp.data(), c.C, c.hidden, c.pixels, c.begin, c.end);
        const auto ref = testing::RefExpandGelu(x.data(), w.We.data(), w.be.data(), w.Wp.data(),
                                                w.bp.data(), c.C, c.hidden, c.pixels);
        for (int ch = 0; ch < c.C; ++ch)
            for (unsigned long p = 0; p < c.pixels; ++p) {
                const std::size_t i = ch * c.pixels + p;
                if (p >= c.begin && p < c.end) {
                    ASSERT_NEAR(out[i], ref[i], 2e-4 * (1.0 + std::fabs(ref[i]))) << "at " << i;
                } else {
                    ASSERT_EQ(out[i], -7.0f) << "at " << i;
                }
            }
        if (c.begin == 0 && c.end == c.pixels) {
            std::vector<float> inplace = x;
            Avx512ExpandGeluProjectAdd(inplace.data(), inplace.data(), w.We.data(), w.be.data(),
                                       w.Wp.data(), w.bp.data(), c.C, c.hidden, c.pixels, 0,
                                       c.pixels);
            EXPECT_EQ(inplace, out);
        }
    }
}

// Runs in every mode; with "ZUZAR_ENABLE_AVX512_DW_EXPAND_GELU" set on an AVX-512 host the
// dispatcher takes the row kernel (over the pool from 32 rows), and must then give its bits.
TEST(DwExpandDispatch, MatchesReferenceWithRowsOnThePoolAndInPlace) {
    const int N = 2, C = 5, hidden = 8, H = 37, W = 23;
    const Weights w(C, hidden, 90);
    const auto x = RandomVector(N * C * H * W, 91);
    std::vector<float> out(x.size());
    DepthwiseExpandGeluProjectAdd(out.data(), x.data(), w.wd.data(), w.bd.data(), w.We.data(),
                                  w.be.data(), w.Wp.data(), w.bp.data(), N, C, hidden, H, W, 3, 3,
                                  1, 1, 1, 1);
    const std::size_t image = static_cast<std::size_t>(C) * H * W;
    const bool tiled = std::getenv("ZUZAR_ENABLE_AVX512_DW_EXPAND_GELU") != nullptr
                       && std::getenv("ZUZAR_DISABLE_AVX512_DW_EXPAND_GELU") == nullptr
                       && HasAvx512();
    for (int n = 0; n < N; ++n) {
        const std::vector<float> xn(x.begin() + n * image, x.begin() + (n + 1) * image);
        const auto ref = Reference(xn, w.wd.data(), w.bd.data(), w.We.data(), w.be.data(),
                                   w.Wp.data(), w.bp.data(), C, hidden, H, W);
        for (std::size_t i = 0; i < image; ++i)
            ASSERT_NEAR(out[n * image + i], ref[i], 2e-4 * (1.0 + std::fabs(ref[i])))
                << "image " << n << " at " << i;
        if (tiled) {
            std::vector<float> rows(image);
            Avx512DepthwiseExpandGeluProjectAdd3x3S1(
                rows.data(), xn.data(), w.wd.data(), w.bd.data(), w.We.data(), w.be.data(),
                w.Wp.data(), w.bp.data(), C, hidden, H, W, 0, H);
            EXPECT_TRUE(std::equal(rows.begin(), rows.end(), out.begin() + n * image));
        }
    }
    // The output may be the input: the rows must not read depthwise inputs already overwritten.
    std::vector<float> inplace = x;
    DepthwiseExpandGeluProjectAdd(inplace.data(), inplace.data(), w.wd.data(), w.bd.data(),
                                  w.We.data(), w.be.data(), w.Wp.data(), w.bp.data(), N, C, hidden,
                                  H, W, 3, 3, 1, 1, 1, 1);
    for (std::size_t i = 0; i < out.size(); ++i)
        ASSERT_NEAR(inplace[i], out[i], 1e-5) << "at " << i;
}

}  // namespace
}  // namespace zizir::detail::kernels
