#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "reference.h"
#include "zizir/kernels/kernels.h"

namespace zizir::detail::kernels {
namespace {

using testing::RandomVector;

enum class Act { None, Relu, Swish, HardSwish };

double ApplyAct(double v, Act act) {
    switch (act) {
        case Act::None:
            return v;
        case Act::Relu:
            return v > 0 ? v : 0;
        case Act::Swish:
            return v * testing::RefSigmoid(v);
        case Act::HardSwish:
            return v * std::min(1.0, std::max(0.0, v / 6 + 0.5));
    }
    return v;
}

std::vector<double> RefPointwise(const float* x, const float* W, const float* b, const float* r,
                                 int C_out, int C_in, std::uint64_t HW, Act act) {
    std::vector<double> y(static_cast<std::size_t>(C_out) * HW);
    for (int o = 0; o < C_out; ++o) {
        for (std::uint64_t p = 0; p < HW; ++p) {
            double v = b ? b[o] : 0.0;
            for (int i = 0; i < C_in; ++i)
                v += double(W[o * C_in + i]) * x[i * HW + p];
            if (r) v += r[o * HW + p];
            y[o * HW + p] = ApplyAct(v, act);
        }
    }
    return y;
}

struct PwCase {
    int C_out, C_in;
    std::uint64_t HW;
};
// Below 4096 multiply-adds (portable), above (BLAS when on) and above the 2e6 split threshold.
const PwCase kPwCases[] = {{3, 5, 7}, {8, 16, 31}, {33, 17, 257}, {48, 64, 1000}, {16, 8, 1}};

TEST(Pointwise, SingleImageMembersMatchReference) {
    using Fn = std::function<void(float*, const float*, const float*, const float*, const float*,
                                  int, int, std::uint64_t)>;
    struct Member {
        const char* name;
        Fn fn;
        bool residual;
        Act act;
    };
    const Member members[] = {
        {"conv",
         [](float* y, const float* x, const float* W, const float* b, const float*, int o, int i,
            std::uint64_t hw) { PointwiseConv(y, x, W, b, o, i, hw); },
         false, Act::None},
        {"relu",
         [](float* y, const float* x, const float* W, const float* b, const float*, int o, int i,
            std::uint64_t hw) { PointwiseConvRelu(y, x, W, b, o, i, hw); },
         false, Act::Relu},
        {"hardswish",
         [](float* y, const float* x, const float* W, const float* b, const float*, int o, int i,
            std::uint64_t hw) { PointwiseConvHardSwish(y, x, W, b, o, i, hw); },
         false, Act::HardSwish},
        {"add", PointwiseConvAdd, true, Act::None},
        {"add relu", PointwiseConvAddRelu, true, Act::Relu},
        {"add swish", PointwiseConvAddSwish, true, Act::Swish},
    };
    for (const PwCase& c : kPwCases) {
        const auto x = RandomVector(c.C_in * c.HW, 141);
        const auto W = RandomVector(static_cast<std::size_t>(c.C_out) * c.C_in, 142);
        const auto b = RandomVector(c.C_out, 143);
        const auto r = RandomVector(c.C_out * c.HW, 144);
        for (const Member& m : members) {
            for (bool with_bias : {false, true}) {
                const float* bp = with_bias ? b.data() : nullptr;
                std::vector<float> y(c.C_out * c.HW, -50.0f);
                m.fn(y.data(), x.data(), W.data(), bp, m.residual ? r.data() : nullptr, c.C_out,
                     c.C_in, c.HW);
                const auto ref =
                    RefPointwise(x.data(), W.data(), bp, m.residual ? r.data() : nullptr, c.C_out,
                                 c.C_in, c.HW, m.act);
                for (std::size_t i = 0; i < y.size(); ++i) {
                    ASSERT_NEAR(y[i], ref[i], 1e-4 * (1 + std::fabs(ref[i])))
                        << m.name << " " << c.C_out << "x" << c.C_in << "x" << c.HW;
                }
            }
        }
    }
}

TEST(Pointwise, BatchFormsEqualPerImageAndValidate) {
    const int N = 3;
    for (const PwCase& c : kPwCases) {
        const auto x = RandomVector(N * c.C_in * c.HW, 151);
        const auto W = RandomVector(static_cast<std::size_t>(c.C_out) * c.C_in, 152);
        const auto b = RandomVector(c.C_out, 153);
        const auto r = RandomVector(N * c.C_out * c.HW, 154);
        const std::size_t oi = c.C_out * c.HW, ii = c.C_in * c.HW;
        struct Form {
            Act act;
            bool residual;
            std::function<void(float*)> batch;
        };
        const Form forms[] = {
            {Act::None, false,
             [&](float* y) {
                 PointwiseConvBatch(y, x.data(), W.data(), b.data(), N, c.C_out, c.C_in, c.HW);
             }},
            {Act::Relu, false,
             [&](float* y) {
                 PointwiseConvReluBatch(y, x.data(), W.data(), b.data(), N, c.C_out, c.C_in, c.HW);
             }},
            {Act::HardSwish, false,
             [&](float* y) {
                 PointwiseConvHardSwishBatch(y, x.data(), W.data(), b.data(), N, c.C_out, c.C_in,
                                             c.HW);
             }},
            {Act::None, true,
             [&](float* y) {
                 PointwiseConvAddBatch(y, x.data(), W.data(), b.data(), r.data(), N, c.C_out,
                                       c.C_in, c.HW);
             }},
            {Act::Relu, true,
             [&](float* y) {
                 PointwiseConvAddReluBatch(y, x.data(), W.data(), b.data(), r.data(), N, c.C_out,
                                           c.C_in, c.HW);
             }},
            {Act::Swish, true,
             [&](float* y) {
                 PointwiseConvAddSwishBatch(y, x.data(), W.data(), b.data(), r.data(), N, c.C_out,
                                            c.C_in, c.HW);
             }},
        };
        for (const Form& f : forms) {
            std::vector<float> y(N * oi);
            f.batch(y.data());
            for (int n = 0; n < N; ++n) {
                const auto ref = RefPointwise(x.data() + n * ii, W.data(), b.data(),
                                              f.residual ? r.data() + n * oi : nullptr, c.C_out,
                                              c.C_in, c.HW, f.act);
                for (std::size_t i = 0; i < oi; ++i) {
                    ASSERT_NEAR(y[n * oi + i], ref[i], 1e-4 * (1 + std::fabs(ref[i])));
                }
            }
        }
    }
    std::vector<float> y(8, 4.0f);
    const std::vector<float> x(8, 1.0f), W(4, 1.0f);
    PointwiseConvBatch(y.data(), x.data(), W.data(), nullptr, 0, 2, 2, 2);
    PointwiseConvAddBatch(y.data(), x.data(), W.data(), nullptr, nullptr, 2, 2, 2, 2);
    PointwiseConvAddSwishBatch(y.data(), x.data(), W.data(), nullptr, nullptr, 2, 2, 2, 2);
    PointwiseConvHardSwishBatch(y.data(), x.data(), W.data(), nullptr, 2, 2, 2, 0);
    EXPECT_EQ(y, std::vector<float>(8, 4.0f));
}

TEST(ExpandGelu, MatchesReferenceOverTiles) {
    struct Case {
        int C, hidden;
        std::uint64_t HW;
        bool biases;
    };
    // One tile below 4096 pixels; 8 and 9 tiles of 512 at and above it.
    for (const Case& c : {Case{3, 5, 9, true}, Case{4, 8, 4095, true}, Case{4, 8, 4096, false},
                          Case{2, 6, 4097, true}}) {
        const auto x = RandomVector(c.C * c.HW, 161);
        const auto We = RandomVector(c.hidden * c.C, 162);
        const auto be = RandomVector(c.hidden, 163);
        const auto Wp = RandomVector(c.C * c.hidden, 164);
        const auto bp = RandomVector(c.C, 165);
        std::vector<float> y(c.C * c.HW);
        ExpandGeluProjectAdd(y.data(), x.data(), We.data(), c.biases ? be.data() : nullptr,
                             Wp.data(), c.biases ? bp.data() : nullptr, c.C, c.hidden, c.HW);
        const auto ref =
            testing::RefExpandGelu(x.data(), We.data(), c.biases ? be.data() : nullptr, Wp.data(),
                                   c.biases ? bp.data() : nullptr, c.C, c.hidden, c.HW);
        for (std::size_t i = 0; i < y.size(); ++i)
            ASSERT_NEAR(y[i], ref[i], 1e-4) << i;
    }
    std::vector<float> y(4, 1.0f);
    ExpandGeluProjectAdd(y.data(), y.data(), y.data(), nullptr, y.data(), nullptr, 0, 1, 4);
    EXPECT_EQ(y, std::vector<float>(4, 1.0f));
}

struct DwCase {
    const char* name;
    int C, H, W, OH, OW, kH, kW, sH, sW, pT, pL;
};
const DwCase kDwCases[] = {
    {"3x3 s1 p1", 5, 9, 13, 9, 13, 3, 3, 1, 1, 1, 1},
    {"5x5 s1 p2", 3, 12, 20, 12, 20, 5, 5, 1, 1, 2, 2},
    {"9x9", 2, 20, 24, 20, 24, 9, 9, 1, 1, 4, 4},
    {"1x3", 3, 6, 17, 6, 17, 1, 3, 1, 1, 0, 1},
    {"2x2", 2, 7, 9, 6, 8, 2, 2, 1, 1, 0, 0},
    {"11x11", 1, 15, 30, 15, 30, 11, 11, 1, 1, 5, 5},
    {"3x3 s(2,1)", 4, 11, 16, 6, 16, 3, 3, 2, 1, 1, 1},
    {"3x3 s2", 4, 11, 16, 6, 8, 3, 3, 2, 2, 1, 1},
    {"pad beyond kernel", 2, 5, 5, 8, 8, 3, 3, 1, 1, 4, 4},
    {"split", 16, 56, 56, 56, 56, 5, 5, 1, 1, 2, 2},
    {"5x5 s(2,1) p2", 3, 13, 37, 7, 37, 5, 5, 2, 1, 2, 2},
    {"3x3 s(1,2)", 2, 12, 161, 12, 81, 3, 3, 1, 2, 1, 1},
    {"5x5 s2 p2", 3, 34, 61, 17, 31, 5, 5, 2, 2, 2, 2},
    {"stride 3", 2, 10, 23, 4, 8, 3, 3, 3, 3, 1, 1},
    // Items of the batch split cut through images.
    {"3x3 s(2,1) batch split", 24, 24, 160, 12, 160, 3, 3, 2, 1, 1, 1},
};

TEST(Depthwise, MatchesReferenceAndBatchEqualsPlanes) {
    for (const DwCase& c : kDwCases) {
        const int N = 2;
        const std::size_t ii = static_cast<std::size_t>(c.C) * c.H * c.W;
        const std::size_t oi = static_cast<std::size_t>(c.C) * c.OH * c.OW;
        const auto in = RandomVector(N * ii, 171);
        const auto w = RandomVector(static_cast<std::size_t>(c.C) * c.kH * c.kW, 172);
        const auto b = RandomVector(c.C, 173);
        std::vector<float> single(oi), batch(N * oi);
        DepthwiseConv(single.data(), in.data(), w.data(), b.data(), c.C, c.H, c.W, c.OH, c.OW, c.kH,
                      c.kW, c.sH, c.sW, c.pT, c.pL);
        const auto ref = testing::RefDepthwise(in, w, b.data(), c.C, c.H, c.W, c.OH, c.OW, c.kH,
                                               c.kW, c.sH, c.sW, c.pT, c.pL);
        for (std::size_t i = 0; i < oi; ++i)
            ASSERT_NEAR(single[i], ref[i], 1e-5) << c.name;
        DepthwiseConvBatch(batch.data(), in.data(), w.data(), b.data(), N, c.C, c.H, c.W, c.OH,
                           c.OW, c.kH, c.kW, c.sH, c.sW, c.pT, c.pL);
        EXPECT_TRUE(std::equal(single.begin(), single.end(), batch.begin())) << c.name;
        const std::vector<float> second(in.begin() + ii, in.end());
        const auto ref2 = testing::RefDepthwise(second, w, b.data(), c.C, c.H, c.W, c.OH, c.OW,
                                                c.kH, c.kW, c.sH, c.sW, c.pT, c.pL);
        for (std::size_t i = 0; i < oi; ++i)
            ASSERT_NEAR(batch[oi + i], ref2[i], 1e-5) << c.name;
    }
    std::vector<float> out(4, 6.0f);
    const std::vector<float> in(4, 1.0f);
    DepthwiseConvBatch(out.data(), in.data(), nullptr, nullptr, 1, 1, 2, 2, 2, 2, 1, 1, 1, 1, 0, 0);
    DepthwiseConvBatch(out.data(), in.data(), in.data(), nullptr, 1, 1, 2, 2, 2, 0, 1, 1, 1, 1, 0,
                       0);
    EXPECT_EQ(out, std::vector<float>(4, 6.0f));
}

TEST(FusedBlocks, DeclinedBlocksWriteNothingAndDwExpandMatchesLayers) {
    const int N = 2, C = 4, Cout = 6, H = 8, W = 9, hidden = 5;
    const auto in = RandomVector(N * C * H * W, 181);
    const auto dw = RandomVector(C * 9, 182);
    const auto db = RandomVector(C, 183);
    const auto pw = RandomVector(Cout * C, 184);
    std::vector<float> out(N * Cout * H * W, -2.0f);
    // The fused depthwise-pointwise block runs only on the vector rows (checked against the
    // layers in avx_dwpw_test.cc); when it declines, the output must be untouched so the caller
    // can run the layers apart.
    if (!DepthwisePointwiseConvFused(out.data(), in.data(), dw.data(), db.data(), pw.data(),
                                     nullptr, N, C, Cout, H, W, 3, 3, 1, 1, 1, 1, 1)) {
        EXPECT_EQ(out, std::vector<float>(out.size(), -2.0f));
    }
    std::vector<float> declined(out.size(), -2.0f);
    EXPECT_FALSE(PointwiseDepthwiseConvFused(declined.data(), in.data(), pw.data(), nullptr,
                                             dw.data(), db.data(), N, C, Cout, 31, W, true));
    EXPECT_EQ(declined, std::vector<float>(declined.size(), -2.0f));

    const auto We = RandomVector(hidden * C, 185);
    const auto Wp = RandomVector(C * hidden, 186);
    const auto bp = RandomVector(C, 187);
    std::vector<float> fused(N * C * H * W);
    DepthwiseExpandGeluProjectAdd(fused.data(), in.data(), dw.data(), db.data(), We.data(), nullptr,
                                  Wp.data(), bp.data(), N, C, hidden, H, W, 3, 3, 1, 1, 1, 1);
    for (int n = 0; n < N; ++n) {
        const std::vector<float> image(in.begin() + n * C * H * W,
                                       in.begin() + (n + 1) * C * H * W);
        const auto d = testing::RefDepthwise(image, dw, db.data(), C, H, W, H, W, 3, 3, 1, 1, 1, 1);
        const auto ref = testing::RefExpandGelu(d.data(), We.data(), nullptr, Wp.data(), bp.data(),
                                                C, hidden, H * W);
        for (int i = 0; i < C * H * W; ++i)
            ASSERT_NEAR(fused[n * C * H * W + i], ref[i], 1e-4);
    }
    // Zero projection: the result is the depthwise output itself.
    const std::vector<float> zeros(C * hidden, 0.0f);
    DepthwiseExpandGeluProjectAdd(fused.data(), in.data(), dw.data(), db.data(), We.data(), nullptr,
                                  zeros.data(), nullptr, 1, C, hidden, H, W, 3, 3, 1, 1, 1, 1);
    const std::vector<float> first(in.begin(), in.begin() + C * H * W);
    const auto d = testing::RefDepthwise(first, dw, db.data(), C, H, W, H, W, 3, 3, 1, 1, 1, 1);
    for (int i = 0; i < C * H * W; ++i)
        ASSERT_NEAR(fused[i], d[i], 1e-5);
}

}  // namespace
}  // namespace zizir::detail::kernels
