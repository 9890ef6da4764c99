// What the generation front end needs of the serving backend adapter and of the decode engines
// around it: the backend's state (model, runtime, scheduler, mode, speculation, caches,
// receipts, telemetry), a generation's ids, the token limit, the decode outcome record, and the
// interfaces of the neighbours that are not built here (KV cache integration, speculation
// governors, the embedded stage-0 pipeline). Smallest honest forms: the backend adapter's own
// component takes them over when it is built.
#pragma once

#include <corvel_serving/frontend/generation/request_defaults.hpp>
#include <corvel_serving/frontend/generation/types.hpp>
#include <corvel_serving/frontend/generation_receipt.hpp>
#include <corvel_serving/frontend/prefill.hpp>
#include <corvel_serving/frontend/services/runtime_host.hpp>
#include <corvel_serving/frontend/services/runtime_scheduler.hpp>
#include <corvel_serving/frontend/services/stage_links.hpp>
#include <corvel_serving/frontend/services/telemetry.hpp>

#include <corvel_inference_api/backend.hpp>
#include <corvel_inference_api/errors.hpp>
#include <corvel_inference_api/generation/request.hpp>
#include <corvel_inference_api/hooks.hpp>
#include <corvel_inference_api/thinking.hpp>
#include <corvel_protocol/config.hpp>

#include <support/async.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvel_serving::frontend::generation_flow::text_generation {
class LocalDecodeLoop;
}

namespace corvel_serving::frontend::services {

using corvel_inference_api::backend::CancellationToken;
using corvel_inference_api::backend::InferenceExecutionScope;
using corvel_inference_api::errors::InferenceError;
using corvel_inference_api::generation::request::GenerationRequest;
using corvel_inference_api::hooks::chat_corvel_hooks_enabled;
using corvel_inference_api::hooks::InferenceHookPolicy;
using generation_receipt::GenerationTime;
using generation_receipt::RequestIdBytes;

// ---- generation ids -------------------------------------------------------------------------

// What a request tells the prefix cache about itself.
struct CacheHints {
    std::optional<std::string> prompt_cache_key;
};

struct InferenceGenerationIds {
    std::string session_id;
    uint64_t session_wire_id = 0;
    uint64_t request_wire_id = 0;
    std::optional<std::string> agent_session;
    std::optional<RequestIdBytes> request_id;
    std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
    std::optional<InferenceExecutionScope> execution_scope;
    CacheHints cache_hints;

    // A trusted agent-session header gives a session (and its wire id) stable across requests;
    // without one every call gets a fresh session.
    static InferenceGenerationIds new_with_trust(CacheHints hints,
                                                 std::optional<std::string_view> agent_session,
                                                 bool trusted,
                                                 std::optional<RequestIdBytes> request_id);
    InferenceGenerationIds with_execution_scope(std::optional<InferenceExecutionScope> scope) &&;
    // Monotonic time since the ids were created: the clock of commit and receipt times.
    GenerationTime since_created() const;
};

// ---- token limit ----------------------------------------------------------------------------

struct GenerationTokenLimit {
    enum class Mode : uint8_t { Requested, RestOfContext };
    Mode mode = Mode::RestOfContext;
    uint32_t count = 0;

