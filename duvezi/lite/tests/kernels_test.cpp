// The micro-kernels of every build (the one source compiled three times) against plain double
// references, with odd sizes, tails, strides and every activation; the table choice; the
// int8 product against float.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "int8.hpp"
#include "kern.hpp"
#include "test_util.hpp"

namespace zizir::vessil {
namespace {

using lite_test::Random;

constexpr float kSentinel = -7777.0f;

double ActRef(double y, int act) {
    if (act == 1) return y * std::min(std::max(y / 6.0 + 0.5, 0.0), 1.0);
    if (act == 2) return std::max(y, 0.0);
    return y;
}

struct Build {
    const char* name;
    const KernTable* (*table)();
    bool (*usable)();
};

bool Always() {
    return true;
}

const Build kBuilds[] = {
    {"scalar", &KernScalar, &Always},
    {"avx2", &KernAvx2, &cpu::Avx2Fma},
    {"avx512", &KernAvx512, &cpu::Avx512Kern},
};

class Kern : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        const Build& b = kBuilds[GetParam()];
        if (!b.usable()) GTEST_SKIP() << "processor lacks " << b.name;
        k = b.table();
        nr = k->nr;
        lanes = nr / 2;
    }
    // Checks |got - want| within rounding of a sum whose terms add up to `scale` in magnitude.
    static void Near(float got, double want, double scale, const std::string& what) {
        EXPECT_NEAR(got, want, 2e-6 * scale + 1e-6) << what;
    }
    const KernTable* k = nullptr;
    int nr = 0, lanes = 0;
};

TEST_P(Kern, TableHasItsNameAndPanelWidth) {
    const char* names[] = {"scalar", "avx2", "avx512"};
    const int widths[] = {2, 16, 32};
    EXPECT_STREQ(k->name, names[GetParam()]);
    EXPECT_EQ(k->nr, widths[GetParam()]);
}

TEST_P(Kern, PackLaysOutPanelsWithZeroPadding) {
    const int n = 5, kk = 3;
    const auto w = Random(static_cast<std::size_t>(n) * kk, 1);
    const int panels = (n + nr - 1) / nr;
    std::vector<float> out(static_cast<std::size_t>(panels) * kk * nr, kSentinel);
    k->pack(w.data(), n, kk, out.data());
    for (int p = 0; p < panels; ++p)
        for (int c = 0; c < kk; ++c)
            for (int j = 0; j < nr; ++j) {
                const int row = p * nr + j;
                const float want = row < n ? w[static_cast<std::size_t>(row) * kk + c] : 0.0f;
                EXPECT_EQ(out[(static_cast<std::size_t>(p) * kk + c) * nr + j], want);
            }
    std::vector<float> untouched(4, kSentinel);
    k->pack(w.data(), 0, kk, untouched.data());
    k->pack(w.data(), n, 0, untouched.data());
    EXPECT_EQ(untouched, std::vector<float>(4, kSentinel));
}

// C = act(bias + A W^T) with strides, odd row counts (group tails) and row blocks.
TEST_P(Kern, GemmMatchesReferenceOnOddShapes) {
    struct Case {
        int m, kk, panels, act;
    };
    const Case cases[] = {{1, 1, 1, 0},  {3, 5, 1, 1},   {7, 17, 2, 2}, {13, 64, 1, 1},
                          {29, 3, 3, 0}, {130, 9, 1, 1}, {5, 0, 1, 1},  {200, 33, 2, 3}};
    for (const auto& c : cases) {
        const int n = c.panels * nr, lda = c.kk + 3, ldc = n + 5;
        const auto a = Random(static_cast<std::size_t>(c.m) * lda + 1, 2);
        const auto w = Random(static_cast<std::size_t>(n) * c.kk + 1, 3);
        const auto bias = Random(static_cast<std::size_t>(n), 4, -4, 4);
        std::vector<float> packed(static_cast<std::size_t>(n) * c.kk + 1);
        k->pack(w.data(), n, c.kk, packed.data());
        std::vector<float> out(static_cast<std::size_t>(c.m + 1) * ldc, kSentinel);
        k->gemm(a.data(), c.m, c.kk, lda, packed.data(), bias.data(), n, out.data(), ldc, c.act);
        for (int i = 0; i <= c.m; ++i)
            for (int j = 0; j < ldc; ++j) {
                const float got = out[static_cast<std::size_t>(i) * ldc + j];
                if (i == c.m || j >= n) {
                    EXPECT_EQ(got, kSentinel) << "wrote outside at " << i << "," << j;
                    continue;
                }
                double y = bias[j], scale = std::fabs(bias[j]);
                for (int q = 0; q < c.kk; ++q) {
                    const double t = static_cast<double>(a[static_cast<std::size_t>(i) * lda + q])
                                     * w[static_cast<std::size_t>(j) * c.kk + q];
                    y += t;
                    scale += std::fabs(t);
                }
                Near(got, ActRef(y, c.act), scale, "gemm m=" + std::to_string(c.m));
            }
    }
}

