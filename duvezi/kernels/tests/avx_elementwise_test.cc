// The AVX2 and AVX-512 element-wise kernels, called directly so the AVX2 forms are checked on
// AVX-512 hosts too. Operations without rounding choices must match their formula bit for bit;
// the approximations are held to the accuracy their polynomials give.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "avx_kernels.h"
#include "internal.h"
#include "reference.h"

namespace zizir::detail::kernels {
namespace {

using testing::RandomVector;

struct ElementwiseSet {
    const char* name;
    bool supported;
    int width;
    decltype(&Avx2Relu) relu, square, hard_swish, gelu, sigmoid, exact_gelu;
    decltype(&Avx2WidenU8ToFloat) widen;
    decltype(&Avx2ScaleShift) scale_shift, bn_gelu, hard_sigmoid;
    decltype(&Avx2Axpy) axpy;
    decltype(&Avx2Binary) binary;
    decltype(&Avx2BinaryScalar) binary_scalar;
};

bool CpuHasAvx2() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
bool CpuHasAvx512() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")
           && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
}

std::vector<ElementwiseSet> Sets() {
    return {
        {"avx2", CpuHasAvx2(), 8, Avx2Relu, Avx2Square, Avx2HardSwish, Avx2Gelu, Avx2Sigmoid,
         Avx2ExactGelu, Avx2WidenU8ToFloat, Avx2ScaleShift, Avx2BatchNormGelu, Avx2HardSigmoid,
         Avx2Axpy, Avx2Binary, Avx2BinaryScalar},
        {"avx512", CpuHasAvx512(), 16, Avx512Relu, Avx512Square, Avx512HardSwish, Avx512Gelu,
         Avx512Sigmoid, Avx512ExactGelu, Avx512WidenU8ToFloat, Avx512ScaleShift,
         Avx512BatchNormGelu, Avx512HardSigmoid, Avx512Axpy, Avx512Binary, Avx512BinaryScalar},
    };
}

// Lengths around one and two blocks of either width, and a long odd one.
constexpr std::uint64_t kSizes[] = {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 48, 63, 1029};
constexpr float kGuard = -777.0f;

// Runs kernel into a guarded buffer and checks that nothing beyond n was written.
template <class Run>
std::vector<float> Guarded(std::uint64_t n, Run run) {
    std::vector<float> out(n + 4, kGuard);
    run(out.data());
    for (std::uint64_t i = n; i < n + 4; ++i)
        EXPECT_EQ(out[i], kGuard) << "wrote past the end at " << i;
    out.resize(n);
    return out;
}

void ExpectSameBits(const std::vector<float>& got, const std::vector<float>& want,
                    const std::string& what) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(std::signbit(got[i]), std::signbit(want[i])) << what << " at " << i;
        ASSERT_EQ(got[i], want[i]) << what << " at " << i;
    }
}

class AvxElementwise : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        set_ = Sets()[GetParam()];
        if (!set_.supported) GTEST_SKIP() << set_.name << " not available on this processor";
    }
    ElementwiseSet set_{};
};

