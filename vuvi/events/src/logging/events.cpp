#include "tarnet_events/logging/events.hpp"

#include <array>
#include <vector>

namespace tarnet_events::logging::events {
namespace json = support::json;
using namespace lifecycle;

namespace {

enum class FieldKind : std::uint8_t { Text, Status, Count, Attempt, Usage };

struct FieldSpec {
    std::string_view key;
    FieldKind kind;
    bool required = false;
};

struct AlternativeSpec {
    std::string_view type;
    std::string_view name;
    std::vector<FieldSpec> fields;
};

const std::array<AlternativeSpec, 17>& alternatives() {
    using K = FieldKind;
    static const std::array<AlternativeSpec, 17> specs = {{
        {"admitted", "Admitted", {{"model", K::Text}, {"method", K::Text}}},
        {"route_selected",
         "RouteSelected",
         {{"model", K::Text}, {"provider", K::Text}, {"engine", K::Text}}},
        {"attempt_started", "AttemptStarted", {{"attempt_id", K::Attempt}}},
        {"attempt_completed",
         "AttemptCompleted",
         {{"attempt_id", K::Attempt}, {"status_code", K::Status}}},
        {"attempt_failed", "AttemptFailed", {{"attempt_id", K::Attempt}, {"error", K::Text}}},
        {"backend_stream_first_item", "BackendStreamFirstItem", {}},
        {"stream_started", "StreamStarted", {{"model", K::Text}}},
        {"stream_chunk", "StreamChunk", {{"tokens", K::Count}}},
        {"stream_completed", "StreamCompleted", {{"tokens", K::Count}, {"usage", K::Usage}}},
        {"usage_recorded",
         "UsageRecorded",
         {{"prompt_tokens", K::Count},
          {"cached_prompt_tokens", K::Count},
          {"completion_tokens", K::Count},
          {"total_tokens", K::Count}}},
        {"stream_error", "StreamError", {{"error", K::Text}}},
        {"audit_error", "AuditError", {{"message", K::Text, true}}},
        {"completed",
         "Completed",
         {{"status_code", K::Status}, {"duration_ms", K::Count}, {"usage", K::Usage}}},
        {"failed", "Failed", {{"error", K::Text, true}, {"status_code", K::Status}}},
        {"rejected", "Rejected", {{"reason", K::Text}, {"status_code", K::Status}}},
        {"cancelled", "Cancelled", {{"reason", K::Text}}},
        {"dropped", "Dropped", {{"reason", K::Text}}},
    }};
    return specs;
}

const std::vector<std::string_view>& type_texts() {
    static const std::vector<std::string_view> texts = [] {
        std::vector<std::string_view> out;
        for (const auto& a : alternatives())
            out.push_back(a.type);
        return out;
    }();
    return texts;
}

// One field value of any kind; the generic form every alternative converts to and from.
using FieldValue = std::variant<std::string, std::uint16_t, std::uint64_t, AttemptId, TokenUsage>;
using Fields = std::array<std::optional<FieldValue>, 4>;

template <typename T>
std::optional<FieldValue> wrap(const std::optional<T>& v) {
    if (!v) return std::nullopt;
    return FieldValue(*v);
}
template <typename T>
std::optional<T> unwrap(std::optional<FieldValue>& v) {
    if (!v) return std::nullopt;
    return std::get<T>(std::move(*v));
}

Fields to_fields(const LifecycleEvent& event) {
    return std::visit(
        [](const auto& e) -> Fields {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, Admitted>) return {wrap(e.model), wrap(e.method)};
            if constexpr (std::is_same_v<E, RouteSelected>)
                return {wrap(e.model), wrap(e.provider), wrap(e.engine)};
            if constexpr (std::is_same_v<E, AttemptStarted>) return {wrap(e.attempt_id)};
            if constexpr (std::is_same_v<E, AttemptCompleted>)
                return {wrap(e.attempt_id), wrap(e.status_code)};
            if constexpr (std::is_same_v<E, AttemptFailed>)
                return {wrap(e.attempt_id), wrap(e.error)};
            if constexpr (std::is_same_v<E, BackendStreamFirstItem>) return {};
            if constexpr (std::is_same_v<E, StreamStarted>) return {wrap(e.model)};
            if constexpr (std::is_same_v<E, StreamChunk>) return {wrap(e.tokens)};
            if constexpr (std::is_same_v<E, StreamCompleted>)
                return {wrap(e.tokens), wrap(e.usage)};
            if constexpr (std::is_same_v<E, UsageRecorded>) {
                return {wrap(e.prompt_tokens), wrap(e.cached_prompt_tokens),
                        wrap(e.completion_tokens), wrap(e.total_tokens)};
            }
            if constexpr (std::is_same_v<E, StreamError>) return {wrap(e.error)};
            if constexpr (std::is_same_v<E, AuditError>) return {FieldValue(e.message)};
            if constexpr (std::is_same_v<E, Completed>)
                return {wrap(e.status_code), wrap(e.duration_ms), wrap(e.usage)};
            if constexpr (std::is_same_v<E, Failed>)
                return {FieldValue(e.error), wrap(e.status_code)};
            if constexpr (std::is_same_v<E, Rejected>) return {wrap(e.reason), wrap(e.status_code)};
            if constexpr (std::is_same_v<E, Cancelled>) return {wrap(e.reason)};
            if constexpr (std::is_same_v<E, Dropped>) return {wrap(e.reason)};
        },
        static_cast<const LifecycleEventVariant&>(event));
}

LifecycleEvent from_fields(std::size_t index, Fields f) {
    using S = std::string;
    switch (index) {
        case 0:
            return Admitted{unwrap<S>(f[0]), unwrap<S>(f[1])};
        case 1:
            return RouteSelected{unwrap<S>(f[0]), unwrap<S>(f[1]), unwrap<S>(f[2])};
        case 2:
            return AttemptStarted{unwrap<AttemptId>(f[0])};
        case 3:
            return AttemptCompleted{unwrap<AttemptId>(f[0]), unwrap<std::uint16_t>(f[1])};
        case 4:
            return AttemptFailed{unwrap<AttemptId>(f[0]), unwrap<S>(f[1])};
        case 5:
            return BackendStreamFirstItem{};
        case 6:
            return StreamStarted{unwrap<S>(f[0])};
        case 7:
            return StreamChunk{unwrap<std::uint64_t>(f[0])};
        case 8:
            return StreamCompleted{unwrap<std::uint64_t>(f[0]), unwrap<TokenUsage>(f[1])};
        case 9:
            return UsageRecorded{unwrap<std::uint64_t>(f[0]), unwrap<std::uint64_t>(f[1]),
                                 unwrap<std::uint64_t>(f[2]), unwrap<std::uint64_t>(f[3])};
        case 10:
            return StreamError{unwrap<S>(f[0])};
        case 11:
            return AuditError{unwrap<S>(f[0]).value_or(S{})};
        case 12:
            return Completed{unwrap<std::uint16_t>(f[0]), unwrap<std::uint64_t>(f[1]),
                             unwrap<TokenUsage>(f[2])};
        case 13:
            return Failed{unwrap<S>(f[0]).value_or(S{}), unwrap<std::uint16_t>(f[1])};
        case 14:
            return Rejected{unwrap<S>(f[0]), unwrap<std::uint16_t>(f[1])};
        case 15:
            return Cancelled{unwrap<S>(f[0])};
        default:
            return Dropped{unwrap<S>(f[0])};
    }
}

json::Result<AttemptId> read_attempt_id(const json::Value& v) {
    auto text = v.get_string();
    if (!text) return std::unexpected(json::Error::invalid_type(v, "a formatted UUID string"));
    auto id = AttemptId::parse(*text);
    if (!id) return std::unexpected(json::Error::invalid_value(v, "a formatted UUID string"));
    return *id;
}

json::Result<FieldValue> read_field(const json::Value& v, FieldKind kind) {
    auto lift = [](auto r) -> json::Result<FieldValue> {
        if (!r) return std::unexpected(std::move(r.error()));
        return FieldValue(std::move(*r));
    };
    switch (kind) {
        case FieldKind::Text:
            return lift(json::decode<std::string>(v));
        case FieldKind::Status:
            return lift(json::decode<std::uint16_t>(v));
        case FieldKind::Count:
            return lift(json::decode<std::uint64_t>(v));
        case FieldKind::Attempt:
            return lift(read_attempt_id(v));
        case FieldKind::Usage:
            return lift(TokenUsage::read_json(v));
    }
    return std::unexpected(json::Error::custom("unreachable field kind"));
}

const json::Object::Duplicate* duplicate_of(const json::Object& obj, std::string_view key) {
    for (const auto& d : obj.duplicates()) {
        if (d.key == key) return &d;
    }
    return nullptr;
}

json::Error duplicate_error(const json::Object::Duplicate& d) {
    auto e = json::Error::duplicate_field(d.key);
    e.offset = d.value_offset;
    e.anchor = json::Anchor::value_begin;
    return e;
}

// The tag as a string naming an alternative, or (when allowed) its index.
json::Result<std::size_t> read_tag(const json::Value& tag, bool allow_index) {
    if (allow_index && tag.is_u64()) {
        if (tag.as_u64() < 17) return static_cast<std::size_t>(tag.as_u64());
        return std::unexpected(
            json::Error::invalid_value(tag, "variant index 0 <= i < 17").at(tag));
    }
    auto text = tag.get_string();
    if (!text) return std::unexpected(json::Error::invalid_type(tag, "variant identifier").at(tag));
    const auto& texts = type_texts();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] == *text) return i;
    }
    return std::unexpected(json::Error::unknown_variant(*text, texts).at(tag));
}

