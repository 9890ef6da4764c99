#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reference.h"
#include "zizir/kernels/kernels.h"

namespace zizir::detail::kernels {
namespace {

using testing::RandomVector;

struct ConvCase {
    const char* name;
    int C_in, C_out, H, W, KH, KW, SH, SW, PT, PL, OH, OW;
    bool relu, bias;
};

// Shapes of the dispatcher's paths with odd sizes and tails: widths below, at and past one and
// three vectors, channel counts around the register tiles' 4 and 8, strides 2 and 3.
const ConvCase kConvCases[] = {
    {"3x3 s1 same", 5, 6, 9, 11, 3, 3, 1, 1, 1, 1, 9, 11, true, true},
    {"3x3 s2 rgb", 3, 16, 33, 65, 3, 3, 2, 2, 1, 1, 17, 33, true, true},
    {"2x2 same upper", 16, 8, 10, 13, 2, 2, 1, 1, 0, 0, 10, 13, true, true},
    {"2x2 valid", 4, 3, 6, 7, 2, 2, 1, 1, 0, 0, 5, 6, false, false},
    {"2x2 neither", 4, 3, 6, 7, 2, 2, 1, 1, 0, 0, 6, 6, false, true},
    {"1x1", 7, 5, 4, 9, 1, 1, 1, 1, 0, 0, 4, 9, true, true},
    {"5x5", 3, 4, 12, 13, 5, 5, 1, 1, 2, 2, 12, 13, false, true},
    {"7x7", 2, 4, 15, 16, 7, 7, 1, 1, 3, 3, 15, 16, false, true},
    {"1x3", 3, 4, 8, 9, 1, 3, 1, 1, 0, 1, 8, 9, false, true},
    {"5x1", 3, 4, 8, 9, 5, 1, 1, 1, 2, 0, 8, 9, false, true},
    {"9x9 wide rows", 2, 2, 20, 21, 9, 9, 1, 1, 4, 4, 20, 21, false, true},
    {"11x11 wide tail", 1, 2, 14, 30, 11, 11, 1, 1, 5, 5, 14, 30, true, true},
    {"4x4", 3, 2, 10, 10, 4, 4, 1, 1, 1, 1, 9, 9, false, true},
    {"3x3 s(2,1)", 4, 5, 11, 10, 3, 3, 2, 1, 1, 1, 6, 10, false, true},
    {"pad beyond kernel", 2, 3, 5, 5, 3, 3, 1, 1, 4, 4, 7, 7, false, true},
    {"split over channels", 32, 32, 40, 40, 3, 3, 1, 1, 1, 1, 40, 40, true, true},
    {"3x3 s2 wide", 5, 9, 21, 99, 3, 3, 2, 2, 1, 1, 11, 50, true, true},
    {"3x3 one column", 3, 3, 7, 1, 3, 3, 1, 1, 1, 1, 7, 1, false, true},
    {"1x3 s(1,2)", 4, 7, 5, 70, 1, 3, 1, 2, 0, 1, 5, 35, false, true},
    {"3x3 s3", 2, 13, 17, 49, 3, 3, 3, 3, 1, 1, 6, 17, true, false},
    {"96 to 24", 96, 24, 9, 53, 3, 3, 1, 1, 1, 1, 9, 53, false, true},
    {"2x2 s2", 6, 17, 9, 35, 2, 2, 2, 2, 0, 0, 4, 17, true, true},
};

TEST(Conv2dTest, MatchesReferenceOverShapes) {
    for (const ConvCase& c : kConvCases) {
        const auto in = RandomVector(static_cast<std::size_t>(c.C_in) * c.H * c.W, 101);
        const auto w = RandomVector(static_cast<std::size_t>(c.C_out) * c.C_in * c.KH * c.KW, 102);
        const auto bias = RandomVector(static_cast<std::size_t>(c.C_out), 103);
        const float* b = c.bias ? bias.data() : nullptr;
        std::vector<float> out(static_cast<std::size_t>(c.C_out) * c.OH * c.OW, -77.0f);
        Conv2d(out.data(), in.data(), w.data(), b, c.C_in, c.C_out, c.H, c.W, c.OH, c.OW, c.KH,
               c.KW, c.SH, c.SW, c.PT, c.PL, c.relu);
        const auto ref = testing::RefConv2d(in, w, b, c.C_in, c.C_out, c.H, c.W, c.OH, c.OW, c.KH,
                                            c.KW, c.SH, c.SW, c.PT, c.PL, c.relu);
        for (std::size_t i = 0; i < out.size(); ++i) {
            ASSERT_NEAR(out[i], ref[i], 1e-4 * (1 + std::fabs(ref[i]))) << c.name << " " << i;
        }
    }
}

// The summation order for kernels narrower than 8: each element starts from its bias and adds
// the taps inside the input in the order channel, kernel row, kernel column.
std::vector<float> OrderedConv(const std::vector<float>& in, const std::vector<float>& w,
                               const float* bias, const ConvCase& c) {
    // Every shape runs on the vector direct convolution when the host has one; with that
    // switched off only the 3x3 AVX2 tiles fuse.
    const bool vector = std::string(QueryIsa().name) != "scalar";
    const bool fused = vector
                       && (std::getenv("ZUZAR_DISABLE_DIRECT_CONV") == nullptr
                           || (c.KH == 3 && c.KW == 3 && c.SH == c.SW && (c.SH == 1 || c.SH == 2)));
    std::vector<float> out(static_cast<std::size_t>(c.C_out) * c.OH * c.OW);
    for (int o = 0; o < c.C_out; ++o) {
        for (int y = 0; y < c.OH; ++y) {
            for (int x = 0; x < c.OW; ++x) {
                float d = bias ? bias[o] : 0.0f;
                for (int ci = 0; ci < c.C_in; ++ci) {
                    for (int ky = 0; ky < c.KH; ++ky) {
                        const int iy = y * c.SH + ky - c.PT;
                        if (iy < 0 || iy >= c.H) continue;
                        for (int kx = 0; kx < c.KW; ++kx) {
                            const int ix = x * c.SW + kx - c.PL;
                            if (ix < 0 || ix >= c.W) continue;
                            const float wv =
                                w[((static_cast<std::size_t>(o) * c.C_in + ci) * c.KH + ky) * c.KW
                                  + kx];
                            const float xv =
                                in[(static_cast<std::size_t>(ci) * c.H + iy) * c.W + ix];
                            // The vector kernels fuse each product into the sum.
                            if (fused) {
                                d = std::fma(wv, xv, d);
                            } else {
                                const float p = wv * xv;
                                d = d + p;
                            }
                        }
                    }
                }
                if (c.relu && !(d >= 0.0f)) d = 0.0f;
                out[(static_cast<std::size_t>(o) * c.OH + y) * c.OW + x] = d;
            }
        }
    }
    return out;
}

TEST(Conv2dTest, EveryPathKeepsItsSummationOrder) {
    for (const ConvCase& c : kConvCases) {
        if (c.KW >= 8) continue;
        const auto in = RandomVector(static_cast<std::size_t>(c.C_in) * c.H * c.W, 106);
        const auto w = RandomVector(static_cast<std::size_t>(c.C_out) * c.C_in * c.KH * c.KW, 107);
        const auto bias = RandomVector(static_cast<std::size_t>(c.C_out), 108);
        std::vector<float> out(static_cast<std::size_t>(c.C_out) * c.OH * c.OW);
        Conv2d(out.data(), in.data(), w.data(), bias.data(), c.C_in, c.C_out, c.H, c.W, c.OH, c.OW,
               c.KH, c.KW, c.SH, c.SW, c.PT, c.PL, c.relu);
        EXPECT_EQ(out, OrderedConv(in, w, bias.data(), c)) << c.name;
    }
}

TEST(Conv2dTest, BatchEqualsPerImageAndThreadCountsAgree) {
    for (const ConvCase& c : kConvCases) {
        const int N = 3;
        const std::size_t in_image = static_cast<std::size_t>(c.C_in) * c.H * c.W;
        const std::size_t out_image = static_cast<std::size_t>(c.C_out) * c.OH * c.OW;
        const auto in = RandomVector(N * in_image, 104);
        const auto w = RandomVector(static_cast<std::size_t>(c.C_out) * c.C_in * c.KH * c.KW, 105);
        std::vector<float> batch(N * out_image), single(out_image), capped(out_image);
        Conv2dBatch(batch.data(), in.data(), w.data(), nullptr, N, c.C_in, c.C_out, c.H, c.W, c.OH,
                    c.OW, c.KH, c.KW, c.SH, c.SW, c.PT, c.PL, c.relu);
        for (int n = 0; n < N; ++n) {
            Conv2d(single.data(), in.data() + n * in_image, w.data(), nullptr, c.C_in, c.C_out, c.H,
                   c.W, c.OH, c.OW, c.KH, c.KW, c.SH, c.SW, c.PT, c.PL, c.relu);
            ASSERT_TRUE(std::equal(single.begin(), single.end(), batch.begin() + n * out_image))
                << c.name;
        }
        SetInnerParallelismCap(1);
        Conv2d(capped.data(), in.data() + 2 * in_image, w.data(), nullptr, c.C_in, c.C_out, c.H,
               c.W, c.OH, c.OW, c.KH, c.KW, c.SH, c.SW, c.PT, c.PL, c.relu);
        SetInnerParallelismCap(0);
        EXPECT_EQ(capped, single) << c.name;
    }
    std::vector<float> out(4, 3.0f);
    const std::vector<float> in(4, 1.0f), w(4, 1.0f);
    Conv2dBatch(out.data(), in.data(), w.data(), nullptr, 0, 1, 1, 2, 2, 1, 1, 2, 2, 1, 1, 0, 0,
                false);
    Conv2dBatch(out.data(), in.data(), nullptr, nullptr, 1, 1, 1, 2, 2, 1, 1, 2, 2, 1, 1, 0, 0,
                false);
    EXPECT_EQ(out, std::vector<float>(4, 3.0f));
}

TEST(Conv2dTest, PortableReluAndEmptyInput) {
    // No input channels: each plane is its bias, ReLU keeping -0 and clamping negatives.
    const float bias[3] = {-0.0f, -2.0f, 1.5f};
    std::vector<float> out(3 * 4);
    Conv2d(out.data(), nullptr, nullptr, bias, 0, 3, 2, 2, 2, 2, 3, 3, 1, 1, 1, 1, true);
    EXPECT_TRUE(std::signbit(out[0]));
    EXPECT_EQ(out[4], 0.0f);
    EXPECT_EQ(out[8], 1.5f);
    const float nan_in = std::numeric_limits<float>::quiet_NaN();
    const float one = 1.0f;
    float o = 5.0f;
    Conv2d(&o, &nan_in, &one, nullptr, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, true);
    EXPECT_EQ(o, 0.0f);
}

TEST(Conv2dTest, Im2colStride2) {
    const float src[6] = {0, 1, 2, 3, 4, 5};
    float dst[3] = {-1, -1, -1};
    Im2colCopyStride2(dst, src, 3);
    EXPECT_EQ(dst[0], 0.0f);
    EXPECT_EQ(dst[1], 2.0f);
    EXPECT_EQ(dst[2], 4.0f);
    float keep = -1.0f;
    Im2colCopyStride2(&keep, src, 0);
    EXPECT_EQ(keep, -1.0f);
}

TEST(ConcatConv, EqualsConvOfTheConcatenation) {
    struct Case {
        std::vector<int> channels;
        int C_out, H, W, K, S, P, OH, OW;
        bool relu;
    };
    const Case cases[] = {
        {{16, 16}, 16, 20, 22, 3, 2, 1, 10, 11, true},
        {{16, 16, 16}, 16, 12, 14, 3, 1, 1, 12, 14, true},
        {{16, 32}, 16, 9, 9, 3, 1, 1, 9, 9, false},
        {{5}, 6, 8, 7, 5, 1, 2, 8, 7, false},
        {{3, 1, 2}, 4, 6, 6, 1, 1, 0, 6, 6, true},
    };
    for (const Case& c : cases) {
        int C = 0;
        for (int cs : c.channels)
            C += cs;
        const std::size_t plane = static_cast<std::size_t>(c.H) * c.W;
        const auto concat = RandomVector(C * plane, 111);
        std::vector<const float*> sources;
        int offset = 0;
        for (int cs : c.channels) {
            sources.push_back(concat.data() + offset * plane);
            offset += cs;
        }
        const auto w = RandomVector(static_cast<std::size_t>(c.C_out) * C * c.K * c.K, 112);
        const auto bias = RandomVector(c.C_out, 113);
        std::vector<float> out(static_cast<std::size_t>(c.C_out) * c.OH * c.OW);
        ConcatChannelConv2d(out.data(), sources.data(), c.channels.data(),
                            static_cast<int>(sources.size()), w.data(), bias.data(), c.C_out, c.H,
                            c.W, c.OH, c.OW, c.K, c.K, c.S, c.S, c.P, c.P, c.relu);
        const auto ref = testing::RefConv2d(concat, w, bias.data(), C, c.C_out, c.H, c.W, c.OH,
                                            c.OW, c.K, c.K, c.S, c.S, c.P, c.P, c.relu);
        for (std::size_t i = 0; i < out.size(); ++i)
            ASSERT_NEAR(out[i], ref[i], 1e-4);
    }
    std::vector<float> out(4, 2.0f);
    const float* none[1] = {nullptr};
    const int ch[1] = {1};
    const float w = 1.0f;
    ConcatChannelConv2d(out.data(), none, ch, 1, &w, nullptr, 1, 2, 2, 2, 2, 1, 1, 1, 1, 0, 0,
                        false);
    const float src = 1.0f;
    const float* one[1] = {&src};
    const int zero[1] = {0};
    ConcatChannelConv2d(out.data(), one, zero, 1, &w, nullptr, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0,
                        false);
    EXPECT_EQ(out, std::vector<float>(4, 2.0f));
}

// The stem by its layers, from the reference convolution and a reference max pool.
std::vector<float> RefStem(const std::vector<float>& in, const std::vector<float> (&w)[4],
                           const std::vector<float> (&b)[4], int C1, int C2, int C3, int C4, int H,
                           int W, bool relu1, bool relu2) {
    const int H2 = (H - 1) / 2 + 1, W2 = (W - 1) / 2 + 1, H4 = (H - 1) / 4 + 1,
              W4 = (W - 1) / 4 + 1;
    const auto s1 =
        testing::RefConv2d(in, w[0], b[0].data(), 3, C1, H, W, H2, W2, 3, 3, 2, 2, 1, 1, relu1);
    std::vector<float> pooled(s1.size());
    for (int c = 0; c < C1; ++c) {
        for (int y = 0; y < H2; ++y) {
            for (int x = 0; x < W2; ++x) {
                float m = -INFINITY;
                for (int dy = 0; dy < 2; ++dy) {
                    for (int dx = 0; dx < 2; ++dx) {
                        if (y + dy < H2 && x + dx < W2) {
                            m = std::max(m, s1[(c * H2 + y + dy) * W2 + x + dx]);
                        }
                    }
                }
                pooled[(c * H2 + y) * W2 + x] = m;
            }
        }
    }
    const auto a =
        testing::RefConv2d(s1, w[1], b[1].data(), C1, C2, H2, W2, H2, W2, 2, 2, 1, 1, 0, 0, relu1);
    const auto bb =
        testing::RefConv2d(a, w[2], b[2].data(), C2, C3, H2, W2, H2, W2, 2, 2, 1, 1, 0, 0, relu1);
    std::vector<float> cat(pooled);
    cat.insert(cat.end(), bb.begin(), bb.end());
    return testing::RefConv2d(cat, w[3], b[3].data(), C1 + C3, C4, H2, W2, H4, W4, 3, 3, 2, 2, 1, 1,
                              relu2);
}

TEST(DetStem, FromNchwMatchesLayerByLayerReference) {
    struct Case {
        int C1, C2, C3, C4, H, W;
    };
    for (const Case& c :
         {Case{16, 8, 16, 16, 33, 65}, Case{4, 2, 3, 5, 1, 1}, Case{16, 8, 16, 16, 64, 80}}) {
        const auto in = RandomVector(3 * c.H * c.W, 121);
        const int cin[4] = {3, c.C1, c.C2, c.C1 + c.C3};
        const int cout[4] = {c.C1, c.C2, c.C3, c.C4};
        const int k[4] = {3, 2, 2, 3};
        std::vector<float> w[4], b[4];
        for (int l = 0; l < 4; ++l) {
            w[l] = RandomVector(static_cast<std::size_t>(cout[l]) * cin[l] * k[l] * k[l], 122 + l,
                                -0.5f, 0.5f);
            b[l] = RandomVector(cout[l], 130 + l, -0.2f, 0.2f);
        }
        const int H4 = (c.H - 1) / 4 + 1, W4 = (c.W - 1) / 4 + 1;
        std::vector<float> out(static_cast<std::size_t>(c.C4) * H4 * W4, -9.0f);
        DetStemFromNchw(out.data(), in.data(), w[0].data(), b[0].data(), c.C1, w[1].data(),
                        b[1].data(), c.C2, w[2].data(), b[2].data(), c.C3, w[3].data(), b[3].data(),
                        c.C4, c.H, c.W, true, true);
        const auto ref = RefStem(in, w, b, c.C1, c.C2, c.C3, c.C4, c.H, c.W, true, true);
        ASSERT_EQ(ref.size(), out.size());
        for (std::size_t i = 0; i < out.size(); ++i)
            ASSERT_NEAR(out[i], ref[i], 1e-4);

        std::vector<float> untouched(out.size(), -9.0f);
        DetStemFromNchw(untouched.data(), in.data(), w[0].data(), b[0].data(), c.C1, w[1].data(),
                        b[1].data(), c.C2, w[2].data(), nullptr, c.C3, w[3].data(), b[3].data(),
                        c.C4, c.H, c.W, true, true);
        EXPECT_EQ(untouched, std::vector<float>(out.size(), -9.0f));
    }
}

TEST(DetStem, TailDeclinesWhatItDoesNotServe) {
    const std::vector<float> w(16 * 32 * 9, 0.1f), b(16, 0.0f);
    const std::vector<float> in(16 * 511 * 64, 1.0f);
    std::vector<float> out(16 * 256 * 32, -3.0f);
    EXPECT_FALSE(DetStemTail(out.data(), in.data(), w.data(), b.data(), w.data(), b.data(),
                             w.data(), nullptr, 511, 64, true));
    EXPECT_FALSE(DetStemTail(out.data(), in.data(), w.data(), b.data(), w.data(), b.data(),
                             w.data(), nullptr, 512, 63, true));
    EXPECT_FALSE(DetStemTail(out.data(), nullptr, w.data(), b.data(), w.data(), b.data(), w.data(),
                             nullptr, 512, 64, true));
    EXPECT_EQ(out, std::vector<float>(out.size(), -3.0f));
}

}  // namespace
}  // namespace zizir::detail::kernels
