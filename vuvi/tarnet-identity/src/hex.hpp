#pragma once
// Hexadecimal as the identity records write and read it: lower case out, either case in, with
// the decoder messages that identity errors quote ("Odd number of digits",
// "Invalid character 'g' at position 3").

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "support/encoding.hpp"
#include "tarnet_types/text.hpp"

namespace tarnet_identity::detail {

inline std::string hex_lower(std::span<const std::uint8_t> bytes) {
    return support::hex_encode(bytes);
}

// The character at byte `i` as one line of readable text: control characters escaped, a
// whole UTF-8 sequence kept, a stray byte written as its code.
inline std::string quoted_char_at(std::string_view text, std::size_t i) {
    const auto b = static_cast<unsigned char>(text[i]);
    switch (b) {
        case '\0':
            return "'\\0'";
        case '\t':
            return "'\\t'";
        case '\n':
            return "'\\n'";
        case '\r':
            return "'\\r'";
        case '\'':
            return "'\\''";
        case '\\':
            return "'\\\\'";
        default:
            break;
    }
    if (b < 0x20 || b == 0x7f) return fmt::format("'\\u{{{:x}}}'", b);
    if (b < 0x80) return fmt::format("'{}'", static_cast<char>(b));
    for (std::size_t len = 2; len <= 4 && i + len <= text.size(); ++len) {
        std::string_view seq = text.substr(i, len);
        if (tarnet_types::text::is_valid_utf8(seq)) return fmt::format("'{}'", seq);
    }
    return fmt::format("'\\x{:02x}'", b);
}

inline auto hex_decode(std::string_view text) {
    auto r = support::hex_decode(text);
    if (!r && r.error().starts_with("Invalid character")) {
        // Name the first non-digit ourselves: the shared decoder copies the raw byte.
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            const bool digit =
                (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            if (!digit) {
                r.error() =
                    fmt::format("Invalid character {} at position {}", quoted_char_at(text, i), i);
                break;
            }
        }
    }
    return r;
}

}  // namespace tarnet_identity::detail
