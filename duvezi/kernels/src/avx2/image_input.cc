// Image input writers on AVX2: interleaved 8-bit RGB rows to three normalised float planes,
// eight pixels per block, as they are or resized bilinearly.
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "../avx_kernels.h"
#include "../vector_math.h"

namespace zizir::detail::kernels {

namespace {

// Shuffle taking byte c of pixels 0..3 of a 16-byte load into bytes 0..3 (low) or 4..7 (high).
inline __m128i PixelMask(int c, bool high) {
    alignas(16) std::int8_t m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = -1;
    for (int p = 0; p < 4; ++p)
        m[(high ? 4 : 0) + p] = static_cast<std::int8_t>(3 * p + c);
    return _mm_load_si128(reinterpret_cast<const __m128i*>(m));
}

// Eight bytes (low 64 bits) to eight floats.
inline __m256 BytesToFloats(__m128i bytes) {
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
}

// Pixels [x, x + 8) of a row split into three vectors of channel bytes 0, 1 and 2, from 24
// bytes read as two 16-byte loads at 3x and 3x + 12 (the second reaches 4 bytes further).
inline void SplitEight(const std::uint8_t* px, const __m128i low[3], const __m128i high[3],
                       __m256 ch[3]) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + 12));
    for (int c = 0; c < 3; ++c)
        ch[c] =
            BytesToFloats(_mm_or_si128(_mm_shuffle_epi8(a, low[c]), _mm_shuffle_epi8(b, high[c])));
}

// Bilinear value of one channel: 8-bit rounding (half up, truncation, clamp) of the blend.
inline float BlendScalar(float t0, float t1, float b0, float b1, float fx, float fy) {
    const float ht = t1 * fx + t0 * (1.0f - fx);
    const float hb = b1 * fx + b0 * (1.0f - fx);
    int v = static_cast<int>(ht * (1.0f - fy) + 0.5f + hb * fy);
    v = v < 0 ? 0 : (v > 255 ? 255 : v);
    return static_cast<float>(v);
}

}  // namespace

void Avx2WriteIdentityRgbToNchw(float* out, const unsigned char* rgb, int width, int height,
                                int src_stride, int crop_x, int crop_y, const float* multiplier,
                                const float* addend, int out_stride, int row_begin, int row_end) {
    const int r0 = row_begin > 0 ? row_begin : 0;
    const int r1 = row_end < 0 || row_end > height ? height : row_end;
    const long plane = static_cast<long>(height) * out_stride;
    __m256 mul[3], add[3];
    __m128i low[3], high[3];
    for (int k = 0; k < 3; ++k) {
        mul[k] = _mm256_set1_ps(multiplier[k]);
        add[k] = _mm256_set1_ps(addend[k]);
        low[k] = PixelMask(k, false);
        high[k] = PixelMask(k, true);
    }
    for (int y = r0; y < r1; ++y) {
        const unsigned char* px = rgb + 3 * ((static_cast<long>(crop_y) + y) * src_stride + crop_x);
        float* o[3];
        for (int k = 0; k < 3; ++k)
            o[k] = out + k * plane + static_cast<long>(y) * out_stride;
        int x = 0;
        if (width >= 10) {
            for (; x + 10 <= width; x += 8) {
                __m256 ch[3];
                SplitEight(px + 3L * x, low, high, ch);
                // Plane k takes byte 2 - k.
                for (int k = 0; k < 3; ++k)
                    _mm256_storeu_ps(o[k] + x, _mm256_fmadd_ps(ch[2 - k], mul[k], add[k]));
            }
        }
        for (; x < width; ++x) {
            for (int k = 0; k < 3; ++k) {
                o[k][x] = Fmaf(static_cast<float>(px[3L * x + 2 - k]), multiplier[k], addend[k]);
            }
        }
    }
}

