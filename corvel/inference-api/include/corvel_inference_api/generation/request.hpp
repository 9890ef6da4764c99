// What a backend is asked to generate: the chat completion request's fields, protocol-neutral.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvel_inference_api/common/reasoning.hpp"
#include "corvel_inference_api/common/stop.hpp"
#include "corvel_inference_api/common/usage.hpp"
#include "corvel_inference_api/errors.hpp"
#include "corvel_inference_api/generation/content.hpp"
#include "support/json.hpp"

namespace corvel_inference_api::generation::request {
namespace json = support::json;

struct GenerationRequest {
    std::string model;
    std::vector<content::GenerationMessage> messages;
    bool stream = false;
    std::optional<std::uint32_t> max_tokens;
    std::optional<std::uint32_t> max_completion_tokens;
    std::optional<float> temperature;
    std::optional<float> top_p;
    std::optional<std::uint32_t> n;
    std::optional<bool> logprobs;
    std::optional<std::uint32_t> top_logprobs;
    std::optional<float> presence_penalty;
    std::optional<float> frequency_penalty;
    std::optional<json::Object> logit_bias;
    std::optional<json::Value> response_format;
    std::optional<json::Value> tools;
    std::optional<json::Value> tool_choice;
    std::optional<bool> parallel_tool_calls;
    std::optional<std::string> user;
    std::optional<common::StopSequence> stop;
    std::optional<std::uint64_t> seed;
    std::optional<common::ReasoningConfig> reasoning;
    std::optional<common::ReasoningEffort> reasoning_effort;
    std::optional<std::string> prompt_cache_key;
    std::optional<common::PromptCacheRetention> prompt_cache_retention;
    std::optional<common::StreamOptions> stream_options;
    // Every other top-level key of the body (the request's internal metadata included).
    json::Object extra;

    bool operator==(const GenerationRequest&) const = default;

    // The trusted agent-session id stored by the router, when it is a string.
    [[nodiscard]] std::optional<std::string_view> agent_session() const;
    // The shared request checks (see generation::validation).
    [[nodiscard]] errors::Status validate() const;
    // True only when "stream_options" asks for usage in the stream.
    [[nodiscard]] bool include_usage() const {
        return stream_options && stream_options->include_usage == true;
    }
};

}  // namespace corvel_inference_api::generation::request
