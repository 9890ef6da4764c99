#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reference.h"
#include "zizir/kernels/kernels.h"

namespace zizir::detail::kernels {
namespace {

using testing::RandomVector;

TEST(Activations, ElementwiseFormsMatchFormulas) {
    struct Case {
        const char* name;
        std::function<void(float*, const float*, std::uint64_t)> kernel;
        std::function<double(double)> ref;
        double tolerance;
    };
    const Case cases[] = {
        {"relu", Relu, [](double x) { return x > 0 ? x : 0.0; }, 0.0},
        {"square", Square, [](double x) { return x * x; }, 1e-6},
        {"sigmoid", Sigmoid, testing::RefSigmoid, 2e-7},
        {"swish", Swish, [](double x) { return x * testing::RefSigmoid(x); }, 2e-6},
        {"hardswish", HardSwish,
         [](double x) { return x * std::min(1.0, std::max(0.0, x / 6 + 0.5)); }, 2e-6},
        // The vector erf form uses a degree-4 exponential (about 4e-5 relative).
        {"exact gelu", ExactGelu, testing::RefGelu, 3e-5},
        {"hardsigmoid",
         [](float* o, const float* i, std::uint64_t n) { HardSigmoid(o, i, n, 0.2f, 0.5f); },
         [](double x) { return std::min(1.0, std::max(0.0, 0.2 * x + 0.5)); }, 1e-6},
    };
    // Sizes include the thresholds at which the pooled forms split their work.
    for (std::uint64_t n : {1ull, 15ull, 65535ull, 65536ull, 131073ull}) {
        const auto x = RandomVector(n, 11, -8.0f, 8.0f);
        for (const Case& c : cases) {
            std::vector<float> out(n, -123.0f);
            c.kernel(out.data(), x.data(), n);
            std::vector<float> inplace = x;
            c.kernel(inplace.data(), inplace.data(), n);
            for (std::uint64_t i = 0; i < n; ++i) {
                const double ref = c.ref(x[i]);
                ASSERT_NEAR(out[i], ref, c.tolerance * (1.0 + std::fabs(ref)))
                    << c.name << " " << x[i];
                ASSERT_EQ(inplace[i], out[i]) << c.name;
            }
        }
    }
}

TEST(Activations, EdgeValues) {
    const float xs[] = {-3.0f, 0.0f, 3.0f};
    float hs[3], hsig[3];
    HardSwish(hs, xs, 3);
    HardSigmoid(hsig, xs, 3, 0.2f, 0.5f);
    EXPECT_EQ(hs[0], 0.0f);
    EXPECT_EQ(hs[1], 0.0f);
    EXPECT_FLOAT_EQ(hs[2], 3.0f);
    EXPECT_EQ(hsig[0], 0.0f);
    EXPECT_EQ(hsig[1], 0.5f);
    EXPECT_EQ(hsig[2], 1.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    float r[2];
    const float in[2] = {nan, -0.0f};
    Relu(r, in, 2);
    if (std::string(QueryIsa().name) == "scalar") {
        EXPECT_EQ(r[0], 0.0f);
        EXPECT_FALSE(std::signbit(r[1]));
    } else {
        // The vector kernels take the maximum with zero as first operand, which returns a
        // zero input as it is.
        EXPECT_EQ(r[1], 0.0f);
        EXPECT_TRUE(std::signbit(r[1]));
    }
}

TEST(Activations, NullAndEmptyLeaveOutputAlone) {
    std::vector<float> out(4, 5.0f);
    const std::vector<float> in(4, 2.0f);
    Square(out.data(), nullptr, 4);
    Square(nullptr, in.data(), 4);
    ExactGelu(out.data(), nullptr, 4);
    Gelu(out.data(), in.data(), 0, 0);
    Relu(out.data(), in.data(), 0);
    EXPECT_EQ(out, std::vector<float>(4, 5.0f));
}

TEST(Activations, GeluItemSizeNormalisation) {
    // Item sizes that are 0, too large or not divisors behave as the whole array.
    const auto x = RandomVector(1000, 12, -4.0f, 4.0f);
    std::vector<float> whole(1000), other(1000);
    Gelu(whole.data(), x.data(), 1000, 1000);
    for (std::uint64_t item : {0ull, 1001ull, 7ull, 500ull}) {
        Gelu(other.data(), x.data(), 1000, item);
        EXPECT_EQ(other, whole) << item;
    }
    for (int i = 0; i < 1000; ++i)
        EXPECT_NEAR(whole[i], testing::RefGelu(x[i]), 3e-5 * (1.0 + std::fabs(x[i])));
}

TEST(Activations, ApproximateGeluFollowsItsSwitches) {
    // The switches are read on each call, so they can be flipped here.
    unsetenv("ZUZAR_APPROX_GELU");
    EXPECT_FALSE(ApproximateGeluEnabled());
    EXPECT_FALSE(ApproximateGeluSelected(1u << 20));
    setenv("ZUZAR_APPROX_GELU", "0", 1);
    EXPECT_TRUE(ApproximateGeluEnabled());
    const bool simd_host = HasAvx2() || HasAvx512();
    EXPECT_EQ(ApproximateGeluSelected(262144), simd_host);
    EXPECT_FALSE(ApproximateGeluSelected(262143));
    if (simd_host) {
        const std::uint64_t n = 524288;
        std::vector<float> x(n, 0.0f);
        x[0] = 10.0f;
        x[1] = -10.0f;
        x[2] = 1.96f;
        std::vector<float> approx(n), exact(n);
        Gelu(approx.data(), x.data(), n, 262144);
        Gelu(exact.data(), x.data(), n, 131072);
        EXPECT_EQ(approx[0], 10.0f);
        EXPECT_EQ(approx[1], 0.0f);
        // The rational tanh deviates visibly near 1.96; the exact form does not.
        EXPECT_GT(std::fabs(approx[2] - testing::RefGelu(1.96)), 0.005);
        EXPECT_NEAR(exact[2], testing::RefGelu(1.96), 1e-5);
    }
    setenv("ZUZAR_DISABLE_APPROX_GELU_SIMD", "", 1);
    EXPECT_FALSE(ApproximateGeluSelected(1u << 20));
    unsetenv("ZUZAR_DISABLE_APPROX_GELU_SIMD");
    unsetenv("ZUZAR_APPROX_GELU");
}

}  // namespace
}  // namespace zizir::detail::kernels
