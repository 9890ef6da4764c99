#include "support/text.hpp"

#include <iterator>

#include <fmt/format.h>

#include "support/utf8.hpp"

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

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
           || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F
           || c == 0x205F || c == 0x3000;
}

std::string_view trim_ascii_white_space(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    const auto b = s.find_first_not_of(kSpace);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::string_view trim_unicode_white_space(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        auto d = utf8::decode(s, start);
        if (!d || !is_unicode_white_space(d->code_point)) break;
        start += d->length;
    }
    std::size_t end = s.size();
    while (end > start) {
        std::size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80)
            --k;
        auto d = utf8::decode(s, k);
        if (!d || k + d->length != end || !is_unicode_white_space(d->code_point)) break;
        end = k;
    }
    return s.substr(start, end - start);
}

}  // namespace support
