// The guardrail policy and the one shared handle through which serving, the node's runtime
// control and every guarded backend see it. Only the mode changes after creation; each guarded
// request works on the snapshot it took when it started.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace corvel_guardrails::policy {

enum class GuardrailMode : std::uint8_t { disabled, metrics, enforce };
enum class RetryExhaustion : std::uint8_t { error, pass_last_text };
enum class SmallModelPolicy : std::uint8_t { small_models_only, all };

std::string_view label(GuardrailMode mode);
std::string_view label(RetryExhaustion exhaustion);
std::string_view label(SmallModelPolicy policy);

struct GuardrailPolicy {
    std::string reserved_tool_prefix = "_vuvi_";
    float small_param_threshold_b = 9.0f;
    RetryExhaustion retry_exhaustion = RetryExhaustion::error;
    SmallModelPolicy small_model_policy = SmallModelPolicy::small_models_only;
    GuardrailMode mode = GuardrailMode::disabled;
    std::uint8_t max_tool_retries = 1;
    std::uint8_t max_structured_retries = 2;
    bool operator==(const GuardrailPolicy&) const = default;
};

class GuardrailPolicyHandle {
  public:
    GuardrailPolicyHandle();  // the default policy
    explicit GuardrailPolicyHandle(GuardrailPolicy policy);

    void set_mode(GuardrailMode mode) const;
    [[nodiscard]] GuardrailPolicy snapshot() const;

  private:
    struct Shared {
        mutable std::shared_mutex lock;
        GuardrailPolicy policy;
    };
    std::shared_ptr<Shared> shared_;
};

}  // namespace corvel_guardrails::policy
