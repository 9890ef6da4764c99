// Thinking requests in every client dialect, folded into one three-state flag.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "corvel_inference_api/errors.hpp"
#include "support/json.hpp"

namespace corvel_inference_api::common {
namespace json = support::json;

enum class ReasoningEffort : std::uint8_t { None, Minimal, Low, Medium, High, Xhigh, Max };

std::string_view reasoning_effort_name(ReasoningEffort effort);
// The wire name, or the one-key object {"high": null}.
json::Result<ReasoningEffort> read_reasoning_effort(const json::Value& v);

// The request's "reasoning" object; unknown keys kept in `extra`.
struct ReasoningConfig {
    std::optional<bool> enabled;
    std::optional<ReasoningEffort> effort;
    std::optional<std::uint32_t> max_tokens;
    std::optional<bool> exclude;
    json::Object extra;

    bool operator==(const ReasoningConfig&) const = default;
    // The four named keys (null when absent) in order, then `extra` in key order.
    void write_json(json::Writer& w) const;
    [[nodiscard]] json::Value to_value() const;
    static json::Result<ReasoningConfig> read_json(const json::Value& v);
};

// The boolean switches that chat templates understand, in the order both passes examine them.
inline constexpr std::string_view kThinkingAliases[] = {
    "enable_thinking", "enableThinking",   "enable_reasoning", "use_reasoning", "reasoning_enabled",
    "use_thinking",    "thinking_enabled", "enable_think",     "think_enabled",
};

// Turns a thinking choice made through compatibility keys of a raw chat or Responses body into
// "chat_template_kwargs"."enable_thinking". Returns whether the body changed; on failure the
// body is unchanged.
errors::Result<bool> normalize_reasoning_compat_fields(json::Object& body);

// Keyword arguments for the model's chat template, and the thinking flag (no value: the
// template's own default applies).
struct TemplateOptions {
    json::Object kwargs;
    std::optional<bool> thinking;
};

errors::Result<TemplateOptions> normalize_reasoning_template_options(
    const std::optional<ReasoningConfig>& reasoning,
    const std::optional<ReasoningEffort>& reasoning_effort, const json::Object& extra);

}  // namespace corvel_inference_api::common
