// The OpenAI-compatible chat completion request, its answer and its stream chunks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvel_inference_api/common/usage.hpp"
#include "corvel_inference_api/generation/request.hpp"
#include "corvel_inference_api/generation/response.hpp"
#include "support/json.hpp"

namespace corvel_inference_api::chat {
namespace json = support::json;

// The body of POST /v1/chat/completions: the 25 known keys of GenerationRequest and every
// other top-level key in `extra`.
struct ChatCompletionRequest : generation::request::GenerationRequest {
    ChatCompletionRequest() = default;
    explicit ChatCompletionRequest(generation::request::GenerationRequest fields)
        : GenerationRequest(std::move(fields)) {}

    // From an in-memory value (no path in the failure).
    static json::Result<ChatCompletionRequest> read_json(const json::Value& v);
    // From body bytes: a failure inside a member names the member's path, and every failure
    // ends with its line and column.
    static json::Result<ChatCompletionRequest> from_json_text(std::string_view text);

    // Compact JSON of the 25 known keys in order (absent values as null, f32 in shortest form),
    // then `extra` in key order.
    [[nodiscard]] std::string to_json() const;
    // The same keys in one sorted map; f32 widened to the f64 of exactly the same value.
    [[nodiscard]] json::Value to_value() const;

    static ChatCompletionRequest from(generation::request::GenerationRequest&& fields) {
        return ChatCompletionRequest(std::move(fields));
    }
    generation::request::GenerationRequest into_generation() && {
        return std::move(static_cast<generation::request::GenerationRequest&>(*this));
    }
};

namespace request_view {
// Writes a request as JSON text without copying it.
class ChatCompletionRequestRef {
  public:
    explicit ChatCompletionRequestRef(const generation::request::GenerationRequest& request)
        : request_(request) {}
    void write_json(json::Writer& w) const;
    [[nodiscard]] std::string to_json() const;

  private:
    const generation::request::GenerationRequest& request_;
};
}  // namespace request_view

using AssistantMessage = generation::response::GeneratedMessage;
using ChatCompletionChoice = generation::response::GenerationChoice;
using ChatCompletionDelta = generation::response::GenerationDelta;
using ChatCompletionChunkChoice = generation::response::GenerationEventChoice;

// The body of a chat completion answered in one piece ("object": "chat.completion").
struct ChatCompletionResponse {
    std::string id;
    std::uint64_t created = 0;
    std::string model;
    std::vector<ChatCompletionChoice> choices;
    common::Usage usage;
    std::optional<json::Object> timings;
    // Carried to the route only; never written.
    std::optional<generation::response::CapsuleMarker> capsule_marker;
    std::optional<std::string> exchange_id;

    bool operator==(const ChatCompletionResponse&) const = default;

    static ChatCompletionResponse from(generation::response::GenerationResponse&& response);
    // One "stop" choice holding `content`, a fresh "chatcmpl-{ms}" id.
    static ChatCompletionResponse create(std::string_view model, std::string_view content,
                                         common::Usage usage);

    void write_json(json::Writer& w) const;
    [[nodiscard]] std::string to_json() const;
    [[nodiscard]] json::Value to_value() const;
};

// One event of a streamed chat completion ("object": "chat.completion.chunk").
struct ChatCompletionChunk {
    std::string id;
    std::uint64_t created = 0;
    std::string model;
    std::vector<ChatCompletionChunkChoice> choices;
    std::optional<common::Usage> usage;
    std::optional<json::Object> timings;

    bool operator==(const ChatCompletionChunk&) const = default;

    static ChatCompletionChunk from(generation::response::GenerationEvent&& event);
    // The opening chunk of a stream: one choice whose delta is {"role":"assistant"}.
    static ChatCompletionChunk role(std::string model);

    void write_json(json::Writer& w) const;
    [[nodiscard]] std::string to_json() const;
    [[nodiscard]] json::Value to_value() const;
};

}  // namespace corvel_inference_api::chat