void Avx2WriteBilinearRgbToNchw(float* out, const unsigned char* rgb, int src_stride, int crop_x,
                                int crop_y, int crop_w, int crop_h, int dst_w, int dst_h,
                                int out_stride, const int* x0_index, const int* x1_index,
                                const float* x_frac, const float* multiplier, const float* addend,
                                int row_begin, int row_end) {
    // Two region rows converted to float and split by channel: blue, green, red of the upper
    // row, then of the lower row.
    thread_local std::vector<float> widened;
    widened.resize(6 * static_cast<std::size_t>(crop_w));
    float* upper = widened.data();
    float* lower = upper + 3L * crop_w;
    int upper_row = -1, lower_row = -1;
    auto region_row = [&](int r) {
        return rgb + 3 * ((static_cast<long>(crop_y) + r) * src_stride + crop_x);
    };
    // Planes in output order: plane k from byte 2 - k.
    // Byte shuffles of the three channels: pixels 0..4 and byte 0 of pixel 5 lie in the first
    // 16 bytes of a block, the rest in the next 8.
    __m128i mask_a[3], mask_b[3];
    for (int c = 0; c < 3; ++c) {
        alignas(16) std::int8_t ma[16], mb[16];
        for (int i = 0; i < 16; ++i)
            ma[i] = mb[i] = -1;
        for (int p = 0; p < 8; ++p) {
            const int byte = 3 * p + c;
            if (byte < 16) {
                ma[p] = static_cast<std::int8_t>(byte);
            } else {
                mb[p] = static_cast<std::int8_t>(byte - 16);
            }
        }
        mask_a[c] = _mm_load_si128(reinterpret_cast<const __m128i*>(ma));
        mask_b[c] = _mm_load_si128(reinterpret_cast<const __m128i*>(mb));
    }
    // Planes in output order: plane k from byte 2 - k.
    auto widen = [&](float* dst, int r) {
        const unsigned char* px = region_row(r);
        int x = 0;
        for (; x + 8 <= crop_w; x += 8) {
            // Exactly 24 bytes: 16 then 8.
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + 3L * x));
            const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(px + 3L * x + 16));
            for (int c = 0; c < 3; ++c) {
                const __m128i bytes =
                    _mm_or_si128(_mm_shuffle_epi8(a, mask_a[c]), _mm_shuffle_epi8(b, mask_b[c]));
                _mm256_storeu_ps(dst + (2 - c) * static_cast<long>(crop_w) + x,
                                 BytesToFloats(bytes));
            }
        }
        for (; x < crop_w; ++x) {
            for (int c = 0; c < 3; ++c)
                dst[(2 - c) * static_cast<long>(crop_w) + x] = static_cast<float>(px[3L * x + c]);
        }
    };
    const long plane = static_cast<long>(dst_h) * out_stride;
    const float r = 1.0f / static_cast<float>(dst_h);
    for (int y = row_begin; y < row_end; ++y) {
        const float sy =
            Fmaf((static_cast<float>(y) + 0.5f) * static_cast<float>(crop_h), r, -0.5f);
        const float fl = std::floor(sy);
        int y0 = static_cast<int>(fl);
        y0 = y0 < 0 ? 0 : (y0 > crop_h - 1 ? crop_h - 1 : y0);
        const int y1 = y0 + 1 < crop_h - 1 ? y0 + 1 : crop_h - 1;
        const float fy = sy - fl;
        if (y0 != upper_row) {
            widen(upper, y0);
            upper_row = y0;
        }
        if (y1 != lower_row) {
            if (y1 == upper_row) {
                for (long i = 0; i < 3L * crop_w; ++i)
                    lower[i] = upper[i];
            } else {
                widen(lower, y1);
            }
            lower_row = y1;
        }
        const __m256 vfy = _mm256_set1_ps(fy), vgy = _mm256_set1_ps(1.0f - fy);
        const __m256 half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f);
        const __m256i zero = _mm256_setzero_si256(), top = _mm256_set1_epi32(255);
        int j = 0;
        for (; j + 8 <= dst_w; j += 8) {
            const __m256i i0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x0_index + j));
            const __m256i i1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x1_index + j));
            const __m256 fx = _mm256_loadu_ps(x_frac + j);
            const __m256 gx = _mm256_sub_ps(one, fx);
            for (int k = 0; k < 3; ++k) {
                const float* up = upper + k * static_cast<long>(crop_w);
                const float* lo = lower + k * static_cast<long>(crop_w);
                const __m256 t0 = _mm256_i32gather_ps(up, i0, 4);
                const __m256 t1 = _mm256_i32gather_ps(up, i1, 4);
                const __m256 b0 = _mm256_i32gather_ps(lo, i0, 4);
                const __m256 b1 = _mm256_i32gather_ps(lo, i1, 4);
                const __m256 ht = _mm256_fmadd_ps(t1, fx, _mm256_mul_ps(t0, gx));
                const __m256 hb = _mm256_fmadd_ps(b1, fx, _mm256_mul_ps(b0, gx));
                const __m256 v = _mm256_fmadd_ps(vfy, hb, _mm256_fmadd_ps(ht, vgy, half));
                __m256i q = _mm256_cvttps_epi32(v);
                q = _mm256_min_epi32(_mm256_max_epi32(q, zero), top);
                const __m256 value = _mm256_cvtepi32_ps(q);
                _mm256_storeu_ps(out + k * plane + static_cast<long>(y) * out_stride + j,
                                 _mm256_fmadd_ps(value, _mm256_set1_ps(multiplier[k]),
                                                 _mm256_set1_ps(addend[k])));
            }
        }
        const unsigned char* trow = region_row(y0);
        const unsigned char* brow = region_row(y1);
        for (; j < dst_w; ++j) {
            const long a = 3L * x0_index[j], b = 3L * x1_index[j];
            for (int k = 0; k < 3; ++k) {
                const int c = 2 - k;
                const float v =
                    BlendScalar(trow[a + c], trow[b + c], brow[a + c], brow[b + c], x_frac[j], fy);
                out[k * plane + static_cast<long>(y) * out_stride + j] =
                    Fmaf(v, multiplier[k], addend[k]);
            }
        }
    }
}

}  // namespace zizir::detail::kernels
