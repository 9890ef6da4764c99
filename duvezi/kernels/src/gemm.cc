// Matrix multiply with bias, and accumulating matrix multiply.
#include <cstdint>
#include <cstring>

#include "internal.h"
#include "platform_blas.h"
#include "zizir/kernels/kernels.h"

namespace zizir::detail::kernels {

namespace {

// Each element is its start value followed by the K products added one at a time in order of
// k, without fused multiply-add, so the result does not depend on how rows are split.
void AccumulateRow(float* c, const float* a, const float* B, int N, int K) {
    for (int k = 0; k < K; ++k) {
        const float av = a[k];
        const float* b = B + static_cast<std::int64_t>(k) * N;
        int n = 0;
        for (; n + 8 <= N; n += 8) {
            for (int j = 0; j < 8; ++j) {
                const float p = av * b[n + j];
                c[n + j] = c[n + j] + p;
            }
        }
        for (; n < N; ++n) {
            const float p = av * b[n];
            c[n] = c[n] + p;
        }
    }
}

void ScalarOrNeonGemmRows(float* C, const float* A, const float* B, const float* bias, int rowBegin,
                          int rowEnd, int N, int K) {
    if (rowBegin >= rowEnd || N <= 0) return;
    for (int i = rowBegin; i < rowEnd; ++i) {
        float* c = C + static_cast<std::int64_t>(i) * N;
        if (bias != nullptr) {
            std::memcpy(c, bias, sizeof(float) * static_cast<std::size_t>(N));
        } else {
            std::memset(c, 0, sizeof(float) * static_cast<std::size_t>(N));
        }
        if (K > 0) AccumulateRow(c, A + static_cast<std::int64_t>(i) * K, B, N, K);
    }
}

void ScalarGemmAccumulateRows(float* C, const float* A, const float* B, int rowBegin, int rowEnd,
                              int N, int K) {
    if (rowBegin >= rowEnd || N <= 0 || K <= 0) return;
    for (int i = rowBegin; i < rowEnd; ++i) {
        AccumulateRow(C + static_cast<std::int64_t>(i) * N, A + static_cast<std::int64_t>(i) * K, B,
                      N, K);
    }
}

}  // namespace

void Gemm(float* c, const float* a, const float* b, const float* bias, int m, int n, int k) {
    const std::int64_t work = static_cast<std::int64_t>(m) * n * k;
    const int p = RequestedParallelism();
    if (work >= 1000000 && m >= 2 * p) {
        internal::ParallelFor(
            m, [&](int begin, int end) { ScalarOrNeonGemmRows(c, a, b, bias, begin, end, n, k); });
        return;
    }
    ScalarOrNeonGemmRows(c, a, b, bias, 0, m, n, k);
}

void GemmAccumulate(float* c, const float* a, const float* b, int m, int n, int k) {
    const std::int64_t work = static_cast<std::int64_t>(m) * n * k;
    if (m > 0 && n > 0 && k > 0 && c && a && b && AccelerateEnabled(work)) {
        platform::Sgemm(false, m, n, k, 1.0f, a, k, b, n, 1.0f, c, n);
        return;
    }
    if (m <= 0 || n <= 0 || k <= 0) return;
    if (work >= 10000000) {
        internal::ParallelFor(
            m, [&](int begin, int end) { ScalarGemmAccumulateRows(c, a, b, begin, end, n, k); });
        return;
    }
    ScalarGemmAccumulateRows(c, a, b, 0, m, n, k);
}

}  // namespace zizir::detail::kernels
