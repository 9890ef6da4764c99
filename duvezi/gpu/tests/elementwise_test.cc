#include "gpu_test_util.h"

namespace zizir::detail::testing {
namespace {

using kernels::BinaryOp;

class ElementwiseTest : public GpuTest {};

TEST_F(ElementwiseTest, BinaryInplaceMatchesPlainLoopForEveryOperation) {
    for (std::size_t n : {1u, 3u, 1023u, 1025u, 4099u}) {
        for (int op = 0; op < 4; ++op) {
            auto x = Random(n, 1 + op), y = Random(n, 7 + op, 0.5f, 2.0f);
            auto sx = Put(x), sy = Put(y);
            ASSERT_TRUE(arena.BinaryInplace(sx, sy, static_cast<BinaryOp>(op)));
            std::vector<float> want(n);
            for (std::size_t i = 0; i < n; ++i)
                want[i] = op == 0   ? x[i] + y[i]
                          : op == 1 ? x[i] - y[i]
                          : op == 2 ? x[i] * y[i]
                                    : x[i] / y[i];
            EXPECT_TRUE(Near(Get(sx, n), want, 0.0f)) << "n=" << n << " op=" << op;
            arena.Release(sx);
            arena.Release(sy);
        }
    }
}

}  // namespace
}  // namespace zizir::detail::testing