TEST_P(Kern, GemmWritesWholePanelsOnly) {
    // n = 40 with NR = 16 computes columns 0..31; with NR = 32 only 0..31; with NR = 2 all 40.
    const int n = 40, kk = 4, m = 3;
    const auto a = Random(static_cast<std::size_t>(m) * kk, 5);
    const auto w = Random(static_cast<std::size_t>(n) * kk, 6);
    std::vector<float> bias(64, 1.0f), packed(64 * kk);
    k->pack(w.data(), n, kk, packed.data());
    std::vector<float> out(static_cast<std::size_t>(m) * n, kSentinel);
    k->gemm(a.data(), m, kk, kk, packed.data(), bias.data(), n, out.data(), n, 0);
    const int written = n / nr * nr;
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j)
            EXPECT_EQ(out[static_cast<std::size_t>(i) * n + j] == kSentinel, j >= written) << j;
    // m = 0 writes nothing at all.
    std::vector<float> none(8, kSentinel);
    k->gemm(a.data(), 0, kk, kk, packed.data(), bias.data(), nr, none.data(), nr, 0);
    EXPECT_EQ(none, std::vector<float>(8, kSentinel));
}

TEST_P(Kern, GemmAccAddsToOutputAndAppliesTheActivation) {
    const int m = 11, kk = 19, n = 2 * nr, ldc = n + 1;
    const auto a = Random(static_cast<std::size_t>(m) * kk, 7);
    const auto w = Random(static_cast<std::size_t>(n) * kk, 8);
    std::vector<float> packed(static_cast<std::size_t>(n) * kk);
    k->pack(w.data(), n, kk, packed.data());
    for (int act : {0, 1, 2}) {
        const auto c0 = Random(static_cast<std::size_t>(m) * ldc, 9, -3, 3);
        auto c = c0;
        k->gemm_acc(a.data(), m, kk, kk, packed.data(), n, c.data(), ldc, act);
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < ldc; ++j) {
                const std::size_t at = static_cast<std::size_t>(i) * ldc + j;
                if (j >= n) {
                    EXPECT_EQ(c[at], c0[at]);
                    continue;
                }
                double y = c0[at], scale = std::fabs(c0[at]);
                for (int q = 0; q < kk; ++q) {
                    const double t = static_cast<double>(a[static_cast<std::size_t>(i) * kk + q])
                                     * w[static_cast<std::size_t>(j) * kk + q];
                    y += t;
                    scale += std::fabs(t);
                }
                Near(c[at], ActRef(y, act), scale, "gemm_acc");
            }
    }
    // k = 0 still applies the activation to what is there.
    std::vector<float> c = {-0.5f};
    c.resize(static_cast<std::size_t>(nr), 4.0f);
    k->gemm_acc(a.data(), 1, 0, 1, packed.data(), nr, c.data(), nr, 2);
    EXPECT_EQ(c[0], 0.0f);
    EXPECT_EQ(c[1], 4.0f);
}

TEST_P(Kern, Gemm3SumsThreeSourcesAndFinishesAHalfPanel) {
    // n a whole number of half panels: one and a half panels here.
    for (const int n : {lanes, nr + lanes, 2 * nr}) {
        const int m = 9, kk = 7, lda = 5;  // sources overlap like bordered image rows
        const auto src = Random(static_cast<std::size_t>(m + 2) * lda + kk + 8, 10);
        const float* a3[3] = {src.data(), src.data() + lda, src.data() + 2 * lda};
        const int padded = (n + nr - 1) / nr * nr;
        std::vector<std::vector<float>> w(3), packed(3);
        for (int t = 0; t < 3; ++t) {
            w[t] = Random(static_cast<std::size_t>(n) * kk, 11 + t);
            packed[t].assign(static_cast<std::size_t>(padded) * kk, 0.0f);
            k->pack(w[t].data(), n, kk, packed[t].data());
        }
        const float* p3[3] = {packed[0].data(), packed[1].data(), packed[2].data()};
        const auto bias = Random(static_cast<std::size_t>(padded), 14);
        std::vector<float> out(static_cast<std::size_t>(m) * padded, kSentinel);
        k->gemm3(a3, m, kk, lda, p3, bias.data(), n, out.data(), padded, 2);
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < padded; ++j) {
                const float got = out[static_cast<std::size_t>(i) * padded + j];
                if (j >= n) {
                    EXPECT_EQ(got, kSentinel);
                    continue;
                }
                double y = bias[j], scale = std::fabs(bias[j]);
                for (int t = 0; t < 3; ++t)
                    for (int q = 0; q < kk; ++q) {
                        const double v = static_cast<double>(a3[t][i * lda + q])
                                         * w[t][static_cast<std::size_t>(j) * kk + q];
                        y += v;
                        scale += std::fabs(v);
                    }
                Near(got, ActRef(y, 2), scale, "gemm3 n=" + std::to_string(n));
            }
    }
}

