// One loaded model served as an OpenAI-style backend: every chat and text completion is
// checked, rendered and tokenised, admitted against the model's execution lanes, its bounded
// queue and its KV token budget, generated on a blocking worker through the model's scheduler,
// and returned whole or streamed to the client as the text settles.
#pragma once

#include <corvel_serving/frontend/generation/admission.hpp>
#include <corvel_serving/frontend/generation/stream_events.hpp>
#include <corvel_serving/frontend/services/backend.hpp>

#include <corvel_inference_api/backend.hpp>

#include <support/async.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace corvel_serving::frontend::backend {

namespace api = corvel_inference_api;
using api::errors::InferenceError;
template <class T>
using Result = std::expected<T, InferenceError>;

struct StageBackendSettings {
    // Generations that run at once: the model's execution lanes.
    size_t generation_concurrency = 1;
    // Requests that may wait for a lane; beyond it a 429 with retry-after.
    std::optional<size_t> queue_capacity;
    // Zero: a queued request waits until a lane frees or it is cancelled.
    std::chrono::seconds admission_timeout{0};
};

// What the completion accounting needs of an admission after the permit is gone.
struct GenerationAdmissionSummary {
    std::chrono::steady_clock::time_point admitted_at;
    uint64_t queued_total_at_admission = 0;
    bool waited_in_queue = false;
    bool queue_not_empty = false;
    bool lanes_exhausted = false;
};

class StageOpenAiBackend final : public api::backend::InferenceBackend,
                                 public std::enable_shared_from_this<StageOpenAiBackend> {
  public:
    using State = services::StageOpenAiBackend;

    static std::shared_ptr<StageOpenAiBackend> create(State state, StageBackendSettings settings);

    const State& state() const { return state_; }
    const StageBackendSettings& settings() const { return settings_; }
    // Generations that hold a lane now.
    uint64_t active_generations() const { return active_->load(); }
    // Requests waiting in the admission queue now.
    uint64_t queued_generations() const;

    // Waits for a lane and the KV tokens of the request (or refuses: 429 when the queue is
    // full or the wait would pass the deadline, 499 when cancelled); the permit is the lane.
    class AdmissionPermit;
    Result<std::shared_ptr<AdmissionPermit>> acquire_generation_admission(
        const services::InferenceGenerationIds& ids, const api::backend::CancellationToken& token,
        uint64_t prompt_tokens, uint64_t max_tokens);
    // Feeds a finished generation to the statistics observer, the estimator and the adaptive
    // concurrency controller.
    void observe_generation_completed(const generation::GeneratedText& generated,
                                      const AdmissionPermit& permit);
    // A generation that failed after admission: the concurrency controller backs off.
    void observe_generation_failed();

    // ---- InferenceBackend ----
    Result<std::vector<api::models::ModelObject>> models() override;
    Result<api::backend::GenerationResponse> chat_completion(
        api::backend::GenerationRequest request) override;
    Result<api::backend::GenerationResponse> chat_completion_with_context(
        api::backend::GenerationRequest request,
        api::backend::InferenceRequestContext context) override;
    Result<api::backend::GenerationStream> chat_completion_stream(
        api::backend::GenerationRequest request,
        api::backend::InferenceRequestContext context) override;
    Result<api::completions::CompletionResponse> completion(
        api::completions::CompletionRequest request) override;
    Result<api::completions::CompletionResponse> completion_with_context(
        api::completions::CompletionRequest request,
        api::backend::InferenceRequestContext context) override;
    Result<api::backend::CompletionStream> completion_stream(
        api::completions::CompletionRequest request,
        api::backend::InferenceRequestContext context) override;

  private:
    StageOpenAiBackend(State state, StageBackendSettings settings);

    // An admitted request: its lane and how long it waited for it.
    struct Admitted {
        std::shared_ptr<AdmissionPermit> permit;
        double queue_ms = 0;
    };
    Result<Admitted> admit(const services::InferenceGenerationIds& ids,
                           const api::backend::InferenceRequestContext& context,
                           uint64_t prompt_tokens, uint64_t max_tokens);
    // Generates on the calling thread (already a blocking thread of the router), holding the
    // lane until the generation ends.
    template <class Input>
    Result<generation::GeneratedText> run_collected(
        Admitted admitted, Input input, const api::backend::InferenceRequestContext& context);

    State state_;
    StageBackendSettings settings_;
    std::shared_ptr<generation::GenerationAdmission> admission_;
    std::shared_ptr<std::atomic<uint64_t>> active_ = std::make_shared<std::atomic<uint64_t>>(0);
};

// An admitted generation's lane, queue place and token reservation, given back on release.
class StageOpenAiBackend::AdmissionPermit {
  public:
    AdmissionPermit(generation::GenerationAdmissionPermit permit,
                    std::shared_ptr<std::atomic<uint64_t>> active);
    AdmissionPermit(const AdmissionPermit&) = delete;
    AdmissionPermit& operator=(const AdmissionPermit&) = delete;
    ~AdmissionPermit();
    const generation::GenerationAdmissionPermit& permit() const { return permit_; }

  private:
    generation::GenerationAdmissionPermit permit_;
    std::shared_ptr<std::atomic<uint64_t>> active_;
};

// A local model to serve: a GGUF file on the native runtime (which the caller has loaded).
struct LocalModelSettings {
    std::filesystem::path model_path;
    std::string served_model_id;  // the file's stem when empty
    uint32_t ctx_size = 4096;     // KV cells of each session
    uint32_t lanes = 1;
    std::optional<size_t> queue_capacity;
    std::chrono::seconds admission_timeout{0};
    std::optional<uint32_t> threads;
};

// Opens the model with every layer, starts its scheduler and builds the backend on `async`.
std::expected<std::shared_ptr<StageOpenAiBackend>, std::string> load_local_backend(
    const LocalModelSettings& settings, support::async::Handle async,
    services::Telemetry telemetry = {});

}  // namespace corvel_serving::frontend::backend
