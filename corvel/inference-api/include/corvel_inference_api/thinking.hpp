// What a served model is known to do with thinking, as the model list reports it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "corvel_inference_api/common/reasoning.hpp"
#include "support/json.hpp"

namespace corvel_inference_api::thinking {
namespace json = support::json;

enum class ThinkingToggle : std::uint8_t { Observed, NotObserved, Unknown };

std::string_view thinking_toggle_name(ThinkingToggle toggle);   // "not_observed"
std::string_view thinking_toggle_debug(ThinkingToggle toggle);  // "NotObserved"

// {"toggle", "reasoning_parser", "efforts"}, every key always written; only ever written.
struct ThinkingControls {
    ThinkingToggle toggle = ThinkingToggle::Unknown;
    std::optional<bool> reasoning_parser;
    std::vector<common::ReasoningEffort> efforts;

    bool operator==(const ThinkingControls&) const = default;
    void write_json(json::Writer& w) const;
    [[nodiscard]] std::string to_json() const;
    [[nodiscard]] json::Value to_value() const;
};

}  // namespace corvel_inference_api::thinking
