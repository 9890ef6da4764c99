#include <corvel_serving/frontend/iteration_scheduler/operations/embedded_stage0.hpp>

#include "ops_common.hpp"

#include <algorithm>

namespace corvel_serving::frontend::iteration_scheduler::operations {

using services::openai_backend_error;

services::RuntimeResult<uint64_t> output_payload_hint(const RuntimeState& rt, int32_t token_count,
                                                      bool has_downstream) {
    const auto boundary = rt.model().output_activation_boundary();  // always read
    if (token_count <= 0 || !has_downstream) return uint64_t{0};
    if (!boundary)
        return std::unexpected(
            services::RuntimeError("loaded stage does not expose an output activation boundary"));
    auto hint = boundary->payload_bytes_hint("output", static_cast<uint32_t>(token_count));
    if (!hint) return std::unexpected(hint.error());
    return hint->value_or(0);
}

RuntimeReply<std::optional<services::ResidentPrefixRestore>> embedded_prefix_restore(
    const IterationScheduler& s, std::string session_id, PrefillKvIdentity identity,
    std::vector<int32_t> prompt, KvIntegration kv) {
    using Out = std::optional<services::ResidentPrefixRestore>;
    return s.execute_runtime_timed(
        "embedded-prefix-restore",
        [id = std::move(session_id), identity = std::move(identity), prompt = std::move(prompt),
         kv = std::move(kv)](RuntimeState& rt) -> Result<Out> {
            rt.abandon_session_end_kv_exports(id);
            if (!kv) return Out();
            const std::vector<PrefillKvIdentity> one{identity};
            auto restored = kv->restore_resident_prefix_inner(rt, id, one, prompt);
            if (!restored)
                return std::unexpected(openai_backend_error(
                    services::rollback_restore_failure(rt, id, restored.error())));
            return std::move(*restored);
        });
}

RuntimeReply<std::optional<uint64_t>> embedded_split_prefix_restore(
    const IterationScheduler& s, std::string session_id, std::vector<PrefillKvIdentity> identities,
    std::vector<int32_t> prompt, KvIntegration kv) {
    return s.execute_runtime_timed(
        "embedded-split-prefix-restore",
        [id = std::move(session_id), identities = std::move(identities), prompt = std::move(prompt),
         kv = std::move(kv)](RuntimeState& rt) -> Result<std::optional<uint64_t>> {
            auto rolled_back = [&](const services::RuntimeError& e) {
                return std::unexpected(
                    openai_backend_error(services::rollback_restore_failure(rt, id, e)));
            };
            rt.abandon_session_end_kv_exports(id);
            if (!kv) return std::optional<uint64_t>();
            auto exact = kv->restore_exact_state_inner(rt, id, identities, 0, true);
            if (!exact) return rolled_back(exact.error());
            if (*exact) return std::optional<uint64_t>((*exact)->restored_tokens);
            rt.abandon_session_end_kv_exports(id);
            auto resident = kv->restore_resident_prefix_inner(rt, id, identities, prompt);
            if (!resident) return rolled_back(resident.error());
            if (!*resident) return std::optional<uint64_t>();
            return std::optional<uint64_t>((*resident)->restored_tokens);
        });
}

RuntimeReply<std::optional<std::pair<uint64_t, ActivationFrame>>> embedded_fused_prefix_decode(
    const IterationScheduler& s, FusedPrefixDecode in) {
    using Out = std::optional<std::pair<uint64_t, ActivationFrame>>;
    return s.execute_runtime_timed(
        "embedded-fused-prefix-decode", [in = std::move(in)](RuntimeState& rt) -> Result<Out> {
            auto hint = output_payload_hint(rt, in.decode_message.token_count, in.has_downstream);
            if (!hint) return std::unexpected(openai_backend_error(hint.error()));
            rt.abandon_session_end_kv_exports(in.session_id);
            if (!in.kv) return Out();
            const std::vector<PrefillKvIdentity> one{in.identity};
            auto restored = in.kv->restore_resident_prefix_inner(rt, in.session_id, one, in.prompt);
            if (!restored)
                return std::unexpected(openai_backend_error(
                    services::rollback_restore_failure(rt, in.session_id, restored.error())));
            if (!*restored || (*restored)->restored_tokens == 0) return Out();
            const uint64_t count = (*restored)->restored_tokens;
            if (count < in.prompt.size()) {
                (void)rt.drop_session_timed(in.session_id);
                return Out();
            }
            if (in.chat_metadata) {
                if (auto problem = services::check_chat_metadata_grammar(*in.chat_metadata))
                    return std::unexpected(service_unavailable(*problem));
                auto session = rt.session(in.session_id);
                if (!session) return std::unexpected(openai_backend_error(session.error()));
                auto ok = (*session)->configure_chat_sampling(
                    *in.chat_metadata, in.prompt_token_count,
                    in.sampling.enabled ? &in.sampling : nullptr);
                if (!ok) return std::unexpected(openai_backend_error(ok.error()));
            }
            const std::vector<int32_t> token{in.decode_token};
            auto executed = services::run_binary_stage_message(
                rt, in.session_id, in.decode_message, token, nullptr,
                run_options(*hint, in.draft_count, false, in.native_mtp));
            if (!executed) return std::unexpected(openai_backend_error(executed.error()));
            return Out(std::in_place, count, std::move(executed->output));
        });
}

namespace {
Result<PrefixRecords> record_prefixes(RuntimeState& rt, const KvIntegration& kv,
                                      const std::vector<PrefillKvIdentity>& identities,
                                      const std::vector<int32_t>& prompt, const std::string& id) {
    PrefixRecords out;
    for (const auto& identity : identities) {
        if (!kv) {
            out.emplace_back();
            continue;
        }
        const size_t n = std::min<uint64_t>(prompt.size(), identity.token_count);
        auto recorded = kv->record_resident_prefix(rt, id, identity,
                                                   std::span<const int32_t>(prompt.data(), n));
        if (!recorded) return std::unexpected(openai_backend_error(recorded.error()));
        out.push_back(std::move(*recorded));
    }
    return out;
}
}  // namespace

RuntimeReply<PrefixRecords> embedded_prefix_record(const IterationScheduler& s,
                                                   std::vector<PrefillKvIdentity> identities,
                                                   std::vector<int32_t> prompt,
                                                   std::string session_id, KvIntegration kv) {
    return s.execute_runtime_timed(
        "embedded-prefix-record",
        [identities = std::move(identities), prompt = std::move(prompt), id = std::move(session_id),
         kv = std::move(kv)](RuntimeState& rt) {
            return record_prefixes(rt, kv, identities, prompt, id);
        });
}

Result<PrefixRecords> embedded_full_prefill_record(const IterationScheduler& s,
                                                   std::vector<PrefillKvIdentity> identities,
                                                   std::vector<int32_t> prompt,
                                                   std::string session_id, KvIntegration kv) {
    return s.execute_runtime("embedded-full-prefill-record",
                             [identities = std::move(identities), prompt = std::move(prompt),
                              id = std::move(session_id), kv = std::move(kv)](RuntimeState& rt) {
                                 return record_prefixes(rt, kv, identities, prompt, id);
                             });
}

Result<bool> embedded_shared_exact_state_checkpoint(
    const IterationScheduler& s, std::shared_ptr<services::ExactStateRecorder> backend,
    std::string session_id, services::InferenceGenerationIds ids, std::vector<int32_t> tokens,
    bool flag) {
    return s.execute_runtime("embedded-shared-exact-state-checkpoint",
                             [backend = std::move(backend), id = std::move(session_id), ids,
                              tokens = std::move(tokens), flag](RuntimeState& rt) -> Result<bool> {
                                 if (!backend) return false;
                                 return backend->record_exact_state_at_tokens(
                                     rt, id, ids, tokens, "embedded_shared_checkpoint", flag, 0);
                             });
}

RuntimeReply<EvictionResult> embedded_prefix_evict(const IterationScheduler& s,
                                                   std::optional<uint64_t> target_tokens,
                                                   std::string session_id, KvIntegration kv) {
    return s.execute_runtime_timed(
        "embedded-prefix-evict",
        [target_tokens, id = std::move(session_id),
         kv = std::move(kv)](RuntimeState& rt) -> Result<EvictionResult> {
            if (auto session = rt.session(id); !session)
                return EvictionResult(std::unexpected(session.error().context(
                    "activate embedded stage-0 session before resident-prefix eviction")));
            if (!kv) return EvictionResult(services::ResidentPrefixEviction{});
            auto evicted = target_tokens
                               ? kv->evict_resident_prefix_for_tokens(rt, id, *target_tokens)
                               : kv->evict_resident_prefix_for_decode_batch(rt, id);
            if (!evicted) return EvictionResult(std::unexpected(evicted.error()));
            return EvictionResult(*evicted);
        });
}

RuntimeReply<PrefillOutcome> embedded_prefill(const IterationScheduler& s, std::string session_id,
                                              StageWireMessage message,
                                              std::vector<int32_t> prompt_tokens,
                                              uint64_t draft_count, bool native_mtp) {
    return s.execute_runtime_timed(
        "embedded-prefill",
        [id = std::move(session_id), message = std::move(message),
         tokens = std::move(prompt_tokens), draft_count,
         native_mtp](RuntimeState& rt) -> Result<PrefillOutcome> {
            auto before = rt.session_stats();
            auto executed = services::run_binary_stage_message(
                rt, id, message, tokens, nullptr, run_options(0, draft_count, false, native_mtp));
            if (!executed) return std::unexpected(openai_backend_error(executed.error()));
            return PrefillOutcome(before, rt.session_stats(), std::move(executed->output));
        });
}

RuntimeReply<std::pair<std::optional<services::RuntimeSessionAlignStats>, ActivationFrame>>
embedded_stage_execute(const IterationScheduler& s, StageExecute in) {
    using Out = std::pair<std::optional<services::RuntimeSessionAlignStats>, ActivationFrame>;
    return s.execute_runtime_timed(
        "embedded-stage-execute", [in = std::move(in)](RuntimeState& rt) -> Result<Out> {
            auto hint = output_payload_hint(rt, in.message.token_count, in.has_downstream);
            if (!hint) return std::unexpected(openai_backend_error(hint.error()));
            std::optional<services::RuntimeSessionAlignStats> aligned;
            if (in.align) {
                const auto count = rt.session_token_count(in.session_id);
                if (count && *count > in.target_position) {
                    if (auto ok = rt.trim_session(in.session_id, in.target_position); !ok)
                        return std::unexpected(openai_backend_error(ok.error()));
                    aligned = services::RuntimeSessionAlignStats{*count, in.target_position};
                }
            }
            auto executed = services::run_binary_stage_message(
                rt, in.session_id, in.message, in.tokens, nullptr,
                run_options(*hint, in.draft_count, false, in.native_mtp));
            if (!executed) return std::unexpected(openai_backend_error(executed.error()));
            return Out(aligned, std::move(executed->output));
        });
}

RuntimeReply<bool> embedded_token_eog(const IterationScheduler& s, int32_t token) {
    return s.execute_runtime_timed("embedded-token-eog", [token](RuntimeState& rt) -> Result<bool> {
        return backend(rt.model().token_is_eog(token));
    });
}

Result<std::optional<corvel_runtime::session::VerifyRollbackCounts>> verify_rollback_counts(
    const IterationScheduler& s, std::string session_id) {
    using Out = std::optional<corvel_runtime::session::VerifyRollbackCounts>;
    return s.execute_runtime("verify-rollback-counts",
                             [id = std::move(session_id)](RuntimeState& rt) -> Result<Out> {
                                 auto* session = rt.find_session(id);
                                 if (session == nullptr) return Out();
                                 auto counts = session->verify_rollback_counts();
                                 if (!counts) return Out();
                                 return Out(*counts);
                             });
}

RuntimeReply<services::RuntimeSessionDropStats> embedded_session_drop(const IterationScheduler& s,
                                                                      std::string session_id,
                                                                      bool discard) {
    return s.execute_runtime_timed(
        "embedded-session-drop",
        [id = std::move(session_id),
         discard](RuntimeState& rt) -> Result<services::RuntimeSessionDropStats> {
            return backend(discard ? rt.drop_session_timed(id) : rt.end_session_timed(id));
        });
}

RuntimeReply<Unit> embedded_split_restore_drop(const IterationScheduler& s,
                                               std::string session_id) {
    return s.execute_runtime_timed(
        "embedded-split-restore-drop",
        [id = std::move(session_id)](RuntimeState& rt) -> Result<Unit> {
            auto dropped = rt.drop_session_timed(id);
            if (!dropped) return std::unexpected(openai_backend_error(dropped.error()));
            return Unit{};
        });
}

}  // namespace corvel_serving::frontend::iteration_scheduler::operations
