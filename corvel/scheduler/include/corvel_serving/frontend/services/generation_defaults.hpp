// What the generation front end needs of a model package's generation defaults: the named
// generation profiles and the selection that says which applies with reasoning on or off.
// The package manifest's own component reads these from the package; here they are plain
// records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvel_serving::frontend::services {

struct GenerationDryDefaults {
    std::optional<double> multiplier;
    std::optional<double> base;
    std::optional<int64_t> allowed_length;
    std::optional<int64_t> penalty_last_n;
    std::optional<std::vector<std::string>> sequence_breakers;
    bool operator==(const GenerationDryDefaults&) const = default;
};

struct GenerationXtcDefaults {
    std::optional<double> probability;
    std::optional<double> threshold;
    bool operator==(const GenerationXtcDefaults&) const = default;
};

enum class GenerationReasoningEnabled : uint8_t { Auto, Off, On };
enum class GenerationReasoningFormat : uint8_t { Auto, None, Deepseek, DeepseekLegacy, Hidden };
enum class GenerationReasoningBudgetLevel : uint8_t { Auto, Low, Medium, High, Unrestricted };

struct GenerationReasoningDefaults {
    std::optional<GenerationReasoningEnabled> enabled;
    std::optional<GenerationReasoningFormat> format;
    // A token count or a level.
    std::optional<std::variant<uint32_t, GenerationReasoningBudgetLevel>> budget;
    bool operator==(const GenerationReasoningDefaults&) const = default;
};

struct GenerationProfile {
    std::optional<uint32_t> max_tokens;
    std::optional<int64_t> top_k;
    std::optional<int64_t> repeat_last_n;
    std::optional<int64_t> mirostat_mode;
    std::optional<double> temperature;
    std::optional<double> top_p;
    std::optional<double> min_p;
    std::optional<double> typical_p;
    std::optional<double> top_nsigma;
    std::optional<double> presence_penalty;
    std::optional<double> frequency_penalty;
    std::optional<double> repeat_penalty;
    std::optional<double> dynatemp_range;
    std::optional<double> dynatemp_exponent;
    std::optional<double> mirostat_entropy;
    std::optional<double> mirostat_learning_rate;
    std::optional<uint64_t> seed;
    std::optional<std::map<std::string, double>> logit_bias;
    std::optional<std::vector<std::string>> stop;
    std::optional<std::vector<std::string>> samplers;
    std::optional<std::string> sampler_sequence;
    std::optional<bool> ignore_eos;
    std::optional<GenerationDryDefaults> dry;
    std::optional<GenerationXtcDefaults> xtc;
    std::optional<GenerationReasoningDefaults> reasoning;
    bool operator==(const GenerationProfile&) const = default;
};

struct GenerationProfileSelection {
    std::string default_profile;  // the selection's `default` name
    std::optional<std::string> reasoning_enabled;
    std::optional<std::string> reasoning_disabled;
    bool operator==(const GenerationProfileSelection&) const = default;
};

struct GenerationRequestDefaults {
    GenerationProfileSelection selection;
    std::map<std::string, GenerationProfile> profiles;
    bool operator==(const GenerationRequestDefaults&) const = default;
};

}  // namespace corvel_serving::frontend::services
