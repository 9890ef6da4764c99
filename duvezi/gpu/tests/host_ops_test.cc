// Host-pointer operators (matrix products, CTC top-1, pointwise convolutions) and their
// admission tests.
#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "gpu_test_util.h"
#include "zizir/gpu/host_ops.h"
#include "zizir/kernels/kernels.h"

namespace zizir::detail::testing {
namespace {

std::vector<float> PlainGemm(const std::vector<float>& a, const std::vector<float>& b,
                             const float* bias, int m, int k, int n, bool swish) {
    std::vector<float> c(static_cast<std::size_t>(m) * n);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j) {
            double s = bias != nullptr ? bias[j] : 0.0;
            for (int q = 0; q < k; ++q)
                s += static_cast<double>(a[i * k + q]) * b[q * n + j];
            const float v = static_cast<float>(s);
            c[i * n + j] = swish ? v / (1.0f + std::exp(-v)) : v;
        }
    return c;
}

class HostOpsTest : public GpuTest {};

TEST_F(HostOpsTest, MatchesAPlainProductTiledOrNotWithOrWithoutBiasAndSwish) {
    const struct {
        int m, k, n;
        bool bias, swish;
    } cases[] = {{7, 20, 130, true, false},    // 7 rows never tile
                 {8, 16, 128, true, false},    // tiled
                 {32, 64, 256, false, false},  // tiled, no bias
                 {32, 64, 256, true, true},    // Swish stays untiled by default
                 {3, 5, 2, false, true}};
    for (const auto& c : cases) {
        const auto a = Random(static_cast<std::size_t>(c.m) * c.k, 1);
        const auto b = Random(static_cast<std::size_t>(c.k) * c.n, 2);
        const auto bias = Random(static_cast<std::size_t>(c.n), 3);
        const float* bp = c.bias ? bias.data() : nullptr;
        std::vector<float> out(static_cast<std::size_t>(c.m) * c.n, -99.0f);
        const bool ok =
            c.swish ? VulkanGemmSwish(out.data(), a.data(), b.data(), bp, c.m, c.k, c.n, false)
                    : VulkanGemm(out.data(), a.data(), b.data(), bp, c.m, c.k, c.n, false);
        ASSERT_TRUE(ok) << c.m << "x" << c.k << "x" << c.n;
        EXPECT_TRUE(Near(out, PlainGemm(a, b, bp, c.m, c.k, c.n, c.swish), 1e-4f, 1e-4f))
            << c.m << "x" << c.k << "x" << c.n << " swish " << c.swish;
    }
}

TEST_F(HostOpsTest, ConstantWeightsCrossOverOnlyWhileTheSameArraysComeBack) {
    std::vector<float> a{1, 2}, b{1, 0, 0, 1}, out(2);
    // 1x2 times 2x2.
    ASSERT_TRUE(VulkanGemm(out.data(), a.data(), b.data(), nullptr, 1, 2, 2, true));
    EXPECT_EQ(out, (std::vector<float>{1, 2}));
    b = {2, 0, 0, 2};  // same address, new contents: a constant caller promised not to do this
    ASSERT_TRUE(VulkanGemm(out.data(), a.data(), b.data(), nullptr, 1, 2, 2, true));
    EXPECT_EQ(out, (std::vector<float>{1, 2})) << "the kept copy was used";
    ASSERT_TRUE(VulkanGemm(out.data(), a.data(), b.data(), nullptr, 1, 2, 2, false));
    EXPECT_EQ(out, (std::vector<float>{2, 4}));
    b = {3, 0, 0, 3};
    ASSERT_TRUE(VulkanGemm(out.data(), a.data(), b.data(), nullptr, 1, 2, 2, true));
    EXPECT_EQ(out, (std::vector<float>{3, 6})) << "a call without the flag forgets the record";
    std::vector<float> bias{10, 20};
    ASSERT_TRUE(VulkanGemm(out.data(), a.data(), b.data(), bias.data(), 1, 2, 2, true));
    EXPECT_EQ(out, (std::vector<float>{13, 26})) << "another bias is another record";
}

TEST_F(HostOpsTest, BadArgumentsLeaveTheOutputUntouched) {
    std::vector<float> a(4, 1.0f), out(4, -1.0f);
    EXPECT_FALSE(VulkanGemm(out.data(), a.data(), a.data(), nullptr, 0, 2, 2, false));
    EXPECT_FALSE(VulkanGemm(out.data(), nullptr, a.data(), nullptr, 2, 2, 2, false));
    EXPECT_FALSE(VulkanGemm(nullptr, a.data(), a.data(), nullptr, 2, 2, 2, false));
    EXPECT_FALSE(VulkanGemmSwish(out.data(), a.data(), a.data(), nullptr, 2, -2, 2, false));
    EXPECT_FALSE(VulkanGemm(out.data(), a.data(), a.data(), nullptr, 70000, 1, 70000, false))
        << "rows x columns beyond 32 bits";
    EXPECT_EQ(out, std::vector<float>(4, -1.0f));
}

TEST_F(HostOpsTest, AdmissionReportsBothMeansAndPrefersTheFasterSide) {
    double gpu = -1, cpu = -1;
    // A tiny product costs the CPU well under a microsecond and the GPU a whole submission.
    EXPECT_FALSE(VulkanGemmNoSlowerThanCpu(8, 16, 16, &gpu, &cpu, false));
    EXPECT_GT(gpu, 0.0);
    EXPECT_GE(cpu, 0.0);
    EXPECT_GT(gpu, cpu);
    double sgpu = -1, scpu = -1;
    const bool verdict = VulkanGemmSwishNoSlowerThanCpu(64, 96, 160, &sgpu, &scpu, true);
    EXPECT_GT(sgpu, 0.0);
    EXPECT_EQ(verdict, sgpu <= scpu) << "the verdict is the comparison of the means";
    EXPECT_FALSE(VulkanGemmNoSlowerThanCpu(4, 4, 4, nullptr, nullptr, false))
        << "the means are optional";
}

TEST_F(HostOpsTest, AdmissionRefusesBadShapesWithoutTouchingTheMeans) {
    double gpu = 7, cpu = 8;
    EXPECT_FALSE(VulkanGemmNoSlowerThanCpu(0, 4, 4, &gpu, &cpu, false));
    EXPECT_FALSE(VulkanGemmSwishNoSlowerThanCpu(4, -1, 4, &gpu, &cpu, false));
    EXPECT_EQ(gpu, 7);
    EXPECT_EQ(cpu, 8);
}

TEST_F(HostOpsTest, CtcTop1EmitsOnlyNewNonBlankLabelsPerSequence) {
    // a is the identity, so row r of w is step r's logits.
    const int rows = 4, classes = 8;
    std::vector<float> a(16, 0.0f), w(static_cast<std::size_t>(rows) * classes, 0.0f);
    for (int r = 0; r < rows; ++r)
        a[static_cast<std::size_t>(r) * rows + r] = 1.0f;
    const int best[] = {5, 5, 0, 5};
    for (int r = 0; r < rows; ++r)
        w[static_cast<std::size_t>(r) * classes + best[r]] = 3.0f;
    const float p = std::exp(3.0f) / (std::exp(3.0f) + 7.0f);
    const struct {
        int steps;
        std::vector<float> probs;
    } cases[] = {{4, {p, 0, 0, p}}, {2, {p, 0, 0, p}}, {1, {p, p, 0, p}}};
    for (const auto& c : cases) {
        std::vector<std::int32_t> labels(rows, -1);
        std::vector<float> probs(rows, -1.0f);
        ASSERT_TRUE(VulkanGemmCtcTop1(labels.data(), probs.data(), a.data(), w.data(), nullptr,
                                      rows, rows, classes, c.steps, false));
        EXPECT_EQ(labels, (std::vector<std::int32_t>{5, 5, 0, 5})) << "steps " << c.steps;
        EXPECT_TRUE(Near(probs, c.probs, 1e-5f)) << "steps " << c.steps;
    }
    std::vector<std::int32_t> labels(rows, -1);
    std::vector<float> probs(rows, -1.0f);
    EXPECT_FALSE(VulkanGemmCtcTop1(labels.data(), probs.data(), a.data(), w.data(), nullptr, rows,
                                   rows, classes, 3, false))
        << "rows not a multiple of the steps";
    EXPECT_EQ(labels, std::vector<std::int32_t>(rows, -1));
}

TEST_F(HostOpsTest, CtcAdmissionAgreesWithTheCpuKernelOnTiledAndPlainShapes) {
    for (const auto& shape : {std::array<int, 3>{40, 48, 300}, std::array<int, 3>{5, 7, 11}}) {
        double gpu = -1, cpu = -1;
        const bool verdict =
            VulkanGemmCtcTop1NoSlowerThanCpu(shape[0], shape[1], shape[2], &gpu, &cpu, true);
        // The means are written only when every repetition matched the CPU kernel.
        EXPECT_GT(gpu, 0.0) << shape[0] << "x" << shape[1] << "x" << shape[2];
        EXPECT_EQ(verdict, gpu <= cpu);
    }
}

std::vector<float> PlainPointwise(const std::vector<float>& x, const std::vector<float>& w,
                                  const std::vector<float>& b, const std::vector<float>* residual,
                                  int n, int cin, int cout, int hw) {
    std::vector<float> y(static_cast<std::size_t>(n) * cout * hw);
    for (int i = 0; i < n; ++i)
        for (int o = 0; o < cout; ++o)
            for (int p = 0; p < hw; ++p) {
                double s = b[o];
                for (int c = 0; c < cin; ++c)
                    s += static_cast<double>(w[o * cin + c]) * x[(i * cin + c) * hw + p];
                const std::size_t at = (static_cast<std::size_t>(i) * cout + o) * hw + p;
                if (residual != nullptr) s += (*residual)[at];
                y[at] = static_cast<float>(s);
            }
    return y;
}

TEST_F(HostOpsTest, PointwiseConvolutionsMatchAPlainLoopWithEveryActivation) {
    const int n = 2, cin = 12, cout = 9, hw = 300;
    const auto x = Random(static_cast<std::size_t>(n) * cin * hw, 4);
    const auto w = Random(static_cast<std::size_t>(cout) * cin, 5);
    const auto b = Random(cout, 6);
    const auto r = Random(static_cast<std::size_t>(n) * cout * hw, 7);
    const auto plain = PlainPointwise(x, w, b, nullptr, n, cin, cout, hw);
    const auto added = PlainPointwise(x, w, b, &r, n, cin, cout, hw);
    auto apply = [](std::vector<float> v, float (*f)(float)) {
        for (auto& e : v)
            e = f(e);
        return v;
    };
    auto relu = [](float v) { return v > 0 ? v : 0.0f; };
    auto swish = [](float v) { return v / (1.0f + std::exp(-v)); };
    auto sigmoid = [](float v) { return 1.0f / (1.0f + std::exp(-v)); };
    auto hard_sigmoid = [](float v) { return std::min(1.0f, std::max(0.0f, 0.25f * v + 0.4f)); };
    auto hard_swish = [](float v) { return v * std::min(1.0f, std::max(0.0f, 0.25f * v + 0.4f)); };
    std::vector<float> out(plain.size());
    const struct {
        const char* name;
        bool relu, swish, sigmoid, hard_sigmoid, hard_swish;
        std::vector<float> want;
    } cases[] = {
        {"plain", false, false, false, false, false, plain},
        {"relu", true, false, false, false, false, apply(plain, relu)},
        {"swish", false, true, false, false, false, apply(plain, swish)},
        {"sigmoid", false, false, true, false, false, apply(plain, sigmoid)},
        {"hard sigmoid", false, false, false, true, false, apply(plain, hard_sigmoid)},
        {"hard swish", false, false, false, false, true, apply(plain, hard_swish)},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(VulkanPointwiseConvBatch(out.data(), x.data(), w.data(), b.data(), n, cin, cout,
                                             hw, true, c.relu, c.swish, c.sigmoid, c.hard_sigmoid,
                                             0.25f, 0.4f, c.hard_swish))
            << c.name;
        EXPECT_TRUE(Near(out, c.want, 1e-4f, 1e-4f)) << c.name;
    }
    const struct {
        bool relu, swish;
        std::vector<float> want;
    } add_cases[] = {{false, false, added},
                     {true, false, apply(added, relu)},
                     {false, true, apply(added, swish)}};
    for (const auto& c : add_cases) {
        ASSERT_TRUE(VulkanPointwiseConvAddBatch(out.data(), x.data(), w.data(), b.data(), r.data(),
                                                n, cin, cout, hw, true, c.relu, c.swish));
        EXPECT_TRUE(Near(out, c.want, 1e-4f, 1e-4f))
            << "add relu " << c.relu << " swish " << c.swish;
    }
    std::vector<float> untouched(out.size(), -3.0f);
    EXPECT_FALSE(VulkanPointwiseConvBatch(untouched.data(), x.data(), w.data(), b.data(), n, cin,
                                          cout, hw, false, true, true, false, false, 0, 0, false))
        << "two activations";
    EXPECT_FALSE(VulkanPointwiseConvAddBatch(untouched.data(), x.data(), w.data(), b.data(),
                                             nullptr, n, cin, cout, hw, false, false, false))
        << "no residual";
    EXPECT_EQ(untouched, std::vector<float>(out.size(), -3.0f));
}

TEST_F(HostOpsTest, PointwiseAdmissionComparesWithTheCpuKernels) {
    double gpu = -1, cpu = -1;
    // One small image: the CPU wins easily against a whole submission.
    EXPECT_FALSE(VulkanPointwiseConvBatchNoSlowerThanCpu(1, 8, 8, 64, &gpu, &cpu, false, true,
                                                         false, false, false, 0.2f, 0.5f, false));
    EXPECT_GT(gpu, cpu) << "both means are reported when the results agreed";
    gpu = cpu = -1;
    const bool verdict =
        VulkanPointwiseConvAddBatchNoSlowerThanCpu(2, 24, 40, 4096, &gpu, &cpu, false, false, true);
    EXPECT_GT(gpu, 0.0);
    EXPECT_EQ(verdict, gpu <= cpu);
    gpu = 5;
    EXPECT_FALSE(
        VulkanPointwiseConvAddBatchNoSlowerThanCpu(1, 8, 8, 64, &gpu, &cpu, false, true, true));
    EXPECT_FALSE(VulkanPointwiseConvBatchNoSlowerThanCpu(0, 8, 8, 64, &gpu, &cpu, false, false,
                                                         false, false, false, 0, 0, false));
    EXPECT_EQ(gpu, 5) << "refused shapes leave the means alone";
}

using kernels::BinaryOp;

float Apply(float x, BinaryOp op, float y) {
    switch (op) {
        case BinaryOp::Add:
            return x + y;
        case BinaryOp::Sub:
            return x - y;
        case BinaryOp::Mul:
            return x * y;
        default:
            return x / y;
    }
}

TEST_F(HostOpsTest, BinaryChainsPlainBatchedAndBroadcast) {
    const unsigned long count = 6, batches = 2, repeat = 3, g = count / repeat;
    const auto a = Random(count * batches, 8);
    const auto b = Random(count * batches, 9, 0.5f, 2.0f);
    const std::vector<BinaryOp> chain{BinaryOp::Mul, BinaryOp::Add, BinaryOp::Div, BinaryOp::Sub};
    auto want = [&](std::size_t i, float right) {
        float v = a[i];
        for (auto op : chain)
            v = Apply(v, op, right);
        return v;
    };
    std::vector<float> out(count * batches), expect(count * batches);
    for (BinaryOp op : {BinaryOp::Add, BinaryOp::Sub, BinaryOp::Mul, BinaryOp::Div}) {
        ASSERT_TRUE(VulkanBinary(out.data(), a.data(), b.data(), count, op, false));
        for (std::size_t i = 0; i < count; ++i)
            EXPECT_FLOAT_EQ(out[i], Apply(a[i], op, b[i])) << static_cast<int>(op);
    }
    ASSERT_TRUE(
        VulkanBinaryChainBatch(out.data(), a.data(), b.data(), count, batches, chain, true));
    for (std::size_t i = 0; i < count * batches; ++i)
        expect[i] = want(i, b[i]);
    EXPECT_TRUE(Near(out, expect, 1e-5f, 1e-5f)) << "batched chain";
    // Shared plane of g values, then one plane per row.
    ASSERT_TRUE(VulkanBinaryBroadcastRightChainBatch(out.data(), a.data(), b.data(), count, batches,
                                                     repeat, g, chain, false));
    for (std::size_t i = 0; i < count * batches; ++i)
        expect[i] = want(i, b[(i % count) / repeat]);
    EXPECT_TRUE(Near(out, expect, 1e-5f, 1e-5f)) << "shared plane";
    ASSERT_TRUE(VulkanBinaryBroadcastRightChainBatch(out.data(), a.data(), b.data(), count, batches,
                                                     repeat, g * batches, chain, false));
    for (std::size_t i = 0; i < count * batches; ++i)
        expect[i] = want(i, b[(i / count) * g + (i % count) / repeat]);
    EXPECT_TRUE(Near(out, expect, 1e-5f, 1e-5f)) << "plane per row";
    EXPECT_FALSE(VulkanBinaryBroadcastRightChainBatch(out.data(), a.data(), b.data(), count,
                                                      batches, 4, g, chain, false))
        << "count not a multiple of repeat";
    EXPECT_FALSE(VulkanBinaryBroadcastRightChainBatch(out.data(), a.data(), b.data(), count,
                                                      batches, repeat, g + 1, chain, false));
    EXPECT_FALSE(VulkanBinaryChain(out.data(), a.data(), b.data(), count, {}, false));
}

TEST_F(HostOpsTest, AWeightOperatorInBetweenMakesTheRightOperandCrossAgain) {
    const std::vector<float> a{1, 2, 3, 4}, b{10, 20, 30, 40};
    std::vector<float> out(4);
    ASSERT_TRUE(VulkanBinary(out.data(), a.data(), b.data(), 4, BinaryOp::Add, true));
    EXPECT_EQ(out, (std::vector<float>{11, 22, 33, 44}));
    std::vector<float> m{2, 0, 0, 2}, x{1, 1}, y(2);
    ASSERT_TRUE(VulkanGemm(y.data(), x.data(), m.data(), nullptr, 1, 2, 2, true));  // writes B
    ASSERT_TRUE(VulkanBinary(out.data(), a.data(), b.data(), 4, BinaryOp::Add, true));
    EXPECT_EQ(out, (std::vector<float>{11, 22, 33, 44})) << "b was copied again";
    ASSERT_TRUE(VulkanGemm(y.data(), x.data(), m.data(), nullptr, 1, 2, 2, true));
    EXPECT_EQ(y, (std::vector<float>{2, 2})) << "and the weights after it";
}

TEST_F(HostOpsTest, ChannelAffineSharedOrPerRowWithSwishAndAFollowingOperation) {
    // repeat 6: lanes 4 and 5 of every run take the lane-by-lane path.
    const unsigned long count = 18, batches = 2, repeat = 6, channels = count / repeat;
    const auto in = Random(count * batches, 10);
    const auto scale = Random(channels * batches, 11, 0.5f, 1.5f);
    const auto shift = Random(channels * batches, 12);
    const auto other = Random(count * batches, 13, 1.0f, 2.0f);
    auto swish = [](float v) { return v / (1.0f + std::exp(-v)); };
    std::vector<float> out(count * batches), want(count * batches);
    for (bool per_row : {false, true}) {
        const unsigned long plen = per_row ? channels * batches : channels;
        auto k = [&](std::size_t i) {
            return (per_row ? (i / count) * channels : 0) + (i % count) / repeat;
        };
        ASSERT_TRUE(VulkanChannelAffineBatch(out.data(), in.data(), scale.data(), shift.data(),
                                             count, batches, repeat, plen, true));
        for (std::size_t i = 0; i < want.size(); ++i)
            want[i] = in[i] * scale[k(i)] + shift[k(i)];
        EXPECT_TRUE(Near(out, want, 1e-6f, 1e-6f)) << "per row " << per_row;
        ASSERT_TRUE(VulkanChannelAffineSwishBatch(out.data(), in.data(), scale.data(), shift.data(),
                                                  count, batches, repeat, plen, true));
        for (auto& v : want)
            v = swish(v);
        EXPECT_TRUE(Near(out, want, 1e-5f, 1e-5f)) << "swish, per row " << per_row;
        ASSERT_TRUE(VulkanChannelAffineSwishBinaryBatch(out.data(), in.data(), scale.data(),
                                                        shift.data(), other.data(), count, batches,
                                                        repeat, plen, BinaryOp::Mul, true, true));
        for (std::size_t i = 0; i < want.size(); ++i)
            want[i] *= other[i];
        EXPECT_TRUE(Near(out, want, 1e-5f, 1e-5f)) << "swish then multiply, per row " << per_row;
    }
    EXPECT_FALSE(VulkanChannelAffineBatch(out.data(), in.data(), scale.data(), shift.data(), count,
                                          batches, repeat, channels + 1, false));
    EXPECT_FALSE(VulkanChannelAffineBatch(out.data(), in.data(), scale.data(), shift.data(), count,
                                          batches, 4, channels, false));
    EXPECT_FALSE(VulkanChannelAffineSwishBinaryBatch(out.data(), in.data(), scale.data(),
                                                     shift.data(), nullptr, count, batches, repeat,
                                                     channels, BinaryOp::Add, false, false));
}

TEST_F(HostOpsTest, ElementWiseAdmissionsRaceTheirCpuKernels) {
    double gpu = -1, cpu = -1;
    EXPECT_FALSE(VulkanBinaryNoSlowerThanCpu(64, BinaryOp::Mul, &gpu, &cpu, true));
    EXPECT_GT(gpu, cpu) << "a few floats are never worth a submission";
    // Every element-wise member agrees with its CPU kernel (the means are then written).
    const std::vector<BinaryOp> chain{BinaryOp::Mul, BinaryOp::Sub};
    const struct {
        const char* name;
        std::function<bool(double*, double*)> run;
    } members[] = {
        {"chain batch",
         [&](double* g, double* c) {
             return VulkanBinaryChainBatchNoSlowerThanCpu(300, 3, chain, g, c, true);
         }},
        {"broadcast shared",
         [&](double* g, double* c) {
             return VulkanBinaryBroadcastRightChainBatchNoSlowerThanCpu(300, 3, 6, 50, chain, g, c,
                                                                        false);
         }},
        {"broadcast per row",
         [&](double* g, double* c) {
             return VulkanBinaryBroadcastRightChainBatchNoSlowerThanCpu(300, 3, 6, 150, chain, g, c,
                                                                        false);
         }},
        {"affine",
         [&](double* g, double* c) {
             return VulkanChannelAffineBatchNoSlowerThanCpu(300, 3, 6, 150, g, c, false);
         }},
        {"affine swish",
         [&](double* g, double* c) {
             return VulkanChannelAffineSwishBatchNoSlowerThanCpu(300, 3, 6, 50, g, c, false);
         }},
    };
    for (const auto& m : members) {
        double g = -1, c = -1;
        const bool verdict = m.run(&g, &c);
        EXPECT_GT(g, 0.0) << m.name;
        EXPECT_EQ(verdict, g <= c) << m.name;
    }
    {
        double g = -1, c = -1;
        const bool verdict = VulkanNearestResize2xAddBatchNoSlowerThanCpu(2, 5, 7, 9, &g, &c);
        EXPECT_GT(g, 0.0) << "resize-add agrees with the CPU kernel";
        EXPECT_EQ(verdict, g <= c);
        const std::vector<float> low{1, 2, 3, 4}, skip(16, 10.0f);
        std::vector<float> out(16);
        ASSERT_TRUE(VulkanNearestResize2xAddBatch(out.data(), low.data(), skip.data(), 1, 1, 2, 2));
        EXPECT_EQ(out, (std::vector<float>{11, 11, 12, 12, 11, 11, 12, 12, 13, 13, 14, 14, 13, 13,
                                           14, 14}));
    }
    EXPECT_FALSE(VulkanChannelAffineBatchNoSlowerThanCpu(300, 3, 7, 50, &gpu, &cpu, false))
        << "count not a multiple of repeat";
    gpu = 3;
    EXPECT_FALSE(VulkanBinaryChainNoSlowerThanCpu(64, std::vector<BinaryOp>(5, BinaryOp::Add), &gpu,
                                                  &cpu, false));
    EXPECT_FALSE(VulkanBinaryNoSlowerThanCpu(0, BinaryOp::Add, &gpu, &cpu, false));
    EXPECT_EQ(gpu, 3);
}

TEST_F(HostOpsTest, DepthwiseMatchesTheCpuKernelThroughItsAdmissionTest) {
    // Strided, padded and plain shapes; the means are written only when every repetition
    // agreed with the CPU kernel.
    const struct {
        int c, h, w, oh, ow, k, s, pad;
        bool relu, swish, hard_swish;
    } cases[] = {{16, 20, 24, 20, 24, 3, 1, 1, false, false, false},
                 {8, 17, 15, 9, 8, 3, 2, 1, true, false, false},
                 {4, 12, 12, 8, 8, 5, 1, 0, false, true, false},
                 {3, 9, 9, 9, 9, 3, 1, 1, false, false, true}};
    for (const auto& c : cases) {
        double gpu = -1, cpu = -1;
        const bool verdict = VulkanDepthwiseConvBatchNoSlowerThanCpu(
            2, c.c, c.h, c.w, c.oh, c.ow, c.k, c.k, c.s, c.s, c.pad, c.pad, &gpu, &cpu, false,
            c.relu, c.swish, c.hard_swish);
        EXPECT_GT(gpu, 0.0) << c.c << " channels, kernel " << c.k << " stride " << c.s;
        EXPECT_EQ(verdict, gpu <= cpu);
    }
    std::vector<float> x(16, 1.0f), w(9, 1.0f), b(1, 0.0f), out(16, -1.0f);
    ASSERT_TRUE(VulkanDepthwiseConvBatch(out.data(), x.data(), w.data(), b.data(), 1, 1, 4, 4, 4, 4,
                                         3, 3, 1, 1, 1, 1, true, false, false, false));
    EXPECT_EQ(out, (std::vector<float>{4, 6, 6, 4, 6, 9, 9, 6, 6, 9, 9, 6, 4, 6, 6, 4}))
        << "a 3x3 box sum with zero padding";
    EXPECT_FALSE(VulkanDepthwiseConvBatch(out.data(), x.data(), w.data(), b.data(), 1, 1, 4, 4, 4,
                                          4, 3, 3, 1, 1, 256, 1, false, false, false, false))
        << "pads travel in 8 bits";
}

TEST_F(HostOpsTest, AdmissionContextIsStableForOneRuntime) {
    const std::uint64_t first = VulkanHybridAdmissionContext();
    EXPECT_NE(first, 0u);
    std::vector<float> a{1}, out(1);
    ASSERT_TRUE(VulkanGemm(out.data(), a.data(), a.data(), nullptr, 1, 1, 1, false));
    EXPECT_EQ(VulkanHybridAdmissionContext(), first);
}

// The convolutions that run as arena sequences, against the CPU kernels they replace.
TEST_F(HostOpsTest, ArenaConvolutionsMatchTheCpuKernels) {
    // 2-D convolution, 3x3 stride 2, batch 2, each activation.
    const int n = 2, cin = 5, cout = 7, h = 13, w = 17, oh = 7, ow = 9;
    const auto x = Random(static_cast<std::size_t>(n) * cin * h * w, 31);
    const auto wt = Random(static_cast<std::size_t>(cout) * cin * 9, 32, -0.3f, 0.3f);
    const auto b = Random(cout, 33);
    std::vector<float> plain(static_cast<std::size_t>(n) * cout * oh * ow);
    kernels::Conv2dBatch(plain.data(), x.data(), wt.data(), b.data(), n, cin, cout, h, w, oh, ow, 3,
                         3, 2, 2, 1, 1, false);
    for (int act = 0; act < 5; ++act) {
        std::vector<float> want = plain, got(plain.size(), -99.0f);
        for (auto& v : want) {
            if (act == 1) v = std::max(v, 0.0f);
            if (act == 2) v = v / (1.0f + std::exp(-v));
            if (act == 3) v = 1.0f / (1.0f + std::exp(-v));
            if (act == 4) v = v * std::clamp(v / 6.0f + 0.5f, 0.0f, 1.0f);
        }
        ASSERT_TRUE(VulkanConv2dBatch(got.data(), x.data(), wt.data(), b.data(), n, cin, cout, h, w,
                                      oh, ow, 3, 3, 2, 2, 1, 1, act % 2 == 0, act == 1, act == 2,
                                      act == 3, act == 4))
            << act;
        EXPECT_TRUE(Near(got, want, 1e-4f, 1e-4f)) << "activation " << act;
    }
    std::vector<float> untouched(plain.size(), -99.0f);
    EXPECT_FALSE(VulkanConv2dBatch(untouched.data(), x.data(), wt.data(), b.data(), n, cin, cout, h,
                                   w, oh, ow, 3, 3, 2, 1, 1, 1, false, false, false, false, false))
        << "unequal strides";
    EXPECT_FALSE(VulkanConv2dBatch(untouched.data(), x.data(), wt.data(), b.data(), n, cin, cout, h,
                                   w, oh, ow, 3, 3, 2, 2, 1, 1, false, true, true, false, false))
        << "two activations";
    EXPECT_EQ(untouched, std::vector<float>(plain.size(), -99.0f));

    // Transposed 2x2, plain and with a residual.
    const auto tx = Random(static_cast<std::size_t>(n) * cin * 6 * 5, 34);
    const auto tw = Random(static_cast<std::size_t>(cin) * cout * 4, 35);
    const auto tr = Random(static_cast<std::size_t>(n) * cout * 12 * 10, 36);
    std::vector<float> tplain(tr.size()), tgot(tr.size()), tadd(tr.size());
    kernels::ConvTranspose2x2Batch(tplain.data(), tx.data(), tw.data(), b.data(), n, cin, cout, 6,
                                   5, 0);
    ASSERT_TRUE(VulkanConvTranspose2x2Batch(tgot.data(), tx.data(), tw.data(), b.data(), n, cin,
                                            cout, 6, 5, true));
    EXPECT_TRUE(Near(tgot, tplain, 1e-5f, 1e-5f));
    ASSERT_TRUE(VulkanConvTranspose2x2AddBatch(tadd.data(), tx.data(), tw.data(), b.data(),
                                               tr.data(), n, cin, cout, 6, 5, true));
    for (std::size_t i = 0; i < tplain.size(); ++i)
        tplain[i] += tr[i];
    EXPECT_TRUE(Near(tadd, tplain, 1e-5f, 1e-5f));

    // Depthwise then pointwise, with and without GELU.
    const auto dx = Random(static_cast<std::size_t>(n) * cin * h * w, 37);
    const auto dw = Random(static_cast<std::size_t>(cin) * 9, 38);
    const auto db = Random(cin, 39);
    const auto pw = Random(static_cast<std::size_t>(cin) * cout, 40);
    std::vector<float> mid(static_cast<std::size_t>(n) * cin * h * w),
        dwant(static_cast<std::size_t>(n) * cout * h * w), dgot(dwant.size());
    kernels::DepthwiseConvBatch(mid.data(), dx.data(), dw.data(), db.data(), n, cin, h, w, h, w, 3,
                                3, 1, 1, 1, 1);
    kernels::PointwiseConvBatch(dwant.data(), mid.data(), pw.data(), b.data(), n, cout, cin,
                                static_cast<std::uint64_t>(h) * w);
    ASSERT_TRUE(VulkanDepthwisePointwiseConvBatch(dgot.data(), dx.data(), dw.data(), db.data(),
                                                  pw.data(), b.data(), n, cin, cout, h, w, h, w, 3,
                                                  3, 1, 1, 1, 1, true, false));
    EXPECT_TRUE(Near(dgot, dwant, 1e-4f, 1e-4f));
    ASSERT_TRUE(VulkanDepthwisePointwiseConvBatch(dgot.data(), dx.data(), dw.data(), db.data(),
                                                  pw.data(), b.data(), n, cin, cout, h, w, h, w, 3,
                                                  3, 1, 1, 1, 1, true, true));
    for (auto& v : dwant)
        v = 0.5f * v * (1.0f + std::erf(v * 0.70710677f));
    EXPECT_TRUE(Near(dgot, dwant, 1e-4f, 1e-4f));
}

// Two and three sources, the first max-pooled or not, batch 1 and 2: the same as the CPU's
// convolution over the concatenation (and its same-size pooling).
TEST_F(HostOpsTest, ConcatenatedSourceConvolutionsMatchTheCpu) {
    for (int batch : {1, 2})
        for (int count : {2, 3})
            for (bool pool : {false, true}) {
                const int h = 11, w = 14, cout = 6;
                const int channels[3] = {3, 2, 4};
                std::vector<std::vector<float>> src;
                std::vector<const float*> ptrs;
                int cin = 0;
                for (int s = 0; s < count; ++s) {
                    src.push_back(
                        Random(static_cast<std::size_t>(batch) * channels[s] * h * w, 50 + s));
                    ptrs.push_back(src.back().data());
                    cin += channels[s];
                }
                const auto wt = Random(static_cast<std::size_t>(cout) * cin * 9, 60, -0.3f, 0.3f);
                const auto b = Random(cout, 61);
                std::vector<float> got(static_cast<std::size_t>(batch) * cout * h * w);
                ASSERT_TRUE(VulkanConcatConvBatch(got.data(), ptrs.data(), channels, count,
                                                  wt.data(), b.data(), batch, cout, h, w, h, w, 3,
                                                  3, 1, 1, 1, 1, true, pool, false));
                const std::size_t plane = static_cast<std::size_t>(h) * w;
                for (int item = 0; item < batch; ++item) {
                    std::vector<std::vector<float>> one;
                    std::vector<const float*> p;
                    for (int s = 0; s < count; ++s) {
                        const float* at = src[s].data() + item * channels[s] * plane;
                        one.emplace_back(at, at + channels[s] * plane);
                        if (s == 0 && pool) {
                            std::vector<float> pooled(one[0].size());
                            kernels::MaxPool2x2Same(pooled.data(), one[0].data(),
                                                    static_cast<std::uint64_t>(channels[0]), h, w);
                            one[0] = pooled;
                        }
                    }
                    for (auto& v : one)
                        p.push_back(v.data());
                    std::vector<float> want(static_cast<std::size_t>(cout) * plane);
                    kernels::ConcatChannelConv2d(want.data(), p.data(), channels, count, wt.data(),
                                                 b.data(), cout, h, w, h, w, 3, 3, 1, 1, 1, 1,
                                                 true);
                    const std::vector<float> part(got.begin() + item * cout * plane,
                                                  got.begin() + (item + 1) * cout * plane);
                    EXPECT_TRUE(Near(part, want, 1e-4f, 1e-4f))
                        << "batch " << batch << " sources " << count << " pool " << pool;
                }
            }
    const int channels[2] = {3, 0};
    std::vector<float> a(9), out(9, -1.0f), wt(27), b(1);
    const float* ptrs[2] = {a.data(), a.data()};
    EXPECT_FALSE(VulkanConcatConvBatch(out.data(), ptrs, channels, 2, wt.data(), b.data(), 1, 1, 3,
                                       3, 3, 3, 3, 3, 1, 1, 1, 1, false, false, false))
        << "a source without channels";
}

// Each new admission test races its CPU kernel: the verdict is the comparison of the means.
TEST_F(HostOpsTest, ConvolutionAdmissionsCompareTheirMeans) {
    double g = -1, c = -1;
    const bool conv = VulkanConv2dBatchNoSlowerThanCpu(1, 8, 8, 32, 32, 32, 32, 3, 3, 1, 1, 1, 1,
                                                       &g, &c, true, true, false, false, false);
    EXPECT_GT(g, 0.0);
    EXPECT_EQ(conv, g <= c);
    const int channels[2] = {4, 4};
    g = c = -1;
    const bool concat = VulkanConcatConvBatchNoSlowerThanCpu(channels, 2, 8, 16, 16, 16, 16, 3, 3,
                                                             1, 1, 1, 1, &g, &c, true, true);
    EXPECT_GT(g, 0.0);
    EXPECT_EQ(concat, g <= c);
    g = c = -1;
    const bool dwpw = VulkanDepthwisePointwiseConvBatchNoSlowerThanCpu(
        1, 8, 16, 16, 16, 16, 16, 3, 3, 1, 1, 1, 1, &g, &c, true, true);
    EXPECT_GT(g, 0.0);
    EXPECT_EQ(dwpw, g <= c);
    g = c = -1;
    const bool ct = VulkanConvTranspose2x2AddBatchNoSlowerThanCpu(1, 8, 4, 16, 16, &g, &c, true);
    EXPECT_GT(g, 0.0);
    EXPECT_EQ(ct, g <= c);
    g = c = -1;
    EXPECT_FALSE(VulkanConvTranspose2x2BatchNoSlowerThanCpu(0, 8, 4, 16, 16, &g, &c, true));
    EXPECT_EQ(g, -1.0) << "a refused shape leaves the means alone";
}

}  // namespace
}  // namespace zizir::detail::testing
