#include <corvel_serving/frontend/sampling_cache_key.hpp>

#include <support/encoding.hpp>

#include <array>
#include <bit>
#include <cstring>

namespace corvel_serving::frontend::sampling_cache_key {

using corvel_runtime::types::ReasoningBudget;
using corvel_runtime::types::SamplingConfig;

namespace {

constexpr std::string_view kPrefix = "corvel-sampling-fingerprint-v3";

std::array<uint8_t, 8> le64(uint64_t v) {
    std::array<uint8_t, 8> out{};
    for (size_t i = 0; i < 8; ++i)
        out[i] = static_cast<uint8_t>(v >> (8 * i));
    return out;
}

std::array<uint8_t, 4> le32(uint32_t v) {
    std::array<uint8_t, 4> out{};
    for (size_t i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(v >> (8 * i));
    return out;
}

struct Fields {
    support::Sha256& hash;

    void bytes(std::string_view label, std::span<const uint8_t> value) {
        update_bytes(hash, support::as_bytes(label), value);
    }
    void text(std::string_view label, std::string_view value) {
        bytes(label, support::as_bytes(value));
    }
    void flag(std::string_view label, bool v) {
        const uint8_t b = v ? 1 : 0;
        bytes(label, std::span<const uint8_t>(&b, 1));
    }
    void u32(std::string_view label, uint32_t v) { bytes(label, le32(v)); }
    void i32(std::string_view label, int32_t v) { u32(label, static_cast<uint32_t>(v)); }
    void f32(std::string_view label, float v) { u32(label, std::bit_cast<uint32_t>(v)); }
    void u64(std::string_view label, uint64_t v) { bytes(label, le64(v)); }
};

}  // namespace

void update_bytes(support::Sha256& hash, std::span<const uint8_t> label,
                  std::span<const uint8_t> value) {
    hash.update(le64(label.size()));
    hash.update(label);
    hash.update(le64(value.size()));
    hash.update(value);
}

std::string reasoning_budget_debug(const ReasoningBudget& budget) {
    switch (budget.kind) {
        case ReasoningBudget::Kind::Unrestricted:
            return "Unrestricted";
        case ReasoningBudget::Kind::Explicit:
            return "Explicit(" + std::to_string(budget.value) + ")";
        case ReasoningBudget::Kind::Capped:
            return "Capped(" + std::to_string(budget.value) + ")";
        case ReasoningBudget::Kind::Resolved:
            return "Resolved(" + std::to_string(budget.value) + ")";
    }
    return "Unrestricted";
}

std::string sampling_semantic_fingerprint(const SamplingConfig& s,
                                          std::optional<std::string_view> chat_metadata) {
    support::Sha256 hash;
    hash.update(kPrefix);
    Fields f{hash};
    f.flag("enabled", s.enabled);
    f.flag("ignore_eos", s.ignore_eos);
    f.text("reasoning_budget", reasoning_budget_debug(s.reasoning_budget));
    f.u32("seed", s.seed);
    f.i32("top_logprobs", s.top_logprobs ? static_cast<int32_t>(*s.top_logprobs) : -1);
    f.f32("temperature", s.temperature);
    f.f32("top_p", s.top_p);
    f.i32("top_k", s.top_k);
    f.f32("min_p", s.min_p);
    f.f32("presence_penalty", s.presence_penalty);
    f.f32("frequency_penalty", s.frequency_penalty);
    f.f32("repeat_penalty", s.repeat_penalty);
    f.i32("penalty_last_n", s.penalty_last_n);
    f.u64("logit_bias_count", s.logit_bias.size());
    for (size_t i = 0; i < s.logit_bias.size(); ++i) {
        const std::string label = "logit_bias[" + std::to_string(i) + "]";
        f.i32(label, s.logit_bias[i].token);
        f.f32(label, s.logit_bias[i].bias);
    }
    f.f32("typical_p", s.typical_p);
    f.f32("top_nsigma", s.top_n_sigma);
    f.f32("dynatemp_range", s.dynatemp_range);
    f.f32("dynatemp_exponent", s.dynatemp_exponent);
    f.f32("dry.multiplier", s.dry.multiplier);
    f.f32("dry.base", s.dry.base);
    f.i32("dry.allowed_length", s.dry.allowed_length);
    f.i32("dry.penalty_last_n", s.dry.penalty_last_n);
    f.u64("dry.sequence_breakers_count", s.dry.sequence_breakers.size());
    for (size_t i = 0; i < s.dry.sequence_breakers.size(); ++i)
        f.text("dry.sequence_breakers[" + std::to_string(i) + "]", s.dry.sequence_breakers[i]);
    f.f32("xtc.probability", s.xtc_probability);
    f.f32("xtc.threshold", s.xtc_threshold);
    f.i32("mirostat_mode", s.mirostat_mode);
    f.f32("mirostat_entropy", s.mirostat_entropy);
    f.f32("mirostat_learning_rate", s.mirostat_learning_rate);
    f.u64("samplers_count", s.samplers.size());
    for (size_t i = 0; i < s.samplers.size(); ++i)
        f.text("samplers[" + std::to_string(i) + "]", s.samplers[i]);
    f.flag("chat_sampling_metadata_present", chat_metadata.has_value());
    if (chat_metadata) f.text("chat_sampling_metadata", *chat_metadata);
    return support::hex_encode(hash.finish());
}

}  // namespace corvel_serving::frontend::sampling_cache_key
