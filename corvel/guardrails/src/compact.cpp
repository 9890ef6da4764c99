#include "corvel_guardrails/compact.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace corvel_guardrails::compact {

namespace {

std::uint64_t percent_of(std::uint64_t value, std::uint8_t percent) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t product = percent != 0 && value > kMax / percent ? kMax : value * percent;
    return product / 100;
}

std::uint64_t total_tokens(const std::vector<json::Value>& messages) {
    std::uint64_t sum = 0;
    for (const auto& m : messages)
        sum += estimate_message_tokens(m);
    return sum;
}

bool is_media_element(const json::Value& element) {
    auto type = element["type"].get_string();
    return type == "input_image" || type == "input_audio" || type == "image_url";
}

template <class Predicate>
bool remove_where(std::vector<json::Value>& messages, Predicate drop) {
    const auto before = messages.size();
    std::erase_if(messages, drop);
    return messages.size() != before;
}

}  // namespace

CompactionMode compaction_mode(const json::Value* vuvi_compact) {
    if (!vuvi_compact) return CompactionMode::Default;
    auto flag = vuvi_compact->get_bool();
    if (flag == true) return CompactionMode::Force;
    if (flag == false) return CompactionMode::Off;
    return CompactionMode::Default;
}

std::uint64_t estimate_value_chars(const json::Value& value) {
    if (auto s = value.get_string()) return s->size();
    if (const json::Array* items = value.get_array()) {
        std::uint64_t sum = 0;
        for (const auto& item : *items)
            sum += estimate_value_chars(item);
        return sum;
    }
    if (const json::Object* object = value.get_object()) {
        std::uint64_t sum = 0;
        for (const auto& [key, member] : *object)
            sum += estimate_value_chars(member);
        return sum;
    }
    return json::to_string(value).size();
}

std::uint64_t estimate_message_tokens(const json::Value& message) {
    const json::Object* object = message.get_object();
    if (!object) return estimate_value_chars(message) / 4 + 1;
    std::uint64_t chars = 0;
    for (const auto& [key, member] : *object) {
        const json::Array* parts = member.get_array();
        if (key == "content" && parts) {
            for (const auto& part : *parts)
                if (!is_media_element(part)) chars += estimate_value_chars(part);
        } else {
            chars += estimate_value_chars(member);
        }
    }
    return chars / 4 + 1;
}

bool is_retry_nudge_message(const json::Value& message) {
    auto content = message["content"].get_string();
    return content && content->find("Your previous reply") != std::string_view::npos
           && content->find("valid") != std::string_view::npos
           && content->find("Do not add extra text") != std::string_view::npos;
}

bool is_tool_result_message(const json::Value& message) {
    return message["role"].get_string() == "tool";
}

std::vector<json::Value> compact_messages(std::vector<json::Value> messages, CompactionMode mode,
                                          const CompactionConfig& config) {
    if (mode == CompactionMode::Off) return messages;
    if (mode != CompactionMode::Force && !config.enabled) return messages;
    const std::uint64_t before = total_tokens(messages);
    std::uint64_t target = 0;
    if (config.context_limit) {
        if (before < percent_of(*config.context_limit, config.trigger_percent)) return messages;
        target = percent_of(*config.context_limit, config.target_percent);
    } else {
        if (mode != CompactionMode::Force) return messages;
        target = percent_of(before, 80);
    }

    bool removed = remove_where(messages, is_retry_nudge_message);
    if (!messages.empty() && total_tokens(messages) > target)
        removed |= remove_where(messages, is_tool_result_message);
    if (config.strip_reasoning && !messages.empty() && total_tokens(messages) > target) {
        static constexpr std::array<std::string_view, 3> kReasoning = {"reasoning_content",
                                                                       "reasoning", "thinking"};
        for (auto& message : messages) {
            json::Object* object = message.get_object();
            if (!object) continue;
            for (std::string_view key : kReasoning)
                if (object->erase(key)) {
                    removed = true;
                    break;
                }
        }
    }
    if (!removed) return messages;
    json::Object note;
    note.insert_or_assign("role", json::Value("system"));
    note.insert_or_assign("content", json::Value(std::string(kCompactionNote)));
    messages.insert(messages.begin(), json::Value(std::move(note)));
    return messages;
}

}  // namespace corvel_guardrails::compact
