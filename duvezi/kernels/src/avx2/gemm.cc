// Matrix-product row kernels and the packed CTC projection on AVX2.
#include <cstdlib>

#include "../avx_kernels.h"
#include "../simd_gemm.h"

namespace zizir::detail::kernels {

namespace {
using L = Lanes8;

bool PackedAllowed() {
    static const bool on = std::getenv("ZUZAR_DISABLE_PACKED_GEMM") == nullptr;
    return on;
}
}  // namespace

void Avx2GemmRows(float* C, const float* A, const float* B, const float* bias, int row_begin,
                  int row_end, int N, int K) {
    if (PackedAllowed() && UsePackedGemm(row_end - row_begin, N, K)) {
        PackedGemmRowsBody<L, false>(C, A, B, bias, row_begin, row_end, N, K);
        return;
    }
    GemmRowsBody<L, false>(C, A, B, bias, row_begin, row_end, N, K, true, false);
}

void Avx2GemmAccumulateRows(float* C, const float* A, const float* B, int row_begin, int row_end,
                            int N, int K) {
    if (PackedAllowed() && UsePackedGemm(row_end - row_begin, N, K)) {
        PackedGemmRowsBody<L, true>(C, A, B, nullptr, row_begin, row_end, N, K);
        return;
    }
    // The switches only change the row tiling, never a value.
    static const bool pair_rows = std::getenv("ZUZAR_DISABLE_AVX2_GEMM_ACC2") == nullptr;
    static const bool six_rows = std::getenv("ZUZAR_DISABLE_AVX2_GEMM_ACC6") == nullptr;
    GemmRowsBody<L, true>(C, A, B, nullptr, row_begin, row_end, N, K, pair_rows, six_rows);
}

void Avx2GemmPacked32(float* C, const float* A, const float* Bp, const float* bias, int M, int N,
                      int K, int* labels, float* maxes, float* sums) {
    GemmPacked32Body<L>(C, A, Bp, bias, M, N, K, labels, maxes, sums);
}

}  // namespace zizir::detail::kernels
