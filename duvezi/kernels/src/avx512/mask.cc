// Detector mask threshold on AVX-512: sixteen comparisons per step, the mask register expanded
// to bytes.
#include <immintrin.h>

#include "../avx_kernels.h"

namespace zizir::detail::kernels {

void Avx512ThresholdRows(unsigned char* mask, const float* prob, int W, int row_begin, int row_end,
                         float threshold) {
    if (row_begin >= row_end) return;
    const long first = static_cast<long>(row_begin) * W;
    const long end = static_cast<long>(row_end) * W;
    const __m512 t = _mm512_set1_ps(threshold);
    const __m128i ones = _mm_set1_epi8(1);
    long i = first;
    for (; i + 16 <= end; i += 16) {
        const __mmask16 gt = _mm512_cmp_ps_mask(_mm512_loadu_ps(prob + i), t, _CMP_GT_OQ);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(mask + i), _mm_maskz_mov_epi8(gt, ones));
    }
    for (; i < end; ++i)
        mask[i] = prob[i] > threshold ? 1 : 0;
}

}  // namespace zizir::detail::kernels
