// Runtime operations of the binary stage server: every piece of runtime work that a later
// stage's connection handlers need (message execution, lookups, restores, records, trims,
// retirements, stops and orphan clean-ups) runs on the model's scheduler worker.
#pragma once

#include <corvel_serving/frontend/iteration_scheduler/scheduler.hpp>

#include <corvel_scheduler/services/kv_cache.hpp>
#include <corvel_scheduler/services/stage_transport.hpp>

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace corvel_serving::frontend::iteration_scheduler::operations {

using services::BinaryKvLookupResult;
using services::BinaryKvRecordResult;
using services::BinaryPrefixCacheControlResult;
using services::BinaryProactiveEviction;
using services::SessionAutoAlignObservation;

// 502 with the error's text followed by each cause after ": ".
InferenceError stage_error(const services::RuntimeError& error);

struct BinaryStageExecute {
    std::string session_id;
    services::StageWireMessage message;  // handed back in the value
    std::vector<int32_t> tokens;
    std::optional<services::ActivationFrame> input_frame;
    services::Telemetry telemetry;
    services::KvIntegration kv;
    std::optional<uint64_t> align_target;
    services::DecodeEvictionRequest eviction;
    bool has_downstream = false;
    bool align_before_executing = false;
    bool collect_session_stats = false;
    bool sample_at_final_prefill = false;
    bool native_mtp_decode = false;
    bool decode_kind = false;
};
struct ExecutionOutcome {
    services::BinaryExecution execution;
    services::StageReplyStats reply_stats;
    bool deferred_draft_pending = false;
};
using BinaryStageExecuteValue =
    std::tuple<services::StageWireMessage, SessionAutoAlignObservation,
               std::optional<services::RuntimeSessionStats>,
               std::optional<services::RuntimeSessionStats>, std::optional<BinaryProactiveEviction>,
               ExecutionOutcome>;
// "binary-stage-execute"
RuntimeReply<BinaryStageExecuteValue> binary_stage_execute(const IterationScheduler& s,
                                                           BinaryStageExecute in);

// "binary-prefix-lookup" (plain)
Result<std::tuple<services::StageWireMessage, SessionAutoAlignObservation, BinaryKvLookupResult>>
binary_prefix_lookup(const IterationScheduler& s, std::optional<uint64_t> align_target,
                     services::StageConfig config, std::string session_id,
                     services::StageWireMessage message, std::vector<int32_t> tokens,
                     services::Telemetry telemetry, services::KvIntegration kv,
                     int32_t activation_width);

struct BinaryPrefillRecord {
    services::StageConfig config;
    std::string session_id;
    services::StageWireMessage message;
    std::vector<int32_t> tokens;
    services::ActivationFrame output;
    std::optional<std::vector<int32_t>> full_prefill;
    services::Telemetry telemetry;
    services::KvIntegration kv;
    uint64_t value_u64 = 0;
    int32_t value_i32 = 0;
};
// "binary-prefill-record" (plain): the frame comes back.
Result<std::pair<BinaryKvRecordResult, services::ActivationFrame>> binary_prefill_record(
    const IterationScheduler& s, BinaryPrefillRecord in);

// "binary-full-prefill-record" (plain, session-end mode), "binary-restore-record" (plain) and
// "decision-stage-prefix-record" (timed) record a prefill's exact state.
Result<BinaryKvRecordResult> binary_full_prefill_record(
    const IterationScheduler& s, services::StageConfig config, std::string session_id,
    services::StageWireMessage message, std::vector<int32_t> tokens, services::Telemetry telemetry,
    services::KvIntegration kv);
Result<BinaryKvRecordResult> binary_restore_record(const IterationScheduler& s,
                                                   services::StageConfig config,
                                                   std::string session_id,
                                                   services::StageWireMessage restore_message,
                                                   services::Telemetry telemetry,
                                                   services::KvIntegration kv);
RuntimeReply<BinaryKvRecordResult> decision_stage_prefix_record(
    const IterationScheduler& s, services::StageConfig config, std::string session_id,
    services::StageWireMessage message, std::vector<int32_t> tokens, services::Telemetry telemetry,
    services::KvIntegration kv);

// "binary-restore-prefix" and "binary-prefix-control" (plain): one body.
enum class PrefixControl : uint8_t { RestorePrefix, PrefixControl };
Result<BinaryPrefixCacheControlResult> binary_prefix_control(
    const IterationScheduler& s, PrefixControl which, services::StageConfig config,
    std::string session_id, services::StageWireMessage message, std::vector<int32_t> tokens,
    services::Telemetry telemetry, services::KvIntegration kv);

struct BinaryRestorePrefillDecode {
    services::StageWireMessage decode_message;
    std::string session_id;
    int32_t token = 0;
    std::optional<services::StageSamplingConfig> sampling;
    std::optional<std::string> chat_metadata;
    int32_t prompt_token_count = 0;  // negative counts as 0
    std::optional<services::ActivationFrame> input_frame;
    services::KvIntegration kv;
    bool has_downstream = false;
    bool sample_at_final_prefill = false;
    bool native_mtp_decode = false;
};
// "binary-restore-prefill-decode"
RuntimeReply<std::tuple<int32_t, services::ActivationFrame, BinaryProactiveEviction>>
binary_restore_prefill_decode(const IterationScheduler& s, BinaryRestorePrefillDecode in);

// "binary-prefix-rollback" (plain): the drop statistics are discarded.
Result<Unit> binary_prefix_rollback(const IterationScheduler& s, std::string session_id);
// "binary-generation-config" (plain)
Result<Unit> binary_generation_config(const IterationScheduler& s, std::string session_id,
                                      std::string metadata, int64_t prompt_token_count,
                                      std::optional<SamplingConfig> sampling);
// "binary-session-trim": a negative count trims to 0.
RuntimeReply<Unit> binary_session_trim(const IterationScheduler& s, std::string session_id,
                                       int64_t keep_tokens);
// "binary-verify-retire"
RuntimeReply<Unit> binary_verify_retire(const IterationScheduler& s, std::string session_id,
                                        uint64_t position, uint64_t count);
// "binary-session-stop"
RuntimeReply<std::pair<std::optional<BinaryKvRecordResult>, services::RuntimeSessionDropStats>>
binary_session_stop(const IterationScheduler& s, services::StageConfig config,
                    std::string session_id, services::StageWireMessage stop_message,
                    std::optional<std::vector<int32_t>> prefill_tokens,
                    services::Telemetry telemetry, services::KvIntegration kv);
// "binary-orphan-cleanup": one text per failed reclaim, in session-id order.
RuntimeReply<std::vector<std::string>> binary_orphan_cleanup(
    const IterationScheduler& s, services::StageConfig config, services::Telemetry telemetry,
    std::map<std::string, services::SessionLease> tracked,
    std::shared_ptr<services::SharedPrefillTokens> shared_prefill);
// "dflash-deferred-draft": the draft's failure travels inside the value.
using DeferredDraft =
    std::expected<std::optional<services::StageNativeMtpDraft>, services::RuntimeError>;
RuntimeReply<std::pair<DeferredDraft, services::StageReplyStats>> dflash_deferred_draft(
    const IterationScheduler& s, std::string session_id, services::StageStateHeader header);

}  // namespace corvel_serving::frontend::iteration_scheduler::operations
