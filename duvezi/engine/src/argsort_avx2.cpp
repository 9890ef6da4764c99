// AVX2 argsort of doubles: vector NaN and order scans, then the index sort.
#include <immintrin.h>

#include "argsort_simd_common.hpp"
#include "zizir/detail/numerics.hpp"

namespace zizir::detail {

void NumpyArgsortAvx2(const double* k, std::size_t n, std::uint64_t* out) {
    if (n < 2) return;
    std::size_t i = 0;
    bool nan = false;
    for (; i + 4 <= n && !nan; i += 4) {
        const __m256d v = _mm256_loadu_pd(k + i);
        nan = _mm256_movemask_pd(_mm256_cmp_pd(v, v, _CMP_UNORD_Q)) != 0;
    }
    for (; i < n && !nan; ++i)
        nan = std::isnan(k[i]);
    if (nan) {
        simd_sort::SortWithNan(k, n, out);
        return;
    }
    bool ascending = true;
    i = 0;
    for (; i + 5 <= n && ascending; i += 4) {
        const __m256d a = _mm256_loadu_pd(k + i);
        const __m256d b = _mm256_loadu_pd(k + i + 1);
        ascending = _mm256_movemask_pd(_mm256_cmp_pd(a, b, _CMP_GT_OQ)) == 0;
    }
    for (; i + 1 < n && ascending; ++i)
        ascending = !(k[i] > k[i + 1]);
    if (ascending) return;
    simd_sort::SortNumbers(k, n, out);
}

}  // namespace zizir::detail
