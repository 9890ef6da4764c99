#include "corvel_events/identifiers.hpp"

#include "support/random.hpp"

namespace corvel_events::identifiers {
namespace json = support::json;

UuidBytes random_uuid_v4() {
    return support::Uuid::v4().bytes();
}

std::string uuid_text(const UuidBytes& bytes) {
    return support::Uuid(bytes).to_string();
}

std::optional<UuidBytes> parse_uuid_text(std::string_view text) {
    auto parsed = support::Uuid::parse(text);
    if (!parsed) return std::nullopt;
    return parsed->bytes();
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
