// The AVX2 image input writers against the portable forms: the identity copy exactly (one
// fused multiply-add against a rounded product and sum, so within one rounding), the bilinear
// resize within one 8-bit level where the fused operations move a value across a rounding edge.
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "avx_kernels.h"
#include "isa_tables_test_support.h"

namespace zizir::detail::kernels {
namespace {

std::vector<std::uint8_t> Image(int w, int h, std::uint32_t seed) {
    std::vector<std::uint8_t> img(static_cast<std::size_t>(w) * h * 3);
    for (auto& b : img) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(seed >> 24);
    }
    return img;
}

const float kMul[3] = {1.0f / 255.0f, 0.5f, -2.0f};
const float kAdd[3] = {-0.5f, 1.0f, 3.0f};

TEST(AvxImageInput, IdentityRowsMatchThePixelFormula) {
    if (!testing::HostRunsAvx2()) GTEST_SKIP() << "no AVX2 here";
    const int IW = 60, IH = 9;
    const auto img = Image(IW, IH, 5);
    // Widths below the block (9), one block and two pixels (10), a long odd row (37).
    for (int width : {1, 9, 10, 17, 37}) {
        const int height = 4, stride = width + 3, cx = 5, cy = 2;
        std::vector<float> out(3 * static_cast<std::size_t>(height) * stride, -7.0f);
        Avx2WriteIdentityRgbToNchw(out.data(), img.data(), width, height, IW, cx, cy, kMul, kAdd,
                                   stride, 1, -1);
        for (int k = 0; k < 3; ++k) {
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < stride; ++x) {
                    const float got = out[(static_cast<std::size_t>(k) * height + y) * stride + x];
                    if (y < 1 || x >= width) {
                        ASSERT_EQ(got, -7.0f) << "outside the rows or the width";
                        continue;
                    }
                    const float byte =
                        img[3 * ((static_cast<std::size_t>(cy) + y) * IW + cx + x) + 2 - k];
                    ASSERT_EQ(got, std::fma(byte, kMul[k], kAdd[k])) << width << " " << x;
                }
            }
        }
    }
}

TEST(AvxImageInput, BilinearRowsMatchTheScalarRows) {
    if (!testing::HostRunsAvx2()) GTEST_SKIP() << "no AVX2 here";
    const int IW = 80, IH = 50;
    const auto img = Image(IW, IH, 9);
    struct Case {
        int cx, cy, cw, ch, dw, dh;
    };
    // Down and up in each direction, widths around eight, one source row, the same size.
    const Case cases[] = {{3, 2, 70, 40, 33, 17}, {0, 0, 7, 5, 29, 23},  {10, 4, 31, 1, 20, 6},
                          {1, 1, 9, 9, 9, 9},     {2, 3, 40, 30, 7, 48}, {0, 0, 80, 50, 64, 8}};
    for (const Case& c : cases) {
        std::vector<int> x0(c.dw), x1(c.dw);
        std::vector<float> fx(c.dw);
        for (int j = 0; j < c.dw; ++j) {
            const float sx =
                static_cast<float>(c.cw) * (static_cast<float>(j) + 0.5f) / static_cast<float>(c.dw)
                - 0.5f;
            const float fl = std::floor(sx);
            int v = static_cast<int>(fl);
            v = v < 0 ? 0 : (v > c.cw - 1 ? c.cw - 1 : v);
            x0[j] = v;
            x1[j] = v + 1 < c.cw - 1 ? v + 1 : c.cw - 1;
            fx[j] = sx - fl;
        }
        const int stride = c.dw + 2;
        const std::size_t n = 3 * static_cast<std::size_t>(c.dh) * stride;
        std::vector<float> got(n, -7.0f), want(n, -7.0f);
        // Two row ranges, as the pool splits them.
        const int mid = c.dh / 2;
        Avx2WriteBilinearRgbToNchw(got.data(), img.data(), IW, c.cx, c.cy, c.cw, c.ch, c.dw, c.dh,
                                   stride, x0.data(), x1.data(), fx.data(), kMul, kAdd, 0, mid);
        Avx2WriteBilinearRgbToNchw(got.data(), img.data(), IW, c.cx, c.cy, c.cw, c.ch, c.dw, c.dh,
                                   stride, x0.data(), x1.data(), fx.data(), kMul, kAdd, mid, c.dh);
        for (int y = 0; y < c.dh; ++y) {
            WriteBilinearRgbRowScalar(want.data(), img.data(), IW, c.cx, c.cy, c.ch, c.dw, c.dh,
                                      stride, x0.data(), x1.data(), fx.data(), kMul, kAdd, y);
        }
        int differing = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const int k = static_cast<int>(i / (static_cast<std::size_t>(c.dh) * stride));
            if (want[i] == -7.0f) {
                ASSERT_EQ(got[i], -7.0f) << "column past the width written";
                continue;
            }
            // At most one 8-bit level apart, and the fused multiply-add of the normalisation.
            ASSERT_NEAR(got[i], want[i], std::fabs(kMul[k]) * 1.001 + 1e-5) << c.dw << "x" << c.dh;
            differing += got[i] != want[i] && std::fabs(got[i] - want[i]) > 1e-5;
        }
        EXPECT_LE(differing, static_cast<int>(n / 50)) << "too many values off by a level";
    }
}

}  // namespace
}  // namespace zizir::detail::kernels
