// Matrix-product row kernels and the packed CTC projection on AVX-512.
#include <cstdlib>

#include "../avx_kernels.h"
#include "../simd_gemm.h"

namespace zizir::detail::kernels {

namespace {
using L = Lanes16;

bool PackedAllowed() {
    static const bool on = std::getenv("ZUZAR_DISABLE_PACKED_GEMM") == nullptr;
    return on;
}
}  // namespace

void Avx512GemmRows(float* C, const float* A, const float* B, const float* bias, int row_begin,
                    int row_end, int N, int K) {
    if (PackedAllowed() && UsePackedGemm(row_end - row_begin, N, K)) {
        PackedGemmRowsBody<L, false>(C, A, B, bias, row_begin, row_end, N, K);
        return;
    }
    GemmRowsBody<L, false>(C, A, B, bias, row_begin, row_end, N, K, true, false);
}

void Avx512GemmAccumulateRows(float* C, const float* A, const float* B, int row_begin, int row_end,
                              int N, int K) {
    if (PackedAllowed() && UsePackedGemm(row_end - row_begin, N, K)) {
        PackedGemmRowsBody<L, true>(C, A, B, nullptr, row_begin, row_end, N, K);
        return;
    }
    // The switches only change the row tiling, never a value.
    static const bool pair_rows = std::getenv("ZUZAR_DISABLE_AVX512_GEMM_ACC2") == nullptr;
    static const bool quad_rows = std::getenv("ZUZAR_DISABLE_AVX512_GEMM_ACC4") == nullptr;
    GemmRowsBody<L, true>(C, A, B, nullptr, row_begin, row_end, N, K, pair_rows, quad_rows);
}

void Avx512GemmPacked32(float* C, const float* A, const float* Bp, const float* bias, int M, int N,
                        int K, int* labels, float* maxes, float* sums) {
    GemmPacked32Body<L>(C, A, Bp, bias, M, N, K, labels, maxes, sums);
}

}  // namespace zizir::detail::kernels

namespace zizir::detail::kernels {

void Avx512GemmPanelLdb(float* C, const float* A, const float* B, const float* bias, int M, int Nc,
                        int K, int ldb) {
    if (C == nullptr || A == nullptr || B == nullptr || M < 1 || Nc < 1 || K < 1 || ldb < Nc)
        return;
    // One chain per element: bias (or 0), then A[m][k] * B[k][n] for ascending k, fused; the
    // single columns keep that order too, so a column has the same bits in a block or alone.
    auto column = [&](int m, int n) {
        const float* a = A + static_cast<long>(m) * K;
        float s = bias != nullptr ? bias[n] : 0.0f;
        for (int k = 0; k < K; ++k)
            s = Fmaf(a[k], B[static_cast<long>(k) * ldb + n], s);
        C[static_cast<long>(m) * Nc + n] = s;
    };
    int m = 0;
    for (; m + 8 <= M; m += 8) {
        const float* a = A + static_cast<long>(m) * K;
        int c = 0;
        for (; c + 16 <= Nc; c += 16) {
            const __m512 start = bias != nullptr ? _mm512_loadu_ps(bias + c) : _mm512_setzero_ps();
            __m512 acc[8];
            for (int r = 0; r < 8; ++r)
                acc[r] = start;
            for (int k = 0; k < K; ++k) {
                const __m512 b = _mm512_loadu_ps(B + static_cast<long>(k) * ldb + c);
                for (int r = 0; r < 8; ++r)
                    acc[r] =
                        _mm512_fmadd_ps(_mm512_set1_ps(a[static_cast<long>(r) * K + k]), b, acc[r]);
            }
            for (int r = 0; r < 8; ++r)
                _mm512_storeu_ps(C + static_cast<long>(m + r) * Nc + c, acc[r]);
        }
        for (; c < Nc; ++c) {
            for (int r = 0; r < 8; ++r)
                column(m + r, c);
        }
    }
    for (; m < M; ++m) {
        const float* a = A + static_cast<long>(m) * K;
        int c = 0;
        for (; c + 16 <= Nc; c += 16) {
            __m512 acc = bias != nullptr ? _mm512_loadu_ps(bias + c) : _mm512_setzero_ps();
            for (int k = 0; k < K; ++k)
                acc = _mm512_fmadd_ps(_mm512_set1_ps(a[k]),
                                      _mm512_loadu_ps(B + static_cast<long>(k) * ldb + c), acc);
            _mm512_storeu_ps(C + static_cast<long>(m) * Nc + c, acc);
        }
        for (; c < Nc; ++c)
            column(m, c);
    }
}

}  // namespace zizir::detail::kernels