TEST_P(AvxElementwise, ExactFormsMatchTheirFormulaBitForBit) {
    struct Case {
        const char* name;
        std::function<void(const ElementwiseSet&, float*, const float*, std::uint64_t)> run;
        std::function<float(float)> formula;
    };
    const float scale = 1.37f, shift = -0.21f, alpha = 0.2f, beta = 0.5f;
    const Case cases[] = {
        {"relu",
         [](const ElementwiseSet& s, float* o, const float* x, std::uint64_t n) {
             s.relu(o, x, n);
         },
         [](float x) { return 0.0f > x ? 0.0f : x; }},
        {"square",
         [](const ElementwiseSet& s, float* o, const float* x, std::uint64_t n) {
             s.square(o, x, n);
         },
         [](float x) { return x * x; }},
        {"scale shift",
         [&](const ElementwiseSet& s, float* o, const float* x, std::uint64_t n) {
             s.scale_shift(o, x, n, scale, shift);
         },
         [&](float x) { return std::fma(x, scale, shift); }},
        {"hard swish",
         [](const ElementwiseSet& s, float* o, const float* x, std::uint64_t n) {
             s.hard_swish(o, x, n);
         },
         [](float x) {
             const float g = std::fma(x, 0.16666667f, 0.5f);
             return std::min(std::max(g, 0.0f), 1.0f) * x;
         }},
        {"hard sigmoid",
         [&](const ElementwiseSet& s, float* o, const float* x, std::uint64_t n) {
             s.hard_sigmoid(o, x, n, alpha, beta);
         },
         [&](float x) { return std::min(std::max(std::fma(x, alpha, beta), 0.0f), 1.0f); }},
    };
    for (std::uint64_t n : kSizes) {
        const auto x = RandomVector(n, static_cast<std::uint32_t>(n) + 3, -5.0f, 5.0f);
        for (const Case& c : cases) {
            const auto got = Guarded(n, [&](float* o) { c.run(set_, o, x.data(), n); });
            std::vector<float> want(n);
            for (std::uint64_t i = 0; i < n; ++i)
                want[i] = c.formula(x[i]);
            ExpectSameBits(got, want, std::string(c.name) + " n=" + std::to_string(n));
            // In place gives the same values.
            std::vector<float> inplace = x;
            c.run(set_, inplace.data(), inplace.data(), n);
            ExpectSameBits(inplace, want, std::string(c.name) + " in place");
        }
    }
}

TEST_P(AvxElementwise, AxpyWidenAndExactBinaryForms) {
    for (std::uint64_t n : kSizes) {
        const auto x = RandomVector(n, 5, -3.0f, 3.0f);
        const auto y0 = RandomVector(n, 6, -3.0f, 3.0f);
        std::vector<float> y = y0;
        set_.axpy(y.data(), x.data(), -0.7f, n);
        std::vector<float> want(n);
        for (std::uint64_t i = 0; i < n; ++i)
            want[i] = std::fma(-0.7f, x[i], y0[i]);
        ExpectSameBits(y, want, "axpy");
        y = y0;
        set_.axpy(y.data(), x.data(), 0.0f, n);
        ExpectSameBits(y, y0, "axpy with zero factor");

        std::vector<std::uint8_t> bytes(n);
        for (std::uint64_t i = 0; i < n; ++i)
            bytes[i] = static_cast<std::uint8_t>((i * 97 + 13) & 0xff);
        const auto widened = Guarded(n, [&](float* o) { set_.widen(o, bytes.data(), n); });
        for (std::uint64_t i = 0; i < n; ++i)
            ASSERT_EQ(widened[i], static_cast<float>(bytes[i]));

        struct Op {
            BinaryOp op;
            float (*f)(float, float);
        };
        const Op ops[] = {{BinaryOp::Add, [](float a, float b) { return a + b; }},
                          {BinaryOp::Sub, [](float a, float b) { return a - b; }},
                          {BinaryOp::Mul, [](float a, float b) { return a * b; }}};
        for (const Op& op : ops) {
            const auto got =
                Guarded(n, [&](float* o) { set_.binary(o, x.data(), y0.data(), n, op.op); });
            for (std::uint64_t i = 0; i < n; ++i)
                want[i] = op.f(x[i], y0[i]);
            ExpectSameBits(got, want, "binary");
            for (bool first : {false, true}) {
                const auto sgot = Guarded(
                    n, [&](float* o) { set_.binary_scalar(o, x.data(), n, 2.5f, op.op, first); });
                for (std::uint64_t i = 0; i < n; ++i)
                    want[i] = first ? op.f(2.5f, x[i]) : op.f(x[i], 2.5f);
                ExpectSameBits(sgot, want, "binary scalar");
            }
        }
    }
}

