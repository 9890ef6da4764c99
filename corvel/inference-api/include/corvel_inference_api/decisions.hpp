// The Decisions API: closed questions about one input (predicates, choices among fixed values,
// scores on labelled levels) asked of a decision backend through its System-One operation and
// answered with probabilities.
//
// Question n travels as the System-One question "question_{n}"; a choice option travels under
// its choice key (a string value is its own key, a boolean is "__boolean_true" or
// "__boolean_false", lengthened with "_" while it collides with a string value). Answers are
// found again by key, whatever order the backend keeps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvel_inference_api/errors.hpp"
#include "corvel_inference_api/system_one.hpp"
#include "support/json.hpp"

namespace corvel_inference_api::decisions {
namespace json = support::json;
using system_one::DecisionReadout;
using system_one::DecisionReadoutUsage;
using system_one::SystemOneRequest;
using system_one::SystemOneResponse;

// A string or a boolean; "true" and true are different values.
using ChoiceValue = std::variant<std::string, bool>;

struct ChoiceOption {
    ChoiceValue value;
    std::optional<std::string> description;
};

struct ScoreLevel {
    std::string label;
    std::optional<std::string> description;
};

struct DecisionsQuestion {
    enum class Kind : std::uint8_t { predicate, choice, score };
    Kind kind = Kind::predicate;
    std::optional<std::string> name;
    std::string instructions;
    std::vector<ChoiceOption> choices;  // choice only
    std::vector<ScoreLevel> levels;     // score only
};

struct DecisionInputPart {
    enum class Kind : std::uint8_t { input_text, input_image };
    Kind kind = Kind::input_text;
    std::string text;       // input_text
    std::string image_url;  // input_image
    std::optional<std::string> detail;
};
using DecisionContent = std::variant<std::string, std::vector<DecisionInputPart>>;

struct DecisionInputMessage {
    std::string role;
    std::optional<std::string> type;
    DecisionContent content;
};
using DecisionInput = std::variant<std::string, std::vector<DecisionInputMessage>>;

struct DecisionsAnswerEntry {
    DecisionsQuestion::Kind kind = DecisionsQuestion::Kind::predicate;
    std::optional<std::string> name;
    float probability = 0;  // predicate
    ChoiceValue choice;     // choice
    float score = 0;        // score
    std::vector<std::pair<ChoiceValue, float>> choice_probabilities;
    struct Level {
        std::uint64_t value;
        std::string label;
        float probability;
    };
    std::vector<Level> level_probabilities;
    float confidence = 0;  // choice and score
    std::optional<DecisionReadout> readout;
};

struct DecisionsUsage {
    std::uint32_t input_tokens = 0;
    std::uint32_t cached_tokens = 0;
    std::uint32_t output_tokens = 0;
    std::uint32_t total_tokens = 0;  // held at 4294967295
};

struct DecisionsResponse {
    std::string model;
    std::vector<DecisionsAnswerEntry> answers;  // one per question, in request order
    DecisionsUsage usage;
    std::optional<DecisionReadoutUsage> readout_usage;

    // Compact, members in wire order; non-finite numbers are null.
    [[nodiscard]] std::string to_json() const;
};

struct DecisionsRequest {
    std::string model;
    DecisionInput input;
    std::vector<DecisionsQuestion> questions;
    std::optional<std::string> safety_identifier;

    // Every object refuses members it does not define and members given twice.
    static json::Result<DecisionsRequest> read_json(const json::Value& v);

    // Checks the request and builds the backend's System-One read: 400 "Decisions needs a
    // model and at least one question", "safety_identifier exceeds 128 characters", "choices
    // must have distinct values", "score levels must have distinct labels", "Decisions input
    // supports only user messages", and an image part 400 unsupported_model_feature.
    [[nodiscard]] errors::Result<SystemOneRequest> to_system_one() const;
    // The backend's answers mapped back onto the questions; 502 service_unavailable when they
    // do not fit.
    [[nodiscard]] errors::Result<DecisionsResponse> response(SystemOneResponse answer) const;
};

// The System-One key of every option, in option order.
errors::Result<std::vector<std::string>> choice_keys(const std::vector<ChoiceOption>& options);

}  // namespace corvel_inference_api::decisions
