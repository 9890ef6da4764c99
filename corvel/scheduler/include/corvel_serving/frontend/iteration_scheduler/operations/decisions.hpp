// Runtime operations of decisions, exact-state records and parked session ends.
#pragma once

#include <corvel_serving/frontend/iteration_scheduler/scheduler.hpp>

#include <corvel_scheduler/services/kv_cache.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvel_serving::frontend::iteration_scheduler::operations {

// "decision-plan": a reader of the model when it can produce causal readouts.
RuntimeReply<std::optional<services::StageModelReader>> decision_plan(const IterationScheduler& s);
// "system-one-read"
RuntimeReply<services::DecisionOutput> system_one_read(const IterationScheduler& s,
                                                       services::DecisionRequest request);
// "decision-prefix-restore": exact state first, then the resident prefix; 0 on a miss.
RuntimeReply<size_t> decision_prefix_restore(const IterationScheduler& s, std::string session_id,
                                             std::vector<services::PrefillKvIdentity> identities,
                                             std::vector<int32_t> prefix_tokens,
                                             services::KvIntegration kv);
// "decision-prefix-miss" and "decision-session-drop": drop the session.
enum class DecisionDrop : uint8_t { PrefixMiss, SessionDrop };
RuntimeReply<Unit> decision_session_drop(const IterationScheduler& s, DecisionDrop which,
                                         std::string session_id);
// "feature-exact-state-checkpoint" (detached)
Result<void> feature_exact_state_checkpoint(const IterationScheduler& s,
                                            std::shared_ptr<services::ExactStateRecorder> backend,
                                            services::InferenceGenerationIds ids,
                                            std::string session_id, std::vector<int32_t> tokens,
                                            std::string feature);
// "openai-embedded-session-end-exports", "embedded-session-end-exports",
// "binary-session-end-exports" (detached): complete the runtime's parked session ends.
enum class SessionEndExports : uint8_t { OpenAiEmbedded, Embedded, BinaryStage };
Result<void> complete_session_end_exports(const IterationScheduler& s, SessionEndExports which);

}  // namespace corvel_serving::frontend::iteration_scheduler::operations
