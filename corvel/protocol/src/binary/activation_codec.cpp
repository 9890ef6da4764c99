#include "corvel_protocol/binary/activation_codec.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "kernels.hpp"
#include "le.hpp"
#include "support/propagate.hpp"

namespace corvel_protocol::binary::activation_codec {

using config::StageActivationCodec;
using Codec = StageActivationCodec;

namespace {

constexpr std::uint64_t kDecodedOverflow = std::uint64_t{1} << 62;
constexpr float kSmallestScale = std::numeric_limits<float>::denorm_min();

bool mul_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
    return __builtin_mul_overflow(a, b, &out);
}

// Checks common to encoding and decoding, before any codec work; yields rows x cols.
Result<std::uint64_t> check_shape(std::uint64_t rows, std::uint64_t cols) {
    if (cols == 0) return std::unexpected(invalid_data("activation columns must be positive"));
    std::uint64_t count = 0;
    if (mul_overflows(rows, cols, count)) {
        return std::unexpected(invalid_data("activation element count overflow"));
    }
    if (count >= kDecodedOverflow) {
        return std::unexpected(invalid_data("decoded activation byte count overflow"));
    }
    if (count > kMaxActivationValues) {
        return std::unexpected(
            invalid_data("decoded activation payload byte count exceeds maximum"));
    }
    return count;
}

// Bytes of one row for the S8 and FP8 codecs.
Result<std::uint64_t> scaled_row_bytes(Codec codec, std::uint64_t cols) {
    std::uint64_t extra =
        codec == Codec::Fp8E4m3Block32E8m0RneV1 ? cols / 32 + (cols % 32 != 0) : 4;
    std::uint64_t row = 0;
    if (__builtin_add_overflow(cols, extra, &row)) {
        return std::unexpected(invalid_data(codec == Codec::S8RowF32RneV1
                                                ? "S8 row byte count overflow"
                                                : "FP8 row byte count overflow"));
    }
    return row;
}

using le::load_f32;
using le::load_u32;
void store_f32(std::uint8_t* p, float f) {
    le::store(p, f);
}

const Error& out_of_range(Codec codec) {
    static const Error f16 = invalid_data("F16 activation value is out of range");
    static const Error bf16 = invalid_data("BF16 activation value is out of range");
    static const Error s8 = invalid_data("S8 activation value is out of range");
    static const Error fp8 = invalid_data("FP8 activation value is out of range");
    switch (codec) {
        case Codec::F16RneV1:
            return f16;
        case Codec::Bf16RneV1:
            return bf16;
        case Codec::S8RowF32RneV1:
            return s8;
        default:
            return fp8;
    }
}

Error non_finite_payload() {
    return invalid_data("activation payload contains non-finite value");
}

// ---- the reference forms: every rule in order, first failure wins ----

// S8: t = value / scale in binary64, nearest even, clamped to +-127.
Status encode_s8_reference(std::uint64_t rows, std::uint64_t cols, const std::uint8_t* in,
                           std::uint8_t* out) {
    for (std::uint64_t r = 0; r < rows; ++r) {
        const std::uint8_t* row = in + r * cols * 4;
        float a = 0;
        for (std::uint64_t c = 0; c < cols; ++c)
            a = std::max(a, std::fabs(load_f32(row + c * 4)));
        float scale = a == 0 ? 1.0f : std::max(a / 127.0f, kSmallestScale);
        store_f32(out, scale);
        out += 4;
        for (std::uint64_t c = 0; c < cols; ++c) {
            double t = static_cast<double>(load_f32(row + c * 4)) / static_cast<double>(scale);
            double q = std::floor(t);
            double frac = t - q;
            if (frac > 0.5 || (frac == 0.5 && std::fmod(q, 2.0) != 0)) q += 1;
            q = std::clamp(q, -127.0, 127.0);
            if (!std::isfinite(static_cast<float>(q) * scale)) {
                return std::unexpected(out_of_range(Codec::S8RowF32RneV1));
            }
            *out++ = static_cast<std::uint8_t>(static_cast<std::int8_t>(q));
        }
    }
    return {};
}

Status decode_s8_reference(std::uint64_t rows, std::uint64_t cols, const std::uint8_t* in,
                           std::uint8_t* out) {
    for (std::uint64_t r = 0; r < rows; ++r) {
        std::uint32_t sb = load_u32(in);
        if (sb < 1 || sb > 0x7F7FFFFFu) {
            return std::unexpected(
                invalid_data("S8 activation row scale is not finite and positive"));
        }
        float scale = std::bit_cast<float>(sb);
        in += 4;
        for (std::uint64_t c = 0; c < cols; ++c) {
            auto b = static_cast<std::int8_t>(*in++);
            if (b == -128) {
                return std::unexpected(
                    invalid_data("S8 activation payload contains reserved -128 value"));
            }
            float v = static_cast<float>(b) * scale;
            if (!std::isfinite(v)) return std::unexpected(non_finite_payload());
            store_f32(out, v);
            out += 4;
        }
    }
    return {};
}

float row_scale_fp8(float a, const fp8::Format& f) {
    if (a == 0) return 1.0f;
    return std::max(static_cast<float>(static_cast<double>(a) / f.largest_value), kSmallestScale);
}

Status encode_fp8_rows_reference(const fp8::Format& f, const float* table, std::uint64_t rows,
                                 std::uint64_t cols, const std::uint8_t* in, std::uint8_t* out) {
    for (std::uint64_t r = 0; r < rows; ++r) {
        const std::uint8_t* row = in + r * cols * 4;
        float a = 0;
        for (std::uint64_t c = 0; c < cols; ++c)
            a = std::max(a, std::fabs(load_f32(row + c * 4)));
        float scale = row_scale_fp8(a, f);
        store_f32(out, scale);
        out += 4;
        for (std::uint64_t c = 0; c < cols; ++c) {
            double q = static_cast<double>(load_f32(row + c * 4)) / static_cast<double>(scale);
            std::uint8_t code = fp8::code_of(q, f);
            if (!std::isfinite(table[code] * scale)) {
                return std::unexpected(out_of_range(Codec::Fp8E4m3RowF32RneV1));
            }
            *out++ = code;
        }
    }
    return {};
}

bool fp8_code_finite(const fp8::Format& f, std::uint8_t code) {
    return (code & 0x7F) <= f.largest_code;
}

Status decode_fp8_rows_reference(const fp8::Format& f, const float* table, std::uint64_t rows,
                                 std::uint64_t cols, const std::uint8_t* in, std::uint8_t* out) {
    for (std::uint64_t r = 0; r < rows; ++r) {
        std::uint32_t sb = load_u32(in);
        if (sb < 1 || sb > 0x7F7FFFFFu) {
            return std::unexpected(
                invalid_data("FP8 activation row scale is not finite and positive"));
        }
        float scale = std::bit_cast<float>(sb);
        in += 4;
        for (std::uint64_t c = 0; c < cols; ++c) {
            std::uint8_t code = *in++;
            if (!fp8_code_finite(f, code)) {
                return std::unexpected(
                    invalid_data("FP8 activation payload contains a non-finite code"));
            }
            float v = table[code] * scale;
            if (!std::isfinite(v)) return std::unexpected(non_finite_payload());
            store_f32(out, v);
            out += 4;
        }
    }
    return {};
}

// The smallest D with a <= 448 x 2^D, clamped to [-127, 127].
int block_exponent(float a) {
    if (a == 0) return 0;
    int exponent = 0;
    std::frexp(static_cast<double>(a), &exponent);  // a = m x 2^exponent, m in [0.5, 1)
    int w = (exponent - 1) - 9;
    int d = static_cast<double>(a) <= std::ldexp(448.0, w + 1) ? w + 1 : w + 2;
    return std::clamp(d, -127, 127);
}

Status encode_fp8_blocks_reference(std::uint64_t rows, std::uint64_t cols, const std::uint8_t* in,
                                   std::uint8_t* out) {
    const float* table = fp8::e4m3_values();
    const std::uint64_t blocks = cols / 32 + (cols % 32 != 0);
    for (std::uint64_t r = 0; r < rows; ++r) {
        const std::uint8_t* row = in + r * cols * 4;
        std::uint8_t* scales = out;
        std::uint8_t* codes = out + blocks;
        for (std::uint64_t b = 0; b < blocks; ++b) {
            std::uint64_t first = b * 32, last = std::min(cols, first + 32);
            float a = 0;
            for (std::uint64_t c = first; c < last; ++c)
                a = std::max(a, std::fabs(load_f32(row + c * 4)));
            int d = block_exponent(a);
            scales[b] = static_cast<std::uint8_t>(d + 127);
            for (std::uint64_t c = first; c < last; ++c) {
                double q = std::ldexp(static_cast<double>(load_f32(row + c * 4)), -d);
                std::uint8_t code = fp8::code_of(q, fp8::kE4M3);
                if (!std::isfinite(static_cast<float>(std::ldexp(double{table[code]}, d)))) {
                    return std::unexpected(out_of_range(Codec::Fp8E4m3Block32E8m0RneV1));
                }
                codes[c] = code;
            }
        }
        out += blocks + cols;
    }
    return {};
}

Status decode_fp8_blocks_reference(std::uint64_t rows, std::uint64_t cols, const std::uint8_t* in,
                                   std::uint8_t* out) {
    const float* table = fp8::e4m3_values();
    const std::uint64_t blocks = cols / 32 + (cols % 32 != 0);
    for (std::uint64_t r = 0; r < rows; ++r) {
        const std::uint8_t* scales = in;
        const std::uint8_t* codes = in + blocks;
        for (std::uint64_t b = 0; b < blocks; ++b) {
            if (scales[b] == 255) {
                return std::unexpected(
                    invalid_data("FP8 activation payload contains reserved E8M0 scale"));
            }
            int e = static_cast<int>(scales[b]) - 127;
            std::uint64_t first = b * 32, last = std::min(cols, first + 32);
            for (std::uint64_t c = first; c < last; ++c) {
                std::uint8_t code = codes[c];
                if (!fp8_code_finite(fp8::kE4M3, code)) {
                    return std::unexpected(
                        invalid_data("FP8 activation payload contains a non-finite code"));
                }
                auto v = static_cast<float>(std::ldexp(double{table[code]}, e));
                if (!std::isfinite(v)) return std::unexpected(non_finite_payload());
                store_f32(out + c * 4, v);
            }
        }
        in += blocks + cols;
        out += cols * 4;
    }
    return {};
}

std::unexpected<Error> size_mismatch() {
    return std::unexpected(invalid_data("activation payload size mismatch"));
}

}  // namespace

