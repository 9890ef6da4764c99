// The request defaults of generation requests: the `request_defaults` table of `[defaults]` and
// of every `[[models]]` entry that names no provider.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tarnet_config/record_values.hpp"

namespace tarnet_config::model {

// The DRY repetition penalty.
struct DrySamplingConfig {
    std::optional<double> multiplier;
    std::optional<double> base;
    std::optional<std::int32_t> allowed_length;
    std::optional<std::int32_t> penalty_last_n;  // -1 is the legacy "whole context" window
    std::optional<std::vector<std::string>> sequence_breakers;
    bool operator==(const DrySamplingConfig&) const = default;
};

// XTC sampling: with `probability`, exclude the top candidates above `threshold`.
struct XtcSamplingConfig {
    std::optional<double> probability;
    std::optional<double> threshold;
    bool operator==(const XtcSamplingConfig&) const = default;
};

// The reasoning switch: a boolean, or a word that validation judges (auto, off, on).
struct ReasoningEnabled {
    std::variant<bool, std::string> value;
    bool operator==(const ReasoningEnabled&) const = default;
};

// The reasoning budget: a token count, or a word (auto, low, medium, high, unrestricted).
struct ReasoningBudget {
    std::variant<std::uint32_t, std::string> value;
    bool operator==(const ReasoningBudget&) const = default;
};

struct RequestDefaultsConfig {
    std::optional<std::uint32_t> max_tokens;
    std::optional<StringOrStringList> stop;
    std::optional<double> temperature;
    std::optional<double> top_p;
    std::optional<std::int64_t> top_k;
    std::optional<double> min_p;
    std::optional<double> typical_p;
    std::optional<double> top_nsigma;
    std::optional<double> dynatemp_range;
    std::optional<double> dynatemp_exponent;
    std::optional<double> repeat_penalty;
    std::optional<std::int64_t> repeat_last_n;
    std::optional<double> presence_penalty;
    std::optional<double> frequency_penalty;
    std::optional<DrySamplingConfig> dry;
    std::optional<XtcSamplingConfig> xtc;
    std::optional<ReservedObjectConfig> adaptive;
    std::optional<IntegerOrString> mirostat_mode;
    std::optional<double> mirostat_entropy;
    std::optional<double> mirostat_learning_rate;
    std::optional<std::vector<std::string>> samplers;
    std::optional<std::string> sampler_sequence;
    std::optional<std::int64_t> seed;
    std::optional<Value> logit_bias;
    std::optional<bool> ignore_eos;
    std::optional<Value> backend_sampling;
    std::optional<std::string> reasoning_format;
    std::optional<ReasoningEnabled> reasoning_enabled;
    std::optional<ReasoningBudget> reasoning_budget;
    std::optional<std::string> chat_template;
    std::optional<std::string> chat_template_file;
    std::optional<bool> allow_request_chat_template;
    std::optional<bool> jinja;
    std::optional<Value> chat_template_kwargs;
    std::optional<bool> skip_chat_parsing;
    std::optional<Value> prefill_assistant;
    std::optional<std::string> system_prompt;
    std::optional<Value> grammar;
    std::optional<Value> json_schema;
    std::optional<Value> logprobs;
    bool operator==(const RequestDefaultsConfig&) const = default;
};

// Readers for the `request_defaults` value of `[defaults]` or of a row without a provider
// (`json`: the value came from a JSON configuration); a TOML date-time reads as its text.
ReadResult<RequestDefaultsConfig> read_request_defaults(const Value& v, bool json);
// The table in the given form: TOML leaves unset keys out, JSON writes all 40 (unset as null).
Table request_defaults_table(const RequestDefaultsConfig& r, WriteForm form);

}  // namespace tarnet_config::model
