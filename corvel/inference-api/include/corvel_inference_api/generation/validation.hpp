// The one rule set every chat-shaped request passes before a backend sees it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "corvel_inference_api/errors.hpp"
#include "corvel_inference_api/generation/content.hpp"
#include "support/json.hpp"

namespace corvel_inference_api::generation::validation {
namespace json = support::json;

// A borrowing view of the fields to check, built by the caller from its own request.
struct RequestValidation {
    std::string_view model;
    const std::vector<content::GenerationMessage>& messages;
    std::optional<std::uint32_t> max_tokens;
    std::optional<std::uint32_t> max_completion_tokens;
    std::optional<std::uint32_t> n;
    std::optional<std::uint32_t> top_logprobs;
    std::optional<bool> logprobs;
    const json::Value* tools = nullptr;            // absent when null
    const json::Value* response_format = nullptr;  // absent when null

    // The first failing rule, in a fixed order, as a 400 error.
    [[nodiscard]] errors::Status validate() const;
};

// True unless the value is an object with a string "type".
bool invalid_response_format_value(const json::Value& value);

}  // namespace corvel_inference_api::generation::validation
