// The AVX2 and AVX-512 1x1 convolution tiles against the ascending fused chain every output is
// defined by: bit for bit on planes of two pixels or more, within rounding on single pixels.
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
using testing::HostRunsAvx512;

enum class Form { Plain, Add, AddRelu, Relu };

// bias + sum_i W[o][i] in[i][p], ascending, one fused step each; then residual, then ReLU.
std::vector<float> ChainReference(Form form, const std::vector<float>& in,
                                  const std::vector<float>& W, const float* bias,
                                  const std::vector<float>& res, int Cout, int Cin,
                                  std::size_t pixels) {
    std::vector<float> out(static_cast<std::size_t>(Cout) * pixels);
    for (int o = 0; o < Cout; ++o) {
        for (std::size_t p = 0; p < pixels; ++p) {
            float s = bias ? bias[o] : 0.0f;
            for (int i = 0; i < Cin; ++i)
                s = std::fma(W[static_cast<std::size_t>(o) * Cin + i], in[i * pixels + p], s);
            if (form == Form::Add || form == Form::AddRelu) s += res[o * pixels + p];
            if (form == Form::AddRelu || form == Form::Relu) s = s > 0.0f ? s : 0.0f;
            out[o * pixels + p] = s;
        }
    }
    return out;
}

struct Kernel {
    const char* name;
    Form form;
    bool avx512;
    // Computes the output channels [a, e) of the whole plane.
    std::function<void(float*, const float*, const float*, const float*, const float*, int, int,
                       int, unsigned long)>
        run;
};

std::vector<Kernel> Kernels() {
    using R = const float*;
    return {
        {"Avx2PointwiseConv4", Form::Plain, false,
         [](float* o, R x, R w, R b, R, int a, int e, int ci, unsigned long p) {
             Avx2PointwiseConv4(o, x, w, b, a, e, ci, p, 0, 0);
         }},
        {"Avx2PointwiseConvAdd4", Form::Add, false,
         [](float* o, R x, R w, R b, R r, int a, int e, int ci, unsigned long p) {
             Avx2PointwiseConvAdd4(o, x, w, b, r, a, e, ci, p);
         }},
        {"Avx2PointwiseConvAddRelu4", Form::AddRelu, false,
         [](float* o, R x, R w, R b, R r, int a, int e, int ci, unsigned long p) {
             Avx2PointwiseConvAddRelu4(o, x, w, b, r, a, e, ci, p);
         }},
        {"Avx512PointwiseConv4", Form::Plain, true,
         [](float* o, R x, R w, R b, R, int a, int e, int ci, unsigned long p) {
             Avx512PointwiseConv4(o, x, w, b, a, e, ci, p);
         }},
        {"Avx512PointwiseConv8", Form::Plain, true,
         [](float* o, R x, R w, R b, R, int a, int e, int ci, unsigned long p) {
             Avx512PointwiseConv8(o, x, w, b, a, e, ci, p);
         }},
        {"Avx512PointwiseConv16", Form::Plain, true,
         [](float* o, R x, R w, R b, R, int a, int e, int ci, unsigned long p) {
             Avx512PointwiseConv16(o, x, w, b, a, e, ci, p);
         }},
        {"Avx512PointwiseConvRelu4", Form::Relu, true,
         [](float* o, R x, R w, R b, R, int a, int e, int ci, unsigned long p) {
             Avx512PointwiseConvRelu4(o, x, w, b, a, e, ci, p);
         }},
        {"Avx512PointwiseConvRelu8", Form::Relu, true,
         [](float* o, R x, R w, R b, R, int a, int e, int ci, unsigned long p) {
             Avx512PointwiseConvRelu8(o, x, w, b, a, e, ci, p);
         }},
        {"Avx512PointwiseConvAdd4", Form::Add, true,
         [](float* o, R x, R w, R b, R r, int a, int e, int ci, unsigned long p) {
             Avx512PointwiseConvAdd4(o, x, w, b, r, a, e, ci, p);
         }},
        {"Avx512PointwiseConvAdd8", Form::Add, true,
         [](float* o, R x, R w, R b, R r, int a, int e, int ci, unsigned long p) {
             Avx512PointwiseConvAdd8(o, x, w, b, r, a, e, ci, p);
         }},
        {"Avx512PointwiseConvAddRelu4", Form::AddRelu, true,
         [](float* o, R x, R w, R b, R r, int a, int e, int ci, unsigned long p) {
             Avx512PointwiseConvAddRelu4(o, x, w, b, r, a, e, ci, p);
         }},
        {"Avx512PointwiseConvAddRelu8", Form::AddRelu, true,
         [](float* o, R x, R w, R b, R r, int a, int e, int ci, unsigned long p) {
             Avx512PointwiseConvAddRelu8(o, x, w, b, r, a, e, ci, p);
         }},
    };
}

struct Shape {
    int Cout, Cin;
    std::size_t pixels;
};
// Channel counts around the tiles of 4, 8 and 16; planes around 8, 16, 24, 32 and 64 pixels;
// single-pixel planes below and above the vector-sum thresholds; no input channels at all.
constexpr Shape kShapes[] = {
    {1, 1, 1},   {3, 5, 7},   {5, 16, 1}, {4, 40, 1},   {1, 33, 1},    {7, 33, 64},  {9, 3, 100},
    {17, 8, 33}, {33, 0, 20}, {2, 0, 1},  {16, 24, 71}, {24, 19, 130}, {40, 12, 17}, {12, 7, 2},
};

