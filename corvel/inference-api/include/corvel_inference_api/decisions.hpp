// The decisions API: a simple question set about a text (predicates, choices among fixed values,
// scores on fixed levels) asked through the backend's System-One operation and answered back in
// its own shape.
//
// The System-One request built here keys each question "question_{i}" and carries it as the
// client wrote it; the answers are read from the System-One "answers" map under the same keys:
// {"value": ..., "probability": p} for a predicate, {"value": v, "probabilities": {v: p, ...}}
// for a choice or a score. The decisions component owns that exchange format; until it is
// built, this is the form our backends speak.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "corvel_inference_api/errors.hpp"
#include "corvel_inference_api/system_one.hpp"
#include "support/json.hpp"

namespace corvel_inference_api::decisions {
namespace json = support::json;

struct DecisionsRequest {
    json::Value input;  // a string, or an array of messages
    std::string model;
    json::Array questions;
    std::optional<std::string> safety_identifier;

    static json::Result<DecisionsRequest> read_json(const json::Value& v);

    // 400 "Decisions needs a model and at least one question", "safety_identifier exceeds 128
    // characters", "choices must have distinct values", "score levels must have distinct labels",
    // "Decisions input supports only user messages", and an image part 400
    // unsupported_model_feature.
    [[nodiscard]] errors::Result<SystemOneRequest> to_system_one() const;
    // 502 service_unavailable when the System-One answer does not fit the questions.
    [[nodiscard]] errors::Result<json::Value> response(const SystemOneResponse& answer) const;
};

}  // namespace corvel_inference_api::decisions