// ---- binary16 ----------------------------------------------------------------------------

std::uint16_t f32_to_f16_bits(float value) {
    const std::uint32_t x = std::bit_cast<std::uint32_t>(value);
    const auto sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
    const std::uint32_t e = (x >> 23) & 0xFFu;
    const std::uint32_t mant = x & 0x7FFFFFu;
    if (e == 0) return sign;
    if (e == 255) return sign | (mant == 0 ? 0x7C00u : 0x7C01u);
    if (e >= 143) return sign | 0x7C00u;
    if (e >= 113) {
        std::uint32_t half = ((e - 112) << 10) | (mant >> 13);
        std::uint32_t dropped = mant & 0x1FFFu;
        if (dropped > 0x1000u || (dropped == 0x1000u && (half & 1u))) ++half;  // carries into e
        if (half >= 0x7C00u) return sign | 0x7C00u;
        return sign | static_cast<std::uint16_t>(half);
    }
    if (e >= 102) {
        const std::uint32_t sig = mant | 0x800000u;
        const std::uint32_t shift = 126 - e;  // 14 to 24
        std::uint32_t k = sig >> shift;
        const std::uint32_t rem = sig & ((1u << shift) - 1);
        const std::uint32_t halfway = 1u << (shift - 1);
        if (rem > halfway || (rem == halfway && (k & 1u))) ++k;
        return sign | static_cast<std::uint16_t>(k);
    }
    return sign;
}

