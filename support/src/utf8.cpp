#include "support/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace support::utf8 {

namespace {

// The sequence length a lead byte announces and the range its second byte must fall in
// (Unicode's table of well-formed byte sequences); 0 for a byte that never leads.
struct Lead {
    std::uint8_t length;
    std::uint8_t lo, hi;
};

constexpr Lead lead_of(unsigned char c) {
    if (c < 0x80) return {1, 0, 0};
    if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
    if (c == 0xE0) return {3, 0xA0, 0xBF};  // no overlongs
    if (c == 0xED) return {3, 0x80, 0x9F};  // no surrogates
    if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
    if (c == 0xF0) return {4, 0x90, 0xBF};  // no overlongs
    if (c == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
    if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
    return {0, 0, 0};  // continuation bytes, C0, C1, F5..FF
}

// How many bytes from `i` fit the start of a well-formed sequence (at most its length).
std::size_t valid_prefix(std::string_view text, std::size_t i, const Lead& lead) {
    std::size_t k = 1;
    while (k < lead.length && i + k < text.size()) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        const unsigned lo = k == 1 ? lead.lo : 0x80, hi = k == 1 ? lead.hi : 0xBF;
        if (b < lo || b > hi) break;
        ++k;
    }
    return k;
}

}  // namespace

std::optional<Decoded> decode(std::string_view text, std::size_t i) {
    if (i >= text.size()) return std::nullopt;
    const auto c = static_cast<unsigned char>(text[i]);
    const Lead lead = lead_of(c);
    if (lead.length == 0) return std::nullopt;
    if (lead.length == 1) return Decoded{c, 1};
    if (valid_prefix(text, i, lead) != lead.length) return std::nullopt;
    char32_t cp = c & (0x7Fu >> lead.length);
    for (std::size_t k = 1; k < lead.length; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    return Decoded{cp, lead.length};
}

std::size_t sequence_length(std::string_view text, std::size_t i) {
    const auto d = decode(text, i);
    return d ? d->length : 0;
}

std::size_t maximal_subpart(std::string_view text, std::size_t i) {
    if (i >= text.size()) return 0;
    const Lead lead = lead_of(static_cast<unsigned char>(text[i]));
    if (lead.length <= 1) return 1;
    return valid_prefix(text, i, lead);
}

Decoded decode_lossy(std::string_view text, std::size_t i) {
    if (i >= text.size()) return {};
    if (const auto d = decode(text, i)) return *d;
    return {0xFFFD, maximal_subpart(text, i)};
}

std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = decode_lossy(text, i);
        out.push_back(d.code_point);
        i += d.length;
    }
    return out;
}

std::size_t length(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n)
        i += static_cast<unsigned char>(text[i]) < 0x80 ? 1 : decode_lossy(text, i).length;
    return n;
}

std::size_t prefix_bytes(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (; i < text.size() && count > 0; --count)
        i += static_cast<unsigned char>(text[i]) < 0x80 ? 1 : decode_lossy(text, i).length;
    return i;
}

bool is_valid(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        // Wire texts are mostly ASCII: eight bytes at a time while no high bit is set.
        if (n - i >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if ((w & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const std::size_t len = sequence_length(text, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

void append_lossy(std::string& out, std::string_view text) {
    std::size_t run = 0;  // start of the pending well-formed bytes
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        if (const std::size_t n = sequence_length(text, i); n > 0) {
            i += n;
            continue;
        }
        out.append(text.substr(run, i - run));
        out.append(kReplacement);
        i += maximal_subpart(text, i);
        run = i;
    }
    out.append(text.substr(run));
}

std::string lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_lossy(out, text);
    return out;
}

void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            out.append(kReplacement);
            return;
        }
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp <= 0x10FFFF) {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out.append(kReplacement);
    }
}

}  // namespace support::utf8
