// The element-wise kernels of every instruction-set table, called through the table directly so
// the AVX2 forms are checked on AVX-512 hosts too. Operations without rounding choices must
// match their formula bit for bit; the approximations are held to the accuracy their
// polynomials give. Every element-wise kernel listed in the tables needs a reference here.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal.h"
#include "isa_tables_test_support.h"
#include "reference.h"

namespace zizir::detail::kernels {
namespace {

using testing::RandomVector;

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

class AvxElementwise : public testing::PerIsaTable {};

// Reference of an element-wise kernel (dst[i] = f(src[i], a, b)): bit for bit when tolerance
// is 0, else within tolerance * (1 + |x|).
struct Reference {
    double (*f)(float x, float a, float b);
    double tolerance;
};
double ApproxGelu(float x) {
    return static_cast<double>(internal::ApproxGeluValue(x));
}
// One for every kernel of ZZ_VECTOR_UNARY_KERNELS and ZZ_VECTOR_AFFINE_KERNELS: a kernel added
// there without a reference here does not compile. The degree-4 exponential is good to about
// 4e-5 relative, which bounds the sigmoid and erf forms; the tanh form only differs from its
// scalar formula by its quotient.
const Reference kRefRelu{[](float x, float, float) -> double { return 0.0f > x ? 0.0f : x; }, 0};
const Reference kRefSquare{[](float x, float, float) -> double { return x * x; }, 0};
const Reference kRefHardSwish{[](float x, float, float) -> double {
                                  const float g = std::fma(x, 0.16666667f, 0.5f);
                                  return std::min(std::max(g, 0.0f), 1.0f) * x;
                              },
                              0};
const Reference kRefGelu{[](float x, float, float) { return ApproxGelu(x); }, 1e-6};
const Reference kRefSigmoid{[](float x, float, float) { return testing::RefSigmoid(x); }, 2e-5};
const Reference kRefExactGelu{[](float x, float, float) { return testing::RefGelu(x); }, 3e-5};
const Reference kRefScaleShift{
    [](float x, float a, float b) -> double { return std::fma(x, a, b); }, 0};
const Reference kRefHardSigmoid{[](float x, float a, float b) -> double {
                                    return std::min(std::max(std::fma(x, a, b), 0.0f), 1.0f);
                                },
                                0};
// std::min(std::max(x, lo), hi): with the inverted bounds the loop passes, everything is hi.
const Reference kRefClip{
    [](float x, float lo, float hi) -> double { return std::min(std::max(x, lo), hi); }, 0};
const Reference kRefBatchNormGelu{
    [](float x, float a, float b) { return ApproxGelu(std::fma(x, a, b)); }, 1e-6};

void ExpectMatches(const char* name, const Reference& ref, float a, float b,
                   const std::function<void(float*, const float*, std::uint64_t)>& run) {
    for (std::uint64_t n : kSizes) {
        const auto x = RandomVector(n, static_cast<std::uint32_t>(n) + 3, -5.0f, 5.0f);
        const auto got = Guarded(n, [&](float* o) { run(o, x.data(), n); });
        std::vector<float> inplace = x;
        run(inplace.data(), inplace.data(), n);
        for (std::uint64_t i = 0; i < n; ++i) {
            const double want = ref.f(x[i], a, b);
            if (ref.tolerance == 0) {
                ASSERT_EQ(std::signbit(got[i]), std::signbit(want)) << name << " x=" << x[i];
                ASSERT_EQ(got[i], static_cast<float>(want)) << name << " x=" << x[i] << " n=" << n;
            } else {
                ASSERT_NEAR(got[i], want, ref.tolerance * (1.0 + std::fabs(x[i])))
                    << name << " x=" << x[i] << " n=" << n;
            }
            // In place gives the same values.
            ASSERT_EQ(inplace[i], got[i]) << name << " in place, n=" << n;
        }
    }
}

TEST_P(AvxElementwise, EveryListedKernelMatchesItsReference) {
    const float a = 1.37f, b = -0.21f;
#define ZZ_CHECK_UNARY(Name, field)              \
    ExpectMatches(#Name, kRef##Name, 0.0f, 0.0f, \
                  [&](float* o, const float* x, std::uint64_t n) { k().field(o, x, n); });
#define ZZ_CHECK_AFFINE(Name, field)       \
    ExpectMatches(#Name, kRef##Name, a, b, \
                  [&](float* o, const float* x, std::uint64_t n) { k().field(o, x, n, a, b); });
    ZZ_VECTOR_UNARY_KERNELS(ZZ_CHECK_UNARY)
    ZZ_VECTOR_AFFINE_KERNELS(ZZ_CHECK_AFFINE)
#undef ZZ_CHECK_UNARY
#undef ZZ_CHECK_AFFINE
    // Clip with ordered bounds (the hard-swish chain's 0 and 6), NaN passing through.
    ExpectMatches("Clip 0 6", kRefClip, 0.0f, 6.0f, [&](float* o, const float* x, std::uint64_t n) {
        k().clip(o, x, n, 0.0f, 6.0f);
    });
    {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const std::vector<float> x = {nan,   -0.0f, 0.0f, 6.0f,  7.0f, -1.0f, nan, 3.0f, 1.0f,
                                      -0.0f, nan,   9.0f, -9.0f, 0.5f, 2.0f,  nan, -0.0f};
        std::vector<float> got(x.size());
        k().clip(got.data(), x.data(), x.size(), 0.0f, 6.0f);
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (std::isnan(x[i])) {
                ASSERT_TRUE(std::isnan(got[i])) << i;
                continue;
            }
            const float want = std::min(std::max(x[i], 0.0f), 6.0f);
            ASSERT_EQ(got[i], want) << i;
            ASSERT_EQ(std::signbit(got[i]), std::signbit(want)) << i;
        }
    }
    // The hard sigmoid with the model's usual constants.
    ExpectMatches(
        "HardSigmoid 0.2 0.5", kRefHardSigmoid, 0.2f, 0.5f,
        [&](float* o, const float* x, std::uint64_t n) { k().hard_sigmoid(o, x, n, 0.2f, 0.5f); });
}

TEST_P(AvxElementwise, AxpyWidenAndExactBinaryForms) {
    for (std::uint64_t n : kSizes) {
        const auto x = RandomVector(n, 5, -3.0f, 3.0f);
        const auto y0 = RandomVector(n, 6, -3.0f, 3.0f);
        std::vector<float> y = y0;
        k().axpy(y.data(), x.data(), -0.7f, n);
        std::vector<float> want(n);
        for (std::uint64_t i = 0; i < n; ++i)
            want[i] = std::fma(-0.7f, x[i], y0[i]);
        ExpectSameBits(y, want, "axpy");
        y = y0;
        k().axpy(y.data(), x.data(), 0.0f, n);
        ExpectSameBits(y, y0, "axpy with zero factor");

        std::vector<std::uint8_t> bytes(n);
        for (std::uint64_t i = 0; i < n; ++i)
            bytes[i] = static_cast<std::uint8_t>((i * 97 + 13) & 0xff);
        const auto widened =
            Guarded(n, [&](float* o) { k().widen_u8_to_float(o, bytes.data(), n); });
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
                Guarded(n, [&](float* o) { k().binary(o, x.data(), y0.data(), n, op.op); });
            for (std::uint64_t i = 0; i < n; ++i)
                want[i] = op.f(x[i], y0[i]);
            ExpectSameBits(got, want, "binary");
            for (bool first : {false, true}) {
                const auto sgot = Guarded(
                    n, [&](float* o) { k().binary_scalar(o, x.data(), n, 2.5f, op.op, first); });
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
            Guarded(n, [&](float* o) { k().binary(o, a.data(), b.data(), n, BinaryOp::Div); });
        const auto left = Guarded(
            n, [&](float* o) { k().binary_scalar(o, b.data(), n, 3.0f, BinaryOp::Div, true); });
        const auto right = Guarded(
            n, [&](float* o) { k().binary_scalar(o, a.data(), n, 3.0f, BinaryOp::Div, false); });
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
            const std::uint64_t n = static_cast<std::uint64_t>(k().width) + 3;
            const std::vector<float> xs(n, x), ss(n, s);
            std::vector<float> by_scalar(n), by_array(n), over(n);
            k().binary_scalar(by_scalar.data(), xs.data(), n, s, BinaryOp::Div, false);
            k().binary(by_array.data(), xs.data(), ss.data(), n, BinaryOp::Div);
            k().binary_scalar(over.data(), xs.data(), n, s, BinaryOp::Div, true);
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
    k().binary_scalar(out, one, 17, 3.0f, BinaryOp::Sub, true);
    for (float v : out)
        EXPECT_EQ(v, 2.0f);
    k().binary_scalar(out, one, 17, 3.0f, BinaryOp::Sub, false);
    for (float v : out)
        EXPECT_EQ(v, -2.0f);
}

TEST_P(AvxElementwise, SaturationAndSignedZeroEdges) {
    const int w = k().width;
    // One full block of each value, so the vector path decides.
    auto block = [&](float v) { return std::vector<float>(static_cast<std::size_t>(w), v); };
    std::vector<float> out(static_cast<std::size_t>(w));

    k().relu(out.data(), block(-0.0f).data(), w);
    EXPECT_TRUE(std::signbit(out[0])) << "relu keeps -0";
    k().relu(out.data(), block(-1.0f).data(), w);
    EXPECT_FALSE(std::signbit(out[0]));
    EXPECT_EQ(out[0], 0.0f);

    for (float v : {-3.0f, -50.0f}) {
        k().hard_swish(out.data(), block(v).data(), w);
        EXPECT_EQ(out[0], 0.0f);
        EXPECT_TRUE(std::signbit(out[0])) << "hard swish of " << v;
    }
    k().hard_swish(out.data(), block(3.5f).data(), w);
    EXPECT_EQ(out[0], 3.5f);

    k().sigmoid(out.data(), block(90.0f).data(), w);
    EXPECT_NEAR(out[0], 1.0f, std::numeric_limits<float>::epsilon());
    std::vector<float> low(static_cast<std::size_t>(w));
    k().sigmoid(low.data(), block(-200.0f).data(), w);
    k().sigmoid(out.data(), block(-87.0f).data(), w);
    EXPECT_GT(low[0], 0.0f) << "the clamped exponential keeps the block above zero";
    EXPECT_EQ(low[0], out[0]);

    // The tanh form returns its argument exactly beyond about 2.78 and +0 below about -2.78,
    // also for arguments whose cube overflows.
    for (float v : {2.9f, 10.0f, 1e20f, 3e38f}) {
        k().gelu(out.data(), block(v).data(), w);
        EXPECT_EQ(out[0], v) << v;
        k().gelu(out.data(), block(-v).data(), w);
        EXPECT_EQ(out[0], 0.0f) << -v;
        EXPECT_FALSE(std::signbit(out[0])) << -v;
    }
    k().exact_gelu(out.data(), block(0.0f).data(), w);
    EXPECT_EQ(out[0], 0.0f);
    for (float v : {1e20f, 3e38f}) {
        k().exact_gelu(out.data(), block(v).data(), w);
        EXPECT_EQ(out[0], v);
        k().exact_gelu(out.data(), block(-v).data(), w);
        EXPECT_EQ(out[0], 0.0f);
    }
}

ZZ_PER_ISA_TABLE(AvxElementwise);

// The AVX2 and AVX-512 forms of the same activation agree up to the last bits of their
// different reciprocal estimates.
TEST(AvxElementwiseTwins, Avx2AndAvx512Agree) {
    for (const VectorTable& t : AllVectorTables())
        if (!t.runnable) GTEST_SKIP() << "needs both instruction sets";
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
