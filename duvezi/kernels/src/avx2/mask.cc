// Detector mask on AVX2: the threshold (eight comparisons per step packed to bytes) and the two
// OR passes of the 2x2 dilation, sixteen bytes per step.
#include <immintrin.h>

#include <cstring>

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

void Avx2HorizontalOrLeft(unsigned char* dst, const unsigned char* src, int W, int row_begin,
                          int row_end) {
    for (int y = row_begin; y < row_end; ++y) {
        const unsigned char* s = src + static_cast<long>(y) * W;
        unsigned char* d = dst + static_cast<long>(y) * W;
        if (W < 16) {
            d[0] = s[0];
            for (int x = 1; x < W; ++x)
                d[x] = static_cast<unsigned char>(s[x - 1] | s[x]);
            continue;
        }
        // The previous block rides along in a register: its last byte fills the gap the shift
        // leaves at the left end of the next block (zero before the first).
        __m128i previous = _mm_setzero_si128();
        int x = 0;
        for (; x + 16 <= W; x += 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x));
            const __m128i left = _mm_alignr_epi8(block, previous, 15);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x), _mm_or_si128(block, left));
            previous = block;
        }
        for (; x < W; ++x)
            d[x] = static_cast<unsigned char>(s[x - 1] | s[x]);
    }
}

void Avx2VerticalOr(unsigned char* dst, const unsigned char* src, int W, int row_begin,
                    int row_end) {
    for (int y = row_begin; y < row_end; ++y) {
        unsigned char* d = dst + static_cast<long>(y) * W;
        const unsigned char* here = src + static_cast<long>(y) * W;
        if (y == 0) {
            std::memcpy(d, here, static_cast<std::size_t>(W));
            continue;
        }
        const unsigned char* above = here - W;
        int x = 0;
        if (W >= 16) {
            for (; x + 16 <= W; x += 16) {
                const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(above + x));
                const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(here + x));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x), _mm_or_si128(a, b));
            }
        }
        for (; x < W; ++x)
            d[x] = static_cast<unsigned char>(above[x] | here[x]);
    }
}

}  // namespace zizir::detail::kernels
