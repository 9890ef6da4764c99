// Numerically stable softmax of each row, in place.
#include <cfloat>
#include <cmath>
#include <cstddef>

#include "internal.h"
#include "zizir/kernels/kernels.h"

namespace zizir::detail::kernels {

namespace {

void SoftmaxRow(float* x, std::size_t n) {
    float m = -FLT_MAX;
    for (std::size_t j = 0; j < n; ++j)
        m = (m > x[j]) ? m : x[j];
    float s = 0.0f;
    for (std::size_t j = 0; j < n; ++j) {
        const float e = std::exp(x[j] - m);
        x[j] = e;
        s += e;
    }
    const float q = 1.0f / s;
    for (std::size_t j = 0; j < n; ++j)
        x[j] = x[j] * q;
}

}  // namespace

void SoftmaxRowsInplace(float* data, std::size_t rows, std::size_t cols) {
    if (data == nullptr || rows == 0 || cols == 0) return;
    auto run = [&](std::size_t r0, std::size_t r1) {
        for (std::size_t r = r0; r < r1; ++r)
            SoftmaxRow(data + r * cols, cols);
    };
    if (rows >= 2 && rows * cols >= 65536 && rows <= 0x7fffffffu) {
        internal::ParallelFor(static_cast<int>(rows), [&](int b, int e) { run(b, e); });
    } else {
        run(0, rows);
    }
}

}  // namespace zizir::detail::kernels
