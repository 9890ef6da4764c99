// Token usage, finish reasons, stream options and the id and time helpers every OpenAI-style
// answer shares.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvel_inference_api/errors.hpp"
#include "support/json.hpp"

namespace corvel_inference_api::common {
namespace json = support::json;

struct PromptTokensDetails {
    std::uint32_t cached_tokens = 0;
    bool operator==(const PromptTokensDetails&) const = default;
};

// "prompt_tokens", "completion_tokens", "total_tokens", then "prompt_tokens_details" only when
// present.
struct Usage {
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    std::uint32_t total_tokens = 0;
    std::optional<PromptTokensDetails> prompt_tokens_details;

    bool operator==(const Usage&) const = default;
    void write_json(json::Writer& w) const;
    [[nodiscard]] std::string to_json() const;
    [[nodiscard]] json::Value to_value() const;
};

enum class FinishReason : std::uint8_t { Stop, Length, ToolCalls, ContentFilter };

std::string_view finish_reason_name(FinishReason reason);
// The wire name, or the one-key object {"stop": null}.
json::Result<FinishReason> read_finish_reason(const json::Value& v);

// The client's "stream_options": "include_usage" and every other key kept.
struct StreamOptions {
    std::optional<bool> include_usage;
    json::Object extra;

    bool operator==(const StreamOptions&) const = default;
    void write_json(json::Writer& w) const;
    [[nodiscard]] json::Value to_value() const;
    static json::Result<StreamOptions> read_json(const json::Value& v);
};

// "{prefix}-{unix milliseconds}", 0 milliseconds for a clock before the epoch. Not unique
// within one millisecond.
std::string completion_id(std::string_view prefix);
std::string completion_id(std::string_view prefix, std::chrono::system_clock::time_point now);
// Whole seconds since the epoch, 0 before it.
std::uint64_t now_unix_secs();
std::uint64_t unix_secs(std::chrono::system_clock::time_point now);

// Key absent or null: nothing; an integer 0..4294967295: its value; anything else: 400
// "{key} must be an integer".
errors::Result<std::optional<std::uint32_t>> optional_u32_field(const json::Object& object,
                                                                std::string_view key);

}  // namespace corvel_inference_api::common
