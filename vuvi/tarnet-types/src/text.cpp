#include "tarnet_types/text.hpp"

#include <cstdint>

#include "support/utf8.hpp"

namespace tarnet_types::text {

namespace {

// Decodes one UTF-8 scalar at s[i]; returns its length or 0 when malformed.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
    const auto d = support::utf8::decode(s, i);
    if (!d) return 0;
    cp = d->code_point;
    return d->length;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
           || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F
           || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        char32_t cp = 0;
        std::size_t len = decode(s, start, cp);
        if (len == 0 || !is_white_space(cp)) break;
        start += len;
    }
    std::size_t end = s.size();
    while (end > start) {
        // Step back to the start of the previous scalar.
        std::size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80)
            --k;
        char32_t cp = 0;
        std::size_t len = decode(s, k, cp);
        if (len == 0 || k + len != end || !is_white_space(cp)) break;
        end = k;
    }
    return s.substr(start, end - start);
}

bool is_valid_utf8(std::string_view s) {
    return support::utf8::is_valid(s);
}

std::string lossy_utf8(std::string_view raw) {
    return support::utf8::lossy(raw);
}

std::optional<std::string_view> final_component(std::string_view path) {
    std::optional<std::string_view> last;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view seg = path.substr(start, end - start);
        if (!seg.empty() && seg != ".") last = seg;
        start = end + 1;
    }
    if (!last || *last == "..") return std::nullopt;
    return last;
}

}  // namespace tarnet_types::text
