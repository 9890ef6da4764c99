// Sampling settings of one request and their checked conversion into the native record.
#pragma once

#include <corvel_runtime/error.hpp>

#include <corvel_ffi/abi.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvel_runtime::types {

struct LogitBias {
    int32_t token = 0;
    float bias = 0.0f;
};

struct DrySamplingConfig {
    float multiplier = 0.0f;
    float base = 1.75f;
    int32_t allowed_length = 2;
    int32_t penalty_last_n = 64;  // -1 means 64
    std::vector<std::string> sequence_breakers{"\n", ":", "\"", "*"};

    // Floats compare numerically (a NaN is never equal), breakers byte for byte in order.
    friend bool operator==(const DrySamplingConfig&, const DrySamplingConfig&) = default;
};

// Limit on reasoning tokens. Capped must be resolved against the output limit before use.
struct ReasoningBudget {
    enum class Kind : uint8_t { Unrestricted = 0, Explicit = 1, Capped = 2, Resolved = 3 };
    Kind kind = Kind::Unrestricted;
    int64_t value = 0;  // u32 for Explicit and Capped, i32 (-1 = no limit) for Resolved

    static ReasoningBudget unrestricted() { return {}; }
    static ReasoningBudget explicit_tokens(uint32_t n) { return {Kind::Explicit, n}; }
    static ReasoningBudget capped(uint32_t n) { return {Kind::Capped, n}; }
    static ReasoningBudget resolved(int32_t n) { return {Kind::Resolved, n}; }
    friend bool operator==(const ReasoningBudget&, const ReasoningBudget&) = default;
};

struct SamplingConfig {
    std::vector<LogitBias> logit_bias;
    DrySamplingConfig dry;
    std::vector<std::string> samplers{"penalties", "dry",       "top_n_sigma",
                                      "top_k",     "typical_p", "top_p",
                                      "min_p",     "xtc",       "temperature"};
    std::optional<uint32_t> top_logprobs;
    ReasoningBudget reasoning_budget;
    float xtc_probability = 0.0f;
    float xtc_threshold = 0.1f;
    uint32_t seed = 0;
    float temperature = 1.0f;
    float top_p = 1.0f;
    int32_t top_k = 0;
    float min_p = 0.0f;
    float presence_penalty = 0.0f;
    float frequency_penalty = 0.0f;
    float repeat_penalty = 1.0f;
    int32_t penalty_last_n = 64;  // -1 means 64
    float typical_p = 1.0f;
    float top_n_sigma = -1.0f;
    float dynatemp_range = 0.0f;
    float dynatemp_exponent = 1.0f;
    int32_t mirostat_mode = 0;
    float mirostat_entropy = 5.0f;
    float mirostat_learning_rate = 0.1f;
    bool enabled = false;
    bool ignore_eos = false;

    // Replaces the budget by a Resolved one once the request's output limit is known.
    void resolve_reasoning_budget(uint32_t output_limit);
    // Both penalty windows limited to the context length (-1 first becomes 64).
    SamplingConfig with_penalty_windows_within(size_t context_length) &&;
    // Checked against the native limits; nothing is built on failure.
    error::Result<corvel_sampling_config> as_raw() const;
};

// Native identifier of a sampler name (case-sensitive), or none.
std::optional<uint32_t> sampler_id(std::string_view name);

// The record for an optional configuration: converted when given, none otherwise.
class RawSampling {
  public:
    static error::Result<RawSampling> from(const std::optional<SamplingConfig>& config);
    static error::Result<RawSampling> from(const SamplingConfig* config);
    const corvel_sampling_config* get() const { return present_ ? &raw_ : nullptr; }

  private:
    corvel_sampling_config raw_{};
    bool present_ = false;
};

}  // namespace corvel_runtime::types
