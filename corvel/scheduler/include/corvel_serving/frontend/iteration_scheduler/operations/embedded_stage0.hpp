// Runtime operations of embedded stage-0 generation: prefix restore, record and eviction for
// the stage-0 session, execution of its stage messages, the end-of-generation test, the verify
// rollback counters and the end of the session.
#pragma once

#include <corvel_serving/frontend/iteration_scheduler/scheduler.hpp>

#include <corvel_scheduler/services/kv_cache.hpp>
#include <corvel_scheduler/services/stage_transport.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace corvel_serving::frontend::iteration_scheduler::operations {

using services::ActivationFrame;
using services::KvIntegration;
using services::PrefillKvIdentity;
using services::StageWireMessage;

// "embedded-prefix-restore"
RuntimeReply<std::optional<services::ResidentPrefixRestore>> embedded_prefix_restore(
    const IterationScheduler& s, std::string session_id, PrefillKvIdentity identity,
    std::vector<int32_t> prompt, KvIntegration kv);
// "embedded-split-prefix-restore": exact state first, resident prefix second.
RuntimeReply<std::optional<uint64_t>> embedded_split_prefix_restore(
    const IterationScheduler& s, std::string session_id, std::vector<PrefillKvIdentity> identities,
    std::vector<int32_t> prompt, KvIntegration kv);

struct FusedPrefixDecode {
    StageWireMessage decode_message;
    std::string session_id;
    PrefillKvIdentity identity;
    std::vector<int32_t> prompt;
    SamplingConfig sampling;  // applied only when its enabled flag is set
    std::optional<std::string> chat_metadata;
    KvIntegration kv;
    uint64_t prompt_token_count = 0;
    uint64_t draft_count = 0;
    int32_t decode_token = 0;
    bool has_downstream = false;
    bool native_mtp = false;
};
// "embedded-fused-prefix-decode": the whole prompt restored and the first decode step run in
// one visit; absent when nothing, or not the whole prompt, was restored.
RuntimeReply<std::optional<std::pair<uint64_t, ActivationFrame>>> embedded_fused_prefix_decode(
    const IterationScheduler& s, FusedPrefixDecode in);

using PrefixRecords = std::vector<std::optional<services::ResidentPrefixRecord>>;
// "embedded-prefix-record" (timed) and "embedded-full-prefill-record" (plain).
RuntimeReply<PrefixRecords> embedded_prefix_record(const IterationScheduler& s,
                                                   std::vector<PrefillKvIdentity> identities,
                                                   std::vector<int32_t> prompt,
                                                   std::string session_id, KvIntegration kv);
Result<PrefixRecords> embedded_full_prefill_record(const IterationScheduler& s,
                                                   std::vector<PrefillKvIdentity> identities,
                                                   std::vector<int32_t> prompt,
                                                   std::string session_id, KvIntegration kv);
// "embedded-shared-exact-state-checkpoint" (plain)
Result<bool> embedded_shared_exact_state_checkpoint(
    const IterationScheduler& s, std::shared_ptr<services::ExactStateRecorder> backend,
    std::string session_id, services::InferenceGenerationIds ids, std::vector<int32_t> tokens,
    bool flag);
// "embedded-prefix-evict": the eviction's error travels inside the value.
using EvictionResult = std::expected<services::ResidentPrefixEviction, services::RuntimeError>;
RuntimeReply<EvictionResult> embedded_prefix_evict(const IterationScheduler& s,
                                                   std::optional<uint64_t> target_tokens,
                                                   std::string session_id, KvIntegration kv);
// "embedded-prefill"
using PrefillOutcome =
    std::tuple<services::RuntimeSessionStats, services::RuntimeSessionStats, ActivationFrame>;
RuntimeReply<PrefillOutcome> embedded_prefill(const IterationScheduler& s, std::string session_id,
                                              StageWireMessage message,
                                              std::vector<int32_t> prompt_tokens,
                                              uint64_t draft_count, bool native_mtp);

struct StageExecute {
    bool align = false;
    uint64_t target_position = 0;
    StageWireMessage message;
    std::string session_id;
    std::vector<int32_t> tokens;
    uint64_t draft_count = 0;
    bool has_downstream = false;
    bool native_mtp = false;
};
// "embedded-stage-execute"
RuntimeReply<std::pair<std::optional<services::RuntimeSessionAlignStats>, ActivationFrame>>
embedded_stage_execute(const IterationScheduler& s, StageExecute in);
// "embedded-token-eog"
RuntimeReply<bool> embedded_token_eog(const IterationScheduler& s, int32_t token);
// "verify-rollback-counts" (plain): absent for a session that is not open.
Result<std::optional<corvel_runtime::session::VerifyRollbackCounts>> verify_rollback_counts(
    const IterationScheduler& s, std::string session_id);
// "embedded-session-drop": drop with `discard`, else the ordinary end.
RuntimeReply<services::RuntimeSessionDropStats> embedded_session_drop(const IterationScheduler& s,
                                                                      std::string session_id,
                                                                      bool discard);
// "embedded-split-restore-drop"
RuntimeReply<Unit> embedded_split_restore_drop(const IterationScheduler& s, std::string session_id);

// The payload size hint of an activation that leaves this stage downstream: 0 unless the
// message carries tokens and the stage has a downstream.
services::RuntimeResult<uint64_t> output_payload_hint(const RuntimeState& rt, int32_t token_count,
                                                      bool has_downstream);

}  // namespace corvel_serving::frontend::iteration_scheduler::operations
