// The AVX2 and AVX-512 arg-max, spatial mean, layer-norm affine and resize-add kernels.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "isa_tables_test_support.h"
#include "reference.h"

namespace zizir::detail::kernels {
namespace {

using testing::RandomVector;

class AvxReduce : public testing::PerIsaTable {};

TEST_P(AvxReduce, ArgMaxReturnsTheFirstMaximum) {
    struct Case {
        std::vector<float> values;
        int expected;
    };
    std::vector<Case> cases = {
        {{}, -1},
        {{5.0f}, 0},
        {{1, 3, 3}, 1},
        {std::vector<float>(20, 2.0f), 0},
    };
    // Maximum twice, in different lanes of different blocks, and only in the tail.
    for (int n : {9, 16, 17, 33, 40, 100}) {
        for (int first : {0, 3, n - 1}) {
            for (int second : {first + 8, first + 16, n - 1}) {
                std::vector<float> v(n);
                for (int i = 0; i < n; ++i)
                    v[i] = static_cast<float>((i * 37) % 11) - 20.0f;
                v[first] = 9.0f;
                if (second < n) v[second] = 9.0f;
                cases.push_back({v, first});
            }
        }
    }
    for (const Case& c : cases) {
        EXPECT_EQ(k().arg_max(c.values.empty() ? nullptr : c.values.data(),
                              static_cast<int>(c.values.size())),
                  c.expected)
            << "n=" << c.values.size();
    }
    EXPECT_EQ(k().arg_max(nullptr, 5), -1);
}

TEST_P(AvxReduce, SpatialMeanAndLayerNormAffine) {
    for (unsigned long spatial : {1ul, 3ul, 8ul, 15ul, 16ul, 17ul, 100ul, 1031ul}) {
        const unsigned long channels = 3;
        const auto x = RandomVector(channels * spatial, 1);
        std::vector<float> mean(channels + 1, -7.0f);
        k().spatial_mean(mean.data(), x.data(), channels, spatial);
        for (unsigned long c = 0; c < channels; ++c) {
            double ref = 0;
            for (unsigned long i = 0; i < spatial; ++i)
                ref += x[c * spatial + i];
            ref /= static_cast<double>(spatial);
            EXPECT_NEAR(mean[c], ref, 1e-6) << spatial;
            if (spatial == 1) {
                EXPECT_EQ(mean[c], x[c]);
            }
        }
        EXPECT_EQ(mean[channels], -7.0f);

        const auto gamma = RandomVector(spatial, 2), beta = RandomVector(spatial, 3);
        std::vector<float> y(spatial);
        k().layer_norm_affine(y.data(), x.data(), gamma.data(), beta.data(), spatial, 0.25f, 1.5f);
        for (unsigned long i = 0; i < spatial; ++i) {
            const double ref = (x[i] - 0.25) / 1.5 * gamma[i] + beta[i];
            EXPECT_NEAR(y[i], ref, 1e-6) << i;
        }
        const std::vector<float> ones(spatial, 1.0f), zeros(spatial, 0.0f);
        k().layer_norm_affine(y.data(), x.data(), ones.data(), zeros.data(), spatial, 0.0f, 1.0f);
        for (unsigned long i = 0; i < spatial; ++i)
            EXPECT_EQ(y[i], x[i]);
    }
    std::vector<float> untouched(2, -7.0f);
    k().spatial_mean(untouched.data(), untouched.data(), 0, 4);
    k().spatial_mean(untouched.data(), untouched.data(), 2, 0);
    EXPECT_EQ(untouched, std::vector<float>(2, -7.0f));
}

TEST_P(AvxReduce, ResizeAddIsExact) {
    struct Case {
        int N, C, H, W;
    };
    const Case cases[] = {{1, 1, 1, 1}, {1, 2, 3, 9}, {2, 3, 4, 17}, {1, 1, 2, 33}, {1, 0, 2, 8}};
    for (const Case& c : cases) {
        const std::size_t planes = static_cast<std::size_t>(c.N) * c.C;
        const std::size_t hw = static_cast<std::size_t>(c.H) * c.W;
        const auto src = RandomVector(planes * hw, 4);
        const auto skip = RandomVector(planes * 4 * hw + 1, 5);
        std::vector<float> out(planes * 4 * hw + 1, -7.0f);
        k().nearest_resize2x_add(out.data(), src.data(), skip.data(), c.N, c.C, c.H, c.W);
        for (std::size_t p = 0; p < planes; ++p)
            for (int y = 0; y < 2 * c.H; ++y)
                for (int x = 0; x < 2 * c.W; ++x) {
                    const std::size_t i = p * 4 * hw + static_cast<std::size_t>(y) * 2 * c.W + x;
                    ASSERT_EQ(out[i], skip[i] + src[p * hw + (y / 2) * c.W + x / 2])
                        << c.H << "x" << c.W;
                }
        EXPECT_EQ(out.back(), -7.0f);
    }
}

TEST_P(AvxReduce, SoftmaxDenominatorSumsTheExponentials) {
    // Lengths below, at and past whole vectors, and a recogniser vocabulary; the polynomial
    // exponential is good to a few parts in a million.
    for (int n : {1, 7, 8, 15, 16, 17, 40, 6625}) {
        const auto x =
            RandomVector(static_cast<std::size_t>(n), static_cast<std::uint32_t>(n), -12, 3);
        float max = x[0];
        for (float v : x)
            max = v > max ? v : max;
        double want = 0.0;
        for (float v : x)
            want += std::exp(static_cast<double>(v) - max);
        EXPECT_NEAR(k().softmax_denom(x.data(), n, max), want, 1e-5 * want) << "n " << n;
    }
    // Elements equal to the maximum contribute exactly 1; nothing to sum gives 0; far below
    // the maximum the vector part is clamped at e^-87 instead of underflowing.
    const std::vector<float> ones(32, 2.5f);
    EXPECT_EQ(k().softmax_denom(ones.data(), 32, 2.5f), 32.0f);
    EXPECT_EQ(k().softmax_denom(ones.data(), 0, 2.5f), 0.0f);
    EXPECT_EQ(k().softmax_denom(nullptr, 8, 2.5f), 0.0f);
    const std::vector<float> low(16, -100.0f);
    EXPECT_NEAR(k().softmax_denom(low.data(), 16, 0.0f), 16 * std::exp(-87.0),
                1e-3 * 16 * std::exp(-87.0));
}

ZZ_PER_ISA_TABLE(AvxReduce);

}  // namespace
}  // namespace zizir::detail::kernels