TEST_P(AvxElementwise, DivisionsFollowOneRuleInBlocksAndTail) {
    for (std::uint64_t n : kSizes) {
        const auto a = RandomVector(n, 8, -4.0f, 4.0f);
        auto b = RandomVector(n, 9, 0.25f, 8.0f);
        for (std::uint64_t i = 0; i < n; i += 3)
            b[i] = -b[i];
        const auto q =
            Guarded(n, [&](float* o) { set_.binary(o, a.data(), b.data(), n, BinaryOp::Div); });
        const auto left = Guarded(
            n, [&](float* o) { set_.binary_scalar(o, b.data(), n, 3.0f, BinaryOp::Div, true); });
        const auto right = Guarded(
            n, [&](float* o) { set_.binary_scalar(o, a.data(), n, 3.0f, BinaryOp::Div, false); });
        const float inv = 1.0f / 3.0f;
        for (std::uint64_t i = 0; i < n; ++i) {
            ASSERT_EQ(q[i], a[i] / b[i]) << "array quotient at " << i << " of " << n;
            ASSERT_EQ(left[i], 3.0f / b[i]) << "scalar-left quotient at " << i << " of " << n;
            ASSERT_EQ(right[i], a[i] * inv) << "scalar-right quotient at " << i << " of " << n;
        }
    }
    // Equal values give equal quotients whether they fall in a vector block or in the tail
    // (the tail once took an exact reciprocal and the blocks an estimate).
    for (float s : {3.0f, 7.0f, 0.1f, -1.7f}) {
        for (float x : {1.0f, 0.3f, -2.9f, 1e-3f}) {
            const std::uint64_t n = static_cast<std::uint64_t>(set_.width) + 3;
            const std::vector<float> xs(n, x), ss(n, s);
            std::vector<float> by_scalar(n), by_array(n), over(n);
            set_.binary_scalar(by_scalar.data(), xs.data(), n, s, BinaryOp::Div, false);
            set_.binary(by_array.data(), xs.data(), ss.data(), n, BinaryOp::Div);
            set_.binary_scalar(over.data(), xs.data(), n, s, BinaryOp::Div, true);
            for (std::uint64_t i = 1; i < n; ++i) {
                ASSERT_EQ(by_scalar[i], by_scalar[0]) << x << " / " << s << " at " << i;
                ASSERT_EQ(by_array[i], by_array[0]) << x << " / " << s << " at " << i;
                ASSERT_EQ(over[i], over[0]) << s << " / " << x << " at " << i;
            }
        }
    }
    // Scalar side, as the table of operand sides promises.
    const float one[] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f,
                         1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    float out[17];
    set_.binary_scalar(out, one, 17, 3.0f, BinaryOp::Sub, true);
    for (float v : out)
        EXPECT_EQ(v, 2.0f);
    set_.binary_scalar(out, one, 17, 3.0f, BinaryOp::Sub, false);
    for (float v : out)
        EXPECT_EQ(v, -2.0f);
}

TEST_P(AvxElementwise, ActivationApproximationsWithinTolerance) {
    struct Case {
        const char* name;
        void (*run)(const ElementwiseSet&, float*, const float*, std::uint64_t);
        double (*ref)(double);
        // Absolute tolerance scaled by (1 + |x|): the degree-4 exponential is good to about
        // 4e-5 relative, which bounds the erf form; the tanh form only differs by its quotient.
        double tolerance;
    };
    const Case cases[] = {
        {"sigmoid",
         [](const ElementwiseSet& s, float* o, const float* x, std::uint64_t n) {
             s.sigmoid(o, x, n);
         },
         testing::RefSigmoid, 2e-5},
        {"exact gelu",
         [](const ElementwiseSet& s, float* o, const float* x, std::uint64_t n) {
             s.exact_gelu(o, x, n);
         },
         testing::RefGelu, 3e-5},
        {"tanh gelu",
         [](const ElementwiseSet& s, float* o, const float* x, std::uint64_t n) {
             s.gelu(o, x, n);
         },
         [](double x) {
             return static_cast<double>(internal::ApproxGeluValue(static_cast<float>(x)));
         },
         1e-6},
        {"batch-norm tanh gelu (identity affine)",
         [](const ElementwiseSet& s, float* o, const float* x, std::uint64_t n) {
             s.bn_gelu(o, x, n, 1.0f, 0.0f);
         },
         [](double x) {
             return static_cast<double>(internal::ApproxGeluValue(static_cast<float>(x)));
         },
         1e-6},
    };
    for (std::uint64_t n : kSizes) {
        const auto x = RandomVector(n, 21, -6.0f, 6.0f);
        for (const Case& c : cases) {
            const auto got = Guarded(n, [&](float* o) { c.run(set_, o, x.data(), n); });
            for (std::uint64_t i = 0; i < n; ++i) {
                ASSERT_NEAR(got[i], c.ref(x[i]), c.tolerance * (1.0 + std::fabs(x[i])))
                    << c.name << " x=" << x[i] << " n=" << n;
            }
        }
    }
}

