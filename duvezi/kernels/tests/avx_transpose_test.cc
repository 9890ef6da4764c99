// The AVX2 and AVX-512 2x2 stride-2 transposed convolution against the fused chain of every
// output (bias, then one fused multiply-add per input channel in order), bit for bit, over
// channel and row ranges that leave the rest of the output alone.
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "isa_tables_test_support.h"
#include "reference.h"

namespace zizir::detail::kernels {
namespace {

using testing::RandomVector;

class AvxTranspose : public testing::PerIsaTable {};

TEST_P(AvxTranspose, RangesMatchTheFusedChain) {
    struct Case {
        int Cin, Cout, H, W, c0, c1, r0, r1;
        bool relu;
    };
    // Widths around one vector and with a tail, a channel range ending in a partial group of
    // four, single rows and one input channel.
    const Case cases[] = {
        {3, 7, 5, 37, 1, 7, 1, 4, false}, {1, 4, 2, 16, 0, 4, 0, 2, true},
        {5, 2, 3, 8, 1, 2, 2, 3, true},   {16, 9, 4, 33, 0, 9, 0, 4, false},
        {2, 5, 1, 1, 0, 5, 0, 1, true},
    };
    for (const Case& c : cases) {
        const auto in = RandomVector(static_cast<std::size_t>(c.Cin) * c.H * c.W, 31);
        const auto w = RandomVector(static_cast<std::size_t>(c.Cin) * c.Cout * 4, 32);
        const auto bias = RandomVector(c.Cout, 33);
        const std::size_t plane = 4 * static_cast<std::size_t>(c.H) * c.W;
        std::vector<float> out(c.Cout * plane + 3, -9.0f);
        k().conv_transpose2x2(out.data(), in.data(), w.data(), bias.data(), c.c0, c.c1, c.Cin,
                              c.Cout, c.H, c.W, c.r0, c.r1, c.relu);
        for (int co = 0; co < c.Cout; ++co) {
            for (int y = 0; y < 2 * c.H; ++y) {
                for (int x = 0; x < 2 * c.W; ++x) {
                    const std::size_t i = co * plane + static_cast<std::size_t>(y) * 2 * c.W + x;
                    const bool inside = co >= c.c0 && co < c.c1 && y / 2 >= c.r0 && y / 2 < c.r1;
                    if (!inside) {
                        ASSERT_EQ(out[i], -9.0f) << co << "," << y << "," << x;
                        continue;
                    }
                    float v = bias[co];
                    for (int ci = 0; ci < c.Cin; ++ci) {
                        v = std::fma(
                            in[(static_cast<std::size_t>(ci) * c.H + y / 2) * c.W + x / 2],
                            w[((static_cast<std::size_t>(ci) * c.Cout + co) * 2 + y % 2) * 2
                              + x % 2],
                            v);
                    }
                    if (c.relu && !(v > 0.0f)) v = 0.0f;
                    ASSERT_EQ(out[i], v) << co << "," << y << "," << x;
                }
            }
        }
        for (std::size_t i = c.Cout * plane; i < out.size(); ++i)
            ASSERT_EQ(out[i], -9.0f) << "wrote past the end";
    }
}

ZZ_PER_ISA_TABLE(AvxTranspose);

}  // namespace
}  // namespace zizir::detail::kernels
