#include "support/text.hpp"

#include <iterator>

#include <fmt/format.h>

namespace support {

void append_debug_quoted(std::string& out, std::string_view s) {
    out.push_back('"');
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case 0:
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
                } else if (c == 0xc2 && i + 1 < s.size()
                           && static_cast<unsigned char>(s[i + 1]) >= 0x80
                           && static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
                    // C1 control characters are not printable either.
                    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}",
                                   static_cast<unsigned char>(s[i + 1]));
                    ++i;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

std::string debug_quoted(std::string_view s) {
    std::string out;
    append_debug_quoted(out, s);
    return out;
}

namespace {

// Lead byte -> sequence length and the allowed range of the second byte (Unicode table 3-7).
struct Lead {
    std::size_t length;
    unsigned char lo;
    unsigned char hi;
};

Lead lead_of(unsigned char c) {
    if (c < 0x80) return {1, 0, 0};
    if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
    if (c == 0xE0) return {3, 0xA0, 0xBF};
    if (c == 0xED) return {3, 0x80, 0x9F};
    if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
    if (c == 0xF0) return {4, 0x90, 0xBF};
    if (c == 0xF4) return {4, 0x80, 0x8F};
    if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
    return {0, 0, 0};
}

// How many bytes starting at s[i] are a prefix of some well-formed sequence (at least 1).
std::size_t ill_formed_run(std::string_view s, std::size_t i) {
    Lead lead = lead_of(static_cast<unsigned char>(s[i]));
    std::size_t k = 1;
    while (k < lead.length && i + k < s.size()) {
        auto d = static_cast<unsigned char>(s[i + k]);
        unsigned char lo = k == 1 ? lead.lo : 0x80;
        unsigned char hi = k == 1 ? lead.hi : 0xBF;
        if (d < lo || d > hi) break;
        ++k;
    }
    return k;
}

char32_t scalar_at(std::string_view s, std::size_t i, std::size_t length) {
    auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
    switch (length) {
        case 1:
            return b(i);
        case 2:
            return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
        case 3:
            return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
        default:
            return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6)
                   | (b(i + 3) & 0x3F);
    }
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    if (i >= s.size()) return 0;
    Lead lead = lead_of(static_cast<unsigned char>(s[i]));
    if (lead.length == 0 || i + lead.length > s.size()) return 0;
    if (lead.length == 1) return 1;
    auto second = static_cast<unsigned char>(s[i + 1]);
    if (second < lead.lo || second > lead.hi) return 0;
    for (std::size_t k = 2; k < lead.length; ++k) {
        auto d = static_cast<unsigned char>(s[i + k]);
        if (d < 0x80 || d > 0xBF) return 0;
    }
    return lead.length;
}

bool is_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8_sequence_length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        if (std::size_t n = utf8_sequence_length(bytes, i)) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            i += ill_formed_run(bytes, i);
        }
    }
    return out;
}

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
           || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F
           || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t n = utf8_sequence_length(s, start);
        if (n == 0 || !is_unicode_white_space(scalar_at(s, start, n))) break;
        start += n;
    }
    std::size_t end = s.size();
    while (end > start) {
        std::size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80)
            --k;
        std::size_t n = utf8_sequence_length(s, k);
        if (n == 0 || k + n != end || !is_unicode_white_space(scalar_at(s, k, n))) break;
        end = k;
    }
    return s.substr(start, end - start);
}

}  // namespace support
