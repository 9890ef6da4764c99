#include <corvel_runtime/types.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include "support/propagate.hpp"

namespace corvel_runtime::types {

namespace {
constexpr int64_t kI32Max = 2147483647;
int32_t window(int32_t n) {
    return n == -1 ? 64 : n;
}
}  // namespace

std::optional<uint32_t> sampler_id(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, uint32_t>, 11> kIds{{
        {"penalties", CORVEL_SAMPLER_PENALTIES},
        {"dry", CORVEL_SAMPLER_DRY},
        {"top_n_sigma", CORVEL_SAMPLER_TOP_N_SIGMA},
        {"top_k", CORVEL_SAMPLER_TOP_K},
        {"typical_p", CORVEL_SAMPLER_TYPICAL_P},
        {"typ_p", CORVEL_SAMPLER_TYPICAL_P},
        {"top_p", CORVEL_SAMPLER_TOP_P},
        {"min_p", CORVEL_SAMPLER_MIN_P},
        {"xtc", CORVEL_SAMPLER_XTC},
        {"temperature", CORVEL_SAMPLER_TEMPERATURE},
        {"temp", CORVEL_SAMPLER_TEMPERATURE},
    }};
    for (const auto& [n, id] : kIds)
        if (n == name) return id;
    return std::nullopt;
}

void SamplingConfig::resolve_reasoning_budget(uint32_t output_limit) {
    using K = ReasoningBudget::Kind;
    switch (reasoning_budget.kind) {
        case K::Unrestricted:
            reasoning_budget = ReasoningBudget::resolved(-1);
            break;
        case K::Explicit:
            reasoning_budget = ReasoningBudget::resolved(
                static_cast<int32_t>(std::min<int64_t>(reasoning_budget.value, kI32Max)));
            break;
        case K::Capped: {
            const auto n = static_cast<uint32_t>(reasoning_budget.value);
            const uint32_t capped = std::min(n, output_limit / 2);
            reasoning_budget =
                ReasoningBudget::resolved(static_cast<int32_t>(std::min<int64_t>(capped, kI32Max)));
            break;
        }
        case K::Resolved:
            break;
    }
}

SamplingConfig SamplingConfig::with_penalty_windows_within(size_t context_length) && {
    const auto limit = static_cast<int32_t>(std::min<uint64_t>(context_length, kI32Max));
    penalty_last_n = std::min(limit, window(penalty_last_n));
    dry.penalty_last_n = std::min(limit, window(dry.penalty_last_n));
    return std::move(*this);
}

error::Result<corvel_sampling_config> SamplingConfig::as_raw() const {
    if (penalty_last_n < -1 || dry.penalty_last_n < -1)
        return error::fail("sampling penalty windows must be greater than or equal to -1");
    if (logit_bias.size() > CORVEL_MAX_LOGIT_BIAS)
        return error::fail("sampling logit_bias exceeds the native limit");
    if (samplers.size() > CORVEL_MAX_SAMPLERS)
        return error::fail("sampling sampler order exceeds the native limit");
    if (dry.sequence_breakers.size() > CORVEL_MAX_DRY_BREAKERS)
        return error::fail("sampling DRY sequence breakers exceed the native count limit");
    for (const auto& b : dry.sequence_breakers)
        if (b.size() > 15)
            return error::fail("sampling DRY sequence breaker exceeds the native byte limit");
    if (top_logprobs && *top_logprobs > CORVEL_MAX_TOP_LOGPROBS)
        return error::fail("sampling top_logprobs exceeds the native limit of "
                           + std::to_string(CORVEL_MAX_TOP_LOGPROBS));

    corvel_sampling_config raw{};
    for (size_t i = 0; i < logit_bias.size(); ++i)
        raw.logit_bias[i] = corvel_logit_bias{logit_bias[i].token, logit_bias[i].bias};
    for (size_t i = 0; i < samplers.size(); ++i) {
        const auto id = sampler_id(samplers[i]);
        if (!id)
            return error::fail("sampling sampler order contains "
                               + error::debug_quote(samplers[i]));
        raw.samplers[i] = *id;
    }
    for (size_t i = 0; i < dry.sequence_breakers.size(); ++i)
        std::memcpy(raw.dry_breakers[i], dry.sequence_breakers[i].data(),
                    dry.sequence_breakers[i].size());

    using K = ReasoningBudget::Kind;
    switch (reasoning_budget.kind) {
        case K::Unrestricted:
            raw.reasoning_budget = -1;
            break;
        case K::Explicit:
            raw.reasoning_budget =
                static_cast<int32_t>(std::min<int64_t>(reasoning_budget.value, kI32Max));
            break;
        case K::Resolved:
            raw.reasoning_budget = static_cast<int32_t>(reasoning_budget.value);
            break;
        case K::Capped:
            return error::fail(
                "reasoning budget must be resolved against the output limit before sampling");
    }

    raw.revision = CORVEL_SAMPLING_LAYOUT_REVISION;
    raw.flags = (enabled ? CORVEL_SAMPLING_FLAG_ENABLED : 0u)
                | (ignore_eos ? CORVEL_SAMPLING_FLAG_IGNORE_EOS : 0u)
                | (top_logprobs ? CORVEL_SAMPLING_FLAG_TOP_LOGPROBS : 0u);
    raw.seed = seed;
    raw.top_k = top_k;
    raw.penalty_last_n = window(penalty_last_n);
    raw.temperature = temperature;
    raw.top_p = top_p;
    raw.presence_penalty = presence_penalty;
    raw.frequency_penalty = frequency_penalty;
    raw.repeat_penalty = repeat_penalty;
    raw.logit_bias_count = static_cast<uint32_t>(logit_bias.size());
    raw.min_p = min_p;
    raw.typical_p = typical_p;
    raw.top_n_sigma = top_n_sigma;
    raw.dynatemp_range = dynatemp_range;
    raw.dynatemp_exponent = dynatemp_exponent;
    raw.dry_multiplier = dry.multiplier;
    raw.dry_base = dry.base;
    raw.dry_allowed_length = dry.allowed_length;
    raw.dry_penalty_last_n = window(dry.penalty_last_n);
    raw.xtc_probability = xtc_probability;
    raw.xtc_threshold = xtc_threshold;
    raw.mirostat_mode = mirostat_mode;
    raw.mirostat_entropy = mirostat_entropy;
    raw.mirostat_learning_rate = mirostat_learning_rate;
    raw.sampler_count = static_cast<uint32_t>(samplers.size());
    raw.ignore_eos = ignore_eos ? 1u : 0u;
    raw.dry_breaker_count = static_cast<uint32_t>(dry.sequence_breakers.size());
    raw.top_logprobs = top_logprobs.value_or(0);
    return raw;
}

error::Result<RawSampling> RawSampling::from(const SamplingConfig* config) {
    RawSampling out;
    if (config == nullptr) return out;
    ZZ_ASSIGN_OR_RETURN(auto raw, config->as_raw());
    out.raw_ = raw;
    out.present_ = true;
    return out;
}

error::Result<RawSampling> RawSampling::from(const std::optional<SamplingConfig>& config) {
    return from(config ? &*config : nullptr);
}

}  // namespace corvel_runtime::types
