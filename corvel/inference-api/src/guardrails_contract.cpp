#include "corvel_inference_api/guardrails/errors.hpp"
#include "corvel_inference_api/guardrails/request_contract.hpp"

namespace corvel_inference_api::guardrails {

GuardrailRequestContract from_request(const generation::request::GenerationRequest& request) {
    auto borrowed = [](const std::optional<support::json::Value>& v) { return v ? &*v : nullptr; };
    return GuardrailRequestContract::from_parts(
        borrowed(request.tools), borrowed(request.tool_choice), request.parallel_tool_calls,
        borrowed(request.response_format), request.extra.find("zara_vodiruvavi"));
}

errors::InferenceError guardrail_error(GuardrailErrorKind kind) {
    struct Entry {
        const char* code;
        const char* message;
    };
    static constexpr Entry kEntries[] = {
        {"guardrail_reserved_tool_name", "tool name uses reserved _vuvi_ namespace"},
        {"guardrail_unsupported_combination",
         "guardrails do not support combining real tools with strict structured output in v1"},
        {"guardrail_unsupported_schema_feature",
         "guardrails support only json_object or a json_schema subset using "
         "type/properties/required/additionalProperties/items in v1"},
        {"guardrail_validation_failed",
         "model output did not satisfy requested tool/structured contract after retries"},
    };
    const Entry& e = kEntries[static_cast<std::size_t>(kind)];
    return errors::InferenceError::invalid_value(e.message).with_code(e.code);
}

errors::InferenceError validation_failed_error() {
    return guardrail_error(GuardrailErrorKind::ValidationFailed);
}

std::array<errors::InferenceError, 4> guardrail_error_catalog() {
    return {guardrail_error(GuardrailErrorKind::ReservedToolName),
            guardrail_error(GuardrailErrorKind::UnsupportedCombination),
            guardrail_error(GuardrailErrorKind::UnsupportedSchemaFeature),
            guardrail_error(GuardrailErrorKind::ValidationFailed)};
}

}  // namespace corvel_inference_api::guardrails

#include "corvel_guardrails/tools.hpp"
#include "corvel_inference_api/guardrails/tools.hpp"

namespace corvel_inference_api::guardrails {

void append_vuvi_respond_tool(generation::request::GenerationRequest& request) {
    corvel_guardrails::tools::append_tool(request.tools,
                                          corvel_guardrails::tools::vuvi_respond_tool_definition());
}

void append_vuvi_emit_structured_tool(
    generation::request::GenerationRequest& request,
    const corvel_guardrails::structured::StructuredOutputSpec& spec) {
    corvel_guardrails::tools::append_tool(
        request.tools, corvel_guardrails::tools::vuvi_emit_structured_tool_definition(spec));
}

}  // namespace corvel_inference_api::guardrails
