#include "support/encoding.hpp"

#include <array>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace support {

namespace {
constexpr char kHex[] = "0123456789abcdef";

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Names the offending character as one line of readable text: control characters escaped,
// a whole UTF-8 character kept, a stray byte written as its code, so the message itself is
// always valid UTF-8.
std::string invalid_hex_char(std::string_view text, std::size_t i) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::string shown;
    switch (b) {
        case '\0':
            shown = "\\0";
            break;
        case '\t':
            shown = "\\t";
            break;
        case '\n':
            shown = "\\n";
            break;
        case '\r':
            shown = "\\r";
            break;
        case '\'':
            shown = "\\'";
            break;
        case '\\':
            shown = "\\\\";
            break;
        default:
            if (b < 0x20 || b == 0x7f) {
                shown = fmt::format("\\u{{{:x}}}", b);
            } else if (b < 0x80) {
                shown = std::string(1, static_cast<char>(b));
            } else if (auto len = utf8::sequence_length(text, i); len > 0) {
                shown = std::string(text.substr(i, len));
            } else {
                shown = fmt::format("\\x{:02x}", b);
            }
    }
    return fmt::format("Invalid character '{}' at position {}", shown, i);
}

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool is_url(Base64 v) {
    return v == Base64::url || v == Base64::url_unpadded;
}
bool is_padded(Base64 v) {
    return v == Base64::standard || v == Base64::url;
}

struct DecodeTable {
    std::array<std::int8_t, 256> t{};
    constexpr explicit DecodeTable(std::string_view alphabet) {
        for (auto& x : t)
            x = -1;
        for (std::size_t i = 0; i < alphabet.size(); ++i)
            t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
};
constexpr DecodeTable kStandardTable(kStandard);
constexpr DecodeTable kUrlTable(kUrl);
}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kHex[bytes[i] >> 4];
        out[2 * i + 1] = kHex[bytes[i] & 0xf];
    }
    return out;
}

std::expected<Bytes, std::string> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return std::unexpected(std::string("Odd number of digits"));
    Bytes out(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_digit(text[i]);
        if (hi < 0) return std::unexpected(invalid_hex_char(text, i));
        int lo = hex_digit(text[i + 1]);
        if (lo < 0) return std::unexpected(invalid_hex_char(text, i + 1));
        out[i / 2] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    return out;
}

std::expected<void, std::string> hex_decode_into(std::string_view text,
                                                 std::span<std::uint8_t> out) {
    if (text.size() % 2 != 0) return std::unexpected(std::string("Odd number of digits"));
    if (text.size() / 2 != out.size()) return std::unexpected(std::string("Invalid string length"));
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_digit(text[i]);
        if (hi < 0) return std::unexpected(invalid_hex_char(text, i));
        int lo = hex_digit(text[i + 1]);
        if (lo < 0) return std::unexpected(invalid_hex_char(text, i + 1));
        out[i / 2] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    return {};
}

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64 variant) {
    std::string_view alphabet = is_url(variant) ? kUrl : kStandard;
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(alphabet[(n >> 6) & 63]);
        out.push_back(alphabet[n & 63]);
    }
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t n = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        if (rest == 2) out.push_back(alphabet[(n >> 6) & 63]);
        if (is_padded(variant)) out.append(rest == 1 ? "==" : "=");
    }
    return out;
}

std::expected<Bytes, std::string> base64_decode(std::string_view text, Base64 variant) {
    const auto& table = is_url(variant) ? kUrlTable.t : kStandardTable.t;
    // Symbols up to the first '=', which may only start in the third or fourth place of the
    // last group and may only be followed by more padding.
    std::size_t symbols = text.find('=');
    if (symbols == std::string_view::npos) symbols = text.size();
    for (std::size_t i = 0; i < symbols; ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        if (table[b] < 0)
            return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", b, i));
    }
    std::size_t pads = text.size() - symbols;
    for (std::size_t j = symbols; j < text.size(); ++j) {
        auto b = static_cast<unsigned char>(text[j]);
        if (b != '=' || j % 4 < 2)
            return std::unexpected(
                fmt::format("Invalid symbol {}, offset {}.", unsigned{'='}, symbols));
    }
    if (is_padded(variant)) {
        if ((symbols + pads) % 4 != 0) return std::unexpected(std::string("Invalid padding"));
        if (pads > 0 && symbols % 4 == 0) return std::unexpected(std::string("Invalid padding"));
    } else if (pads > 0) {
        return std::unexpected(std::string("Invalid padding"));
    }
    if (symbols % 4 == 1)
        return std::unexpected(fmt::format("Invalid input length: {}", text.size()));

    Bytes out;
    out.reserve(symbols / 4 * 3 + 2);
    std::size_t i = 0;
    for (; i + 4 <= symbols; i += 4) {
        std::uint32_t n = (std::uint32_t(table[static_cast<unsigned char>(text[i])]) << 18)
                          | (std::uint32_t(table[static_cast<unsigned char>(text[i + 1])]) << 12)
                          | (std::uint32_t(table[static_cast<unsigned char>(text[i + 2])]) << 6)
                          | std::uint32_t(table[static_cast<unsigned char>(text[i + 3])]);
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    }
    std::size_t rest = symbols - i;
    if (rest >= 2) {
        std::uint32_t n = (std::uint32_t(table[static_cast<unsigned char>(text[i])]) << 18)
                          | (std::uint32_t(table[static_cast<unsigned char>(text[i + 1])]) << 12);
        if (rest == 3) n |= std::uint32_t(table[static_cast<unsigned char>(text[i + 2])]) << 6;
        // Bits below the last whole byte must be zero, so every byte string has one text.
        std::uint32_t unused_mask = rest == 2 ? 0xffffu : 0xffu;
        if ((n & unused_mask) != 0) {
            std::size_t last = symbols - 1;
            auto b = static_cast<unsigned char>(text[last]);
            return std::unexpected(
                fmt::format("Invalid last symbol {:#04x} ('{}') at offset {}, decoded as {:#010b}.",
                            b, static_cast<char>(b), last, static_cast<unsigned>(table[b])));
        }
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (rest == 3) out.push_back(static_cast<std::uint8_t>(n >> 8));
    }
    return out;
}

}  // namespace support
