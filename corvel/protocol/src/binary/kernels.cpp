#include "kernels.hpp"

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "corvel_protocol/binary/activation_codec.hpp"
#include "le.hpp"

// Loops written plainly and compiled twice: for any x86-64 and for x86-64-v3 (AVX2, FMA, F16C),
// picked when the program starts. The binary16 loops use the F16C conversions directly; their
// rounding (to nearest even, subnormals kept) is the conversion the codec specifies.
#define ZZ_VECTOR_CLONES __attribute__((target_clones("default", "arch=x86-64-v3")))

namespace corvel_protocol::binary::kernels {

namespace {

using activation_codec::f16_bits_to_f32;
using activation_codec::f32_to_f16_bits;

using le::load_f32;
using le::load_u16;
using le::load_u32;
void store_u16(std::uint8_t* p, std::uint16_t v) {
    le::store(p, v);
}
void store_u32(std::uint8_t* p, std::uint32_t v) {
    le::store(p, v);
}
void store_f32(std::uint8_t* p, float v) {
    le::store(p, v);
}

std::uint32_t non_finite_bit(std::uint32_t bits) {
    return (bits & 0x7FFFFFFFu) >= 0x7F800000u ? 1u : 0u;
}

// AVX2 and F16C (leaf 1, ECX bit 29), asked of the processor once.
bool have_f16c() {
    static const bool yes = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        return __builtin_cpu_supports("avx2") && __get_cpuid(1, &a, &b, &c, &d)
               && (c & (1u << 29)) != 0;
    }();
    return yes;
}

// ---- binary16, portable ----

Flags encode_f16_scalar(const std::uint8_t* in, std::uint8_t* out, std::uint64_t n) {
    std::uint32_t nf = 0, range = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        std::uint32_t b = load_u32(in + 4 * i);
        nf |= non_finite_bit(b);
        std::uint16_t h = f32_to_f16_bits(std::bit_cast<float>(b));
        range |= (h & 0x7C00u) == 0x7C00u;
        store_u16(out + 2 * i, h);
    }
    return {nf != 0, range != 0};
}

bool decode_f16_scalar(const std::uint8_t* in, std::uint8_t* out, std::uint64_t n) {
    std::uint32_t bad = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        std::uint16_t h = load_u16(in + 2 * i);
        bad |= (h & 0x7C00u) == 0x7C00u;
        store_f32(out + 4 * i, f16_bits_to_f32(h));
    }
    return bad == 0;
}

bool f16_exact_scalar(const std::uint8_t* in, std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) {
        std::uint32_t b = load_u32(in + 4 * i);
        if (non_finite_bit(b)) return false;
        float back = f16_bits_to_f32(f32_to_f16_bits(std::bit_cast<float>(b)));
        if (std::bit_cast<std::uint32_t>(back) != b) return false;
    }
    return true;
}

// ---- binary16, F16C ----

__attribute__((target("avx2,f16c"))) Flags encode_f16_f16c(const std::uint8_t* in,
                                                           std::uint8_t* out, std::uint64_t n) {
    const __m256i abs_mask = _mm256_set1_epi32(0x7FFFFFFF);
    const __m256i largest = _mm256_set1_epi32(0x7F7FFFFF);
    const __m128i exp_mask = _mm_set1_epi16(0x7C00);
    __m256i nf = _mm256_setzero_si256();
    __m128i range = _mm_setzero_si128();
    std::uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 x = _mm256_loadu_ps(reinterpret_cast<const float*>(in + 4 * i));
        __m256i bits = _mm256_castps_si256(x);
        nf = _mm256_or_si256(nf, _mm256_cmpgt_epi32(_mm256_and_si256(bits, abs_mask), largest));
        __m128i h = _mm256_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        range = _mm_or_si128(range, _mm_cmpeq_epi16(_mm_and_si128(h, exp_mask), exp_mask));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), h);
    }
    Flags tail = encode_f16_scalar(in + 4 * i, out + 2 * i, n - i);
    return {tail.non_finite || !_mm256_testz_si256(nf, nf),
            tail.out_of_range || !_mm_testz_si128(range, range)};
}

