#pragma once

// The versioned record of one request-lifecycle event, as the request log stores it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "corvel_events/identifiers.hpp"
#include "support/json.hpp"
#include "tarnet_events/logging/events.hpp"
#include "tarnet_events/logging/identifiers.hpp"
#include "tarnet_events/logging/replay.hpp"

namespace tarnet_events::logging::envelope {

using CanonicalSchemaVersion = std::uint16_t;
inline constexpr CanonicalSchemaVersion kCanonicalSchemaVersion = 1;

struct UnsupportedSchemaVersion {
    std::uint16_t found = 0;
    std::string to_string() const;
};

struct CanonicalEnvelopeParseError {
    // Invalid JSON, a wrong type, a missing key or an unreadable event; or another version.
    std::variant<support::json::Error, UnsupportedSchemaVersion> cause;
    std::string to_string() const;
};

// Request labels used only for presentation lines; every value comes from a closed
// vocabulary or passed a strict bound, so free text from a request never reaches it.
struct CanonicalPresentationContext {
    std::optional<std::string> route;
    std::optional<std::string> source;
    std::optional<std::string> model;
    std::optional<std::string> provider;
    std::optional<std::string> engine;
    std::optional<std::string> method;

    bool operator==(const CanonicalPresentationContext&) const = default;

    static CanonicalPresentationContext from_parts(std::optional<std::string_view> route,
                                                   std::optional<std::string_view> source,
                                                   std::optional<std::string_view> model,
                                                   std::optional<std::string_view> provider,
                                                   std::optional<std::string_view> engine,
                                                   std::optional<std::string_view> method);
    // The kind text of the route ("probe", "model_listing", "management", "inference"), or
    // "unknown".
    std::string_view request_kind() const;
};

std::optional<std::string> closed_method(std::string_view text);
std::optional<std::string> closed_source(std::string_view text);
std::optional<std::string> bounded_context_value(std::string_view text);

struct CanonicalEnvelope {
    CanonicalSchemaVersion schema_version = kCanonicalSchemaVersion;
    identifiers::EventId event_id;
    corvel_events::identifiers::RequestId request_id;
    replay::ReplayChannel channel = replay::ReplayChannel::Requests;
    std::uint64_t sequence = 0;
    std::string occurred_at;
    events::LifecycleEvent event;
    std::optional<std::string> tenant_id;
    std::optional<std::string> account_id;
    std::optional<std::string> user_id;
    std::optional<std::string> role;
    std::optional<CanonicalPresentationContext> presentation_context;  // never serialised

    bool operator==(const CanonicalEnvelope&) const = default;

    // The stored form: compact, keys in declaration order, the event's keys inline.
    std::string to_json() const;
    // The same content as an in-memory object (keys sorted when written out).
    support::json::Value to_value() const;
    static std::expected<CanonicalEnvelope, CanonicalEnvelopeParseError> from_json_str(
        std::string_view text);

    CanonicalEnvelope with_presentation_context(CanonicalPresentationContext context) &&;

    // One-line message of what happened, with the request's labels.
    std::string presentation_message() const;
    // The message cut to `limit` characters, followed by the envelope's identifiers.
    std::string presentation_local_summary_with_limit(std::size_t limit) const;
};

}  // namespace tarnet_events::logging::envelope
