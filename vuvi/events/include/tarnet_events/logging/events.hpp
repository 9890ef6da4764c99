#pragma once

// What happens to one request while it is routed and served, one event at a time.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "corvel_events/usage.hpp"
#include "support/json.hpp"
#include "tarnet_events/logging/identifiers.hpp"

namespace tarnet_events::logging::events {

using corvel_events::usage::TokenUsage;
using identifiers::AttemptId;
using OptText = std::optional<std::string>;
using OptStatus = std::optional<std::uint16_t>;
using OptCount = std::optional<std::uint64_t>;

namespace lifecycle {
struct Admitted {
    OptText model;
    OptText method;
    bool operator==(const Admitted&) const = default;
};
struct RouteSelected {
    OptText model;
    OptText provider;
    OptText engine;
    bool operator==(const RouteSelected&) const = default;
};
struct AttemptStarted {
    std::optional<AttemptId> attempt_id;
    bool operator==(const AttemptStarted&) const = default;
};
struct AttemptCompleted {
    std::optional<AttemptId> attempt_id;
    OptStatus status_code;
    bool operator==(const AttemptCompleted&) const = default;
};
struct AttemptFailed {
    std::optional<AttemptId> attempt_id;
    OptText error;
    bool operator==(const AttemptFailed&) const = default;
};
struct BackendStreamFirstItem {
    bool operator==(const BackendStreamFirstItem&) const = default;
};
struct StreamStarted {
    OptText model;
    bool operator==(const StreamStarted&) const = default;
};
struct StreamChunk {
    OptCount tokens;
    bool operator==(const StreamChunk&) const = default;
};
struct StreamCompleted {
    OptCount tokens;
    std::optional<TokenUsage> usage;
    bool operator==(const StreamCompleted&) const = default;
};
struct UsageRecorded {
    OptCount prompt_tokens;
    OptCount cached_prompt_tokens;
    OptCount completion_tokens;
    OptCount total_tokens;
    bool operator==(const UsageRecorded&) const = default;
};
struct StreamError {
    OptText error;
    bool operator==(const StreamError&) const = default;
};
struct AuditError {
    std::string message;
    bool operator==(const AuditError&) const = default;
};
struct Completed {
    OptStatus status_code;
    OptCount duration_ms;
    std::optional<TokenUsage> usage;
    bool operator==(const Completed&) const = default;
};
struct Failed {
    std::string error;
    OptStatus status_code;
    bool operator==(const Failed&) const = default;
};
struct Rejected {
    OptText reason;
    OptStatus status_code;
    bool operator==(const Rejected&) const = default;
};
struct Cancelled {
    OptText reason;
    bool operator==(const Cancelled&) const = default;
};
struct Dropped {
    OptText reason;
    bool operator==(const Dropped&) const = default;
};
}  // namespace lifecycle

using LifecycleEventVariant =
    std::variant<lifecycle::Admitted, lifecycle::RouteSelected, lifecycle::AttemptStarted,
                 lifecycle::AttemptCompleted, lifecycle::AttemptFailed,
                 lifecycle::BackendStreamFirstItem, lifecycle::StreamStarted,
                 lifecycle::StreamChunk, lifecycle::StreamCompleted, lifecycle::UsageRecorded,
                 lifecycle::StreamError, lifecycle::AuditError, lifecycle::Completed,
                 lifecycle::Failed, lifecycle::Rejected, lifecycle::Cancelled, lifecycle::Dropped>;

// The type texts, in alternative order.
std::string_view lifecycle_type_text(std::size_t index);

struct LifecycleEvent : LifecycleEventVariant {
    using LifecycleEventVariant::LifecycleEventVariant;
    using LifecycleEventVariant::operator=;

    std::string_view type_text() const { return lifecycle_type_text(index()); }
    // completed, failed, rejected, cancelled and dropped end a request.
    bool is_terminal() const { return index() >= 12; }

    std::string to_json_bytes() const;
    // Writes "type" and the present fields into an object an enclosing writer has opened.
    void write_entries(support::json::Writer& object) const;

    static support::json::Result<LifecycleEvent> from_json_str(std::string_view text);
    // Reads one event from a parsed value (object or array form).
    static support::json::Result<LifecycleEvent> from_value(const support::json::Value& v);
    // Reads from the entries of an object that an enclosing reader did not claim; the tag may
    // also be the alternative's index.
    static support::json::Result<LifecycleEvent> read_entries(const support::json::Object& entries);

    bool operator==(const LifecycleEvent& other) const {
        return static_cast<const LifecycleEventVariant&>(*this)
               == static_cast<const LifecycleEventVariant&>(other);
    }
};

}  // namespace tarnet_events::logging::events