__attribute__((target("avx2,f16c"))) bool decode_f16_f16c(const std::uint8_t* in, std::uint8_t* out,
                                                          std::uint64_t n) {
    const __m256i exp_mask = _mm256_set1_epi16(0x7C00);
    __m256i bad = _mm256_setzero_si256();
    std::uint64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * i));
        bad = _mm256_or_si256(bad, _mm256_cmpeq_epi16(_mm256_and_si256(h, exp_mask), exp_mask));
        __m256 lo = _mm256_cvtph_ps(_mm256_castsi256_si128(h));
        __m256 hi = _mm256_cvtph_ps(_mm256_extracti128_si256(h, 1));
        _mm256_storeu_ps(reinterpret_cast<float*>(out + 4 * i), lo);
        _mm256_storeu_ps(reinterpret_cast<float*>(out + 4 * i + 32), hi);
    }
    bool tail = decode_f16_scalar(in + 2 * i, out + 4 * i, n - i);
    return tail && _mm256_testz_si256(bad, bad);
}

__attribute__((target("avx2,f16c"))) bool f16_exact_f16c(const std::uint8_t* in, std::uint64_t n) {
    const __m256i abs_mask = _mm256_set1_epi32(0x7FFFFFFF);
    const __m256i largest = _mm256_set1_epi32(0x7F7FFFFF);
    __m256i bad = _mm256_setzero_si256();
    std::uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 x = _mm256_loadu_ps(reinterpret_cast<const float*>(in + 4 * i));
        __m256i bits = _mm256_castps_si256(x);
        __m256 back =
            _mm256_cvtph_ps(_mm256_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
        __m256i differs = _mm256_xor_si256(_mm256_castps_si256(back), bits);
        bad = _mm256_or_si256(bad, differs);
        bad = _mm256_or_si256(bad, _mm256_cmpgt_epi32(_mm256_and_si256(bits, abs_mask), largest));
        if ((i & 1023) == 0 && !_mm256_testz_si256(bad, bad)) return false;
    }
    return _mm256_testz_si256(bad, bad) && f16_exact_scalar(in + 4 * i, n - i);
}

// ---- loops that compile to vector code on their own ----

ZZ_VECTOR_CLONES Flags encode_bf16_loop(const std::uint8_t* in, std::uint8_t* out,
                                        std::uint64_t n) {
    std::uint32_t nf = 0, range = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        std::uint32_t b = load_u32(in + 4 * i);
        std::uint32_t r = b + 0x7FFFu + ((b >> 16) & 1u);
        nf |= non_finite_bit(b);
        range |= non_finite_bit(r);
        store_u16(out + 2 * i, static_cast<std::uint16_t>(r >> 16));
    }
    return {nf != 0, range != 0};
}

ZZ_VECTOR_CLONES bool decode_bf16_loop(const std::uint8_t* in, std::uint8_t* out, std::uint64_t n) {
    std::uint32_t bad = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        std::uint32_t h = load_u16(in + 2 * i);
        bad |= (h & 0x7FFFu) > 0x7F7Fu;
        store_u32(out + 4 * i, h << 16);
    }
    return bad == 0;
}

ZZ_VECTOR_CLONES bool all_finite_loop(const std::uint8_t* in, std::uint64_t n) {
    std::uint32_t nf = 0;
    for (std::uint64_t i = 0; i < n; ++i)
        nf |= non_finite_bit(load_u32(in + 4 * i));
    return nf == 0;
}

ZZ_VECTOR_CLONES bool bf16_exact_loop(const std::uint8_t* in, std::uint64_t n) {
    std::uint32_t bad = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        std::uint32_t b = load_u32(in + 4 * i);
        bad |= non_finite_bit(b) | (b & 0xFFFFu);
    }
    return bad == 0;
}

