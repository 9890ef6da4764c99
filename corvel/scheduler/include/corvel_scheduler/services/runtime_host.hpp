// What the scheduler needs of the serving runtime host: a loaded model's runtime state behind
// its lock (with the repair after a crashed holder), the session table and its per-session
// token counts, the batched native iteration, the compute meter and the telemetry handle.
// This is the smallest honest form of those services; the runtime host's own component
// replaces it when it is built.
#pragma once

#include <corvel_scheduler/services/stage_protocol.hpp>

#include <corvel_inference_api/errors.hpp>
#include <corvel_runtime/activation.hpp>
#include <corvel_runtime/iteration.hpp>
#include <corvel_runtime/model.hpp>
#include <corvel_runtime/session.hpp>
#include <corvel_runtime/types.hpp>

#include <support/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvel_scheduler::services {

using corvel_inference_api::errors::InferenceError;
using RuntimeError = corvel_runtime::error::Error;
template <class T>
using RuntimeResult = corvel_runtime::error::Result<T>;
using corvel_runtime::activation::ActivationFrame;
using corvel_runtime::activation::IterationBatchOutput;
using corvel_runtime::native::StageModel;
using corvel_runtime::native::StageModelReader;
using corvel_runtime::native_mtp::NativeMtpDraft;
using corvel_runtime::session::StageSession;
using corvel_runtime::types::SamplingConfig;

// A generation consumer's answer to one streamed token.
enum class TokenControl : uint8_t { Continue = 0, Stop = 1 };

// A request's generation ids; the numeric id names its cache-aware prefill operation.
struct InferenceGenerationIds {
    uint64_t numeric_id = 0;
    uint64_t session_id = 0;
    uint64_t request_id = 0;
};

// ---------------------------------------------------------------------------------------------
// Telemetry

using Attributes = std::map<std::string, support::json::Value>;

struct TelemetryEvent {
    std::string name;
    Attributes attributes;
    uint64_t start_unix_ns = 0;
    uint64_t end_unix_ns = 0;
};

enum class TelemetryLevel : uint8_t { Off, On, Debug };

// The serving telemetry handle: cheap to copy, copies share one queue. Emitting never blocks
// and never fails; a full queue counts the event as dropped. Exporting the queued events is the
// runtime host's business; `drain` hands them over.
class Telemetry {
  public:
    static constexpr size_t kQueueCapacity = 8192;

    Telemetry() = default;  // level off: nothing is ever recorded
    static Telemetry create(TelemetryLevel level, Attributes common = {});

    TelemetryLevel level() const { return level_; }
    bool enabled() const { return level_ != TelemetryLevel::Off; }
    bool debug() const { return level_ == TelemetryLevel::Debug; }

    void add_common_attributes(Attributes& attributes) const;
    // An instantaneous event stamped now (end = start + 1 ns); nothing when off.
    void emit(std::string_view name, Attributes attributes) const;
    // The same, only at the debug level.
    void emit_debug(std::string_view name, Attributes attributes) const;
    // A timed event; nothing when off.
    void enqueue(std::string_view name, Attributes attributes, uint64_t start_unix_ns,
                 uint64_t end_unix_ns) const;

    std::vector<TelemetryEvent> drain() const;
    uint64_t dropped() const;

  private:
    struct Sink {
        std::mutex lock;
        std::deque<TelemetryEvent> events;
        uint64_t dropped = 0;
        Attributes common;
    };
    std::shared_ptr<Sink> sink_;
    TelemetryLevel level_ = TelemetryLevel::Off;
};

uint64_t unix_now_ns();
// Milliseconds as (seconds + nanoseconds / 1e9) × 1000, unrounded.
double duration_ms(std::chrono::nanoseconds d);

// The stage's identity: run id, model id, topology id, stage id, stage index, layer range and
// load mode.
Attributes lifecycle_attrs(const StageConfig& config);
// Identity attributes of role "embedded-stage0" for the request, the downstream's identity when
// one is configured, and "rorov_avido.error" = message.
Attributes openai_downstream_error_attrs(const StageConfig& config,
                                         const InferenceGenerationIds& ids,
                                         std::string_view message);
// CORVEL_STAGE_REPLY_TIMEOUT_SECS: default 30, 0 becomes 1, at most 3600, unparsable gives 30.
std::chrono::seconds stage_reply_timeout();

// ---------------------------------------------------------------------------------------------
// Compute meter

struct ComputeMeterSnapshot {
    uint64_t busy_ns = 0;
    uint64_t compute_runs = 0;
    uint64_t decode_tokens = 0;
};

// Busy nanoseconds, runtime work items and decode tokens; the scheduler worker adds with atomic
// additions (wrapping), other threads read snapshots.
class StageComputeMeter {
  public:
    void add_busy(std::chrono::nanoseconds held);  // each addition clamped to the u64 range
    void add_busy_ns(uint64_t ns) { busy_ns_.fetch_add(ns, std::memory_order_relaxed); }
    void add_run() { runs_.fetch_add(1, std::memory_order_relaxed); }
    void add_decode_tokens(uint64_t n) { decode_.fetch_add(n, std::memory_order_relaxed); }
    ComputeMeterSnapshot snapshot() const;

