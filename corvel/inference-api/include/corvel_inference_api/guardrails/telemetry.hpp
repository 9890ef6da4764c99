// Where guarded backends report what they decided and how each guarded reply ended. Labels:
// contract "structured" / "tools" / none; decision "eligible", "bypassed", "unsupported",
// "rejected"; reason "disabled", "streaming", "no_contract", "unsupported_surface",
// "reserved_collision", "mixed_tools_structured", "after_tool_result" or none; outcome
// "pass_through", "valid", "retried", "failed", "metrics_only_failure"; attempt "1", "2",
// "3_plus" or none. Shared by every request; implementations must accept concurrent calls.
#pragma once

#include <optional>
#include <string_view>

#include "corvel_guardrails/policy.hpp"

namespace corvel_inference_api::guardrails {

using corvel_guardrails::policy::GuardrailMode;

class GuardrailTelemetrySink {
  public:
    virtual ~GuardrailTelemetrySink() = default;
    virtual void record_decision(GuardrailMode mode, std::optional<std::string_view> contract,
                                 std::string_view decision,
                                 std::optional<std::string_view> reason) = 0;
    virtual void record_outcome(GuardrailMode mode, std::optional<std::string_view> contract,
                                std::string_view outcome,
                                std::optional<std::string_view> attempt) = 0;
};

}  // namespace corvel_inference_api::guardrails
