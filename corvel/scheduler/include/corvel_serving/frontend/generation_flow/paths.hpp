// Pieces of the generation flow around its paths: the speculation settings a generation may use
// and the report of its outcome to the speculation governors, the encoder-decoder path, the
// guard that ends a local session on every way out, and a request's generation ids.
#pragma once

#include <corvel_serving/frontend/generation/types.hpp>
#include <corvel_serving/frontend/generation_commit_batcher.hpp>
#include <corvel_serving/frontend/generation_receipt.hpp>
#include <corvel_serving/frontend/prompting.hpp>
#include <corvel_serving/frontend/services/backend.hpp>
#include <corvel_serving/frontend/services/text_collector.hpp>

#include <corvel_inference_api/backend.hpp>
#include <corvel_inference_api/errors.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvel_serving::frontend::generation_flow {

using corvel_inference_api::errors::InferenceError;
using services::SpeculativeDecodeConfig;
using services::StageOpenAiBackend;

// Speculation settings with every proposer switched off, the rest unchanged.
SpeculativeDecodeConfig speculation_off(const SpeculativeDecodeConfig& settings);
// The configured settings while the gate is open (or there is none), else speculation_off.
SpeculativeDecodeConfig gated_speculative(const StageOpenAiBackend& backend);
// Feeds the finished generation's decode rate to the runahead governor and the gate.
void record_speculation_outcome(const StageOpenAiBackend& backend,
                                const generation::GeneratedText& generated, bool speculated);

// Ends the generation's local runtime session through the scheduler worker.
void cleanup_local_generation_session(const StageOpenAiBackend& backend,
                                      const std::string& session_id,
                                      const services::InferenceGenerationIds& ids);

// Ends the local session when a generation body unwinds; on a normal return the caller gets
// the guard back and ends the session itself, after its receipt and lifecycle are done.
class LocalSessionCleanupGuard {
  public:
    LocalSessionCleanupGuard(const StageOpenAiBackend& backend, const std::string& session_id,
                             const services::InferenceGenerationIds& ids)
        : backend_(&backend), session_id_(&session_id), ids_(&ids) {}

    template <class Body>
    static auto run(LocalSessionCleanupGuard guard, Body body)
        -> std::pair<decltype(body()), LocalSessionCleanupGuard> {
        try {
            auto result = body();
            return {std::move(result), guard};
        } catch (...) {
            guard.cleanup();
            throw;
        }
    }

    bool holds_backend() const { return backend_ != nullptr; }
    // Ends the session once; later calls do nothing.
    void cleanup();

  private:
    const StageOpenAiBackend* backend_;
    const std::string* session_id_;
    const services::InferenceGenerationIds* ids_;
};

// The prompt is encoded once, then the decoder produces one token at a time under the runtime
// lock. Only for whole encoder-decoder models on this node.
std::expected<services::DecodeOutcome, InferenceError> generate_encoder_decoder_tokens(
    const StageOpenAiBackend& backend, const std::vector<int32_t>& prompt_tokens,
    uint32_t token_limit, const services::SamplingConfig& sampling,
    const std::optional<services::GenerationRequest>& request,
    const std::optional<services::CancellationToken>& cancellation,
    const services::InferenceGenerationIds& ids, services::TextGenerationCollector& collector);

// ---- receipts of local generations ---------------------------------------------------------

struct LocalGenerationReceiptDelivery {
    std::optional<generation_receipt::GenerationReceiptObservation> observation;
    std::optional<generation_receipt::GenerationTime> decode_time;
    std::string session_id;
    generation_receipt::SharedTokens prompt_token_ids;
    uint64_t request_wire_id = 0;
    uint64_t session_wire_id = 0;
    std::optional<std::string> agent_session;
    bool cancelled = false;
    std::optional<generation_receipt::RequestIdBytes> request_id;
};

// Builds and delivers the receipt of a completed generation, or reports it aborted. Never
// fails the generation.
void finalize_generation_receipt(const StageOpenAiBackend& backend,
                                 LocalGenerationReceiptDelivery delivery, bool completed);

