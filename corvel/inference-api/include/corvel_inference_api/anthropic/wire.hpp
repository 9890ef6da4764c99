// Chat completion answers from any upstream, held as raw JSON, translated into Messages
// answers and event sequences without trusting the upstream to follow a schema.
#pragma once

#include <string_view>
#include <vector>

#include "corvel_inference_api/anthropic/protocol.hpp"
#include "corvel_inference_api/anthropic/translate.hpp"
#include "corvel_inference_api/common/usage.hpp"
#include "corvel_inference_api/errors.hpp"
#include "support/json.hpp"

namespace corvel_inference_api::anthropic::wire {
namespace json = support::json;
using protocol::AnthropicMessagesStreamEvent;

// Non-negative integer counts (capped at u32), anything else 0; total = prompt + completion.
common::Usage usage(const json::Value& value);

// One complete chat completion JSON as the Messages response JSON (or the error event's JSON
// when the upstream sent an error body).
errors::Result<json::Value> translate_chat_value(const json::Value& value);

// One relayed stream: `push` every data line ("[DONE]" included), then `truncated` once if the
// upstream connection ended without "[DONE]".
class MessagesWireStream {
  public:
    errors::Result<std::vector<AnthropicMessagesStreamEvent>> push(std::string_view data);
    std::vector<AnthropicMessagesStreamEvent> truncated();
    [[nodiscard]] bool is_finished() const { return finished_; }

  private:
    translate::MessagesStreamAssembler assembler_;
    bool started_ = false;
    bool finished_ = false;
};

// The whole event sequence of a complete chat completion, for a client that asked for a stream.
errors::Result<std::vector<AnthropicMessagesStreamEvent>> completion_events(
    const json::Value& value);

}  // namespace corvel_inference_api::anthropic::wire
