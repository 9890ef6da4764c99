#include <corvel_serving/frontend/generation/hooks.hpp>
#include <corvel_serving/frontend/prompting.hpp>
#include <corvel_serving/frontend/util.hpp>

#include <algorithm>
#include <limits>
#include <span>
#include <variant>

namespace corvel_serving::frontend::generation {

namespace hooks = corvel_inference_api::hooks;

namespace {

constexpr uint64_t kMidGenerationMinTokens = 12;
constexpr uint64_t kMidGenerationSpacing = 32;
constexpr uint32_t kDriftEvents = 3;

uint32_t saturating_mul(uint32_t a, uint32_t b) {
    const uint64_t p = uint64_t{a} * b;
    return p > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                    : static_cast<uint32_t>(p);
}

bool drift_triggers(uint64_t generated, const GenerationHookState& state, const WindowSignal& w) {
    if (generated < kMidGenerationMinTokens || w.window_tokens == 0) return false;
    if (state.last_mid_generation
        && (generated > *state.last_mid_generation ? generated - *state.last_mid_generation : 0)
               < kMidGenerationSpacing)
        return false;
    return saturating_mul(w.ratio_count, 4) >= saturating_mul(w.window_tokens, 3)
           || w.event_count >= kDriftEvents;
}

}  // namespace

std::expected<std::optional<int32_t>, InferenceError> inject_hook_text_into_session(
    services::SharedRuntime& runtime, const std::string& session_id, const std::string& text) {
    auto tokens = prompting::tokenize_with_options(runtime, text, false);
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    if (tokens->empty()) return std::nullopt;
    if (tokens->size() > 1) {
        auto guard = services::lock_runtime(runtime);
        auto session = guard->session(session_id);
        if (!session) return std::unexpected(util::openai_backend_error(session.error()));
        const std::span<const int32_t> head(tokens->data(), tokens->size() - 1);
        if (auto r = (*session)->prefill_chunked(head); !r)
            return std::unexpected(util::openai_backend_error(r.error()));
        guard->add_session_tokens(session_id, head.size());
    }
    return tokens->back();
}

std::expected<std::optional<int32_t>, InferenceError> maybe_run_generation_hooks(
    const services::StageOpenAiBackend& backend, const std::string& session_id,
    std::optional<services::GenerationRequest>& hook_request,
    const std::optional<support::async::Handle>& runtime, uint64_t generated_tokens,
    GenerationHookState& state, const std::optional<FirstTokenSignal>& first_token,
    const std::optional<WindowSignal>& window) {
    if (!backend.hooks || !runtime || !hook_request
        || !hooks::chat_corvel_hooks_enabled(*hook_request))
        return std::nullopt;
    const auto& policy = *backend.hooks;

    if (!state.after_prefill_done) {
        state.after_prefill_done = true;
        if (first_token) {
            // The policy's calls block this (blocking-pool) thread until it answers.
            auto outcome = policy.after_prefill(*hook_request, double{first_token->entropy},
                                                double{first_token->margin});
            if (!outcome) return std::unexpected(std::move(outcome.error()));
            hooks::apply_chat_hook_outcome(*hook_request, *outcome);
            if (auto text = parsing::hook_injected_text(*outcome))
                return inject_hook_text_into_session(*backend.runtime, session_id, *text);
        }
    }

    if (!window || !drift_triggers(generated_tokens, state, *window)) return std::nullopt;
    // The window's four statistics in their order, then its two counts.
    hooks::MidGenerationSignal signal;
    signal.generated_tokens =
        std::min<uint64_t>(generated_tokens, std::numeric_limits<int64_t>::max());
    signal.mean_entropy = double{window->statistics[0]};
    signal.recent_entropy = double{window->statistics[1]};
    signal.mean_margin = double{window->statistics[2]};
    signal.recent_margin = double{window->statistics[3]};
    signal.window_tokens = window->window_tokens;
    signal.high_entropy_tokens = window->ratio_count;
    signal.low_margin_tokens = window->event_count;
    auto outcome = policy.mid_generation(*hook_request, signal);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    state.last_mid_generation = generated_tokens;
    hooks::apply_chat_hook_outcome(*hook_request, *outcome);
    if (auto text = parsing::hook_injected_text(*outcome))
        return inject_hook_text_into_session(*backend.runtime, session_id, *text);
    return std::nullopt;
}

}  // namespace corvel_serving::frontend::generation