TEST_P(Kern, GemmN4WritesExactlyNColumns) {
    for (int n = 1; n <= 4; ++n) {
        const int m = 19, kk = 6, ldc = 6;
        const auto a = Random(static_cast<std::size_t>(m) * kk, 15);
        const auto w = Random(static_cast<std::size_t>(n) * kk, 16);
        std::vector<float> narrow(static_cast<std::size_t>(kk) * 4, 0.0f), bias4(4, 0.0f);
        for (int q = 0; q < kk; ++q)
            for (int j = 0; j < n; ++j)
                narrow[static_cast<std::size_t>(q) * 4 + j] =
                    w[static_cast<std::size_t>(j) * kk + q];
        for (int j = 0; j < n; ++j)
            bias4[j] = 0.25f * static_cast<float>(j + 1);
        std::vector<float> out(static_cast<std::size_t>(m) * ldc, kSentinel);
        k->gemm_n4(a.data(), m, kk, kk, narrow.data(), bias4.data(), n, out.data(), ldc, 1);
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < ldc; ++j) {
                const float got = out[static_cast<std::size_t>(i) * ldc + j];
                if (j >= n) {
                    EXPECT_EQ(got, kSentinel);
                    continue;
                }
                double y = bias4[j], scale = std::fabs(bias4[j]);
                for (int q = 0; q < kk; ++q) {
                    const double v = static_cast<double>(a[static_cast<std::size_t>(i) * kk + q])
                                     * w[static_cast<std::size_t>(j) * kk + q];
                    y += v;
                    scale += std::fabs(v);
                }
                Near(got, ActRef(y, 1), scale, "gemm_n4");
            }
    }
}

TEST_P(Kern, ActivationsAtTheirEdges) {
    // Through a 1 x 1 product with weight 1: hard-swish of -3 is (negative) zero, of 3 is 3,
    // of 0 is 0; ReLU of -0.5 is 0; any other code leaves the value.
    std::vector<float> w(static_cast<std::size_t>(nr), 0.0f), packed(static_cast<std::size_t>(nr));
    w[0] = 1.0f;
    k->pack(w.data(), nr, 1, packed.data());
    std::vector<float> bias(static_cast<std::size_t>(nr), 0.0f), out(static_cast<std::size_t>(nr));
    struct Case {
        float x;
        int act;
        float want;
    };
    const Case cases[] = {{-3, 1, 0},    {-5, 1, 0}, {3, 1, 3},   {0, 1, 0},  {1.5f, 1, 1.125f},
                          {-0.5f, 2, 0}, {2, 2, 2},  {-2, 3, -2}, {-2, 0, -2}};
    for (const auto& c : cases) {
        k->gemm(&c.x, 1, 1, 1, packed.data(), bias.data(), nr, out.data(), nr, c.act);
        EXPECT_EQ(out[0], c.want) << c.x << " act " << c.act;
    }
}

TEST_P(Kern, HeadPaddingOfMinusHugeStaysThere) {
    const int n = nr, kk = 2;
    std::vector<float> w(static_cast<std::size_t>(n) * kk, 0.5f), packed(w.size());
    for (int j = 1; j < n; ++j)
        w[static_cast<std::size_t>(j) * kk] = w[static_cast<std::size_t>(j) * kk + 1] = 0.0f;
    k->pack(w.data(), n, kk, packed.data());
    std::vector<float> bias(static_cast<std::size_t>(n), -1e30f), a = {1, 2},
                                                                  out(static_cast<std::size_t>(n));
    bias[0] = 0;
    k->gemm(a.data(), 1, kk, kk, packed.data(), bias.data(), n, out.data(), n, 0);
    EXPECT_FLOAT_EQ(out[0], 1.5f);
    for (int j = 1; j < n; ++j)
        EXPECT_EQ(out[j], -1e30f);
}

