// The reserved guardrail tools appended to a chat request's tools.
#pragma once

#include "corvel_guardrails/structured.hpp"
#include "corvel_inference_api/generation/request.hpp"

namespace corvel_inference_api::guardrails {

// After the caller's tools (or as the only tool when there were none); a tools value that is
// not an array stays as it was.
void append_vuvi_respond_tool(generation::request::GenerationRequest& request);
void append_vuvi_emit_structured_tool(
    generation::request::GenerationRequest& request,
    const corvel_guardrails::structured::StructuredOutputSpec& spec);

}  // namespace corvel_inference_api::guardrails