json::Result<LifecycleEvent> read_object(const json::Object& obj, bool allow_index) {
    if (const auto* d = duplicate_of(obj, "type")) return std::unexpected(duplicate_error(*d));
    const json::Value* tag = obj.find("type");
    if (!tag) return std::unexpected(json::Error::missing_field("type"));
    auto index = read_tag(*tag, allow_index);
    if (!index) return std::unexpected(std::move(index.error()));
    const auto& spec = alternatives()[*index];
    Fields fields;
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        const auto& field = spec.fields[i];
        if (const auto* d = duplicate_of(obj, field.key))
            return std::unexpected(duplicate_error(*d));
        const json::Value* v = obj.find(field.key);
        if (!v || v->is_null()) {
            if (field.required && !v) return std::unexpected(json::Error::missing_field(field.key));
            if (field.required) {
                return std::unexpected(json::Error::invalid_type(*v, "a string").at(*v));
            }
            continue;
        }
        auto value = read_field(*v, field.kind);
        if (!value) return std::unexpected(std::move(value.error().at(*v)));
        fields[i] = std::move(*value);
    }
    return from_fields(*index, std::move(fields));
}

std::string element_count(std::size_t n, bool in_sequence) {
    std::string s = std::to_string(n) + (n == 1 ? " element" : " elements");
    return in_sequence ? s + " in sequence" : s;
}

