#include <corvel_serving/frontend/draft_decoding/config.hpp>

#include <corvel_runtime/config.hpp>
#include <support/text.hpp>

#include <fmt/format.h>

#include <string_view>

namespace corvel_serving::frontend::speculative {

namespace {

bool blank(std::string_view s) {
    return support::trim_ascii_white_space(s).empty();
}

bool unit_interval(double v) {
    return v >= 0.0 && v <= 1.0;
}  // NaN fails both

}  // namespace

std::string_view ngram_proposer_label(NgramProposerKind kind) {
    return kind == NgramProposerKind::Cache ? "cache" : "suffix";
}

std::expected<void, std::string> SpeculativeDecodeConfig::validate() const {
    auto fail = [](std::string message) { return std::unexpected(std::move(message)); };
    if (blank(requested_strategy) || blank(effective_strategy))
        return fail("speculative decode strategies must not be empty");
    if (native_mtp.min_draft_tokens > native_mtp.max_draft_tokens)
        return fail("native MTP min_draft_tokens must not exceed max_draft_tokens");
    if (ngram_proposer) {
        const auto& p = *ngram_proposer;
        if (p.min_ngram == 0 || p.min_ngram > p.max_ngram || p.max_proposal_tokens == 0)
            return fail(
                "N-gram proposer requires 0 < min_ngram <= max_ngram and max_proposal_tokens > 0");
        if (p.kind == NgramProposerKind::Cache && p.max_ngram > kCacheNgramLimit)
            return fail(
                fmt::format("cache N-gram proposer max_ngram must not exceed llama.cpp "
                            "limit {}",
                            kCacheNgramLimit));
        if (p.kind == NgramProposerKind::Suffix
            && (p.min_ngram < kSuffixMinMatch || p.max_ngram > kSuffixMaxWindow))
            return fail(
                fmt::format("suffix N-gram proposer requires {} <= min_ngram <= max_ngram "
                            "<= {}",
                            kSuffixMinMatch, kSuffixMaxWindow));
    }
    if (ngram_extension) {
        if (!ngram_proposer || !native_mtp.enabled)
            return fail(
                "composite speculation requires native MTP and an extension policy backed by an "
                "N-gram proposer");
        if (ngram_extension->max_tokens == 0)
            return fail("N-gram extension requires max_tokens > 0");
    }
    const auto& w = verify_window;
    if (w.min_tokens == 0 || w.min_tokens > w.max_tokens || w.pipeline_depth == 0
        || w.pipeline_depth > kMaxPipelineDepth)
        return fail(fmt::format(
            "verify window requires 0 < min_tokens <= max_tokens and 0 < pipeline_depth <= {}",
            kMaxPipelineDepth));
    if (ngram_fallback_draft) {
        if (!ngram_proposer)
            return fail("ngram_fallback_draft requires an N-gram proposer to fall back from");
        if (w.pipeline_depth < 2)
            return fail("ngram_fallback_draft requires verify window pipeline_depth > 1");
    }
    if (!unit_interval(draft_acceptance_threshold) || !unit_interval(draft_split_probability))
        return fail("draft acceptance threshold and split probability must be within 0.0..=1.0");
    for (const auto* type : {&draft_cache_type_k, &draft_cache_type_v})
        if (auto parsed = corvel_runtime::config::parse_cache_type(*type); !parsed)
            return fail(parsed.error().display());
    if (w.runahead_max_tokens > kMaxRunaheadTokens)
        return fail(fmt::format("verify window runahead_max_tokens must not exceed {}",
                                kMaxRunaheadTokens));
    return validate_dflash_plan(*this);
}

std::expected<void, std::string> validate_dflash_plan(const SpeculativeDecodeConfig& config) {
    if (!config.dflash) return {};
    if (config.effective_strategy != "dflash")
        return std::unexpected(std::string("a DFlash draft requires effective strategy dflash"));
    if (config.native_mtp.enabled || config.ngram_proposer || config.ngram_extension)
        return std::unexpected(
            std::string("DFlash speculation cannot be combined with native MTP or N-gram "
                        "proposals"));
    if (config.dflash->max_draft_tokens && *config.dflash->max_draft_tokens == 0)
        return std::unexpected(std::string("DFlash max_draft_tokens must be positive"));
    return {};
}

void SpeculativeDecodeConfig::insert_telemetry_attrs(support::json::Object& attributes) const {
    attributes.insert_or_assign("rorov_avido.spec.requested_strategy",
                                support::json::Value(requested_strategy));
    attributes.insert_or_assign("rorov_avido.spec.effective_strategy",
                                support::json::Value(effective_strategy));
}

}  // namespace corvel_serving::frontend::speculative
