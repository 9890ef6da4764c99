// Runtime operations of multimodal generation on an unsplit model: the media prefill through
// the projector, a proactive eviction, and token-by-token decoding with signals.
#pragma once

#include <corvel_serving/frontend/iteration_scheduler/scheduler.hpp>

#include <corvel_scheduler/services/kv_cache.hpp>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace corvel_serving::frontend::iteration_scheduler::operations {

template <class First>
using WithSignals = std::tuple<First, std::optional<corvel_runtime::session::TokenSignal>,
                               std::optional<corvel_runtime::session::GenerationSignalWindow>,
                               services::RuntimeSessionStats, services::RuntimeSessionStats>;

// "openai-media-prefill"
RuntimeReply<WithSignals<services::MediaPrefill>> openai_media_prefill(
    const IterationScheduler& s, std::string session_id, std::string prompt,
    std::vector<services::MediaItem> media, SamplingConfig sampling, uint32_t signal_window);
// "openai-proactive-eviction" (plain)
Result<services::ResidentPrefixEviction> openai_proactive_eviction(const IterationScheduler& s,
                                                                   std::string session_id,
                                                                   services::KvIntegration kv);
// "openai-media-decode": exactly one token counted after a successful step.
RuntimeReply<WithSignals<int32_t>> openai_media_decode(const IterationScheduler& s,
                                                       std::string session_id,
                                                       SamplingConfig sampling, int32_t token,
                                                       uint32_t signal_window);

}  // namespace corvel_serving::frontend::iteration_scheduler::operations
