// The System-One request and answer as the backend interface carries them. The router reads the
// body and passes it on unchecked; the decisions component gives the members their meaning.
#pragma once

#include "support/json.hpp"

namespace corvel_inference_api::decisions {

struct SystemOneRequest {
    support::json::Value body;  // "state", "model", "questions", "samples", "think", ...
};

struct SystemOneResponse {
    support::json::Value body;  // "model", "answers", "usage"
};

}  // namespace corvel_inference_api::decisions
