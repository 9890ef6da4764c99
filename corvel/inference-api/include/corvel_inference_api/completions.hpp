// The text completion endpoint: its request, prompt shapes, answer and stream chunks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvel_inference_api/common/reasoning.hpp"
#include "corvel_inference_api/common/stop.hpp"
#include "corvel_inference_api/common/usage.hpp"
#include "corvel_inference_api/errors.hpp"
#include "support/json.hpp"

namespace corvel_inference_api::completions {
namespace json = support::json;

// "prompt" in the first shape that fits; Json keeps anything else for validate() to refuse.
struct CompletionPrompt {
    using Text = std::string;
    using TextList = std::vector<std::string>;
    using TokenIds = std::vector<std::int32_t>;
    using TokenIdLists = std::vector<std::vector<std::int32_t>>;
    std::variant<Text, TextList, TokenIds, TokenIdLists, json::Value> shape;

    bool operator==(const CompletionPrompt&) const = default;
    [[nodiscard]] bool is_empty() const;
    // Texts joined by "\n"; ids in decimal joined by " " (lists by "\n"); Json as compact text.
    [[nodiscard]] std::string text_lossy() const;
    void write_json(json::Writer& w) const;
    static CompletionPrompt read_json(const json::Value& v);
};

// The body of POST /v1/completions: 22 known keys and every other key in `extra`.
struct CompletionRequest {
    std::string model;
    CompletionPrompt prompt;
    bool stream = false;
    std::optional<std::uint32_t> max_tokens;
    std::optional<float> temperature;
    std::optional<float> top_p;
    std::optional<std::uint32_t> n;
    std::optional<std::uint32_t> best_of;
    std::optional<std::string> suffix;
    std::optional<bool> echo;
    std::optional<std::uint32_t> logprobs;
    std::optional<float> presence_penalty;
    std::optional<float> frequency_penalty;
    std::optional<json::Object> logit_bias;
    std::optional<std::string> user;
    std::optional<common::StopSequence> stop;
    std::optional<std::uint64_t> seed;
    std::optional<common::ReasoningConfig> reasoning;
    std::optional<common::ReasoningEffort> reasoning_effort;
    std::optional<std::string> prompt_cache_key;
    std::optional<common::PromptCacheRetention> prompt_cache_retention;
    std::optional<common::StreamOptions> stream_options;
    json::Object extra;

    bool operator==(const CompletionRequest&) const = default;

    static json::Result<CompletionRequest> read_json(const json::Value& v);
    static json::Result<CompletionRequest> from_json_text(std::string_view text);
    void write_json(json::Writer& w) const;
    [[nodiscard]] std::string to_json() const;

    [[nodiscard]] errors::Status validate() const;
    [[nodiscard]] std::optional<std::string_view> agent_session() const;
    [[nodiscard]] bool include_usage() const {
        return stream_options && stream_options->include_usage == true;
    }
};

// "text", "index", "logprobs" (null when absent), "finish_reason" (null when absent).
struct CompletionChoice {
    std::string text;
    std::uint32_t index = 0;
    std::optional<json::Value> logprobs;
    std::optional<common::FinishReason> finish_reason;
    bool operator==(const CompletionChoice&) const = default;
};
using CompletionChunkChoice = CompletionChoice;

struct CompletionResponse {
    std::string id;
    std::uint64_t created = 0;
    std::string model;
    std::vector<CompletionChoice> choices;
    common::Usage usage;
    std::optional<json::Object> timings;

    static CompletionResponse new_with_reason(std::string model, std::string text,
                                              common::Usage usage,
                                              std::optional<common::FinishReason> finish_reason);
    CompletionResponse with_timings(std::optional<json::Object> new_timings) &&;
    void write_json(json::Writer& w) const;
    [[nodiscard]] std::string to_json() const;
};

// Every chunk carries "object": "text_completion" like the full answer.
struct CompletionChunk {
    std::string id;
    std::uint64_t created = 0;
    std::string model;
    std::vector<CompletionChunkChoice> choices;
    std::optional<common::Usage> usage;
    std::optional<json::Object> timings;

    static CompletionChunk delta(std::string model, std::string_view text);
    static CompletionChunk done_with_reason(std::string model,
                                            std::optional<common::FinishReason> finish_reason);
    static CompletionChunk usage_with_timings(std::string model, common::Usage usage,
                                              std::optional<json::Object> timings);
    void write_json(json::Writer& w) const;
    [[nodiscard]] std::string to_json() const;
};

}  // namespace corvel_inference_api::completions