TEST(AvxPointwise, TilesMatchTheAscendingFusedChain) {
    for (const Kernel& k : Kernels()) {
        if (k.avx512 ? !HostRunsAvx512() : !HostRunsAvx2()) continue;
        for (const Shape& s : kShapes) {
            const std::size_t P = s.pixels;
            const auto in = RandomVector(static_cast<std::size_t>(s.Cin) * P, 1, -2.0f, 2.0f);
            const auto W = RandomVector(static_cast<std::size_t>(s.Cout) * s.Cin, 2, -1.0f, 1.0f);
            const auto bias = RandomVector(s.Cout, 3, -0.5f, 0.5f);
            const auto res = RandomVector(static_cast<std::size_t>(s.Cout) * P, 4, -1.0f, 1.0f);
            for (const float* b : {bias.data(), static_cast<const float*>(nullptr)}) {
                const auto want = ChainReference(k.form, in, W, b, res, s.Cout, s.Cin, P);
                // Whole range, then the same channels split at an odd boundary.
                std::vector<float> whole(want.size(), -99.0f), split(want.size(), -99.0f);
                k.run(whole.data(), in.data(), W.data(), b, res.data(), 0, s.Cout, s.Cin, P);
                const int mid = s.Cout / 2 + 1 < s.Cout ? s.Cout / 2 + 1 : s.Cout;
                k.run(split.data(), in.data(), W.data(), b, res.data(), 0, mid, s.Cin, P);
                k.run(split.data(), in.data(), W.data(), b, res.data(), mid, s.Cout, s.Cin, P);
                const std::string what = std::string(k.name) + " " + std::to_string(s.Cout) + "x"
                                         + std::to_string(s.Cin) + "x" + std::to_string(P)
                                         + (b ? "" : " no bias");
                for (std::size_t i = 0; i < want.size(); ++i) {
                    if (P == 1) {
                        // Single pixels sum over the input channels in lanes.
                        ASSERT_NEAR(whole[i], want[i], 1e-5 * (1 + s.Cin)) << what;
                    } else {
                        ASSERT_EQ(whole[i], want[i]) << what << " at " << i;
                    }
                    // Which pass computes a single pixel decides its summation order there.
                    if (P > 1) {
                        ASSERT_EQ(split[i], whole[i]) << what << " split at " << i;
                    }
                }
            }
        }
    }
}

TEST(AvxPointwise, PixelRangesWriteOnlyTheirPixels) {
    const int Cout = 6, Cin = 5;
    const std::size_t P = 64;
    const auto in = RandomVector(Cin * P, 7);
    const auto W = RandomVector(Cout * Cin, 8);
    const auto bias = RandomVector(Cout, 9);
    const auto want = ChainReference(Form::Plain, in, W, bias.data(), {}, Cout, Cin, P);
    struct Range {
        unsigned long first, end, expect_first, expect_end;
    };
    // End 0 or beyond the plane means the end of the plane; a first pixel at or past the end
    // writes nothing.
    const Range ranges[] = {{3, 40, 3, 40}, {0, 0, 0, 64}, {9, 1000, 9, 64},
                            {64, 64, 0, 0}, {70, 0, 0, 0}, {13, 14, 13, 14}};
    struct Ranged {
        const char* name;
        bool avx512;
        std::function<void(float*, unsigned long, unsigned long)> run;
    };
    const Ranged kernels[] = {
        {"Avx2PointwiseConv4", false,
         [&](float* o, unsigned long a, unsigned long e) {
             Avx2PointwiseConv4(o, in.data(), W.data(), bias.data(), 0, Cout, Cin, P, a, e);
         }},
        {"Avx512PointwiseConv16Range", true,
         [&](float* o, unsigned long a, unsigned long e) {
             Avx512PointwiseConv16Range(o, in.data(), W.data(), bias.data(), 0, Cout, Cin, P, a,
                                        e == 0 ? P : e);
         }},
    };
    for (const Ranged& k : kernels) {
        if (k.avx512 ? !HostRunsAvx512() : !HostRunsAvx2()) continue;
        for (const Range& r : ranges) {
            std::vector<float> out(want.size(), -99.0f);
            k.run(out.data(), r.first, r.end);
            for (int o = 0; o < Cout; ++o) {
                for (std::size_t p = 0; p < P; ++p) {
                    const bool inside = p >= r.expect_first && p < r.expect_end;
                    ASSERT_EQ(out[o * P + p], inside ? want[o * P + p] : -99.0f)
                        << k.name << " [" << r.first << ", " << r.end << ") pixel " << p;
                }
            }
        }
    }
}

TEST(AvxPointwise, TileRulesFollowTheirShapeTable) {
    struct Case {
        int Cout, Cin;
        std::uint64_t pixels;
        bool p16, p8, relu8;
    };
    const Case cases[] = {
        {40, 64, 3000, true, true, true},     // wide input on a large plane
        {48, 32, 1600, true, true, false},    // 1536-pixel rule
        {256, 256, 100, false, true, false},  // wide channels on a small plane
        {16, 16, 2048, true, false, false},  {16, 16, 2047, false, false, false},
        {32, 24, 512, false, true, false},   {31, 24, 512, false, false, false},
        {64, 16, 4096, true, true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UseAvx512Pointwise16(c.Cout, c.Cin, c.pixels), c.p16) << c.Cout << " " << c.Cin;
        EXPECT_EQ(UseAvx512Pointwise8(c.Cout, c.Cin, c.pixels), c.p8) << c.Cout << " " << c.Cin;
        EXPECT_EQ(UseAvx512PointwiseRelu8(c.Cout, c.Cin, c.pixels), c.relu8) << c.Cout;
    }
}

}  // namespace
}  // namespace zizir::detail::kernels