// Largest magnitude of finite values, compared as bit patterns (which order like the values).
ZZ_VECTOR_CLONES float max_magnitude(const std::uint8_t* in, std::uint64_t n) {
    std::uint32_t m = 0;
    for (std::uint64_t i = 0; i < n; ++i)
        m = std::max(m, load_u32(in + 4 * i) & 0x7FFFFFFFu);
    return std::bit_cast<float>(m);
}

// Rounds to nearest even by adding and subtracting 1.5 x 2^52 (|t| stays far below 2^51).
ZZ_VECTOR_CLONES void encode_s8_row(const std::uint8_t* in, std::int8_t* out, std::uint64_t n,
                                    float scale) {
    constexpr double kRound = 6755399441055744.0;
    const double ds = scale;
    for (std::uint64_t i = 0; i < n; ++i) {
        double q = (static_cast<double>(load_f32(in + 4 * i)) / ds + kRound) - kRound;
        q = std::min(std::max(q, -127.0), 127.0);
        out[i] = static_cast<std::int8_t>(static_cast<std::int32_t>(q));
    }
}

ZZ_VECTOR_CLONES std::uint32_t decode_s8_row(const std::int8_t* in, std::uint8_t* out,
                                             std::uint64_t n, float scale) {
    std::uint32_t bad = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        bad |= in[i] == -128;
        float v = static_cast<float>(in[i]) * scale;
        bad |= non_finite_bit(std::bit_cast<std::uint32_t>(v));
        store_f32(out + 4 * i, v);
    }
    return bad;
}

ZZ_VECTOR_CLONES std::uint32_t decode_fp8_row(const float* table, std::uint8_t largest,
                                              const std::uint8_t* in, std::uint8_t* out,
                                              std::uint64_t n, float scale) {
    std::uint32_t bad = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        bad |= (in[i] & 0x7Fu) > largest;
        float v = table[in[i]] * scale;
        bad |= non_finite_bit(std::bit_cast<std::uint32_t>(v));
        store_f32(out + 4 * i, v);
    }
    return bad;
}

// The FP8 code of a quotient with integer steps a vector unit has. Above the format's subnormal
// range the code is the binary64 pattern rounded to M mantissa bits (ties to even, a carry
// moving into the exponent) with the exponent re-biased; below it, the quotient in units of the
// subnormal spacing rounded to an integer by adding 2^52. Both are the significand rounding the
// codec specifies; larger results saturate to the largest finite code.
template <int M, int B, int C>
inline std::uint64_t fp8_code(double q) {
    constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;
    constexpr std::uint64_t kSmallestNormal = static_cast<std::uint64_t>(1023 + 1 - B) << 52;
    constexpr double kSubnormalUnits = static_cast<double>(std::uint64_t{1} << (B + M - 1));
    constexpr double kTwo52 = 4503599627370496.0;
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(q);
    const std::uint64_t sign = bits >> 63;
    const std::uint64_t magnitude = bits & ~kSignBit;
    const std::uint64_t rounded =
        magnitude + ((std::uint64_t{1} << (51 - M)) - 1) + ((magnitude >> (52 - M)) & 1);
    const std::uint64_t normal =
        (rounded >> (52 - M)) - (static_cast<std::uint64_t>(1023 - B) << M);
    const std::uint64_t subnormal =
        std::bit_cast<std::uint64_t>(std::bit_cast<double>(magnitude) * kSubnormalUnits + kTwo52)
        & ((std::uint64_t{1} << 52) - 1);
    const std::uint64_t small = 0 - static_cast<std::uint64_t>(magnitude < kSmallestNormal);
    std::uint64_t code = (subnormal & small) | (normal & ~small);
    const std::uint64_t over = 0 - static_cast<std::uint64_t>(code > C);
    code = (C & over) | (code & ~over);
    return code | (sign << 7);
}

