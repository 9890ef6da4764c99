// Several hook policies acting as one: each operation asks the members in list order and
// combines their answers. The chat hooks apply each member's outcome to the request at once, so
// the next member sees it, and return an empty outcome.
#pragma once

#include <memory>
#include <vector>

#include "corvel_inference_api/hooks.hpp"

namespace corvel_inference_api::composite_hooks {

using hooks::InferenceHookPolicy;

class CompositeOpenAiHookPolicy final : public InferenceHookPolicy {
  public:
    static std::shared_ptr<CompositeOpenAiHookPolicy> create(
        std::vector<std::shared_ptr<const InferenceHookPolicy>> members);
    explicit CompositeOpenAiHookPolicy(
        std::vector<std::shared_ptr<const InferenceHookPolicy>> members);

    bool requires_exchange_lifecycle() const override;
    std::shared_ptr<http_exchange::HttpExchangePolicy> http_exchange_policy() const override;
    errors::Result<void> admit_effective_chat_completion(
        const hooks::GenerationRequest& request,
        const hooks::ChatExchangeRoute& route) const override;
    errors::Result<void> admit_effective_completion(const completions::CompletionRequest& request,
                                                    std::string_view exchange_id) const override;
    void on_completion_terminal(std::string_view exchange_id,
                                std::string_view outcome_label) const override;
    errors::Result<hooks::ChatHookOutcome> before_chat_completion(
        hooks::GenerationRequest& request) const override;
    errors::Result<hooks::ChatHookOutcome> after_prefill(hooks::GenerationRequest& request,
                                                         double entropy,
                                                         double margin) const override;
    errors::Result<hooks::ChatHookOutcome> mid_generation(
        hooks::GenerationRequest& request, const hooks::MidGenerationSignal& signal) const override;
    void on_effective_chat_completion(const hooks::GenerationRequest& request,
                                      const hooks::ChatExchangeRoute& route) const override;
    void on_chat_completion_terminal(const hooks::GenerationRequest& request,
                                     std::string_view exchange_id,
                                     const hooks::ChatTerminalOutcome& outcome) const override;
    std::optional<hooks::CapsuleMarker> capsule_marker_for_response(
        const hooks::GenerationRequest& request,
        const hooks::GenerationResponse& response) const override;
    bool observes_dispatched_request() const override;

  private:
    template <class Call>
    errors::Result<hooks::ChatHookOutcome> chain(hooks::GenerationRequest& request,
                                                 Call call) const;
    std::vector<std::shared_ptr<const InferenceHookPolicy>> members_;
};

}  // namespace corvel_inference_api::composite_hooks