  private:
    std::atomic<uint64_t> busy_ns_{0};
    std::atomic<uint64_t> runs_{0};
    std::atomic<uint64_t> decode_{0};
};

// ---------------------------------------------------------------------------------------------
// Runtime state

struct RuntimeSessionStats {
    uint32_t lane_count = 0;
    uint64_t active_sessions = 0;
    uint64_t idle_sessions = 0;
    uint64_t idle_resident_prefixes = 0;
    uint64_t tracked_token_counts = 0;
    friend bool operator==(const RuntimeSessionStats&, const RuntimeSessionStats&) = default;
};

struct RuntimeSessionDropStats {
    RuntimeSessionStats stats;    // after the drop
    bool session_reset = false;   // a live session was found and reset
    bool lane_discarded = false;  // its lane was discarded because the reset failed
    std::chrono::nanoseconds elapsed{0};
};

struct RuntimeSessionAlignStats {
    uint64_t before = 0;
    uint64_t after = 0;
    friend bool operator==(const RuntimeSessionAlignStats&,
                           const RuntimeSessionAlignStats&) = default;
};

// One request of a batch, as borrowed views.
struct RuntimeIterationBatchRequest {
    std::string_view session_id;
    std::span<const int32_t> tokens;
    std::span<const int32_t> positions;  // empty or token-major
    const SamplingConfig* sampling = nullptr;
    const ActivationFrame* input_frame = nullptr;
    bool sample = false;
    bool decode = false;
};

using ScoredBatchOutput = std::pair<IterationBatchOutput, std::vector<std::vector<float>>>;

struct DFlashProposal {
    std::vector<int32_t> tokens;
};
struct DeferredDFlashDraft {
    std::vector<int32_t> tokens;
};

struct MediaItem {
    std::string kind;  // "image", "audio"
    std::vector<uint8_t> bytes;
};
struct MediaPrefill {
    uint64_t prompt_tokens = 0;
    int32_t first_token = -1;
};
struct MediaPrefillFrame {
    uint64_t prompt_tokens = 0;
    ActivationFrame frame;
};

// Decisions: one request consumed, one output returned (both carried as JSON bodies).
struct DecisionRequest {
    std::string body;
};
struct DecisionOutput {
    std::string body;
};
struct DecisionFailure {
    enum class Kind : uint8_t { InvalidRequest, Unsupported, Runtime };
    Kind kind = Kind::Runtime;
    RuntimeError error;  // its display is the failure's own message
};
class DecisionModel {
  public:
    virtual ~DecisionModel() = default;
    virtual std::expected<DecisionOutput, DecisionFailure> decide(DecisionRequest request) = 0;
};

// Whether the loaded model can produce causal readout scores.
bool supports_causal_readout(const StageModel& model);

// A loaded model's native runtime state. Not thread-safe: reach it through SharedRuntime.
class RuntimeState {
  public:
    struct Options {
        uint32_t lane_count = 1;
        uint32_t ctx_size = 0;        // KV cells per session
        uint32_t context_length = 0;  // 0: the KV cells
        bool has_projector = false;
    };
    RuntimeState(StageModel model, Options options);
    RuntimeState(RuntimeState&&) noexcept = default;
    RuntimeState& operator=(RuntimeState&&) noexcept = default;

    // ---- fields the scheduler reads ----
    uint32_t lane_count() const { return options_.lane_count; }
    uint32_t ctx_size() const { return options_.ctx_size; }
    uint32_t context_length() const {
        return options_.context_length != 0 ? options_.context_length : options_.ctx_size;
    }
    bool has_multimodal_projector() const { return options_.has_projector; }
    const StageModel& model() const { return model_; }
    const StageModelReader& reader() const { return reader_; }
    const std::shared_ptr<StageComputeMeter>& compute_meter() const { return meter_; }
    size_t open_session_count() const { return sessions_.size(); }
    bool has_session(std::string_view id) const { return sessions_.contains(id); }
    // The session's tracked token count, read without creating anything.
    std::optional<uint64_t> session_token_count(std::string_view id) const;
    const std::map<std::string, uint64_t, std::less<>>& session_token_counts() const {
        return token_counts_;
    }
    bool has_deferred_dflash_draft(std::string_view id) const {
        return deferred_drafts_.contains(id);
    }
    size_t parked_session_end_count() const { return parked_ends_.size(); }

    // ---- sessions ----
    // The open session of that id, else an idle pre-warmed one, else a new one on a free lane.
    RuntimeResult<StageSession*> session(const std::string& id);
    // The open session of that id, never opening one.
    StageSession* find_session(std::string_view id);
    RuntimeSessionStats session_stats() const;
    void add_session_tokens(const std::string& id, uint64_t count);
    RuntimeResult<void> trim_session(const std::string& id, uint64_t count);
    RuntimeResult<RuntimeSessionDropStats> drop_session_timed(const std::string& id);
    RuntimeResult<RuntimeSessionDropStats> end_session_timed(const std::string& id);
    void abandon_session_end_kv_exports(const std::string& id);
    void complete_parked_session_ends();
    void finish_parked_session_ends(bool run_exports);

