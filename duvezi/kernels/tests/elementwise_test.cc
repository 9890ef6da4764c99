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

double RefOp(double a, double b, BinaryOp op) {
    switch (op) {
        case BinaryOp::Add:
            return a + b;
        case BinaryOp::Sub:
            return a - b;
        case BinaryOp::Mul:
            return a * b;
        case BinaryOp::Div:
            return a / b;
    }
    return a;
}

constexpr BinaryOp kOps[] = {BinaryOp::Add, BinaryOp::Sub, BinaryOp::Mul, BinaryOp::Div};

TEST(Elementwise, BinaryAndInplaceMatchReference) {
    for (std::uint64_t n : {1u, 7u, 8u, 17u, 1000u}) {
        const auto a = RandomVector(n, 1, 0.5f, 2.0f);
        const auto b = RandomVector(n, 2, 0.5f, 2.0f);
        for (BinaryOp op : kOps) {
            std::vector<float> out(n, -99.0f);
            Binary(out.data(), a.data(), b.data(), n, op);
            std::vector<float> inplace = a;
            BinaryInplace(inplace.data(), b.data(), n, op);
            for (std::uint64_t i = 0; i < n; ++i) {
                const double ref = RefOp(a[i], b[i], op);
                EXPECT_NEAR(out[i], ref, 1e-6 * std::fabs(ref) + 1e-7) << int(op) << " " << i;
                EXPECT_EQ(inplace[i], out[i]);
            }
        }
    }
}

// Arrays long enough to be split over the pool give, block for block, what the single-thread
// kernels give: the exact operations bit for bit, nothing outside [0, n) touched.
TEST(Elementwise, LargeArraysSplitOverThePoolMatchTheFormulas) {
    const std::uint64_t n = 2 * 131072 + 16384 + 37;
    const auto a = RandomVector(n + 1, 21, -8.0f, 8.0f);
    const auto b = RandomVector(n + 1, 22, 0.5f, 2.0f);
    auto guarded = [&](auto run) {
        std::vector<float> out(n + 1, -777.0f);
        run(out.data());
        EXPECT_EQ(out[n], -777.0f) << "wrote past the end";
        return out;
    };
    for (BinaryOp op : {BinaryOp::Add, BinaryOp::Sub, BinaryOp::Mul}) {
        const auto got = guarded([&](float* o) { Binary(o, a.data(), b.data(), n, op); });
        const auto sgot = guarded([&](float* o) { BinaryScalar(o, a.data(), n, 1.75f, op, true); });
        for (std::uint64_t i = 0; i < n; ++i) {
            ASSERT_EQ(got[i], static_cast<float>(RefOp(a[i], b[i], op))) << int(op) << " " << i;
            ASSERT_EQ(sgot[i], static_cast<float>(RefOp(1.75f, a[i], op))) << int(op) << " " << i;
        }
    }
    const auto clip = guarded([&](float* o) { Clip(o, a.data(), n, -1.0f, 6.0f); });
    const auto relu = guarded([&](float* o) { Relu(o, a.data(), n); });
    std::vector<float> shift = a;
    ScaleShift(shift.data(), shift.data(), n, 0.5f, 3.0f);
    for (std::uint64_t i = 0; i < n; ++i) {
        ASSERT_EQ(clip[i], std::min(std::max(a[i], -1.0f), 6.0f)) << i;
        ASSERT_EQ(relu[i], a[i] > 0.0f ? a[i] : 0.0f) << i;
        ASSERT_NEAR(shift[i], a[i] * 0.5f + 3.0f, 1e-6f) << i;
    }
}

TEST(Elementwise, NothingWrittenForEmptyOrNull) {
    std::vector<float> a = {1, 2, 3};
    const std::vector<float> b = {4, 5, 6};
    Binary(a.data(), a.data(), b.data(), 0, BinaryOp::Add);
    BinaryInplace(nullptr, b.data(), 3, BinaryOp::Add);
    BinaryInplace(a.data(), nullptr, 3, BinaryOp::Add);
    EXPECT_EQ(a, (std::vector<float>{1, 2, 3}));
    AddChannelBias(a.data(), b.data(), 0, 3, 1);
    AddChannelBias(a.data(), nullptr, 1, 3, 1);
    EXPECT_EQ(a, (std::vector<float>{1, 2, 3}));
}

