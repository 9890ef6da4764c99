// A finished generation with its counts and times, and the timings object responses carry.
#pragma once

#include <corvel_inference_api/common/usage.hpp>

#include <support/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvel_serving::frontend::generation {

namespace json = support::json;
using corvel_inference_api::common::FinishReason;

// Figures the decode engines report about themselves; each engine names its own timing keys.
struct NativeMtpDecodeTelemetry {
    uint64_t drafted = 0;
    uint64_t accepted = 0;
    json::Object timings;
    void insert_response_timings(json::Object& out) const;
};
struct VerifyWindowPipelineStats {
    json::Object timings;
    void insert_response_timings(json::Object& out) const;
};
struct InferenceSpeculativeStats {
    uint64_t windows = 0;
    uint64_t proposed_tokens = 0;
    uint64_t accepted_tokens = 0;
    json::Object timings;
    void insert_response_timings(json::Object& out) const;
};

struct ActivationStats {
    std::string codec;
    uint64_t prefill_bytes = 0;
    uint64_t decode_bytes = 0;
    // DFlash features sent with the activations (prefill, decode), when any were.
    std::optional<std::pair<uint64_t, uint64_t>> dflash_feature_bytes;
};

struct PrefixCacheStats {
    uint64_t hit_tokens = 0;
    uint32_t hit_stages = 0;
    uint64_t prefill_bytes_sent = 0;
    uint64_t bytes_saved = 0;
};

struct GeneratedLogprobCandidate {
    std::string text;
    std::vector<uint8_t> bytes;
    std::optional<float> logprob;
};

struct GeneratedTokenLogprob {
    std::string text;
    std::vector<uint8_t> bytes;
    std::optional<float> logprob;
    std::vector<GeneratedLogprobCandidate> top;
};

struct GeneratedText {
    std::string text;
    uint32_t prompt_tokens = 0;
    uint32_t completion_tokens = 0;
    uint32_t cached_prompt_tokens = 0;
    uint32_t suffix_prefill_tokens = 0;
    FinishReason finish_reason = FinishReason::Length;
    double prompt_ms = 0;
    double decode_ms = 0;
    double queue_wait_ms = 0;
    double cache_restore_ms = 0;
    // Prefix-cache figures of the prompt.
    std::string kv_status = "disabled";
    uint32_t matched_prefix_tokens = 0;
    std::optional<std::string> kv_hit_kind;
    // Collector costs.
    double detokenize_ms = 0;
    double text_emit_ms = 0;
    double eog_check_ms = 0;
    // The generation's own draft counters and native multi-token-prediction counters.
    uint64_t draft_proposed = 0;
    uint64_t draft_accepted = 0;
    uint64_t native_mtp_rejected = 0;
    uint64_t native_mtp_verifications = 0;
    int64_t native_mtp_proposal_compute_us = 0;
    int64_t native_mtp_verification_compute_us = 0;
    std::optional<NativeMtpDecodeTelemetry> native_mtp;
    std::optional<VerifyWindowPipelineStats> verify_window;
    std::optional<InferenceSpeculativeStats> speculation;
    std::optional<ActivationStats> activation;
    std::optional<PrefixCacheStats> prefix_cache;
    std::optional<std::vector<GeneratedTokenLogprob>> logprobs;

    // The response's "timings" object (keys sorted).
    [[nodiscard]] json::Object timings() const;
};

std::string_view finish_reason_label(FinishReason reason);

}  // namespace corvel_serving::frontend::generation