float f16_bits_to_f32(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t e = (h >> 10) & 0x1Fu;
    const std::uint32_t mant = h & 0x3FFu;
    if (e == 0) {
        // Subnormal: mant x 2^-24, exact in binary32.
        float v = static_cast<float>(mant) * 0x1p-24f;
        return std::bit_cast<float>(std::bit_cast<std::uint32_t>(v) | sign);
    }
    if (e == 31) return std::bit_cast<float>(sign | 0x7F800000u | (mant << 13));
    return std::bit_cast<float>(sign | ((e + 112) << 23) | (mant << 13));
}

// ---- FP8 ---------------------------------------------------------------------------------

namespace fp8 {

namespace {

const float* build_table(const Format& f) {
    static_assert(sizeof(float) == 4);
    auto* t = new float[256];  // lives for the process, shared read-only
    for (int c = 0; c < 256; ++c) {
        int mag = c & 0x7F;
        float v;
        if (mag > f.largest_code) {
            v = std::numeric_limits<float>::quiet_NaN();
        } else {
            int e = mag >> f.mantissa_bits;
            int m = mag & ((1 << f.mantissa_bits) - 1);
            int significand = e > 0 ? m + (1 << f.mantissa_bits) : m;
            v = static_cast<float>(
                std::ldexp(significand, std::max(e, 1) - f.bias - f.mantissa_bits));
        }
        t[c] = (c & 0x80) ? -v : v;
    }
    return t;
}

}  // namespace

const float* e4m3_values() {
    static const float* table = build_table(kE4M3);
    return table;
}

const float* e5m2_values() {
    static const float* table = build_table(kE5M2);
    return table;
}

std::uint8_t code_of(double q, const Format& f) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(q);
    const bool negative = (bits >> 63) != 0;
    const int field = static_cast<int>((bits >> 52) & 0x7FF);
    std::uint64_t magnitude = 0;
    if (field != 0) {
        const int big_e = field - 1023 + f.bias;
        const int s = 52 - f.mantissa_bits + std::max(1 - big_e, 0);
        if (s <= 53) {
            const std::uint64_t sig =
                (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
            std::uint64_t k = sig >> s;
            const std::uint64_t rem = sig & ((std::uint64_t{1} << s) - 1);
            const std::uint64_t halfway = std::uint64_t{1} << (s - 1);
            if (rem > halfway || (rem == halfway && (k & 1))) ++k;
            if (big_e > 0) {
                magnitude = k + static_cast<std::uint64_t>(big_e - 1) * (1u << f.mantissa_bits);
            } else {
                magnitude = k;
            }
            magnitude = std::min<std::uint64_t>(magnitude, f.largest_code);
        }
    }
    auto code = static_cast<std::uint8_t>(magnitude);
    return negative ? static_cast<std::uint8_t>(code | 0x80) : code;
}

}  // namespace fp8