TEST_P(Kern, Dw9SkipsTapsOutsideTheSequence) {
    for (const int t : {1, 2, 5, 13})
        for (const int c : {1, 3, 8, 17, 32}) {
            const auto in = Random(static_cast<std::size_t>(t) * c, 20);
            const auto w = Random(static_cast<std::size_t>(9) * c, 21);
            const auto b = Random(static_cast<std::size_t>(c), 22);
            std::vector<float> out(static_cast<std::size_t>(t) * c);
            k->dw9(in.data(), t, c, w.data(), b.data(), out.data());
            for (int s = 0; s < t; ++s)
                for (int ch = 0; ch < c; ++ch) {
                    double y = b[ch], scale = std::fabs(b[ch]);
                    for (int j = 0; j < 9; ++j) {
                        const int src = s + j - 4;
                        if (src < 0 || src >= t) continue;
                        const double v =
                            static_cast<double>(in[static_cast<std::size_t>(src) * c + ch])
                            * w[static_cast<std::size_t>(j) * c + ch];
                        y += v;
                        scale += std::fabs(v);
                    }
                    Near(out[static_cast<std::size_t>(s) * c + ch], y, scale, "dw9");
                }
        }
}

// Depthwise k x k: the unrolled 3 and 5 paths and the general one, padding, strides and a row
// range that starts inside the map.
TEST_P(Kern, Dw2dMatchesClippedWindowReference) {
    struct Case {
        int h, w, k, stride, pad, act;
    };
    const Case cases[] = {{6, 7, 3, 1, 1, 1},  {9, 8, 5, 1, 2, 0}, {7, 7, 7, 1, 3, 2},
                          {8, 10, 3, 2, 1, 0}, {5, 6, 2, 2, 0, 1}, {4, 4, 1, 1, 0, 2},
                          {3, 3, 3, 1, 4, 0}};
    std::vector<int> channels = {16, 32};
    if (nr == 2) channels.push_back(3);
    for (const auto& c : cases)
        for (const int ch : channels) {
            const int oh = (c.h + 2 * c.pad - c.k) / c.stride + 1;
            const int ow = (c.w + 2 * c.pad - c.k) / c.stride + 1;
            const auto in = Random(static_cast<std::size_t>(c.h) * c.w * ch, 23);
            const auto wt = Random(static_cast<std::size_t>(c.k) * c.k * ch, 24);
            const auto b = Random(static_cast<std::size_t>(ch), 25);
            std::vector<float> out(static_cast<std::size_t>(oh) * ow * ch, kSentinel);
            const int first = oh > 1 ? 1 : 0;
            k->dw2d(in.data(), c.h, c.w, ch, wt.data(), b.data(), c.k, c.stride, c.pad, out.data(),
                    ow, first, oh, c.act);
            for (int oy = 0; oy < oh; ++oy)
                for (int ox = 0; ox < ow; ++ox)
                    for (int q = 0; q < ch; ++q) {
                        const float got = out[(static_cast<std::size_t>(oy) * ow + ox) * ch + q];
                        if (oy < first) {
                            EXPECT_EQ(got, kSentinel);
                            continue;
                        }
                        double y = b[q], scale = std::fabs(b[q]);
                        for (int ky = 0; ky < c.k; ++ky)
                            for (int kx = 0; kx < c.k; ++kx) {
                                const int iy = oy * c.stride - c.pad + ky,
                                          ix = ox * c.stride - c.pad + kx;
                                if (iy < 0 || iy >= c.h || ix < 0 || ix >= c.w) continue;
                                const double v =
                                    static_cast<double>(
                                        in[(static_cast<std::size_t>(iy) * c.w + ix) * ch + q])
                                    * wt[static_cast<std::size_t>(ky * c.k + kx) * ch + q];
                                y += v;
                                scale += std::fabs(v);
                            }
                        Near(got, ActRef(y, c.act), scale, "dw2d k=" + std::to_string(c.k));
                    }
        }
}

