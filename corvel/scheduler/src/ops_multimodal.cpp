#include <corvel_serving/frontend/iteration_scheduler/operations/multimodal.hpp>

#include <corvel_scheduler/services/text_generation.hpp>

namespace corvel_serving::frontend::iteration_scheduler::operations {

using services::openai_backend_error;

namespace {
template <class First>
WithSignals<First> with_signals(RuntimeState& rt, const std::string& id, First first,
                                services::RuntimeSessionStats before, uint32_t window) {
    std::optional<corvel_runtime::session::TokenSignal> signal;
    if (auto s = rt.session(id); s)
        if (auto v = (*s)->last_token_signal(); v) signal = *v;
    std::optional<corvel_runtime::session::GenerationSignalWindow> w;
    if (auto s = rt.session(id); s)
        if (auto v = (*s)->signal_window(window); v) w = *v;
    return WithSignals<First>(std::move(first), signal, w, before, rt.session_stats());
}
}  // namespace

RuntimeReply<WithSignals<services::MediaPrefill>> openai_media_prefill(
    const IterationScheduler& s, std::string session_id, std::string prompt,
    std::vector<services::MediaItem> media, SamplingConfig sampling, uint32_t signal_window) {
    using Out = WithSignals<services::MediaPrefill>;
    return s.execute_runtime_timed(
        "openai-media-prefill",
        [id = std::move(session_id), prompt = std::move(prompt), media = std::move(media),
         sampling = std::move(sampling), signal_window](RuntimeState& rt) -> Result<Out> {
            if (!rt.has_multimodal_projector())
                return std::unexpected(
                    invalid_value("multimodal request requires a configured projector"));
            auto before = rt.session_stats();
            auto prefill =
                rt.prefill_media(id, prompt, media, sampling.enabled ? &sampling : nullptr);
            if (!prefill) return std::unexpected(services::openai_media_error(prefill.error()));
            return with_signals(rt, id, std::move(*prefill), before, signal_window);
        });
}

Result<services::ResidentPrefixEviction> openai_proactive_eviction(const IterationScheduler& s,
                                                                   std::string session_id,
                                                                   services::KvIntegration kv) {
    return s.execute_runtime("openai-proactive-eviction",
                             [id = std::move(session_id), kv = std::move(kv)](
                                 RuntimeState& rt) -> Result<services::ResidentPrefixEviction> {
                                 if (!kv) return services::ResidentPrefixEviction{};
                                 auto evicted = kv->evict_resident_prefix_for_decode_batch(rt, id);
                                 if (!evicted)
                                     return std::unexpected(openai_backend_error(evicted.error()));
                                 return *evicted;
                             });
}

RuntimeReply<WithSignals<int32_t>> openai_media_decode(const IterationScheduler& s,
                                                       std::string session_id,
                                                       SamplingConfig sampling, int32_t token,
                                                       uint32_t signal_window) {
    using Out = WithSignals<int32_t>;
    return s.execute_runtime_timed(
        "openai-media-decode",
        [id = std::move(session_id), sampling = std::move(sampling), token,
         signal_window](RuntimeState& rt) -> Result<Out> {
            auto before = rt.session_stats();
            auto session = rt.session(id);
            if (!session) return std::unexpected(openai_backend_error(session.error()));
            auto next =
                (*session)->decode_step_sampled(token, sampling.enabled ? &sampling : nullptr);
            if (!next) return std::unexpected(openai_backend_error(next.error()));
            rt.add_session_tokens(id, 1);
            return with_signals(rt, id, *next, before, signal_window);
        });
}

}  // namespace corvel_serving::frontend::iteration_scheduler::operations
