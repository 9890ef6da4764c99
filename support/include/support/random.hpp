// Secure random bytes and version-4 UUIDs.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/encoding.hpp"

namespace support {

// Fills `out` from the kernel's entropy source (getrandom); aborts if it is unavailable,
// since no caller can continue safely without it.
void random_bytes(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t n);
std::uint64_t random_u64();
// Uniform in [0, bound) without modulo bias; bound must be > 0.
std::uint64_t random_below(std::uint64_t bound);

class Uuid {
  public:
    Uuid() = default;  // the nil UUID
    explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    // Random (version 4, RFC 4122 variant).
    static Uuid v4();
    // Accepts "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in either case, the same without
    // hyphens (32 digits), in braces "{...}" and as "urn:uuid:...".
    static std::optional<Uuid> parse(std::string_view text);

    // Lower-case hyphenated form.
    [[nodiscard]] std::string to_string() const;
    [[nodiscard]] const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
    [[nodiscard]] int version() const { return bytes_[6] >> 4; }
    [[nodiscard]] bool is_nil() const;

    friend auto operator<=>(const Uuid&, const Uuid&) = default;

  private:
    std::array<std::uint8_t, 16> bytes_{};
};

// Shorthand for Uuid::v4().to_string().
std::string new_uuid();

}  // namespace support
