// AVX2 argsort of doubles: vector scans for NaN and order, then a quicksort whose
// partition compares and packs four keys (and their indices) at a time.
#include <immintrin.h>

#include "argsort_simd_common.hpp"
#include "zizir/detail/numerics.hpp"

namespace zizir::detail {
namespace {

// For each 4-bit selection, the 32-bit lane order that packs the selected doubles first
// (a plain array: no library type may be built with this file's instruction set).
struct PackTable {
    int lanes[16][8];
};
constexpr PackTable MakePackTable() {
    PackTable t{};
    for (int m = 0; m < 16; ++m) {
        int pos = 0;
        for (int e = 0; e < 4; ++e) {
            if (m & (1 << e)) {
                t.lanes[m][pos++] = 2 * e;
                t.lanes[m][pos++] = 2 * e + 1;
            }
        }
        for (int e = 0; e < 4; ++e) {
            if (!(m & (1 << e))) {
                t.lanes[m][pos++] = 2 * e;
                t.lanes[m][pos++] = 2 * e + 1;
            }
        }
    }
    return t;
}
constexpr PackTable kPack = MakePackTable();

std::size_t PartitionAvx2(double* keys, std::uint64_t* idx, std::size_t n, double pivot,
                          bool inclusive, simd_sort::Buffers& b) {
    std::size_t nl = 0, nr = 0, i = 0;
    const __m256d p = _mm256_set1_pd(pivot);
    for (; i + 4 <= n; i += 4) {
        const __m256d v = _mm256_loadu_pd(keys + i);
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(idx + i));
        const __m256d c =
            inclusive ? _mm256_cmp_pd(v, p, _CMP_LE_OQ) : _mm256_cmp_pd(v, p, _CMP_LT_OQ);
        const int m = _mm256_movemask_pd(c);
        const int cnt = __builtin_popcount(static_cast<unsigned>(m));
        // Pack the selected entries to the front for the left side and the others to the
        // front for the right side; each store writes four lanes, of which only the packed
        // ones count (the rest is overwritten by the next store or never read).
        const __m256i pl = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kPack.lanes[m]));
        const __m256i pr =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kPack.lanes[(~m) & 15]));
        const __m256 vf = _mm256_castpd_ps(v);
        _mm256_storeu_pd(b.left_k.data() + nl, _mm256_castps_pd(_mm256_permutevar8x32_ps(vf, pl)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(b.left_i.data() + nl),
                            _mm256_permutevar8x32_epi32(x, pl));
        _mm256_storeu_pd(b.right_k.data() + nr, _mm256_castps_pd(_mm256_permutevar8x32_ps(vf, pr)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(b.right_i.data() + nr),
                            _mm256_permutevar8x32_epi32(x, pr));
        nl += static_cast<std::size_t>(cnt);
        nr += static_cast<std::size_t>(4 - cnt);
    }
    simd_sort::PartitionTail(keys, idx, i, n, pivot, inclusive, b, nl, nr);
    return simd_sort::PartitionWriteBack(keys, idx, b, nl, nr);
}

}  // namespace

void NumpyArgsortAvx2(const double* k, std::size_t n, std::uint64_t* out) {
    if (n < 2) return;
    std::size_t i = 0;
    bool nan = false;
    for (; i + 4 <= n && !nan; i += 4) {
        const __m256d v = _mm256_loadu_pd(k + i);
        nan = _mm256_movemask_pd(_mm256_cmp_pd(v, v, _CMP_UNORD_Q)) != 0;
    }
    for (; i < n && !nan; ++i)
        nan = simd_sort::IsNan(k[i]);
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
    simd_sort::QuickSort(k, n, out, &PartitionAvx2);
}

}  // namespace zizir::detail
