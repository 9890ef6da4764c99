#include "platform_blas.h"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>

#include "internal.h"
#include "zizir/kernels/kernels.h"

namespace zizir::detail::kernels::platform {

namespace {
std::atomic<std::uint64_t> g_sgemm_calls{0};
}  // namespace

// OpenBLAS runs single-threaded: the kernels call it from inside pool jobs, where its own
// threads would compete with ours. Large products are split over the kernel pools here instead,
// which also honours the callers' inner-parallelism caps and runs inline on pool workers.
void Sgemm(bool transpose_a, int M, int N, int K, float alpha, const float* A, int lda,
           const float* B, int ldb, float beta, float* C, int ldc) {
    static std::once_flag single_threaded;
    std::call_once(single_threaded, [] { openblas_set_num_threads(1); });
    g_sgemm_calls.fetch_add(1, std::memory_order_relaxed);
    const CBLAS_TRANSPOSE ta = transpose_a ? CblasTrans : CblasNoTrans;
    const std::int64_t work = static_cast<std::int64_t>(M) * N * K;
    constexpr int kMinSlice = 32;
    const int split_dim = std::max(M, N);
    const int slices =
        std::min<std::int64_t>({static_cast<std::int64_t>(RequestedParallelism()) * 2,
                                split_dim / kMinSlice, work / (1 << 18)});
    if (slices < 2 || internal::OnPoolWorker()) {
        cblas_sgemm(CblasRowMajor, ta, CblasNoTrans, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
        return;
    }
    const int step = (split_dim + slices - 1) / slices;
    internal::ParallelFor(slices, [&](int s0, int s1) {
        const int lo = s0 * step;
        const int hi = std::min(split_dim, s1 * step);
        if (lo >= hi) return;
        if (M >= N) {
            // Rows lo..hi of op(A) and of C.
            const float* a = transpose_a ? A + lo : A + static_cast<std::int64_t>(lo) * lda;
            cblas_sgemm(CblasRowMajor, ta, CblasNoTrans, hi - lo, N, K, alpha, a, lda, B, ldb, beta,
                        C + static_cast<std::int64_t>(lo) * ldc, ldc);
        } else {
            // Columns lo..hi of B and of C.
            cblas_sgemm(CblasRowMajor, ta, CblasNoTrans, M, hi - lo, K, alpha, A, lda, B + lo, ldb,
                        beta, C + lo, ldc);
        }
    });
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

}  // namespace zizir::detail::kernels::platform