template <int M, int B, int C>
inline void encode_fp8_values(const std::uint8_t* in, std::uint8_t* out, std::uint64_t n,
                              double divisor) {
    for (std::uint64_t i = 0; i < n; ++i) {
        double q = static_cast<double>(load_f32(in + 4 * i)) / divisor;
        out[i] = static_cast<std::uint8_t>(fp8_code<M, B, C>(q));
    }
}

ZZ_VECTOR_CLONES void encode_e4m3_values(const std::uint8_t* in, std::uint8_t* out, std::uint64_t n,
                                         double divisor) {
    encode_fp8_values<3, 7, 0x7E>(in, out, n, divisor);
}

ZZ_VECTOR_CLONES void encode_e5m2_values(const std::uint8_t* in, std::uint8_t* out, std::uint64_t n,
                                         double divisor) {
    encode_fp8_values<2, 15, 0x7B>(in, out, n, divisor);
}

ZZ_VECTOR_CLONES std::uint32_t decode_scaled_block(const float* table, const std::uint8_t* in,
                                                   std::uint8_t* out, std::uint64_t n,
                                                   double scale) {
    std::uint32_t bad = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        bad |= (in[i] & 0x7Fu) > 0x7Eu;
        auto v = static_cast<float>(static_cast<double>(table[in[i]]) * scale);
        bad |= non_finite_bit(std::bit_cast<std::uint32_t>(v));
        store_f32(out + 4 * i, v);
    }
    return bad;
}

}  // namespace

Flags encode_f16(const std::uint8_t* in, std::uint8_t* out, std::uint64_t n) {
    return have_f16c() ? encode_f16_f16c(in, out, n) : encode_f16_scalar(in, out, n);
}

bool decode_f16(const std::uint8_t* in, std::uint8_t* out, std::uint64_t n) {
    return have_f16c() ? decode_f16_f16c(in, out, n) : decode_f16_scalar(in, out, n);
}

bool f16_exact(const std::uint8_t* in, std::uint64_t n) {
    return have_f16c() ? f16_exact_f16c(in, n) : f16_exact_scalar(in, n);
}

Flags encode_bf16(const std::uint8_t* in, std::uint8_t* out, std::uint64_t n) {
    return encode_bf16_loop(in, out, n);
}

bool decode_bf16(const std::uint8_t* in, std::uint8_t* out, std::uint64_t n) {
    return decode_bf16_loop(in, out, n);
}

bool all_finite(const std::uint8_t* in, std::uint64_t n) {
    return all_finite_loop(in, n);
}

bool bf16_exact(const std::uint8_t* in, std::uint64_t n) {
    return bf16_exact_loop(in, n);
}

bool encode_s8_rows(std::uint64_t rows, std::uint64_t cols, const std::uint8_t* in,
                    std::uint8_t* out) {
    for (std::uint64_t r = 0; r < rows; ++r) {
        const std::uint8_t* row = in + r * cols * 4;
        float a = max_magnitude(row, cols);
        float scale =
            a == 0 ? 1.0f : std::max(a / 127.0f, std::numeric_limits<float>::denorm_min());
        // Every code is at most 127 in magnitude: when 127 x scale is finite, so is every value.
        if (!std::isfinite(127.0f * scale)) return false;
        store_f32(out, scale);
        encode_s8_row(row, reinterpret_cast<std::int8_t*>(out + 4), cols, scale);
        out += cols + 4;
    }
    return true;
}

bool decode_s8_rows(std::uint64_t rows, std::uint64_t cols, const std::uint8_t* in,
                    std::uint8_t* out) {
    for (std::uint64_t r = 0; r < rows; ++r) {
        std::uint32_t sb = load_u32(in);
        if (sb < 1 || sb > 0x7F7FFFFFu) return false;
        if (decode_s8_row(reinterpret_cast<const std::int8_t*>(in + 4), out, cols,
                          std::bit_cast<float>(sb)))
            return false;
        in += cols + 4;
        out += cols * 4;
    }
    return true;
}