// ---- multimodal generation on the local runtime ---------------------------------------------

// What the multimodal body hands back beside its result.
struct MultimodalOutcome {
    uint32_t prompt_tokens = 0;
    std::optional<generation_receipt::GenerationReceiptObservation> observation;
    bool receipt_begun = false;
    bool cancelled = false;
    std::optional<generation_receipt::GenerationTime> decode_time;
};

struct MultimodalRequest {
    std::string session_id;
    const prompting::PreparedGenerationPrompt* prompt = nullptr;
    services::SamplingConfig sampling;
    uint32_t signal_window = 16;
    const services::InferenceGenerationIds* ids = nullptr;
    services::GenerationTokenLimit token_limit;
    std::optional<services::GenerationRequest> request;
    std::optional<services::CancellationToken> cancellation;
    generation_receipt::SharedTokens prompt_token_ids;  // for the receipt begin
};

// The attributes of the "stage.openai_media_prefill" phase.
services::Attributes media_prefill_attrs(const StageOpenAiBackend& backend,
                                         std::string_view mode_label,
                                         const services::InferenceGenerationIds& ids,
                                         uint64_t prompt_tokens, uint64_t position,
                                         size_t media_items, const services::RuntimeTiming& timing,
                                         const services::RuntimeSessionStats& before,
                                         const services::RuntimeSessionStats& after);

// One generated token of a multimodal body: recorded in the receipt observation, committed to
// the batcher and the lifecycle (times since the ids were created) and pushed to the collector.
// When the generation ends with this token, by a stop or at the token limit, the decoded token
// count; otherwise nothing.
std::expected<std::optional<uint64_t>, InferenceError> commit_multimodal_token(
    int32_t token, uint64_t step, uint32_t token_limit, const services::InferenceGenerationIds& ids,
    std::optional<generation_receipt::GenerationReceiptObservation>& observation,
    generation_commit_batcher::GenerationCommitBatcher& batcher,
    generation_receipt::GenerationLifecycleState& lifecycle,
    services::TextGenerationCollector& collector);

// Prefills the prompt text and media through the projector, then decodes one token per
// scheduler operation. The session is left for the caller's cleanup.
std::expected<void, InferenceError> generate_multimodal_text(
    const StageOpenAiBackend& backend, MultimodalRequest request,
    services::TextGenerationCollector& collector,
    generation_receipt::GenerationLifecycleState& lifecycle, MultimodalOutcome& out);

// ---- multimodal generation across the stages of a split model -----------------------------

struct SplitMultimodalRequest {
    std::string session_id;  // the stage-0 runtime session
    const prompting::PreparedGenerationPrompt* prompt = nullptr;
    services::SamplingConfig sampling;
    const services::InferenceGenerationIds* ids = nullptr;
    services::GenerationTokenLimit token_limit;
    std::optional<services::CancellationToken> cancellation;
    services::ForwardingSettings forwarding;
    services::WireCondition wire;
    services::PredictionReceiver* direct_predictions = nullptr;
    services::StageConnection* connection = nullptr;  // the lane's, used alone by this body
};

// Runs the projector and stage 0's layers over the prompt, sends each media chunk's activations
// downstream, takes the first token from the last stage's answer to the final chunk, then
// decodes one token per pass through the pipeline. The receipt observation (when receipts are
// configured) is started in `out`; the stop message, the session end and the lane are the
// caller's.
std::expected<void, InferenceError> generate_split_multimodal_text(
    const StageOpenAiBackend& backend, SplitMultimodalRequest request,
    services::TextGenerationCollector& collector,
    generation_receipt::GenerationLifecycleState& lifecycle, MultimodalOutcome& out);

// A request's generation ids from its request context (request id, agent-session trust and
// execution scope).
services::InferenceGenerationIds generation_ids(
    services::CacheHints hints, std::optional<std::string_view> agent_session,
    const corvel_inference_api::backend::InferenceRequestContext& context);

}  // namespace corvel_serving::frontend::generation_flow
