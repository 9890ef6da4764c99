#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tarnet_events::logging::timestamp {

// Error of `canonical_logging_timestamp`; its text is "logging timestamp must be RFC 3339".
struct InvalidLoggingTimestamp {
    static constexpr std::string_view message = "logging timestamp must be RFC 3339";
    bool operator==(const InvalidLoggingTimestamp&) const = default;
};

// The same instant as 2025-01-02T03:04:05.678000000Z: UTC, exactly nine fractional digits,
// so canonical timestamps compare as texts in the order of the instants they denote.
std::expected<std::string, InvalidLoggingTimestamp> canonical_logging_timestamp(
    std::string_view text);

// The current time in the canonical form.
std::string now_canonical();

}  // namespace tarnet_events::logging::timestamp
