#include <corvel_inference_api/hooks.hpp>
#include <corvel_serving/frontend/request.hpp>
#include <corvel_serving/frontend/stop_sequences.hpp>
#include <corvel_serving/grammar_bounds.hpp>

#include <support/propagate.hpp>
#include <support/utf8.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvel_serving::frontend::request {

using corvel_inference_api::common::normalize_reasoning_template_options;
using corvel_inference_api::common::reasoning_effort_name;
using corvel_inference_api::errors::InferenceErrorKind;
using generation::DeploymentReasoningBudget;
using generation::ReasoningSwitch;

namespace {

InferenceError invalid(std::string_view message) {
    return InferenceError::invalid_value(message);
}

InferenceError unsupported(std::string_view message) {
    return InferenceError::from_kind(400, InferenceErrorKind::UnsupportedModelFeature, message);
}

std::unexpected<InferenceError> fail(std::string_view message) {
    return std::unexpected(invalid(message));
}

const json::Value* present(const json::Object& object, std::string_view key) {
    const json::Value* v = object.find(key);
    return v == nullptr || v->is_null() ? nullptr : v;
}

Result<std::optional<float>> read_f32(const json::Value* v, std::string_view name) {
    if (v == nullptr || v->is_null()) return std::optional<float>{};
    if (!v->is_number()) return fail(fmt::format("{} must be a number", name));
    return std::optional<float>(static_cast<float>(*v->get_f64()));
}

Result<std::optional<int32_t>> read_i32(const json::Value* v, std::string_view name) {
    if (v == nullptr || v->is_null()) return std::optional<int32_t>{};
    const auto n = v->is_integer() ? v->get_i64() : std::nullopt;
    if (!n || *n < std::numeric_limits<int32_t>::min() || *n > std::numeric_limits<int32_t>::max())
        return fail(fmt::format("{} must be an integer", name));
    return std::optional<int32_t>(static_cast<int32_t>(*n));
}

std::string limit_message(std::string_view name) {
    return fmt::format("{} exceeds the {}-byte limit", name, kNativeTextLimit);
}

constexpr float kFloatMax = std::numeric_limits<float>::max();
constexpr float kEpsilon = std::numeric_limits<float>::epsilon();  // 2^-23

bool near(float a, float b) {
    return std::fabs(a - b) <= kEpsilon;
}

// The neutral test of a request's settings: nothing in them would change greedy decoding.
bool is_neutral(const SamplingConfig& s) {
    const SamplingConfig d;
    return s.seed == 0 && s.temperature > 0 && near(s.temperature, 1.0f) && near(s.top_p, 1.0f)
           && !(s.min_p > 0) && near(s.presence_penalty, 0.0f) && near(s.frequency_penalty, 0.0f)
           && s.top_k == 0 && near(s.repeat_penalty, 1.0f) && s.penalty_last_n == d.penalty_last_n
           && s.logit_bias.empty() && near(s.typical_p, d.typical_p)
           && near(s.top_n_sigma, d.top_n_sigma) && near(s.dynatemp_exponent, d.dynatemp_exponent)
           && near(s.dynatemp_range, 0.0f) && s.dry == d.dry
           && s.xtc_probability == d.xtc_probability && s.xtc_threshold == d.xtc_threshold
           && s.mirostat_mode == d.mirostat_mode && near(s.mirostat_entropy, d.mirostat_entropy)
           && near(s.mirostat_learning_rate, d.mirostat_learning_rate) && s.samplers == d.samplers;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
           || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F
           || c == 0x205F || c == 0x3000;
}

const std::vector<std::string>& default_sampler_order() {
    static const std::vector<std::string> order = SamplingConfig{}.samplers;
    return order;
}

}  // namespace

// ---- typed extension readers ----------------------------------------------------------------

Result<std::optional<float>> optional_f32_extra(const json::Object& extra, std::string_view key) {
    return read_f32(extra.find(key), key);
}

Result<std::optional<int32_t>> optional_i32_extra(const json::Object& extra, std::string_view key) {
    return read_i32(extra.find(key), key);
}

Result<std::optional<bool>> optional_bool_extra(const json::Object& extra, std::string_view key) {
    const json::Value* v = extra.find(key);
    if (v == nullptr || v->is_null()) return std::optional<bool>{};
    if (!v->is_bool()) return fail(fmt::format("{} must be a boolean", key));
    return std::optional<bool>(v->as_bool());
}

