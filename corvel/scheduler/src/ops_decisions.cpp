#include <corvel_serving/frontend/iteration_scheduler/operations/decisions.hpp>

#include <corvel_scheduler/services/text_generation.hpp>

namespace corvel_serving::frontend::iteration_scheduler::operations {

using services::openai_backend_error;

RuntimeReply<std::optional<services::StageModelReader>> decision_plan(const IterationScheduler& s) {
    return s.execute_runtime_timed(
        "decision-plan", [](RuntimeState& rt) -> Result<std::optional<services::StageModelReader>> {
            if (!services::supports_causal_readout(rt.model()))
                return std::optional<services::StageModelReader>();
            return std::optional<services::StageModelReader>(rt.reader());
        });
}

RuntimeReply<services::DecisionOutput> system_one_read(const IterationScheduler& s,
                                                       services::DecisionRequest request) {
    return s.execute_runtime_timed(
        "system-one-read",
        [request =
             std::move(request)](RuntimeState& rt) mutable -> Result<services::DecisionOutput> {
            auto out = rt.decide(std::move(request));
            if (!out) return std::unexpected(services::decision_error(out.error()));
            return std::move(*out);
        });
}

RuntimeReply<size_t> decision_prefix_restore(const IterationScheduler& s, std::string session_id,
                                             std::vector<services::PrefillKvIdentity> identities,
                                             std::vector<int32_t> prefix_tokens,
                                             services::KvIntegration kv) {
    return s.execute_runtime_timed(
        "decision-prefix-restore",
        [id = std::move(session_id), identities = std::move(identities),
         tokens = std::move(prefix_tokens),
         kv = std::move(kv)](RuntimeState& rt) -> Result<size_t> {
            auto rolled_back = [&](const services::RuntimeError& e) {
                return std::unexpected(
                    openai_backend_error(services::rollback_restore_failure(rt, id, e)));
            };
            rt.abandon_session_end_kv_exports(id);
            if (!kv) return size_t{0};
            auto exact = kv->restore_exact_state_inner(rt, id, identities, 0, true);
            if (!exact) return rolled_back(exact.error());
            if (*exact) return static_cast<size_t>((*exact)->restored_tokens);
            rt.abandon_session_end_kv_exports(id);
            auto resident = kv->restore_resident_prefix_inner(rt, id, identities, tokens);
            if (!resident) return rolled_back(resident.error());
            return *resident ? static_cast<size_t>((*resident)->restored_tokens) : size_t{0};
        });
}

RuntimeReply<Unit> decision_session_drop(const IterationScheduler& s, DecisionDrop which,
                                         std::string session_id) {
    return s.execute_runtime_timed(
        which == DecisionDrop::PrefixMiss ? "decision-prefix-miss" : "decision-session-drop",
        [id = std::move(session_id)](RuntimeState& rt) -> Result<Unit> {
            auto dropped = rt.drop_session_timed(id);
            if (!dropped) return std::unexpected(openai_backend_error(dropped.error()));
            return Unit{};
        });
}

Result<void> feature_exact_state_checkpoint(const IterationScheduler& s,
                                            std::shared_ptr<services::ExactStateRecorder> backend,
                                            services::InferenceGenerationIds ids,
                                            std::string session_id, std::vector<int32_t> tokens,
                                            std::string feature) {
    return s.execute_runtime_detached(
        "feature-exact-state-checkpoint",
        [backend = std::move(backend), ids, id = std::move(session_id), tokens = std::move(tokens),
         feature = std::move(feature)](RuntimeState& rt) -> Result<Unit> {
            if (backend)
                backend->record_exact_state_at_tokens(rt, id, ids, tokens, feature, false, 0);
            return Unit{};
        });
}

Result<void> complete_session_end_exports(const IterationScheduler& s, SessionEndExports which) {
    const std::string_view label =
        which == SessionEndExports::OpenAiEmbedded ? "openai-embedded-session-end-exports"
        : which == SessionEndExports::Embedded     ? "embedded-session-end-exports"
                                                   : "binary-session-end-exports";
    return s.execute_runtime_detached(label, [](RuntimeState& rt) -> Result<Unit> {
        rt.complete_parked_session_ends();
        return Unit{};
    });
}

}  // namespace corvel_serving::frontend::iteration_scheduler::operations