    static GenerationTokenLimit requested(uint32_t n) { return {Mode::Requested, n}; }
    static GenerationTokenLimit rest_of_context() { return {Mode::RestOfContext, 0}; }
    // Tokens that may be generated after a prompt of `prompt_tokens` in a context of
    // `context_length`; a prompt longer than the context is a 400 context_length_exceeded.
    std::expected<uint32_t, InferenceError> resolve(uint64_t prompt_tokens,
                                                    uint64_t context_length) const;
};

// ---- speculation ----------------------------------------------------------------------------

struct DFlashProposal {
    uint32_t feature_width = 0;
    bool operator==(const DFlashProposal&) const = default;
};

struct SpeculativeDecodeConfig {
    std::string strategy = "none";
    bool native_mtp = false;
    std::optional<DFlashProposal> dflash;
    std::optional<uint32_t> history_ngram;  // n of the history n-gram proposer
    std::optional<uint32_t> proposal_length;
    bool operator==(const SpeculativeDecodeConfig&) const = default;
};

struct GateSample {
    double tokens_per_second = 0;
    uint64_t proposed = 0;
    uint64_t accepted = 0;
    bool speculated = false;
};
struct RunaheadSample {
    double tokens_per_second = 0;
    bool speculated = false;
    bool settled = false;
};

// Opens or closes speculation from the decode rates of finished generations; a decision is
// reported by its debug text.
class SpeculationGovernor {
  public:
    virtual ~SpeculationGovernor() = default;
    virtual bool is_trialling() const = 0;
    virtual std::optional<std::string> record(const GateSample& sample) = 0;
};

struct SpeculationGate {
    std::atomic<bool> open{true};
    std::shared_ptr<SpeculationGovernor> governor;
};

// Searches the best speculation depth.
class RunaheadGovernor {
  public:
    virtual ~RunaheadGovernor() = default;
    virtual std::optional<std::string> record(const RunaheadSample& sample) = 0;
    // The settings to use after the search; nothing when they stay as given.
    virtual std::optional<SpeculativeDecodeConfig> settings_after_search(
        const SpeculativeDecodeConfig& settings) = 0;
};

// ---- KV cache integration -------------------------------------------------------------------

enum class StagePrefixCachePayload : uint8_t { Disabled, ResidentKv, KvRecurrent, FullState };

class KvStageIntegration {
  public:
    virtual ~KvStageIntegration() = default;
    virtual StagePrefixCachePayload payload() const = 0;
    // A reservation held until the generation ends (nothing when none is needed).
    virtual std::expected<std::shared_ptr<void>, RuntimeError> reserve_resident_capacity(
        const std::string& session_id, uint64_t prompt_tokens) = 0;
    // Frees room for the session's decode; the number of tokens evicted.
    virtual std::expected<uint64_t, RuntimeError> evict_resident_prefix_for_decode_batch(
        RuntimeState& state, const std::string& session_id) = 0;
};

Attributes proactive_eviction_attrs(std::string_view status, std::optional<std::string_view> reason,
                                    uint64_t evicted_tokens);

// ---- decode outcome -------------------------------------------------------------------------

struct DecodeOutcome {
    double prompt_ms = 0;
    double decode_ms = 0;
    double queue_wait_ms = 0;
    double cache_restore_ms = 0;
    std::string kv_status = "disabled";
    uint32_t cached_prompt_tokens = 0;
    uint32_t matched_prefix_tokens = 0;
    uint32_t suffix_prefill_tokens = 0;
    std::optional<std::string> kv_hit_kind;
    std::optional<generation::InferenceSpeculativeStats> speculation;
    std::optional<generation::NativeMtpDecodeTelemetry> native_mtp;
    std::optional<generation::VerifyWindowPipelineStats> verify_window;
    std::optional<generation::ActivationStats> activation;
    std::optional<generation::PrefixCacheStats> prefix_cache;
    std::optional<std::vector<generation::GeneratedTokenLogprob>> logprobs;
};

// ---- generation statistics ------------------------------------------------------------------

struct GenerationStats {
    std::string model;
    bool split = false;
    std::optional<size_t> downstream_lanes;
    size_t concurrency_limit = 0;
    uint32_t context_size = 0;
    uint32_t prompt_tokens = 0, completion_tokens = 0, cached_prompt_tokens = 0, prefill_tokens = 0;
    std::string kv_hit_kind;
    std::string finish_reason;
    double queue_wait_ms = 0, restore_ms = 0, prefill_ms = 0, decode_ms = 0, total_ms = 0;
    std::string speculation_strategy;
    bool speculation_allowed = false;
    uint64_t speculation_windows = 0, speculation_proposed = 0, speculation_accepted = 0;
    uint64_t native_mtp_verifications = 0;
    uint64_t draft_proposed = 0, draft_accepted = 0;
    std::optional<std::string> activation_codec;
    uint64_t activation_prefill_bytes = 0, activation_decode_bytes = 0;
};

class GenerationStatsObserver {
  public:
    virtual ~GenerationStatsObserver() = default;
    virtual void observe(const GenerationStats& stats) = 0;
};
// Installed at most once per process; later installs are refused (false).
bool install_generation_stats_observer(std::shared_ptr<GenerationStatsObserver> observer);
std::shared_ptr<GenerationStatsObserver> generation_stats_observer();

// ---- backend mode ---------------------------------------------------------------------------

struct StageZeroMode {
    corvel_protocol::config::StageConfig stage;
    bool native_mtp = false;
    prefill::PrefillChunkPolicy chunk_policy;
    std::shared_ptr<PersistentStageLanePool> lanes;
    std::shared_ptr<PredictionReturnHub> prediction_hub;
    ForwardingSettings forwarding;
    WireCondition wire;
};

// Local runtime, or stage 0 of a split model.
struct InferenceBackendMode {
    std::optional<StageZeroMode> stage_zero;
    bool local() const { return !stage_zero.has_value(); }
    // "local-runtime" or "embedded-stage0".
    std::string_view label() const { return local() ? "local-runtime" : "embedded-stage0"; }
};

class TextGenerationCollector;
struct StageOpenAiBackend;

// What the embedded stage-0 pipeline is handed for one text generation.
struct EmbeddedStageZeroRequest {
    std::vector<int32_t> prompt_tokens;
    std::optional<std::vector<int32_t>> reusable_prefix;
    std::optional<std::string> prompt_metadata;
    SamplingConfig sampling;
    SpeculativeDecodeConfig speculative;
    std::optional<GenerationRequest> request;
    std::optional<CancellationToken> cancellation;
    InferenceGenerationIds ids;
    uint32_t token_limit = 0;
    std::shared_ptr<PredictionReceiver> direct_predictions;
    bool dflash_features = false;
    uint64_t dflash_feature_bytes_per_token = 0;
    bool native_mtp = false;
};

// The embedded stage-0 pipeline of a split model.
class EmbeddedStageZeroEngine {
  public:
    virtual ~EmbeddedStageZeroEngine() = default;
    virtual std::expected<DecodeOutcome, InferenceError> generate(
        const StageOpenAiBackend& backend, EmbeddedStageZeroRequest request,
        TextGenerationCollector& collector) = 0;
};

// ---- the backend ----------------------------------------------------------------------------

// The workload of the loaded model, computed once on first use and kept, success or error.
class WorkloadCell {
  public:
    std::expected<ModelWorkload, InferenceError> get(SharedRuntime& runtime);

