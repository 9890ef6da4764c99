// The AVX2 3x3 convolution tiles against the fused tap chain (bias, then input channel, kernel
// row, kernel column, one fused multiply-add each, samples outside the image skipped), bit for
// bit, including row ranges, accumulate mode and the channels beyond the last full tile.
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "avx_kernels.h"
#include "isa_tables_test_support.h"
#include "reference.h"

namespace zizir::detail::kernels {
namespace {

using testing::RandomVector;

using testing::HostRunsAvx2;

struct Geometry {
    int C, OC, H, W, S, pad;
    int OH() const { return (H + 2 * pad - 3) / S + 1; }
    int OW() const { return (W + 2 * pad - 3) / S + 1; }
};

std::vector<float> TapChain(const Geometry& g, const std::vector<float>& in,
                            const std::vector<float>& w, const float* bias, bool relu) {
    const int OH = g.OH(), OW = g.OW();
    std::vector<float> out(static_cast<std::size_t>(g.OC) * OH * OW);
    for (int o = 0; o < g.OC; ++o)
        for (int y = 0; y < OH; ++y)
            for (int x = 0; x < OW; ++x) {
                float acc = bias ? bias[o] : 0.0f;
                for (int i = 0; i < g.C; ++i)
                    for (int ky = 0; ky < 3; ++ky)
                        for (int kx = 0; kx < 3; ++kx) {
                            const int iy = g.S * y - g.pad + ky, ix = g.S * x - g.pad + kx;
                            if (iy < 0 || iy >= g.H || ix < 0 || ix >= g.W) continue;
                            acc = std::fma(
                                w[((static_cast<std::size_t>(o) * g.C + i) * 3 + ky) * 3 + kx],
                                in[(static_cast<std::size_t>(i) * g.H + iy) * g.W + ix], acc);
                        }
                if (relu) acc = acc > 0.0f ? acc : 0.0f;
                out[(static_cast<std::size_t>(o) * OH + y) * OW + x] = acc;
            }
    return out;
}

using Tile = std::function<void(const Geometry&, float*, const float*, const float*, const float*,
                                int, int, bool, int, int, bool)>;

struct Kernel {
    const char* name;
    int stride;
    Tile run;
};

std::vector<Kernel> Kernels() {
    return {
        {"Avx2Conv3x3Stride1x4", 1,
         [](const Geometry& g, float* o, const float* x, const float* w, const float* b, int a,
            int e, bool relu, int r0, int r1, bool acc) {
             Avx2Conv3x3Stride1x4(o, x, w, b, a, e, g.C, g.H, g.W, g.OH(), g.OW(), g.pad, g.pad,
                                  relu, r0, r1, acc);
         }},
        {"Avx2Conv3x3Stride2x4", 2,
         [](const Geometry& g, float* o, const float* x, const float* w, const float* b, int a,
            int e, bool relu, int r0, int r1, bool acc) {
             Avx2Conv3x3Stride2x4(o, x, w, b, a, e, g.C, g.H, g.W, g.OH(), g.OW(), g.pad, g.pad,
                                  relu, r0, r1, acc);
         }},
        {"Avx2Conv3x3Stride2x8", 2,
         [](const Geometry& g, float* o, const float* x, const float* w, const float* b, int a,
            int e, bool relu, int r0, int r1, bool acc) {
             Avx2Conv3x3Stride2x8(o, x, w, b, a, e, g.C, g.H, g.W, g.OH(), g.OW(), g.pad, g.pad,
                                  relu, r0, r1, acc);
         }},
        {"Avx2Conv3x3Stride2", 2,
         [](const Geometry& g, float* o, const float* x, const float* w, const float* b, int a,
            int e, bool relu, int, int, bool) {
             Avx2Conv3x3Stride2(o, x, w, b, a, e, g.C, g.H, g.W, g.OH(), g.OW(), g.pad, g.pad,
                                relu);
         }},
    };
}

// Widths below, at and well above one and two vector steps; odd and even heights; padding 0
// and 1; channel counts with and without leftovers past the tiles of 4 and 8.
constexpr Geometry kGeometries[] = {
    {3, 5, 9, 37, 1, 1},  {2, 4, 7, 5, 1, 1},   {1, 13, 6, 40, 1, 0},
    {4, 8, 11, 70, 1, 1}, {3, 13, 9, 41, 2, 1}, {2, 12, 8, 64, 2, 0},
    {1, 5, 3, 3, 2, 1},   {3, 9, 1, 35, 2, 1},  {2, 4, 5, 2, 2, 1},
};

TEST(AvxConv3x3, TilesMatchTheTapChain) {
    if (!HostRunsAvx2()) GTEST_SKIP() << "AVX2 with FMA not available";
    for (const Kernel& k : Kernels()) {
        for (const Geometry& g : kGeometries) {
            if (g.S != k.stride) continue;
            const auto in = RandomVector(static_cast<std::size_t>(g.C) * g.H * g.W, 1);
            const auto w = RandomVector(static_cast<std::size_t>(g.OC) * g.C * 9, 2);
            const auto bias = RandomVector(g.OC, 3);
            for (bool relu : {false, true}) {
                const auto want = TapChain(g, in, w, bias.data(), relu);
                std::vector<float> out(want.size(), -9.0f);
                k.run(g, out.data(), in.data(), w.data(), bias.data(), 0, g.OC, relu, 0, -1, false);
                for (std::size_t i = 0; i < want.size(); ++i) {
                    ASSERT_EQ(out[i], want[i]) << k.name << " " << g.OC << "x" << g.H << "x" << g.W
                                               << " pad " << g.pad << " at " << i;
                }
            }
        }
    }
}

TEST(AvxConv3x3, RowRangesAndAccumulateLeaveLeftoverChannelsAlone) {
    if (!HostRunsAvx2()) GTEST_SKIP() << "AVX2 with FMA not available";
    for (const Kernel& k : Kernels()) {
        if (std::string(k.name) == "Avx2Conv3x3Stride2") continue;  // no row range
        const Geometry g{3, 13, 10, 40, k.stride, 1};
        const int OH = g.OH(), OW = g.OW();
        const std::size_t plane = static_cast<std::size_t>(OH) * OW;
        const int tiles = std::string(k.name) == "Avx2Conv3x3Stride2x8" ? 8 : 12;
        const auto in = RandomVector(static_cast<std::size_t>(g.C) * g.H * g.W, 4);
        const auto w = RandomVector(static_cast<std::size_t>(g.OC) * g.C * 9, 5);
        const auto want = TapChain(g, in, w, nullptr, false);
        // Rows [2, 5) only: tile channels get those rows, leftovers nothing.
        std::vector<float> out(want.size(), -9.0f);
        k.run(g, out.data(), in.data(), w.data(), nullptr, 0, g.OC, false, 2, 5, false);
        for (int o = 0; o < g.OC; ++o)
            for (int y = 0; y < OH; ++y)
                for (int x = 0; x < OW; ++x) {
                    const std::size_t i = o * plane + static_cast<std::size_t>(y) * OW + x;
                    const bool written = o < tiles && y >= 2 && y < 5;
                    ASSERT_EQ(out[i], written ? want[i] : -9.0f) << k.name << " " << o << "," << y;
                }
        // An empty range after normalisation writes nothing.
        std::vector<float> none(want.size(), -9.0f);
        k.run(g, none.data(), in.data(), w.data(), nullptr, 0, g.OC, false, OH, -1, false);
        EXPECT_EQ(none, std::vector<float>(want.size(), -9.0f));
    }
}

TEST(AvxConv3x3, TwoAccumulatedSourcesEqualTheConcatenation) {
    if (!HostRunsAvx2()) GTEST_SKIP() << "AVX2 with FMA not available";
    for (const Kernel& k : Kernels()) {
        if (std::string(k.name) == "Avx2Conv3x3Stride2") continue;
        const int OC = 8, CA = 2, CB = 3, H = 9, W = 35;
        const Geometry whole{CA + CB, OC, H, W, k.stride, 1};
        const Geometry ga{CA, OC, H, W, k.stride, 1}, gb{CB, OC, H, W, k.stride, 1};
        const auto in = RandomVector(static_cast<std::size_t>(CA + CB) * H * W, 6);
        const auto w = RandomVector(static_cast<std::size_t>(OC) * (CA + CB) * 9, 7);
        const auto bias = RandomVector(OC, 8);
        // Split weights per source, [OC][C_source][3][3].
        std::vector<float> wa, wb;
        for (int o = 0; o < OC; ++o) {
            const auto row = w.begin() + static_cast<long>(o) * (CA + CB) * 9;
            wa.insert(wa.end(), row, row + CA * 9);
            wb.insert(wb.end(), row + CA * 9, row + (CA + CB) * 9);
        }
        std::vector<float> out(static_cast<std::size_t>(OC) * whole.OH() * whole.OW(), -9.0f);
        k.run(ga, out.data(), in.data(), wa.data(), bias.data(), 0, OC, false, 0, -1, false);
        k.run(gb, out.data(), in.data() + static_cast<std::size_t>(CA) * H * W, wb.data(), nullptr,
              0, OC, true, 0, -1, true);
        // The second pass adds a chain that starts from zero, so compare within rounding.
        const auto ref = TapChain(whole, in, w, bias.data(), true);
        for (std::size_t i = 0; i < ref.size(); ++i)
            ASSERT_NEAR(out[i], ref[i], 1e-5 * (1 + std::fabs(ref[i]))) << k.name << " " << i;
    }
}

}  // namespace
}  // namespace zizir::detail::kernels
