#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvel_events/identifiers.hpp"
#include "support/json.hpp"
#include "tarnet_events/logging/identifiers.hpp"

namespace tarnet_events::logging::proxy {

// The record of one attempt to proxy a request to an upstream target.
struct ProxyRecord {
    identifiers::AttemptId attempt_id;
    corvel_events::identifiers::RequestId request_id;
    std::string target;
    std::optional<std::string> provider;
    std::optional<std::string> engine;
    std::string started_at;
    std::optional<std::string> completed_at;
    std::optional<std::uint16_t> status_code;
    std::optional<std::string> error;

    bool operator==(const ProxyRecord&) const = default;

    ProxyRecord complete(std::uint16_t status, std::string completed_at_text) &&;
    ProxyRecord fail(std::string error_text, std::string completed_at_text) &&;

    // All nine keys in field order; absent values as null.
    std::string to_json() const;
    static support::json::Result<ProxyRecord> from_json_str(std::string_view text);
};

}  // namespace tarnet_events::logging::proxy
