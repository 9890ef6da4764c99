// The protocol-neutral chat message: role, content of any shape, and every other key kept.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/json.hpp"

namespace corvel_inference_api::generation::content {
namespace json = support::json;

// One element of a list content: "type", "text" and every other key kept in `extra`.
struct MessageContentPart {
    std::string type;
    std::optional<std::string> text;
    json::Object extra;

    bool operator==(const MessageContentPart&) const = default;
    // "type", "text" (null when absent), then `extra` in key order.
    void write_json(json::Writer& w) const;
    [[nodiscard]] json::Value to_value() const;
    static json::Result<MessageContentPart> read_json(const json::Value& v);
};

// Text, a list of parts, or any other JSON value (Raw); reading never fails.
struct MessageContent {
    std::variant<std::string, std::vector<MessageContentPart>, json::Value> shape;

    bool operator==(const MessageContent&) const = default;
    [[nodiscard]] const std::string* text() const { return std::get_if<std::string>(&shape); }
    [[nodiscard]] const std::vector<MessageContentPart>* parts() const {
        return std::get_if<std::vector<MessageContentPart>>(&shape);
    }
    [[nodiscard]] const json::Value* raw() const { return std::get_if<json::Value>(&shape); }

    void write_json(json::Writer& w) const;
    [[nodiscard]] json::Value to_value() const;
    static MessageContent read_json(const json::Value& v);
};

struct GenerationMessage {
    std::string role;
    std::optional<MessageContent> content;  // absent is not the same as null (Raw null)
    json::Object extra;

    bool operator==(const GenerationMessage&) const = default;
    // "role", "content" when present, then `extra` in key order.
    void write_json(json::Writer& w) const;
    [[nodiscard]] std::string to_json() const;
    // Every member in key order, "role" and "content" included.
    [[nodiscard]] json::Value to_value() const;
    static json::Result<GenerationMessage> read_json(const json::Value& v);
};

// "invalid type: ..., expected a sequence" for anything but an array.
json::Result<std::vector<GenerationMessage>> read_messages(const json::Value& v);
void write_messages(json::Writer& w, const std::vector<GenerationMessage>& messages);

// The address of a part's media (a remote URL or a data URL), from the first of "image_url",
// "input_image", "image", "input_audio", "audio", "audio_url", then "url", that holds a string
// or an object with a string "url".
std::optional<std::string> media_url(const MessageContentPart& part);
// Inline data from the first of "input_audio", "audio", "image", "input_image", "image_url"
// that is an object with a string "data".
std::optional<std::string> media_data(const MessageContentPart& part);
// Text content as is; the texts of "text" parts joined with "\n"; nothing for Raw content.
std::optional<std::string> message_content_to_text(const MessageContent& content);
// The non-empty texts of the messages joined with "\n"; roles play no part.
std::string messages_to_plain_prompt(const std::vector<GenerationMessage>& messages);
// Gives every object among the tool calls a usable id that no earlier call has: "call_" and
// 32 hexadecimal digits of a random UUID where one is missing, blank or repeated.
void ensure_tool_call_ids(std::vector<json::Value>& tool_calls);

}  // namespace corvel_inference_api::generation::content