Result<std::optional<std::string>> optional_string_extra(const json::Object& extra,
                                                         std::string_view key) {
    const json::Value* v = extra.find(key);
    if (v == nullptr || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return fail(fmt::format("{} must be a string", key));
    return std::optional<std::string>(std::string(v->as_string()));
}

Result<std::optional<std::string>> bounded_optional_string_extra(const json::Object& extra,
                                                                 std::string_view key) {
    auto value = optional_string_extra(extra, key);
    if (value && *value && (*value)->size() > kNativeTextLimit) return fail(limit_message(key));
    return value;
}

Result<std::optional<float>> optional_object_f32(const json::Object& object, std::string_view label,
                                                 std::string_view key) {
    return read_f32(object.find(key), label);
}

Result<std::optional<int32_t>> optional_object_i32(const json::Object& object,
                                                   std::string_view label, std::string_view key) {
    return read_i32(object.find(key), label);
}

Result<void> ensure_allowed_object_keys(const json::Object& object, std::string_view name,
                                        std::initializer_list<std::string_view> allowed) {
    std::vector<std::string_view> keys;
    for (const auto& [key, value] : object)
        keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    for (std::string_view key : keys) {
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
            return fail(fmt::format("{} contains unknown field {}", name, key));
    }
    return {};
}

Result<std::optional<std::string>> structured_output_json(const json::Object& extra) {
    const json::Value* v = extra.find("json_schema");
    if (v == nullptr || v->is_null()) return std::optional<std::string>{};
    if (!v->is_object()) return fail("json_schema must be an object");
    std::string text;
    json::write(text, *v);
    if (text.size() > kNativeTextLimit) return fail(limit_message("json_schema"));
    return std::optional<std::string>(std::move(text));
}

Result<std::string> serialize_bounded_native_parser_json(const json::Object& kwargs) {
    std::string text;
    json::write(text, json::Value(kwargs));
    if (text.size() > kNativeTextLimit) return fail(limit_message("chat_template_kwargs"));
    return text;
}

bool is_media_part(std::string_view type) {
    return type == "image" || type == "audio" || type == "input_image" || type == "input_audio"
           || type == "image_url" || type == "audio_url";
}

// ---- sampler extensions ---------------------------------------------------------------------

Result<std::vector<LogitBias>> parse_logit_bias(const std::optional<json::Object>& logit_bias) {
    std::vector<LogitBias> out;
    if (!logit_bias) return out;
    if (logit_bias->size() > 256) return fail("logit_bias supports at most 256 entries");
    std::vector<const json::Member*> entries;
    for (const auto& member : *logit_bias)
        entries.push_back(&member);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
    out.reserve(entries.size());
    for (const json::Member* entry : entries) {
        std::string_view key = entry->key;
        bool negative = false;
        if (!key.empty() && (key.front() == '+' || key.front() == '-')) {
            negative = key.front() == '-';
            key.remove_prefix(1);
        }
        if (key.empty()) return fail("logit_bias token IDs must be integers");
        int64_t magnitude = 0;
        for (char c : key) {
            if (c < '0' || c > '9') return fail("logit_bias token IDs must be integers");
            magnitude = magnitude * 10 + (c - '0');
            if (magnitude > int64_t{1} << 31) return fail("logit_bias token IDs must be integers");
        }
        const int64_t token = negative ? -magnitude : magnitude;
        if (token > std::numeric_limits<int32_t>::max())
            return fail("logit_bias token IDs must be integers");
        if (token < 0) return fail("logit_bias token IDs must be greater than or equal to zero");
        if (!entry->value.is_number()) return fail("logit_bias values must be numbers");
        const auto bias = static_cast<float>(*entry->value.get_f64());
        if (!std::isfinite(bias) || std::fabs(bias) > 100.0f)
            return fail("logit_bias is outside the supported range");
        out.push_back({static_cast<int32_t>(token), bias});
    }
    return out;
}

Result<DrySamplingConfig> parse_dry_sampling(const json::Value* value) {
    DrySamplingConfig dry;
    if (value == nullptr || value->is_null()) return dry;
    if (!value->is_object()) return fail("dry must be an object");
    const json::Object& o = value->as_object();
    if (auto ok = ensure_allowed_object_keys(
            o, "dry",
            {"multiplier", "base", "allowed_length", "penalty_last_n", "sequence_breakers"});
        !ok)
        return std::unexpected(std::move(ok.error()));
    if (const json::Value* breakers = present(o, "sequence_breakers")) {
        if (!breakers->is_array()) return fail("dry.sequence_breakers must be an array");
        const auto& items = breakers->as_array();
        if (items.size() > 8) return fail("dry.sequence_breakers contains too many entries");
        std::vector<std::string> list;
        for (const auto& item : items) {
            if (!item.is_string()) return fail("dry.sequence_breakers must contain strings");
            if (item.as_string().size() > 15)
                return fail("dry.sequence_breakers entry exceeds maximum length");
            list.emplace_back(item.as_string());
        }
        dry.sequence_breakers = std::move(list);
    }
    auto multiplier = optional_object_f32(o, "dry.multiplier", "multiplier");
    if (!multiplier) return std::unexpected(std::move(multiplier.error()));
    auto base = optional_object_f32(o, "dry.base", "base");
    if (!base) return std::unexpected(std::move(base.error()));
    auto allowed = optional_object_i32(o, "dry.allowed_length", "allowed_length");
    if (!allowed) return std::unexpected(std::move(allowed.error()));
    auto window = optional_object_i32(o, "dry.penalty_last_n", "penalty_last_n");
    if (!window) return std::unexpected(std::move(window.error()));
    if (*multiplier) dry.multiplier = **multiplier;
    if (*base) dry.base = **base;
    if (*allowed) dry.allowed_length = **allowed;
    if (*window) dry.penalty_last_n = **window;
    return dry;
}

Result<void> validate_dry_sampling(const DrySamplingConfig& dry) {
    if (!std::isfinite(dry.multiplier) || dry.multiplier < 0)
        return fail("dry.multiplier is outside the supported range");
    if (!std::isfinite(dry.base) || !(dry.base > 0))
        return fail("dry.base is outside the supported range");
    if (dry.allowed_length < 0)
        return fail("dry.allowed_length must be greater than or equal to zero");
    if (dry.penalty_last_n < -1)
        return fail("dry.penalty_last_n must be greater than or equal to -1");
    return {};
}

Result<std::pair<float, float>> parse_xtc_sampling(const json::Value* value) {
    std::pair<float, float> xtc{0.0f, 0.1f};
    if (value == nullptr || value->is_null()) return xtc;
    if (!value->is_object()) return fail("xtc must be an object");
    const json::Object& o = value->as_object();
    if (auto ok = ensure_allowed_object_keys(o, "xtc", {"probability", "threshold"}); !ok)
        return std::unexpected(std::move(ok.error()));
    auto probability = optional_object_f32(o, "xtc.probability", "probability");
    if (!probability) return std::unexpected(std::move(probability.error()));
    auto threshold = optional_object_f32(o, "xtc.threshold", "threshold");
    if (!threshold) return std::unexpected(std::move(threshold.error()));
    if (*probability) xtc.first = **probability;
    if (*threshold) xtc.second = **threshold;
    return xtc;
}

Result<void> validate_mirostat_sampling(int32_t mode, float entropy, float learning_rate) {
    if (mode < 0 || mode > 2) return fail("mirostat_mode must be one of: 0 (disabled), 1, 2");
    if (!std::isfinite(entropy) || !(entropy > 0))
        return fail("mirostat_entropy is outside the supported range");
    if (!std::isfinite(learning_rate) || !(learning_rate > 0))
        return fail("mirostat_learning_rate is outside the supported range");
    return {};
}

Result<std::string> canonical_sampler_name(std::string_view name) {
    if (name == "dry" || name == "xtc" || name == "top_k" || name == "top_p" || name == "min_p"
        || name == "penalties" || name == "top_n_sigma")
        return std::string(name);
    if (name == "temp" || name == "temperature") return std::string("temperature");
    if (name == "typ_p" || name == "typical_p") return std::string("typical_p");
    return fail("samplers contains an unsupported sampler name");
}

Result<std::vector<std::string>> parse_sampler_order(const json::Object& extra) {
    if (const json::Value* samplers = present(extra, "samplers")) {
        if (!samplers->is_array()) return fail("samplers must be an array");
        const auto& items = samplers->as_array();
        if (items.size() > 16) return fail("samplers contains too many entries");
        std::vector<std::string> out;
        for (const auto& item : items) {
            if (!item.is_string()) return fail("samplers must contain strings");
            auto name = canonical_sampler_name(item.as_string());
            if (!name) return std::unexpected(std::move(name.error()));
            out.push_back(std::move(*name));
        }
        return out;
    }
    const json::Value* sequence = present(extra, "sampler_sequence");
    if (sequence == nullptr) return default_sampler_order();
    if (!sequence->is_string()) return fail("sampler_sequence must be a string");
    const std::string_view text = sequence->as_string();
    std::vector<std::string> out;
    for (size_t i = 0; i < text.size();) {
        const auto decoded = support::utf8::decode(text, i);
        const char32_t c = decoded ? decoded->code_point : 0xFFFD;
        i += decoded ? decoded->length : 1;
        if (is_white_space(c)) continue;
        const char* name = nullptr;
        switch (c) {
            case U'd':
                name = "dry";
                break;
            case U'e':
                name = "penalties";
                break;
            case U'k':
                name = "top_k";
                break;
            case U'm':
                name = "min_p";
                break;
            case U'p':
                name = "top_p";
                break;
            case U's':
                name = "top_n_sigma";
                break;
            case U't':
                name = "temperature";
                break;
            case U'x':
                name = "xtc";
                break;
            case U'y':
                name = "typical_p";
                break;
            default:
                return fail("sampler_sequence contains an unsupported sampler code");
        }
        out.emplace_back(name);
        if (out.size() > 16) return fail("sampler_sequence contains too many entries");
    }
    return out;
}

// ---- sampling settings ----------------------------------------------------------------------

Result<void> validate_sampling_range(std::string_view name, SamplingRange range, float value) {
    const bool below_max = range.max_exclusive ? value < range.max : value <= range.max;
    if (std::isfinite(value) && value >= range.min && below_max) return {};
    return fail(fmt::format("{} is outside the supported range", name));
}

Result<SamplingConfig> sampling_config(std::optional<float> temperature, std::optional<float> top_p,
                                       std::optional<float> presence_penalty,
                                       std::optional<float> frequency_penalty,
                                       std::optional<uint64_t> seed,
                                       const std::optional<json::Object>& logit_bias,
                                       const json::Object& extra) {
    for (std::string_view key : {"adaptive", "backend_sampling"}) {
        if (present(extra, key) != nullptr)
            return std::unexpected(
                unsupported(fmt::format("{} is parsed but not yet implemented", key)));
    }
    SamplingConfig s;
    s.temperature = temperature.value_or(0.8f);
    s.top_p = top_p.value_or(0.95f);
    s.presence_penalty = presence_penalty.value_or(0.0f);
    s.frequency_penalty = frequency_penalty.value_or(0.0f);

    ZZ_ASSIGN_OR_RETURN(auto top_k, optional_i32_extra(extra, "top_k"));
    ZZ_ASSIGN_OR_RETURN(auto min_p, optional_f32_extra(extra, "min_p"));
    ZZ_ASSIGN_OR_RETURN(auto ignore_eos, optional_bool_extra(extra, "ignore_eos"));
    ZZ_ASSIGN_OR_RETURN(auto repeat_penalty, optional_f32_extra(extra, "repeat_penalty"));
    ZZ_ASSIGN_OR_RETURN(auto repetition_penalty, optional_f32_extra(extra, "repetition_penalty"));
    ZZ_ASSIGN_OR_RETURN(auto repeat_last_n, optional_i32_extra(extra, "repeat_last_n"));
    ZZ_ASSIGN_OR_RETURN(auto typical_p, optional_f32_extra(extra, "typical_p"));
    ZZ_ASSIGN_OR_RETURN(auto top_nsigma, optional_f32_extra(extra, "top_nsigma"));
    ZZ_ASSIGN_OR_RETURN(auto dynatemp_range, optional_f32_extra(extra, "dynatemp_range"));
    ZZ_ASSIGN_OR_RETURN(auto dynatemp_exponent, optional_f32_extra(extra, "dynatemp_exponent"));
    ZZ_ASSIGN_OR_RETURN(auto dry, parse_dry_sampling(extra.find("dry")));
    ZZ_ASSIGN_OR_RETURN(auto xtc, parse_xtc_sampling(extra.find("xtc")));
    ZZ_ASSIGN_OR_RETURN(auto mirostat_mode, optional_i32_extra(extra, "mirostat_mode"));
    ZZ_ASSIGN_OR_RETURN(auto mirostat_entropy, optional_f32_extra(extra, "mirostat_entropy"));
    ZZ_ASSIGN_OR_RETURN(auto mirostat_lr, optional_f32_extra(extra, "mirostat_learning_rate"));
    ZZ_ASSIGN_OR_RETURN(auto samplers, parse_sampler_order(extra));

    s.top_k = top_k.value_or(40);
    s.min_p = min_p.value_or(0.05f);
    s.ignore_eos = ignore_eos.value_or(false);
    s.repeat_penalty = repeat_penalty ? *repeat_penalty : repetition_penalty.value_or(1.0f);
    s.penalty_last_n = repeat_last_n.value_or(64);
    s.typical_p = typical_p.value_or(1.0f);
    s.top_n_sigma = top_nsigma.value_or(-1.0f);
    s.dynatemp_range = dynatemp_range.value_or(0.0f);
    s.dynatemp_exponent = dynatemp_exponent.value_or(1.0f);
    s.dry = std::move(dry);
    s.xtc_probability = xtc.first;
    s.xtc_threshold = xtc.second;
    s.mirostat_mode = mirostat_mode.value_or(0);
    s.mirostat_entropy = mirostat_entropy.value_or(5.0f);
    s.mirostat_learning_rate = mirostat_lr.value_or(0.1f);
    s.samplers = std::move(samplers);

    const struct {
        std::string_view name;
        float value;
        float min, max;
    } ranges[] = {
        {"temperature", s.temperature, 0, 100},
        {"top_p", s.top_p, 0, 1},
        {"presence_penalty", s.presence_penalty, -2, 2},
        {"frequency_penalty", s.frequency_penalty, -2, 2},
        {"min_p", s.min_p, 0, 1},
        {"repeat_penalty", s.repeat_penalty, 0, 100},
        {"typical_p", s.typical_p, 0, 1},
        {"top_nsigma", s.top_n_sigma, -1, kFloatMax},
        {"dynatemp_range", s.dynatemp_range, 0, kFloatMax},
        {"dynatemp_exponent", s.dynatemp_exponent, 0, kFloatMax},
    };
    for (const auto& r : ranges) {
        if (auto ok = validate_sampling_range(r.name, {r.min, r.max, false}, r.value); !ok)
            return std::unexpected(std::move(ok.error()));
    }
    if (auto ok = validate_dry_sampling(s.dry); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = validate_sampling_range("xtc.probability", {0, 1, false}, s.xtc_probability); !ok)
        return std::unexpected(std::move(ok.error()));
    if (auto ok = validate_sampling_range("xtc.threshold", {0, 1, false}, s.xtc_threshold); !ok)
        return std::unexpected(std::move(ok.error()));
    if (auto ok = validate_mirostat_sampling(s.mirostat_mode, s.mirostat_entropy,
                                             s.mirostat_learning_rate);
        !ok)
        return std::unexpected(std::move(ok.error()));
    if (s.top_k < 0) return fail("top_k must be greater than or equal to zero");
    if (s.penalty_last_n < -1) return fail("repeat_last_n must be greater than or equal to -1");
    if (s.penalty_last_n == -1) s.penalty_last_n = 64;
    if (s.dry.penalty_last_n == -1) s.dry.penalty_last_n = 64;
    if (seed) {
        if (*seed > std::numeric_limits<uint32_t>::max()) return fail("seed exceeds u32 range");
        s.seed = static_cast<uint32_t>(*seed);
    }
    ZZ_ASSIGN_OR_RETURN(auto bias, parse_logit_bias(logit_bias));
    s.logit_bias = std::move(bias);
    s.enabled = !is_neutral(s) || s.ignore_eos;
    s.top_logprobs.reset();
    s.reasoning_budget = ReasoningBudget::unrestricted();
    return s;
}

ReasoningBudget effort_budget(ReasoningEffort effort) {
    switch (effort) {
        case ReasoningEffort::None:
            return ReasoningBudget::explicit_tokens(0);
        case ReasoningEffort::Minimal:
        case ReasoningEffort::Low:
            return ReasoningBudget::capped(1024);
        case ReasoningEffort::Medium:
            return ReasoningBudget::capped(4096);
        case ReasoningEffort::High:
        case ReasoningEffort::Xhigh:
        case ReasoningEffort::Max:
            return ReasoningBudget::capped(8192);
    }
    return ReasoningBudget::capped(8192);
}

Result<SamplingConfig> chat_sampling_config(const GenerationRequest& request,
                                            const EmbeddedOpenAiRequestDefaults& effective) {
    ZZ_ASSIGN_OR_RETURN(auto s, sampling_config(request.temperature, request.top_p,
                                                request.presence_penalty, request.frequency_penalty,
                                                request.seed, request.logit_bias, request.extra));
    ZZ_ASSIGN_OR_RETURN(auto stated, request_reasoning_budget(request));
    if (stated) {
        s.reasoning_budget = *stated;
    } else if (effective.reasoning_budget) {
        const DeploymentReasoningBudget& b = *effective.reasoning_budget;
        switch (b.kind) {
            case DeploymentReasoningBudget::Kind::Unrestricted:
                s.reasoning_budget = ReasoningBudget::unrestricted();
                break;
            case DeploymentReasoningBudget::Kind::Tokens:
                s.reasoning_budget = ReasoningBudget::explicit_tokens(b.tokens);
                break;
            case DeploymentReasoningBudget::Kind::Effort:
                s.reasoning_budget = effort_budget(b.effort);
                break;
            case DeploymentReasoningBudget::Kind::Auto:
                s.reasoning_budget = effective.reasoning_enabled == ReasoningSwitch::Off
                                         ? ReasoningBudget::explicit_tokens(0)
                                         : ReasoningBudget::capped(4096);
                break;
        }
    } else {
        s.reasoning_budget = effective.reasoning_enabled == ReasoningSwitch::Off
                                 ? ReasoningBudget::explicit_tokens(0)
                                 : ReasoningBudget::capped(4096);
    }
    if (request.logprobs == true) {
        s.top_logprobs = request.top_logprobs.value_or(0);
        if (!s.enabled) s.temperature = 0.0f;
        s.enabled = true;
    }
    return s;
}

Result<SamplingConfig> completion_sampling_config(const CompletionRequest& request) {
    ZZ_ASSIGN_OR_RETURN(auto s, sampling_config(request.temperature, request.top_p,
                                                request.presence_penalty, request.frequency_penalty,
                                                request.seed, request.logit_bias, request.extra));
    if (request.logprobs) {
        s.top_logprobs = *request.logprobs;
        if (!s.enabled) s.temperature = 0.0f;
        s.enabled = true;
    }
    return s;
}

std::optional<corvel_protocol::binary::types::StageSamplingConfig> wire_sampling_config(
    const SamplingConfig& s) {
    if (!s.enabled) return std::nullopt;
    int32_t budget = -1;
    switch (s.reasoning_budget.kind) {
        case ReasoningBudget::Kind::Unrestricted:
            budget = -1;
            break;
        case ReasoningBudget::Kind::Explicit:
            budget = static_cast<int32_t>(
                std::min<int64_t>(s.reasoning_budget.value, std::numeric_limits<int32_t>::max()));
            break;
        case ReasoningBudget::Kind::Resolved:
            budget = static_cast<int32_t>(s.reasoning_budget.value);
            break;
        case ReasoningBudget::Kind::Capped:
            return std::nullopt;
    }
    corvel_protocol::binary::types::StageSamplingConfig w;
    w.flags = 1u | (s.ignore_eos ? 2u : 0u);
    w.seed = s.seed;
    w.temperature = s.temperature;
    w.top_p = s.top_p;
    w.top_k = s.top_k;
    w.min_p = s.min_p;
    w.presence_penalty = s.presence_penalty;
    w.frequency_penalty = s.frequency_penalty;
    w.repeat_penalty = s.repeat_penalty;
    w.penalty_last_n = s.penalty_last_n;
    w.typical_p = s.typical_p;
    w.top_nsigma = s.top_n_sigma;
    w.dynatemp_range = s.dynatemp_range;
    w.dynatemp_exponent = s.dynatemp_exponent;
    w.dry_multiplier = s.dry.multiplier;
    w.dry_base = s.dry.base;
    w.dry_allowed_length = s.dry.allowed_length;
    w.dry_penalty_last_n = s.dry.penalty_last_n;
    w.dry_sequence_breakers = s.dry.sequence_breakers;
    w.xtc_probability = s.xtc_probability;
    w.xtc_threshold = s.xtc_threshold;
    w.mirostat_mode = s.mirostat_mode;
    w.mirostat_entropy = s.mirostat_entropy;
    w.mirostat_learning_rate = s.mirostat_learning_rate;
    w.samplers = s.samplers;
    w.reasoning_budget = budget;
    w.ignore_eos = s.ignore_eos;
    const size_t n = std::min<size_t>(s.logit_bias.size(), 256);
    w.logit_bias.reserve(n);
    for (size_t i = 0; i < n; ++i)
        w.logit_bias.push_back({s.logit_bias[i].token, s.logit_bias[i].bias});
    return w;
}

Result<void> ensure_chat_runtime_features_supported(const GenerationRequest& request) {
    const bool logprobs = request.logprobs == true;
    if (request.top_logprobs && !logprobs) return fail("top_logprobs requires logprobs to be true");
    if (logprobs) {
        if (request.stream)
            return std::unexpected(unsupported(
                "streamed chat logprobs are not implemented yet; request them without stream"));
        if (corvel_inference_api::hooks::chat_corvel_hooks_enabled(request))
            return std::unexpected(
                unsupported("logprobs are not implemented yet for requests with corvel_hooks"));
        if (request.top_logprobs && *request.top_logprobs > 20)
            return fail("top_logprobs must be at most 20");
    }
    return stop_sequences::validate_stop_sequences(request.stop);
}

// ---- reasoning ------------------------------------------------------------------------------

Result<std::optional<ReasoningBudget>> request_reasoning_budget(const GenerationRequest& request) {
    ZZ_ASSIGN_OR_RETURN(auto controls,
                        normalize_reasoning_template_options(
                            request.reasoning, request.reasoning_effort, request.extra));
    if (controls.thinking == false)
        return std::optional<ReasoningBudget>(ReasoningBudget::explicit_tokens(0));
    for (std::string_view key : {"reasoning_budget_tokens", "thinking_budget_tokens",
                                 "reasoning_budget", "thinking_budget"}) {
        ZZ_ASSIGN_OR_RETURN(auto value, optional_i32_extra(request.extra, key));
        if (!value) continue;
        if (*value == -1) return std::optional<ReasoningBudget>(ReasoningBudget::unrestricted());
        if (*value < -1) return fail(fmt::format("{} must be -1 or greater", key));
        return std::optional<ReasoningBudget>(
            ReasoningBudget::explicit_tokens(static_cast<uint32_t>(*value)));
    }
    if (request.reasoning && request.reasoning->max_tokens)
        return std::optional<ReasoningBudget>(
            ReasoningBudget::explicit_tokens(*request.reasoning->max_tokens));
    std::optional<ReasoningEffort> effort = request.reasoning_effort;
    if (!effort && request.reasoning) effort = request.reasoning->effort;
    if (effort) return std::optional<ReasoningBudget>(effort_budget(*effort));
    return std::optional<ReasoningBudget>{};
}

// ---- chat template options ------------------------------------------------------------------

namespace {

bool deployment_thinking(const EmbeddedOpenAiRequestDefaults& defaults) {
    if (defaults.reasoning_enabled == ReasoningSwitch::On) return true;
    if (defaults.reasoning_enabled == ReasoningSwitch::Off) return false;
    if (!defaults.reasoning_budget) return false;
    const DeploymentReasoningBudget& b = *defaults.reasoning_budget;
    switch (b.kind) {
        case DeploymentReasoningBudget::Kind::Auto:
            return false;
        case DeploymentReasoningBudget::Kind::Unrestricted:
            return true;
        case DeploymentReasoningBudget::Kind::Tokens:
            return b.tokens != 0;
        case DeploymentReasoningBudget::Kind::Effort:
            return b.effort != ReasoningEffort::None;
    }
    return false;
}

Result<std::optional<std::string>> kwargs_text(const EmbeddedOpenAiRequestDefaults& defaults,
                                               const json::Object& request_kwargs) {
    ZZ_ASSIGN_OR_RETURN(auto merged, merged_chat_template_kwargs(defaults, request_kwargs));
    if (!merged) return std::optional<std::string>{};
    auto text = serialize_bounded_native_parser_json(*merged);
    if (!text) return std::unexpected(invalid(text.error().display()));
    return std::optional<std::string>(std::move(*text));
}

}  // namespace

Result<std::optional<json::Object>> merged_chat_template_kwargs(
    const EmbeddedOpenAiRequestDefaults& defaults, const json::Object& request_kwargs) {
    json::Object out;
    if (defaults.chat_template_kwargs) {
        const json::Object* o = defaults.chat_template_kwargs->get_object();
        if (o == nullptr) return fail("chat_template_kwargs must be an object");
        out = *o;
    }
    if (defaults.reasoning_budget) {
        const DeploymentReasoningBudget& b = *defaults.reasoning_budget;
        if (b.kind == DeploymentReasoningBudget::Kind::Tokens) {
            out.insert_or_assign("reasoning_budget", json::Value(b.tokens));
            out.insert_or_assign("thinking_budget", json::Value(b.tokens));
        } else if (b.kind == DeploymentReasoningBudget::Kind::Effort) {
            out.insert_or_assign("reasoning_effort", json::Value(reasoning_effort_name(b.effort)));
        }
    }
    for (const auto& [key, value] : request_kwargs)
        out.insert_or_assign(key, value);
    if (out.empty()) return std::optional<json::Object>{};
    return std::optional<json::Object>(std::move(out));
}

Result<ChatTemplateOptions> chat_template_options(const GenerationRequest& request,
                                                  const EmbeddedOpenAiRequestDefaults& defaults) {
    ZZ_ASSIGN_OR_RETURN(auto controls,
                        normalize_reasoning_template_options(
                            request.reasoning, request.reasoning_effort, request.extra));
    ChatTemplateOptions o;
    o.add_generation_prompt = present(request.extra, "prefill_assistant") == nullptr;

    ZZ_ASSIGN_OR_RETURN(auto format, optional_string_extra(request.extra, "reasoning_format"));
    if (format) {
        auto parsed = generation::reasoning_format_from_name(*format);
        if (!parsed)
            return fail(
                "reasoning_format must be auto, none, deepseek, deepseek-legacy, or hidden");
        o.reasoning_format = *parsed;
    } else {
        o.reasoning_format = defaults.reasoning_format.value_or(ReasoningFormat::Auto);
    }

    o.enable_thinking = controls.thinking ? *controls.thinking : deployment_thinking(defaults);

    ZZ_ASSIGN_OR_RETURN(auto kwargs, kwargs_text(defaults, controls.kwargs));
    o.chat_template_kwargs = std::move(kwargs);

    ZZ_ASSIGN_OR_RETURN(auto request_template,
                        bounded_optional_string_extra(request.extra, "chat_template"));
    if (request_template) {
        if (!defaults.allow_request_chat_template)
            return fail(
                "chat_template cannot be set per request on this server; the operator configures "
                "the chat template, or enables allow_request_chat_template");
        o.chat_template = std::move(request_template);
    } else if (defaults.chat_template) {
        if (defaults.chat_template->size() > kNativeTextLimit)
            return fail(limit_message("chat_template"));
        o.chat_template = defaults.chat_template;
    }

    const json::Value* jinja = request.extra.find("jinja");
    if (jinja == nullptr || jinja->is_null()) {
        o.jinja = true;
    } else if (jinja->is_bool()) {
        o.jinja = jinja->as_bool();
    } else {
        return fail("jinja must be a boolean");
    }

    ZZ_ASSIGN_OR_RETURN(auto grammar, bounded_optional_string_extra(request.extra, "grammar"));
    if (grammar) {
        if (present(request.extra, "json_schema") != nullptr)
            return fail("grammar and json_schema cannot both be set");
        if (auto finding = grammar_bounds::check_grammar(*grammar)) return fail(*finding);
        o.grammar = std::move(grammar);
    }
    ZZ_ASSIGN_OR_RETURN(auto schema, structured_output_json(request.extra));
    o.json_schema = std::move(schema);

    ZZ_ASSIGN_OR_RETURN(auto skip, optional_bool_extra(request.extra, "skip_chat_parsing"));
    o.skip_chat_parsing = skip.value_or(false);
    return o;
}

Result<ChatTemplateJsonOptions> thinking_probe_options(
    const EmbeddedOpenAiRequestDefaults& defaults, const std::optional<ReasoningConfig>& reasoning,
    std::optional<ReasoningEffort> effort, std::optional<std::string> chat_template) {
    ZZ_ASSIGN_OR_RETURN(auto controls,
                        normalize_reasoning_template_options(reasoning, effort, json::Object{}));
    const bool thinking = controls.thinking ? *controls.thinking : deployment_thinking(defaults);
    ZZ_ASSIGN_OR_RETURN(auto kwargs, kwargs_text(defaults, controls.kwargs));
    ChatTemplateJsonOptions o;
    o.chat_template_kwargs = std::move(kwargs);
    o.chat_template = std::move(chat_template);
    set_render_flags(o, {.add_generation_prompt = true,
                         .parallel_tool_calls = true,
                         .jinja = defaults.jinja.value_or(true),
                         .skip_chat_parsing = false});
    o.enable_thinking = thinking;
    o.reasoning_format = defaults.reasoning_format.value_or(ReasoningFormat::Auto);
    return o;
}

// The runtime's record names its four render switches by position: the native entry takes
// parallel tool calls, add-generation-prompt, jinja and skip-chat-parsing in that order.
void set_render_flags(ChatTemplateJsonOptions& options, NativeRenderFlags flags) {
    options.render_flag_1 = flags.parallel_tool_calls;
    options.render_flag_2 = flags.add_generation_prompt;
    options.render_flag_3 = flags.jinja;
    options.render_flag_4 = flags.skip_chat_parsing;
}

NativeRenderFlags render_flags(const ChatTemplateJsonOptions& options) {
    return {.add_generation_prompt = options.render_flag_2,
            .parallel_tool_calls = options.render_flag_1,
            .jinja = options.render_flag_3,
            .skip_chat_parsing = options.render_flag_4};
}

}  // namespace corvel_serving::frontend::request
