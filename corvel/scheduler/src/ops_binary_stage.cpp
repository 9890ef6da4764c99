#include <corvel_serving/frontend/iteration_scheduler/operations/binary_stage.hpp>
#include <corvel_serving/frontend/iteration_scheduler/operations/embedded_stage0.hpp>

#include "ops_common.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace corvel_serving::frontend::iteration_scheduler::operations {

InferenceError stage_error(const services::RuntimeError& error) {
    return service_unavailable(error.alternate());
}

RuntimeReply<BinaryStageExecuteValue> binary_stage_execute(const IterationScheduler& s,
                                                           BinaryStageExecute in) {
    return s.execute_runtime_timed(
        "binary-stage-execute",
        [in = std::move(in)](RuntimeState& rt) mutable -> Result<BinaryStageExecuteValue> {
            auto hint = output_payload_hint(rt, in.message.token_count, in.has_downstream);
            if (!hint) return std::unexpected(stage_error(hint.error()));
            SessionAutoAlignObservation observation;
            if (in.align_before_executing) {
                auto aligned = services::align_session_to_target(rt, in.telemetry, in.session_id,
                                                                 in.align_target);
                if (!aligned) return std::unexpected(stage_error(aligned.error()));
                observation = *aligned;
            }
            std::optional<services::RuntimeSessionStats> before;
            if (in.collect_session_stats) before = rt.session_stats();
            std::optional<BinaryProactiveEviction> eviction;
            if (in.eviction.enabled) {
                auto evicted = services::evict_binary_resident_prefix_for_decode(
                    rt, in.kv, in.session_id, in.eviction);
                if (!evicted) return std::unexpected(stage_error(evicted.error()));
                eviction = *evicted;
            }
            auto executed = services::run_binary_stage_message(
                rt, in.session_id, in.message, in.tokens,
                in.input_frame ? &*in.input_frame : nullptr,
                run_options(*hint, 1, in.sample_at_final_prefill, in.native_mtp_decode));
            if (!executed) return std::unexpected(stage_error(executed.error()));
            ExecutionOutcome outcome;
            outcome.execution = std::move(*executed);
            outcome.reply_stats = rt.dflash_reply_stats(in.session_id, in.message.state);
            if (in.decode_kind) rt.compute_meter()->add_decode_tokens(1);
            outcome.deferred_draft_pending = rt.has_deferred_dflash_draft(in.session_id);
            std::optional<services::RuntimeSessionStats> after;
            if (in.collect_session_stats) after = rt.session_stats();
            return BinaryStageExecuteValue(std::move(in.message), observation, before, after,
                                           eviction, std::move(outcome));
        });
}

Result<std::tuple<services::StageWireMessage, SessionAutoAlignObservation, BinaryKvLookupResult>>
binary_prefix_lookup(const IterationScheduler& s, std::optional<uint64_t> align_target,
                     services::StageConfig config, std::string session_id,
                     services::StageWireMessage message, std::vector<int32_t> tokens,
                     services::Telemetry telemetry, services::KvIntegration kv,
                     int32_t activation_width) {
    using Out =
        std::tuple<services::StageWireMessage, SessionAutoAlignObservation, BinaryKvLookupResult>;
    return s.execute_runtime(
        "binary-prefix-lookup",
        [align_target, config = std::move(config), id = std::move(session_id),
         message = std::move(message), tokens = std::move(tokens), telemetry = std::move(telemetry),
         kv = std::move(kv), activation_width](RuntimeState& rt) mutable -> Result<Out> {
            auto aligned = services::align_session_to_target(rt, telemetry, id, align_target);
            if (!aligned) return std::unexpected(stage_error(aligned.error()));
            auto lookup = services::maybe_lookup_binary_prefill(config, rt, kv, telemetry, id,
                                                                message, tokens, activation_width);
            return Out(std::move(message), *aligned, std::move(lookup));
        });
}

Result<std::pair<BinaryKvRecordResult, services::ActivationFrame>> binary_prefill_record(
    const IterationScheduler& s, BinaryPrefillRecord in) {
    return s.execute_runtime("binary-prefill-record",
                             [in = std::move(in)](RuntimeState& rt) mutable
                             -> Result<std::pair<BinaryKvRecordResult, services::ActivationFrame>> {
                                 return services::record_completed_prefill(
                                     in.config, rt, in.kv, in.telemetry, in.session_id, in.message,
                                     in.full_prefill, in.tokens, in.value_u64, in.value_i32,
                                     std::move(in.output));
                             });
}

namespace {
// The body of the three exact-state records of a prefill; `tokens` absent means the message's
// own token list.
auto record_body(services::StageConfig config, std::string session_id,
                 services::StageWireMessage message, std::optional<std::vector<int32_t>> tokens,
                 services::Telemetry telemetry, services::KvIntegration kv, uint8_t mode) {
    return [config = std::move(config), id = std::move(session_id), message = std::move(message),
            tokens = std::move(tokens), telemetry = std::move(telemetry), kv = std::move(kv),
            mode](RuntimeState& rt) -> Result<BinaryKvRecordResult> {
        return services::maybe_record_binary_full_prefill(config, rt, kv, telemetry, id, message,
                                                          tokens ? *tokens : message.tokens, mode);
    };
}
}  // namespace