TEST_P(Kern, C1convMatchesReferenceForEveryKernelSize) {
    struct Case {
        int h, w, k, stride, pad;
    };
    const Case cases[] = {{9, 11, 3, 1, 0}, {9, 11, 3, 1, 1}, {10, 12, 3, 2, 1},
                          {7, 7, 1, 1, 0},  {6, 5, 1, 2, 1},  {12, 9, 5, 1, 2},
                          {8, 8, 8, 1, 0},  {6, 7, 4, 2, 6},  {20, 26, 3, 1, 0}};
    std::vector<int> couts = {lanes, 2 * lanes, 3 * lanes};
    for (const auto& c : cases)
        for (const int cout : couts)
            for (const int act : {0, 1, 2}) {
                const int oh = (c.h + 2 * c.pad - c.k) / c.stride + 1;
                const int ow = (c.w + 2 * c.pad - c.k) / c.stride + 1;
                const auto in = Random(static_cast<std::size_t>(c.h) * c.w, 26);
                const auto wt = Random(static_cast<std::size_t>(c.k) * c.k * cout, 27);
                const auto b = Random(static_cast<std::size_t>(cout), 28);
                std::vector<float> out(static_cast<std::size_t>(oh) * ow * cout, kSentinel);
                const int first = oh > 2 ? 2 : 0;
                k->c1conv(in.data(), c.h, c.w, cout, wt.data(), b.data(), c.k, c.stride, c.pad,
                          out.data(), ow, first, oh, act);
                for (int oy = 0; oy < oh; ++oy)
                    for (int ox = 0; ox < ow; ++ox)
                        for (int co = 0; co < cout; ++co) {
                            const float got =
                                out[(static_cast<std::size_t>(oy) * ow + ox) * cout + co];
                            if (oy < first) {
                                EXPECT_EQ(got, kSentinel);
                                continue;
                            }
                            double y = b[co], scale = std::fabs(b[co]);
                            for (int dy = 0; dy < c.k; ++dy)
                                for (int dx = 0; dx < c.k; ++dx) {
                                    const int iy = oy * c.stride - c.pad + dy,
                                              ix = ox * c.stride - c.pad + dx;
                                    if (iy < 0 || iy >= c.h || ix < 0 || ix >= c.w) continue;
                                    const double v =
                                        static_cast<double>(
                                            in[static_cast<std::size_t>(iy) * c.w + ix])
                                        * wt[static_cast<std::size_t>(dy * c.k + dx) * cout + co];
                                    y += v;
                                    scale += std::fabs(v);
                                }
                            Near(got, ActRef(y, act), scale, "c1conv k=" + std::to_string(c.k));
                        }
            }
}

TEST_P(Kern, RowmaxFindsTheFirstMaximumAndItsProbability) {
    const int n = 2 * nr >= 16 ? 2 * nr : 16;
    std::vector<float> row(static_cast<std::size_t>(n), 0.0f);
    const float head[] = {1, 3, 3, 2};
    std::copy(std::begin(head), std::end(head), row.begin());
    int idx = -1;
    float p = 0;
    k->rowmax(row.data(), 8, &idx, &p);  // an eight-value row, whole vectors or not
    if (nr <= 16) {
        EXPECT_EQ(idx, 1);
        const double e = std::exp(-2.0) + 2 + std::exp(-1.0) + 4 * std::exp(-3.0);
        EXPECT_NEAR(p, 1.0 / e, 2e-6);
    }
    // Equal values: index 0 and 1/n.
    std::vector<float> flat(static_cast<std::size_t>(n), 0.25f);
    k->rowmax(flat.data(), n, &idx, &p);
    EXPECT_EQ(idx, 0);
    EXPECT_NEAR(p, 1.0 / n, 1e-6);
    // Padded classes at -1e30 never win and add E(-87.3) each.
    std::vector<float> padded(32, -1e30f);
    for (int i = 0; i < 16; ++i)
        padded[static_cast<std::size_t>(i)] = i == 9 ? 2.0f : 0.0f;
    k->rowmax(padded.data(), 32, &idx, &p);
    EXPECT_EQ(idx, 9);
    EXPECT_NEAR(p, 1.0 / (1 + 15 * std::exp(-2.0)), 2e-6);
    // The last of several equal maxima in separate lanes does not win.
    std::vector<float> late(32, 0.0f);
    late[5] = late[21] = late[30] = 1.0f;
    k->rowmax(late.data(), 32, &idx, &p);
    EXPECT_EQ(idx, 5);
    k->rowmax(late.data(), 0, &idx, &p);
    EXPECT_EQ(idx, 0);
    EXPECT_TRUE(std::isinf(p));
}

TEST_P(Kern, SoftmaxRowOverAnyLength) {
    for (const int n : {1, 5, 8, 19, 33}) {
        auto x = Random(static_cast<std::size_t>(n), 30, -5, 5);
        const auto x0 = x;
        k->softmax_row(x.data(), n);
        double m = -1e300, s = 0;
        for (float v : x0)
            m = std::max(m, static_cast<double>(v));
        for (float v : x0)
            s += std::exp(v - m);
        for (int i = 0; i < n; ++i)
            EXPECT_NEAR(x[static_cast<std::size_t>(i)],
                        std::exp(x0[static_cast<std::size_t>(i)] - m) / s, 1e-6);
    }
    // Values far below the maximum become E(-87.3)/S, not 0.
    float far[2] = {0.0f, -200.0f};
    k->softmax_row(far, 2);
    EXPECT_GT(far[1], 0.0f);
    EXPECT_LT(far[1], 1e-37f);
    float one = 42.0f;
    k->softmax_row(&one, 1);
    EXPECT_EQ(one, 1.0f);
}

