// What the scheduler's runtime operations need of the KV cache integration: the stage's cache
// handle with its restore, record and eviction calls, and the binary-stage helpers built on
// it. The integration itself (cache tiers, identities, decisions) lives with the cache; this
// header is the interface those operations call, and the helpers' behaviour without a cache.
#pragma once

#include <corvel_scheduler/services/runtime_host.hpp>
#include <corvel_scheduler/services/stage_protocol.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvel_scheduler::services {

struct PrefillKvIdentity {
    std::string key;
    uint64_t token_count = 0;
};
struct ResidentPrefixRestore {
    uint64_t restored_tokens = 0;
};
struct ExactStateRestore {
    uint64_t restored_tokens = 0;
};
struct ResidentPrefixRecord {
    std::string key;
    uint64_t tokens = 0;
};
struct ResidentPrefixEviction {
    uint64_t evicted_entries = 0;
    uint64_t freed_tokens = 0;
};
struct BinaryKvRecordResult {
    std::string status = "disabled";
    uint64_t recorded_tokens = 0;
};
struct BinaryKvLookupResult {
    std::string status = "disabled";
    uint64_t restored_tokens = 0;
};
struct BinaryPrefixCacheControlResult {
    std::string status = "miss";  // "hit", "short", "miss" or "error"
    uint64_t restored_tokens = 0;
};
struct BinaryProactiveEviction {
    std::string status = "disabled";  // "disabled", "noop" or "evicted"
    uint64_t counts[6] = {0, 0, 0, 0, 0, 0};
};
// What "binary-stage-execute" asks of the eviction before it runs a message.
struct DecodeEvictionRequest {
    std::optional<uint64_t> token_count;
    bool enabled = false;
    bool activate_session_first = false;
};

// The stage's KV integration handle. Every call runs on the scheduler worker with the runtime
// state locked, inside a runtime operation.
class KvStageIntegration {
  public:
    virtual ~KvStageIntegration() = default;
    // A mode of 2 or more makes the cache-aware prefill operation urgent for the worker.
    virtual uint8_t mode() const = 0;
    virtual RuntimeResult<std::optional<ExactStateRestore>> restore_exact_state_inner(
        RuntimeState& runtime, const std::string& session_id,
        std::span<const PrefillKvIdentity> identities, uint64_t cost, bool flag) = 0;
    virtual RuntimeResult<std::optional<ResidentPrefixRestore>> restore_resident_prefix_inner(
        RuntimeState& runtime, const std::string& session_id,
        std::span<const PrefillKvIdentity> identities, std::span<const int32_t> prompt) = 0;
    virtual RuntimeResult<std::optional<ResidentPrefixRecord>> record_resident_prefix(
        RuntimeState& runtime, const std::string& session_id, const PrefillKvIdentity& identity,
        std::span<const int32_t> tokens) = 0;
    virtual RuntimeResult<ResidentPrefixEviction> evict_resident_prefix_for_tokens(
        RuntimeState& runtime, const std::string& session_id, uint64_t tokens) = 0;
    virtual RuntimeResult<ResidentPrefixEviction> evict_resident_prefix_for_decode_batch(
        RuntimeState& runtime, const std::string& session_id) = 0;
    virtual BinaryKvLookupResult lookup_binary_prefill(RuntimeState& runtime,
                                                       const std::string& session_id,
                                                       const StageWireMessage& message,
                                                       std::span<const int32_t> tokens,
                                                       int32_t activation_width) = 0;
    virtual std::expected<BinaryPrefixCacheControlResult, InferenceError> prefix_cache_control(
        RuntimeState& runtime, const std::string& session_id, const StageWireMessage& message,
        std::span<const int32_t> tokens) = 0;
    virtual BinaryKvRecordResult record_binary_full_prefill(RuntimeState& runtime,
                                                            const std::string& session_id,
                                                            const StageWireMessage& message,
                                                            std::span<const int32_t> tokens,
                                                            uint8_t session_end_mode) = 0;
    virtual std::expected<BinaryKvRecordResult, InferenceError> record_completed_prefill(
        RuntimeState& runtime, const std::string& session_id, const StageWireMessage& message,
        const std::optional<std::vector<int32_t>>& full_prefill, std::span<const int32_t> tokens,
        uint64_t value_u64, int32_t value_i32, const ActivationFrame& output) = 0;
};
using KvIntegration = std::shared_ptr<KvStageIntegration>;

// The serving backend's exact-state recorder (a clone of the backend in the operations that
// carry one).
class ExactStateRecorder {
  public:
    virtual ~ExactStateRecorder() = default;
    virtual bool record_exact_state_at_tokens(RuntimeState& runtime, const std::string& session_id,
                                              const InferenceGenerationIds& ids,
                                              std::span<const int32_t> tokens,
                                              std::string_view source, bool flag,
                                              int64_t final_value) = 0;
};

// Without an integration: "disabled" with zero counts. With activate-session-first the session
// is looked up first. The enabled flag is the caller's to test.
RuntimeResult<BinaryProactiveEviction> evict_binary_resident_prefix_for_decode(
    RuntimeState& runtime, const KvIntegration& kv, const std::string& session_id,
    const DecodeEvictionRequest& request);
BinaryKvLookupResult maybe_lookup_binary_prefill(
    const StageConfig& config, RuntimeState& runtime, const KvIntegration& kv,
    const Telemetry& telemetry, const std::string& session_id, const StageWireMessage& message,
    std::span<const int32_t> tokens, int32_t activation_width);
std::expected<BinaryPrefixCacheControlResult, InferenceError> maybe_prefix_cache_control(
    const StageConfig& config, RuntimeState& runtime, const KvIntegration& kv,
    const Telemetry& telemetry, const std::string& session_id, const StageWireMessage& message,
    std::span<const int32_t> tokens);
BinaryKvRecordResult maybe_record_binary_full_prefill(
    const StageConfig& config, RuntimeState& runtime, const KvIntegration& kv,
    const Telemetry& telemetry, const std::string& session_id, const StageWireMessage& message,
    std::span<const int32_t> tokens, uint8_t session_end_mode);
// Records a completed prefill where the cache allows it; the frame comes back.
std::expected<std::pair<BinaryKvRecordResult, ActivationFrame>, InferenceError>
record_completed_prefill(const StageConfig& config, RuntimeState& runtime, const KvIntegration& kv,
                         const Telemetry& telemetry, const std::string& session_id,
                         const StageWireMessage& message,
                         const std::optional<std::vector<int32_t>>& full_prefill,
                         std::span<const int32_t> tokens, uint64_t value_u64, int32_t value_i32,
                         ActivationFrame output);

}  // namespace corvel_scheduler::services
