// Between the Messages API and the protocol-neutral generation types: request translation,
// answer translation, the stream assembler and the Messages error shapes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvel_inference_api/anthropic/protocol.hpp"
#include "corvel_inference_api/common/usage.hpp"
#include "corvel_inference_api/errors.hpp"
#include "corvel_inference_api/generation/request.hpp"
#include "corvel_inference_api/generation/response.hpp"
#include "corvel_inference_api/http.hpp"

namespace corvel_inference_api::anthropic::translate {
namespace json = support::json;
using protocol::AnthropicMessagesStreamEvent;

// Validates the request and maps it onto a generation request; every refusal is 400.
errors::Result<generation::request::GenerationRequest> messages_request_to_generation(
    protocol::AnthropicMessagesRequest request);

// The first choice as text and tool-use blocks; 500 without choices or with a malformed tool
// call, 502 for tool arguments that are no JSON object.
errors::Result<protocol::AnthropicMessagesResponse> messages_response_from_generation(
    const generation::response::GenerationResponse& response);

// none and "stop": "end_turn"; "length": "max_tokens"; "tool_calls": "tool_use";
// "content_filter": "refusal".
std::string_view stop_reason_for(const std::optional<common::FinishReason>& reason);
// Cached tokens are taken out of the input tokens and reported on their own.
protocol::AnthropicUsage anthropic_usage(const common::Usage& usage);

// message_start for "msg_{id}" with empty content and zero usage.
AnthropicMessagesStreamEvent message_start_event(std::string_view id, std::string_view model);
// {"type":"error","error":{"type":T,"message":M}} from an OpenAI-style error body; never fails.
AnthropicMessagesStreamEvent translate_stream_error_body(const json::Value& body);

// The block bookkeeping of one Messages event stream, fed with generation events.
class MessagesStreamAssembler {
  public:
    std::vector<AnthropicMessagesStreamEvent> absorb(
        const generation::response::GenerationEvent& event);
    // Closes the open blocks and ends the message; `reason` overrides the last one seen.
    std::vector<AnthropicMessagesStreamEvent> finish(std::optional<common::FinishReason> reason);
    // After an error nothing more may be produced.
    void close() { closed_ = true; }
    [[nodiscard]] bool is_closed() const { return closed_; }

  private:
    struct ToolCall {
        std::string id;
        std::string name;
        std::string pending_arguments;
        std::uint64_t block_index = 0;
        bool started = false;
    };
    std::uint64_t text_block_index_ = 0;
    std::uint64_t next_block_index_ = 0;
    std::map<std::uint64_t, ToolCall> tool_calls_;
    std::optional<common::Usage> usage_;
    std::optional<common::FinishReason> finish_reason_;
    bool text_open_ = false;
    bool closed_ = false;
};

// How the Messages routes answer an error: its status and the Messages error body.
struct AnthropicRejection {
    errors::InferenceError error;

    // 400/422 "invalid_request_error", 401/403 "authentication_error", 404 "not_found_error",
    // 429 "rate_limit_error", 503 "overloaded_error", anything else "api_error".
    static std::string_view error_type_for(std::uint16_t status);
    // No "retry-after" header is written.
    [[nodiscard]] http::Response into_response() const;
};

// One server-sent event of a Messages stream: named by the event's type, its JSON as data.
struct SseEvent {
    std::string event;
    std::string data;
    // "event: {event}\ndata: {data}\n\n"
    [[nodiscard]] std::string frame() const;
};
SseEvent anthropic_event(const AnthropicMessagesStreamEvent& event);

}  // namespace corvel_inference_api::anthropic::translate