TEST_P(Kern, SoftplusMulOnVectorsAndTheLibraryTail) {
    std::vector<float> v = {-30, -3, -0.5f, 0, 0.5f, 3, 15, 25, 30};
    const auto v0 = v;
    k->softplus_mul(v.data(), v.size(), 2.0f);
    for (std::size_t i = 0; i < v.size(); ++i)
        EXPECT_NEAR(v[i], 2.0 * std::log1p(std::exp(static_cast<double>(v0[i]))),
                    2e-5 * (1 + std::fabs(v0[i])))
            << v0[i];
    // In the AVX2 build the ninth element takes the library path: 30 stays 30 there.
    if (nr == 16) {
        std::vector<float> w(9, 0.0f);
        w[8] = 30.0f;
        k->softplus_mul(w.data(), 9, 1.0f);
        EXPECT_EQ(w[8], 30.0f);
    }
}

TEST_P(Kern, GeluRowErfForm) {
    std::vector<float> x = {0,      3, -3, 1,    -1, 0.5f, -9, 12,   2,
                            -0.25f, 7, -5, 0.1f, 4,  -2,   6,  1.5f, -12};
    const auto x0 = x;
    k->gelu_row(x.data(), static_cast<int>(x.size()));
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double v = x0[i];
        EXPECT_NEAR(x[i], v * 0.5 * (1 + std::erf(v / std::sqrt(2.0))), 2e-6 * (1 + std::fabs(v)))
            << v;
    }
    EXPECT_EQ(x[0], 0.0f);
    EXPECT_NEAR(x[1], 2.996, 1e-3);
    EXPECT_LE(x[6], 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Builds, Kern, ::testing::Values(0, 1, 2),
                         [](const auto& info) { return std::string(kBuilds[info.param].name); });

// ---------------------------------------------------------------------------------------------

