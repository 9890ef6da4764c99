// The records of the Messages API as this server reads and writes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/json.hpp"

namespace corvel_inference_api::anthropic::protocol {
namespace json = support::json;

// ---- Requests (read) ------------------------------------------------------------------------

struct AnthropicTextContent {
    std::string type;  // "text"
    std::optional<std::string> text;
    json::Object extra;
    bool operator==(const AnthropicTextContent&) const = default;
};

struct AnthropicToolUseContent {
    std::string type;  // "tool_use"
    std::string id;
    std::string name;
    json::Value input;  // null is a value here
    json::Object extra;
    bool operator==(const AnthropicToolUseContent&) const = default;
};

struct AnthropicToolResultContent {
    std::string type;  // "tool_result"
    std::string tool_use_id;
    std::optional<json::Value> content;  // held unread; null counts as absent
    std::optional<bool> is_error;
    json::Object extra;
    bool operator==(const AnthropicToolResultContent&) const = default;
};

// Chosen by the block's "type"; any other block (image, thinking, ...) is kept as raw JSON.
struct AnthropicContentBlock {
    std::variant<AnthropicTextContent, AnthropicToolUseContent, AnthropicToolResultContent,
                 json::Value>
        block;
    bool operator==(const AnthropicContentBlock&) const = default;
    [[nodiscard]] const json::Value* opaque() const { return std::get_if<json::Value>(&block); }
};

struct AnthropicMessageContent {
    std::variant<std::string, std::vector<AnthropicContentBlock>> shape;
    bool operator==(const AnthropicMessageContent&) const = default;
    [[nodiscard]] const std::vector<AnthropicContentBlock>* blocks() const {
        return std::get_if<std::vector<AnthropicContentBlock>>(&shape);
    }
};

// No extension map: any other key is refused.
struct AnthropicMessage {
    std::string role;
    AnthropicMessageContent content;
    bool operator==(const AnthropicMessage&) const = default;
};

struct AnthropicSystemBlock {
    std::string type;
    std::optional<std::string> text;
    json::Object extra;
    bool operator==(const AnthropicSystemBlock&) const = default;
};

struct AnthropicSystemPrompt {
    std::variant<std::string, std::vector<AnthropicSystemBlock>> shape;
    bool operator==(const AnthropicSystemPrompt&) const = default;
    [[nodiscard]] const std::vector<AnthropicSystemBlock>* blocks() const {
        return std::get_if<std::vector<AnthropicSystemBlock>>(&shape);
    }
};

struct AnthropicToolDefinition {
    std::string name;
    std::optional<std::string> description;
    std::optional<json::Value> input_schema;
    json::Object extra;
    bool operator==(const AnthropicToolDefinition&) const = default;
};

struct AnthropicToolChoice {
    std::string type;
    std::optional<std::string> name;
    json::Object extra;
    bool operator==(const AnthropicToolChoice&) const = default;
};

struct AnthropicMetadata {
    std::optional<std::string> user_id;
    json::Object extra;
    bool operator==(const AnthropicMetadata&) const = default;
};

// The body of POST /v1/messages.
struct AnthropicMessagesRequest {
    std::string model;
    std::vector<AnthropicMessage> messages;
    std::uint32_t max_tokens = 0;
    bool stream = false;
    std::optional<AnthropicSystemPrompt> system;
    std::optional<float> temperature;
    std::optional<float> top_p;
    std::optional<std::uint32_t> top_k;
    std::optional<std::vector<std::string>> stop_sequences;
    std::optional<std::vector<AnthropicToolDefinition>> tools;
    std::optional<AnthropicToolChoice> tool_choice;
    std::optional<AnthropicMetadata> metadata;
    json::Object extra;

    bool operator==(const AnthropicMessagesRequest&) const = default;
    static json::Result<AnthropicMessagesRequest> read_json(const json::Value& v);
    static json::Result<AnthropicMessagesRequest> from_json_text(std::string_view text);
};

// The body of POST /v1/messages/count_tokens; keys it does not name (max_tokens too) land in
// `extra`.
struct AnthropicCountTokensRequest {
    std::string model;
    std::vector<AnthropicMessage> messages;
    std::optional<AnthropicSystemPrompt> system;
    std::optional<std::vector<AnthropicToolDefinition>> tools;
    std::optional<AnthropicToolChoice> tool_choice;
    json::Object extra;

