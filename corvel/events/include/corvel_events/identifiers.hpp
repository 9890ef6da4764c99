#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace corvel_events::identifiers {

using UuidBytes = std::array<std::uint8_t, 16>;

// A random version-4 UUID (122 random bits from the system's random source).
UuidBytes random_uuid_v4();
// Lower-case hyphenated form, 36 characters.
std::string uuid_text(const UuidBytes& bytes);
// Accepts the standard forms: hyphenated in either case, 32 digits, braces, "urn:uuid:".
std::optional<UuidBytes> parse_uuid_text(std::string_view text);

// Identifies one request: a random version-4 UUID, written as its lower-case hyphenated text.
class RequestId {
  public:
    using Bytes = std::array<std::uint8_t, 16>;

    // A fresh random id (also what a default-constructed id holds).
    RequestId();
    static RequestId new_random() { return RequestId(); }
    explicit RequestId(Bytes bytes) : bytes_(bytes) {}

    const Bytes& bytes() const { return bytes_; }
    std::string to_string() const;
    bool operator==(const RequestId&) const = default;
    auto operator<=>(const RequestId&) const = default;

    // A JSON string holding a UUID in any standard text form.
    static support::json::Result<RequestId> read_json(const support::json::Value& v);

  private:
    Bytes bytes_;
};

}  // namespace corvel_events::identifiers

// Request ids key the request-tracking maps; the bytes are random, so a fold of them spreads.
template <>
struct std::hash<corvel_events::identifiers::RequestId> {
    std::size_t operator()(const corvel_events::identifiers::RequestId& id) const noexcept {
        std::uint64_t h = 0;
        for (std::uint8_t b : id.bytes())
            h = h * 1099511628211ull ^ b;
        return static_cast<std::size_t>(h);
    }
};
