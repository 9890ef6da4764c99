#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "reference.h"
#include "zizir/kernels/kernels.h"

namespace zizir::detail::kernels {
namespace {

using testing::RandomVector;

std::vector<double> RefTranspose(const float* in, const float* w, const float* bias, int Cin,
                                 int Cout, int H, int W, int act) {
    std::vector<double> out(static_cast<std::size_t>(Cout) * 4 * H * W);
    for (int co = 0; co < Cout; ++co) {
        for (int y = 0; y < 2 * H; ++y) {
            for (int x = 0; x < 2 * W; ++x) {
                double v = bias ? bias[co] : 0.0;
                for (int ci = 0; ci < Cin; ++ci) {
                    v += double(in[(ci * H + y / 2) * W + x / 2])
                         * w[((ci * Cout + co) * 2 + y % 2) * 2 + x % 2];
                }
                if (act == 1) v = v > 0 ? v : 0;
                if (act == 2) v = testing::RefSigmoid(v);
                out[(static_cast<std::size_t>(co) * 2 * H + y) * 2 * W + x] = v;
            }
        }
    }
    return out;
}

// The general max pooling dispatcher: taps outside the image left out, any window and stride,
// planes split over the pool when large.
TEST(MaxPool, MatchesTheWindowMaximum) {
    struct Case {
        int planes, H, W, KH, KW, SH, SW, PT, PL;
    };
    const Case cases[] = {{8, 24, 96, 3, 3, 2, 2, 1, 1},
                          {2, 5, 7, 2, 2, 2, 2, 0, 0},
                          {40, 48, 64, 3, 3, 1, 1, 1, 1},
                          {1, 1, 1, 3, 3, 1, 1, 1, 1}};
    for (const Case& c : cases) {
        const int OH = (c.H + 2 * c.PT - c.KH) / c.SH + 1;
        const int OW = (c.W + 2 * c.PL - c.KW) / c.SW + 1;
        const auto in = RandomVector(static_cast<std::size_t>(c.planes) * c.H * c.W, 61);
        std::vector<float> out(static_cast<std::size_t>(c.planes) * OH * OW, 5.0f);
        MaxPool(out.data(), in.data(), c.planes, c.H, c.W, OH, OW, c.KH, c.KW, c.SH, c.SW, c.PT,
                c.PL);
        for (int p = 0; p < c.planes; ++p)
            for (int oy = 0; oy < OH; ++oy)
                for (int ox = 0; ox < OW; ++ox) {
                    float want = -3.40282347e+38f;
                    for (int ky = 0; ky < c.KH; ++ky)
                        for (int kx = 0; kx < c.KW; ++kx) {
                            const int iy = oy * c.SH - c.PT + ky, ix = ox * c.SW - c.PL + kx;
                            if (iy < 0 || iy >= c.H || ix < 0 || ix >= c.W) continue;
                            want = std::max(
                                want, in[(static_cast<std::size_t>(p) * c.H + iy) * c.W + ix]);
                        }
                    ASSERT_EQ(out[(static_cast<std::size_t>(p) * OH + oy) * OW + ox], want);
                }
    }
    std::vector<float> untouched(4, 5.0f);
    const std::vector<float> in(4, 1.0f);
    MaxPool(untouched.data(), nullptr, 1, 2, 2, 2, 2, 2, 2, 1, 1, 0, 0);
    MaxPool(untouched.data(), in.data(), 1, 2, 2, 2, 2, 0, 2, 1, 1, 0, 0);
    EXPECT_EQ(untouched, std::vector<float>(4, 5.0f));
}

TEST(ConvTranspose, MatchesReferenceOverShapesAndActivations) {
    struct Case {
        int Cin, Cout, H, W, act;
        bool bias;
    };
    // Small (portable groups), BLAS-sized, the detector's single-channel head, activation 3.
    const Case cases[] = {{2, 3, 3, 5, 0, true},    {1, 1, 1, 1, 1, false},
                          {16, 8, 20, 30, 1, true}, {16, 1, 160, 160, 2, true},
                          {4, 6, 9, 7, 3, true},    {3, 2, 5, 4, 2, false}};
    for (const Case& c : cases) {
        const int N = 2;
        const std::size_t ii = static_cast<std::size_t>(c.Cin) * c.H * c.W;
        const std::size_t oi = static_cast<std::size_t>(c.Cout) * 4 * c.H * c.W;
        const auto in = RandomVector(N * ii, 191);
        const auto w = RandomVector(static_cast<std::size_t>(c.Cin) * c.Cout * 4, 192);
        const auto b = RandomVector(c.Cout, 193);
        const float* bp = c.bias ? b.data() : nullptr;
        std::vector<float> out(oi, -1.0f), batch(N * oi, -1.0f);
        ConvTranspose2x2(out.data(), in.data(), w.data(), bp, c.Cin, c.Cout, c.H, c.W, c.act);
        const auto ref = RefTranspose(in.data(), w.data(), bp, c.Cin, c.Cout, c.H, c.W, c.act);
        for (std::size_t i = 0; i < oi; ++i)
            ASSERT_NEAR(out[i], ref[i], 1e-5) << c.Cin;
        ConvTranspose2x2Batch(batch.data(), in.data(), w.data(), bp, N, c.Cin, c.Cout, c.H, c.W,
                              c.act);
        const auto ref2 =
            RefTranspose(in.data() + ii, w.data(), bp, c.Cin, c.Cout, c.H, c.W, c.act);
        for (std::size_t i = 0; i < oi; ++i) {
            ASSERT_NEAR(batch[i], ref[i], 1e-5);
            ASSERT_NEAR(batch[oi + i], ref2[i], 1e-5);
        }
    }
    std::vector<float> out(16, 3.0f);
    const std::vector<float> one(16, 1.0f);
    ConvTranspose2x2Batch(out.data(), one.data(), one.data(), nullptr, 2, 1, 1, 0, 1, 0);
    ConvTranspose2x2Batch(out.data(), one.data(), nullptr, nullptr, 1, 1, 1, 1, 1, 0);
    EXPECT_EQ(out, std::vector<float>(16, 3.0f));

    float values[3] = {std::numeric_limits<float>::quiet_NaN(), -1.0f, 2.0f};
    ApplyConvTransposeAct(values, 3, 1);
    EXPECT_EQ(values[0], 0.0f);
    EXPECT_EQ(values[1], 0.0f);
    ApplyConvTransposeAct(values, 3, 7);
    EXPECT_EQ(values[2], 2.0f);
    EXPECT_FALSE(UseAvx512ConvTransposeTile4(1, 2, 3));
}

TEST(ConvTranspose, ChainMatchesTwoLayers) {
    struct Case {
        int Cin, Cmid, Cout, H, W;
    };
    for (const Case& c : {Case{16, 8, 1, 1, 1}, Case{3, 4, 2, 5, 7}, Case{16, 16, 1, 40, 50}}) {
        const auto in = RandomVector(c.Cin * c.H * c.W, 201);
        const auto w1 = RandomVector(c.Cin * c.Cmid * 4, 202);
        const auto b1 = RandomVector(c.Cmid, 203);
        const auto w2 = RandomVector(c.Cmid * c.Cout * 4, 204);
        const auto b2 = RandomVector(c.Cout, 205);
        const auto mid = RefTranspose(in.data(), w1.data(), b1.data(), c.Cin, c.Cmid, c.H, c.W, 1);
        const std::vector<float> midf(mid.begin(), mid.end());
        const auto ref =
            RefTranspose(midf.data(), w2.data(), b2.data(), c.Cmid, c.Cout, 2 * c.H, 2 * c.W, 2);
        std::vector<float> out(static_cast<std::size_t>(c.Cout) * 16 * c.H * c.W);
        ConvTranspose2x2Chain(out.data(), in.data(), w1.data(), b1.data(), w2.data(), b2.data(),
                              c.Cin, c.Cmid, c.Cout, c.H, c.W);
        // The fused AVX-512 16 -> 16 -> 1 kernel takes the polynomial sigmoid, whose
        // exponential is good to about 5e-5 relative: s(1 - s) times that at most.
        const bool fused = c.Cin == 16 && c.Cmid == 16 && c.Cout == 1 && HasAvx512();
        const double tolerance = fused ? 2e-5 : 1e-5;
        for (std::size_t i = 0; i < out.size(); ++i)
            ASSERT_NEAR(out[i], ref[i], tolerance) << i;
    }
    const std::vector<float> zeros(64, 0.0f), in(16, 1.0f);
    std::vector<float> out(16, -1.0f);
    ConvTranspose2x2Chain(out.data(), in.data(), zeros.data(), nullptr, zeros.data(), nullptr, 16,
                          1, 1, 1, 1);
    EXPECT_EQ(out, std::vector<float>(16, 0.5f));
    std::vector<float> untouched(16, -1.0f);
    ConvTranspose2x2Chain(untouched.data(), in.data(), zeros.data(), nullptr, nullptr, nullptr, 16,
                          1, 1, 1, 1);
    EXPECT_EQ(untouched, std::vector<float>(16, -1.0f));
}

TEST(Pooling, SmallPlanesByHand) {
    const float nine[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    float same[9], valid[4];
    MaxPool2x2Same(same, nine, 1, 3, 3);
    EXPECT_EQ(std::vector<float>(same, same + 9), (std::vector<float>{5, 6, 6, 8, 9, 9, 8, 9, 9}));
    MaxPool2x2Valid(valid, nine, 1, 3, 3);
    EXPECT_EQ(std::vector<float>(valid, valid + 4), (std::vector<float>{5, 6, 8, 9}));
    const float row[4] = {1, 4, 2, 3};
    float row_out[4];
    MaxPool2x2Same(row_out, row, 1, 1, 4);
    EXPECT_EQ(std::vector<float>(row_out, row_out + 4), (std::vector<float>{4, 4, 3, 3}));
    float keep[4] = {-1, -1, -1, -1};
    MaxPool2x2Valid(keep, row, 1, 1, 4);
    AveragePool3x2Valid(keep, row, 1, 2, 2);
    EXPECT_EQ(keep[0], -1.0f);
    // 5x5: one output row of two, rows 3-4 and column 4 ignored.
    std::vector<float> p(25);
    for (int i = 0; i < 25; ++i)
        p[i] = static_cast<float>(i);
    float avg[2];
    AveragePool3x2Valid(avg, p.data(), 1, 5, 5);
    EXPECT_FLOAT_EQ(avg[0], (0 + 1 + 5 + 6 + 10 + 11) * 0.16666667f);
    EXPECT_FLOAT_EQ(avg[1], (2 + 3 + 7 + 8 + 12 + 13) * 0.16666667f);
}

TEST(Pooling, LargePlanesMatchReferenceAndInPlaceAverage) {
    struct Case {
        std::uint64_t planes;
        int H, W;
    };
    for (const Case& c : {Case{3, 7, 9}, Case{16, 300, 210}, Case{2, 768, 512}}) {
        const std::size_t plane = static_cast<std::size_t>(c.H) * c.W;
        const auto in = RandomVector(c.planes * plane, 211);
        std::vector<float> same(c.planes * plane), valid(c.planes * (c.H - 1) * (c.W - 1));
        MaxPool2x2Same(same.data(), in.data(), c.planes, c.H, c.W);
        MaxPool2x2Valid(valid.data(), in.data(), c.planes, c.H, c.W);
        for (std::uint64_t p = 0; p < c.planes; ++p) {
            const float* x = in.data() + p * plane;
            for (int y = 0; y < c.H; ++y) {
                for (int xx = 0; xx < c.W; ++xx) {
                    const int y1 = std::min(y + 1, c.H - 1), x1 = std::min(xx + 1, c.W - 1);
                    const float m = std::max(std::max(x[y * c.W + xx], x[y * c.W + x1]),
                                             std::max(x[y1 * c.W + xx], x[y1 * c.W + x1]));
                    ASSERT_EQ(same[p * plane + y * c.W + xx], m);
                    if (y + 1 < c.H && xx + 1 < c.W) {
                        ASSERT_EQ(valid[p * (c.H - 1) * (c.W - 1) + y * (c.W - 1) + xx], m);
                    }
                }
            }
        }
        const int Ho = (c.H - 3) / 3 + 1, Wo = (c.W - 2) / 2 + 1;
        std::vector<float> avg(c.planes * Ho * Wo);
        AveragePool3x2Valid(avg.data(), in.data(), c.planes, c.H, c.W);
        std::vector<float> inplace = in;
        AveragePool3x2Valid(inplace.data(), inplace.data(), c.planes, c.H, c.W);
        for (std::size_t i = 0; i < avg.size(); ++i)
            ASSERT_EQ(inplace[i], avg[i]);
        for (std::uint64_t p = 0; p < c.planes; ++p) {
            for (int y = 0; y < Ho; y += 5) {
                for (int xx = 0; xx < Wo; xx += 3) {
                    double s = 0;
                    for (int dy = 0; dy < 3; ++dy) {
                        for (int dx = 0; dx < 2; ++dx) {
                            s += in[p * plane + (3 * y + dy) * c.W + 2 * xx + dx];
                        }
                    }
                    ASSERT_NEAR(avg[(p * Ho + y) * Wo + xx], s / 6, 1e-5);
                }
            }
        }
    }
}

TEST(ImageInput, IdentityCopyChannelsAndGuards) {
    // 4 x 3 image; window of 2 x 2 at (1, 1).
    std::vector<std::uint8_t> img(4 * 3 * 3);
    for (std::size_t i = 0; i < img.size(); ++i)
        img[i] = static_cast<std::uint8_t>(i * 7);
    img[3 * (1 * 4 + 1) + 0] = 10;
    img[3 * (1 * 4 + 1) + 1] = 20;
    img[3 * (1 * 4 + 1) + 2] = 30;
    const float scale[3] = {1, 1, 1}, shift[3] = {0, 0, 0};
    std::vector<float> out(3 * 2 * 3, -1.0f);  // out_width 3 > width 2
    WriteIdentityRgbToNchw(out.data(), img.data(), 2, 2, 4, 1, 1, scale, shift, 3);
    EXPECT_EQ(out[0], 30.0f);
    EXPECT_EQ(out[6], 20.0f);
    EXPECT_EQ(out[12], 10.0f);
    EXPECT_EQ(out[2], -1.0f);  // beyond the written width
    for (int r = 0; r < 2; ++r) {
        for (int k = 0; k < 2; ++k) {
            for (int c = 0; c < 3; ++c) {
                EXPECT_EQ(out[(c * 2 + r) * 3 + k], img[3 * ((1 + r) * 4 + 1 + k) + 2 - c]);
            }
        }
    }
    const float s2[3] = {0.5f, 2.0f, -1.0f}, t2[3] = {1.0f, 0.0f, 3.0f};
    float px[3];
    WriteIdentityRgbToNchw(px, img.data(), 1, 1, 4, 1, 1, s2, t2, 1);
    EXPECT_EQ(px[0], 30 * 0.5f + 1);
    EXPECT_EQ(px[1], 20 * 2.0f);
    EXPECT_EQ(px[2], -10.0f + 3);
    std::vector<float> keep(18, -1.0f);
    WriteIdentityRgbToNchw(keep.data(), img.data(), 4, 2, 4, 0, 0, scale, shift, 3);
    WriteIdentityRgbToNchw(keep.data(), img.data(), 2, 2, 4, -1, 0, scale, shift, 3);
    WriteIdentityRgbToNchw(keep.data(), img.data(), 2, 2, 4, 0, 0, nullptr, shift, 3);
    WriteIdentityRgbToNchw(keep.data(), img.data(), 2, 0, 4, 0, 0, scale, shift, 3);
    EXPECT_EQ(keep, std::vector<float>(18, -1.0f));
}

TEST(ImageInput, BilinearSameSizeEnlargeRoundingAndThreads) {
    const int IW = 70, IH = 60;
    std::vector<std::uint8_t> img(IW * IH * 3);
    for (std::size_t i = 0; i < img.size(); ++i)
        img[i] = static_cast<std::uint8_t>((i * 31) % 256);
    const float scale[3] = {1.0f / 255, 2.0f, 1.0f}, shift[3] = {-0.5f, 1.0f, 0.0f};
    // Same size as the window: equals the identity copy.
    std::vector<float> a(3 * 20 * 30), b(3 * 20 * 30);
    WriteBilinearRgbToNchw(a.data(), img.data(), IW, IH, 5, 7, 30, 20, 30, 20, scale, shift, 30,
                           false);
    WriteIdentityRgbToNchw(b.data(), img.data(), 30, 20, IW, 5, 7, scale, shift, 30);
    EXPECT_EQ(a, b);

    // 2x2 window enlarged to 4x4: column 0 blends columns 0 and 1 with fx = 0.75.
    const std::uint8_t tiny[12] = {0, 0, 0, 100, 100, 100, 0, 0, 0, 100, 100, 100};
    const float one[3] = {1, 1, 1}, zero[3] = {0, 0, 0};
    std::vector<float> up(3 * 16);
    WriteBilinearRgbToNchw(up.data(), tiny, 2, 2, 0, 0, 2, 2, 4, 4, one, zero, 4, false);
    EXPECT_EQ(up[0], 75.0f);  // 100 * 0.75 + 0 * 0.25, rounded
    EXPECT_EQ(up[1], 25.0f);  // sx = 0.25
    EXPECT_EQ(up[3], 100.0f);

    // Halves round up: 254.5 gives 255, just below gives 254.
    const std::uint8_t pair[6] = {254, 254, 254, 255, 255, 255};
    float half[3];
    WriteBilinearRgbToNchw(half, pair, 2, 1, 0, 0, 2, 1, 1, 1, one, zero, 1, false);
    EXPECT_EQ(half[0], 255.0f);

    // The pooled rows give the serial result.
    std::vector<float> serial(3 * 128 * 200), pooled(3 * 128 * 200);
    WriteBilinearRgbToNchw(serial.data(), img.data(), IW, IH, 3, 2, 61, 55, 200, 128, scale, shift,
                           200, false);
    WriteBilinearRgbToNchw(pooled.data(), img.data(), IW, IH, 3, 2, 61, 55, 200, 128, scale, shift,
                           200, true);
    EXPECT_EQ(serial, pooled);
}

std::vector<std::uint8_t> RefMask(const std::vector<float>& prob, int H, int W, float t,
                                  bool dilate) {
    std::vector<std::uint8_t> m(prob.size());
    for (std::size_t i = 0; i < prob.size(); ++i)
        m[i] = prob[i] > t;
    if (!dilate) return m;
    std::vector<std::uint8_t> d(m.size());
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            bool v = false;
            for (int dy = 0; dy < 2; ++dy) {
                for (int dx = 0; dx < 2; ++dx) {
                    if (y - dy >= 0 && x - dx >= 0) v = v || m[(y - dy) * W + x - dx];
                }
            }
            d[y * W + x] = v;
        }
    }
    return d;
}

TEST(DetectorMask, ThresholdAndDilationTable) {
    struct Case {
        int H, W;
        bool dilate;
    };
    for (const Case& c : {Case{1, 9, true}, Case{7, 1, true}, Case{5, 6, false}, Case{33, 17, true},
                          Case{1100, 1000, true}}) {
        auto prob = RandomVector(static_cast<std::size_t>(c.H) * c.W, 221, 0.0f, 1.0f);
        prob[0] = 0.3f;  // equal to the threshold: not set
        if (prob.size() > 1) prob[1] = std::numeric_limits<float>::quiet_NaN();
        std::vector<std::uint8_t> mask(prob.size(), 9);
        BuildDetectorMask(mask.data(), prob.data(), c.H, c.W, 0.3f, c.dilate);
        EXPECT_EQ(mask, RefMask(prob, c.H, c.W, 0.3f, c.dilate)) << c.H << "x" << c.W;
    }
    // Sparse masks, where the dilation is visible: widths with vector blocks and tails, rows
    // split over the pool.
    for (const Case& c : {Case{40, 37, true}, Case{35, 16, true}, Case{64, 100, true}}) {
        const auto prob = RandomVector(static_cast<std::size_t>(c.H) * c.W, 222, 0.0f, 1.0f);
        std::vector<std::uint8_t> mask(prob.size(), 9);
        BuildDetectorMask(mask.data(), prob.data(), c.H, c.W, 0.95f, c.dilate);
        EXPECT_EQ(mask, RefMask(prob, c.H, c.W, 0.95f, c.dilate)) << c.H << "x" << c.W;
    }
    // One set pixel grows right, down and diagonally, clipped at the edges.
    std::vector<float> prob(16, 0.0f);
    prob[1 * 4 + 3] = 1.0f;
    std::vector<std::uint8_t> mask(16);
    BuildDetectorMask(mask.data(), prob.data(), 4, 4, 0.5f, true);
    std::vector<std::uint8_t> expected(16, 0);
    expected[1 * 4 + 3] = expected[2 * 4 + 3] = 1;
    EXPECT_EQ(mask, expected);
    std::vector<std::uint8_t> keep(4, 9);
    BuildDetectorMask(keep.data(), prob.data(), 0, 4, 0.5f, true);
    BuildDetectorMask(nullptr, prob.data(), 2, 2, 0.5f, true);
    EXPECT_EQ(keep, std::vector<std::uint8_t>(4, 9));
}

}  // namespace
}  // namespace zizir::detail::kernels
