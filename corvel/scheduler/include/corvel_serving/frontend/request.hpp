// Reading what a request asks of generation: the typed readers of extension keys, the
// structured sampler options, the sampling settings of chat and text completions (and their
// form in binary stage messages), the reasoning budget a request states, and the options the
// chat template is applied with.
#pragma once

#include <corvel_serving/frontend/generation/request_defaults.hpp>

#include <corvel_inference_api/common/reasoning.hpp>
#include <corvel_inference_api/completions.hpp>
#include <corvel_inference_api/errors.hpp>
#include <corvel_inference_api/generation/request.hpp>
#include <corvel_protocol/binary/types.hpp>
#include <corvel_runtime/model.hpp>
#include <corvel_runtime/types.hpp>

#include <support/json.hpp>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvel_serving::frontend::request {

namespace json = support::json;
using corvel_inference_api::common::ReasoningConfig;
using corvel_inference_api::common::ReasoningEffort;
using corvel_inference_api::completions::CompletionRequest;
using corvel_inference_api::errors::InferenceError;
using corvel_inference_api::generation::request::GenerationRequest;
using corvel_runtime::native::ChatTemplateJsonOptions;
using corvel_runtime::native::ReasoningFormat;
using corvel_runtime::types::DrySamplingConfig;
using corvel_runtime::types::LogitBias;
using corvel_runtime::types::ReasoningBudget;
using corvel_runtime::types::SamplingConfig;
using generation::EmbeddedOpenAiRequestDefaults;

template <class T>
using Result = std::expected<T, InferenceError>;

// Text and JSON handed to the native runtime from a request are limited to this many bytes.
inline constexpr size_t kNativeTextLimit = 1048576;

// ---- typed extension readers (absent and null read as nothing) -------------------------------

Result<std::optional<float>> optional_f32_extra(const json::Object& extra, std::string_view key);
Result<std::optional<int32_t>> optional_i32_extra(const json::Object& extra, std::string_view key);
Result<std::optional<bool>> optional_bool_extra(const json::Object& extra, std::string_view key);
Result<std::optional<std::string>> optional_string_extra(const json::Object& extra,
                                                         std::string_view key);
Result<std::optional<std::string>> bounded_optional_string_extra(const json::Object& extra,
                                                                 std::string_view key);
// Inside a nested extension object; `label` (e.g. "dry.multiplier") names the value.
Result<std::optional<float>> optional_object_f32(const json::Object& object, std::string_view label,
                                                 std::string_view key);
Result<std::optional<int32_t>> optional_object_i32(const json::Object& object,
                                                   std::string_view label, std::string_view key);
// The first key, in ascending order, that is not allowed fails.
Result<void> ensure_allowed_object_keys(const json::Object& object, std::string_view name,
                                        std::initializer_list<std::string_view> allowed);
// "json_schema" as compact JSON text, at most kNativeTextLimit bytes.
Result<std::optional<std::string>> structured_output_json(const json::Object& extra);
Result<std::string> serialize_bounded_native_parser_json(const json::Object& kwargs);
// "image", "audio", "input_image", "input_audio", "image_url", "audio_url".
bool is_media_part(std::string_view type);

// ---- sampler extensions ----------------------------------------------------------------------

Result<std::vector<LogitBias>> parse_logit_bias(const std::optional<json::Object>& logit_bias);
Result<DrySamplingConfig> parse_dry_sampling(const json::Value* value);
Result<void> validate_dry_sampling(const DrySamplingConfig& dry);
Result<std::pair<float, float>> parse_xtc_sampling(const json::Value* value);
Result<void> validate_mirostat_sampling(int32_t mode, float entropy, float learning_rate);
Result<std::vector<std::string>> parse_sampler_order(const json::Object& extra);
Result<std::string> canonical_sampler_name(std::string_view name);

// ---- sampling settings -----------------------------------------------------------------------

struct SamplingRange {
    float min = 0;
    float max = 0;
    bool max_exclusive = false;
};
Result<void> validate_sampling_range(std::string_view name, SamplingRange range, float value);

Result<SamplingConfig> sampling_config(std::optional<float> temperature, std::optional<float> top_p,
                                       std::optional<float> presence_penalty,
                                       std::optional<float> frequency_penalty,
                                       std::optional<uint64_t> seed,
                                       const std::optional<json::Object>& logit_bias,
                                       const json::Object& extra);
// `effective`: the request's effective defaults (the chat path applied them already).
Result<SamplingConfig> chat_sampling_config(const GenerationRequest& request,
                                            const EmbeddedOpenAiRequestDefaults& effective);
Result<SamplingConfig> completion_sampling_config(const CompletionRequest& request);
// Nothing when sampling is off (the downstream stage samples greedily) or the budget is still
// a Capped one.
std::optional<corvel_protocol::binary::types::StageSamplingConfig> wire_sampling_config(
    const SamplingConfig& sampling);
// The log-probability and stop checks a chat request must pass before it is prepared.
Result<void> ensure_chat_runtime_features_supported(const GenerationRequest& request);

// ---- reasoning -------------------------------------------------------------------------------

// The budget the request states (its controls, budget keys, reasoning object or effort).
Result<std::optional<ReasoningBudget>> request_reasoning_budget(const GenerationRequest& request);
// The budget an effort level stands for.
ReasoningBudget effort_budget(ReasoningEffort effort);

// ---- chat template options -------------------------------------------------------------------

struct ChatTemplateOptions {
    std::optional<std::string> chat_template_kwargs;  // JSON object text
    std::optional<std::string> chat_template;
    std::optional<std::string> grammar;
    std::optional<std::string> json_schema;
    bool add_generation_prompt = true;
    bool jinja = true;
    bool skip_chat_parsing = false;
    bool enable_thinking = false;
    ReasoningFormat reasoning_format = ReasoningFormat::Auto;
    bool operator==(const ChatTemplateOptions&) const = default;
};

Result<ChatTemplateOptions> chat_template_options(const GenerationRequest& request,
                                                  const EmbeddedOpenAiRequestDefaults& defaults);
// Deployment kwargs, then the deployment's budget or effort, then the request's; nothing when
// the result is empty.
Result<std::optional<json::Object>> merged_chat_template_kwargs(
    const EmbeddedOpenAiRequestDefaults& defaults, const json::Object& request_kwargs);
Result<ChatTemplateJsonOptions> thinking_probe_options(
    const EmbeddedOpenAiRequestDefaults& defaults, const std::optional<ReasoningConfig>& reasoning,
    std::optional<ReasoningEffort> effort, std::optional<std::string> chat_template);

// The runtime's record of native render flags, filled from named values.
struct NativeRenderFlags {
    bool add_generation_prompt = true;
    bool parallel_tool_calls = true;
    bool jinja = true;
    bool skip_chat_parsing = false;
};
void set_render_flags(ChatTemplateJsonOptions& options, NativeRenderFlags flags);
NativeRenderFlags render_flags(const ChatTemplateJsonOptions& options);

}  // namespace corvel_serving::frontend::request