json::Result<LifecycleEvent> read_array(const json::Value& v) {
    const auto& items = v.as_array();
    if (items.empty()) return std::unexpected(json::Error::missing_field("type").at(v));
    auto index = read_tag(items[0], false);
    if (!index) return std::unexpected(std::move(index.error()));
    const auto& spec = alternatives()[*index];
    std::size_t k = items.size() - 1;
    std::size_t n = spec.fields.size();
    if (n == 0) {
        if (k != 0) {
            return std::unexpected(json::Error::custom("invalid length " + std::to_string(k)
                                                       + ", expected " + element_count(0, true))
                                       .at(v));
        }
        return from_fields(*index, {});
    }
    if (k < n) {
        return std::unexpected(json::Error::custom("invalid length " + std::to_string(k)
                                                   + ", expected struct variant LifecycleEvent::"
                                                   + std::string(spec.name) + " with "
                                                   + element_count(n, false))
                                   .at(v));
    }
    if (k > n) {
        return std::unexpected(json::Error::custom("invalid length " + std::to_string(k)
                                                   + ", expected " + element_count(n, true))
                                   .at(v));
    }
    Fields fields;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& item = items[i + 1];
        if (item.is_null() && !spec.fields[i].required) continue;
        if (item.is_null())
            return std::unexpected(json::Error::invalid_type(item, "a string").at(item));
        auto value = read_field(item, spec.fields[i].kind);
        if (!value) return std::unexpected(std::move(value.error().at(item)));
        fields[i] = std::move(*value);
    }
    return from_fields(*index, std::move(fields));
}

void write_field(json::Writer& w, std::string_view key, const FieldValue& value) {
    w.key(key);
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, AttemptId>) {
                w.value(v.to_string());
            } else if constexpr (std::is_same_v<T, TokenUsage>) {
                v.write_json(w);
            } else {
                w.value(v);
            }
        },
        value);
}

}  // namespace

std::string_view lifecycle_type_text(std::size_t index) {
    return alternatives().at(index).type;
}

void LifecycleEvent::write_entries(json::Writer& w) const {
    const auto& spec = alternatives()[index()];
    w.member("type", spec.type);
    auto fields = to_fields(*this);
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        if (fields[i]) write_field(w, spec.fields[i].key, *fields[i]);
    }
}

std::string LifecycleEvent::to_json_bytes() const {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    write_entries(w);
    w.end_object();
    return out;
}

json::Result<LifecycleEvent> LifecycleEvent::from_value(const json::Value& v) {
    if (const auto* obj = v.get_object()) return read_object(*obj, false);
    if (v.is_array()) return read_array(v);
    return std::unexpected(
        json::Error::invalid_type(v, "internally tagged enum LifecycleEvent").at(v));
}

json::Result<LifecycleEvent> LifecycleEvent::from_json_str(std::string_view text) {
    return json::from_str(text, [](const json::Value& v) { return from_value(v); });
}

json::Result<LifecycleEvent> LifecycleEvent::read_entries(const json::Object& entries) {
    return read_object(entries, true);
}

}  // namespace tarnet_events::logging::events
