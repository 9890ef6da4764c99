// Runtime operations of local generation: what the local decode loop and the text generation
// flow hand to the model's scheduler worker, one labelled operation per runtime step. Every
// operation is timed; its body runs on the worker under the runtime lock.
#pragma once

#include <corvel_serving/frontend/iteration_scheduler/scheduler.hpp>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace corvel_serving::frontend::iteration_scheduler::operations {

using corvel_runtime::session::GenerationSignalWindow;
using corvel_runtime::session::TokenLogprobs;
using corvel_runtime::session::TokenSignal;
using services::RuntimeSessionDropStats;
using services::RuntimeSessionStats;

// "take-token-logprobs"
RuntimeReply<std::vector<TokenLogprobs>> take_token_logprobs(const IterationScheduler& s,
                                                             std::string session_id);
// "dflash-propose": absent when the session has no draft model attached.
RuntimeReply<std::optional<services::DFlashProposal>> dflash_propose(const IterationScheduler& s,
                                                                     std::string session_id,
                                                                     int32_t token, uint32_t count);
// "feature-prefill-stats-before" / "feature-prefill-stats-after"
enum class PrefillStatsPoint : uint8_t { Before, After };
RuntimeReply<RuntimeSessionStats> prefill_stats(const IterationScheduler& s,
                                                PrefillStatsPoint point);
// "feature-prefill-admission", "linear-proposal-admission", "dflash-admission": the session's
// native batch size, opening the session when it is not open.
enum class BatchSizeAdmission : uint8_t { FeaturePrefill, LinearProposal, DFlash };
RuntimeReply<uint32_t> batch_size_admission(const IterationScheduler& s, BatchSizeAdmission which,
                                            std::string session_id);
// "native-mtp-decode": one token counted, only after a successful step.
RuntimeReply<std::pair<int32_t, std::optional<services::NativeMtpDraft>>> native_mtp_decode(
    const IterationScheduler& s, std::string session_id, int32_t token,
    std::optional<SamplingConfig> sampling, size_t draft_limit);
// "generation-hook-signals": failed signal reads give absent values, never an error.
using HookSignals = std::tuple<RuntimeSessionStats, std::optional<TokenSignal>,
                               std::optional<GenerationSignalWindow>, RuntimeSessionStats>;
RuntimeReply<HookSignals> generation_hook_signals(const IterationScheduler& s,
                                                  std::string session_id, uint32_t window);
// "embedded-media-prefill"
using MediaPrefillOutcome =
    std::tuple<services::MediaPrefillFrame, RuntimeSessionStats, RuntimeSessionStats>;
RuntimeReply<MediaPrefillOutcome> embedded_media_prefill(const IterationScheduler& s,
                                                         std::string session_id, std::string prompt,
                                                         std::vector<services::MediaItem> media);
// "openai-embedded-session-stop": the ordinary end, exports parked.
RuntimeReply<RuntimeSessionDropStats> openai_embedded_session_stop(const IterationScheduler& s,
                                                                   std::string session_id);
// "local-session-drop"
RuntimeReply<RuntimeSessionDropStats> local_session_drop(const IterationScheduler& s,
                                                         std::string session_id);
// "feature-chat-sampling": the metadata is checked before the session is looked up.
RuntimeReply<Unit> feature_chat_sampling(const IterationScheduler& s, std::string session_id,
                                         std::string metadata, uint64_t prompt_tokens,
                                         std::optional<SamplingConfig> sampling);

}  // namespace corvel_serving::frontend::iteration_scheduler::operations
