// Matrix multiply with bias, and accumulating matrix multiply: the AVX-512 or AVX2 row kernels
// when the host allows them, else the portable rows.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "internal.h"
#include "isa_tables.h"
#include "platform_blas.h"
#include "zizir/kernels/kernels.h"

namespace zizir::detail::kernels {

namespace {

// Four-lane float vectors of the compiler (SSE on x86-64, NEON on ARM); unaligned access goes
// through memcpy.
typedef float V4 __attribute__((vector_size(16)));

inline V4 Load(const float* p) {
    V4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void Store(float* p, V4 v) {
    std::memcpy(p, &v, sizeof v);
}

// Adds A * B into rows [i0, i0 + rows) of C. Each element is its start value followed by the K
// products added one at a time in order of k, without fused multiply-add, so the result does
// not depend on how rows are split. Tiles of 4 rows by 8 columns stay in registers while k runs
// through a block of B small enough to stay in cache (blocking k keeps each element's order);
// the remaining rows and columns take the same order one element at a time.
void AccumulateRows(float* C, const float* A, const float* B, int i0, int rows, int N, int K) {
    constexpr int kKBlock = 128;
    constexpr int kNBlock = 128;
    const int n_vec = N - N % 8;
    const int r_vec = rows - rows % 4;
    for (int k0 = 0; k0 < K; k0 += kKBlock) {
        const int k1 = std::min(K, k0 + kKBlock);
        for (int nb = 0; nb < n_vec; nb += kNBlock) {
            const int ne = std::min(n_vec, nb + kNBlock);
            for (int r = 0; r < r_vec; r += 4) {
                const std::int64_t i = i0 + r;
                const float* a0 = A + i * K;
                const float* a1 = a0 + K;
                const float* a2 = a1 + K;
                const float* a3 = a2 + K;
                float* c0 = C + i * N;
                float* c1 = c0 + N;
                float* c2 = c1 + N;
                float* c3 = c2 + N;
                for (int n = nb; n < ne; n += 8) {
                    V4 x00 = Load(c0 + n), x01 = Load(c0 + n + 4);
                    V4 x10 = Load(c1 + n), x11 = Load(c1 + n + 4);
                    V4 x20 = Load(c2 + n), x21 = Load(c2 + n + 4);
                    V4 x30 = Load(c3 + n), x31 = Load(c3 + n + 4);
                    const float* b = B + static_cast<std::int64_t>(k0) * N + n;
                    for (int k = k0; k < k1; ++k, b += N) {
                        const V4 b0 = Load(b), b1 = Load(b + 4);
                        const V4 v0 = V4{} + a0[k], v1 = V4{} + a1[k];
                        const V4 v2 = V4{} + a2[k], v3 = V4{} + a3[k];
                        x00 = x00 + v0 * b0;
                        x01 = x01 + v0 * b1;
                        x10 = x10 + v1 * b0;
                        x11 = x11 + v1 * b1;
                        x20 = x20 + v2 * b0;
                        x21 = x21 + v2 * b1;
                        x30 = x30 + v3 * b0;
                        x31 = x31 + v3 * b1;
                    }
                    Store(c0 + n, x00);
                    Store(c0 + n + 4, x01);
                    Store(c1 + n, x10);
                    Store(c1 + n + 4, x11);
                    Store(c2 + n, x20);
                    Store(c2 + n + 4, x21);
                    Store(c3 + n, x30);
                    Store(c3 + n + 4, x31);
                }
            }
        }
    }
    // Columns past the last full group of 8 in the tiled rows.
    for (int r = 0; r < r_vec; ++r) {
        const std::int64_t i = i0 + r;
        float* c = C + i * N;
        const float* a = A + i * K;
        for (int n = n_vec; n < N; ++n) {
            float d = c[n];
            for (int k = 0; k < K; ++k)
                d = d + a[k] * B[static_cast<std::int64_t>(k) * N + n];
            c[n] = d;
        }
    }
    // Rows past the last full group of 4.
    for (int r = r_vec; r < rows; ++r) {
        const std::int64_t i = i0 + r;
        float* c = C + i * N;
        const float* a = A + i * K;
        for (int k = 0; k < K; ++k) {
            const float* b = B + static_cast<std::int64_t>(k) * N;
            const float v = a[k];
            for (int n = 0; n < N; ++n)
                c[n] = c[n] + v * b[n];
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
    }
    if (K > 0) AccumulateRows(C, A, B, rowBegin, rowEnd - rowBegin, N, K);
}

void ScalarGemmAccumulateRows(float* C, const float* A, const float* B, int rowBegin, int rowEnd,
                              int N, int K) {
    if (rowBegin >= rowEnd || N <= 0 || K <= 0) return;
    AccumulateRows(C, A, B, rowBegin, rowEnd - rowBegin, N, K);
}

}  // namespace

void Gemm(float* c, const float* a, const float* b, const float* bias, int m, int n, int k) {
    const std::int64_t work = static_cast<std::int64_t>(m) * n * k;
    const int p = RequestedParallelism();
    using Rows = void (*)(float*, const float*, const float*, const float*, int, int, int, int);
    const VectorKernels* v = ChosenVectorKernels();
    const Rows rows = v != nullptr ? v->gemm_rows : ScalarOrNeonGemmRows;
    if (work >= 1000000 && m >= 2 * p) {
        internal::ParallelFor(m,
                              [&](int begin, int end) { rows(c, a, b, bias, begin, end, n, k); });
        return;
    }
    rows(c, a, b, bias, 0, m, n, k);
}

void GemmAccumulate(float* c, const float* a, const float* b, int m, int n, int k) {
    const std::int64_t work = static_cast<std::int64_t>(m) * n * k;
    if (m > 0 && n > 0 && k > 0 && c && a && b && AccelerateEnabled(work)) {
        platform::Sgemm(false, m, n, k, 1.0f, a, k, b, n, 1.0f, c, n);
        return;
    }
    if (m <= 0 || n <= 0 || k <= 0 || !c || !a || !b) return;
    using Rows = void (*)(float*, const float*, const float*, int, int, int, int);
    const VectorKernels* v = ChosenVectorKernels();
    const Rows rows = v != nullptr ? v->gemm_accumulate_rows : ScalarGemmAccumulateRows;
    if (work >= 10000000) {
        internal::ParallelFor(m, [&](int begin, int end) { rows(c, a, b, begin, end, n, k); });
        return;
    }
    rows(c, a, b, 0, m, n, k);
}

}  // namespace zizir::detail::kernels
