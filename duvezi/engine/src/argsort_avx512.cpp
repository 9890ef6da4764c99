// AVX-512 argsort of doubles: vector scans for NaN and order, then a quicksort whose
// partition compares eight keys at a time and compresses them (and their indices) into
// the two sides.
#include <immintrin.h>

#include "argsort_simd_common.hpp"
#include "zizir/detail/numerics.hpp"

namespace zizir::detail {
namespace {

std::size_t PartitionAvx512(double* keys, std::uint64_t* idx, std::size_t n, double pivot,
                            bool inclusive, simd_sort::Buffers& b) {
    std::size_t nl = 0, nr = 0, i = 0;
    const __m512d p = _mm512_set1_pd(pivot);
    for (; i + 8 <= n; i += 8) {
        const __m512d v = _mm512_loadu_pd(keys + i);
        const __m512i x = _mm512_loadu_si512(idx + i);
        const __mmask8 m =
            inclusive ? _mm512_cmp_pd_mask(v, p, _CMP_LE_OQ) : _mm512_cmp_pd_mask(v, p, _CMP_LT_OQ);
        const __mmask8 r = static_cast<__mmask8>(~m);
        _mm512_mask_compressstoreu_pd(b.left_k.data() + nl, m, v);
        _mm512_mask_compressstoreu_epi64(b.left_i.data() + nl, m, x);
        _mm512_mask_compressstoreu_pd(b.right_k.data() + nr, r, v);
        _mm512_mask_compressstoreu_epi64(b.right_i.data() + nr, r, x);
        const int cnt = __builtin_popcount(static_cast<unsigned>(m));
        nl += static_cast<std::size_t>(cnt);
        nr += static_cast<std::size_t>(8 - cnt);
    }
    simd_sort::PartitionTail(keys, idx, i, n, pivot, inclusive, b, nl, nr);
    return simd_sort::PartitionWriteBack(keys, idx, b, nl, nr);
}

}  // namespace

void NumpyArgsortAvx512(const double* k, std::size_t n, std::uint64_t* out) {
    if (n < 2) return;
    std::size_t i = 0;
    bool nan = false;
    for (; i + 8 <= n && !nan; i += 8) {
        const __m512d v = _mm512_loadu_pd(k + i);
        nan = _mm512_cmp_pd_mask(v, v, _CMP_UNORD_Q) != 0;
    }
    for (; i < n && !nan; ++i)
        nan = simd_sort::IsNan(k[i]);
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
    simd_sort::QuickSort(k, n, out, &PartitionAvx512);
}

}  // namespace zizir::detail
