#include "tarnet_events/logging/identifiers.hpp"

#include "corvel_events/identifiers.hpp"

namespace tarnet_events::logging::identifiers {

UuidBytes random_uuid_v4() {
    return corvel_events::identifiers::random_uuid_v4();
}

std::string uuid_text(const UuidBytes& bytes) {
    return corvel_events::identifiers::uuid_text(bytes);
}

std::expected<UuidBytes, std::string> parse_uuid_text(std::string_view text) {
    auto parsed = corvel_events::identifiers::parse_uuid_text(text);
    if (!parsed) return std::unexpected(std::string("invalid UUID text"));
    return *parsed;
}

}  // namespace tarnet_events::logging::identifiers
