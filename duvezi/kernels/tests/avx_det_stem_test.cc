// The detector stem tail rows on each instruction set against the block written out layer by
// layer (two 2x2 convolutions padded at the bottom and right, the clipped 2x2 max pool, the
// concatenation and the 3x3 stride-2 convolution), over widths around the vector blocks, odd
// heights and widths, all-negative maps for the pool's edge rule, any split of the rows, and the
// dispatcher's refusals.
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

struct StemWeights {
    std::vector<float> wa, ba, wb, bb, wc, bc;
};

StemWeights RandomStemWeights(std::uint32_t seed) {
    return {
        RandomVector(8 * 16 * 4, seed, -0.3f, 0.3f),      RandomVector(8, seed + 1, -0.2f, 0.2f),
        RandomVector(16 * 8 * 4, seed + 2, -0.3f, 0.3f),  RandomVector(16, seed + 3, -0.2f, 0.2f),
        RandomVector(16 * 32 * 9, seed + 4, -0.2f, 0.2f), RandomVector(16, seed + 5, -0.5f, 0.5f)};
}

// ReLU(2x2 convolution) with zero taps below the last row and right of the last column.
std::vector<double> Conv2x2Relu(const std::vector<double>& x, int C_in, int C_out,
                                const std::vector<float>& w, const std::vector<float>& b, int H,
                                int W) {
    std::vector<double> out(static_cast<std::size_t>(C_out) * H * W);
    for (int o = 0; o < C_out; ++o)
        for (int y = 0; y < H; ++y)
            for (int c = 0; c < W; ++c) {
                double s = b[o];
                for (int i = 0; i < C_in; ++i)
                    for (int dy = 0; dy < 2; ++dy)
                        for (int dx = 0; dx < 2; ++dx) {
                            if (y + dy >= H || c + dx >= W) continue;
                            s += w[((o * C_in + i) * 2 + dy) * 2 + dx]
                                 * x[(static_cast<std::size_t>(i) * H + y + dy) * W + c + dx];
                        }
                out[(static_cast<std::size_t>(o) * H + y) * W + c] = std::max(s, 0.0);
            }
    return out;
}

std::vector<double> ReferenceTail(const std::vector<float>& xf, const StemWeights& sw, int H, int W,
                                  bool bias, bool relu) {
    const std::vector<double> x(xf.begin(), xf.end());
    const auto a = Conv2x2Relu(x, 16, 8, sw.wa, sw.ba, H, W);
    const auto b = Conv2x2Relu(a, 8, 16, sw.wb, sw.bb, H, W);
    std::vector<double> cat(static_cast<std::size_t>(32) * H * W);
    const std::size_t plane = static_cast<std::size_t>(H) * W;
    for (int ch = 0; ch < 16; ++ch)
        for (int y = 0; y < H; ++y)
            for (int c = 0; c < W; ++c) {
                double m = x[ch * plane + y * W + c];
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx)
                        if (y + dy < H && c + dx < W)
                            m = std::max(m, x[ch * plane + (y + dy) * W + c + dx]);
                cat[ch * plane + y * W + c] = m;
            }
    std::copy(b.begin(), b.end(), cat.begin() + 16 * static_cast<long>(plane));
    const int OH = (H - 1) / 2 + 1, OW = (W - 1) / 2 + 1;
    std::vector<double> out(static_cast<std::size_t>(16) * OH * OW);
    for (int o = 0; o < 16; ++o)
        for (int oy = 0; oy < OH; ++oy)
            for (int ox = 0; ox < OW; ++ox) {
                double s = bias ? sw.bc[o] : 0.0;
                for (int k = 0; k < 32; ++k)
                    for (int ky = 0; ky < 3; ++ky)
                        for (int kx = 0; kx < 3; ++kx) {
                            const int y = 2 * oy - 1 + ky, c = 2 * ox - 1 + kx;
                            if (y < 0 || y >= H || c < 0 || c >= W) continue;
                            s += sw.wc[(o * 32 + k) * 9 + ky * 3 + kx]
                                 * cat[k * plane + static_cast<std::size_t>(y) * W + c];
                        }
                out[(static_cast<std::size_t>(o) * OH + oy) * OW + ox] =
                    relu ? std::max(s, 0.0) : s;
            }
    return out;
}

void ExpectNear(const std::vector<float>& got, const std::vector<double>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(got[i], want[i], 2e-4 * (1.0 + std::fabs(want[i]))) << what << " at " << i;
    }
}

class AvxDetStem : public testing::PerIsaTable {};

