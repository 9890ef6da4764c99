#include <array>
#include <string>

#include "corvel_inference_api/common/reasoning.hpp"
#include "corvel_inference_api/common/usage.hpp"
#include "json_util.hpp"
#include "support/propagate.hpp"

namespace corvel_inference_api::common {

namespace {
using errors::InferenceError;

constexpr std::array<std::string_view, 7> kEfforts = {"none", "minimal", "low", "medium",
                                                      "high", "xhigh",   "max"};

std::optional<ReasoningEffort> effort_named(std::string_view name) {
    for (std::size_t i = 0; i < kEfforts.size(); ++i)
        if (kEfforts[i] == name) return static_cast<ReasoningEffort>(i);
    return std::nullopt;
}

InferenceError must_be_boolean(std::string_view key) {
    return InferenceError::invalid_value(std::string(key) + " must be a boolean");
}
InferenceError must_be_string(std::string_view key) {
    return InferenceError::invalid_value(std::string(key) + " must be a string");
}
InferenceError kwargs_must_be_object() {
    return InferenceError::invalid_value("chat_template_kwargs must be an object");
}

// Absent or null: none; a boolean: its value; otherwise the boolean message for `key`.
errors::Result<std::optional<bool>> optional_bool(const json::Value* v, std::string_view key) {
    if (!v || v->is_null()) return std::optional<bool>{};
    if (v->is_bool()) return std::optional<bool>(v->as_bool());
    return std::unexpected(must_be_boolean(key));
}
}  // namespace

std::string_view reasoning_effort_name(ReasoningEffort effort) {
    return kEfforts[static_cast<std::size_t>(effort)];
}

json::Result<ReasoningEffort> read_reasoning_effort(const json::Value& v) {
    ZZ_ASSIGN_OR_RETURN(auto index, detail::decode_variant(v, kEfforts));
    return static_cast<ReasoningEffort>(index);
}

void ReasoningConfig::write_json(json::Writer& w) const {
    w.begin_object().member("enabled", enabled);
    w.key("effort");
    if (effort) {
        w.value(reasoning_effort_name(*effort));
    } else {
        w.null();
    }
    w.member("max_tokens", max_tokens).member("exclude", exclude);
    detail::write_members(w, extra, {"enabled", "effort", "max_tokens", "exclude"});
    w.end_object();
}

json::Value ReasoningConfig::to_value() const {
    json::Object o = extra;
    o.insert_or_assign("enabled", enabled ? json::Value(*enabled) : json::Value());
    o.insert_or_assign("effort",
                       effort ? json::Value(reasoning_effort_name(*effort)) : json::Value());
    o.insert_or_assign("max_tokens", max_tokens ? json::Value(*max_tokens) : json::Value());
    o.insert_or_assign("exclude", exclude ? json::Value(*exclude) : json::Value());
    return json::Value(std::move(o));
}

json::Result<ReasoningConfig> ReasoningConfig::read_json(const json::Value& v) {
    ReasoningConfig c;
    json::ObjectReader reader(v, "struct ReasoningConfig");
    reader.optional("enabled", c.enabled);
    reader.optional("effort", c.effort, read_reasoning_effort);
    reader.optional("max_tokens", c.max_tokens);
    reader.optional("exclude", c.exclude);
    ZZ_RETURN_IF_ERROR(reader.finish());
    c.extra =
        detail::unknown_members(v.as_object(), {"enabled", "effort", "max_tokens", "exclude"});
    return c;
}

errors::Result<bool> normalize_reasoning_compat_fields(json::Object& body) {
    std::optional<bool> flag;

    if (const json::Value* reasoning = body.find("reasoning"); reasoning && !reasoning->is_null()) {
        const json::Object* r = reasoning->get_object();
        if (!r)
            return std::unexpected(InferenceError::invalid_value("reasoning must be an object"));
        ZZ_ASSIGN_OR_RETURN(auto enabled, optional_bool(r->find("enabled"), "enabled"));
        std::optional<ReasoningEffort> effort;
        if (const json::Value* e = r->find("effort"); e && !e->is_null()) {
            auto name = e->get_string();
            if (!name) return std::unexpected(must_be_string("effort"));
            effort = effort_named(*name);
            if (!effort)
                return std::unexpected(
                    InferenceError::invalid_value("reasoning.effort must be one of none, minimal, "
                                                  "low, medium, high, xhigh, max"));
        }
        ZZ_ASSIGN_OR_RETURN(auto max_tokens, optional_u32_field(*r, "max_tokens"));
        if (enabled == false) {
            flag = false;
        } else if (effort == ReasoningEffort::None) {
            flag = false;
        } else if (max_tokens) {
            flag = *max_tokens > 0;
        } else if (enabled == true) {
            flag = true;
        } else if (effort) {
            flag = true;
        }
    }

    if (const json::Value* e = body.find("reasoning_effort"); e && !e->is_null()) {
        auto name = e->get_string();
        if (!name) return std::unexpected(must_be_string("reasoning_effort"));
        auto effort = effort_named(*name);
        if (!effort)
            return std::unexpected(InferenceError::invalid_value(
                "reasoning_effort must be one of none, minimal, low, medium, high, xhigh, max"));
        flag = *effort != ReasoningEffort::None;
    }

    for (std::string_view alias : kThinkingAliases) {
        ZZ_ASSIGN_OR_RETURN(auto value, optional_bool(body.find(alias), alias));
        if (value) flag = *value;
    }

    ZZ_ASSIGN_OR_RETURN(auto budget, optional_u32_field(body, "thinking_budget"));
    if (budget == 0u) flag = false;

    bool explicit_switch = false;
    if (const json::Value* kwargs = body.find("chat_template_kwargs");
        kwargs && !kwargs->is_null()) {
        const json::Object* k = kwargs->get_object();
        if (!k) return std::unexpected(kwargs_must_be_object());
        for (std::string_view alias : kThinkingAliases) {
            const json::Value* v = k->find(alias);
            if (!v || v->is_null()) continue;
            if (!v->is_bool()) return std::unexpected(must_be_boolean(alias));
            explicit_switch = true;
            break;
        }
    }

    if (explicit_switch || !flag) return false;
    json::Value* kwargs = body.find("chat_template_kwargs");
    if (!kwargs) kwargs = &body.insert_or_assign("chat_template_kwargs", json::Value::object());
    json::Object* k = kwargs->get_object();
    if (!k) return std::unexpected(kwargs_must_be_object());
    k->insert_or_assign("enable_thinking", *flag);
    return true;
}

errors::Result<TemplateOptions> normalize_reasoning_template_options(
    const std::optional<ReasoningConfig>& reasoning,
    const std::optional<ReasoningEffort>& reasoning_effort, const json::Object& extra) {
    TemplateOptions out;
    if (reasoning) {
        if (reasoning->effort)
            out.kwargs.insert_or_assign("reasoning_effort",
                                        reasoning_effort_name(*reasoning->effort));
        if (reasoning->effort == ReasoningEffort::None) {
            out.thinking = false;
        } else if (reasoning->enabled == false) {
            out.thinking = false;
        } else if (reasoning->max_tokens) {
            out.thinking = *reasoning->max_tokens > 0;
        } else if (reasoning->effort || reasoning->enabled == true) {
            out.thinking = true;
        }
    }
    if (reasoning_effort) {
        out.kwargs.insert_or_assign("reasoning_effort", reasoning_effort_name(*reasoning_effort));
        out.thinking = *reasoning_effort != ReasoningEffort::None;
    }
    for (std::string_view alias : kThinkingAliases) {
        ZZ_ASSIGN_OR_RETURN(auto value, optional_bool(extra.find(alias), alias));
        if (value) out.thinking = *value;
    }
    if (const json::Value* budget = extra.find("thinking_budget"); budget && !budget->is_null()) {
        auto n = detail::as_u32(*budget);
        if (!n)
            return std::unexpected(
                InferenceError::invalid_value("thinking_budget must be an integer"));
        if (*n == 0) out.thinking = false;
    }
    if (const json::Value* kwargs = extra.find("chat_template_kwargs")) {
        const json::Object* k = kwargs->get_object();
        if (!k) return std::unexpected(kwargs_must_be_object());
        for (const auto& [key, value] : *k)
            out.kwargs.insert_or_assign(key, value);
        for (std::string_view alias : kThinkingAliases) {
            const json::Value* v = k->find(alias);
            if (!v) continue;
            if (!v->is_bool())
                return std::unexpected(
                    must_be_boolean("chat_template_kwargs." + std::string(alias)));
            out.thinking = v->as_bool();
        }
    }
    return out;
}

}  // namespace corvel_inference_api::common
