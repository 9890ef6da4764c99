// Element formats of weights, KV caches and activations, and the row kernels over them.
#pragma once

#include <corvel_ffi/abi.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace corvel_standin {

inline float half_to_float_slow(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    uint32_t exp = (h >> 10) & 0x1Fu;
    uint32_t mant = h & 0x3FFu;
    uint32_t bits;
    if (exp == 0) {
        if (mant == 0) {
            bits = sign;
        } else {
            exp = 127 - 15 + 1;
            while ((mant & 0x400u) == 0) {
                mant <<= 1;
                --exp;
            }
            mant &= 0x3FFu;
            bits = sign | (exp << 23) | (mant << 13);
        }
    } else if (exp == 31) {
        bits = sign | 0x7F800000u | (mant << 13);
    } else {
        bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// All 65536 half values, converted once; row conversion is a table lookup.
inline const float* half_table() {
    static const float* table = [] {
        static float t[65536];
        for (uint32_t i = 0; i < 65536; ++i)
            t[i] = half_to_float_slow(static_cast<uint16_t>(i));
        return t;
    }();
    return table;
}

inline float half_to_float(uint16_t h) {
    return half_table()[h];
}

// Round to nearest even, saturating to infinity like IEEE conversion.
inline uint16_t float_to_half(float f) {
    uint32_t x;
    std::memcpy(&x, &f, 4);
    const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
    const uint32_t absx = x & 0x7FFFFFFFu;
    if (absx >= 0x7F800000u) return sign | 0x7C00u | (absx > 0x7F800000u ? 0x200u : 0);
    if (absx >= 0x477FF000u) return sign | 0x7C00u;  // overflow after rounding
    if (absx < 0x38800000u) {  // half subnormal: a multiple of 2^-24, rounded to even
        float mag;
        std::memcpy(&mag, &absx, 4);
        const float r = std::nearbyint(mag * 16777216.0f);
        return sign | static_cast<uint16_t>(r);
    }
    uint32_t r = ((absx - 0x38000000u) >> 13);
    const uint32_t rem = absx & 0x1FFFu;
    if (rem > 0x1000u || (rem == 0x1000u && (r & 1u))) ++r;
    return sign | static_cast<uint16_t>(r);
}

inline float bf16_to_float(uint16_t h) {
    const uint32_t bits = static_cast<uint32_t>(h) << 16;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

inline uint16_t float_to_bf16(float f) {
    uint32_t x;
    std::memcpy(&x, &f, 4);
    if ((x & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<uint16_t>((x >> 16) | 0x40u);
    const uint32_t rounding = 0x7FFFu + ((x >> 16) & 1u);
    return static_cast<uint16_t>((x + rounding) >> 16);
}

constexpr size_t kBlock = 32;
constexpr size_t kQ8Bytes = 34;  // f16 scale + 32 int8
constexpr size_t kQ4Bytes = 18;  // f16 scale + 16 bytes of nibbles

inline bool type_supported(uint32_t type) {
    return type == CORVEL_TYPE_F32 || type == CORVEL_TYPE_F16 || type == CORVEL_TYPE_BF16
           || type == CORVEL_TYPE_Q8_0 || type == CORVEL_TYPE_Q4_0;
}

// Bytes of `n` elements of `type`; 0 when the type is unknown or n is not a whole number of
// blocks for a block type.
inline size_t row_bytes(uint32_t type, size_t n) {
    switch (type) {
        case CORVEL_TYPE_F32:
            return n * 4;
        case CORVEL_TYPE_F16:
        case CORVEL_TYPE_BF16:
            return n * 2;
        case CORVEL_TYPE_Q8_0:
            return n % kBlock ? 0 : n / kBlock * kQ8Bytes;
        case CORVEL_TYPE_Q4_0:
            return n % kBlock ? 0 : n / kBlock * kQ4Bytes;
        default:
            return 0;
    }
}

inline const char* type_name(uint32_t type) {
    switch (type) {
        case CORVEL_TYPE_F32:
            return "f32";
        case CORVEL_TYPE_F16:
            return "f16";
        case CORVEL_TYPE_BF16:
            return "bf16";
        case CORVEL_TYPE_Q8_0:
            return "q8_0";
        case CORVEL_TYPE_Q4_0:
            return "q4_0";
        default:
            return "unknown";
    }
}

inline void quantize_row(uint32_t type, const float* src, void* dst, size_t n) {
    auto* out = static_cast<uint8_t*>(dst);
    switch (type) {
        case CORVEL_TYPE_F32:
            std::memcpy(out, src, n * 4);
            return;
        case CORVEL_TYPE_F16:
            for (size_t i = 0; i < n; ++i) {
                const uint16_t h = float_to_half(src[i]);
                std::memcpy(out + 2 * i, &h, 2);
            }
            return;
        case CORVEL_TYPE_BF16:
            for (size_t i = 0; i < n; ++i) {
                const uint16_t h = float_to_bf16(src[i]);
                std::memcpy(out + 2 * i, &h, 2);
            }
            return;
        case CORVEL_TYPE_Q8_0:
            for (size_t b = 0; b < n / kBlock; ++b) {
                const float* x = src + b * kBlock;
                float amax = 0;
                for (size_t j = 0; j < kBlock; ++j)
                    amax = std::fmax(amax, std::fabs(x[j]));
                const float d = amax / 127.0f;
                const float id = d != 0 ? 1.0f / d : 0.0f;
                uint8_t* blk = out + b * kQ8Bytes;
                const uint16_t dh = float_to_half(d);
                std::memcpy(blk, &dh, 2);
                for (size_t j = 0; j < kBlock; ++j) {
                    blk[2 + j] = static_cast<uint8_t>(static_cast<int8_t>(std::lround(x[j] * id)));
                }
            }
            return;
        case CORVEL_TYPE_Q4_0:
            for (size_t b = 0; b < n / kBlock; ++b) {
                const float* x = src + b * kBlock;
                float amax = 0, max = 0;
                for (size_t j = 0; j < kBlock; ++j) {
                    if (std::fabs(x[j]) > amax) {
                        amax = std::fabs(x[j]);
                        max = x[j];
                    }
                }
                const float d = max / -8.0f;
                const float id = d != 0 ? 1.0f / d : 0.0f;
                uint8_t* blk = out + b * kQ4Bytes;
                const uint16_t dh = float_to_half(d);
                std::memcpy(blk, &dh, 2);
                for (size_t j = 0; j < kBlock / 2; ++j) {
                    auto q = [&](float v) {
                        const int qi = static_cast<int>(v * id + 8.5f);
                        return static_cast<uint8_t>(qi < 0 ? 0 : qi > 15 ? 15 : qi);
                    };
                    blk[2 + j] = static_cast<uint8_t>(q(x[j]) | (q(x[j + kBlock / 2]) << 4));
                }
            }
            return;
        default:
            return;
    }
}

inline void dequantize_row(uint32_t type, const void* src, float* dst, size_t n) {
    const auto* in = static_cast<const uint8_t*>(src);
    switch (type) {
        case CORVEL_TYPE_F32:
            std::memcpy(dst, in, n * 4);
            return;
        case CORVEL_TYPE_F16: {
            const float* table = half_table();
            for (size_t i = 0; i < n; ++i) {
                uint16_t h;
                std::memcpy(&h, in + 2 * i, 2);
                dst[i] = table[h];
            }
            return;
        }
        case CORVEL_TYPE_BF16:
            for (size_t i = 0; i < n; ++i) {
                uint16_t h;
                std::memcpy(&h, in + 2 * i, 2);
                dst[i] = bf16_to_float(h);
            }
            return;
        case CORVEL_TYPE_Q8_0:
            for (size_t b = 0; b < n / kBlock; ++b) {
                const uint8_t* blk = in + b * kQ8Bytes;
                uint16_t dh;
                std::memcpy(&dh, blk, 2);
                const float d = half_to_float(dh);
                for (size_t j = 0; j < kBlock; ++j) {
                    dst[b * kBlock + j] = static_cast<float>(static_cast<int8_t>(blk[2 + j])) * d;
                }
            }
            return;
        case CORVEL_TYPE_Q4_0:
            for (size_t b = 0; b < n / kBlock; ++b) {
                const uint8_t* blk = in + b * kQ4Bytes;
                uint16_t dh;
                std::memcpy(&dh, blk, 2);
                const float d = half_to_float(dh);
                for (size_t j = 0; j < kBlock / 2; ++j) {
                    dst[b * kBlock + j] = static_cast<float>((blk[2 + j] & 0x0F) - 8) * d;
                    dst[b * kBlock + j + kBlock / 2] =
                        static_cast<float>((blk[2 + j] >> 4) - 8) * d;
                }
            }
            return;
        default:
            return;
    }
}

// Fixed summation order (eight lanes, then a fixed tree), so a product is the same whichever
// path or batch computes it.
inline float dot(const float* a, const float* b, size_t n) {
    typedef float v4 __attribute__((vector_size(16)));
    v4 acc0 = {0, 0, 0, 0}, acc1 = {0, 0, 0, 0};
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        v4 x0, y0, x1, y1;
        std::memcpy(&x0, a + i, 16);
        std::memcpy(&y0, b + i, 16);
        std::memcpy(&x1, a + i + 4, 16);
        std::memcpy(&y1, b + i + 4, 16);
        acc0 += x0 * y0;
        acc1 += x1 * y1;
    }
    const v4 acc = acc0 + acc1;
    float s = (acc[0] + acc[1]) + (acc[2] + acc[3]);
    for (; i < n; ++i)
        s += a[i] * b[i];
    return s;
}

}  // namespace corvel_standin
