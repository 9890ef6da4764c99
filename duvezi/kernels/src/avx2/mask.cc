// Detector mask threshold on AVX2: eight comparisons per step packed to bytes.
#include <immintrin.h>

#include "../avx_kernels.h"

namespace zizir::detail::kernels {

namespace {

// Eight comparison bits to eight bytes of 0 or 1.
struct ByteSpread {
    unsigned long long bytes[256];
    constexpr ByteSpread() : bytes() {
        for (int b = 0; b < 256; ++b) {
            unsigned long long v = 0;
            for (int i = 0; i < 8; ++i)
                if ((b >> i) & 1) v |= 1ULL << (8 * i);
            bytes[b] = v;
        }
    }
};
constexpr ByteSpread kSpread;

}  // namespace

void Avx2ThresholdRows(unsigned char* mask, const float* prob, int W, int row_begin, int row_end,
                       float threshold) {
    if (row_begin >= row_end) return;
    const long first = static_cast<long>(row_begin) * W;
    const long end = static_cast<long>(row_end) * W;
    const __m256 t = _mm256_set1_ps(threshold);
    long i = first;
    for (; i + 8 <= end; i += 8) {
        const int bits =
            _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(prob + i), t, _CMP_GT_OQ));
        __builtin_memcpy(mask + i, &kSpread.bytes[bits], 8);
    }
    for (; i < end; ++i)
        mask[i] = prob[i] > threshold ? 1 : 0;
}

}  // namespace zizir::detail::kernels
