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
