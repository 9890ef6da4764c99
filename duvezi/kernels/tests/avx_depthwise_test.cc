// The AVX2 and AVX-512 depthwise kernels against the fused tap chain (bias, then the taps inside
// the image in row-major kernel order, one fused multiply-add each), bit for bit.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "avx_kernels.h"
#include "isa_tables_test_support.h"
#include "reference.h"

namespace zizir::detail::kernels {
namespace {

using testing::RandomVector;

std::vector<float> TapChain(const std::vector<float>& in, const std::vector<float>& w,
                            const float* bias, int C, int H, int W, int OH, int OW, int KH, int KW,
                            int SH, int PT, int PL, int SW = 1) {
    std::vector<float> out(static_cast<std::size_t>(C) * OH * OW);
    for (int c = 0; c < C; ++c)
        for (int oy = 0; oy < OH; ++oy)
            for (int ox = 0; ox < OW; ++ox) {
                float acc = bias ? bias[c] : 0.0f;
                for (int i = 0; i < KH; ++i)
                    for (int j = 0; j < KW; ++j) {
                        const int iy = oy * SH - PT + i, ix = ox * SW - PL + j;
                        if (iy < 0 || iy >= H || ix < 0 || ix >= W) continue;
                        acc = std::fma(w[(static_cast<std::size_t>(c) * KH + i) * KW + j],
                                       in[(static_cast<std::size_t>(c) * H + iy) * W + ix], acc);
                    }
                out[(static_cast<std::size_t>(c) * OH + oy) * OW + ox] = acc;
            }
    return out;
}

class AvxDepthwise : public testing::PerIsaTable {};

TEST_P(AvxDepthwise, Stride1MatchesTheTapChain) {
    struct Case {
        int C, H, W, K, PT, PL, OH, OW;
    };
    // SAME padding on wide and narrow planes, no padding, a padding wider than the output, and
    // the 9x9 kernel on a 9-wide input where no vector block fits.
    const Case cases[] = {
        {3, 10, 37, 3, 1, 1, 10, 37},
        {2, 9, 9, 9, 4, 4, 9, 9},
        {5, 7, 40, 5, 2, 2, 7, 40},
        {4, 12, 50, 7, 3, 3, 12, 50},
        {2, 6, 30, 3, 0, 0, 4, 28},
        {1, 5, 3, 3, 1, 4, 5, 3},
        {6, 3, 65, 5, 0, 2, 1, 65},
        {2, 20, 17, 9, 4, 4, 20, 17},
        {1, 1, 1, 3, 1, 1, 1, 1},
        // Interior columns ending 1 and 15 past the last whole 16-lane block (the masked tail).
        {1, 4, 19, 3, 1, 1, 4, 19},
        {2, 5, 33, 3, 1, 1, 5, 33},
    };
    for (const Case& c : cases) {
        const auto in = RandomVector(static_cast<std::size_t>(c.C) * c.H * c.W, 1);
        const auto w = RandomVector(static_cast<std::size_t>(c.C) * c.K * c.K, 2);
        const auto bias = RandomVector(c.C, 3);
        for (const float* b : {bias.data(), static_cast<const float*>(nullptr)}) {
            const auto want =
                TapChain(in, w, b, c.C, c.H, c.W, c.OH, c.OW, c.K, c.K, 1, c.PT, c.PL);
            std::vector<float> out(want.size() + 5, -9.0f);
            k().depthwise_conv(out.data(), in.data(), w.data(), b, 0, c.C, c.H, c.W, c.OH, c.OW,
                               c.K, c.K, c.PT, c.PL);
            const std::string what = std::to_string(c.H) + "x" + std::to_string(c.W) + " k"
                                     + std::to_string(c.K) + " pad " + std::to_string(c.PL);
            for (std::size_t i = 0; i < want.size(); ++i)
                ASSERT_EQ(out[i], want[i]) << what << " at " << i;
            for (std::size_t i = want.size(); i < out.size(); ++i)
                ASSERT_EQ(out[i], -9.0f) << what;
        }
    }
}

TEST(AvxDepthwiseSwitches, MaskTailFollowsItsVariable) {
    // Set with any value, the empty one included, the masked tail is off for the process.
    EXPECT_EQ(Avx512MaskTailEnabled(), std::getenv("ZUZAR_DISABLE_AVX512_MASK_TAIL") == nullptr);
}

TEST_P(AvxDepthwise, Stride2x1MatchesTheTapChain) {
    struct Case {
        int C, H, W;
    };
    // Odd and even heights, outputs narrower and wider than one vector, a single column.
    const Case cases[] = {{3, 9, 40}, {2, 8, 17}, {1, 5, 9}, {2, 7, 1}, {4, 2, 33}, {1, 1, 64}};
    for (const Case& c : cases) {
        const int OH = (c.H - 1) / 2 + 1, OW = c.W;
        const auto in = RandomVector(static_cast<std::size_t>(c.C) * c.H * c.W, 4);
        const auto w = RandomVector(static_cast<std::size_t>(c.C) * 9, 5);
        const auto bias = RandomVector(c.C, 6);
        const auto want = TapChain(in, w, bias.data(), c.C, c.H, c.W, OH, OW, 3, 3, 2, 1, 1);
        std::vector<float> out(want.size(), -9.0f);
        k().depthwise_3x3_stride2x1(out.data(), in.data(), w.data(), bias.data(), 0, c.C, c.H, c.W,
                                    OH, OW);
        for (std::size_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(out[i], want[i]) << c.H << "x" << c.W << " at " << i;
    }
}

TEST_P(AvxDepthwise, AnyStrideMatchesTheTapChain) {
    struct Case {
        int C, H, W, KH, KW, SH, SW, PT, PL;
    };
    // The networks' strided shapes (5x5 by 2x1, 3x3 by 1x2, 3x3 and 5x5 by 2x2) on odd sizes,
    // then uneven kernels, even kernels, stride 3, paddings wider than the kernel, one column.
    const Case cases[] = {
        {3, 12, 80, 5, 5, 2, 1, 2, 2},  {2, 13, 37, 5, 5, 2, 1, 2, 2},
        {2, 12, 161, 3, 3, 1, 2, 1, 1}, {3, 17, 33, 3, 3, 2, 2, 1, 1},
        {2, 34, 60, 5, 5, 2, 2, 2, 2},  {1, 9, 70, 3, 3, 2, 2, 0, 0},
        {2, 5, 19, 1, 3, 1, 1, 0, 1},   {2, 8, 8, 2, 2, 2, 2, 0, 0},
        {1, 11, 50, 3, 3, 3, 3, 1, 2},  {1, 6, 9, 3, 3, 2, 2, 4, 5},
        {2, 7, 1, 3, 3, 2, 1, 1, 1},    {1, 1, 1, 5, 5, 2, 2, 2, 2},
        {4, 10, 64, 7, 3, 1, 2, 3, 1},
    };
    for (const Case& c : cases) {
        // Output size for the same padding at the bottom and the right.
        const int OH = (c.H + 2 * c.PT - c.KH) / c.SH + 1;
        const int OW = (c.W + 2 * c.PL - c.KW) / c.SW + 1;
        const auto in = RandomVector(static_cast<std::size_t>(c.C) * c.H * c.W, 9);
        const auto w = RandomVector(static_cast<std::size_t>(c.C) * c.KH * c.KW, 10);
        const auto bias = RandomVector(c.C, 11);
        for (const float* b : {bias.data(), static_cast<const float*>(nullptr)}) {
            const auto want =
                TapChain(in, w, b, c.C, c.H, c.W, OH, OW, c.KH, c.KW, c.SH, c.PT, c.PL, c.SW);
            std::vector<float> out(want.size() + 5, -9.0f);
            // Two calls over channel ranges, as the pool splits them.
            const int mid = c.C / 2;
            k().depthwise_conv_padded(out.data(), in.data(), w.data(), b, 0, mid, c.H, c.W, OH, OW,
                                      c.KH, c.KW, c.SH, c.SW, c.PT, c.PL);
            k().depthwise_conv_padded(out.data(), in.data(), w.data(), b, mid, c.C, c.H, c.W, OH,
                                      OW, c.KH, c.KW, c.SH, c.SW, c.PT, c.PL);
            const std::string what = std::to_string(c.H) + "x" + std::to_string(c.W) + " k"
                                     + std::to_string(c.KH) + "x" + std::to_string(c.KW) + " s"
                                     + std::to_string(c.SH) + "x" + std::to_string(c.SW);
            for (std::size_t i = 0; i < want.size(); ++i)
                ASSERT_EQ(out[i], want[i]) << what << " at " << i;
            for (std::size_t i = want.size(); i < out.size(); ++i)
                ASSERT_EQ(out[i], -9.0f) << what << " wrote past the end";
        }
    }
}

TEST_P(AvxDepthwise, ChannelRangesWriteOnlyTheirPlanes) {
    const int C = 10, H = 6, W = 19;
    const auto in = RandomVector(static_cast<std::size_t>(C) * H * W, 7);
    const auto w = RandomVector(static_cast<std::size_t>(C) * 9, 8);
    const auto want = TapChain(in, w, nullptr, C, H, W, H, W, 3, 3, 1, 1, 1);
    const std::size_t plane = static_cast<std::size_t>(H) * W;
    std::vector<float> out(want.size(), -9.0f);
    k().depthwise_conv(out.data(), in.data(), w.data(), nullptr, 5, 9, H, W, H, W, 3, 3, 1, 1);
    k().depthwise_conv(out.data(), in.data(), w.data(), nullptr, 3, 3, H, W, H, W, 3, 3, 1, 1);
    for (std::size_t i = 0; i < want.size(); ++i) {
        const bool inside = i >= 5 * plane && i < 9 * plane;
        ASSERT_EQ(out[i], inside ? want[i] : -9.0f) << i;
    }
    std::vector<float> untouched(want.size(), -9.0f);
    k().depthwise_3x3_stride2x1(untouched.data(), nullptr, w.data(), nullptr, 0, C, H, W, 3, W);
    k().depthwise_3x3_stride2x1(untouched.data(), in.data(), w.data(), nullptr, 0, C, H, W, 0, W);
    EXPECT_EQ(untouched, std::vector<float>(want.size(), -9.0f));
}

ZZ_PER_ISA_TABLE(AvxDepthwise);

}  // namespace
}  // namespace zizir::detail::kernels