    bool operator==(const AnthropicCountTokensRequest&) const = default;
    static json::Result<AnthropicCountTokensRequest> read_json(const json::Value& v);
    static json::Result<AnthropicCountTokensRequest> from_json_text(std::string_view text);
    // The Messages request the count is made for: max_tokens 1, no streaming, no sampling.
    AnthropicMessagesRequest into_messages_request() &&;
};

// ---- Answers and stream events (written) ----------------------------------------------------

struct AnthropicUsage {
    std::uint32_t input_tokens = 0;
    std::uint32_t output_tokens = 0;
    std::optional<std::uint32_t> cache_read_input_tokens;
    bool operator==(const AnthropicUsage&) const = default;
    void write_json(json::Writer& w) const;
};

struct AnthropicTextBlock {
    std::string text;
    bool operator==(const AnthropicTextBlock&) const = default;
};
struct AnthropicToolUseBlock {
    std::string id;
    std::string name;
    json::Value input;
    bool operator==(const AnthropicToolUseBlock&) const = default;
};
struct AnthropicResponseBlock {
    std::variant<AnthropicTextBlock, AnthropicToolUseBlock> block;
    bool operator==(const AnthropicResponseBlock&) const = default;
    void write_json(json::Writer& w) const;
};

struct AnthropicMessagesResponse {
    std::string id;
    std::string model;
    std::vector<AnthropicResponseBlock> content;
    std::optional<std::string> stop_reason;
    std::optional<json::Value> stop_sequence;
    AnthropicUsage usage;

    bool operator==(const AnthropicMessagesResponse&) const = default;
    // "type" "message" and "role" "assistant" are fixed.
    void write_json(json::Writer& w) const;
    [[nodiscard]] std::string to_json() const;
    [[nodiscard]] json::Value to_value() const;
};

// The message of a message_start event: like the response, with an always empty content.
struct AnthropicMessageStart {
    std::string id;
    std::string model;
    std::optional<std::string> stop_reason;
    std::optional<json::Value> stop_sequence;
    AnthropicUsage usage;
    bool operator==(const AnthropicMessageStart&) const = default;
};

struct AnthropicTextDelta {
    std::string text;
    bool operator==(const AnthropicTextDelta&) const = default;
};
struct AnthropicInputJsonDelta {
    std::string partial_json;
    bool operator==(const AnthropicInputJsonDelta&) const = default;
};
struct AnthropicDelta {
    std::variant<AnthropicTextDelta, AnthropicInputJsonDelta> delta;
    bool operator==(const AnthropicDelta&) const = default;
};

struct AnthropicMessageDelta {
    std::optional<std::string> stop_reason;
    std::optional<json::Value> stop_sequence;
    bool operator==(const AnthropicMessageDelta&) const = default;
};

struct AnthropicErrorMessage {
    std::string type;
    std::string message;
    bool operator==(const AnthropicErrorMessage&) const = default;
};

// {"type": "error", "error": {...}}: the body of a Messages error response.
struct AnthropicError {
    AnthropicErrorMessage error;
    [[nodiscard]] std::string to_json() const;
};

struct MessageStartEvent {
    AnthropicMessageStart message;
    bool operator==(const MessageStartEvent&) const = default;
};
struct ContentBlockStartEvent {
    std::uint64_t index = 0;
    AnthropicResponseBlock content_block;
    bool operator==(const ContentBlockStartEvent&) const = default;
};
struct ContentBlockDeltaEvent {
    std::uint64_t index = 0;
    AnthropicDelta delta;
    bool operator==(const ContentBlockDeltaEvent&) const = default;
};
struct ContentBlockStopEvent {
    std::uint64_t index = 0;
    bool operator==(const ContentBlockStopEvent&) const = default;
};
struct MessageDeltaEvent {
    AnthropicMessageDelta delta;
    AnthropicUsage usage;
    bool operator==(const MessageDeltaEvent&) const = default;
};
struct MessageStopEvent {
    bool operator==(const MessageStopEvent&) const = default;
};
struct PingEvent {
    bool operator==(const PingEvent&) const = default;
};
struct ErrorEvent {
    AnthropicErrorMessage error;
    bool operator==(const ErrorEvent&) const = default;
};

struct AnthropicMessagesStreamEvent {
    std::variant<MessageStartEvent, ContentBlockStartEvent, ContentBlockDeltaEvent,
                 ContentBlockStopEvent, MessageDeltaEvent, MessageStopEvent, PingEvent, ErrorEvent>
        event;
    bool operator==(const AnthropicMessagesStreamEvent&) const = default;

    // The event's "type", which is also its server-sent event name.
    [[nodiscard]] std::string_view type() const;
    void write_json(json::Writer& w) const;
    [[nodiscard]] std::string to_json() const;
    [[nodiscard]] json::Value to_value() const;
};

}  // namespace corvel_inference_api::anthropic::protocol
