#pragma once

// Short human-readable lines for logged request events, built from the envelope alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarnet_events/logging/envelope.hpp"

namespace tarnet_events::logging::presentation {

enum class RequestKind : std::uint8_t { Probe, ModelListing, Inference, Management };

// Accepts exactly the four text forms; anything else (also "unknown") is no kind.
std::optional<RequestKind> parse_request_kind(std::string_view text);
std::string_view request_kind_label(RequestKind kind);

std::string append_context(std::string message, const envelope::CanonicalEnvelope& envelope);
std::string append_status(std::string text, std::optional<std::uint16_t> status);
std::string append_duration(std::string text, std::optional<std::uint64_t> duration_ms);
// Cuts to `limit` characters (not bytes), ending in as many dots as fit.
std::string truncate_presentation_message(std::string_view text, std::size_t limit);

}  // namespace tarnet_events::logging::presentation
