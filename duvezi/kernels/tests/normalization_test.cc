#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "reference.h"
#include "zizir/kernels/kernels.h"

namespace zizir::detail::kernels {
namespace {

using testing::RandomVector;

TEST(BatchNorm, FormsMatchReferenceAcrossRowThresholds) {
    struct Case {
        int N, C;
        std::uint64_t plane;
    };
    // Below, at and above the 65536-element split threshold; odd planes.
    const Case cases[] = {{1, 1, 7}, {2, 3, 5}, {1, 2, 32767}, {1, 2, 32768}, {3, 5, 4099}};
    for (const Case& c : cases) {
        const std::size_t n = static_cast<std::size_t>(c.N) * c.C * c.plane;
        const auto x = RandomVector(n, 21, -3.0f, 3.0f);
        const auto other = RandomVector(n, 22, 0.5f, 2.0f);
        const auto scale = RandomVector(static_cast<std::size_t>(c.C), 23, 0.5f, 1.5f);
        const auto shift = RandomVector(static_cast<std::size_t>(c.C), 24);
        std::vector<float> affine(n), gelu(n), swish(n);
        BatchNormAffine(affine.data(), x.data(), scale.data(), shift.data(), c.N, c.C, c.plane);
        BatchNormGelu(gelu.data(), x.data(), scale.data(), shift.data(), c.N, c.C, c.plane);
        BatchNormSwish(swish.data(), x.data(), scale.data(), shift.data(), c.N, c.C, c.plane);
        const BinaryOp ops[] = {BinaryOp::Add, BinaryOp::Sub, BinaryOp::Mul, BinaryOp::Div,
                                static_cast<BinaryOp>(7)};
        for (BinaryOp op : ops) {
            std::vector<float> fused = x;  // in place: out == in
            BatchNormSwishBinary(fused.data(), fused.data(), scale.data(), shift.data(),
                                 other.data(), c.N, c.C, c.plane, op);
            for (std::size_t i = 0; i < n; i += 97) {
                const int ch = static_cast<int>((i / c.plane) % c.C);
                const double a = double(x[i]) * scale[ch] + shift[ch];
                const double s = a * testing::RefSigmoid(a);
                double ref = s;
                if (op == BinaryOp::Add) ref = s + other[i];
                if (op == BinaryOp::Sub) ref = s - other[i];
                if (op == BinaryOp::Mul) ref = s * other[i];
                if (op == BinaryOp::Div) ref = s / other[i];
                ASSERT_NEAR(fused[i], ref, 1e-5 * (1 + std::fabs(ref))) << int(op) << " " << i;
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            const int ch = static_cast<int>((i / c.plane) % c.C);
            const double a = double(x[i]) * scale[ch] + shift[ch];
            ASSERT_NEAR(affine[i], a, 1e-6 * (1 + std::fabs(a)));
            ASSERT_NEAR(gelu[i], testing::RefGelu(a), 1e-5);
            ASSERT_NEAR(swish[i], a * testing::RefSigmoid(a), 1e-5);
        }
    }
}

TEST(BatchNorm, InvalidArgumentsWriteNothing) {
    std::vector<float> out(4, 9.0f);
    const std::vector<float> in(4, 1.0f), s(2, 1.0f);
    BatchNormAffine(out.data(), in.data(), s.data(), nullptr, 1, 2, 2);
    BatchNormGelu(out.data(), in.data(), s.data(), s.data(), 0, 2, 2);
    BatchNormSwish(out.data(), in.data(), s.data(), s.data(), 1, 2, 0);
    BatchNormSwishBinary(out.data(), in.data(), s.data(), s.data(), nullptr, 1, 2, 2,
                         BinaryOp::Add);
    EXPECT_EQ(out, std::vector<float>(4, 9.0f));
}

TEST(LayerNormTest, RowsMatchReference) {
    struct Case {
        std::uint64_t rows, cols;
    };
    for (const Case& c : {Case{1, 1}, Case{3, 7}, Case{2, 40000}, Case{64, 1025}}) {
        const auto x = RandomVector(c.rows * c.cols, 31, -2.0f, 5.0f);
        const auto gamma = RandomVector(c.cols, 32, 0.5f, 1.5f);
        const auto beta = RandomVector(c.cols, 33);
        std::vector<float> out(x.size());
        LayerNorm(out.data(), x.data(), gamma.data(), beta.data(), c.rows, c.cols, 1e-5f);
        for (std::uint64_t r = 0; r < c.rows; ++r) {
            double mean = 0, var = 0;
            for (std::uint64_t i = 0; i < c.cols; ++i)
                mean += x[r * c.cols + i];
            mean /= c.cols;
            for (std::uint64_t i = 0; i < c.cols; ++i) {
                var += (x[r * c.cols + i] - mean) * (x[r * c.cols + i] - mean);
            }
            var /= c.cols;
            for (std::uint64_t i = 0; i < c.cols; i += 13) {
                const double ref =
                    (x[r * c.cols + i] - mean) / std::sqrt(var + 1e-5) * gamma[i] + beta[i];
                ASSERT_NEAR(out[r * c.cols + i], ref, 2e-4) << r << " " << i;
            }
        }
    }
    // A constant row normalises to beta.
    const float row[3] = {4.0f, 4.0f, 4.0f};
    const float gamma[3] = {2.0f, 3.0f, 4.0f};
    const float beta[3] = {0.1f, 0.2f, 0.3f};
    float out[3];
    LayerNorm(out, row, gamma, beta, 1, 3, 1e-3f);
    for (int i = 0; i < 3; ++i)
        EXPECT_FLOAT_EQ(out[i], beta[i]);
}

TEST(SpatialMeanTest, MeansAndGuards) {
    const float plane[3] = {1.0f, 2.0f, 3.0f};
    float out = 0.0f;
    SpatialMean(&out, plane, 1, 3);
    EXPECT_EQ(out, 6.0f * (1.0f / 3.0f));
    float untouched = 42.0f;
    SpatialMean(&untouched, plane, 1, 0);
    SpatialMean(&untouched, plane, 0, 3);
    EXPECT_EQ(untouched, 42.0f);
}

TEST(SqueezeExcitation, GatesAndResidual) {
    const int N = 2, C = 3, R = 2;
    const std::uint64_t P = 5;
    const auto x = RandomVector(static_cast<std::size_t>(N) * C * P, 41, 0.0f, 2.0f);
    const auto w1 = RandomVector(static_cast<std::size_t>(R) * C, 42);
    const auto b1 = RandomVector(R, 43);
    const auto w2 = RandomVector(static_cast<std::size_t>(C) * R, 44);
    const auto b2 = RandomVector(C, 45);
    for (bool residual : {false, true}) {
        std::vector<float> data = x;
        SqueezeExcitationGateInplace(data.data(), w1.data(), b1.data(), w2.data(), b2.data(), N, C,
                                     R, P, 0.2f, 0.5f, residual);
        for (int n = 0; n < N; ++n) {
            double mean[C];
            for (int c = 0; c < C; ++c) {
                mean[c] = 0;
                for (std::uint64_t p = 0; p < P; ++p)
                    mean[c] += x[(n * C + c) * P + p];
                mean[c] /= P;
            }
            double hidden[R];
            for (int r = 0; r < R; ++r) {
                double v = b1[r];
                for (int c = 0; c < C; ++c)
                    v += w1[r * C + c] * mean[c];
                hidden[r] = v > 0 ? v : 0;
            }
            for (int c = 0; c < C; ++c) {
                double v = b2[c];
                for (int r = 0; r < R; ++r)
                    v += w2[c * R + r] * hidden[r];
                const double gate = std::min(1.0, std::max(0.0, 0.2 * v + 0.5));
                for (std::uint64_t p = 0; p < P; ++p) {
                    const std::size_t i = (n * C + c) * P + p;
                    ASSERT_NEAR(data[i], x[i] * (residual ? gate + 1 : gate), 1e-5);
                }
            }
        }
    }
    // alpha 0 and beta 0.5: every value is halved.
    std::vector<float> data = x;
    SqueezeExcitationGateInplace(data.data(), w1.data(), b1.data(), w2.data(), b2.data(), N, C, R,
                                 P, 0.0f, 0.5f, false);
    for (std::size_t i = 0; i < x.size(); ++i)
        EXPECT_EQ(data[i], x[i] * 0.5f);
}

TEST(Softmax, RowsAndSpecialValues) {
    for (auto [rows, cols] : {std::pair{1ul, 1ul}, {3ul, 7ul}, {2ul, 32768ul}, {100ul, 1000ul}}) {
        auto x = RandomVector(rows * cols, 51, -20.0f, 20.0f);
        const auto original = x;
        SoftmaxRowsInplace(x.data(), rows, cols);
        for (std::size_t r = 0; r < rows; ++r) {
            double m = -1e30, sum = 0;
            for (std::size_t j = 0; j < cols; ++j)
                m = std::max(m, double(original[r * cols + j]));
            for (std::size_t j = 0; j < cols; ++j)
                sum += std::exp(original[r * cols + j] - m);
            for (std::size_t j = 0; j < cols; j += 7) {
                ASSERT_NEAR(x[r * cols + j], std::exp(original[r * cols + j] - m) / sum, 1e-6);
            }
        }
    }
    const float inf = INFINITY;
    float big[2] = {1000.0f, 1000.0f};
    SoftmaxRowsInplace(big, 1, 2);
    EXPECT_EQ(big[0], 0.5f);
    EXPECT_EQ(big[1], 0.5f);
    float with_neg_inf[3] = {-inf, 0.0f, -inf};
    SoftmaxRowsInplace(with_neg_inf, 1, 3);
    EXPECT_EQ(with_neg_inf[0], 0.0f);
    EXPECT_EQ(with_neg_inf[1], 1.0f);
    float all_neg_inf[2] = {-inf, -inf};
    SoftmaxRowsInplace(all_neg_inf, 1, 2);
    EXPECT_TRUE(std::isnan(all_neg_inf[0]));
    float with_nan[3] = {1.0f, NAN, 2.0f};
    SoftmaxRowsInplace(with_nan, 1, 3);
    for (float v : with_nan)
        EXPECT_TRUE(std::isnan(v));
    SoftmaxRowsInplace(nullptr, 1, 3);
}

}  // namespace
}  // namespace zizir::detail::kernels
