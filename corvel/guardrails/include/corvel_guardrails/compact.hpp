// Conversation compaction: what a long agent conversation no longer needs (the guardrails' retry
// nudges, old tool results, hidden reasoning) is removed once the conversation nears the model's
// context, and a system note tells the model so. Sizes are estimated from characters, about four
// to a token, so no tokenizer is needed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace corvel_guardrails::compact {
namespace json = support::json;

struct CompactionConfig {
    std::optional<std::uint64_t> context_limit;  // tokens, when known
    bool enabled = true;                         // requests that do not force it may be compacted
    bool strip_reasoning = false;
    std::uint8_t trigger_percent = 90;  // of the limit, where compaction starts
    std::uint8_t target_percent = 80;   // of the limit, what it aims at
};

// From a request's "vuvi_compact": true forces, false forbids, anything else is the default.
enum class CompactionMode : std::uint8_t { Default, Force, Off };
CompactionMode compaction_mode(const json::Value* vuvi_compact);

inline constexpr std::string_view kCompactionNote =
    "Context was compacted before this turn: retry nudges, old tool results, or hidden reasoning "
    "may have been removed. Use the remaining messages as authoritative.";

// The messages with nudges, then (while above the target) tool results, then (when allowed and
// still above) one reasoning member per message removed, and the note in front when anything
// went.
std::vector<json::Value> compact_messages(std::vector<json::Value> messages, CompactionMode mode,
                                          const CompactionConfig& config);
std::uint64_t estimate_message_tokens(const json::Value& message);
std::uint64_t estimate_value_chars(const json::Value& value);
bool is_retry_nudge_message(const json::Value& message);
bool is_tool_result_message(const json::Value& message);

}  // namespace corvel_guardrails::compact
