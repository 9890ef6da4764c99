// The local decode loop of a model loaded in this process: the generation entry with its
// receipt and lifecycle reports, prompt prefill, and the feature loop that decodes token by
// token and, when the model's settings allow, speculates (draft blocks from a draft model or
// the request's own n-gram history, outside linear proposals, native multi-token prediction),
// committing only what the target itself would have produced.
#pragma once

#include <corvel_serving/frontend/draft_decoding/config.hpp>
#include <corvel_serving/frontend/draft_decoding/stats.hpp>
#include <corvel_serving/frontend/generation/draft_runner.hpp>
#include <corvel_serving/frontend/generation_flow/text_generation.hpp>
#include <corvel_serving/frontend/linear_proposal.hpp>
#include <corvel_serving/frontend/local_generation/dflash.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvel_serving::frontend::local_generation {

using corvel_inference_api::errors::InferenceError;
using services::StageOpenAiBackend;

// What one local generation is handed.
struct LocalGeneration {
    std::vector<int32_t> prompt_tokens;
    services::SamplingConfig sampling;
    speculative::SpeculativeDecodeConfig speculative;
    services::InferenceGenerationIds ids;
    std::optional<std::vector<int32_t>> prefix_hint_tokens;
    std::optional<std::string> chat_sampling_metadata;
    std::optional<services::CancellationToken> cancellation;
    std::optional<services::GenerationRequest> request;
    uint32_t max_tokens = 0;
    bool native_mtp = false;
};

enum class DraftSource : uint8_t { None, DraftModel, Ngram };

struct LocalGenerationOptions {
    // The model's validated speculative settings.
    speculative::SpeculativeDecodeConfig speculative;
    std::shared_ptr<generation::draft_runner::DraftRunner> draft_runner;
    std::optional<linear_proposal::LinearProposalIngressConfig> linear_proposals;
};

class LocalGenerationEngine final : public generation_flow::text_generation::LocalDecodeLoop {
  public:
    // Fails with the settings' validation message.
    static std::expected<std::shared_ptr<LocalGenerationEngine>, InferenceError> create(
        LocalGenerationOptions options);

    std::expected<services::DecodeOutcome, InferenceError> generate(
        const StageOpenAiBackend& backend,
        generation_flow::text_generation::LocalTokensRequest request,
        services::TextGenerationCollector& collector) override;

    const LocalGenerationOptions& options() const { return options_; }
    // The request's settings: the model's, unless the flow switched speculation off for it.
    speculative::SpeculativeDecodeConfig settings_for(
        const services::SpeculativeDecodeConfig& requested) const;
    // The flow's summary of the model's settings (what it gates per request).
    services::SpeculativeDecodeConfig flow_settings() const;

  private:
    explicit LocalGenerationEngine(LocalGenerationOptions options) : options_(std::move(options)) {}
    LocalGenerationOptions options_;
};

// Installs the engine as the backend's local decode loop, with the flow's settings.
void install_local_generation(StageOpenAiBackend& backend,
                              std::shared_ptr<LocalGenerationEngine> engine);

// Whether the scheduler's plain driver serves the request (nothing speculative, no hooks,
// cache, drafts, proposals or log-probabilities). Reported as "stage.scheduler_route".
bool uses_scheduler_builtin_driver(const StageOpenAiBackend& backend,
                                   const LocalGenerationEngine& engine,
                                   const LocalGeneration& generation);

// Whether the sampling settings pick the most likely token every time.
bool greedy_sampling(const services::SamplingConfig& sampling);

// The whole generation: receipts and lifecycle, prefill, the feature loop, log-probabilities,
// then teardown (receipt, lifecycle, session drop, in that order). `on_token` sees every
// committed token once, in order.
std::expected<services::DecodeOutcome, InferenceError> generate_local_tokens(
    const StageOpenAiBackend& backend, const LocalGenerationEngine& engine,
    LocalGeneration generation, const linear_proposal::TokenSinkFn& on_token);

}  // namespace corvel_serving::frontend::local_generation
