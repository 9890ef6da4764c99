#pragma once

// Random identifiers of the request log. Each wraps one version-4 UUID; in JSON and in
// presentation lines it is the lower-case hyphenated text form.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include "support/propagate.hpp"

namespace tarnet_events::logging::identifiers {

using UuidBytes = std::array<std::uint8_t, 16>;

UuidBytes random_uuid_v4();
std::string uuid_text(const UuidBytes& bytes);
// Accepts the standard text forms: hyphenated in either case, 32 digits, braces, URN.
std::expected<UuidBytes, std::string> parse_uuid_text(std::string_view text);

template <typename Tag>
class Identifier {
  public:
    Identifier() = default;
    explicit Identifier(UuidBytes bytes) : bytes_(bytes) {}
    static Identifier new_random() { return Identifier(random_uuid_v4()); }
    static std::expected<Identifier, std::string> parse(std::string_view text) {
        ZZ_ASSIGN_OR_RETURN(auto parsed, parse_uuid_text(text));
        return Identifier(parsed);
    }
    const UuidBytes& bytes() const { return bytes_; }
    std::string to_string() const { return uuid_text(bytes_); }
    bool operator==(const Identifier&) const = default;
    auto operator<=>(const Identifier&) const = default;

  private:
    UuidBytes bytes_{};
};

struct EventIdTag;
struct AttemptIdTag;
struct ArtifactIdTag;
struct ChannelIdTag;

using EventId = Identifier<EventIdTag>;
using AttemptId = Identifier<AttemptIdTag>;
using ArtifactId = Identifier<ArtifactIdTag>;
using ChannelId = Identifier<ChannelIdTag>;

}  // namespace tarnet_events::logging::identifiers
