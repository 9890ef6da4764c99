#include "corvel_events/identifiers.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace corvel_events::identifiers {
namespace json = support::json;

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

UuidBytes random_uuid_v4() {
    UuidBytes b{};
    std::size_t got = 0;
    while (got < b.size()) {
        ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::abort();  // no randomness means no safe identifiers at all
        }
        got += static_cast<std::size_t>(n);
    }
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return b;
}

std::string uuid_text(const UuidBytes& b) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 0xF];
    }
    return out;
}

std::optional<UuidBytes> parse_uuid_text(std::string_view text) {
    if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") text.remove_prefix(9);
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    bool hyphenated = text.size() == 36;
    if (!hyphenated && text.size() != 32) return std::nullopt;
    UuidBytes b{};
    std::size_t pos = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
            if (text[pos] != '-') return std::nullopt;
            ++pos;
        }
        int hi = hex_value(text[pos]);
        int lo = hex_value(text[pos + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        b[i] = static_cast<std::uint8_t>(hi << 4 | lo);
        pos += 2;
    }
    return b;
}

RequestId::RequestId() : bytes_(random_uuid_v4()) {}

std::string RequestId::to_string() const {
    return uuid_text(bytes_);
}

json::Result<RequestId> RequestId::read_json(const json::Value& v) {
    auto text = v.get_string();
    if (!text) return std::unexpected(json::Error::invalid_type(v, "a formatted UUID string"));
    auto parsed = parse_uuid_text(*text);
    if (!parsed) return std::unexpected(json::Error::invalid_value(v, "a formatted UUID string"));
    return RequestId(*parsed);
}

}  // namespace corvel_events::identifiers
