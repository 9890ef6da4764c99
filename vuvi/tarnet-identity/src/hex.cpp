#include "hex.hpp"

#include <fmt/format.h>

namespace tarnet_identity::detail {

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}

namespace {
int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string quoted_char(std::string_view text, std::size_t index) {
    // Show the whole UTF-8 character that starts at the offending byte.
    unsigned char c = static_cast<unsigned char>(text[index]);
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    std::string_view ch = text.substr(index, len);
    if (ch == "'") return "'\\''";
    if (ch == "\\") return "'\\\\'";
    if (ch == "\n") return "'\\n'";
    if (ch == "\t") return "'\\t'";
    if (ch == "\r") return "'\\r'";
    return fmt::format("'{}'", ch);
}
}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return std::unexpected(std::string("Odd number of digits"));
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = digit_value(text[i]);
        if (hi < 0)
            return std::unexpected(
                fmt::format("Invalid character {} at position {}", quoted_char(text, i), i));
        int lo = digit_value(text[i + 1]);
        if (lo < 0)
            return std::unexpected(fmt::format("Invalid character {} at position {}",
                                               quoted_char(text, i + 1), i + 1));
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

}  // namespace tarnet_identity::detail