TEST(KernSelect, TableChoiceByEnvironmentAndFeatures) {
    struct Case {
        const char* force;
        bool disable, a512, a2;
        const char* want;
    };
    const Case cases[] = {
        {nullptr, false, true, true, "avx512"},   {nullptr, true, true, true, "avx2"},
        {"avx512", true, true, true, "avx2"},     {"scalar", false, true, true, "scalar"},
        {"avx2", false, true, false, "scalar"},   {"avx2", false, true, true, "avx2"},
        {"AVX2", false, true, true, "avx2"},      {"neon", false, true, false, "scalar"},
        {"avx512", false, false, true, "avx2"},   {"", false, true, true, "avx512"},
        {nullptr, false, false, false, "scalar"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(SelectKernFor(c.force, c.disable, c.a512, c.a2)->name, c.want)
            << (c.force ? c.force : "(unset)");
    EXPECT_EQ(KernNeon(), nullptr);
}

TEST(KernSelect, SelectKernReadsTheEnvironmentOnEveryCall) {
    lite_test::Env force("ZUZAR_FORCE_ISA", "scalar");
    EXPECT_STREQ(SelectKern()->name, "scalar");
    {
        lite_test::Env f2("ZUZAR_FORCE_ISA", nullptr);
        lite_test::Env dis("ZUZAR_DISABLE_AVX512", "");
        EXPECT_STREQ(SelectKern()->name, cpu::Avx2Fma() ? "avx2" : "scalar");
    }
}

TEST(KernSelect, FeatureFlagsFromCpuidAndXcr0) {
    const std::uint32_t osxsave_avx_fma = (1u << 27) | (1u << 28) | (1u << 12);
    const std::uint32_t avx2 = 1u << 5, f = 1u << 16, dq = 1u << 17, bw = 1u << 30, vl = 1u << 31;
    struct Case {
        std::uint32_t leaf, ecx1, ebx7, ecx7;
        std::uint64_t xcr0;
        bool a2, f512, kern, vnni;
    };
    const Case cases[] = {
        {7, osxsave_avx_fma, avx2 | f | dq | bw | vl, 1u << 11, 0xE7, true, true, true, true},
        {6, osxsave_avx_fma, avx2 | f | dq | bw | vl, 0, 0xE7, false, false, false, false},
        {7, osxsave_avx_fma & ~(1u << 12), avx2, 0, 0xE7, false, false, false, false},
        {7, osxsave_avx_fma, avx2 | f | dq | bw | vl, 0, 0x07, true, false, false, false},
        {7, osxsave_avx_fma, avx2 | f | dq | bw, 1u << 11, 0xE7, true, true, false, true},
        {7, osxsave_avx_fma, avx2, 0, 0x6, true, false, false, false},
        {7, osxsave_avx_fma, avx2, 0, 0x3, false, false, false, false},
        {7, osxsave_avx_fma, avx2, 0, 0x5, false, false, false, false},
        {7, osxsave_avx_fma & ~(1u << 27), avx2, 0, 0xE7, false, false, false, false},
    };
    for (const auto& c : cases) {
        cpu::Raw raw;
        raw.max_leaf = c.leaf;
        raw.leaf1_ecx = c.ecx1;
        raw.leaf7_ebx = c.ebx7;
        raw.leaf7_ecx = c.ecx7;
        raw.xcr0 = c.xcr0;
        const cpu::Features got(raw);
        EXPECT_EQ(got.avx2_fma, c.a2);
        EXPECT_EQ(got.avx512f, c.f512);
        EXPECT_EQ(got.avx512_kern, c.kern);
        EXPECT_EQ(got.avx512_vnni, c.vnni);
    }
}

TEST(Int8Select, ChoiceByEnvironmentAndFlags) {
    EXPECT_STREQ(SelectInt8For("scalar", true, true).name, "int8-scalar");
    EXPECT_STREQ(SelectInt8For("avx2", true, true).name, "int8-avx2");
    EXPECT_STREQ(SelectInt8For(nullptr, true, true).name, "int8-avx512vnni");
    EXPECT_TRUE(SelectInt8For(nullptr, true, true).u8);
    EXPECT_STREQ(SelectInt8For("other", false, true).name, "int8-avx2");
    EXPECT_STREQ(SelectInt8For("avx2", false, false).name, "int8-scalar");
    EXPECT_FALSE(SelectInt8For("avx2", true, true).u8);
}

[[noreturn]] void Int8ChoiceChild() {
    ::setenv("ZUZAR_VESSIL_INT8_ISA", "scalar", 1);
    const bool first = std::string(Int8Isa()) == "int8-scalar";
    ::setenv("ZUZAR_VESSIL_INT8_ISA", "avx2", 1);
    const bool kept = std::string(Int8Isa()) == "int8-scalar";
    std::exit(first && kept ? 0 : 1);
}

TEST(Int8Select, TheFirstChoiceStaysForTheProcess) {
    // A fresh process: the choice is made once per process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(Int8ChoiceChild(), ::testing::ExitedWithCode(0), "");
}

TEST(Int8, QuantizeRowsRoundsTiesToEvenAndBlocksTheBytes) {
    const std::vector<float> w = {0.5f, -0.5f, 1.0f, 0.0f, 0.0f, 0.0f, -2.0f, 1.0f, 0.0f};
    const QMat q = QuantizeRows(w.data(), 3, 3);  // rows [0.5,-0.5,1], [0,0,0], [-2,1,0]
    ASSERT_EQ(q.kp, 64);
    ASSERT_EQ(q.scale.size(), 16u);
    auto at = [&](int j, int l) {
        return q.q[static_cast<std::size_t>(((j / 16) * (q.kp / 4) + l / 4) * 64 + (j % 16) * 4
                                            + l % 4)];
    };
    EXPECT_EQ(at(0, 0), 64);
    EXPECT_EQ(at(0, 1), -64);
    EXPECT_EQ(at(0, 2), 127);
    EXPECT_FLOAT_EQ(q.scale[0], 0.007874016f);
    EXPECT_EQ(q.scale[1], 1.0f);
    EXPECT_EQ(q.rowsum[1], 0);
    EXPECT_EQ(at(2, 0), -127);
    EXPECT_EQ(q.rowsum[0], 127);
    EXPECT_EQ(q.scale[15], 1.0f);
    EXPECT_EQ(q.rowsum[15], 0);
}

// int8 against float: each product lies within the quantisation bound of its row scales.
TEST(Int8, GemmQAgreesWithFloatWithinTheQuantisationBound) {
    for (const auto& dims :
         std::vector<std::array<int, 3>>{{5, 70, 17}, {1, 1, 3}, {9, 64, 32}, {4, 3, 16}}) {
        const int m = dims[0], kk = dims[1], n = dims[2];
        const int lda = kk + 2, ldc = n + 3;
        const auto a = Random(static_cast<std::size_t>(m) * lda, 40);
        const auto w = Random(static_cast<std::size_t>(n) * kk, 41);
        const auto bias = Random(static_cast<std::size_t>(n), 42);
        const QMat q = QuantizeRows(w.data(), n, kk);
        std::vector<float> c(static_cast<std::size_t>(m) * ldc, kSentinel);
        GemmQ(a.data(), m, kk, lda, q, bias.data(), c.data(), ldc, 0);
        for (int i = 0; i < m; ++i) {
            double amax = 0;
            for (int l = 0; l < kk; ++l)
                amax = std::max(
                    amax, std::fabs(static_cast<double>(a[static_cast<std::size_t>(i) * lda + l])));
            for (int j = 0; j < ldc; ++j) {
                const float got = c[static_cast<std::size_t>(i) * ldc + j];
                if (j >= n) {
                    EXPECT_EQ(got, kSentinel);
                    continue;
                }
                double wmax = 0, y = bias[j];
                for (int l = 0; l < kk; ++l) {
                    wmax = std::max(
                        wmax,
                        std::fabs(static_cast<double>(w[static_cast<std::size_t>(j) * kk + l])));
                    y += static_cast<double>(a[static_cast<std::size_t>(i) * lda + l])
                         * w[static_cast<std::size_t>(j) * kk + l];
                }
                // Each side rounds by at most half a step (max / 254); cross terms are smaller.
                const double bound =
                    kk * (amax * wmax / 254.0 * 2 + amax * wmax / (254.0 * 254.0)) + 1e-5;
                EXPECT_NEAR(got, y, bound) << i << "," << j;
            }
        }
    }
}

TEST(Int8, EveryBlockGivesTheSameIntegers) {
    const int kp = 128, r = 4;
    std::mt19937 g(7);
    std::uniform_int_distribution<int> d(-127, 127);
    std::vector<std::int8_t> a(static_cast<std::size_t>(r) * kp),
        w(static_cast<std::size_t>(16) * kp);
    for (auto& v : a)
        v = static_cast<std::int8_t>(d(g));
    for (auto& v : w)
        v = static_cast<std::int8_t>(d(g));
    std::vector<std::uint8_t> ua(a.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        ua[i] = static_cast<std::uint8_t>(a[i] + 128);
    std::vector<std::int32_t> rowsum(16, 0);
    for (int j = 0; j < 16; ++j)
        for (int l = 0; l < kp; ++l)
            rowsum[j] += w[static_cast<std::size_t>((l / 4) * 64 + j * 4 + l % 4)];
    std::vector<std::int32_t> want(static_cast<std::size_t>(r) * 16);
    for (int i = 0; i < r; ++i)
        for (int j = 0; j < 16; ++j) {
            std::int32_t s = 0;
            for (int l = 0; l < kp; ++l)
                s += a[static_cast<std::size_t>(i) * kp + l]
                     * w[static_cast<std::size_t>((l / 4) * 64 + j * 4 + l % 4)];
            want[static_cast<std::size_t>(i) * 16 + j] = s;
        }
    for (int rows = 1; rows <= r; ++rows) {
        std::vector<std::int32_t> out(static_cast<std::size_t>(r) * 16, 0);
        BlockScalar(a.data(), nullptr, rows, w.data(), kp, rowsum.data(), out.data());
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + rows * 16, want.begin())) << rows;
        if (cpu::Avx2Fma()) {
            std::fill(out.begin(), out.end(), 0);
            BlockAvx2(a.data(), nullptr, rows, w.data(), kp, rowsum.data(), out.data());
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + rows * 16, want.begin())) << rows;
        }
        if (cpu::Avx512Vnni()) {
            std::fill(out.begin(), out.end(), 0);
            BlockVnni(nullptr, ua.data(), rows, w.data(), kp, rowsum.data(), out.data());
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + rows * 16, want.begin())) << rows;
        }
    }
}

TEST(Int8, ZeroRowsGiveTheBias) {
    const std::vector<float> w(6, 0.0f), a = {0, 0, 0, 1, 2, 3};
    const QMat q = QuantizeRows(w.data(), 2, 3);
    const std::vector<float> bias = {1.5f, -2.0f};
    std::vector<float> c(4);
    GemmQ(a.data(), 2, 3, 3, q, bias.data(), c.data(), 2, 2);
    EXPECT_EQ(c, (std::vector<float>{1.5f, 0.0f, 1.5f, 0.0f}));
}

}  // namespace
}  // namespace zizir::vessil
