// The activation codecs: what one F32 part of an activation frame becomes on the wire and back.
//
// A codec sees a part as `rows` x `cols` values stored row after row. Raw copies every bit
// pattern; F16 and BF16 round to nearest even; S8 stores a per-row F32 scale and signed bytes;
// the FP8 codecs store E4M3 or E5M2 codes with a per-row F32 scale or a per-32-value E8M0
// exponent. Every codec but raw refuses non-finite values. The encodings are bit-exact, so two
// independent implementations read each other's bytes. All functions are pure.
//
// Lossy error bounds, for finite inputs that encode (|x| the value, a the largest magnitude of
// its row or block, ulp_h and ulp_b the spacing of binary16 / bfloat16 at |x|):
//   F16:  |decoded - x| <= ulp_h / 2 (plus 2^-25 below the binary16 normal range)
//   BF16: |decoded - x| <= ulp_b / 2
//   S8:   |decoded - x| <= scale / 2, scale = a / 127 (about 0.4% of a)
//   FP8 E4M3 per row: relative error <= 2^-4 for codes in the normal range, absolute
//         error <= scale * 2^-10 below it, scale = a / 448
//   FP8 E5M2 per row: relative error <= 2^-3 in the normal range, absolute <= scale * 2^-17
//   FP8 E4M3 block: as E4M3 per row with the power-of-two scale 2^D of each block of 32
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "corvel_protocol/binary/error.hpp"
#include "corvel_protocol/config.hpp"
#include "support/encoding.hpp"

namespace corvel_protocol::binary::activation_codec {

using config::StageActivationCodec;

// No encoding and no decoded result exceeds 512 MiB, that is 2^27 F32 values.
inline constexpr std::uint64_t kMaxActivationBytes = 536'870'912;
inline constexpr std::uint64_t kMaxActivationValues = 134'217'728;

// Byte length of the encoding of `rows` x `cols` values.
Result<std::uint64_t> encoded_len(StageActivationCodec codec, std::uint64_t rows,
                                  std::uint64_t cols);

Result<support::Bytes> encode_activation(StageActivationCodec codec, std::uint64_t rows,
                                         std::uint64_t cols, std::span<const float> values);
Result<std::vector<float>> decode_activation(StageActivationCodec codec, std::uint64_t rows,
                                             std::uint64_t cols,
                                             std::span<const std::uint8_t> bytes);

// The same over byte buffers, for callers that hold values as little-endian F32 bytes (frame
// payloads). `values` holds rows x cols x 4 bytes; `out` must have room for exactly
// `encoded_len` (encode) or rows x cols x 4 bytes (decode). Checks and texts as above; nothing
// meaningful is left in `out` on failure.
Status encode_activation_into(StageActivationCodec codec, std::uint64_t rows, std::uint64_t cols,
                              std::span<const std::uint8_t> values, std::span<std::uint8_t> out);
Status decode_activation_into(StageActivationCodec codec, std::uint64_t rows, std::uint64_t cols,
                              std::span<const std::uint8_t> bytes, std::span<std::uint8_t> out);

// True when encoding with `codec` and decoding again gives back exactly `values` (codec errors
// only answer false). Faster than the round trip for F16 and BF16, and equal to it.
bool round_trips_exactly(StageActivationCodec codec, std::uint64_t rows, std::uint64_t cols,
                         std::span<const std::uint8_t> values);

// IEEE binary32 to binary16, round to nearest even; below the smallest subnormal a signed zero,
// beyond the range a signed infinity, infinities stay, NaN becomes 0x7C01 with its sign.
std::uint16_t f32_to_f16_bits(float value);
// Exact binary16 to binary32 (subnormals included).
float f16_bits_to_f32(std::uint16_t bits);

namespace fp8 {

struct Format {
    int mantissa_bits;
    int bias;
    std::uint8_t largest_code;  // largest finite magnitude code
    double largest_value;       // 448 or 57344
};
inline constexpr Format kE4M3{3, 7, 0x7E, 448.0};
inline constexpr Format kE5M2{2, 15, 0x7B, 57344.0};

// The 256 values of each format (non-finite codes hold a quiet NaN); built once, read-only.
const float* e4m3_values();
const float* e5m2_values();

// The code of a quotient: round to nearest even, saturating to the largest finite code, the
// sign in bit 7 (negative zero gives 0x80).
std::uint8_t code_of(double quotient, const Format& format);

}  // namespace fp8

}  // namespace corvel_protocol::binary::activation_codec
