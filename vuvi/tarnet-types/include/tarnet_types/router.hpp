#pragma once
// Model-free classification of OpenAI-style chat requests.

#include <string>
#include <string_view>

#include "support/json.hpp"

namespace tarnet_types::router {

enum class Category { Code, Reasoning, Chat, ToolCall, Creative, Info, Image };
enum class Complexity { Quick, Moderate, Deep };

std::string_view debug_name(Category c);
std::string_view debug_name(Complexity c);

struct RequestClassification {
    bool needs_tools = false;
    bool has_media = false;  // at least one non-text content part
    Complexity complexity = Complexity::Quick;
    Category category = Category::Chat;
    friend bool operator==(const RequestClassification&, const RequestClassification&) = default;
};

struct MediaRequirements {
    bool has_media = false;  // any file, image or audio part
    bool needs_image = false;
    bool needs_audio = false;
    friend bool operator==(const MediaRequirements&, const MediaRequirements&) = default;
};

// Text of one message: a string content, or each string "text" of a content array followed by
// a line feed; empty otherwise.
std::string message_text(const support::json::Value& message);

MediaRequirements media_requirements(const support::json::Value& body);

RequestClassification classify(const support::json::Value& body);

// Drops a "-<digits>-of-<digits>" ending from a split model's name.
std::string_view strip_split_suffix(std::string_view name);
std::string strip_split_suffix_owned(std::string_view name);

}  // namespace tarnet_types::router
