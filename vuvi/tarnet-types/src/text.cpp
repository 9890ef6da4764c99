#include "tarnet_types/text.hpp"

#include <cstdint>

namespace tarnet_types::text {

namespace {

// Decodes one UTF-8 scalar at s[i]; returns its length or 0 when malformed.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t len = 0;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    return len;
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
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp = 0;
        std::size_t len = decode(s, i, cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string lossy_utf8(std::string_view raw) {
    std::string out;
    std::size_t i = 0;
    while (i < raw.size()) {
        char32_t cp = 0;
        std::size_t len = decode(raw, i, cp);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(raw.substr(i, len));
            i += len;
        }
    }
    return out;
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
