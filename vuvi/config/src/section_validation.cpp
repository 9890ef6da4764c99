#include "tarnet_config/section_validation.hpp"

#include <fmt/format.h>

#include <cmath>
#include <set>

#include "codec.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"
#include "tarnet_config/validation_support.hpp"

namespace tarnet_config {

using diagnostic::ConfigDiagnosticCode;
using diagnostic::ConfigDiagnosticSeverity;
using diagnostic::ConfigDiagnosticSource;
using model::schema_types::ConfigPath;
using validation_support::validation_diagnostic;
namespace vs = validation_support;

namespace {

std::string at(std::string_view path, std::string_view key) {
    return fmt::format("{}.{}", path, key);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i]))
            != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A character written as a character literal: 'x', '\'', '\\', '\u{200b}'.
std::string char_literal(char32_t c) {
    switch (c) {
        case U'\'':
            return "'\\''";
        case U'\\':
            return "'\\\\'";
        case U'\n':
            return "'\\n'";
        case U'\r':
            return "'\\r'";
        case U'\t':
            return "'\\t'";
        case U'\0':
            return "'\\0'";
        default:
            break;
    }
    bool printable = !(c < 0x20 || (c >= 0x7F && c <= 0x9F) || support::is_unicode_white_space(c)
                       || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E)
                       || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF);
    if (!printable) return fmt::format("'\\u{{{:x}}}'", static_cast<std::uint32_t>(c));
    std::string out = "'";
    support::utf8::append(out, c);
    return out + "'";
}

}  // namespace

