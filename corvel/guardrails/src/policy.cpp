#include "corvel_guardrails/policy.hpp"

#include <mutex>

namespace corvel_guardrails::policy {

std::string_view label(GuardrailMode mode) {
    switch (mode) {
        case GuardrailMode::disabled:
            return "disabled";
        case GuardrailMode::metrics:
            return "metrics";
        case GuardrailMode::enforce:
            return "enforce";
    }
    return "disabled";
}

std::string_view label(RetryExhaustion exhaustion) {
    return exhaustion == RetryExhaustion::pass_last_text ? "pass_last_text" : "error";
}

std::string_view label(SmallModelPolicy policy) {
    return policy == SmallModelPolicy::all ? "all" : "small_models_only";
}

GuardrailPolicyHandle::GuardrailPolicyHandle() : GuardrailPolicyHandle(GuardrailPolicy{}) {}

GuardrailPolicyHandle::GuardrailPolicyHandle(GuardrailPolicy policy)
    : shared_(std::make_shared<Shared>()) {
    shared_->policy = std::move(policy);
}

void GuardrailPolicyHandle::set_mode(GuardrailMode mode) const {
    std::unique_lock g(shared_->lock);
    shared_->policy.mode = mode;
}

GuardrailPolicy GuardrailPolicyHandle::snapshot() const {
    std::shared_lock g(shared_->lock);
    return shared_->policy;
}

}  // namespace corvel_guardrails::policy
