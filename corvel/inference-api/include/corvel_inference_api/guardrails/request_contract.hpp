// The guardrail contract of a chat request.
#pragma once

#include "corvel_guardrails/request_contract.hpp"
#include "corvel_inference_api/generation/request.hpp"

namespace corvel_inference_api::guardrails {

using corvel_guardrails::request_contract::GuardrailRequestContract;

// From "tools", "tool_choice", "parallel_tool_calls", "response_format" and the extension
// field "zara_vodiruvavi".
GuardrailRequestContract from_request(const generation::request::GenerationRequest& request);

}  // namespace corvel_inference_api::guardrails