TEST(Elementwise, ScalarOperandSidesTable) {
    struct Case {
        BinaryOp op;
        bool left;
        float x, s, expected;
    };
    const Case cases[] = {
        {BinaryOp::Sub, true, 2.0f, 5.0f, 3.0f},   {BinaryOp::Sub, false, 2.0f, 5.0f, -3.0f},
        {BinaryOp::Div, true, 4.0f, 2.0f, 0.5f},   {BinaryOp::Div, false, 4.0f, 2.0f, 2.0f},
        {BinaryOp::Add, true, 1.5f, 2.0f, 3.5f},   {BinaryOp::Mul, false, 1.5f, 2.0f, 3.0f},
        {BinaryOp::Mul, true, -1.5f, 2.0f, -3.0f},
    };
    for (const Case& c : cases) {
        float out = 0.0f;
        BinaryScalar(&out, &c.x, 1, c.s, c.op, c.left);
        EXPECT_FLOAT_EQ(out, c.expected) << int(c.op) << " left=" << c.left;
    }
    const float xs[] = {3.0f, -2.0f, 0.0f};
    float out[3];
    BinaryScalar(out, xs, 3, 0.0f, BinaryOp::Div, false);
    EXPECT_EQ(out[0], std::numeric_limits<float>::infinity());
    EXPECT_EQ(out[1], -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(out[2]));
}

// Whatever instruction set runs, a value divided by a scalar gives one quotient, wherever in
// the call it falls: in a vector block, in the tail of the call or in a short broadcast group.
TEST(Elementwise, EqualInputsGiveEqualQuotientsAcrossBodyAndTail) {
    for (float s : {3.0f, 10.0f, 0.7f, -6.1f}) {
        for (float x : {1.0f, 0.1f, -5.5f}) {
            const std::uint64_t n = 2 * 16 + 7;
            const std::vector<float> xs(n, x), ss(n, s);
            std::vector<float> scalar(n), array(n), inplace = xs;
            BinaryScalar(scalar.data(), xs.data(), n, s, BinaryOp::Div, false);
            Binary(array.data(), xs.data(), ss.data(), n, BinaryOp::Div);
            // Groups of 13: each is a block (or none) and a tail of its own.
            const std::vector<float> per_channel(3, s);
            BinaryBroadcastRightInplace(inplace.data(), per_channel.data(), n, 13, 3,
                                        BinaryOp::Div);
            for (std::uint64_t i = 0; i < n; ++i) {
                ASSERT_EQ(scalar[i], scalar[0]) << x << " / " << s << " at " << i;
                ASSERT_EQ(array[i], array[0]) << x << " / " << s << " at " << i;
                ASSERT_EQ(inplace[i], scalar[0]) << x << " / " << s << " at " << i;
            }
        }
    }
}

TEST(Elementwise, BroadcastTable) {
    struct Case {
        std::uint64_t n, a_repeat, b_repeat;
    };
    const Case cases[] = {{10, 1, 4}, {10, 4, 1}, {12, 3, 2}, {9, 1, 1}, {7, 7, 1}, {1, 1, 5}};
    for (const Case& c : cases) {
        const auto a = RandomVector(c.n, 3, 0.5f, 2.0f);
        const auto b = RandomVector(c.n, 4, 0.5f, 2.0f);
        for (BinaryOp op : kOps) {
            std::vector<float> out(c.n);
            BinaryBroadcast(out.data(), a.data(), b.data(), c.n, c.a_repeat, c.b_repeat, op);
            for (std::uint64_t i = 0; i < c.n; ++i) {
                const double ref = RefOp(a[i / c.a_repeat], b[i / c.b_repeat], op);
                EXPECT_NEAR(out[i], ref, 1e-6 * std::fabs(ref)) << c.n << " " << i;
            }
        }
    }
}

