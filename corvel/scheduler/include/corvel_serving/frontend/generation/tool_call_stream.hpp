// Streaming a chat completion whose whole text is parsed again after every piece: only the new
// part of each text and of each tool call goes out, and a tool call is announced once (id, type,
// name) before its arguments stream. Also the check that a finished generation produced a
// usable answer.
#pragma once

#include <corvel_serving/frontend/generation/parsing.hpp>

#include <corvel_inference_api/common/usage.hpp>
#include <corvel_inference_api/errors.hpp>
#include <corvel_inference_api/generation/request.hpp>

#include <support/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel_serving::frontend::generation::incremental_text {

// The part of `current` past what was sent, appended to `sent`; nothing when `current` does not
// extend `sent`.
std::optional<std::string> suffix_delta(const std::optional<std::string>& current,
                                        std::string& sent);

}  // namespace corvel_serving::frontend::generation::incremental_text

namespace corvel_serving::frontend::generation::tool_call_stream {

struct StreamedToolCall {
    std::string name;
    std::string arguments;  // sent so far
};

struct ToolCallStreamState {
    std::vector<StreamedToolCall> calls;
    bool complete = false;
    bool saw_tool_calls = false;

    // Deltas for the calls of one parse result; the final record (partial false) also decides
    // `complete`.
    std::optional<support::json::Value> record(const std::vector<support::json::Value>& calls,
                                               bool partial);
};

}  // namespace corvel_serving::frontend::generation::tool_call_stream

namespace corvel_serving::frontend::generation::tool_output_validation {

// A generation that stopped with active tools must have left valid tool calls or a non-blank
// answer.
std::expected<void, corvel_inference_api::errors::InferenceError> validate(
    const corvel_inference_api::generation::request::GenerationRequest& request,
    corvel_inference_api::common::FinishReason finish_reason,
    const std::optional<parsing::ParsedChatMessage>& parsed);

}  // namespace corvel_serving::frontend::generation::tool_output_validation
