#include "support/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace support {

void random_bytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::perror("fatal: getrandom");
            std::abort();
        }
        done += static_cast<std::size_t>(n);
    }
}

Bytes random_bytes(std::size_t n) {
    Bytes out(n);
    random_bytes(std::span<std::uint8_t>(out));
    return out;
}

std::uint64_t random_u64() {
    std::uint64_t v = 0;
    random_bytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&v), sizeof v));
    return v;
}

std::uint64_t random_below(std::uint64_t bound) {
    // Reject the top partial range so every residue is equally likely.
    const std::uint64_t limit = -bound % bound;
    for (;;) {
        std::uint64_t r = random_u64();
        if (r >= limit) return r % bound;
    }
}

Uuid Uuid::v4() {
    std::array<std::uint8_t, 16> b{};
    random_bytes(b);
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    return Uuid(b);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() >= 9 && (text.substr(0, 9) == "urn:uuid:" || text.substr(0, 9) == "URN:UUID:"))
        text.remove_prefix(9);
    else if (text.size() >= 2 && text.front() == '{' && text.back() == '}')
        text = text.substr(1, text.size() - 2);
    std::string digits;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < 36; ++i) {
            bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
            if (hyphen_place != (text[i] == '-')) return std::nullopt;
            if (!hyphen_place) digits.push_back(text[i]);
        }
    } else if (text.size() == 32) {
        digits = text;
    } else {
        return std::nullopt;
    }
    std::array<std::uint8_t, 16> b{};
    if (!hex_decode_into(digits, b)) return std::nullopt;
    return Uuid(b);
}

std::string Uuid::to_string() const {
    std::string hex = hex_encode(bytes_);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-"
           + hex.substr(16, 4) + "-" + hex.substr(20);
}

bool Uuid::is_nil() const {
    for (auto b : bytes_)
        if (b != 0) return false;
    return true;
}

std::string new_uuid() {
    return Uuid::v4().to_string();
}

}  // namespace support
