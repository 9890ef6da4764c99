#include "tarnet_types/models/discovery.hpp"

#include <fmt/format.h>
#include "support/propagate.hpp"

namespace tarnet_types::models::discovery {

namespace json = support::json;
namespace cap = corvel_model_artifact::capabilities;
using json::Value;

std::string_view to_wire(VuviModelKind k) {
    static constexpr std::string_view kNames[] = {"llm", "model", "virtual", "unknown"};
    return kNames[static_cast<int>(k)];
}

std::string_view to_wire(VuviModelAvailability a) {
    static constexpr std::string_view kNames[] = {"available", "unavailable", "unknown"};
    return kNames[static_cast<int>(a)];
}

bool VuviModel::is_available_llm() const {
    bool chat_kind = kind == VuviModelKind::Llm;
    if (kind == VuviModelKind::Virtual) {
        for (const auto& op : operations)
            if (op == "chat") chat_kind = true;
    }
    if (!chat_kind) return false;
    for (const auto& p : providers)
        if (p.available && p.workload_class == ModelWorkloadClass::CausalGeneration) return true;
    return false;
}

namespace {

Value strings(const std::vector<std::string>& items) {
    json::Array a;
    a.reserve(items.size());
    for (const auto& s : items)
        a.emplace_back(s);
    return Value(std::move(a));
}

template <class T>
void put_if(json::Object& o, std::string_view key, const std::optional<T>& v) {
    if (v) o.insert_or_assign(key, Value(*v));
}

}  // namespace

Value to_json(const ServedModelMetadata& m) {
    json::Object o = json::Object::ordered();
    if (m.thinking_efforts) o.insert_or_assign("thinking_efforts", strings(*m.thinking_efforts));
    if (m.workload_class)
        o.insert_or_assign("workload_class", Value(vuvi::to_wire(*m.workload_class)));
    put_if(o, "architecture", m.architecture);
    put_if(o, "parameter_size", m.parameter_size);
    put_if(o, "parameter_count_b", m.parameter_count_b);
    put_if(o, "quant", m.quant);
    put_if(o, "native_context_length", m.native_context_length);
    put_if(o, "tokenizer", m.tokenizer);
    put_if(o, "layer_count", m.layer_count);
    put_if(o, "embedding_size", m.embedding_size);
    put_if(o, "head_count", m.head_count);
    put_if(o, "kv_head_count", m.kv_head_count);
    put_if(o, "expert_count", m.expert_count);
    put_if(o, "active_expert_count", m.active_expert_count);
    return Value(std::move(o));
}

Value to_json(const ModelRuntimeDescriptor& r) {
    json::Object o = json::Object::ordered();
    o.insert_or_assign("model_name", Value(r.model_name));
    put_if(o, "identity_hash", r.identity_hash);
    put_if(o, "context_length", r.context_length);
    o.insert_or_assign("ready", Value(r.ready));
    return Value(std::move(o));
}

Value to_json(const cap::ModelCapabilities& c) {
    json::Object o = json::Object::ordered();
    o.insert_or_assign("multimodal", Value(c.multimodal));
    o.insert_or_assign("vision", Value(cap::to_string(c.vision)));
    o.insert_or_assign("audio", Value(cap::to_string(c.audio)));
    o.insert_or_assign("reasoning", Value(cap::to_string(c.reasoning)));
    o.insert_or_assign("tool_use", Value(cap::to_string(c.tool_use)));
    o.insert_or_assign("moe", Value(c.moe));
    o.insert_or_assign("system_one", Value(cap::to_string(c.system_one)));
    return Value(std::move(o));
}

Value to_json(const VuviModelProvider& p) {
    json::Object o = json::Object::ordered();
    o.insert_or_assign("provider_id", Value(p.provider_id));
    o.insert_or_assign("local", Value(p.local));
    put_if(o, "endpoint_id", p.endpoint_id);
    put_if(o, "plugin", p.plugin);
    if (p.workload_class)
        o.insert_or_assign("workload_class", Value(vuvi::to_wire(*p.workload_class)));
    o.insert_or_assign("available", Value(p.available));
    o.insert_or_assign("operations", strings(p.operations));
    if (p.capabilities) o.insert_or_assign("capabilities", to_json(*p.capabilities));
    if (p.metadata) o.insert_or_assign("metadata", to_json(*p.metadata));
    if (p.runtime) o.insert_or_assign("runtime", to_json(*p.runtime));
    if (p.thinking) o.insert_or_assign("thinking", *p.thinking);
    if (p.requires_) o.insert_or_assign("requires", *p.requires_);
    return Value(std::move(o));
}

Value to_json(const VuviModel& m) {
    json::Object o = json::Object::ordered();
    o.insert_or_assign("id", Value(m.id));
    o.insert_or_assign("display_name", Value(m.display_name));
    o.insert_or_assign("kind", Value(to_wire(m.kind)));
    if (m.workload_class)
        o.insert_or_assign("workload_class", Value(vuvi::to_wire(*m.workload_class)));
    o.insert_or_assign("availability", Value(to_wire(m.availability)));
    o.insert_or_assign("operations", strings(m.operations));
    if (m.metadata) o.insert_or_assign("metadata", to_json(*m.metadata));
    json::Array providers;
    for (const auto& p : m.providers)
        providers.push_back(to_json(p));
    o.insert_or_assign("providers", Value(std::move(providers)));
    if (m.virtual_model) o.insert_or_assign("virtual_model", *m.virtual_model);
    return Value(std::move(o));
}

Value to_json(const VuviModelPage& p) {
    json::Object o = json::Object::ordered();
    json::Array data;
    for (const auto& m : p.data)
        data.push_back(to_json(m));
    o.insert_or_assign("data", Value(std::move(data)));
    o.insert_or_assign("next_cursor", p.next_cursor ? Value(*p.next_cursor) : Value());
    return Value(std::move(o));
}

std::string to_json_string(const VuviModelProvider& p) {
    return json::to_string(to_json(p));
}
std::string to_json_string(const VuviModel& m) {
    return json::to_string(to_json(m));
}
std::string to_json_string(const VuviModelPage& p) {
    return json::to_string(to_json(p));
}

json::Result<std::optional<ModelWorkloadClass>> deserialize_workload_filter(const Value& v) {
    if (v.is_null()) return std::optional<ModelWorkloadClass>{};
    auto s = v.get_string();
    if (!s) return std::unexpected(json::Error::invalid_type(v, "a string"));
    // Classes a filter may name; the two vision-only classes are not filterable.
    static constexpr ModelWorkloadClass kFilterable[] = {
        ModelWorkloadClass::CausalGeneration,
        ModelWorkloadClass::Embedding,
        ModelWorkloadClass::Rerank,
        ModelWorkloadClass::EncoderDecoder,
        ModelWorkloadClass::SpeechSynthesis,
        ModelWorkloadClass::Decision,
        ModelWorkloadClass::SpeechRecognition,
        ModelWorkloadClass::DocumentOcr,
        ModelWorkloadClass::Unknown,
    };
    for (auto c : kFilterable)
        if (vuvi::to_wire(c) == *s) return std::optional<ModelWorkloadClass>(c);
    return std::unexpected(json::Error::custom("invalid workload_class filter"));
}

json::Result<VuviModelKind> read_model_kind(const Value& v) {
    std::string_view name;
    if (auto s = v.get_string()) {
        name = *s;
    } else if (const auto* o = v.get_object()) {
        if (o->size() != 1)
            return std::unexpected(json::Error::invalid_value(v, "map with a single key"));
        name = o->begin()->key;
    } else {
        return std::unexpected(json::Error::invalid_type(v, "enum VuviModelKind"));
    }
    if (name == "llm") return VuviModelKind::Llm;
    if (name == "model") return VuviModelKind::Model;
    if (name == "virtual") return VuviModelKind::Virtual;
    return VuviModelKind::Unknown;
}

json::Result<VuviModelQuery> read_model_query(const Value& v) {
    VuviModelQuery q;
    auto read_limit = [](const Value& x) { return json::decode<std::uint64_t>(x); };
    auto read_kind = [](const Value& x) -> json::Result<std::optional<VuviModelKind>> {
        if (x.is_null()) return std::optional<VuviModelKind>{};
        ZZ_ASSIGN_OR_RETURN(auto k, read_model_kind(x));
        return std::optional<VuviModelKind>(k);
    };
    if (const auto* arr = v.get_array()) {
        if (arr->size() > 5)
            return std::unexpected(
                json::Error::custom(
                    fmt::format("invalid length {}, expected fewer elements in array", arr->size()))
                    .at(v));
        const auto& a = *arr;
        std::size_t n = a.size();
        if (n > 0) {
            auto r = deserialize_workload_filter(a[0]);
            if (!r) return std::unexpected(r.error().at(a[0]));
            q.workload_class = *r;
        }
        if (n > 1) {
            auto r = read_kind(a[1]);
            if (!r) return std::unexpected(r.error().at(a[1]));
            q.kind = *r;
        }
        if (n > 2) {
            auto r = json::decode<std::optional<bool>>(a[2]);
            if (!r) return std::unexpected(r.error().at(a[2]));
            q.available = *r;
        }
        if (n > 3 && !a[3].is_null()) {
            auto r = read_limit(a[3]);
            if (!r) return std::unexpected(r.error().at(a[3]));
            q.limit = *r;
        }
        if (n > 4) {
            auto r = json::decode<std::optional<std::string>>(a[4]);
            if (!r) return std::unexpected(r.error().at(a[4]));
            q.cursor = *r;
        }
        return q;
    }
    json::ObjectReader r(v, "struct VuviModelQuery", json::Unknown::deny);
    if (!r.is_object()) {
        ZZ_RETURN_IF_ERROR(r.finish());
    }
    std::optional<std::optional<ModelWorkloadClass>> wc;
    r.optional("workload_class", wc, [](const Value& x) { return deserialize_workload_filter(x); });
    if (wc) q.workload_class = *wc;
    r.optional("kind", q.kind, [](const Value& x) { return read_model_kind(x); });
    r.optional("available", q.available);
    r.optional("limit", q.limit);
    r.optional("cursor", q.cursor);
    ZZ_RETURN_IF_ERROR(r.finish());
    return q;
}

}  // namespace tarnet_types::models::discovery
