// Chat prompt rendering and response parsing. Templates are recognised by their markers, not
// executed: a template that names no known format falls back to ChatML with a warning.
#pragma once

#include <optional>
#include <string>

#include "model.hpp"

namespace corvel_standin {

struct ChatRequest {
    std::string messages_json;
    std::string tools_json;
    std::string template_text;
    bool add_generation_prompt = true;
    std::optional<bool> enable_thinking;
    std::string reasoning_format;
};

struct ChatRendered {
    std::string prompt;
    std::string metadata;  // JSON: format, additional_stops, grammar, triggers, thinking state
};

Result<ChatRendered> render_chat(const ChatRequest& request);

// Splits a generated text into content and reasoning according to the render metadata;
// returns one JSON message object.
Result<std::string> parse_chat_response(const std::string& text, const std::string& metadata,
                                        bool is_partial);

}  // namespace corvel_standin