// ---- sizes ---------------------------------------------------------------------------------

Result<std::uint64_t> encoded_len(Codec codec, std::uint64_t rows, std::uint64_t cols) {
    std::uint64_t total = 0;
    if (codec == Codec::RawF32V1 || codec == Codec::F16RneV1 || codec == Codec::Bf16RneV1) {
        if (cols == 0) return std::unexpected(invalid_data("activation columns must be positive"));
        std::uint64_t count = 0;
        if (mul_overflows(rows, cols, count)) {
            return std::unexpected(invalid_data("activation element count overflow"));
        }
        if (mul_overflows(count, codec == Codec::RawF32V1 ? 4 : 2, total)) {
            return std::unexpected(invalid_data("activation wire byte count overflow"));
        }
    } else {
        ZZ_ASSIGN_OR_RETURN(std::uint64_t row, scaled_row_bytes(codec, cols));
        if (mul_overflows(rows, row, total)) {
            return std::unexpected(invalid_data("activation wire byte count overflow"));
        }
    }
    if (total > kMaxActivationBytes) {
        return std::unexpected(invalid_data("activation payload byte count exceeds maximum"));
    }
    return total;
}

// ---- encoding ------------------------------------------------------------------------------

Status encode_activation_into(Codec codec, std::uint64_t rows, std::uint64_t cols,
                              std::span<const std::uint8_t> values, std::span<std::uint8_t> out) {
    ZZ_ASSIGN_OR_RETURN(std::uint64_t count, check_shape(rows, cols));
    if (values.size() != count * 4) {
        return std::unexpected(invalid_data("activation value count does not match shape"));
    }
    const std::uint8_t* in = values.data();
    if (codec == Codec::RawF32V1) {
        if (out.size() != count * 4) return size_mismatch();
        if (count != 0) std::memcpy(out.data(), in, count * 4);
        return {};
    }
    if (codec == Codec::F16RneV1 || codec == Codec::Bf16RneV1) {
        if (out.size() != count * 2) return size_mismatch();
        kernels::Flags flags = codec == Codec::F16RneV1
                                   ? kernels::encode_f16(in, out.data(), count)
                                   : kernels::encode_bf16(in, out.data(), count);
        if (flags.non_finite) {
            return std::unexpected(invalid_data("activation values must be finite"));
        }
        if (flags.out_of_range) return std::unexpected(out_of_range(codec));
        return {};
    }
    if (!kernels::all_finite(in, count)) {
        return std::unexpected(invalid_data("activation values must be finite"));
    }
    ZZ_ASSIGN_OR_RETURN(std::uint64_t total, encoded_len(codec, rows, cols));
    if (out.size() != total) return size_mismatch();
    switch (codec) {
        case Codec::S8RowF32RneV1:
            if (kernels::encode_s8_rows(rows, cols, in, out.data())) return {};
            return encode_s8_reference(rows, cols, in, out.data());
        case Codec::Fp8E4m3RowF32RneV1:
            if (kernels::encode_fp8_rows(true, rows, cols, in, out.data())) return {};
            return encode_fp8_rows_reference(fp8::kE4M3, fp8::e4m3_values(), rows, cols, in,
                                             out.data());
        case Codec::Fp8E5m2RowF32RneV1:
            if (kernels::encode_fp8_rows(false, rows, cols, in, out.data())) return {};
            return encode_fp8_rows_reference(fp8::kE5M2, fp8::e5m2_values(), rows, cols, in,
                                             out.data());
        case Codec::Fp8E4m3Block32E8m0RneV1:
            if (kernels::encode_fp8_blocks(rows, cols, in, out.data())) return {};
            return encode_fp8_blocks_reference(rows, cols, in, out.data());
        default:
            break;
    }
    return std::unexpected(invalid_input("unknown stage activation codec"));
}

