// The fused depthwise (5x5 and 3x3, stride 1, same padding) and pointwise rows on each
// instruction set against the two layers computed apart, over rows too short to be interior,
// widths around the vector blocks, output channel counts around the tile of four, every
// activation code and null biases; any split of the rows; the dispatcher's choices.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "avx_kernels.h"
#include "isa_tables_test_support.h"
#include "reference.h"
#include "zizir/kernels/kernels.h"

namespace zizir::detail::kernels {
namespace {

using testing::RandomVector;

double Activate(double v, int act) {
    switch (act) {
        case 1:
            return std::max(v, 0.0);
        case 2:
            return v * std::min(std::max(v / 6.0 + 0.5, 0.0), 1.0);
        case 3:
            return testing::RefGelu(v);
        default:
            return v;
    }
}

std::vector<double> Reference(const std::vector<float>& x, const std::vector<float>& wd,
                              const float* bd, const std::vector<float>& wp, const float* bp, int C,
                              int OC, int H, int W, int K, int act) {
    const int R = K / 2;
    std::vector<double> d(static_cast<std::size_t>(C) * H * W);
    for (int c = 0; c < C; ++c)
        for (int y = 0; y < H; ++y)
            for (int u = 0; u < W; ++u) {
                double s = bd ? bd[c] : 0.0;
                for (int i = 0; i < K; ++i)
                    for (int j = 0; j < K; ++j) {
                        const int yy = y + i - R, xx = u + j - R;
                        if (yy < 0 || yy >= H || xx < 0 || xx >= W) continue;
                        s += wd[(c * K + i) * K + j]
                             * x[(static_cast<std::size_t>(c) * H + yy) * W + xx];
                    }
                d[(static_cast<std::size_t>(c) * H + y) * W + u] = s;
            }
    const std::size_t plane = static_cast<std::size_t>(H) * W;
    std::vector<double> out(static_cast<std::size_t>(OC) * plane);
    for (int o = 0; o < OC; ++o)
        for (std::size_t p = 0; p < plane; ++p) {
            double s = bp ? bp[o] : 0.0;
            for (int c = 0; c < C; ++c)
                s += wp[static_cast<std::size_t>(o) * C + c] * d[c * plane + p];
            out[o * plane + p] = Activate(s, act);
        }
    return out;
}

class AvxDwPw : public testing::PerIsaTable {
  protected:
    using Rows = decltype(&Avx2DepthwisePointwise5x5Rows);
    Rows rows(int K) const { return K == 5 ? k().dwpw5x5_rows : k().dwpw3x3_rows; }
};

TEST_P(AvxDwPw, RowsMatchTheLayersApart) {
    struct Case {
        int C, OC, H, W, act;
        bool biases;
    };
    // H <= 4 (no interior row for 5x5), W = 11 / 12 (no / one depthwise block), W < 8 (no
    // pointwise block), OC 6 (a tile and two single channels), OC < 4, one channel, every
    // activation code including an unknown one.
    const Case cases[] = {
        {1, 1, 1, 1, 1, true},   {3, 6, 4, 12, 0, true},  {5, 3, 7, 11, 2, false},
        {2, 6, 9, 7, 3, true},   {8, 4, 6, 12, 1, true},  {4, 9, 10, 33, 3, false},
        {16, 8, 5, 40, 2, true}, {6, 5, 12, 19, 7, true}, {7, 12, 8, 64, 3, true},
    };
    std::uint32_t seed = 40;
    for (int K : {5, 3}) {
        for (const Case& z : cases) {
            SCOPED_TRACE(::testing::Message() << "K " << K << " C " << z.C << " OC " << z.OC << " "
                                              << z.H << "x" << z.W << " act " << z.act);
            const auto x = RandomVector(static_cast<std::size_t>(z.C) * z.H * z.W, seed++, -2, 2);
            const auto wd =
                RandomVector(static_cast<std::size_t>(z.C) * K * K, seed++, -0.4f, 0.4f);
            const auto bd = RandomVector(z.C, seed++);
            const auto wp = RandomVector(static_cast<std::size_t>(z.OC) * z.C, seed++, -0.5f, 0.5f);
            const auto bp = RandomVector(z.OC, seed++);
            const float* bdp = z.biases ? bd.data() : nullptr;
            const float* bpp = z.biases ? bp.data() : nullptr;
            std::vector<float> out(static_cast<std::size_t>(z.OC) * z.H * z.W, 99.0f);
            rows(K)(out.data(), x.data(), wd.data(), bdp, wp.data(), bpp, z.C, z.OC, z.H, z.W,
                    z.act, false, 0, z.H);
            const auto want = Reference(x, wd, bdp, wp, bpp, z.C, z.OC, z.H, z.W, K, z.act);
            for (std::size_t i = 0; i < out.size(); ++i)
                ASSERT_NEAR(out[i], want[i], 1e-4 * (1.0 + std::fabs(want[i]))) << i;
        }
    }
}

TEST_P(AvxDwPw, RowRangesAreClampedAndSplitFreely) {
    const int C = 6, OC = 7, H = 11, W = 29;
    const auto x = RandomVector(static_cast<std::size_t>(C) * H * W, 1);
    const auto wd = RandomVector(static_cast<std::size_t>(C) * 25, 2);
    const auto bd = RandomVector(C, 3);
    const auto wp = RandomVector(static_cast<std::size_t>(OC) * C, 4);
    const auto bp = RandomVector(OC, 5);
    for (int K : {5, 3}) {
        auto run = [&](float* o, int r0, int r1) {
            rows(K)(o, x.data(), wd.data(), bd.data(), wp.data(), bp.data(), C, OC, H, W, 3, false,
                    r0, r1);
        };
        std::vector<float> whole(static_cast<std::size_t>(OC) * H * W, 0.0f);
        run(whole.data(), 0, H);
        std::vector<float> parts(whole.size(), -1.0f);
        for (auto [r0, r1] : {std::pair{7, 11}, {0, 2}, {2, 3}, {3, 7}})
            run(parts.data(), r0, r1);
        EXPECT_EQ(parts, whole) << "K " << K;
        // A negative begin reads as 0 and an end beyond H or negative as H.
        std::vector<float> clamped(whole.size(), -1.0f);
        run(clamped.data(), -3, -1);
        EXPECT_EQ(clamped, whole);
        std::vector<float> wide(whole.size(), -1.0f);
        run(wide.data(), -1, H + 5);
        EXPECT_EQ(wide, whole);
        std::vector<float> none(whole.size(), -1.0f);
        run(none.data(), 5, 5);
        run(none.data(), 8, 4);
        EXPECT_TRUE(std::all_of(none.begin(), none.end(), [](float v) { return v == -1.0f; }));
    }
}

TEST_P(AvxDwPw, GeluSaturatesAtBothEnds) {
    // Huge pointwise sums: GELU gives the sum itself above and 0 below, in vector blocks and in
    // single columns alike, with no overflow in the exponential.
    const int C = 1, OC = 1, H = 1, W = 19;
    std::vector<float> x(W), wd(25, 0.0f);
    wd[12] = 1.0f;
    for (int u = 0; u < W; ++u)
        x[u] = (u % 2 ? -1.0f : 1.0f) * (50.0f + 1000.0f * u);
    const std::vector<float> wp{1.0f};
    std::vector<float> out(W, 5.0f);
    k().dwpw5x5_rows(out.data(), x.data(), wd.data(), nullptr, wp.data(), nullptr, C, OC, H, W, 3,
                     false, 0, H);
    for (int u = 0; u < W; ++u)
        EXPECT_EQ(out[u], u % 2 ? 0.0f : x[u]) << u;
}

ZZ_PER_ISA_TABLE(AvxDwPw);

// The dispatcher: both geometries on vector hosts (a batch of two images, rows over the pool at
// H >= 16), every other geometry and the portable build declined with nothing written.
TEST(DepthwisePointwiseConvFused, FusedGeometriesOrRefusal) {
    const int N = 2, C = 5, OC = 6, H = 18, W = 21;
    const auto x = RandomVector(static_cast<std::size_t>(N) * C * H * W, 8);
    const auto wd = RandomVector(static_cast<std::size_t>(C) * 25, 9);
    const auto bd = RandomVector(C, 10);
    const auto wp = RandomVector(static_cast<std::size_t>(OC) * C, 11);
    const auto bp = RandomVector(OC, 12);
    const bool vector = HasAvx2() || HasAvx512();
    const std::size_t image = static_cast<std::size_t>(C) * H * W;
    const std::size_t out_image = static_cast<std::size_t>(OC) * H * W;
    for (int K : {5, 3}) {
        std::vector<float> out(N * out_image, -1.0f);
        const bool ran =
            DepthwisePointwiseConvFused(out.data(), x.data(), wd.data(), bd.data(), wp.data(),
                                        bp.data(), N, C, OC, H, W, K, K, 1, 1, K / 2, K / 2, 2);
        EXPECT_EQ(ran, vector) << "K " << K;
        if (!ran) continue;
        for (int n = 0; n < N; ++n) {
            const std::vector<float> xn(x.begin() + n * image, x.begin() + (n + 1) * image);
            const auto want = Reference(xn, wd, bd.data(), wp, bp.data(), C, OC, H, W, K, 2);
            for (std::size_t i = 0; i < out_image; ++i)
                ASSERT_NEAR(out[n * out_image + i], want[i], 1e-4 * (1.0 + std::fabs(want[i])));
        }
    }
    std::vector<float> out(N * out_image, -1.0f);
    EXPECT_FALSE(DepthwisePointwiseConvFused(out.data(), x.data(), wd.data(), bd.data(), wp.data(),
                                             bp.data(), N, C, OC, H, W, 5, 5, 2, 2, 2, 2, 1));
    EXPECT_FALSE(DepthwisePointwiseConvFused(out.data(), x.data(), wd.data(), bd.data(), wp.data(),
                                             bp.data(), N, C, OC, H, W, 3, 3, 1, 1, 0, 0, 1));
    EXPECT_FALSE(DepthwisePointwiseConvFused(out.data(), x.data(), wd.data(), bd.data(), nullptr,
                                             bp.data(), N, C, OC, H, W, 5, 5, 1, 1, 2, 2, 1));
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == -1.0f; }));
}

}  // namespace
}  // namespace zizir::detail::kernels
