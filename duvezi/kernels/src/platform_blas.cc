#include "platform_blas.h"

#include <cblas.h>

#include <atomic>
#include <cmath>

namespace zizir::detail::kernels::platform {

namespace {
std::atomic<std::uint64_t> g_sgemm_calls{0};
}  // namespace

void Sgemm(bool transpose_a, int M, int N, int K, float alpha, const float* A, int lda,
           const float* B, int ldb, float beta, float* C, int ldc) {
    g_sgemm_calls.fetch_add(1, std::memory_order_relaxed);
    cblas_sgemm(CblasRowMajor, transpose_a ? CblasTrans : CblasNoTrans, CblasNoTrans, M, N, K,
                alpha, A, lda, B, ldb, beta, C, ldc);
}

std::uint64_t SgemmCallCount() {
    return g_sgemm_calls.load(std::memory_order_relaxed);
}

float MaxV(const float* x, int n) {
    float m = -INFINITY;
    for (int i = 0; i < n; ++i)
        m = x[i] > m ? x[i] : m;
    return m;
}

void VsAdd(const float* x, float s, float* out, int n) {
    for (int i = 0; i < n; ++i)
        out[i] = x[i] + s;
}

void VExp(float* x, int n) {
    for (int i = 0; i < n; ++i)
        x[i] = std::exp(x[i]);
}

float SumV(const float* x, int n) {
    float s = 0.0f;
    for (int i = 0; i < n; ++i)
        s += x[i];
    return s;
}

}  // namespace zizir::detail::kernels::platform
