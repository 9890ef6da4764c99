// The guardrail engine's request half: whether a non-streamed chat completion is guarded, and
// the guarded request sent to the model in its place (reserved tools appended, structured-output
// fields moved into a tool, implicit thinking switched off). Made for one request from one
// policy snapshot.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvel_guardrails/policy.hpp"
#include "corvel_inference_api/generation/response.hpp"
#include "corvel_inference_api/guardrails/errors.hpp"
#include "corvel_inference_api/guardrails/request_contract.hpp"

namespace corvel_inference_api::guardrails {

using corvel_guardrails::policy::GuardrailMode;
using corvel_guardrails::policy::GuardrailPolicy;
using generation::request::GenerationRequest;

struct GuardrailRequestState {
    GuardrailRequestContract contract;
    std::string model;
    bool stream = false;
    bool after_tool_result = false;  // the last message's role is exactly "tool"
    GuardrailMode mode = GuardrailMode::disabled;
    corvel_guardrails::request_contract::ZaraVodiruvavi zara_vodiruvavi{};
};

enum class GuardrailBypassReason : std::uint8_t {
    Disabled,
    Streaming,
    NoContract,
    UnsupportedSurface,
    ReservedCollision,
    MixedToolsStructured,
    AfterToolResult,
};
std::string_view reason_label(GuardrailBypassReason reason);

namespace outcome {
struct Bypass {
    GuardrailBypassReason reason;
};
struct Reject {
    GuardrailErrorKind kind;
};
struct Eligible {
    GenerationRequest request;  // the guarded request
};
}  // namespace outcome
using GuardrailRequestOutcome = std::variant<outcome::Bypass, outcome::Reject, outcome::Eligible>;

// "eligible", "bypassed", "unsupported" or "rejected", and the reason label (none when eligible).
std::string_view decision_label(const GuardrailRequestOutcome& outcome);
std::optional<std::string_view> decision_reason_label(const GuardrailRequestOutcome& outcome);

struct PreparedGuardrailRequest {
    GuardrailRequestState state;
    GuardrailRequestOutcome outcome;
};

class GuardrailEngine {
  public:
    explicit GuardrailEngine(GuardrailPolicy policy) : policy_(std::move(policy)) {}
    [[nodiscard]] PreparedGuardrailRequest prepare_request(const GenerationRequest& request) const;
    [[nodiscard]] const GuardrailPolicy& policy() const { return policy_; }

  private:
    GuardrailPolicy policy_;
};

// Switches reasoning off in `guarded` unless the client said anything about reasoning.
void suppress_implicit_thinking(const GenerationRequest& client, GenerationRequest& guarded);

}  // namespace corvel_inference_api::guardrails

namespace corvel_inference_api::guardrails {

// ---- Reply classification -------------------------------------------------------------------

// Kinds before `TextInsteadOfCall` are successes.
enum class GuardrailReplyKind : std::uint8_t {
    PlainText,
    ToolCalls,
    Respond,
    Structured,
    TextInsteadOfCall,
    ToolNotAllowed,
    InvalidToolArguments,
    InvalidStructuredArguments,
    MixedOutput,
    ToolCallsDisabled,
    TooManyToolCalls,
    Empty,
};
inline bool is_success(GuardrailReplyKind kind) {
    return kind < GuardrailReplyKind::TextInsteadOfCall;
}

struct ClassifiedGuardrailResponse {
    std::optional<std::string> text;
    std::optional<std::string> respond_message;
    std::optional<support::json::Value> tool_calls;
    std::optional<support::json::Value> structured_payload;
    std::optional<common::FinishReason> finish_reason;
    GuardrailReplyKind kind = GuardrailReplyKind::Empty;
};

struct ParsedToolCall {
    std::string name;
    support::json::Object arguments;
};

// {"id": "call_guardrail_{i}", "type": "function", "function": {"name", "arguments" (compact)}}
std::vector<support::json::Value> normalized_tool_calls(const std::vector<ParsedToolCall>& calls);

// Whether the model's reply to an eligible request satisfies its contract, and what the client
// receives if it does.
ClassifiedGuardrailResponse classify_response(
    const PreparedGuardrailRequest& prepared,
    const generation::response::GenerationResponse& reply);

}  // namespace corvel_inference_api::guardrails
