#include "tarnet_events/logging/presentation.hpp"

#include <array>
#include "support/utf8.hpp"

namespace tarnet_events::logging::presentation {
using envelope::CanonicalEnvelope;
namespace lc = events::lifecycle;

namespace {

constexpr std::array<std::string_view, 17> kBaseMessages = {
    "request admitted",          "request route selected", "request attempt started",
    "request attempt completed", "request attempt failed", "request backend stream first item",
    "request stream started",    "request stream chunk",   "request stream completed",
    "request usage recorded",    "request stream failed",  "logging audit warning",
    "request completed",         "request failed",         "request rejected",
    "request cancelled",         "request dropped"};

template <typename T>
const T* as(const CanonicalEnvelope& env) {
    return std::get_if<T>(&static_cast<const events::LifecycleEventVariant&>(env.event));
}

std::optional<std::string> event_model(const CanonicalEnvelope& env) {
    if (const auto* e = as<lc::Admitted>(env)) return e->model;
    if (const auto* e = as<lc::RouteSelected>(env)) return e->model;
    if (const auto* e = as<lc::StreamStarted>(env)) return e->model;
    return std::nullopt;
}

}  // namespace

std::optional<RequestKind> parse_request_kind(std::string_view text) {
    if (text == "probe") return RequestKind::Probe;
    if (text == "model_listing") return RequestKind::ModelListing;
    if (text == "inference") return RequestKind::Inference;
    if (text == "management") return RequestKind::Management;
    return std::nullopt;
}

std::string_view request_kind_label(RequestKind kind) {
    switch (kind) {
        case RequestKind::Probe:
            return "probe";
        case RequestKind::ModelListing:
            return "model listing";
        case RequestKind::Inference:
            return "inference";
        case RequestKind::Management:
            return "management";
    }
    return "";
}

std::string append_context(std::string message, const CanonicalEnvelope& env) {
    std::string line = std::move(message);
    const auto& ctx = env.presentation_context;
    if (ctx) {
        if (auto kind = parse_request_kind(ctx->request_kind())) {
            auto label = std::string(request_kind_label(*kind));
            line = line == "request admitted" ? label + " admitted" : label + " " + line;
        } else {
            line += " kind=unknown";
        }
        if (ctx->route) line += " route=" + *ctx->route;
        if (ctx->source) line += " source=" + *ctx->source;
    }
    auto pick = [&](const std::optional<std::string>& from_context,
                    std::optional<std::string> from_event) {
        if (ctx && from_context) return from_context;
        return from_event;
    };
    const auto* route = as<lc::RouteSelected>(env);
    const auto* admitted = as<lc::Admitted>(env);
    auto add = [&](std::string_view label, const std::optional<std::string>& value) {
        if (value) line += " " + std::string(label) + "=" + *value;
    };
    add("model", pick(ctx ? ctx->model : std::nullopt, event_model(env)));
    add("provider",
        pick(ctx ? ctx->provider : std::nullopt, route ? route->provider : std::nullopt));
    add("engine", pick(ctx ? ctx->engine : std::nullopt, route ? route->engine : std::nullopt));
    add("method",
        pick(ctx ? ctx->method : std::nullopt, admitted ? admitted->method : std::nullopt));
    return line;
}

std::string append_status(std::string text, std::optional<std::uint16_t> status) {
    if (status) text += " status=" + std::to_string(*status);
    return text;
}

std::string append_duration(std::string text, std::optional<std::uint64_t> duration_ms) {
    if (duration_ms) text += " duration=" + std::to_string(*duration_ms) + "ms";
    return text;
}

std::string truncate_presentation_message(std::string_view text, std::size_t limit) {
    if (support::utf8::length(text) <= limit) return std::string(text);
    std::size_t dots = std::min<std::size_t>(limit, 3);
    return std::string(text.substr(0, support::utf8::prefix_bytes(text, limit - dots)))
           + std::string(dots, '.');
}

}  // namespace tarnet_events::logging::presentation

namespace tarnet_events::logging::envelope {
using namespace presentation;

std::string CanonicalEnvelope::presentation_message() const {
    if (event.index() == 11) return "logging audit warning";
    std::string line = append_context(std::string(kBaseMessages[event.index()]), *this);
    if (const auto* e = as<lc::AttemptCompleted>(*this))
        line = append_status(std::move(line), e->status_code);
    if (const auto* e = as<lc::Completed>(*this)) {
        line = append_duration(append_status(std::move(line), e->status_code), e->duration_ms);
    }
    return line;
}

std::string CanonicalEnvelope::presentation_local_summary_with_limit(std::size_t limit) const {
    std::string suffix =
        " request_id=" + request_id.to_string() + " event_id=" + event_id.to_string() + " channel="
        + std::string(replay::text_form(channel)) + " sequence=" + std::to_string(sequence);
    std::optional<std::uint64_t> tokens;
    if (const auto* e = as<lc::StreamChunk>(*this)) tokens = e->tokens;
    if (const auto* e = as<lc::StreamCompleted>(*this)) tokens = e->tokens;
    if (const auto* e = as<lc::UsageRecorded>(*this)) tokens = e->total_tokens;
    if (tokens) suffix += " tokens=" + std::to_string(*tokens);
    return truncate_presentation_message(presentation_message(), limit) + suffix;
}

}  // namespace tarnet_events::logging::envelope
