// Rewrites a parsed Messages request body into the equivalent chat completion body, for callers
// that forward to a backend that only speaks chat completions.
#pragma once

#include "corvel_inference_api/errors.hpp"
#include "support/json.hpp"

namespace corvel_inference_api::anthropic::normalize {

// On success `body` holds the chat body (top-level nulls dropped, keys sorted); on failure it is
// left exactly as it was. Decoding failures: 400 "invalid Messages request: {reason}".
errors::Status normalize_messages_request(support::json::Value& body);

}  // namespace corvel_inference_api::anthropic::normalize
