#include "tarnet_config/stage_sections.hpp"

#include "section_codecs.hpp"

namespace tarnet_config::model {

namespace codec {

namespace {

using S = SpeculativeConfig;

// The effective record's keys, in written order; the draft model goes out under the key it
// came from.
const std::vector<Field<S>>& speculative_fields() {
    static const std::vector<Field<S>> f = [] {
        std::vector<Field<S>> v = {
            opt("strategy", &S::strategy),
            opt("mode", &S::mode),
            opt("draft_model", &S::draft_model),
            opt("draft_hf_repo", &S::draft_hf_repo),
            opt("draft_hf_file", &S::draft_hf_file),
            opt("draft_selection_policy", &S::draft_selection_policy),
            opt("pairing_fault", &S::pairing_fault),
            opt("draft_max_tokens", &S::draft_max_tokens),
            opt("draft_min_tokens", &S::draft_min_tokens),
            opt("draft_acceptance_threshold", &S::draft_acceptance_threshold),
            opt("draft_split_probability", &S::draft_split_probability),
            opt("draft_gpu_layers", &S::draft_gpu_layers),
            opt("draft_device", &S::draft_device),
            opt("draft_threads", &S::draft_threads),
            opt("draft_cache_type_k", &S::draft_cache_type_k),
            opt("draft_cache_type_v", &S::draft_cache_type_v),
            opt("ngram_min", &S::ngram_min),
            opt("ngram_max", &S::ngram_max),
            opt("ngram_max_proposal_tokens", &S::ngram_max_proposal_tokens),
            opt("ngram_proposer", &S::ngram_proposer),
            opt("extension_max_tokens", &S::extension_max_tokens),
            opt("native_mtp_reject_cooldown_tokens", &S::native_mtp_reject_cooldown_tokens),
            opt("native_mtp_suppress_cooldown_drafts", &S::native_mtp_suppress_cooldown_drafts),
            opt("native_mtp_suppress_cooldown_draft_limit",
                &S::native_mtp_suppress_cooldown_draft_limit),
            opt("verify_window_min_tokens", &S::verify_window_min_tokens),
            opt("verify_window_max_tokens", &S::verify_window_max_tokens),
            opt("verify_window_pipeline_depth", &S::verify_window_pipeline_depth),
            opt("verify_window_runahead_tokens", &S::verify_window_runahead_tokens),
            opt("ngram_fallback", &S::ngram_fallback),
            opt("gate", &S::gate),
            opt("gate_min_window_s", &S::gate_min_window_s),
            opt("gate_min_requests", &S::gate_min_requests),
            opt("gate_decisive_margin", &S::gate_decisive_margin),
            opt("gate_cooldown_s", &S::gate_cooldown_s),
            opt("spec_default", &S::spec_default),
        };
        v[2].write = [](const S& s, Form, Table& out) {
            if (!s.draft_model) return;
            out.emplace_back(s.legacy_draft_model_path_used ? "draft_model_path" : "draft_model",
                             Value(*s.draft_model));
        };
        return v;
    }();
    return f;
}

// The accepted shape: the effective keys and the legacy `draft_model_path` beside `draft_model`.
struct SpeculativeRaw {
    S s;
    std::optional<std::string> draft_model_path;
};

}  // namespace

template <>
struct RecordInfo<SpeculativeRaw> {
    static constexpr std::string_view expecting = "struct SpeculativeConfigRaw";
    static constexpr bool strict = true;
    static constexpr std::string_view length_expecting = "";
    static const std::vector<Field<SpeculativeRaw>>& fields() {
        static const std::vector<Field<SpeculativeRaw>> f = [] {
            std::vector<Field<SpeculativeRaw>> out;
            for (const auto& inner : speculative_fields()) {
                out.push_back(Field<SpeculativeRaw>{
                    inner.key,
                    [read = inner.read](SpeculativeRaw& r, const Value& v, const Ctx& c) {
                        return read(r.s, v, c);
                    },
                    nullptr, inner.nullable, inner.required});
                if (inner.key == "draft_model")
                    out.push_back(Field<SpeculativeRaw>{
                        "draft_model_path",
                        [](SpeculativeRaw& r, const Value& v, const Ctx& c) -> ReadResult<void> {
                            ZZ_ASSIGN_OR_RETURN(r.draft_model_path, read_string(v, c));
                            return {};
                        },
                        nullptr, true, false});
            }
            return out;
        }();
        return f;
    }
};

ReadResult<SpeculativeConfig> Codec<SpeculativeConfig>::read(const Value& v, const Ctx& c) {
    ZZ_ASSIGN_OR_RETURN(auto raw, read_record<SpeculativeRaw>(v, c));
    if (raw.s.draft_model && raw.draft_model_path)
        return std::unexpected(
            fail_at(v,
                    "speculative config cannot set both `draft_model` and the legacy "
                    "`draft_model_path`; use `draft_model` only"));
    if (raw.draft_model_path) {
        raw.s.draft_model = std::move(raw.draft_model_path);
        raw.s.legacy_draft_model_path_used = true;
    }
    return std::move(raw.s);
}

Value Codec<SpeculativeConfig>::write(const SpeculativeConfig& s, Form f) {
    Table out;
    for (const auto& field : speculative_fields())
        field.write(s, f, out);
    return Value(std::move(out));
}

const std::vector<Field<CorvelConfig>>& RecordInfo<CorvelConfig>::fields() {
    using R = CorvelConfig;
    static const std::vector<Field<R>> f = {
        opt("stage_model_path", &R::stage_model_path),
        opt("source_policy", &R::source_policy),
        opt("stage_role", &R::stage_role),
        opt("stage_topology", &R::stage_topology),
        opt("binary_stage_transport", &R::binary_stage_transport),
        opt("openai_frontend_mode", &R::openai_frontend_mode),
        opt("lifecycle_startup_timeout_ms", &R::lifecycle_startup_timeout_ms),
        opt("lifecycle_health_interval_ms", &R::lifecycle_health_interval_ms),
        opt("prefill_chunking", &R::prefill_chunking),
        opt("prefill_chunk_size", &R::prefill_chunk_size),
        opt("prefill_chunk_schedule", &R::prefill_chunk_schedule),
        opt("activation_codec", &R::activation_codec),
    };
    return f;
}

const std::vector<Field<MultimodalConfig>>& RecordInfo<MultimodalConfig>::fields() {
    using R = MultimodalConfig;
    static const std::vector<Field<R>> f = {
        opt("mmproj", &R::mmproj),
        opt("mmproj_url", &R::mmproj_url),
        opt("mmproj_offload", &R::mmproj_offload),
        opt("image_min_tokens", &R::image_min_tokens),
        opt("image_max_tokens", &R::image_max_tokens),
        opt("image_marker", &R::image_marker),
        opt("media_marker", &R::media_marker),
        opt("batch_max_tokens", &R::batch_max_tokens),
        opt("glm_dsa_policy", &R::glm_dsa_policy),
        opt("generation_signal_window", &R::generation_signal_window),
        opt("embeddings", &R::embeddings),
        opt("reranking", &R::reranking),
        opt("pooling", &R::pooling),
        opt("vocoder", &R::vocoder),
    };
    return f;
}

const std::vector<Field<AdvancedServerConfig>>& RecordInfo<AdvancedServerConfig>::fields() {
    using R = AdvancedServerConfig;
    static const std::vector<Field<R>> f = {
        opt("host", &R::host),       opt("port", &R::port),       opt("reuse_port", &R::reuse_port),
        opt("timeout", &R::timeout), opt("metrics", &R::metrics), opt("slots", &R::slots),
        opt("props", &R::props),     opt("alias", &R::alias),     opt("api_prefix", &R::api_prefix),
    };
    return f;
}

const std::vector<Field<AdvancedConfig>>& RecordInfo<AdvancedConfig>::fields() {
    using R = AdvancedConfig;
    static const std::vector<Field<R>> f = {opt("server", &R::server)};
    return f;
}

}  // namespace codec

SpeculativeConfig SpeculativeConfig::with_precedence(const SpeculativeConfig* first,
                                                     const SpeculativeConfig* second,
                                                     const SpeculativeConfig* third) {
    SpeculativeConfig out;
    const SpeculativeConfig* layers[] = {first, second, third};
    auto pick = [&](auto member) {
        for (const auto* l : layers)
            if (l && (l->*member)) {
                out.*member = l->*member;
                return l;
            }
        return static_cast<const SpeculativeConfig*>(nullptr);
    };
    using S = SpeculativeConfig;
    pick(&S::strategy);
    pick(&S::mode);
    if (const auto* from = pick(&S::draft_model))
        out.legacy_draft_model_path_used = from->legacy_draft_model_path_used;
    pick(&S::draft_hf_repo);
    pick(&S::draft_hf_file);
    pick(&S::draft_selection_policy);
    pick(&S::pairing_fault);
    pick(&S::draft_max_tokens);
    pick(&S::draft_min_tokens);
    pick(&S::draft_acceptance_threshold);
    pick(&S::draft_split_probability);
    pick(&S::draft_gpu_layers);
    pick(&S::draft_device);
    pick(&S::draft_threads);
    pick(&S::draft_cache_type_k);
    pick(&S::draft_cache_type_v);
    pick(&S::ngram_min);
    pick(&S::ngram_max);
    pick(&S::ngram_max_proposal_tokens);
    pick(&S::ngram_proposer);
    pick(&S::extension_max_tokens);
    pick(&S::native_mtp_reject_cooldown_tokens);
    pick(&S::native_mtp_suppress_cooldown_drafts);
    pick(&S::native_mtp_suppress_cooldown_draft_limit);
    pick(&S::verify_window_min_tokens);
    pick(&S::verify_window_max_tokens);
    pick(&S::verify_window_pipeline_depth);
    pick(&S::verify_window_runahead_tokens);
    pick(&S::ngram_fallback);
    pick(&S::gate);
    pick(&S::gate_min_window_s);
    pick(&S::gate_min_requests);
    pick(&S::gate_decisive_margin);
    pick(&S::gate_cooldown_s);
    pick(&S::spec_default);
    return out;
}

std::optional<MultimodalConfig> merge_multimodal(std::optional<MultimodalConfig> section,
                                                 std::optional<std::string> flat_mmproj) {
    MultimodalConfig out = section ? std::move(*section) : MultimodalConfig{};
    if (!out.mmproj) out.mmproj = std::move(flat_mmproj);
    if (out == MultimodalConfig{}) return std::nullopt;
    return out;
}

}  // namespace tarnet_config::model