TEST_P(AvxElementwise, SaturationAndSignedZeroEdges) {
    const int w = set_.width;
    // One full block of each value, so the vector path decides.
    auto block = [&](float v) { return std::vector<float>(static_cast<std::size_t>(w), v); };
    std::vector<float> out(static_cast<std::size_t>(w));

    set_.relu(out.data(), block(-0.0f).data(), w);
    EXPECT_TRUE(std::signbit(out[0])) << "relu keeps -0";
    set_.relu(out.data(), block(-1.0f).data(), w);
    EXPECT_FALSE(std::signbit(out[0]));
    EXPECT_EQ(out[0], 0.0f);

    for (float v : {-3.0f, -50.0f}) {
        set_.hard_swish(out.data(), block(v).data(), w);
        EXPECT_EQ(out[0], 0.0f);
        EXPECT_TRUE(std::signbit(out[0])) << "hard swish of " << v;
    }
    set_.hard_swish(out.data(), block(3.5f).data(), w);
    EXPECT_EQ(out[0], 3.5f);

    set_.sigmoid(out.data(), block(90.0f).data(), w);
    EXPECT_NEAR(out[0], 1.0f, std::numeric_limits<float>::epsilon());
    std::vector<float> low(static_cast<std::size_t>(w));
    set_.sigmoid(low.data(), block(-200.0f).data(), w);
    set_.sigmoid(out.data(), block(-87.0f).data(), w);
    EXPECT_GT(low[0], 0.0f) << "the clamped exponential keeps the block above zero";
    EXPECT_EQ(low[0], out[0]);

    // The tanh form returns its argument exactly beyond about 2.78 and +0 below about -2.78,
    // also for arguments whose cube overflows.
    for (float v : {2.9f, 10.0f, 1e20f, 3e38f}) {
        set_.gelu(out.data(), block(v).data(), w);
        EXPECT_EQ(out[0], v) << v;
        set_.gelu(out.data(), block(-v).data(), w);
        EXPECT_EQ(out[0], 0.0f) << -v;
        EXPECT_FALSE(std::signbit(out[0])) << -v;
    }
    set_.exact_gelu(out.data(), block(0.0f).data(), w);
    EXPECT_EQ(out[0], 0.0f);
    for (float v : {1e20f, 3e38f}) {
        set_.exact_gelu(out.data(), block(v).data(), w);
        EXPECT_EQ(out[0], v);
        set_.exact_gelu(out.data(), block(-v).data(), w);
        EXPECT_EQ(out[0], 0.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(Isa, AvxElementwise, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(Sets()[info.param].name);
                         });

// The AVX2 and AVX-512 forms of the same activation agree up to the last bits of their
// different reciprocal estimates.
TEST(AvxElementwiseTwins, Avx2AndAvx512Agree) {
    if (!CpuHasAvx2() || !CpuHasAvx512()) GTEST_SKIP() << "needs both instruction sets";
    const std::uint64_t n = 4099;
    const auto x = RandomVector(n, 31, -7.0f, 7.0f);
    std::vector<float> a(n), b(n);
    Avx2ExactGelu(a.data(), x.data(), n);
    Avx512ExactGelu(b.data(), x.data(), n);
    for (std::uint64_t i = 0; i < n; ++i)
        ASSERT_NEAR(a[i], b[i], 1e-6 * (1.0 + std::fabs(x[i])));
    Avx2Gelu(a.data(), x.data(), n);
    Avx512Gelu(b.data(), x.data(), n);
    for (std::uint64_t i = 0; i < n; ++i)
        ASSERT_NEAR(a[i], b[i], 1e-6 * (1.0 + std::fabs(x[i])));
}

}  // namespace
}  // namespace zizir::detail::kernels
