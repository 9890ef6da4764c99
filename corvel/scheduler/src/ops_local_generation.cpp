#include <corvel_serving/frontend/iteration_scheduler/operations/local_generation.hpp>

#include "ops_common.hpp"

namespace corvel_serving::frontend::iteration_scheduler::operations {

using services::openai_backend_error;

RuntimeReply<std::vector<TokenLogprobs>> take_token_logprobs(const IterationScheduler& s,
                                                             std::string session_id) {
    return s.execute_runtime_timed(
        "take-token-logprobs",
        [id = std::move(session_id)](RuntimeState& rt) -> Result<std::vector<TokenLogprobs>> {
            auto session = rt.session(id);
            if (!session) return std::unexpected(openai_backend_error(session.error()));
            return backend((*session)->take_token_logprobs());
        });
}

RuntimeReply<std::optional<services::DFlashProposal>> dflash_propose(const IterationScheduler& s,
                                                                     std::string session_id,
                                                                     int32_t token,
                                                                     uint32_t count) {
    return s.execute_runtime_timed(
        "dflash-propose",
        [id = std::move(session_id), token,
         count](RuntimeState& rt) -> Result<std::optional<services::DFlashProposal>> {
            return backend(rt.dflash_propose(id, token, count));
        });
}

RuntimeReply<RuntimeSessionStats> prefill_stats(const IterationScheduler& s,
                                                PrefillStatsPoint point) {
    return s.execute_runtime_timed(
        point == PrefillStatsPoint::Before ? "feature-prefill-stats-before"
                                           : "feature-prefill-stats-after",
        [](RuntimeState& rt) -> Result<RuntimeSessionStats> { return rt.session_stats(); });
}

RuntimeReply<uint32_t> batch_size_admission(const IterationScheduler& s, BatchSizeAdmission which,
                                            std::string session_id) {
    const std::string_view label =
        which == BatchSizeAdmission::FeaturePrefill   ? "feature-prefill-admission"
        : which == BatchSizeAdmission::LinearProposal ? "linear-proposal-admission"
                                                      : "dflash-admission";
    return s.execute_runtime_timed(
        label, [id = std::move(session_id)](RuntimeState& rt) -> Result<uint32_t> {
            auto session = rt.session(id);
            if (!session) return std::unexpected(openai_backend_error(session.error()));
            return backend((*session)->batch_size());
        });
}

RuntimeReply<std::pair<int32_t, std::optional<services::NativeMtpDraft>>> native_mtp_decode(
    const IterationScheduler& s, std::string session_id, int32_t token,
    std::optional<SamplingConfig> sampling, size_t draft_limit) {
    using Out = std::pair<int32_t, std::optional<services::NativeMtpDraft>>;
    return s.execute_runtime_timed(
        "native-mtp-decode",
        [id = std::move(session_id), token, sampling = std::move(sampling),
         draft_limit](RuntimeState& rt) -> Result<Out> {
            auto session = rt.session(id);
            if (!session) return std::unexpected(openai_backend_error(session.error()));
            auto out = (*session)->decode_step_sampled_mtp(token, sampling ? &*sampling : nullptr,
                                                           draft_limit);
            if (!out) return std::unexpected(openai_backend_error(out.error()));
            rt.add_session_tokens(id, 1);
            return std::move(*out);
        });
}

namespace {
std::optional<TokenSignal> last_signal(RuntimeState& rt, const std::string& id) {
    auto session = rt.session(id);
    if (!session) return std::nullopt;
    auto signal = (*session)->last_token_signal();
    if (!signal) return std::nullopt;
    return *signal;
}
std::optional<GenerationSignalWindow> signal_window(RuntimeState& rt, const std::string& id,
                                                    uint32_t window) {
    auto session = rt.session(id);
    if (!session) return std::nullopt;
    auto w = (*session)->signal_window(window);
    if (!w) return std::nullopt;
    return *w;
}
}  // namespace

RuntimeReply<HookSignals> generation_hook_signals(const IterationScheduler& s,
                                                  std::string session_id, uint32_t window) {
    return s.execute_runtime_timed(
        "generation-hook-signals",
        [id = std::move(session_id), window](RuntimeState& rt) -> Result<HookSignals> {
            auto before = rt.session_stats();
            auto signal = last_signal(rt, id);
            auto w = signal_window(rt, id, window);
            return HookSignals(before, signal, w, rt.session_stats());
        });
}

RuntimeReply<MediaPrefillOutcome> embedded_media_prefill(const IterationScheduler& s,
                                                         std::string session_id, std::string prompt,
                                                         std::vector<services::MediaItem> media) {
    return s.execute_runtime_timed(
        "embedded-media-prefill",
        [id = std::move(session_id), prompt = std::move(prompt),
         media = std::move(media)](RuntimeState& rt) -> Result<MediaPrefillOutcome> {
            if (!rt.has_multimodal_projector())
                return std::unexpected(
                    invalid_value("multimodal request requires a configured projector"));
            auto before = rt.session_stats();
            auto frame = rt.prefill_media_frame(id, prompt, media);
            if (!frame) return std::unexpected(services::openai_media_error(frame.error()));
            return MediaPrefillOutcome(std::move(*frame), before, rt.session_stats());
        });
}

RuntimeReply<RuntimeSessionDropStats> openai_embedded_session_stop(const IterationScheduler& s,
                                                                   std::string session_id) {
    return s.execute_runtime_timed(
        "openai-embedded-session-stop",
        [id = std::move(session_id)](RuntimeState& rt) -> Result<RuntimeSessionDropStats> {
            return backend(rt.end_session_timed(id));
        });
}

RuntimeReply<RuntimeSessionDropStats> local_session_drop(const IterationScheduler& s,
                                                         std::string session_id) {
    return s.execute_runtime_timed(
        "local-session-drop",
        [id = std::move(session_id)](RuntimeState& rt) -> Result<RuntimeSessionDropStats> {
            return backend(rt.drop_session_timed(id));
        });
}

RuntimeReply<Unit> feature_chat_sampling(const IterationScheduler& s, std::string session_id,
                                         std::string metadata, uint64_t prompt_tokens,
                                         std::optional<SamplingConfig> sampling) {
    return s.execute_runtime_timed(
        "feature-chat-sampling",
        [id = std::move(session_id), metadata = std::move(metadata), prompt_tokens,
         sampling = std::move(sampling)](RuntimeState& rt) -> Result<Unit> {
            if (auto problem = services::check_chat_metadata_grammar(metadata))
                return std::unexpected(service_unavailable(*problem));
            auto session = rt.session(id);
            if (!session) return std::unexpected(openai_backend_error(session.error()));
            auto ok = (*session)->configure_chat_sampling(metadata, prompt_tokens,
                                                          sampling ? &*sampling : nullptr);
            if (!ok) return std::unexpected(openai_backend_error(ok.error()));
            return Unit{};
        });
}

}  // namespace corvel_serving::frontend::iteration_scheduler::operations