Result<support::Bytes> encode_activation(Codec codec, std::uint64_t rows, std::uint64_t cols,
                                         std::span<const float> values) {
    ZZ_ASSIGN_OR_RETURN(std::uint64_t count, check_shape(rows, cols));
    if (values.size() != count) {
        return std::unexpected(invalid_data("activation value count does not match shape"));
    }
    std::uint64_t total = 0;
    if (codec == Codec::RawF32V1 || codec == Codec::F16RneV1 || codec == Codec::Bf16RneV1) {
        total = count * (codec == Codec::RawF32V1 ? 4 : 2);
    } else {
        // The finite check comes before the size rules, as in encode_activation_into.
        if (!kernels::all_finite(reinterpret_cast<const std::uint8_t*>(values.data()), count)) {
            return std::unexpected(invalid_data("activation values must be finite"));
        }
        ZZ_ASSIGN_OR_RETURN(total, encoded_len(codec, rows, cols));
    }
    support::Bytes out(total);
    ZZ_RETURN_IF_ERROR(encode_activation_into(
        codec, rows, cols, {reinterpret_cast<const std::uint8_t*>(values.data()), count * 4}, out));
    return out;
}

// ---- decoding ------------------------------------------------------------------------------

Status decode_activation_into(Codec codec, std::uint64_t rows, std::uint64_t cols,
                              std::span<const std::uint8_t> bytes, std::span<std::uint8_t> out) {
    ZZ_ASSIGN_OR_RETURN(std::uint64_t count, check_shape(rows, cols));
    if (out.size() != count * 4) {
        return std::unexpected(invalid_input("activation output buffer size mismatch"));
    }
    const std::uint8_t* in = bytes.data();
    switch (codec) {
        case Codec::RawF32V1:
            if (bytes.size() != count * 4) return size_mismatch();
            if (count != 0) std::memcpy(out.data(), in, count * 4);
            return {};
        case Codec::F16RneV1:
            if (bytes.size() != count * 2) return size_mismatch();
            if (!kernels::decode_f16(in, out.data(), count))
                return std::unexpected(non_finite_payload());
            return {};
        case Codec::Bf16RneV1:
            if (bytes.size() != count * 2) return size_mismatch();
            if (!kernels::decode_bf16(in, out.data(), count))
                return std::unexpected(non_finite_payload());
            return {};
        default:
            break;
    }
    ZZ_ASSIGN_OR_RETURN(std::uint64_t total, encoded_len(codec, rows, cols));
    if (bytes.size() != total) return size_mismatch();
    switch (codec) {
        case Codec::S8RowF32RneV1:
            if (kernels::decode_s8_rows(rows, cols, in, out.data())) return {};
            return decode_s8_reference(rows, cols, in, out.data());
        case Codec::Fp8E4m3RowF32RneV1:
            if (kernels::decode_fp8_rows(fp8::e4m3_values(), fp8::kE4M3.largest_code, rows, cols,
                                         in, out.data()))
                return {};
            return decode_fp8_rows_reference(fp8::kE4M3, fp8::e4m3_values(), rows, cols, in,
                                             out.data());
        case Codec::Fp8E5m2RowF32RneV1:
            if (kernels::decode_fp8_rows(fp8::e5m2_values(), fp8::kE5M2.largest_code, rows, cols,
                                         in, out.data()))
                return {};
            return decode_fp8_rows_reference(fp8::kE5M2, fp8::e5m2_values(), rows, cols, in,
                                             out.data());
        case Codec::Fp8E4m3Block32E8m0RneV1:
            if (kernels::decode_fp8_blocks(rows, cols, in, out.data())) return {};
            return decode_fp8_blocks_reference(rows, cols, in, out.data());
        default:
            break;
    }
    return std::unexpected(invalid_input("unknown stage activation codec"));
}