    // ---- native work ----
    // One batched native call; readout selections (one per request) select the scoring form.
    RuntimeResult<ScoredBatchOutput> iteration_batch_with_readouts(
        std::span<const RuntimeIterationBatchRequest> requests,
        const std::vector<std::vector<int32_t>>* readouts);
    RuntimeResult<std::pair<std::vector<int32_t>, std::optional<NativeMtpDraft>>>
    verify_tokens_sampled_mtp(const std::string& id, std::span<const int32_t> tokens,
                              const SamplingConfig* sampling, size_t draft_count);
    RuntimeResult<void> retire_verify_checkpoint(const std::string& id, uint64_t position,
                                                 uint64_t count);
    RuntimeResult<std::optional<DFlashProposal>> dflash_propose(const std::string& id,
                                                                int32_t token, uint32_t count);
    StageReplyStats dflash_reply_stats(std::string_view id, const StageStateHeader& header) const;
    RuntimeResult<MediaPrefill> prefill_media(const std::string& id, std::string_view prompt,
                                              const std::vector<MediaItem>& media,
                                              const SamplingConfig* sampling);
    RuntimeResult<MediaPrefillFrame> prefill_media_frame(const std::string& id,
                                                         std::string_view prompt,
                                                         const std::vector<MediaItem>& media);
    RuntimeResult<bool> warmup_generation_graph();
    RuntimeResult<RuntimeSessionStats> prewarm_idle_sessions(size_t target);
    std::expected<DecisionOutput, DecisionFailure> decide(DecisionRequest request);
    void set_decision_model(std::shared_ptr<DecisionModel> model) {
        decision_model_ = std::move(model);
    }

    // Drops every session after a holder of the lock crashed; their ids answer with the reset
    // error once.
    void reset_after_panic();

  private:
    RuntimeResult<RuntimeSessionDropStats> release_session(const std::string& id, bool park);
    RuntimeResult<StageSession> open_lane_session();

    StageModel model_;
    StageModelReader reader_;
    Options options_;
    std::shared_ptr<StageComputeMeter> meter_;
    std::map<std::string, StageSession, std::less<>> sessions_;
    std::vector<StageSession> idle_;
    std::map<std::string, uint64_t, std::less<>> token_counts_;
    std::map<std::string, DeferredDFlashDraft, std::less<>> deferred_drafts_;
    std::set<std::string, std::less<>> reset_ids_;
    std::vector<std::string> parked_ends_;
    bool completing_parked_ = false;
    std::shared_ptr<DecisionModel> decision_model_;
};

class RuntimeGuard;
class SharedRuntime;
RuntimeGuard lock_runtime(SharedRuntime& runtime);

// The runtime state behind its mutex. A holder that crashes (throws through its guard) leaves
// the lock poisoned; the next lock_runtime resets the state before handing it out.
class SharedRuntime {
  public:
    explicit SharedRuntime(RuntimeState state) : state_(std::move(state)) {}
    SharedRuntime(const SharedRuntime&) = delete;
    SharedRuntime& operator=(const SharedRuntime&) = delete;

  private:
    friend class RuntimeGuard;
    friend RuntimeGuard lock_runtime(SharedRuntime& runtime);
    std::mutex mutex_;
    bool poisoned_ = false;
    RuntimeState state_;
};
using RuntimeHandle = std::shared_ptr<SharedRuntime>;

class RuntimeGuard {
  public:
    RuntimeGuard(RuntimeGuard&& o) noexcept
        : runtime_(std::exchange(o.runtime_, nullptr)),
          lock_(std::move(o.lock_)),
          uncaught_(o.uncaught_) {}
    RuntimeGuard(const RuntimeGuard&) = delete;
    RuntimeGuard& operator=(const RuntimeGuard&) = delete;
    ~RuntimeGuard();

    RuntimeState& operator*() const { return runtime_->state_; }
    RuntimeState* operator->() const { return &runtime_->state_; }
    // Releases the lock now (marking it poisoned when the thread is unwinding).
    void unlock();

  private:
    friend RuntimeGuard lock_runtime(SharedRuntime& runtime);
    explicit RuntimeGuard(SharedRuntime& runtime);
    SharedRuntime* runtime_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_;
};

// Blocks until the lock is free; a poisoned state is reset first, so the caller always gets a
// usable state.
RuntimeGuard lock_runtime(SharedRuntime& runtime);

// Rolls a session back after a failed cache restore and returns the error to report.
RuntimeError rollback_restore_failure(RuntimeState& state, const std::string& session_id,
                                      const RuntimeError& restore_error);

}  // namespace corvel_scheduler::services