Result<BinaryKvRecordResult> binary_full_prefill_record(
    const IterationScheduler& s, services::StageConfig config, std::string session_id,
    services::StageWireMessage message, std::vector<int32_t> tokens, services::Telemetry telemetry,
    services::KvIntegration kv) {
    return s.execute_runtime(
        "binary-full-prefill-record",
        record_body(std::move(config), std::move(session_id), std::move(message), std::move(tokens),
                    std::move(telemetry), std::move(kv), 1));
}

Result<BinaryKvRecordResult> binary_restore_record(const IterationScheduler& s,
                                                   services::StageConfig config,
                                                   std::string session_id,
                                                   services::StageWireMessage restore_message,
                                                   services::Telemetry telemetry,
                                                   services::KvIntegration kv) {
    return s.execute_runtime(
        "binary-restore-record",
        record_body(std::move(config), std::move(session_id), std::move(restore_message),
                    std::nullopt, std::move(telemetry), std::move(kv), 0));
}

RuntimeReply<BinaryKvRecordResult> decision_stage_prefix_record(
    const IterationScheduler& s, services::StageConfig config, std::string session_id,
    services::StageWireMessage message, std::vector<int32_t> tokens, services::Telemetry telemetry,
    services::KvIntegration kv) {
    return s.execute_runtime_timed(
        "decision-stage-prefix-record",
        record_body(std::move(config), std::move(session_id), std::move(message), std::move(tokens),
                    std::move(telemetry), std::move(kv), 0));
}

Result<BinaryPrefixCacheControlResult> binary_prefix_control(
    const IterationScheduler& s, PrefixControl which, services::StageConfig config,
    std::string session_id, services::StageWireMessage message, std::vector<int32_t> tokens,
    services::Telemetry telemetry, services::KvIntegration kv) {
    return s.execute_runtime(
        which == PrefixControl::RestorePrefix ? "binary-restore-prefix" : "binary-prefix-control",
        [config = std::move(config), id = std::move(session_id), message = std::move(message),
         tokens = std::move(tokens), telemetry = std::move(telemetry),
         kv = std::move(kv)](RuntimeState& rt) -> Result<BinaryPrefixCacheControlResult> {
            return services::maybe_prefix_cache_control(config, rt, kv, telemetry, id, message,
                                                        tokens);
        });
}

RuntimeReply<std::tuple<int32_t, services::ActivationFrame, BinaryProactiveEviction>>
binary_restore_prefill_decode(const IterationScheduler& s, BinaryRestorePrefillDecode in) {
    using Out = std::tuple<int32_t, services::ActivationFrame, BinaryProactiveEviction>;
    return s.execute_runtime_timed(
        "binary-restore-prefill-decode", [in = std::move(in)](RuntimeState& rt) -> Result<Out> {
            auto hint = output_payload_hint(rt, 1, in.has_downstream);
            if (!hint) return std::unexpected(stage_error(hint.error()));
            if (in.chat_metadata) {
                const auto sampling =
                    services::runtime_sampling_config(in.sampling, rt.context_length());
                if (auto problem = services::check_chat_metadata_grammar(*in.chat_metadata))
                    return std::unexpected(service_unavailable(*problem));
                auto session = rt.session(in.session_id);
                if (!session) return std::unexpected(stage_error(session.error()));
                auto ok = (*session)->configure_chat_sampling(
                    *in.chat_metadata,
                    static_cast<uint64_t>(std::max<int32_t>(in.prompt_token_count, 0)),
                    sampling ? &*sampling : nullptr);
                if (!ok) return std::unexpected(stage_error(ok.error()));
            }
            services::DecodeEvictionRequest request;
            request.enabled = true;
            auto eviction = services::evict_binary_resident_prefix_for_decode(
                rt, in.kv, in.session_id, request);
            if (!eviction) return std::unexpected(stage_error(eviction.error()));
            const std::vector<int32_t> token{in.token};
            auto executed = services::run_binary_stage_message(
                rt, in.session_id, in.decode_message, token,
                in.input_frame ? &*in.input_frame : nullptr,
                run_options(*hint, 1, in.sample_at_final_prefill, in.native_mtp_decode));
            if (!executed) return std::unexpected(stage_error(executed.error()));
            return Out(executed->first_token, std::move(executed->output), *eviction);
        });
}

Result<Unit> binary_prefix_rollback(const IterationScheduler& s, std::string session_id) {
    return s.execute_runtime("binary-prefix-rollback",
                             [id = std::move(session_id)](RuntimeState& rt) -> Result<Unit> {
                                 auto dropped = rt.drop_session_timed(id);
                                 if (!dropped) return std::unexpected(stage_error(dropped.error()));
                                 return Unit{};
                             });
}

