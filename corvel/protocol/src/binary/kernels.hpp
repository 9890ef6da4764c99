// The inner loops of the activation codecs, over little-endian F32 bytes. Each has a portable
// form and, where the processor offers it, a vector form chosen once at run time; both give the
// same bytes. A loop that meets a value it must refuse only says so: the codec then runs its
// reference form, which names the first failure.
#pragma once

#include <cstdint>

namespace corvel_protocol::binary::kernels {

struct Flags {
    bool non_finite = false;    // an input value is NaN or infinite
    bool out_of_range = false;  // a finite value rounds beyond the format
};

Flags encode_f16(const std::uint8_t* in, std::uint8_t* out, std::uint64_t n);
Flags encode_bf16(const std::uint8_t* in, std::uint8_t* out, std::uint64_t n);
// False when an input half has an all-ones exponent.
bool decode_f16(const std::uint8_t* in, std::uint8_t* out, std::uint64_t n);
bool decode_bf16(const std::uint8_t* in, std::uint8_t* out, std::uint64_t n);
bool all_finite(const std::uint8_t* in, std::uint64_t n);
// True when binary16 / bfloat16 holds every value exactly.
bool f16_exact(const std::uint8_t* in, std::uint64_t n);
bool bf16_exact(const std::uint8_t* in, std::uint64_t n);
// Row-scaled signed bytes; false when a value is out of range (finite inputs assumed).
bool encode_s8_rows(std::uint64_t rows, std::uint64_t cols, const std::uint8_t* in,
                    std::uint8_t* out);
// False on a bad row scale, a reserved byte or a non-finite product.
bool decode_s8_rows(std::uint64_t rows, std::uint64_t cols, const std::uint8_t* in,
                    std::uint8_t* out);
bool decode_fp8_rows(const float* table, std::uint8_t largest_code, std::uint64_t rows,
                     std::uint64_t cols, const std::uint8_t* in, std::uint8_t* out);

// FP8 with a row scale (E4M3 when `e4m3`, else E5M2) or a power-of-two scale per block of 32
// (E4M3); false when a value is out of range (finite inputs assumed).
bool encode_fp8_rows(bool e4m3, std::uint64_t rows, std::uint64_t cols, const std::uint8_t* in,
                     std::uint8_t* out);
bool encode_fp8_blocks(std::uint64_t rows, std::uint64_t cols, const std::uint8_t* in,
                       std::uint8_t* out);
// False on a reserved scale, a non-finite code or a non-finite value.
bool decode_fp8_blocks(std::uint64_t rows, std::uint64_t cols, const std::uint8_t* in,
                       std::uint8_t* out);

}  // namespace corvel_protocol::binary::kernels