Result<std::vector<float>> decode_activation(Codec codec, std::uint64_t rows, std::uint64_t cols,
                                             std::span<const std::uint8_t> bytes) {
    ZZ_ASSIGN_OR_RETURN(std::uint64_t count, check_shape(rows, cols));
    // The size rule first, so that a short input never allocates the decoded values.
    if (codec == Codec::RawF32V1 || codec == Codec::F16RneV1 || codec == Codec::Bf16RneV1) {
        if (bytes.size() != count * (codec == Codec::RawF32V1 ? 4 : 2)) return size_mismatch();
    } else {
        ZZ_ASSIGN_OR_RETURN(std::uint64_t total, encoded_len(codec, rows, cols));
        if (bytes.size() != total) return size_mismatch();
    }
    std::vector<float> values(count);
    ZZ_RETURN_IF_ERROR(decode_activation_into(
        codec, rows, cols, bytes, {reinterpret_cast<std::uint8_t*>(values.data()), count * 4}));
    return values;
}

bool round_trips_exactly(Codec codec, std::uint64_t rows, std::uint64_t cols,
                         std::span<const std::uint8_t> values) {
    auto count = check_shape(rows, cols);
    if (!count || values.size() != *count * 4) return false;
    switch (codec) {
        case Codec::RawF32V1:
            return true;
        case Codec::Bf16RneV1:
            return kernels::bf16_exact(values.data(), *count);
        case Codec::F16RneV1:
            return kernels::f16_exact(values.data(), *count);
        default:
            break;
    }
    auto encoded = encoded_len(codec, rows, cols);
    if (!encoded) return false;
    support::Bytes wire(*encoded);
    if (!encode_activation_into(codec, rows, cols, values, wire)) return false;
    support::Bytes back(values.size());
    if (!decode_activation_into(codec, rows, cols, wire, back)) return false;
    return std::memcmp(back.data(), values.data(), values.size()) == 0;
}

}  // namespace corvel_protocol::binary::activation_codec