  private:
    std::once_flag once_;
    std::optional<std::expected<ModelWorkload, InferenceError>> value_;
};

// A serving backend of one loaded model. Copies share the runtime, scheduler and caches.
struct StageOpenAiBackend {
    std::string served_model_id;
    std::string model_name;
    size_t generation_concurrency_limit = 1;
    corvel_protocol::config::StageConfig stage;  // the backend's own stage
    bool native_mtp = false;                     // the own stage's native MTP switch
    InferenceBackendMode mode;
    SpeculativeDecodeConfig speculative;
    RuntimeHandle runtime;
    std::shared_ptr<IterationScheduler> scheduler;
    std::shared_ptr<WorkloadCell> workload = std::make_shared<WorkloadCell>();
    uint32_t context_size = 0;
    uint64_t kv_capacity_tokens = 0;
    std::shared_ptr<KvStageIntegration> kv;
    std::shared_ptr<SpeculationGate> gate;
    std::shared_ptr<RunaheadGovernor> runahead;
    std::shared_ptr<void> draft_runner;
    std::shared_ptr<InferenceHookPolicy> hooks;
    std::optional<generation_receipt::GenerationReceiptConfig> receipts;
    std::optional<generation_receipt::GenerationLifecycleConfig> lifecycle;
    Telemetry telemetry;
    std::shared_ptr<EmbeddedStageZeroEngine> stage_zero_engine;
    // The local decode loop of this model; without one, local generations decode plainly.
    std::shared_ptr<generation_flow::text_generation::LocalDecodeLoop> local_decode_loop;
    support::async::Handle async;
    std::optional<generation::LiveRequestDefaults> live_defaults;
    corvel_inference_api::thinking::ThinkingControls thinking;

    std::expected<ModelWorkload, InferenceError> model_workload() const;
    // "corvel.session_id", "corvel.request_id", "rorov_avido.openai_backend",
    // "openai.frontend_request_id".
    Attributes identity_attrs(std::string_view mode_label, const InferenceGenerationIds& ids) const;
    // Debug level only; adds "rorov_avido.elapsed_ms".
    void emit_openai_phase(std::string_view name, std::chrono::steady_clock::time_point start,
                           uint64_t start_unix_ns, Attributes attributes) const;
    // Unless telemetry is off; returns the elapsed milliseconds.
    double emit_openai_summary(std::string_view name, uint64_t start_unix_ns,
                               std::chrono::steady_clock::time_point start,
                               Attributes attributes) const;
    static void insert_runtime_session_stats(Attributes& attributes, std::string_view key,
                                             const RuntimeSessionStats& stats);
    // The record handed to the installed generation statistics observer.
    GenerationStats generation_stats(const generation::GeneratedText& generated,
                                     std::string_view speculation_strategy,
                                     bool speculation_allowed, double total_ms) const;
};

// The identity attributes with the mode label of the backend's mode.
Attributes openai_identity_attrs(const StageOpenAiBackend& backend, std::string_view mode_label,
                                 const InferenceGenerationIds& ids);

}  // namespace corvel_serving::frontend::services
