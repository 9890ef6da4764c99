#include "corvel_inference_api/guardrails/guarded_backend.hpp"

#include <algorithm>

#include "corvel_guardrails/content.hpp"
#include "corvel_guardrails/tools.hpp"
#include "corvel_inference_api/hooks.hpp"

namespace corvel_inference_api::guardrails {

namespace json = support::json;
namespace contract_ns = corvel_guardrails::request_contract;
using backend::InferenceRequestContext;
using K = GuardrailReplyKind;

namespace retry {

GenerationResponse rewrite_response(const GenerationResponse& reply, const GuardrailPolicy* policy,
                                    std::optional<std::string> text,
                                    std::optional<json::Value> tool_calls,
                                    std::optional<common::FinishReason> finish_reason) {
    GenerationResponse out = reply;
    if (out.choices.empty()) return out;
    auto& message = out.choices.front().message;
    if (text)
        message.content = std::move(text);
    else if (message.content && policy)
        message.content = sanitized_text(policy->reserved_tool_prefix, *message.content);
    else
        message.content.reset();
    message.tool_calls = std::move(tool_calls);
    out.choices.front().finish_reason = finish_reason;
    return out;
}

std::optional<std::string> sanitized_text(std::string_view reserved_prefix, std::string_view text) {
    std::string stripped = corvel_guardrails::content::strip_thinking_blocks(text);
    if (stripped.empty()) return std::nullopt;
    auto word_char = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
               || c == '_' || c == '-';
    };
    for (std::size_t i = 0; i < stripped.size();) {
        if (!word_char(stripped[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < stripped.size() && word_char(stripped[end]))
            ++end;
        if (corvel_guardrails::tools::is_reserved_tool_name(
                std::string_view(stripped).substr(i, end - i), reserved_prefix))
            return std::nullopt;
        i = end;
    }
    return stripped;
}

std::optional<GenerationResponse> sanitize_success_response(
    const GuardrailPolicy& policy, const GenerationResponse& reply,
    const ClassifiedGuardrailResponse& classified) {
    switch (classified.kind) {
        case K::PlainText:
            return rewrite_response(reply, &policy, classified.text, std::nullopt,
                                    classified.finish_reason);
        case K::ToolCalls:
            return rewrite_response(reply, nullptr, std::nullopt, classified.tool_calls,
                                    classified.finish_reason);
        case K::Respond:
            return rewrite_response(reply, nullptr, classified.respond_message, std::nullopt,
                                    common::FinishReason::Stop);
        case K::Structured: {
            std::optional<std::string> text;
            if (classified.structured_payload)
                text = json::to_string(*classified.structured_payload);
            return rewrite_response(reply, &policy, std::move(text), std::nullopt,
                                    common::FinishReason::Stop);
        }
        default:
            return std::nullopt;
    }
}

std::string retry_nudge(GuardrailReplyKind kind, const GuardrailRequestContract& contract) {
    std::string_view failure;
    switch (kind) {
        case K::TextInsteadOfCall:
            failure = "Your previous reply was plain text instead of a valid guarded call.";
            break;
        case K::ToolNotAllowed:
            failure = "Your previous reply used a tool name that was not allowed.";
            break;
        case K::InvalidToolArguments:
            failure = "Your previous reply used invalid JSON tool arguments.";
            break;
        case K::InvalidStructuredArguments:
            failure = "Your previous reply used invalid structured JSON arguments.";
            break;
        case K::MixedOutput:
            failure = "Your previous reply mixed terminal text with guarded tool output.";
            break;
        case K::ToolCallsDisabled:
            failure =
                "Your previous reply used a tool call even though tool calls were disabled for "
                "this turn.";
            break;
        case K::TooManyToolCalls:
            failure = "Your previous reply used more tool calls than allowed for this turn.";
            break;
        case K::Empty:
            failure = "Your previous reply was empty after hidden reasoning was stripped.";
            break;
        default:
            failure = "Your previous reply did not satisfy the guarded contract.";
            break;
    }
    std::string_view instruction;
    if (std::holds_alternative<contract_ns::tool_choice::None>(contract.tool_choice)
        && !contract.requests_structured_output())
        instruction = "Reply with normal assistant text and do not make a tool call.";
    else if (contract.requests_structured_output())
        instruction =
            "Reply with exactly one valid structured-output tool call whose JSON "
            "arguments satisfy the requested schema.";
    else
        instruction =
            "Reply with exactly one valid tool call using only the provided tools and "
            "valid JSON arguments.";
    return std::string(failure) + " " + std::string(instruction) + " Do not add extra text.\n\n";
}

GenerationRequest build_retry_request(const PreparedGuardrailRequest& prepared,
                                      std::uint8_t attempt,
                                      const ClassifiedGuardrailResponse& classified) {
    // Only eligible requests are retried; the guarded backend never calls this otherwise.
    const auto& eligible = std::get<outcome::Eligible>(prepared.outcome);
    GenerationRequest next = eligible.request;
    hooks::inject_text_into_chat_messages(next.messages,
                                          retry_nudge(classified.kind, prepared.state.contract));
    if (attempt != 0) next.prompt_cache_key.reset();
    return next;
}

errors::Result<GenerationResponse> exhaustion_result(
    const GuardrailPolicy& policy, const GenerationResponse& reply,
    const ClassifiedGuardrailResponse& classified) {
    if (policy.retry_exhaustion == corvel_guardrails::policy::RetryExhaustion::error)
        return std::unexpected(validation_failed_error());
    std::optional<std::string> text = classified.respond_message;
    if (!text && classified.text)
        text = sanitized_text(policy.reserved_tool_prefix, *classified.text);
    if (!text) return std::unexpected(validation_failed_error());
    return rewrite_response(reply, &policy, std::move(text), std::nullopt,
                            common::FinishReason::Stop);
}

}  // namespace retry

GuardedInferenceBackend::GuardedInferenceBackend(std::shared_ptr<backend::InferenceBackend> inner,
                                                 GuardrailPolicyHandle policy)
    : ForwardingBackend(std::move(inner)), policy_(std::move(policy)) {}

GuardedInferenceBackend& GuardedInferenceBackend::with_telemetry(
    std::shared_ptr<GuardrailTelemetrySink> sink) {
    telemetry_ = std::move(sink);
    return *this;
}

errors::Result<backend::GenerationResponse> GuardedInferenceBackend::guarded_chat_completion(
    backend::GenerationRequest request, InferenceRequestContext context) {
    const GuardrailPolicy policy = policy_.snapshot();
    const GuardrailEngine engine(policy);
    const PreparedGuardrailRequest prepared = engine.prepare_request(request);
    const auto mode = prepared.state.mode;
    const auto contract = prepared.state.contract.label();
    if (telemetry_)
        telemetry_->record_decision(mode, contract, decision_label(prepared.outcome),
                                    decision_reason_label(prepared.outcome));
    if (const auto* reject = std::get_if<outcome::Reject>(&prepared.outcome))
        return std::unexpected(guardrail_error(reject->kind));
    if (std::holds_alternative<outcome::Bypass>(prepared.outcome)) {
        if (telemetry_) telemetry_->record_outcome(mode, contract, "pass_through", std::nullopt);
        return inner().chat_completion_with_context(std::move(request), std::move(context));
    }
    if (mode == GuardrailMode::metrics) {
        auto reply = inner().chat_completion_with_context(std::move(request), std::move(context));
        if (!reply) return reply;
        auto classified = classify_response(prepared, *reply);
        if (telemetry_)
            telemetry_->record_outcome(
                mode, contract, is_success(classified.kind) ? "valid" : "metrics_only_failure",
                "1");
        return reply;
    }

    const bool structured = prepared.state.contract.requests_structured_output();
    const unsigned retries = structured ? policy.max_structured_retries : policy.max_tool_retries;
    const auto budget = static_cast<std::uint8_t>(std::min(retries + 1u, 255u));
    std::uint8_t failed = 0;
    GenerationRequest current = std::get<outcome::Eligible>(prepared.outcome).request;
    while (true) {
        auto reply = inner().chat_completion_with_context(current, context);
        if (!reply) return reply;
        auto classified = classify_response(prepared, *reply);
        const std::uint8_t n = failed == 255 ? 255 : static_cast<std::uint8_t>(failed + 1);
        const std::string_view attempt = n == 1 ? "1" : n == 2 ? "2" : "3_plus";
        if (auto success = retry::sanitize_success_response(policy, *reply, classified)) {
            if (telemetry_) telemetry_->record_outcome(mode, contract, "valid", attempt);
            return std::move(*success);
        }
        failed = n;
        if (n < budget) {
            if (telemetry_) telemetry_->record_outcome(mode, contract, "retried", attempt);
            current = retry::build_retry_request(prepared, n, classified);
            continue;
        }
        if (telemetry_) telemetry_->record_outcome(mode, contract, "failed", attempt);
        return retry::exhaustion_result(policy, *reply, classified);
    }
}

errors::Result<backend::GenerationResponse> GuardedInferenceBackend::chat_completion_with_context(
    backend::GenerationRequest request, InferenceRequestContext context) {
    return guarded_chat_completion(std::move(request), std::move(context));
}

}  // namespace corvel_inference_api::guardrails