Result<Unit> binary_generation_config(const IterationScheduler& s, std::string session_id,
                                      std::string metadata, int64_t prompt_token_count,
                                      std::optional<SamplingConfig> sampling) {
    return s.execute_runtime(
        "binary-generation-config",
        [id = std::move(session_id), metadata = std::move(metadata), prompt_token_count,
         sampling = std::move(sampling)](RuntimeState& rt) -> Result<Unit> {
            if (auto problem = services::check_chat_metadata_grammar(metadata))
                return std::unexpected(service_unavailable(*problem));
            auto session = rt.session(id);
            if (!session) return std::unexpected(stage_error(session.error()));
            auto ok = (*session)->configure_chat_sampling(
                metadata, static_cast<uint64_t>(std::max<int64_t>(prompt_token_count, 0)),
                sampling ? &*sampling : nullptr);
            if (!ok) return std::unexpected(stage_error(ok.error()));
            return Unit{};
        });
}

RuntimeReply<Unit> binary_session_trim(const IterationScheduler& s, std::string session_id,
                                       int64_t keep_tokens) {
    return s.execute_runtime_timed(
        "binary-session-trim",
        [id = std::move(session_id), keep_tokens](RuntimeState& rt) -> Result<Unit> {
            auto ok = rt.trim_session(id, static_cast<uint64_t>(std::max<int64_t>(keep_tokens, 0)));
            if (!ok) return std::unexpected(stage_error(ok.error()));
            return Unit{};
        });
}

RuntimeReply<Unit> binary_verify_retire(const IterationScheduler& s, std::string session_id,
                                        uint64_t position, uint64_t count) {
    return s.execute_runtime_timed(
        "binary-verify-retire",
        [id = std::move(session_id), position, count](RuntimeState& rt) -> Result<Unit> {
            auto ok = rt.retire_verify_checkpoint(id, position, count);
            if (!ok) return std::unexpected(stage_error(ok.error()));
            return Unit{};
        });
}

RuntimeReply<std::pair<std::optional<BinaryKvRecordResult>, services::RuntimeSessionDropStats>>
binary_session_stop(const IterationScheduler& s, services::StageConfig config,
                    std::string session_id, services::StageWireMessage stop_message,
                    std::optional<std::vector<int32_t>> prefill_tokens,
                    services::Telemetry telemetry, services::KvIntegration kv) {
    using Out = std::pair<std::optional<BinaryKvRecordResult>, services::RuntimeSessionDropStats>;
    return s.execute_runtime_timed(
        "binary-session-stop",
        [config = std::move(config), id = std::move(session_id), message = std::move(stop_message),
         tokens = std::move(prefill_tokens), telemetry = std::move(telemetry),
         kv = std::move(kv)](RuntimeState& rt) -> Result<Out> {
            std::optional<BinaryKvRecordResult> record;
            if (tokens)
                record = services::maybe_record_binary_full_prefill(config, rt, kv, telemetry, id,
                                                                    message, *tokens, 0);
            auto ended = rt.end_session_timed(id);
            if (!ended) return std::unexpected(stage_error(ended.error()));
            return Out(std::move(record), *ended);
        });
}

RuntimeReply<std::vector<std::string>> binary_orphan_cleanup(
    const IterationScheduler& s, services::StageConfig config, services::Telemetry telemetry,
    std::map<std::string, services::SessionLease> tracked,
    std::shared_ptr<services::SharedPrefillTokens> shared_prefill) {
    return s.execute_runtime_timed(
        "binary-orphan-cleanup",
        [config = std::move(config), telemetry = std::move(telemetry), tracked = std::move(tracked),
         shared = std::move(shared_prefill)](RuntimeState& rt) -> Result<std::vector<std::string>> {
            std::vector<std::string> failures;
            for (auto& [id, lease] : tracked) {
                auto reclaimed = services::reclaim_orphaned_session(shared, id, lease, rt);
                if (!reclaimed) {
                    failures.push_back(fmt::format("{}: {}", id, reclaimed.error().alternate()));
                    continue;
                }
                if (!*reclaimed) continue;
                services::Attributes a = services::lifecycle_attrs(config);
                a["rorov_avido.session_key"] = id;
                a["rorov_avido.session_reset"] = (*reclaimed)->session_reset;
                a["rorov_avido.lane_discarded"] = (*reclaimed)->lane_discarded;
                services::insert_runtime_session_stats(a, "rorov_avido.runtime_sessions_after",
                                                       (*reclaimed)->stats);
                telemetry.emit("stage.binary_session_orphan_reclaimed", std::move(a));
            }
            return failures;
        });
}

RuntimeReply<std::pair<DeferredDraft, services::StageReplyStats>> dflash_deferred_draft(
    const IterationScheduler& s, std::string session_id, services::StageStateHeader header) {
    using Out = std::pair<DeferredDraft, services::StageReplyStats>;
    return s.execute_runtime_timed(
        "dflash-deferred-draft",
        [id = std::move(session_id), header](RuntimeState& rt) -> Result<Out> {
            auto draft = services::run_deferred_dflash_draft(rt, id);
            DeferredDraft outcome = draft ? DeferredDraft(std::move(*draft))
                                          : DeferredDraft(std::unexpected(draft.error()));
            return Out(std::move(outcome), rt.dflash_reply_stats(id, header));
        });
}

}  // namespace corvel_serving::frontend::iteration_scheduler::operations
