// Element-wise, row, layout and reduction operators against plain loops.
#include <algorithm>
#include <cstdlib>

#include "gpu_test_util.h"

namespace zizir::detail::testing {
namespace {

using kernels::BinaryOp;
// The kernel runtime's element-wise operation codes.
constexpr BinaryOp kAdd = static_cast<BinaryOp>(0), kSub = static_cast<BinaryOp>(1),
                   kMul = static_cast<BinaryOp>(2), kDiv = static_cast<BinaryOp>(3);

float Apply(float l, float r, int op) {
    return op == 0 ? l + r : op == 1 ? l - r : op == 2 ? l * r : l / r;
}

class ElementwiseTest : public GpuTest {};

TEST_F(ElementwiseTest, BinaryInplaceMatchesPlainLoopForEveryOperation) {
    for (std::size_t n : {1u, 3u, 1023u, 1025u, 4099u}) {
        for (int op = 0; op < 4; ++op) {
            auto x = Random(n, 1 + op), y = Random(n, 7 + op, 0.5f, 2.0f);
            auto sx = Put(x), sy = Put(y);
            ASSERT_TRUE(arena.BinaryInplace(sx, sy, static_cast<BinaryOp>(op)));
            std::vector<float> want(n);
            for (std::size_t i = 0; i < n; ++i)
                want[i] = Apply(x[i], y[i], op);
            EXPECT_TRUE(Near(Get(sx, n), want, 0.0f)) << "n=" << n << " op=" << op;
            arena.Release(sx);
            arena.Release(sy);
        }
    }
    auto a = Put(Random(8, 1)), b = Put(Random(9, 2));
    EXPECT_FALSE(arena.BinaryInplace(a, b, kAdd)) << "counts differ";
}

TEST_F(ElementwiseTest, BinaryChainAppliesEachRightInOrderAndRefusesBadLists) {
    const std::size_t n = 2050;
    auto x = Random(n, 3);
    std::vector<std::vector<float>> rights{Random(n, 4), Random(n, 5, 1, 2), Random(n, 6)};
    auto sx = Put(x);
    std::vector<VulkanTensorSlot> slots;
    for (auto& r : rights)
        slots.push_back(Put(r));
    const std::vector<BinaryOp> ops{kAdd, kDiv, kMul};
    ASSERT_TRUE(arena.BinaryChainInplace(sx, slots, ops));
    for (std::size_t i = 0; i < n; ++i)
        x[i] = ((x[i] + rights[0][i]) / rights[1][i]) * rights[2][i];
    EXPECT_TRUE(Near(Get(sx, n), x, 0.0f));
    EXPECT_FALSE(arena.BinaryChainInplace(sx, slots, {kAdd, kSub}));
    std::vector<VulkanTensorSlot> five(5, slots[0]);
    EXPECT_FALSE(arena.BinaryChainInplace(sx, five, std::vector<BinaryOp>(5, kAdd)));
    EXPECT_TRUE(Near(Get(sx, n), x, 0.0f)) << "a refused chain changes nothing";
}

TEST_F(ElementwiseTest, BinaryBroadcastSharedAndPerBatchRight) {
    const std::size_t batches = 3, channels = 5, spatial = 301;
    const std::size_t total = batches * channels * spatial;
    auto lhs = Random(total, 8);
    for (bool shared : {true, false}) {
        auto rhs = Random(channels * (shared ? 1 : batches), 9);
        auto sl = Put(lhs), sr = Put(rhs), so = Make(total);
        ASSERT_TRUE(arena.BinaryBroadcast(sl, sr, so, batches, spatial, channels, shared, kSub));
        std::vector<float> want(total);
        for (std::size_t nb = 0; nb < batches; ++nb)
            for (std::size_t c = 0; c < channels; ++c)
                for (std::size_t s = 0; s < spatial; ++s) {
                    const std::size_t i = (nb * channels + c) * spatial + s;
                    want[i] = lhs[i] - rhs[(shared ? 0 : nb * channels) + c];
                }
        EXPECT_TRUE(Near(Get(so, total), want, 0.0f)) << "shared=" << shared;
        arena.Release(sl);
        arena.Release(sr);
        arena.Release(so);
    }
}

TEST_F(ElementwiseTest, UnaryOperationsFollowTheirFormulas) {
    const std::size_t n = 1031;
    auto x = Random(n, 10, -4.0f, 4.0f);
    struct Case {
        int op;
        float alpha, beta, tol;
    };
    for (const Case c : {Case{0, 0, 0, 0}, Case{1, 0, 0, 2e-6f}, Case{2, 0, 0, 1e-5f},
                         Case{3, 0.2f, 0.5f, 0}, Case{4, 1.0f / 6, 0.5f, 1e-6f},
                         Case{5, 0, 0, 2e-6f}, Case{6, 0, 0, 1e-6f}, Case{9, 0, 0, 0}}) {
        std::vector<float> in = x;
        if (c.op == 6)
            for (auto& v : in)
                v = std::fabs(v);
        auto s = Put(in);
        ASSERT_TRUE(arena.UnaryInplace(s, static_cast<VulkanUnaryOp>(c.op), c.alpha, c.beta));
        std::vector<float> want(n);
        for (std::size_t i = 0; i < n; ++i) {
            const float v = in[i];
            switch (c.op) {
                case 0:
                    want[i] = std::max(v, 0.0f);
                    break;
                case 1:
                    want[i] = 1.0f / (1.0f + std::exp(-v));
                    break;
                case 2:
                    want[i] = v * (1.0f / (1.0f + std::exp(-v)));
                    break;
                case 3:
                    want[i] = std::clamp(c.alpha * v + c.beta, 0.0f, 1.0f);
                    break;
                case 4:
                    want[i] = v * std::clamp(c.alpha * v + c.beta, 0.0f, 1.0f);
                    break;
                case 5:
                    want[i] = 0.5f * v * (1.0f + std::erf(v * 0.70710677f));
                    break;
                case 6:
                    want[i] = std::sqrt(v);
                    break;
                default:
                    want[i] = v * v;
                    break;
            }
        }
        EXPECT_TRUE(Near(Get(s, n), want, c.tol, 2e-6f)) << "op " << c.op;
        arena.Release(s);
    }
}

TEST_F(ElementwiseTest, ChannelAffineWithAndWithoutActivation) {
    const std::size_t batches = 2, spatial = 517;
    const int channels = 7;
    const std::size_t total = batches * channels * spatial;
    auto x = Random(total, 11, -3, 3), scale = Random(channels, 12), shift = Random(channels, 13);
    for (int kind = 0; kind < 3; ++kind) {
        auto sx = Put(x), ss = Put(scale), sb = Put(shift);
        const bool ok =
            kind == 0 ? arena.ChannelAffineInplace(sx, ss, sb, batches, channels, spatial)
            : kind == 1
                ? arena.ChannelAffineSwishInplace(sx, ss, sb, batches, channels, spatial)
                : arena.ChannelAffineHardSwishInplace(sx, ss, sb, batches, channels, spatial);
        ASSERT_TRUE(ok);
        std::vector<float> want(total);
        for (std::size_t i = 0; i < total; ++i) {
            const std::size_t c = (i / spatial) % channels;
            float v = x[i] * scale[c] + shift[c];
            if (kind == 1) v = v * (1.0f / (1.0f + std::exp(-v)));
            if (kind == 2) v = v * std::clamp(v / 6.0f + 0.5f, 0.0f, 1.0f);
            want[i] = v;
        }
        EXPECT_TRUE(Near(Get(sx, total), want, 2e-6f, 2e-6f)) << "kind " << kind;
        arena.Release(sx);
        arena.Release(ss);
        arena.Release(sb);
    }
}

TEST_F(ElementwiseTest, ConcatAlongAMiddleAxisOfTwoToFourInputs) {
    const std::size_t outer = 3, inner = 37;
    for (std::size_t n = 2; n <= 4; ++n) {
        std::vector<std::size_t> lengths{2, 5, 1, 3};
        lengths.resize(n);
        std::vector<std::vector<float>> inputs;
        std::vector<VulkanTensorSlot> slots;
        std::size_t sum = 0;
        for (std::size_t k = 0; k < n; ++k) {
            inputs.push_back(Random(lengths[k] * outer * inner, 20 + k));
            slots.push_back(Put(inputs.back()));
            sum += lengths[k];
        }
        auto out = Make(outer * sum * inner);
        ASSERT_TRUE(arena.Concat(slots, out, outer, inner, lengths));
        std::vector<float> want;
        for (std::size_t o = 0; o < outer; ++o)
            for (std::size_t k = 0; k < n; ++k)
                for (std::size_t a = 0; a < lengths[k]; ++a)
                    for (std::size_t i = 0; i < inner; ++i)
                        want.push_back(inputs[k][(o * lengths[k] + a) * inner + i]);
        EXPECT_TRUE(Near(Get(out, want.size()), want, 0.0f)) << n << " inputs";
        for (auto& s : slots)
            arena.Release(s);
        arena.Release(out);
    }
}

TEST_F(ElementwiseTest, NearestResizeAndCopy) {
    const std::size_t batches = 2;
    const int c = 3, h = 5, w = 7;
    auto x = Random(batches * c * h * w, 30);
    auto in = Put(x);
    for (auto [sh, sw] : {std::pair{1, 1}, std::pair{2, 3}}) {
        const std::size_t total = batches * c * h * sh * w * sw;
        auto out = Make(total);
        ASSERT_TRUE(arena.NearestResize(in, out, batches, c, h, w, sh, sw));
        std::vector<float> want(total);
        std::size_t i = 0;
        for (std::size_t nb = 0; nb < batches; ++nb)
            for (int ch = 0; ch < c; ++ch)
                for (int y = 0; y < h * sh; ++y)
                    for (int xx = 0; xx < w * sw; ++xx)
                        want[i++] = x[((nb * c + ch) * h + y / sh) * w + xx / sw];
        EXPECT_TRUE(Near(Get(out, total), want, 0.0f));
        arena.Release(out);
    }
    auto copy = Make(x.size());
    ASSERT_TRUE(arena.Copy(in, copy, x.size()));
    EXPECT_TRUE(Near(Get(copy, x.size()), x, 0.0f));
    EXPECT_FALSE(arena.Copy(in, in, x.size())) << "same buffer";
}

std::vector<float> LayerNormRef(const std::vector<float>& x, const std::vector<float>& g,
                                const std::vector<float>& b, std::size_t rows, std::size_t cols,
                                float eps) {
    std::vector<float> out(x.size());
    for (std::size_t r = 0; r < rows; ++r) {
        float mean = 0, var = 0;
        for (std::size_t c = 0; c < cols; ++c)
            mean += x[r * cols + c];
        mean /= cols;
        for (std::size_t c = 0; c < cols; ++c)
            var += (x[r * cols + c] - mean) * (x[r * cols + c] - mean);
        var /= cols;
        const float den = std::sqrt(var + eps);
        for (std::size_t c = 0; c < cols; ++c)
            out[r * cols + c] = ((x[r * cols + c] - mean) / den) * g[c] + b[c];
    }
    return out;
}

TEST_F(ElementwiseTest, LayerNormAndSoftmaxInBothRowForms) {
    for (bool wide : {false, true}) {
        if (wide) setenv("ZUZAR_DISABLE_VULKAN_ROW_COMPACT", "", 1);
        for (std::size_t cols : {1u, 48u, 256u, 257u}) {
            const std::size_t rows = 19;
            auto x = Random(rows * cols, 40 + cols), g = Random(cols, 41), b = Random(cols, 42);
            auto sx = Put(x), sg = Put(g), sb = Put(b);
            ASSERT_TRUE(arena.LayerNormInplace(sx, sg, sb, rows, cols, 1e-5f));
            EXPECT_TRUE(
                Near(Get(sx, rows * cols), LayerNormRef(x, g, b, rows, cols, 1e-5f), 2e-5f, 1e-5f))
                << "cols=" << cols << " wide=" << wide;
            auto sm = Put(x);
            ASSERT_TRUE(arena.SoftmaxRowsInplace(sm, rows, cols));
            std::vector<float> want(x.size());
            for (std::size_t r = 0; r < rows; ++r) {
                float m = *std::max_element(x.begin() + r * cols, x.begin() + (r + 1) * cols);
                float s = 0;
                for (std::size_t c = 0; c < cols; ++c)
                    s += std::exp(x[r * cols + c] - m);
                for (std::size_t c = 0; c < cols; ++c)
                    want[r * cols + c] = std::exp(x[r * cols + c] - m) / s;
            }
            EXPECT_TRUE(Near(Get(sm, rows * cols), want, 1e-6f, 1e-5f)) << "cols=" << cols;
            for (auto* s : {&sx, &sg, &sb, &sm})
                arena.Release(*s);
        }
        unsetenv("ZUZAR_DISABLE_VULKAN_ROW_COMPACT");
    }
    auto constant = Put(std::vector<float>(10, 3.0f)), g = Put(Random(10, 1)),
         b = Put(Random(10, 2));
    ASSERT_TRUE(arena.LayerNormInplace(constant, g, b, 1, 10, 1e-3f));
    EXPECT_TRUE(Near(Get(constant, 10), Get(b, 10), 0.0f)) << "a constant row normalises to beta";
}

TEST_F(ElementwiseTest, Transpose4DAndQkvSplit) {
    const std::array<int, 4> shape{2, 3, 4, 5};
    auto x = Random(120, 50);
    auto in = Put(x), out = Make(120);
    for (const std::array<int, 4> perm :
         {std::array<int, 4>{0, 1, 2, 3}, std::array<int, 4>{0, 2, 1, 3},
          std::array<int, 4>{3, 1, 0, 2}}) {
        ASSERT_TRUE(arena.Transpose4D(in, out, shape, perm));
        std::array<int, 4> os;
        for (int k = 0; k < 4; ++k)
            os[k] = shape[perm[k]];
        std::vector<float> want(120);
        int c[4];
        for (c[0] = 0; c[0] < os[0]; ++c[0])
            for (c[1] = 0; c[1] < os[1]; ++c[1])
                for (c[2] = 0; c[2] < os[2]; ++c[2])
                    for (c[3] = 0; c[3] < os[3]; ++c[3]) {
                        int ic[4];
                        for (int k = 0; k < 4; ++k)
                            ic[perm[k]] = c[k];
                        want[((c[0] * os[1] + c[1]) * os[2] + c[2]) * os[3] + c[3]] =
                            x[((ic[0] * shape[1] + ic[1]) * shape[2] + ic[2]) * shape[3] + ic[3]];
                    }
        EXPECT_TRUE(Near(Get(out, 120), want, 0.0f));
    }
    EXPECT_FALSE(arena.Transpose4D(in, out, shape, {0, 1, 1, 3}));
    EXPECT_FALSE(arena.Transpose4D(in, out, shape, {0, 1, 2, 4}));
    EXPECT_FALSE(arena.Transpose4D(in, in, shape, {0, 1, 2, 3}));

    auto packed = Put({1, 2, 3, 4, 5, 6});
    auto q = Make(2), k = Make(2), v = Make(2);
    ASSERT_TRUE(arena.QkvSplit(packed, q, k, v, 1, 1, 1, 2));
    EXPECT_EQ(Get(q, 2), (std::vector<float>{1, 2}));
    EXPECT_EQ(Get(k, 2), (std::vector<float>{3, 4}));
    EXPECT_EQ(Get(v, 2), (std::vector<float>{5, 6}));
    const int n = 2, t = 3, h = 2, d = 5;
    auto big = Random(3 * n * t * h * d, 51);
    auto sbig = Put(big), q2 = Make(n * t * h * d), k2 = Make(n * t * h * d),
         v2 = Make(n * t * h * d);
    ASSERT_TRUE(arena.QkvSplit(sbig, q2, k2, v2, n, t, h, d));
    auto gq = Get(q2, n * t * h * d), gv = Get(v2, n * t * h * d);
    for (int nn = 0; nn < n; ++nn)
        for (int tt = 0; tt < t; ++tt)
            for (int hh = 0; hh < h; ++hh)
                for (int f = 0; f < d; ++f) {
                    const int src = (((nn * t + tt) * 3) * h + hh) * d + f;
                    const int dst = ((nn * h + hh) * t + tt) * d + f;
                    ASSERT_EQ(gq[dst], big[src]);
                    ASSERT_EQ(gv[dst], big[src + 2 * h * d]);
                }
}

TEST_F(ElementwiseTest, SpatialMeansSerialCooperativeAndMasked) {
    const std::size_t batches = 2;
    const int channels = 3;
    for (std::size_t spatial : {63u, 64u, 1000u}) {
        auto x = Random(batches * channels * spatial, 60 + spatial);
        auto sx = Put(x), out = Make(batches * channels);
        ASSERT_TRUE(arena.SpatialMean(sx, out, batches, channels, spatial));
        std::vector<float> want(batches * channels);
        for (std::size_t p = 0; p < want.size(); ++p) {
            float s = 0;
            for (std::size_t i = 0; i < spatial; ++i)
                s += x[p * spatial + i];
            want[p] = s / spatial;
        }
        EXPECT_TRUE(Near(Get(out, want.size()), want, 1e-6f, 1e-5f)) << spatial;
        // A masked mean sums the whole plane and divides by the valid area.
        auto widths = Put({10.0f, 4.0f});
        ASSERT_TRUE(arena.SpatialMeanMasked(sx, out, batches, channels, spatial, widths, 4));
        for (std::size_t p = 0; p < want.size(); ++p)
            want[p] = want[p] * spatial / ((p / channels == 0 ? 10.0f : 4.0f) * 4.0f);
        EXPECT_TRUE(Near(Get(out, want.size()), want, 1e-6f, 1e-5f)) << spatial;
        for (auto* s : {&sx, &out, &widths})
            arena.Release(*s);
    }
}

TEST_F(ElementwiseTest, MaskWidthZeroesColumnsPastEachImagesWidth) {
    const std::size_t width = 10, rows = 3, batches = 2, per_batch = rows * width;
    auto x = Random(batches * per_batch, 70);
    auto sx = Put(x), widths = Put({7.0f, 9.0f});
    ASSERT_TRUE(arena.MaskWidth(sx, widths, batches, per_batch, width, 5));
    auto got = Get(sx, x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const std::size_t col = i % width, valid = i / per_batch == 0 ? 7 : 9;
        EXPECT_EQ(got[i], col >= valid ? 0.0f : x[i]) << i;
    }
    EXPECT_TRUE(arena.MaskWidth(sx, widths, batches, per_batch, 5, 5)) << "nothing to mask";
    EXPECT_FALSE(arena.MaskWidth(sx, widths, 1, 100, 30, 0)) << "rows must be whole";
}

TEST_F(ElementwiseTest, SqueezeExcitationGateMatchesItsSteps) {
    const std::size_t batches = 2, spatial = 77;
    const int channels = 6, reduced = 3;
    auto x = Random(batches * channels * spatial, 80);
    auto w1 = Random(reduced * channels, 81), b1 = Random(reduced, 82);
    auto w2 = Random(channels * reduced, 83), b2 = Random(channels, 84);
    auto sx = Put(x), s1 = Put(w1), sb1 = Put(b1), s2 = Put(w2), sb2 = Put(b2);
    auto out = Make(x.size());
    ASSERT_TRUE(arena.SqueezeExcitationGate(sx, s1, sb1, s2, sb2, out, batches, channels, reduced,
                                            spatial, 0.2f, 0.5f, nullptr, 0));
    std::vector<float> want(x.size());
    for (std::size_t nb = 0; nb < batches; ++nb) {
        std::vector<float> mean(channels), hidden(reduced);
        for (int c = 0; c < channels; ++c) {
            float s = 0;
            for (std::size_t i = 0; i < spatial; ++i)
                s += x[(nb * channels + c) * spatial + i];
            mean[c] = s / spatial;
        }
        for (int r = 0; r < reduced; ++r) {
            float v = b1[r];
            for (int c = 0; c < channels; ++c)
                v += w1[r * channels + c] * mean[c];
            hidden[r] = std::max(v, 0.0f);
        }
        for (int c = 0; c < channels; ++c) {
            float v = b2[c];
            for (int r = 0; r < reduced; ++r)
                v += w2[c * reduced + r] * hidden[r];
            const float gate = std::clamp(0.2f * v + 0.5f, 0.0f, 1.0f);
            for (std::size_t i = 0; i < spatial; ++i)
                want[(nb * channels + c) * spatial + i] =
                    x[(nb * channels + c) * spatial + i] * gate;
        }
    }
    EXPECT_TRUE(Near(Get(out, x.size()), want, 1e-5f, 1e-5f));
    auto short_out = Make(x.size() - 1);
    EXPECT_FALSE(arena.SqueezeExcitationGate(sx, s1, sb1, s2, sb2, short_out, batches, channels,
                                             reduced, spatial, 0.2f, 0.5f, nullptr, 0));
}

}  // namespace
}  // namespace zizir::detail::testing