bool decode_fp8_rows(const float* table, std::uint8_t largest_code, std::uint64_t rows,
                     std::uint64_t cols, const std::uint8_t* in, std::uint8_t* out) {
    for (std::uint64_t r = 0; r < rows; ++r) {
        std::uint32_t sb = load_u32(in);
        if (sb < 1 || sb > 0x7F7FFFFFu) return false;
        if (decode_fp8_row(table, largest_code, in + 4, out, cols, std::bit_cast<float>(sb)))
            return false;
        in += cols + 4;
        out += cols * 4;
    }
    return true;
}

bool encode_fp8_rows(bool e4m3, std::uint64_t rows, std::uint64_t cols, const std::uint8_t* in,
                     std::uint8_t* out) {
    const auto& format = e4m3 ? activation_codec::fp8::kE4M3 : activation_codec::fp8::kE5M2;
    const float* table =
        e4m3 ? activation_codec::fp8::e4m3_values() : activation_codec::fp8::e5m2_values();
    for (std::uint64_t r = 0; r < rows; ++r) {
        const std::uint8_t* row = in + r * cols * 4;
        float a = max_magnitude(row, cols);
        float scale = a == 0 ? 1.0f
                             : std::max(static_cast<float>(a / format.largest_value),
                                        std::numeric_limits<float>::denorm_min());
        // Values grow with their codes: when the largest finite code is in range, every code is.
        // A scale that large is left to the reference form, which checks value by value.
        if (!std::isfinite(table[format.largest_code] * scale)) return false;
        store_f32(out, scale);
        if (e4m3) {
            encode_e4m3_values(row, out + 4, cols, scale);
        } else {
            encode_e5m2_values(row, out + 4, cols, scale);
        }
        out += cols + 4;
    }
    return true;
}

bool encode_fp8_blocks(std::uint64_t rows, std::uint64_t cols, const std::uint8_t* in,
                       std::uint8_t* out) {
    const float* table = activation_codec::fp8::e4m3_values();
    const std::uint64_t blocks = cols / 32 + (cols % 32 != 0);
    for (std::uint64_t r = 0; r < rows; ++r) {
        const std::uint8_t* row = in + r * cols * 4;
        std::uint8_t* codes = out + blocks;
        for (std::uint64_t b = 0; b < blocks; ++b) {
            const std::uint64_t first = b * 32, n = std::min<std::uint64_t>(32, cols - first);
            float a = max_magnitude(row + first * 4, n);
            int d = 0;
            if (a != 0) {
                int exponent = 0;
                std::frexp(static_cast<double>(a), &exponent);
                int w = exponent - 1 - 9;
                d = static_cast<double>(a) <= std::ldexp(448.0, w + 1) ? w + 1 : w + 2;
                d = std::clamp(d, -127, 127);
            }
            if (!std::isfinite(static_cast<float>(std::ldexp(double{table[0x7E]}, d))))
                return false;
            out[b] = static_cast<std::uint8_t>(d + 127);
            encode_e4m3_values(row + first * 4, codes + first, n, std::ldexp(1.0, d));
        }
        out += blocks + cols;
    }
    return true;
}

bool decode_fp8_blocks(std::uint64_t rows, std::uint64_t cols, const std::uint8_t* in,
                       std::uint8_t* out) {
    const float* table = activation_codec::fp8::e4m3_values();
    const std::uint64_t blocks = cols / 32 + (cols % 32 != 0);
    for (std::uint64_t r = 0; r < rows; ++r) {
        const std::uint8_t* codes = in + blocks;
        for (std::uint64_t b = 0; b < blocks; ++b) {
            if (in[b] == 255) return false;
            const std::uint64_t first = b * 32, n = std::min<std::uint64_t>(32, cols - first);
            if (decode_scaled_block(table, codes + first, out + first * 4, n,
                                    std::ldexp(1.0, static_cast<int>(in[b]) - 127)))
                return false;
        }
        in += blocks + cols;
        out += cols * 4;
    }
    return true;
}

}  // namespace corvel_protocol::binary::kernels
