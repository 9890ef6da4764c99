// Request defaults of a served model: the deployment record an operator configures, the live
// cell every backend keeps it in (replaceable while requests read snapshots), the resolution of
// a request against it and the package's generation profile, and writing the effective
// defaults into a request wherever the request is silent.
#pragma once

#include <corvel_serving/frontend/services/generation_defaults.hpp>
#include <corvel_serving/frontend/services/runtime_host.hpp>

#include <corvel_inference_api/common/reasoning.hpp>
#include <corvel_inference_api/completions.hpp>
#include <corvel_inference_api/errors.hpp>
#include <corvel_inference_api/generation/content.hpp>
#include <corvel_inference_api/generation/request.hpp>
#include <corvel_runtime/model.hpp>
#include <corvel_runtime/types.hpp>

#include <support/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvel_serving::frontend::generation {

namespace json = support::json;
using corvel_inference_api::common::ReasoningEffort;
using corvel_inference_api::completions::CompletionRequest;
using corvel_inference_api::errors::InferenceError;
using corvel_inference_api::generation::request::GenerationRequest;
using corvel_runtime::native::ReasoningFormat;
using corvel_runtime::types::DrySamplingConfig;
using corvel_runtime::types::ReasoningBudget;

// The deployment's reasoning switch.
enum class ReasoningSwitch : uint8_t { Auto, Off, On };

// The deployment's reasoning budget: auto, unrestricted, a token count or an effort level.
struct DeploymentReasoningBudget {
    enum class Kind : uint8_t { Auto, Unrestricted, Tokens, Effort };
    Kind kind = Kind::Auto;
    uint32_t tokens = 0;
    ReasoningEffort effort = ReasoningEffort::None;

    static DeploymentReasoningBudget automatic() { return {}; }
    static DeploymentReasoningBudget unrestricted() { return {Kind::Unrestricted, 0, {}}; }
    static DeploymentReasoningBudget token_count(uint32_t n) { return {Kind::Tokens, n, {}}; }
    static DeploymentReasoningBudget effort_level(ReasoningEffort e) {
        return {Kind::Effort, 0, e};
    }
    bool operator==(const DeploymentReasoningBudget&) const = default;
};

struct XtcDefaults {
    float probability = 0.0f;
    float threshold = 0.1f;
    bool operator==(const XtcDefaults&) const = default;
};

// The deployment layer of request defaults for one served model; every member but
// allow_request_chat_template is optional.
struct EmbeddedOpenAiRequestDefaults {
    std::optional<uint32_t> max_tokens;
    std::optional<std::vector<std::string>> stop;
    std::optional<float> temperature;
    std::optional<float> top_p;
    std::optional<float> presence_penalty;
    std::optional<float> frequency_penalty;
    std::optional<uint64_t> seed;
    std::optional<json::Object> logit_bias;
    std::optional<int32_t> top_k;
    std::optional<int32_t> repeat_last_n;
    std::optional<float> min_p;
    std::optional<float> repeat_penalty;
    std::optional<float> typical_p;
    std::optional<float> top_nsigma;
    std::optional<float> dynatemp_range;
    std::optional<float> dynatemp_exponent;
    std::optional<DrySamplingConfig> dry;
    std::optional<XtcDefaults> xtc;
    std::optional<int32_t> mirostat_mode;
    std::optional<float> mirostat_entropy;
    std::optional<float> mirostat_learning_rate;
    std::optional<std::vector<std::string>> samplers;
    std::optional<std::string> sampler_sequence;
    std::optional<bool> ignore_eos;
    std::optional<ReasoningSwitch> reasoning_enabled;
    std::optional<ReasoningFormat> reasoning_format;
    std::optional<DeploymentReasoningBudget> reasoning_budget;
    std::optional<std::string> chat_template;
    bool allow_request_chat_template = false;
    std::optional<bool> jinja;
    std::optional<json::Value> chat_template_kwargs;
    std::optional<bool> skip_chat_parsing;
    std::optional<json::Value> prefill_assistant;
    std::optional<std::string> system_prompt;
    std::optional<json::Value> grammar;
    std::optional<json::Value> json_schema;
    std::optional<services::GenerationRequestDefaults> package_generation_defaults;

    bool operator==(const EmbeddedOpenAiRequestDefaults&) const = default;

    // Runs the record through the chat path on an empty probe request; the error is one line.
    [[nodiscard]] std::expected<void, std::string> validate() const;
};

