#pragma once
// Hexadecimal as the identity records write and read it: lower case out, either case in, with
// the decoder messages that identity errors quote ("Odd number of digits",
// "Invalid character 'g' at position 3").

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "support/encoding.hpp"

namespace tarnet_identity::detail {

inline std::string hex_lower(std::span<const std::uint8_t> bytes) {
    return support::hex_encode(bytes);
}

inline auto hex_decode(std::string_view text) {
    return support::hex_decode(text);
}

}  // namespace tarnet_identity::detail
