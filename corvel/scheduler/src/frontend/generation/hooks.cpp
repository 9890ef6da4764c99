#include <corvel_serving/frontend/generation/hooks.hpp>
#include <corvel_serving/frontend/prompting.hpp>
#include <corvel_serving/frontend/util.hpp>

#include <algorithm>
#include <limits>
#include <span>
#include <variant>

namespace corvel_serving::frontend::generation {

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

// Blocks this (blocking-pool) thread on the policy's answer.
services::HookResult wait_for(const support::async::Handle& runtime,
                              support::async::Task<services::HookResult> task) {
    auto handle = runtime.spawn(std::move(task));
    auto joined = handle.blocking_join();
    if (!joined) {
        return std::unexpected(InferenceError::from_kind(
            502, corvel_inference_api::errors::InferenceErrorKind::ServiceUnavailable,
            "generation hook task failed: " + joined.error().message));
    }
    return std::move(*joined);
}

}  // namespace

std::optional<std::string> parsing::hook_injected_text(const services::ChatHookOutcome& outcome) {
    std::string text;
    for (const auto& action : outcome.actions)
        if (const auto* inject = std::get_if<services::InjectText>(&action)) text += inject->text;
    if (text.empty()) return std::nullopt;
    return text;
}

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
        || !services::chat_corvel_hooks_enabled(*hook_request))
        return std::nullopt;
    auto& policy = *backend.hooks;

    if (!state.after_prefill_done) {
        state.after_prefill_done = true;
        if (first_token) {
            auto outcome =
                wait_for(*runtime, policy.after_prefill(*hook_request, double{first_token->entropy},
                                                        double{first_token->margin}));
            if (!outcome) return std::unexpected(std::move(outcome.error()));
            services::apply_chat_hook_outcome(*hook_request, *outcome);
            if (auto text = parsing::hook_injected_text(*outcome))
                return inject_hook_text_into_session(*backend.runtime, session_id, *text);
        }
    }

    if (!window || !drift_triggers(generated_tokens, state, *window)) return std::nullopt;
    services::HookWindowRecord record;
    record.generated_tokens = static_cast<int64_t>(
        std::min<uint64_t>(generated_tokens, std::numeric_limits<int64_t>::max()));
    for (size_t i = 0; i < 4; ++i)
        record.statistics[i] = double{window->statistics[i]};
    record.window_tokens = window->window_tokens;
    record.ratio_count = window->ratio_count;
    record.event_count = window->event_count;
    auto outcome = wait_for(*runtime, policy.mid_generation(*hook_request, record));
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    state.last_mid_generation = generated_tokens;
    services::apply_chat_hook_outcome(*hook_request, *outcome);
    if (auto text = parsing::hook_injected_text(*outcome))
        return inject_hook_text_into_session(*backend.runtime, session_id, *text);
    return std::nullopt;
}

}  // namespace corvel_serving::frontend::generation