TEST_P(AvxDetStem, RowsMatchTheLayerByLayerBlock) {
    struct Case {
        int H, W;
        bool bias, relu, negative;
    };
    // Widths below, at and around one and two vector blocks of both instruction sets, the
    // 64 / 65 pair whose last output column reads the zero column, odd heights whose last
    // output row reads the zero row, and all-negative maps (the pool never takes a padding 0).
    const Case cases[] = {
        {1, 1, true, true, false},    {2, 3, true, false, false},  {3, 9, false, true, false},
        {5, 17, true, false, false},  {6, 18, true, true, true},   {7, 33, false, false, false},
        {4, 35, true, false, true},   {9, 64, true, true, false},  {8, 65, true, false, false},
        {11, 70, false, true, false}, {13, 97, true, false, true},
    };
    std::uint32_t seed = 10;
    for (const Case& z : cases) {
        SCOPED_TRACE(::testing::Message() << z.H << "x" << z.W << " bias " << z.bias << " relu "
                                          << z.relu << " negative " << z.negative);
        const auto sw = RandomStemWeights(seed);
        auto x = RandomVector(static_cast<std::size_t>(16) * z.H * z.W, seed + 7);
        if (z.negative) {
            for (auto& v : x)
                v = -1.5f - std::fabs(v);
        }
        seed += 11;
        const int OH = (z.H - 1) / 2 + 1, OW = (z.W - 1) / 2 + 1;
        std::vector<float> out(static_cast<std::size_t>(16) * OH * OW, 1234.0f);
        k().det_stem_tail_rows(out.data(), x.data(), sw.wa.data(), sw.ba.data(), sw.wb.data(),
                               sw.bb.data(), sw.wc.data(), z.bias ? sw.bc.data() : nullptr, z.H,
                               z.W, OH, OW, 0, OH, z.relu);
        ExpectNear(out, ReferenceTail(x, sw, z.H, z.W, z.bias, z.relu), k().name);
        if (!z.relu && !z.negative) {
            EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](float v) { return v < 0.0f; }))
                << "negative outputs stay without ReLU";
        }
    }
}

TEST_P(AvxDetStem, AnySplitOfTheRowsGivesTheSameBits) {
    const int H = 15, W = 67, OH = 8, OW = 34;
    const auto sw = RandomStemWeights(3);
    const auto x = RandomVector(static_cast<std::size_t>(16) * H * W, 4);
    auto run = [&](float* out, int r0, int r1) {
        k().det_stem_tail_rows(out, x.data(), sw.wa.data(), sw.ba.data(), sw.wb.data(),
                               sw.bb.data(), sw.wc.data(), sw.bc.data(), H, W, OH, OW, r0, r1,
                               true);
    };
    std::vector<float> whole(static_cast<std::size_t>(16) * OH * OW, 0.0f);
    run(whole.data(), 0, OH);
    // Single rows (odd starts recompute their intermediate rows), uneven chunks, reverse order.
    const std::vector<std::vector<int>> splits = {
        {0, 1, 2, 3, 4, 5, 6, 7, 8}, {0, 3, 8}, {0, 5, 6, 8}, {0, 7, 8}};
    for (const auto& cut : splits) {
        std::vector<float> parts(whole.size(), -7.0f);
        for (std::size_t i = cut.size() - 1; i > 0; --i)
            run(parts.data(), cut[i - 1], cut[i]);
        EXPECT_EQ(parts, whole) << "split starting " << cut[1];
    }
    // One row alone writes that row of every channel and nothing else.
    std::vector<float> one(whole.size(), -7.0f);
    run(one.data(), 5, 6);
    for (int o = 0; o < 16; ++o)
        for (int y = 0; y < OH; ++y)
            for (int c = 0; c < OW; ++c) {
                const std::size_t i = (static_cast<std::size_t>(o) * OH + y) * OW + c;
                ASSERT_EQ(one[i], y == 5 ? whole[i] : -7.0f) << o << " " << y << " " << c;
            }
    // Empty ranges and null pointers write nothing.
    std::vector<float> untouched(whole.size(), -7.0f);
    run(untouched.data(), 4, 4);
    run(untouched.data(), 6, 2);
    k().det_stem_tail_rows(untouched.data(), nullptr, sw.wa.data(), sw.ba.data(), sw.wb.data(),
                           sw.bb.data(), sw.wc.data(), sw.bc.data(), H, W, OH, OW, 0, OH, true);
    EXPECT_TRUE(
        std::all_of(untouched.begin(), untouched.end(), [](float v) { return v == -7.0f; }));
}

ZZ_PER_ISA_TABLE(AvxDetStem);

// The dispatcher on whatever this process chose: the fused pass at the detector's sizes on
// vector hosts (rows split over the pool), false and nothing written where it may not run.
TEST(DetStemTail, FusedPassOrRefusal) {
    const int H = 513, W = 65, OH = 257, OW = 33;
    const auto sw = RandomStemWeights(21);
    const auto x = RandomVector(static_cast<std::size_t>(16) * H * W, 22);
    std::vector<float> out(static_cast<std::size_t>(16) * OH * OW, -7.0f);
    const bool ran = DetStemTail(out.data(), x.data(), sw.wa.data(), sw.ba.data(), sw.wb.data(),
                                 sw.bb.data(), sw.wc.data(), sw.bc.data(), H, W, true);
    EXPECT_EQ(ran, HasAvx2() || HasAvx512());
    if (ran) {
        ExpectNear(out, ReferenceTail(x, sw, H, W, true, true), "dispatcher");
    } else {
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == -7.0f; }));
    }
    // Below the detector's sizes and without a required weight: refused, nothing written.
    std::vector<float> small(static_cast<std::size_t>(16) * 256 * 33, -7.0f);
    EXPECT_FALSE(DetStemTail(small.data(), x.data(), sw.wa.data(), sw.ba.data(), sw.wb.data(),
                             sw.bb.data(), sw.wc.data(), nullptr, 511, W, false));
    EXPECT_FALSE(DetStemTail(out.data(), x.data(), sw.wa.data(), sw.ba.data(), sw.wb.data(),
                             sw.bb.data(), sw.wc.data(), nullptr, H, 63, false));
    EXPECT_FALSE(DetStemTail(out.data(), x.data(), nullptr, sw.ba.data(), sw.wb.data(),
                             sw.bb.data(), sw.wc.data(), nullptr, H, W, false));
    EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](float v) { return v == -7.0f; }));
}

}  // namespace
}  // namespace zizir::detail::kernels
