#include "corvel_inference_api/composite_hooks.hpp"

namespace corvel_inference_api::composite_hooks {

using hooks::ChatHookOutcome;
using hooks::GenerationRequest;

std::shared_ptr<CompositeOpenAiHookPolicy> CompositeOpenAiHookPolicy::create(
    std::vector<std::shared_ptr<const InferenceHookPolicy>> members) {
    return std::make_shared<CompositeOpenAiHookPolicy>(std::move(members));
}

CompositeOpenAiHookPolicy::CompositeOpenAiHookPolicy(
    std::vector<std::shared_ptr<const InferenceHookPolicy>> members)
    : members_(std::move(members)) {}

bool CompositeOpenAiHookPolicy::requires_exchange_lifecycle() const {
    for (const auto& m : members_)
        if (m->requires_exchange_lifecycle()) return true;
    return false;
}

bool CompositeOpenAiHookPolicy::observes_dispatched_request() const {
    for (const auto& m : members_)
        if (m->observes_dispatched_request()) return true;
    return false;
}

std::shared_ptr<http_exchange::HttpExchangePolicy> CompositeOpenAiHookPolicy::http_exchange_policy()
    const {
    for (const auto& m : members_)
        if (auto policy = m->http_exchange_policy()) return policy;
    return nullptr;
}

errors::Result<void> CompositeOpenAiHookPolicy::admit_effective_chat_completion(
    const GenerationRequest& request, const hooks::ChatExchangeRoute& route) const {
    for (const auto& m : members_)
        if (auto admitted = m->admit_effective_chat_completion(request, route); !admitted)
            return admitted;
    return {};
}

errors::Result<void> CompositeOpenAiHookPolicy::admit_effective_completion(
    const completions::CompletionRequest& request, std::string_view exchange_id) const {
    for (const auto& m : members_)
        if (auto admitted = m->admit_effective_completion(request, exchange_id); !admitted)
            return admitted;
    return {};
}

void CompositeOpenAiHookPolicy::on_completion_terminal(std::string_view exchange_id,
                                                       std::string_view outcome_label) const {
    for (const auto& m : members_)
        m->on_completion_terminal(exchange_id, outcome_label);
}

template <class Call>
errors::Result<ChatHookOutcome> CompositeOpenAiHookPolicy::chain(GenerationRequest& request,
                                                                 Call call) const {
    for (const auto& m : members_) {
        auto outcome = call(*m);
        if (!outcome) return outcome;
        hooks::apply_chat_hook_outcome(request, *outcome);
    }
    return ChatHookOutcome{};
}

errors::Result<ChatHookOutcome> CompositeOpenAiHookPolicy::before_chat_completion(
    GenerationRequest& request) const {
    return chain(request,
                 [&](const InferenceHookPolicy& m) { return m.before_chat_completion(request); });
}

errors::Result<ChatHookOutcome> CompositeOpenAiHookPolicy::after_prefill(GenerationRequest& request,
                                                                         double entropy,
                                                                         double margin) const {
    return chain(request, [&](const InferenceHookPolicy& m) {
        return m.after_prefill(request, entropy, margin);
    });
}

errors::Result<ChatHookOutcome> CompositeOpenAiHookPolicy::mid_generation(
    GenerationRequest& request, const hooks::MidGenerationSignal& signal) const {
    return chain(request, [&](const InferenceHookPolicy& m) {
        const hooks::MidGenerationSignal copy = signal;
        return m.mid_generation(request, copy);
    });
}

void CompositeOpenAiHookPolicy::on_effective_chat_completion(
    const GenerationRequest& request, const hooks::ChatExchangeRoute& route) const {
    for (const auto& m : members_)
        m->on_effective_chat_completion(request, route);
}

void CompositeOpenAiHookPolicy::on_chat_completion_terminal(
    const GenerationRequest& request, std::string_view exchange_id,
    const hooks::ChatTerminalOutcome& outcome) const {
    for (const auto& m : members_)
        m->on_chat_completion_terminal(request, exchange_id, outcome);
}

std::optional<hooks::CapsuleMarker> CompositeOpenAiHookPolicy::capsule_marker_for_response(
    const GenerationRequest& request, const hooks::GenerationResponse& response) const {
    for (const auto& m : members_)
        if (auto marker = m->capsule_marker_for_response(request, response)) return marker;
    return std::nullopt;
}

}  // namespace corvel_inference_api::composite_hooks
