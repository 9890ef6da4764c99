// Hexadecimal and Base64 (RFC 4648) text encodings of bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace support {

using Bytes = std::vector<std::uint8_t>;

// Views a string's bytes; most callers hold text in std::string.
inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Lower-case hexadecimal, two digits per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);
inline std::string hex_encode(std::string_view bytes) {
    return hex_encode(as_bytes(bytes));
}

// Accepts either case. Errors: "Odd number of digits" (checked first) and
// "Invalid character 'g' at position 3" (byte offset from 0).
std::expected<Bytes, std::string> hex_decode(std::string_view text);
// Decodes exactly out.size() bytes; "Invalid string length" when the text has another size.
std::expected<void, std::string> hex_decode_into(std::string_view text,
                                                 std::span<std::uint8_t> out);

enum class Base64 : std::uint8_t {
    standard,           // "+/" with "=" padding
    standard_unpadded,  // "+/" without padding
    url,                // "-_" with "=" padding
    url_unpadded,       // "-_" without padding
};

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64 variant = Base64::standard);
inline std::string base64_encode(std::string_view bytes, Base64 variant = Base64::standard) {
    return base64_encode(as_bytes(bytes), variant);
}

// Strict decoding: the alphabet of the variant only, padding exactly as the variant wants it
// (required and canonical for padded variants, refused for unpadded ones), and no set bits
// after the last encoded byte. Errors:
//   "Invalid symbol {byte}, offset {i}."
//   "Invalid input length: {length}"
//   "Invalid last symbol {0xNN} ('{c}') at offset {i}, decoded as {0bNNNNNNNN}."
//   "Invalid padding"
std::expected<Bytes, std::string> base64_decode(std::string_view text,
                                                Base64 variant = Base64::standard);

}  // namespace support
