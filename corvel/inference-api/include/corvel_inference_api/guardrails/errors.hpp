// The four client-facing guardrail errors: HTTP 400, "invalid_request_error", each with its own
// code.
#pragma once

#include <array>
#include <cstdint>

#include "corvel_inference_api/errors.hpp"

namespace corvel_inference_api::guardrails {

enum class GuardrailErrorKind : std::uint8_t {
    ReservedToolName,
    UnsupportedCombination,
    UnsupportedSchemaFeature,
    ValidationFailed,
};

errors::InferenceError guardrail_error(GuardrailErrorKind kind);
errors::InferenceError validation_failed_error();
std::array<errors::InferenceError, 4> guardrail_error_catalog();

}  // namespace corvel_inference_api::guardrails