// "auto", "none", "deepseek", "deepseek-legacy", "hidden".
std::string_view reasoning_format_name(ReasoningFormat format);
std::optional<ReasoningFormat> reasoning_format_from_name(std::string_view name);

// ---- live defaults -------------------------------------------------------------------------

using SharedRequestDefaults = std::shared_ptr<const EmbeddedOpenAiRequestDefaults>;

// One backend's live defaults: a slot read by requests and replaced by the node.
class LiveRequestDefaultsCell {
  public:
    explicit LiveRequestDefaultsCell(SharedRequestDefaults defaults)
        : defaults_(std::move(defaults)) {}
    SharedRequestDefaults load() const;
    void store(SharedRequestDefaults defaults);

  private:
    mutable std::shared_mutex lock_;
    SharedRequestDefaults defaults_;
};
using LiveCell = std::shared_ptr<LiveRequestDefaultsCell>;

// The backend's handle to its cell; the backend keeps it for its whole life.
class LiveRequestDefaults {
  public:
    // Registers a new cell under (scope, model) in the process-wide registry.
    static LiveRequestDefaults register_defaults(uint64_t scope, std::string_view model,
                                                 EmbeddedOpenAiRequestDefaults defaults);
    // The current record (shared, not copied).
    [[nodiscard]] SharedRequestDefaults snapshot() const;

  private:
    explicit LiveRequestDefaults(LiveCell cell) : cell_(std::move(cell)) {}
    LiveCell cell_;
};

// The captured defaults of one key, for putting them back.
struct PreviousRequestDefaults {
    std::vector<std::pair<std::weak_ptr<LiveRequestDefaultsCell>, SharedRequestDefaults>> cells;
};

// The cells of the key that are still alive, in registration order.
std::vector<LiveCell> live_cells(uint64_t scope, std::string_view model);
PreviousRequestDefaults capture_live_request_defaults(uint64_t scope, std::string_view model);
// The number of cells that now hold the new defaults.
size_t replace_live_request_defaults(uint64_t scope, std::string_view model,
                                     EmbeddedOpenAiRequestDefaults defaults);
void restore_live_request_defaults(PreviousRequestDefaults previous);

// ---- resolution ------------------------------------------------------------------------------

// Which layer supplies a setting: "request", "deployment", "package", "fallback" (and
// "not_applicable" for a completion's reasoning budget).
struct RequestDefaultsDiagnostics {
    std::optional<std::string> generation_profile;
    std::string_view max_tokens_source = "fallback";
    std::string_view reasoning_budget_source = "fallback";
    std::map<std::string, std::string_view> generation_default_sources;
    bool operator==(const RequestDefaultsDiagnostics&) const = default;
};

struct ResolvedRequestDefaults {
    EmbeddedOpenAiRequestDefaults effective;
    RequestDefaultsDiagnostics diagnostics;
};

std::expected<ResolvedRequestDefaults, InferenceError> resolve_chat_request_defaults(
    const GenerationRequest& request, const EmbeddedOpenAiRequestDefaults& deployment);
ResolvedRequestDefaults resolve_completion_request_defaults(
    const CompletionRequest& request, const EmbeddedOpenAiRequestDefaults& deployment);

// Fills every setting the effective record leaves unset from the profile.
void apply_package_profile(EmbeddedOpenAiRequestDefaults& effective,
                           const services::GenerationProfile& profile);

// ---- applying --------------------------------------------------------------------------------

// The fields of either request kind that the shared defaults write.
struct SharedDefaultsView {
    std::optional<float>& presence_penalty;
    std::optional<float>& frequency_penalty;
    std::optional<uint64_t>& seed;
    std::optional<json::Object>& logit_bias;
    std::optional<float>& temperature;
    std::optional<float>& top_p;
    std::optional<corvel_inference_api::common::StopSequence>& stop;
    json::Object& extra;

    static SharedDefaultsView of(GenerationRequest& request);
    static SharedDefaultsView of(CompletionRequest& request);
};

std::expected<void, InferenceError> apply_chat_request_defaults(
    GenerationRequest& request, const EmbeddedOpenAiRequestDefaults& defaults);
void apply_shared_request_defaults(SharedDefaultsView view,
                                   const EmbeddedOpenAiRequestDefaults& defaults);

// A message content as template text: text parts joined by line feeds, media parts decoded into
// `media` and replaced by the marker.
std::expected<std::string, InferenceError> message_content_to_generation_text(
    const corvel_inference_api::generation::content::MessageContent& content,
    std::string_view media_marker, std::vector<services::MediaInput>& media);

}  // namespace corvel_serving::frontend::generation
