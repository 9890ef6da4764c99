// The one place where the serving backend turns a prepared prompt into generated text: checks
// the request, chooses the generation path, prepares what that path needs, runs it and reports
// the outcome. It blocks its thread for the whole generation; runtime work goes through the
// model's scheduler worker.
#pragma once

#include <corvel_serving/frontend/generation/types.hpp>
#include <corvel_serving/frontend/prompting.hpp>
#include <corvel_serving/frontend/services/backend.hpp>
#include <corvel_serving/frontend/services/text_collector.hpp>

#include <corvel_inference_api/common/stop.hpp>
#include <corvel_inference_api/errors.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

namespace corvel_serving::frontend::generation_flow::text_generation {

using corvel_inference_api::errors::InferenceError;
using generation::GeneratedText;
using prompting::PreparedGenerationPrompt;
using prompting::PreparedTextPrompt;
using services::CancellationToken;
using services::GenerationTokenLimit;
using services::InferenceGenerationIds;
using services::SamplingConfig;
using services::StageOpenAiBackend;

struct TextGenerationInput {
    PreparedGenerationPrompt prompt;
    GenerationTokenLimit token_limit;
    std::optional<PreparedTextPrompt> prepared_tokens;
    uint64_t reserved_tokens = 0;
    uint64_t active_reserved_tokens = 0;
    std::optional<corvel_inference_api::common::StopSequence> stop;
    SamplingConfig sampling;
    std::optional<services::GenerationRequest> request;
    std::optional<CancellationToken> cancellation;
    InferenceGenerationIds ids;
    // Streamed generations receive each settled text delta here.
    services::TextGenerationCollector::TextSink on_text;
};

std::expected<GeneratedText, InferenceError> generate_text(const StageOpenAiBackend& backend,
                                                           TextGenerationInput input);

// What the local decode loop is handed for one generation.
struct LocalTokensRequest {
    std::optional<services::GenerationRequest> request;
    std::vector<int32_t> prompt_tokens;
    SamplingConfig sampling;
    services::SpeculativeDecodeConfig speculative;
    InferenceGenerationIds ids;
    std::optional<std::vector<int32_t>> reusable_prefix;
    std::optional<std::string> prompt_metadata;
    std::optional<CancellationToken> cancellation;
    uint32_t token_limit = 0;
    bool native_mtp = false;
};

// The decode loop of a locally loaded model (with its speculative decoding), installed on the
// backend by whoever loads the model.
class LocalDecodeLoop {
  public:
    virtual ~LocalDecodeLoop() = default;
    virtual std::expected<services::DecodeOutcome, InferenceError> generate(
        const StageOpenAiBackend& backend, LocalTokensRequest request,
        services::TextGenerationCollector& collector) = 0;
};

// Runs the backend's installed decode loop. Without one: plain token-by-token decoding on the
// local runtime through the scheduler worker (prefill, then one decode step per token until
// the collector stops, the token limit is reached or the request is cancelled; the session is
// ended on every way out); that fallback never speculates.
std::expected<services::DecodeOutcome, InferenceError> generate_local_tokens(
    const StageOpenAiBackend& backend, LocalTokensRequest request,
    services::TextGenerationCollector& collector);

}  // namespace corvel_serving::frontend::generation_flow::text_generation
