// System-One reads: one decision model answering a set of named questions about one state in
// a single pass. The request (its free-form JSON values, questions and canonical text), the
// response (answers, usage, readouts) and `answers`, which turns one probability vector per
// question into the answers.
//
// Free-form values are `SystemOneJson`: ordinary JSON whose numbers are finite, whose objects
// keep their keys in first-appearance order (the order of a choice question's options), and
// whose canonical text is compact with object keys in bytewise order. Maps keyed by text
// (question ids, answers) are ordered bytewise.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/json.hpp"

namespace corvel_inference_api::system_one {

namespace json = support::json;

class SystemOneJson;
struct SystemOneJsonEntry;

// Unique keys in first-appearance order.
class SystemOneJsonObject {
  public:
    SystemOneJsonObject() = default;
    // A repeated key keeps its first position and takes its last value.
    static SystemOneJsonObject from_entries(std::vector<SystemOneJsonEntry> entries);
    // Any value; a non-object (null included) fails with "expected a JSON object".
    static json::Result<SystemOneJsonObject> read(const json::Value& value);

    [[nodiscard]] const std::vector<SystemOneJsonEntry>& entries() const { return entries_; }
    // Canonical text: keys in bytewise order.
    void write(std::string& out) const;

  private:
    std::vector<SystemOneJsonEntry> entries_;
};

class SystemOneJson {
  public:
    using Array = std::vector<SystemOneJson>;
    // Integers >= 0 are always held unsigned; every other number that is not a negative
    // 64-bit integer is a finite double.
    using Variant = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double,
                                 std::string, Array, SystemOneJsonObject>;

    SystemOneJson() : value(nullptr) {}
    explicit SystemOneJson(Variant v) : value(std::move(v)) {}
    static SystemOneJson text(std::string s) { return SystemOneJson(Variant(std::move(s))); }

    // A parsed JSON value, with the object order it had in its text. Non-finite numbers fail
    // with "JSON numbers must be finite".
    static json::Result<SystemOneJson> read(const json::Value& value);

    // Canonical text: compact, object keys in bytewise order, shortest round-trip floats.
    void write(std::string& out) const;
    [[nodiscard]] std::string canonical() const;
    // The library's value (objects sorted by key).
    [[nodiscard]] json::Value to_value() const;

    Variant value;
};

struct SystemOneJsonEntry {
    std::string key;
    SystemOneJson value;
};

struct SystemOneNoulCriteria {
    std::optional<SystemOneJson> yes;  // "true": what a yes means
    std::optional<SystemOneJson> no;   // "false"
    void write(std::string& out) const;
};

struct SystemOneQuestion {
    struct Noul {
        std::optional<SystemOneJson> instructions;
        std::optional<SystemOneNoulCriteria> criteria;
    };
    struct Choice {
        std::optional<SystemOneJson> instructions;
        SystemOneJsonObject criteria;  // option key -> description, in option order
    };
    struct Score {
        std::optional<SystemOneJson> instructions;
        std::vector<SystemOneJson> criteria;  // level i at position i
    };
    std::variant<Noul, Choice, Score> kind;

    [[nodiscard]] std::string_view type() const;  // "noul", "choice", "score"
    // {"type":..,"instructions":..,"criteria":..}, all three always, compact.
    void serialize(std::string& out) const;
    static json::Result<SystemOneQuestion> read(const json::Value& value);
};

struct SystemOneRequest {
    SystemOneJson state;
    std::string model;
    std::map<std::string, SystemOneQuestion> questions;  // bytewise id order
    std::optional<std::vector<json::Value>> images;
    std::optional<std::uint8_t> steps;
    std::optional<std::uint8_t> samples;
    std::optional<std::uint32_t> think;
    std::optional<bool> sequential;

    // Unknown keys are skipped; a known key given twice, a missing state, model or questions
    // and a value that does not fit are errors at their path.
    static json::Result<SystemOneRequest> read_json(const json::Value& value);
};

// ---- The response ---------------------------------------------------------------------------

struct SystemOneAnswer {
    struct Noul {
        float noul;  // probability of yes
    };
    struct Choice {
        std::string choice;
        std::map<std::string, float> probabilities;
        float confidence;
    };
    struct Score {
        float score;                                // expected level number
        std::map<std::string, json::Value> legend;  // "0", "1", ... -> level description
        std::map<std::string, float> probabilities;
        float confidence;
    };
    std::variant<Noul, Choice, Score> kind;
    void write(std::string& out) const;
};

struct DecisionReadout {
    std::string method;  // "selected_token_logits" or "candidate_log_likelihood"
    std::string normalization = "sum_log_probabilities";
    std::string probability_semantics = "relative_candidate_probability_not_calibrated_truth";
    std::vector<double> candidate_log_probabilities;
    std::vector<std::uint64_t> candidate_token_counts;
    std::uint64_t evaluated_tokens = 0;
    std::uint64_t cached_tokens = 0;
    void write(std::string& out) const;
};

struct DecisionReadoutUsage {
    std::uint64_t evaluated_tokens = 0;
    std::uint64_t cached_tokens = 0;
    std::uint64_t cache_preparation_tokens = 0;
    void write(std::string& out) const;
};

struct SystemOneUsage {
    std::uint32_t input_tokens = 0;
    std::uint32_t output_tokens = 0;
    std::uint32_t cached_tokens = 0;  // in memory only, never written
};

struct SystemOneResponse {
    std::string model;
    std::map<std::string, SystemOneAnswer> answers;
    SystemOneUsage usage;
    std::map<std::string, DecisionReadout> readouts;  // written only when not empty
    std::optional<DecisionReadoutUsage> readout_usage;

    void write(std::string& out) const;
    [[nodiscard]] std::string to_json() const;
};

// One answer per question from one probability vector per question (in id order); the walk
// stops at the shorter list. A noul vector must hold a value and a choice vector's largest
// value must fall on an option: the serving layer gives one value per candidate.
std::map<std::string, SystemOneAnswer> answers(
    const std::map<std::string, SystemOneQuestion>& questions,
    const std::vector<std::vector<float>>& probabilities);

// 1 + sum(v ln v) / ln n over the positive values, clamped to 0..1 (NaN stays NaN).
float confidence(const std::vector<float>& v);

namespace causal {
// Candidate log-scores into probabilities (a softmax in 64-bit arithmetic); fails with
// "candidate scores must be finite and include at least two choices".
std::expected<std::vector<float>, std::string> normalize_candidate_scores(
    const std::vector<double>& scores);
}  // namespace causal

}  // namespace corvel_inference_api::system_one
