// AVX-512 argsort of doubles: vector NaN and order scans, then the index sort.
#include <immintrin.h>

#include "argsort_simd_common.hpp"
#include "zizir/detail/numerics.hpp"

namespace zizir::detail {

void NumpyArgsortAvx512(const double* k, std::size_t n, std::uint64_t* out) {
    if (n < 2) return;
    std::size_t i = 0;
    bool nan = false;
    for (; i + 8 <= n && !nan; i += 8) {
        const __m512d v = _mm512_loadu_pd(k + i);
        nan = _mm512_cmp_pd_mask(v, v, _CMP_UNORD_Q) != 0;
    }
    for (; i < n && !nan; ++i)
        nan = std::isnan(k[i]);
    if (nan) {
        simd_sort::SortWithNan(k, n, out);
        return;
    }
    bool ascending = true;
    i = 0;
    for (; i + 9 <= n && ascending; i += 8) {
        const __m512d a = _mm512_loadu_pd(k + i);
        const __m512d b = _mm512_loadu_pd(k + i + 1);
        ascending = _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ) == 0;
    }
    for (; i + 1 < n && ascending; ++i)
        ascending = !(k[i] > k[i + 1]);
    if (ascending) return;
    simd_sort::SortNumbers(k, n, out);
}

}  // namespace zizir::detail