namespace model_validation {

using model::Value;

// ---- request defaults ----

OptDiag validate_request_defaults(const model::RequestDefaultsConfig& r, std::string_view p) {
    const std::string P(p);
    if (r.max_tokens && (*r.max_tokens < 1 || *r.max_tokens > 10000000))
        return validation_diagnostic(at(P, "max_tokens"),
                                     fmt::format("{} must be between {} and {}, got {}",
                                                 at(P, "max_tokens"), 1, 10000000, *r.max_tokens));
    if (r.stop) {
        if (const auto* s = std::get_if<std::string>(&r.stop->value)) {
            if (auto d = vs::validate_non_empty(*s, at(P, "stop"))) return d;
        } else if (auto d = vs::validate_string_list(
                       std::get<std::vector<std::string>>(r.stop->value), at(P, "stop"))) {
            return d;
        }
    }
    if (auto d = vs::validate_non_negative_f64(r.temperature, at(P, "temperature"))) return d;
    if (auto d = vs::validate_probability(r.top_p, at(P, "top_p"))) return d;
    if (r.top_k && *r.top_k < 0)
        return validation_diagnostic(at(P, "top_k"),
                                     fmt::format("{}.top_k must be greater than or equal to 0", P));
    if (auto d = vs::validate_probability(r.min_p, at(P, "min_p"))) return d;
    if (auto d = vs::validate_probability(r.typical_p, at(P, "typical_p"))) return d;
    if (r.top_nsigma && (!std::isfinite(*r.top_nsigma) || *r.top_nsigma < -1.0))
        return validation_diagnostic(
            at(P, "top_nsigma"),
            fmt::format("{}.top_nsigma must be finite and greater than or equal to -1", P));
    if (auto d = vs::validate_non_negative_f64(r.dynatemp_range, at(P, "dynatemp_range"))) return d;
    if (auto d = vs::validate_non_negative_f64(r.dynatemp_exponent, at(P, "dynatemp_exponent")))
        return d;
    if (auto d = vs::validate_non_negative_f64(r.repeat_penalty, at(P, "repeat_penalty"))) return d;
    if (r.repeat_last_n && *r.repeat_last_n < -1)
        return validation_diagnostic(
            at(P, "repeat_last_n"),
            fmt::format("{}.repeat_last_n must be greater than or equal to -1", P));
    if (auto d = vs::validate_non_negative_f64(r.presence_penalty, at(P, "presence_penalty")))
        return d;
    if (auto d = vs::validate_non_negative_f64(r.frequency_penalty, at(P, "frequency_penalty")))
        return d;
    if (r.dry) {
        const auto& dry = *r.dry;
        for (auto [key, value] :
             {std::pair{"dry.multiplier", dry.multiplier}, std::pair{"dry.base", dry.base}}) {
            if (!value) continue;
            std::string path = at(P, key);
            if (!std::isfinite(*value))
                return validation_diagnostic(path, fmt::format("{} must be finite", path));
            auto d = std::string_view(key) == "dry.base"
                         ? vs::validate_positive_f64(value, path)
                         : vs::validate_non_negative_f64(value, path);
            if (d) return d;
        }
        if (dry.allowed_length && *dry.allowed_length < 0)
            return validation_diagnostic(
                at(P, "dry.allowed_length"),
                fmt::format("{}.dry.allowed_length must be greater than or equal to 0", P));
        if (dry.penalty_last_n && *dry.penalty_last_n < -1)
            return validation_diagnostic(
                at(P, "dry.penalty_last_n"),
                fmt::format("{}.dry.penalty_last_n must be greater than or equal to -1", P));
        if (dry.sequence_breakers) {
            const auto& list = *dry.sequence_breakers;
            for (const auto& s : list)
                if (s.empty())
                    return validation_diagnostic(
                        at(P, "dry.sequence_breakers"),
                        fmt::format("{}.dry.sequence_breakers must not contain empty values", P));
            bool too_many = list.size() > 8;
            for (const auto& s : list)
                too_many |= s.size() >= 16;
            if (too_many)
                return validation_diagnostic(
                    at(P, "dry.sequence_breakers"),
                    fmt::format("{}.dry.sequence_breakers supports at most 8 values shorter than "
                                "16 bytes",
                                P));
        }
    }
    if (r.xtc) {
        if (auto d = vs::validate_probability(r.xtc->probability, at(P, "xtc.probability")))
            return d;
        if (auto d = vs::validate_probability(r.xtc->threshold, at(P, "xtc.threshold"))) return d;
    }
    if (r.mirostat_mode) {
        if (const auto* n = std::get_if<std::int64_t>(&r.mirostat_mode->value)) {
            if (*n != 1 && *n != 2)
                return validation_diagnostic(
                    at(P, "mirostat_mode"),
                    fmt::format("{}.mirostat_mode must be one of: disabled, 1, 2", P));
        } else if (auto d = vs::validate_allowed(std::get<std::string>(r.mirostat_mode->value),
                                                 {"disabled", "1", "2"}, at(P, "mirostat_mode"))) {
            return d;
        }
    }
    if (auto d = vs::validate_positive_f64(r.mirostat_entropy, at(P, "mirostat_entropy"))) return d;
    if (auto d =
            vs::validate_positive_f64(r.mirostat_learning_rate, at(P, "mirostat_learning_rate")))
        return d;
    if (r.samplers) {
        if (auto d = vs::validate_string_list(*r.samplers, at(P, "samplers"))) return d;
        if (r.samplers->size() > 16)
            return validation_diagnostic(at(P, "samplers"),
                                         fmt::format("{}.samplers supports at most 16 entries", P));
        for (const auto& s : *r.samplers)
            if (auto d =
                    vs::validate_allowed(s,
                                         {"penalties", "dry", "top_n_sigma", "top_k", "typical_p",
                                          "typ_p", "top_p", "min_p", "xtc", "temperature", "temp"},
                                         at(P, "samplers")))
                return d;
    }
    if (r.sampler_sequence) {
        for (char32_t c : support::utf8::code_points(*r.sampler_sequence)) {
            if (support::is_unicode_white_space(c)) continue;
            if (std::u32string_view(U"dekmpstxy").find(c) == std::u32string_view::npos)
                return validation_diagnostic(
                    at(P, "sampler_sequence"),
                    fmt::format("{}.sampler_sequence contains unsupported sampler code {}", P,
                                char_literal(c)));
        }
    }
    if (r.backend_sampling)
        return validation_diagnostic(
            at(P, "backend_sampling"),
            fmt::format("{}.backend_sampling is documented-rejected and must not be set", P));
    if (r.reasoning_format)
        if (auto d = vs::validate_allowed(*r.reasoning_format,
                                          {"auto", "none", "deepseek", "deepseek-legacy", "hidden"},
                                          at(P, "reasoning_format")))
            return d;
    if (r.reasoning_enabled)
        if (const auto* s = std::get_if<std::string>(&r.reasoning_enabled->value))
            if (auto d =
                    vs::validate_allowed(*s, {"auto", "off", "on"}, at(P, "reasoning_enabled")))
                return d;
    if (r.reasoning_budget)
        if (const auto* s = std::get_if<std::string>(&r.reasoning_budget->value))
            if (auto d = vs::validate_allowed(*s, {"auto", "low", "medium", "high", "unrestricted"},
                                              at(P, "reasoning_budget")))
                return d;
    if (auto d = vs::validate_optional_path(r.chat_template_file, at(P, "chat_template_file")))
        return d;
    if (r.chat_template && r.chat_template_file)
        return validation_diagnostic(
            P, fmt::format("{0}.chat_template and {0}.chat_template_file cannot both be set", P));
    if (r.chat_template_kwargs && !r.chat_template_kwargs->is_table())
        return validation_diagnostic(at(P, "chat_template_kwargs"),
                                     fmt::format("{}.chat_template_kwargs must be a table", P));
    if (r.prefill_assistant && !r.prefill_assistant->is_string()
        && !r.prefill_assistant->is_table())
        return validation_diagnostic(
            at(P, "prefill_assistant"),
            fmt::format("{}.prefill_assistant must be a string or table", P));
    if (r.grammar && !r.grammar->is_string())
        return validation_diagnostic(at(P, "grammar"),
                                     fmt::format("{}.grammar must be a string", P));
    if (r.json_schema && !r.json_schema->is_table())
        return validation_diagnostic(at(P, "json_schema"),
                                     fmt::format("{}.json_schema must be a table", P));
    if (r.json_schema && r.grammar)
        return validation_diagnostic(
            P, fmt::format("{0}.grammar and {0}.json_schema cannot both be set", P));
    if (r.logprobs)
        return validation_diagnostic(
            at(P, "logprobs"),
            fmt::format("{}.logprobs is documented-rejected and must not be set", P));
    return std::nullopt;
}

// ---- speculative decoding ----

OptDiag validate_speculative(const model::SpeculativeConfig& s, std::string_view p) {
    const std::string P(p);
    if (s.strategy)
        if (auto d = vs::validate_non_empty(*s.strategy, at(P, "strategy"))) return d;
    if (s.mode)
        if (auto d = vs::validate_allowed(*s.mode, {"auto", "disabled", "draft"}, at(P, "mode")))
            return d;
    if (auto d = vs::validate_model_identifier(s.draft_model, at(P, "draft_model"),
                                               s.legacy_draft_model_path_used))
        return d;
    if (auto d = vs::validate_hf_pair(s.draft_hf_repo, s.draft_hf_file, at(P, "draft_hf_repo"),
                                      at(P, "draft_hf_file")))
        return d;
    if (s.draft_selection_policy)
        if (auto d = vs::validate_allowed(*s.draft_selection_policy, {"manual", "auto"},
                                          at(P, "draft_selection_policy")))
            return d;
    if (s.pairing_fault)
        if (auto d = vs::validate_allowed(
                *s.pairing_fault,
                {"warn_disable", "fail-open", "fail-closed", "fail_open", "fail_closed"},
                at(P, "pairing_fault")))
            return d;
    if (auto d = vs::validate_optional_u32_range(s.draft_min_tokens, at(P, "draft_min_tokens"), 0,
                                                 10000000))
        return d;
    if (auto d = vs::validate_optional_u32_range(s.draft_max_tokens, at(P, "draft_max_tokens"), 1,
                                                 10000000))
        return d;
    if (s.draft_min_tokens && s.draft_max_tokens && *s.draft_min_tokens > *s.draft_max_tokens)
        return validation_diagnostic(
            at(P, "draft_min_tokens"),
            fmt::format("{0}.draft_min_tokens must be less than or equal to {0}.draft_max_tokens",
                        P));
    if (auto d = vs::validate_probability(s.draft_acceptance_threshold,
                                          at(P, "draft_acceptance_threshold")))
        return d;
    if (auto d =
            vs::validate_probability(s.draft_split_probability, at(P, "draft_split_probability")))
        return d;
    if (s.draft_gpu_layers && *s.draft_gpu_layers < -1)
        return validation_diagnostic(at(P, "draft_gpu_layers"),
                                     fmt::format("{}.draft_gpu_layers must be at least -1", P));
    if (auto d = vs::validate_optional_positive_u64(s.draft_threads, at(P, "draft_threads")))
        return d;
    if (auto d =
            vs::validate_optional_kv_cache_type(s.draft_cache_type_k, at(P, "draft_cache_type_k")))
        return d;
    if (auto d =
            vs::validate_optional_kv_cache_type(s.draft_cache_type_v, at(P, "draft_cache_type_v")))
        return d;
    if (auto d = vs::validate_optional_u32_range(s.ngram_min, at(P, "ngram_min"), 1, 10000000))
        return d;
    if (auto d = vs::validate_optional_u32_range(s.ngram_max, at(P, "ngram_max"), 1, 10000000))
        return d;
    if (s.ngram_min && s.ngram_max && *s.ngram_max < *s.ngram_min)
        return validation_diagnostic(
            at(P, "ngram_max"),
            fmt::format("{0}.ngram_max must be greater than or equal to {0}.ngram_min", P));
    if (auto d = vs::validate_bool_or_auto(s.spec_default, at(P, "spec_default"))) return d;
    if (s.mode && *s.mode == "draft" && !s.draft_model && !s.draft_hf_repo
        && !s.draft_selection_policy)
        return validation_diagnostic(
            at(P, "draft_selection_policy"),
            fmt::format("{0}.draft_selection_policy must be set when {0}.mode = \"draft\" and no "
                        "explicit draft model source is configured",
                        P));
    return validate_speculative_proposer_controls(s, p);
}

OptDiag validate_speculative_proposer_controls(const model::SpeculativeConfig& s,
                                               std::string_view p) {
    const std::string P(p);
    if (s.ngram_proposer)
        if (auto d = vs::validate_allowed(*s.ngram_proposer, {"cache", "suffix"},
                                          at(P, "ngram_proposer")))
            return d;
    bool suffix = (s.ngram_proposer && *s.ngram_proposer == "suffix")
                  || (s.strategy && *s.strategy == "ngram-suffix");
    if (suffix) {
        if (s.ngram_min && *s.ngram_min < 3)
            return validation_diagnostic(
                at(P, "ngram_min"),
                fmt::format("{}.ngram_min must be at least 3 for the suffix proposer", P));
        if (s.ngram_max && *s.ngram_max > 64)
            return validation_diagnostic(
                at(P, "ngram_max"),
                fmt::format("{}.ngram_max must not exceed 64 for the suffix proposer", P));
    }
    if (auto d = vs::validate_optional_u32_range(s.ngram_max_proposal_tokens,
                                                 at(P, "ngram_max_proposal_tokens"), 1, 10000000))
        return d;
    if (auto d = vs::validate_optional_u32_range(s.extension_max_tokens,
                                                 at(P, "extension_max_tokens"), 1, 10000000))
        return d;
    if (auto d = vs::validate_optional_u32_range(s.native_mtp_reject_cooldown_tokens,
                                                 at(P, "native_mtp_reject_cooldown_tokens"), 0,
                                                 10000000))
        return d;
    if (auto d = vs::validate_optional_u32_range(s.native_mtp_suppress_cooldown_draft_limit,
                                                 at(P, "native_mtp_suppress_cooldown_draft_limit"),
                                                 0, 10000000))
        return d;
    return validate_verify_window_controls(s, p);
}

OptDiag validate_verify_window_controls(const model::SpeculativeConfig& s, std::string_view p) {
    const std::string P(p);
    if (auto d = vs::validate_optional_u32_range(s.verify_window_min_tokens,
                                                 at(P, "verify_window_min_tokens"), 1, 10000000))
        return d;
    if (auto d = vs::validate_optional_u32_range(s.verify_window_max_tokens,
                                                 at(P, "verify_window_max_tokens"), 1, 10000000))
        return d;
    if (s.verify_window_min_tokens && s.verify_window_max_tokens
        && *s.verify_window_min_tokens > *s.verify_window_max_tokens)
        return validation_diagnostic(
            at(P, "verify_window_min_tokens"),
            fmt::format("{0}.verify_window_min_tokens must be less than or "
                        "equal to {0}.verify_window_max_tokens",
                        P));
    if (auto d = vs::validate_optional_u32_range(s.verify_window_pipeline_depth,
                                                 at(P, "verify_window_pipeline_depth"), 1, 64))
        return d;
    if (s.verify_window_runahead_tokens) {
        std::string path = at(P, "verify_window_runahead_tokens");
        if (const auto* n = std::get_if<std::int64_t>(&s.verify_window_runahead_tokens->value)) {
            if (*n < 0 || *n > static_cast<std::int64_t>(UINT32_MAX))
                return validation_diagnostic(
                    path,
                    fmt::format("{} must fit in a 32-bit unsigned integer, got {}", path, *n));
            if (auto d =
                    vs::validate_optional_u32_range(static_cast<std::uint32_t>(*n), path, 0, 4096))
                return d;
        } else if (!ascii_iequals(std::get<std::string>(s.verify_window_runahead_tokens->value),
                                  "auto")) {
            return validation_diagnostic(path,
                                         fmt::format("{} must be an integer or \"auto\"", path));
        }
    }
    if (s.ngram_fallback)
        if (auto d =
                vs::validate_allowed(*s.ngram_fallback, {"draft", "none"}, at(P, "ngram_fallback")))
            return d;
    return std::nullopt;
}

// ---- stage serving ----

namespace {
bool schedule_ok(std::string_view text) {
    std::size_t start = 0;
    while (true) {
        auto end = text.find(',', start);
        std::string_view piece = support::trim_unicode_white_space(text.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (piece.starts_with('+')) piece.remove_prefix(1);
        if (piece.empty()) return false;
        std::uint64_t v = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
            if (v > UINT32_MAX) return false;
        }
        if (v == 0) return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}
}  // namespace

OptDiag validate_corvel(const model::CorvelConfig& c, std::string_view p) {
    const std::string P(p);
    if (auto d = vs::validate_optional_path(c.stage_model_path, at(P, "stage_model_path")))
        return d;
    if (c.source_policy)
        if (auto d = vs::validate_allowed(*c.source_policy, {"fallback", "local-required"},
                                          at(P, "source_policy")))
            return d;
    if (c.openai_frontend_mode)
        return validation_diagnostic(
            at(P, "openai_frontend_mode"),
            fmt::format("{}.openai_frontend_mode is documented-rejected and must not be set", P));
    if (auto d = vs::validate_optional_positive_u64(c.lifecycle_startup_timeout_ms,
                                                    at(P, "lifecycle_startup_timeout_ms")))
        return d;
    if (auto d = vs::validate_optional_positive_u64(c.lifecycle_health_interval_ms,
                                                    at(P, "lifecycle_health_interval_ms")))
        return d;
    if (c.prefill_chunking)
        if (auto d = vs::validate_allowed(*c.prefill_chunking,
                                          {"auto", "fixed", "schedule", "adaptive-ramp"},
                                          at(P, "prefill_chunking")))
            return d;
    if (c.activation_codec)
        if (auto d = vs::validate_allowed(*c.activation_codec,
                                          {"lossless", "f16", "bf16", "s8-row", "fp8-e4m3-row",
                                           "fp8-e4m3-block32", "fp8-e5m2-row", "f32"},
                                          at(P, "activation_codec")))
            return d;
    if (c.prefill_chunk_schedule) {
        if (auto d =
                vs::validate_non_empty(*c.prefill_chunk_schedule, at(P, "prefill_chunk_schedule")))
            return d;
        if (!schedule_ok(*c.prefill_chunk_schedule))
            return validation_diagnostic(
                at(P, "prefill_chunk_schedule"),
                fmt::format("{}.prefill_chunk_schedule must contain only comma-separated positive "
                            "integers",
                            P));
    }
    return std::nullopt;
}

// ---- advanced ----

OptDiag validate_advanced(const model::AdvancedConfig& a, std::string_view p) {
    if (!a.server) return std::nullopt;
    const auto& s = *a.server;
    const std::pair<std::string_view, bool> keys[] = {
        {"host", s.host.has_value()},
        {"port", s.port.has_value()},
        {"reuse_port", s.reuse_port.has_value()},
        {"timeout", s.timeout.has_value()},
        {"metrics", s.metrics.has_value()},
        {"slots", s.slots.has_value()},
        {"props", s.props.has_value()},
        {"api_prefix", s.api_prefix.has_value()},
    };
    for (const auto& [key, set] : keys) {
        if (!set) continue;
        std::string path = fmt::format("{}.server.{}", p, key);
        return validation_diagnostic(
            path, fmt::format("{} is documented-rejected and must not be set", path));
    }
    return std::nullopt;
}

// ---- multimodal ----

OptDiag validate_multimodal(const model::MultimodalConfig& m, std::string_view p) {
    const std::string S(p);
    if (auto d = vs::validate_optional_path(m.mmproj, at(S, "mmproj"))) return d;
    if (auto d = vs::validate_optional_http_url(m.mmproj_url, at(S, "mmproj_url"))) return d;
    if (auto d = vs::validate_bool_or_auto(m.mmproj_offload, at(S, "mmproj_offload"))) return d;
    if (auto d = vs::validate_optional_u32_range(m.image_min_tokens, at(S, "image_min_tokens"), 1,
                                                 10000000))
        return d;
    if (auto d = vs::validate_optional_u32_range(m.image_max_tokens, at(S, "image_max_tokens"), 1,
                                                 10000000))
        return d;
    if (m.image_min_tokens && m.image_max_tokens && *m.image_min_tokens > *m.image_max_tokens)
        return validation_diagnostic(
            at(S, "image_min_tokens"),
            fmt::format("{0}.image_min_tokens must be less than or equal to {0}.image_max_tokens",
                        S));
    if (m.image_marker)
        return validation_diagnostic(
            at(S, "image_marker"),
            fmt::format("{0}.image_marker is not supported because mtmd removed custom image "
                        "markers; use {0}.media_marker",
                        S));
    if (m.media_marker && m.media_marker->empty())
        return validation_diagnostic(at(S, "media_marker"),
                                     fmt::format("{}.media_marker must not be empty", S));
    if (auto d = vs::validate_optional_u32_range(m.batch_max_tokens, at(S, "batch_max_tokens"), 1,
                                                 2147483647))
        return d;
    if (m.glm_dsa_policy && *m.glm_dsa_policy != "auto" && *m.glm_dsa_policy != "v1")
        return validation_diagnostic(
            at(S, "glm_dsa_policy"),
            fmt::format("{}.glm_dsa_policy must be \"auto\" or \"v1\"", S));
    if (auto d = vs::validate_optional_u32_range(m.generation_signal_window,
                                                 at(S, "generation_signal_window"), 1, 4096))
        return d;
    const std::pair<std::string_view, bool> reserved[] = {
        {"embeddings", m.embeddings.has_value()},
        {"reranking", m.reranking.has_value()},
        {"pooling", m.pooling.has_value()},
        {"vocoder", m.vocoder.has_value()},
    };
    for (const auto& [key, set] : reserved)
        if (set)
            return validation_diagnostic(
                at(S, key),
                fmt::format("{}.{} is documented-rejected and must not be set", S, key));
    return std::nullopt;
}

OptDiag validate_multimodal_pair(const model::HardwareConfig* h, const model::MultimodalConfig* m,
                                 std::string_view hp, std::string_view mp) {
    if (!h || !m) return std::nullopt;
    if (h->mmproj && m->mmproj && *h->mmproj != *m->mmproj)
        return validation_diagnostic(
            at(mp, "mmproj"),
            fmt::format("{}.mmproj must match {}.mmproj when both are set", mp, hp));
    if (h->mmproj_offload && m->mmproj_offload && *h->mmproj_offload != *m->mmproj_offload)
        return validation_diagnostic(
            at(mp, "mmproj_offload"),
            fmt::format("{}.mmproj_offload must match {}.mmproj_offload when both are set", mp,
                        hp));
    return std::nullopt;
}

// ---- model fit ----

OptDiag validate_prefix_cache(const model::PrefixCacheConfig& c, std::string_view t) {
    if (c.enabled != true) return std::nullopt;
    const std::pair<std::string_view, std::optional<std::uint32_t>> limits[] = {
        {"max_entries", c.max_entries},
        {"min_tokens", c.min_tokens},
        {"shared_stride_tokens", c.shared_stride_tokens},
        {"shared_record_limit", c.shared_record_limit},
    };
    for (const auto& [key, value] : limits)
        if (auto d = vs::validate_optional_u32_range(value, at(t, key), 1, 10000000)) return d;
    return std::nullopt;
}

OptDiag validate_model_fit(const model::ModelFitConfig& f, std::string_view p) {
    const std::string P(p);
    if (auto d = vs::validate_optional_u32_range(f.ctx_size, at(P, "ctx_size"), 1, 1000000))
        return d;
    if (auto d = vs::validate_optional_u32_range(f.batch, at(P, "batch"), 1, 10000000)) return d;
    if (auto d = vs::validate_optional_u32_range(f.ubatch, at(P, "ubatch"), 1, 10000000)) return d;
    if (f.ubatch && f.batch && *f.ubatch > *f.batch)
        return validation_diagnostic(
            at(P, "ubatch"), fmt::format("{0}.ubatch must be less than or equal to {0}.batch", P));
    if (auto d = vs::validate_optional_kv_cache_type(f.cache_type_k, at(P, "cache_type_k")))
        return d;
    if (auto d = vs::validate_optional_kv_cache_type(f.cache_type_v, at(P, "cache_type_v")))
        return d;
    for (auto [key, value] :
         {std::pair{"kv_offload", &f.kv_offload}, std::pair{"kv_unified", &f.kv_unified},
          std::pair{"prompt_cache", &f.prompt_cache}, std::pair{"context_shift", &f.context_shift}})
        if (auto d = vs::validate_bool_or_auto(*value, at(P, key))) return d;
    if (f.prompt_cache && f.prompt_cache->value == std::variant<bool, std::string>(false)
        && f.cache_idle_slots && *f.cache_idle_slots >= 1)
        return validation_diagnostic(
            at(P, "cache_idle_slots"),
            fmt::format("{0}.cache_idle_slots requires {0}.prompt_cache = true", P));
    if (f.prefix_cache)
        if (auto d = validate_prefix_cache(*f.prefix_cache, at(P, "prefix_cache"))) return d;
    if (f.keep_tokens && f.ctx_size && *f.keep_tokens > *f.ctx_size)
        return validation_diagnostic(
            at(P, "keep_tokens"),
            fmt::format("{0}.keep_tokens must be less than or equal to {0}.ctx_size", P));
    if (auto d = vs::validate_optional_u32_range(f.keep_tokens, at(P, "keep_tokens"), 1, 1000000))
        return d;
    if (auto d = vs::validate_optional_u32_range(f.checkpoint_interval,
                                                 at(P, "checkpoint_interval"), 1, 10000000))
        return d;
    if (auto d = vs::validate_optional_u32_range(f.checkpoint_count, at(P, "checkpoint_count"), 1,
                                                 10000000))
        return d;
    if (auto d = vs::validate_optional_path(f.lookup_cache_static, at(P, "lookup_cache_static")))
        return d;
    return vs::validate_optional_path(f.lookup_cache_dynamic, at(P, "lookup_cache_dynamic"));
}

// ---- warnings ----

void collect_legacy_draft_model_path_warnings(const model::VuviConfig& config,
                                              std::vector<ConfigDiagnostic>& out) {
    auto identifier = [](std::string_view t) {
        auto colon = t.rfind(':');
        auto slash = t.rfind('/');
        return colon != std::string_view::npos && slash != std::string_view::npos && slash < colon;
    };
    auto check = [&](const std::optional<model::SpeculativeConfig>& s, ConfigPath base) {
        if (!s || !s->legacy_draft_model_path_used || !s->draft_model) return;
        if (!identifier(*s->draft_model)) return;
        ConfigPath path = base;
        path.push_field("speculative").push_field("draft_model_path");
        ConfigPath canonical = base;
        canonical.push_field("speculative").push_field("draft_model");
        out.push_back(diagnostic::alias_diagnostic(std::move(path), std::move(canonical),
                                                   "draft_model_path is deprecated; rename to "
                                                   "draft_model"));
    };
    if (config.defaults) check(config.defaults->speculative, ConfigPath::field("defaults"));
    for (std::size_t i = 0; i < config.models.size(); ++i) {
        ConfigPath base = ConfigPath::field("models");
        base.push_index(i);
        check(config.models[i].speculative, std::move(base));
    }
}

namespace penalty_windows {

namespace {
ConfigDiagnostic legacy_window_warning(ConfigPath path) {
    ConfigDiagnostic d;
    d.code = ConfigDiagnosticCode::AliasApplied;
    d.severity = ConfigDiagnosticSeverity::Warning;
    d.source = ConfigDiagnosticSource::Compatibility;
    d.schema_source = model::schema_types::ConfigSettingOwner::BuiltIn;
    d.message = fmt::format(
        "{} = -1 no longer means the whole context; it uses the default window of {} tokens. Set "
        "an explicit token count instead",
        path.render(), 64);
    d.path = std::move(path);
    return d;
}

void push_request_defaults_warnings(const model::RequestDefaultsConfig& r, const ConfigPath& base,
                                    std::vector<ConfigDiagnostic>& out) {
    if (r.repeat_last_n == -1) {
        ConfigPath p = base;
        p.push_field("repeat_last_n");
        out.push_back(legacy_window_warning(std::move(p)));
    }
    if (r.dry && r.dry->penalty_last_n == -1) {
        ConfigPath p = base;
        p.push_field("dry").push_field("penalty_last_n");
        out.push_back(legacy_window_warning(std::move(p)));
    }
}
}  // namespace

void collect_legacy_penalty_window_warnings(const model::VuviConfig& config,
                                            std::vector<ConfigDiagnostic>& out) {
    if (config.defaults && config.defaults->request_defaults) {
        ConfigPath base = ConfigPath::field("defaults");
        base.push_field("request_defaults");
        push_request_defaults_warnings(*config.defaults->request_defaults, base, out);
    }
    for (std::size_t i = 0; i < config.models.size(); ++i) {
        if (!config.models[i].request_defaults) continue;
        ConfigPath base = ConfigPath::field("models");
        base.push_index(i).push_field("request_defaults");
        push_request_defaults_warnings(*config.models[i].request_defaults, base, out);
    }
}

}  // namespace penalty_windows

// ---- topology ----

namespace topology {

namespace {
bool lower_hex_64(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool present(const std::optional<std::string>& s) {
    return s && !support::is_blank(*s);
}

bool mutable_revision(std::string_view model) {
    auto at_sign = model.rfind('@');
    if (at_sign == std::string_view::npos) return true;
    std::string_view rest = model.substr(at_sign + 1);
    auto end = rest.find_first_of(":/");
    std::string_view revision = support::trim_unicode_white_space(rest.substr(0, end));
    if (revision.empty()) return true;
    for (std::string_view word : {"dev", "main", "master", "latest", "develop", "development"})
        if (ascii_iequals(revision, word)) return true;
    return false;
}
}  // namespace

std::vector<ConfigDiagnostic> model_topology_diagnostics(const model::ModelConfigDefaults* defaults,
                                                         const model::ModelConfigEntry& entry,
                                                         std::string_view m, SeenSet& seen) {
    const model::ModelTopologyConfig* d =
        defaults && defaults->topology ? &*defaults->topology : nullptr;
    const model::ModelTopologyConfig* e = entry.topology ? &*entry.topology : nullptr;
    auto merged = model::merge_model_topology(d, e);
    std::vector<ConfigDiagnostic> out;
    if (!merged) return out;
    std::string own = fmt::format("{}.topology", m);
    auto base = [&](bool entry_sets) { return (!d || entry_sets) ? own : "defaults.topology"; };
    std::string tm = base(e && e->mode), td = base(e && e->manifest_sha256),
                ts = base(e && e->stages);
    auto add = [&](std::string path, std::string message) {
        out.push_back(validation_diagnostic(path, std::move(message)));
    };
    if (!merged->mode)
        add(at(tm, "mode"), fmt::format("{}.mode is required when topology is configured", tm));
    if (!merged->manifest_sha256)
        add(at(td, "manifest_sha256"),
            fmt::format("{}.manifest_sha256 is required when topology is configured", td));
    else if (!lower_hex_64(*merged->manifest_sha256))
        add(at(td, "manifest_sha256"),
            fmt::format("{}.manifest_sha256 must be 64 lowercase hexadecimal characters", td));
    if (!merged->stages) {
        add(at(ts, "stages"), fmt::format("{}.stages is required when topology is configured", ts));
    } else {
        const auto& stages = *merged->stages;
        if (stages.size() < 2)
            add(at(ts, "stages"), fmt::format("{}.stages requires at least two stages", ts));
        std::uint32_t boundary = 0;
        for (std::size_t i = 0; i < stages.size(); ++i) {
            const auto& st = stages[i];
            std::string s = fmt::format("{}.stages[{}]", ts, i);
            if (present(st.node.endpoint_id) == present(st.node.hostname))
                add(at(s, "node"),
                    fmt::format("{}.node requires exactly one of endpoint_id or hostname", s));
            if (st.layer_start != boundary)
                add(at(s, "layer_start"),
                    fmt::format("{}.layer_start must equal contiguous boundary {}", s, boundary));
            if (st.layer_end <= st.layer_start)
                add(at(s, "layer_end"),
                    fmt::format("{}.layer_end must be greater than layer_start", s));
            boundary = st.layer_end;
        }
    }
    std::vector<ConfigDiagnostic> kept;
    for (auto& f : out) {
        std::string rendered = f.path ? f.path->render() : std::string();
        if (rendered.starts_with("defaults.topology") && !seen.insert({rendered, f.message}).second)
            continue;
        kept.push_back(std::move(f));
    }
    if (mutable_revision(entry.model))
        kept.push_back(validation_diagnostic(
            at(m, "model"),
            fmt::format("{}.model requires an explicit immutable revision when topology is "
                        "configured",
                        m)));
    return kept;
}

}  // namespace topology

}  // namespace model_validation

// ---- hardware, throughput, GPU ----

namespace hardware_validation {

namespace {
bool is_auto(const std::string& s) {
    return ascii_iequals(s, "auto");
}
}  // namespace

OptDiag validate_hardware(const model::HardwareConfig& h, std::string_view p, bool pinned) {
    const std::string S(p);
    if (h.device) {
        if (auto d = vs::validate_non_empty(*h.device, at(S, "device"))) return d;
        if (pinned && is_auto(*h.device))
            return validation_diagnostic(
                at(S, "device"),
                fmt::format("{}.device must not be \"auto\" when gpu.assignment = \"pinned\"", S));
    }
    if (h.gpu_layers) {
        if (const auto* n = std::get_if<std::int64_t>(&h.gpu_layers->value)) {
            if (*n < -1)
                return validation_diagnostic(at(S, "gpu_layers"),
                                             fmt::format("{}.gpu_layers must be at least -1", S));
            if (*n > 2147483647)
                return validation_diagnostic(
                    at(S, "gpu_layers"),
                    fmt::format("{}.gpu_layers must be at most {}", S, 2147483647));
        } else if (auto d = vs::validate_allowed(std::get<std::string>(h.gpu_layers->value),
                                                 {"auto"}, at(S, "gpu_layers"))) {
            return d;
        }
    }
    if (h.stage_layer_start && !h.stage_layer_end)
        return validation_diagnostic(
            at(S, "stage_layer_end"),
            fmt::format("{0}.stage_layer_end must be set when {0}.stage_layer_start is set", S));
    if (h.stage_layer_start && h.stage_layer_end && *h.stage_layer_end <= *h.stage_layer_start)
        return validation_diagnostic(
            at(S, "stage_layer_end"),
            fmt::format("{0}.stage_layer_end must be greater than {0}.stage_layer_start", S));
    if (!h.stage_layer_start && h.stage_layer_end)
        return validation_diagnostic(
            at(S, "stage_layer_start"),
            fmt::format("{0}.stage_layer_start must be set when {0}.stage_layer_end is set", S));
    if (h.placement)
        if (auto d = vs::validate_allowed(*h.placement, {"auto", "pooled", "separated"},
                                          at(S, "placement")))
            return d;
    if (h.tensor_split) {
        if (const auto* ratios = std::get_if<std::vector<double>>(&h.tensor_split->value)) {
            if (ratios->empty())
                return validation_diagnostic(
                    at(S, "tensor_split"),
                    fmt::format("{}.tensor_split must contain at least one ratio", S));
            for (double r : *ratios)
                if (r < 0)
                    return validation_diagnostic(
                        at(S, "tensor_split"),
                        fmt::format("{}.tensor_split must contain only non-negative ratios", S));
        } else if (auto d = vs::validate_non_empty(std::get<std::string>(h.tensor_split->value),
                                                   at(S, "tensor_split"))) {
            return d;
        }
    }
    if (h.split_mode)
        if (auto d = vs::validate_allowed(*h.split_mode, {"auto", "none", "layer", "row", "tensor"},
                                          at(S, "split_mode")))
            return d;
    if (auto d = vs::validate_bool_or_auto(h.cpu_moe, at(S, "cpu_moe"))) return d;
    if (h.rpc_backend)
        return validation_diagnostic(
            at(S, "rpc_backend"),
            fmt::format("{}.rpc_backend is documented-rejected and must not be set", S));
    if (auto d = vs::validate_bool_or_auto(h.fit_context, at(S, "fit_context"))) return d;
    if (auto d = vs::validate_non_negative_f64(h.safety_margin_gb, at(S, "safety_margin_gb")))
        return d;
    if (auto d = vs::validate_hf_pair(h.hf_repo, h.hf_file, at(S, "hf_repo"), at(S, "hf_file")))
        return d;
    if (auto d = vs::validate_optional_path(h.model_path, at(S, "model_path"))) return d;
    if (auto d = vs::validate_optional_path(h.mmproj, at(S, "mmproj"))) return d;
    if (auto d = vs::validate_bool_or_auto(h.mmproj_offload, at(S, "mmproj_offload"))) return d;
    if (auto d = vs::validate_bool_or_auto(h.mmap, at(S, "mmap"))) return d;
    if (auto d = vs::validate_bool_or_auto(h.warmup, at(S, "warmup"))) return d;
    if (auto d = vs::validate_string_list(h.lora_adapters, at(S, "lora_adapters"))) return d;
    return vs::validate_string_list(h.control_vectors, at(S, "control_vectors"));
}

OptDiag validate_throughput(const model::ThroughputConfig& t, std::string_view p) {
    const std::string S(p);
    if (t.parallel && *t.parallel == 0)
        return validation_diagnostic(at(S, "parallel"),
                                     fmt::format("{}.parallel must be at least 1, got {}", S, 0));
    if (t.pipeline_decode_groups && *t.pipeline_decode_groups == 0)
        return validation_diagnostic(
            at(S, "pipeline_decode_groups"),
            fmt::format("{}.pipeline_decode_groups must be at least 1, got {}", S, 0));
    if (auto d = vs::validate_bool_or_auto(t.continuous_batching, at(S, "continuous_batching")))
        return d;
    if (t.threads_http)
        return validation_diagnostic(
            at(S, "threads_http"),
            fmt::format("{}.threads_http is documented-rejected and must not be set", S));
    if (t.poll)
        if (const auto* s = std::get_if<std::string>(&t.poll->value))
            if (auto d = vs::validate_allowed(*s, {"auto", "busy", "sleep"}, at(S, "poll")))
                return d;
    if (t.cpu_affinity) {
        if (const auto* s = std::get_if<std::string>(&t.cpu_affinity->value)) {
            if (auto d = vs::validate_non_empty(*s, at(S, "cpu_affinity"))) return d;
        } else if (auto d = vs::validate_string_list(
                       std::get<std::vector<std::string>>(t.cpu_affinity->value),
                       at(S, "cpu_affinity"))) {
            return d;
        }
    }
    if (t.slot_prompt_similarity && *t.slot_prompt_similarity < 0)
        return validation_diagnostic(
            at(S, "slot_prompt_similarity"),
            fmt::format("{}.slot_prompt_similarity must be non-negative", S));
    if (t.sleep_idle_seconds)
        return validation_diagnostic(
            at(S, "sleep_idle_seconds"),
            fmt::format("{}.sleep_idle_seconds is documented-rejected and must not be set", S));
    if (t.tuning_profile)
        if (auto d = vs::validate_allowed(*t.tuning_profile, {"throughput", "balanced", "saver"},
                                          at(S, "tuning_profile")))
            return d;
    return std::nullopt;
}

OptDiag validate_gpu_assignment_constraints(const model::HardwareConfig* hardware,
                                            const std::optional<std::string>& fallback_device,
                                            const std::optional<std::string>& legacy_gpu_id,
                                            std::string_view path, bool pinned,
                                            bool require_device) {
    if (pinned) {
        if (!require_device) return std::nullopt;
        std::optional<std::string> device =
            hardware && hardware->device ? hardware->device : fallback_device;
        if (!device || support::is_blank(*device) || is_auto(*device))
            return validation_diagnostic(
                path, fmt::format("{} must be set to a non-empty value when gpu.assignment = "
                                  "\"pinned\"",
                                  path));
        return std::nullopt;
    }
    if ((hardware && hardware->device && !support::is_blank(*hardware->device)) || legacy_gpu_id)
        return validation_diagnostic(
            path, fmt::format("{} must not be set when gpu.assignment = \"auto\"", path));
    return std::nullopt;
}

}  // namespace hardware_validation

}  // namespace tarnet_config
