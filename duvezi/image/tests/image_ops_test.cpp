#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "zizir/image_ops.h"

namespace {

TEST(Threads, DefaultsRequestsAndEnvironment) {
    EXPECT_EQ(zizir_img_get_threads(), 1);
    const unsigned hc = std::thread::hardware_concurrency();
    const int hw = hc < 2 ? 1 : (hc > 8 ? 8 : static_cast<int>(hc));
    zizir_img_set_threads(1);
    EXPECT_EQ(zizir_img_get_threads(), hw);
    zizir_img_set_threads(12);
    EXPECT_EQ(zizir_img_get_threads(), std::max(hw, 12));
    const std::pair<const char*, int> env[] = {
        {"3", 3}, {"0", 1}, {"-4", 1}, {"abc", 1}, {" 5x", 5}};
    for (auto [value, want] : env) {
        setenv("ZUZAR_IMG_THREADS", value, 1);
        zizir_img_set_threads(12);
        EXPECT_EQ(zizir_img_get_threads(), want) << value;
    }
    unsetenv("ZUZAR_IMG_THREADS");
    zizir_img_set_local_threads(-5);
    zizir_img_set_threads(1);
}

std::vector<uint8_t> Random(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(static_cast<std::size_t>(n));
    for (auto& b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

TEST(Resize, ArgumentChecksAndCopies) {
    std::vector<uint8_t> src(16, 9), dst(16, 0);
    EXPECT_EQ(zizir_img_resize_u8(src.data(), 0, 4, dst.data(), 4, 4, 1, 0), -1);
    EXPECT_EQ(zizir_img_resize_u8(nullptr, 4, 4, dst.data(), 4, 4, 1, 0), -1);
    EXPECT_EQ(zizir_img_resize_u8(src.data(), 4, 4, dst.data(), 2, 2, 0, 0), -2);
    EXPECT_EQ(zizir_img_resize_u8(src.data(), 4, 4, dst.data(), 2, 2, 2, 0), -2);
    EXPECT_EQ(dst[0], 0);
    EXPECT_EQ(zizir_img_resize_u8(src.data(), 4, 4, dst.data(), 4, 4, 0, 0), 0);
    EXPECT_EQ(dst, src);
}

TEST(Resize, AreaFastPathAndEnlargement) {
    // Halving with linear interpolation averages 2 x 2 blocks: 0, 0, 0, 2 gives 1.
    std::vector<uint8_t> src(16, 0), dst(4, 9);
    src[5] = 2;
    ASSERT_EQ(zizir_img_resize_u8(src.data(), 4, 4, dst.data(), 2, 2, 1, 0), 0);
    EXPECT_EQ(dst[0], 1);
    EXPECT_EQ(dst[3], 0);
    // 9 x 9 to 3 x 3 area: each block's sum times float(1/9), ties to even.
    auto big = Random(81, 3);
    std::vector<uint8_t> small(9);
    ASSERT_EQ(zizir_img_resize_u8(big.data(), 9, 9, small.data(), 3, 3, 3, 0), 0);
    for (int by = 0; by < 3; ++by)
        for (int bx = 0; bx < 3; ++bx) {
            int s = 0;
            for (int y = 0; y < 3; ++y)
                for (int x = 0; x < 3; ++x)
                    s += big[(by * 3 + y) * 9 + bx * 3 + x];
            EXPECT_EQ(small[by * 3 + bx],
                      static_cast<uint8_t>(std::nearbyint(static_cast<float>(s) * (1.0f / 9.0f))));
        }
    // A single pixel enlarged repeats its value.
    const uint8_t one = 77;
    std::vector<uint8_t> three(9);
    ASSERT_EQ(zizir_img_resize_u8(&one, 1, 1, three.data(), 3, 3, 1, 0), 0);
    for (auto v : three)
        EXPECT_EQ(v, 77);
    // Area enlargement repeats source columns: 2 to 4 doubles each column.
    const uint8_t two[2] = {10, 200};
    std::vector<uint8_t> four(4);
    ASSERT_EQ(zizir_img_resize_u8(two, 2, 1, four.data(), 4, 1, 3, 0), 0);
    EXPECT_EQ(four, (std::vector<uint8_t>{10, 10, 200, 200}));
    std::vector<uint8_t> three_cols(3);
    ASSERT_EQ(zizir_img_resize_u8(two, 2, 1, three_cols.data(), 3, 1, 3, 0), 0);
    EXPECT_EQ(three_cols[0], 10);
    EXPECT_EQ(three_cols[1], 105);
    EXPECT_EQ(three_cols[2], 200);
}

TEST(Resize, NegativeFlagsMatchZeroAndUniformStaysUniform) {
    const auto src = Random(37 * 29, 5);
    std::vector<uint8_t> a(23 * 17), b(23 * 17);
    for (int interp : {1, 3}) {
        ASSERT_EQ(zizir_img_resize_u8(src.data(), 37, 29, a.data(), 23, 17, interp, 0), 0);
        ASSERT_EQ(zizir_img_resize_u8(src.data(), 37, 29, b.data(), 23, 17, interp, -1), 0);
        EXPECT_EQ(a, b);
    }
    struct Case {
        int sw, sh, dw, dh, flags;
    };
    const Case cases[] = {
        {2, 2, 4, 4, 64},
        {8, 8, 32, 32, 64},
        {40, 40, 30, 30, 130},
        {40, 40, 30, 30, 2},
        {16, 16, 24, 24, 2},
        {64, 48, 40, 30, 130},
        {64, 48, 40, 30, 2 | 128 | 256},
        {33, 20, 13, 9, 0},
        {50, 50, 20, 20, 130},
        {100, 60, 37, 25, 3},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> flat(static_cast<std::size_t>(c.sw) * c.sh, 123),
            out(static_cast<std::size_t>(c.dw) * c.dh);
        ASSERT_EQ(zizir_img_resize_u8(flat.data(), c.sw, c.sh, out.data(), c.dw, c.dh, 1, c.flags),
                  0);
        for (auto v : out)
            ASSERT_EQ(v, 123) << c.sw << "x" << c.sh << "->" << c.dw << "x" << c.dh << " flags "
                              << c.flags;
    }
}

TEST(Resize, KleidiEnlargementKeepsCorners) {
    const uint8_t src[4] = {10, 50, 90, 250};
    std::vector<uint8_t> dst(16);
    ASSERT_EQ(zizir_img_resize_u8(src, 2, 2, dst.data(), 4, 4, 1, 64), 0);
    EXPECT_EQ(dst[0], 10);
    EXPECT_EQ(dst[3], 50);
    EXPECT_EQ(dst[12], 90);
    EXPECT_EQ(dst[15], 250);
}

TEST(Resize, ThreadedStripesGiveTheSameBytes) {
    const auto src = Random(640 * 480, 9);
    std::vector<uint8_t> one(300 * 220), many(300 * 220);
    zizir_img_set_local_threads(1);
    ASSERT_EQ(zizir_img_resize_u8(src.data(), 640, 480, one.data(), 300, 220, 3, 0), 0);
    zizir_img_set_local_threads(4);
    ASSERT_EQ(zizir_img_resize_u8(src.data(), 640, 480, many.data(), 300, 220, 3, 0), 0);
    zizir_img_set_local_threads(0);
    EXPECT_EQ(one, many);
}

TEST(RotationMatrix, CentreIsSinglePrecision) {
    double m[6];
    zizir_img_rotation_matrix(-1, m, 1, 1, 90, 1);
    const double want[6] = {0, 1, 0, -1, 0, 2};
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(m[i], want[i], 1e-12) << i;
    zizir_img_rotation_matrix(0, m, 0.1, 0, 0, 1);
    EXPECT_EQ(m[2], 0.0);
    zizir_img_rotation_matrix(0, m, 0.1, 0.0, 90, 1);
    EXPECT_EQ(m[5], static_cast<double>(0.1f) * std::sin(90 * 0.017453292519943295));
}

TEST(WarpAffine, IdentityBordersAndReplicate) {
    const int w = 20, h = 6;
    const auto src = Random(w * h, 11);
    std::vector<float> fsrc(src.begin(), src.end());
    const double id[6] = {1, 0, 0, 0, 1, 0};
    for (int mode : {0, 1}) {
        std::vector<uint8_t> out(w * h);
        ASSERT_EQ(zizir_img_warp_affine(src.data(), w, h, out.data(), w, h, 0, id, 0, mode, 16, -1),
                  0);
        EXPECT_EQ(out, src);
        std::vector<float> fout(w * h);
        ASSERT_EQ(
            zizir_img_warp_affine(fsrc.data(), w, h, fout.data(), w, h, 0, id, 1, mode, 16, -1), 0);
        EXPECT_EQ(fout, fsrc);
    }
    // Constant border values are rounded and clamped for 8-bit images.
    const double away[6] = {1, 0, 1000, 0, 1, 0};
    const std::pair<double, int> borders[] = {{300, 255}, {-3, 0}, {127.5, 128}};
    for (auto [value, want] : borders) {
        std::vector<uint8_t> out(w * h, 1);
        ASSERT_EQ(
            zizir_img_warp_affine(src.data(), w, h, out.data(), w, h, value, away, 0, 0, 16, -1),
            0);
        for (auto v : out)
            ASSERT_EQ(v, want) << value;
    }
    // Replicate: shifting left by 10 repeats the last column on the right.
    const double left[6] = {1, 0, -10, 0, 1, 0};
    std::vector<uint8_t> out(w * h);
    ASSERT_EQ(zizir_img_warp_affine(src.data(), w, h, out.data(), w, h, 0, left, 0, 1, 16, -1), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 10; x < w; ++x)
            EXPECT_EQ(out[y * w + x], src[y * w + w - 1]);
    EXPECT_EQ(zizir_img_warp_affine(nullptr, w, h, out.data(), w, h, 0, id, 0, 1, 16, -1), -1);
    EXPECT_EQ(zizir_img_warp_affine(src.data(), 0, h, out.data(), w, h, 0, id, 0, 1, 16, -1), -1);
    EXPECT_EQ(zizir_img_warp_affine(src.data(), w, h, out.data(), 0, h, 0, id, 0, 1, 16, -1), 0);
    // A singular matrix samples the first source pixel everywhere.
    const double singular[6] = {0, 0, 5, 0, 0, 5};
    ASSERT_EQ(zizir_img_warp_affine(src.data(), w, h, out.data(), w, h, 0, singular, 0, 1, 16, -1),
              0);
    for (auto v : out)
        ASSERT_EQ(v, src[0]);
}

TEST(Gray, FixedPointWeights) {
    const uint8_t px[12] = {255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255};
    uint8_t g[4];
    zizir_img_rgb2gray(px, 4, 1, 12, g);
    EXPECT_EQ(g[0], 255);
    EXPECT_EQ(g[1], 76);
    EXPECT_EQ(g[2], 150);
    EXPECT_EQ(g[3], 29);
}

TEST(Components, FourConnectivityLabelsAndStatistics) {
    {
        const uint8_t m[4] = {1, 1, 1, 1};
        int32_t labels[4], stats[10];
        ASSERT_EQ(zizir_img_cc4(m, 2, 2, labels, stats, 2), 2);
        for (auto l : labels)
            EXPECT_EQ(l, 1);
        EXPECT_EQ(std::vector<int32_t>(stats + 5, stats + 10),
                  (std::vector<int32_t>{0, 0, 2, 2, 4}));
        EXPECT_EQ(std::vector<int32_t>(stats, stats + 5), (std::vector<int32_t>{2, 2, -2, -2, 0}));
    }
    {
        const uint8_t diag[4] = {1, 0, 0, 1};
        int32_t labels[4];
        EXPECT_EQ(zizir_img_cc4(diag, 2, 2, labels, nullptr, 0), 3);
        EXPECT_EQ(labels[0], 1);
        EXPECT_EQ(labels[3], 2);
    }
    {
        // U shape: arms meet only in the bottom row.
        const uint8_t u[12] = {1, 0, 1, 1, 0, 1, 1, 0, 1, 1, 1, 1};
        int32_t labels[12], stats[15];
        ASSERT_EQ(zizir_img_cc4(u, 3, 4, labels, stats, 1), 2);
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(labels[i], u[i] ? 1 : 0);
        EXPECT_EQ(stats[4], 3);  // only record 0 written: three background pixels
    }
    {
        const uint8_t none[6] = {};
        int32_t labels[6], stats[5];
        ASSERT_EQ(zizir_img_cc4(none, 3, 2, labels, stats, 4), 1);
        EXPECT_EQ(std::vector<int32_t>(stats, stats + 5), (std::vector<int32_t>{0, 0, 3, 2, 6}));
        EXPECT_EQ(zizir_img_cc4(none, 0, 2, labels, stats, 4), 1);
    }
}

}  // namespace
