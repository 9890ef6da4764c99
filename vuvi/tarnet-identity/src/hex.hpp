#pragma once
// Hexadecimal with the decoder messages that identity errors quote.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnet_identity::detail {

std::string hex_lower(std::span<const std::uint8_t> bytes);

// Digits of either case; errors read "Odd number of digits" or
// "Invalid character 'g' at position 3" (odd length is reported first).
std::expected<std::vector<std::uint8_t>, std::string> hex_decode(std::string_view text);

}  // namespace tarnet_identity::detail
