// A backend wrapper that holds a served model's non-streamed chat completions to their tool-call
// or structured-output contract: the guarded request goes to the wrapped backend, each reply is
// classified, a failing one is retried with a corrective nudge until the attempt budget is
// spent, and a passing one is rewritten into what the client asked for. Every other operation
// (streamed chat included) passes straight through.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "corvel_guardrails/policy.hpp"
#include "corvel_inference_api/forwarding_backend.hpp"
#include "corvel_inference_api/guardrails/engine.hpp"
#include "corvel_inference_api/guardrails/telemetry.hpp"

namespace corvel_inference_api::guardrails {

using corvel_guardrails::policy::GuardrailPolicyHandle;

namespace retry {
using generation::response::GenerationResponse;
// The client's response for a success kind; none for a failure.
std::optional<GenerationResponse> sanitize_success_response(
    const GuardrailPolicy& policy, const GenerationResponse& reply,
    const ClassifiedGuardrailResponse& classified);
// Only the first choice changes: content, tool calls and finish reason.
GenerationResponse rewrite_response(const GenerationResponse& reply, const GuardrailPolicy* policy,
                                    std::optional<std::string> text,
                                    std::optional<support::json::Value> tool_calls,
                                    std::optional<common::FinishReason> finish_reason);
// The text without thinking, trimmed; none when empty or when a word names a reserved tool.
std::optional<std::string> sanitized_text(std::string_view reserved_prefix, std::string_view text);
// "{failure}. {instruction} Do not add extra text.\n\n"
std::string retry_nudge(GuardrailReplyKind kind, const GuardrailRequestContract& contract);
// The guarded request again, with the nudge in front of the last user message.
GenerationRequest build_retry_request(const PreparedGuardrailRequest& prepared,
                                      std::uint8_t attempt,
                                      const ClassifiedGuardrailResponse& classified);
errors::Result<GenerationResponse> exhaustion_result(const GuardrailPolicy& policy,
                                                     const GenerationResponse& reply,
                                                     const ClassifiedGuardrailResponse& classified);
}  // namespace retry

class GuardedInferenceBackend final : public backend::ForwardingBackend {
  public:
    GuardedInferenceBackend(std::shared_ptr<backend::InferenceBackend> inner,
                            GuardrailPolicyHandle policy);
    GuardedInferenceBackend& with_telemetry(std::shared_ptr<GuardrailTelemetrySink> sink);

    errors::Result<backend::GenerationResponse> chat_completion_with_context(
        backend::GenerationRequest request, backend::InferenceRequestContext context) override;

  private:
    errors::Result<backend::GenerationResponse> guarded_chat_completion(
        backend::GenerationRequest request, backend::InferenceRequestContext context);

    GuardrailPolicyHandle policy_;
    std::shared_ptr<GuardrailTelemetrySink> telemetry_;
};

}  // namespace corvel_inference_api::guardrails