TEST(Elementwise, BroadcastRightInplaceSmallAndThreaded) {
    struct Case {
        std::uint64_t n, group, b_count;
    };
    // The last two are large enough to be split over the pool.
    const Case cases[] = {
        {24, 4, 3}, {10, 3, 2}, {5, 1, 5}, {65536 * 2, 4096, 3}, {70001, 1000, 7}};
    for (const Case& c : cases) {
        const auto a = RandomVector(c.n, 5);
        const auto b = RandomVector(c.b_count, 6, 0.5f, 2.0f);
        for (BinaryOp op : kOps) {
            std::vector<float> x = a;
            BinaryBroadcastRightInplace(x.data(), b.data(), c.n, c.group, c.b_count, op);
            for (std::uint64_t i = 0; i < c.n; ++i) {
                const double ref = RefOp(a[i], b[(i / c.group) % c.b_count], op);
                ASSERT_NEAR(x[i], ref, 1e-6 * std::fabs(ref) + 1e-7) << c.n << " " << i;
            }
        }
    }
    std::vector<float> x = {1, 2, 3};
    const float b = 5.0f;
    BinaryBroadcastRightInplace(x.data(), &b, 3, 1, 0, BinaryOp::Add);
    EXPECT_EQ(x, (std::vector<float>{1, 2, 3}));
}

TEST(Elementwise, ScaleShiftAxpyWidenAndChannelBias) {
    const auto x = RandomVector(37, 7);
    std::vector<float> y(37);
    ScaleShift(y.data(), x.data(), 37, 2.5f, -1.0f);
    for (int i = 0; i < 37; ++i)
        EXPECT_FLOAT_EQ(y[i], x[i] * 2.5f - 1.0f);
    std::vector<float> acc(37, 1.0f);
    Axpy(acc.data(), x.data(), -3.0f, 37);
    for (int i = 0; i < 37; ++i)
        EXPECT_FLOAT_EQ(acc[i], 1.0f - 3.0f * x[i]);

    const std::uint8_t bytes[] = {0, 1, 128, 255};
    float widened[4];
    WidenU8ToFloat(widened, bytes, 4);
    EXPECT_EQ(widened[2], 128.0f);
    EXPECT_EQ(widened[3], 255.0f);

    for (auto [N, C, HW] : {std::tuple{2, 3, 5ull}, std::tuple{4, 8, 4096ull}}) {
        std::vector<float> data(static_cast<std::size_t>(N) * C * HW, 1.0f);
        const auto bias = RandomVector(static_cast<std::size_t>(C), 8);
        AddChannelBias(data.data(), bias.data(), N, C, HW);
        for (std::size_t i = 0; i < data.size(); ++i) {
            ASSERT_FLOAT_EQ(data[i], 1.0f + bias[(i / HW) % C]) << i;
        }
    }
}

TEST(Elementwise, NearestResize2xAddTable) {
    struct Case {
        int N, C, H, W;
    };
    for (const Case& c : {Case{1, 1, 1, 1}, Case{2, 3, 3, 5}, Case{1, 16, 17, 70}}) {
        const std::size_t planes = static_cast<std::size_t>(c.N) * c.C;
        const auto src = RandomVector(planes * c.H * c.W, 9);
        const auto add = RandomVector(planes * 4 * c.H * c.W, 10);
        std::vector<float> out(add.size(), -1.0f);
        NearestResize2xAdd(out.data(), src.data(), add.data(), c.N, c.C, c.H, c.W);
        for (std::size_t p = 0; p < planes; ++p) {
            for (int y = 0; y < 2 * c.H; ++y) {
                for (int x = 0; x < 2 * c.W; ++x) {
                    const std::size_t o = (p * 2 * c.H + y) * 2 * c.W + x;
                    const float s = src[(p * c.H + y / 2) * c.W + x / 2];
                    ASSERT_EQ(out[o], add[o] + s);
                }
            }
        }
    }
    std::vector<float> out(4, 7.0f);
    const float one = 1.0f;
    NearestResize2xAdd(out.data(), &one, nullptr, 1, 1, 1, 1);
    EXPECT_EQ(out, std::vector<float>(4, 7.0f));
}

}  // namespace
}  // namespace zizir::detail::kernels
