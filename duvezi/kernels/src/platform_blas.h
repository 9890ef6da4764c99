// The platform BLAS and vector routines the large products are handed to. On this platform the
// matrix product is OpenBLAS's cblas_sgemm; the small vector helpers are plain loops.
#pragma once

#include <cstdint>

namespace zizir::detail::kernels::platform {

// Row-major single-precision C = alpha * op(A) * B + beta * C, op(A) = A or its transpose.
void Sgemm(bool transpose_a, int M, int N, int K, float alpha, const float* A, int lda,
           const float* B, int ldb, float beta, float* C, int ldc);

// Number of Sgemm calls made by this process so far (lets tests see which path ran).
std::uint64_t SgemmCallCount();

// Largest of x[0..n).
float MaxV(const float* x, int n);

}  // namespace zizir::detail::kernels::platform
