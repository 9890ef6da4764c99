#include "tarnet_events/logging/envelope.hpp"

#include <algorithm>
#include <array>
#include "support/propagate.hpp"
#include "support/text.hpp"

namespace tarnet_events::logging::envelope {
namespace json = support::json;

namespace {

constexpr std::array<std::string_view, 6> kEnvelopeKeys = {
    "schema_version", "event_id", "request_id", "channel", "sequence", "occurred_at"};
constexpr std::array<std::string_view, 4> kLabelKeys = {"tenant_id", "account_id", "user_id",
                                                        "role"};

struct RouteKind {
    std::string_view route;
    std::string_view kind;
};
constexpr std::array<RouteKind, 30> kRoutes = {{
    {"health", "probe"},
    {"healthz", "probe"},
    {"readyz", "probe"},
    {"models", "model_listing"},
    {"management_get_models", "model_listing"},
    {"management_get_status", "management"},
    {"management_get_events", "management"},
    {"management_get_runtime_events", "management"},
    {"management_get_other", "management"},
    {"management_post", "management"},
    {"management_put", "management"},
    {"management_patch", "management"},
    {"management_delete", "management"},
    {"management_other", "management"},
    {"chat_completions", "inference"},
    {"completions", "inference"},
    {"responses", "inference"},
    {"messages", "inference"},
    {"messages_count_tokens", "inference"},
    {"embeddings", "inference"},
    {"rerank", "inference"},
    {"realtime", "inference"},
    {"decisions", "inference"},
    {"system_one", "inference"},
    {"audio_speech", "inference"},
    {"audio_transcriptions", "inference"},
    {"audio_translations", "inference"},
    {"document_ocr", "inference"},
    {"depth_estimation", "inference"},
    {"image_text_similarity", "inference"},
}};

json::Result<identifiers::EventId> read_event_id(const json::Value& v) {
    auto text = v.get_string();
    if (!text) return std::unexpected(json::Error::invalid_type(v, "a formatted UUID string"));
    auto id = identifiers::EventId::parse(*text);
    if (!id) return std::unexpected(json::Error::invalid_value(v, "a formatted UUID string"));
    return *id;
}

json::Result<CanonicalEnvelope> read_envelope(const json::Value& v) {
    if (!v.is_object()) {
        return std::unexpected(json::Error::invalid_type(v, "struct CanonicalEnvelope").at(v));
    }
    // The envelope is read from the object value, where a repeated key counts once with its
    // last value; rebuilding the object drops the parser's record of repeats.
    json::Object deduplicated;
    for (const auto& [key, value] : v.as_object())
        deduplicated.insert_or_assign(key, value);
    json::Value object_value(std::move(deduplicated));
    object_value.set_source_offset(v.source_offset());
    const auto& obj = object_value.as_object();
    CanonicalEnvelope env;
    json::ObjectReader reader(object_value, "struct CanonicalEnvelope");
    reader.required("schema_version", env.schema_version)
        .required("event_id", env.event_id, read_event_id)
        .required("request_id", env.request_id, corvel_events::identifiers::RequestId::read_json)
        .required("channel", env.channel, replay::read_json)
        .required("sequence", env.sequence)
        .required("occurred_at", env.occurred_at)
        .optional("tenant_id", env.tenant_id)
        .optional("account_id", env.account_id)
        .optional("user_id", env.user_id)
        .optional("role", env.role);
    ZZ_RETURN_IF_ERROR(reader.finish());

    json::Object rest;
    for (const auto& [key, value] : obj) {
        bool own = std::find(kEnvelopeKeys.begin(), kEnvelopeKeys.end(), key) != kEnvelopeKeys.end()
                   || std::find(kLabelKeys.begin(), kLabelKeys.end(), key) != kLabelKeys.end();
        if (!own) rest.insert_or_assign(key, value);
    }
    auto event = events::LifecycleEvent::read_entries(rest);
    if (!event) return std::unexpected(std::move(event.error().at(object_value)));
    env.event = std::move(*event);
    return env;
}

}  // namespace

std::string UnsupportedSchemaVersion::to_string() const {
    return "unsupported canonical logging schema version " + std::to_string(found) + "; expected "
           + std::to_string(kCanonicalSchemaVersion);
}

std::string CanonicalEnvelopeParseError::to_string() const {
    if (const auto* e = std::get_if<json::Error>(&cause)) {
        return "invalid canonical logging envelope JSON: " + e->to_string();
    }
    return std::get<UnsupportedSchemaVersion>(cause).to_string();
}

std::optional<std::string> closed_method(std::string_view text) {
    std::string upper(support::trim_ascii_white_space(text));
    for (auto& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    for (std::string_view m : {"GET", "PUT", "POST", "PATCH", "DELETE", "OTHER"}) {
        if (upper == m) return upper;
    }
    return std::nullopt;
}

std::optional<std::string> closed_source(std::string_view text) {
    auto t = support::trim_ascii_white_space(text);
    for (std::string_view s : {"direct_http", "vuvi_forwarded", "other"}) {
        if (t == s) return std::string(t);
    }
    return std::nullopt;
}

std::optional<std::string> bounded_context_value(std::string_view text) {
    auto t = support::trim_ascii_white_space(text);
    if (t.empty() || t.size() > 64) return std::nullopt;
    if (t.starts_with("/") || t.starts_with("~/")) return std::nullopt;
    if (t.find('?') != std::string_view::npos || t.find('\\') != std::string_view::npos)
        return std::nullopt;
    if (t.find("://") != std::string_view::npos || t.find("../") != std::string_view::npos)
        return std::nullopt;
    for (char c : t) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                  || std::string_view("#+-./:@_").find(c) != std::string_view::npos;
        if (!ok) return std::nullopt;
    }
    return std::string(t);
}

CanonicalPresentationContext CanonicalPresentationContext::from_parts(
    std::optional<std::string_view> route, std::optional<std::string_view> source,
    std::optional<std::string_view> model, std::optional<std::string_view> provider,
    std::optional<std::string_view> engine, std::optional<std::string_view> method) {
    CanonicalPresentationContext c;
    if (route) {
        auto r = support::trim_ascii_white_space(*route);
        for (const auto& known : kRoutes) {
            if (known.route == r) c.route = std::string(r);
        }
    }
    if (source) c.source = closed_source(*source);
    if (model) c.model = bounded_context_value(*model);
    if (provider) c.provider = bounded_context_value(*provider);
    if (engine) c.engine = bounded_context_value(*engine);
    if (method) c.method = closed_method(*method);
    return c;
}

std::string_view CanonicalPresentationContext::request_kind() const {
    if (route) {
        for (const auto& known : kRoutes) {
            if (known.route == *route) return known.kind;
        }
    }
    return "unknown";
}

std::string CanonicalEnvelope::to_json() const {
    std::string out;
    json::Writer w(out);
    w.begin_object()
        .member("schema_version", schema_version)
        .member("event_id", event_id.to_string())
        .member("request_id", request_id.to_string())
        .key("channel");
    replay::write_json(w, channel);
    w.member("sequence", sequence).member("occurred_at", occurred_at);
    event.write_entries(w);
    w.member_if("tenant_id", tenant_id)
        .member_if("account_id", account_id)
        .member_if("user_id", user_id)
        .member_if("role", role)
        .end_object();
    return out;
}

json::Value CanonicalEnvelope::to_value() const {
    auto parsed = json::parse(to_json());
    return parsed ? std::move(*parsed) : json::Value();
}

std::expected<CanonicalEnvelope, CanonicalEnvelopeParseError> CanonicalEnvelope::from_json_str(
    std::string_view text) {
    auto invalid = [&](json::Error e) {
        e.locate(text);
        return std::unexpected(CanonicalEnvelopeParseError{std::move(e)});
    };
    auto v = json::parse(text);
    if (!v) return invalid(std::move(v.error()));
    // The version is checked before anything else, so an envelope of another version is
    // always reported as unsupported, however its other keys look.
    if (const auto* obj = v->get_object()) {
        if (const auto* version = obj->find("schema_version")) {
            auto n = json::decode<std::uint16_t>(*version);
            if (!n) return invalid(std::move(n.error().at(*version)));
            if (*n != kCanonicalSchemaVersion) {
                return std::unexpected(CanonicalEnvelopeParseError{UnsupportedSchemaVersion{*n}});
            }
        }
    }
    auto r = read_envelope(*v);
    if (!r) return invalid(std::move(r.error()));
    return std::move(*r);
}

CanonicalEnvelope CanonicalEnvelope::with_presentation_context(
    CanonicalPresentationContext context) && {
    presentation_context = std::move(context);
    return std::move(*this);
}

}  // namespace tarnet_events::logging::envelope
