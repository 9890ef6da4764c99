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

}  // namespace support
