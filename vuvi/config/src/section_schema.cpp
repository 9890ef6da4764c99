// The built-in schema entries of the model sections and of the plugin exchange grants, and the
// control behaviour each section attaches to its own entries.

#include <fmt/format.h>

#include "tarnet_config/built_in_schema.hpp"

namespace tarnet_config::model::built_in_schema {

using namespace tarnet_config::model::schema_types;
using namespace control_behavior::shared;

using S = ConfigControlSurface;
using V = ConfigValueSchema;

namespace {

std::string at(std::string_view prefix, std::string_view key) {
    return fmt::format("{}.{}", prefix, key);
}

// One entry of a section table: its key, value shape and how it is built.
struct Row {
    std::string_view key;
    ConfigValueSchema value;
    enum class Build { Basic, Hidden, Rejected } build = Build::Basic;
    std::string_view note = {};
    ConfigSupportState support = ConfigSupportState::Supported;
    bool no_restart = false;
};

Row basic(std::string_view key, ConfigValueSchema value) {
    return Row{key, std::move(value)};
}
Row rejected(std::string_view key, ConfigValueSchema value, std::string_view note) {
    return Row{key, std::move(value), Row::Build::Rejected, note, ConfigSupportState::Rejected,
               true};
}
Row with_support(Row r, ConfigSupportState support, bool no_restart = false) {
    r.support = support;
    r.no_restart = no_restart;
    return r;
}

SettingList build_rows(std::string_view prefix, const std::vector<Row>& rows) {
    SettingList out;
    out.reserve(rows.size());
    for (const auto& r : rows) {
        std::string path = at(prefix, r.key);
        ConfigSettingSchema s;
        switch (r.build) {
            case Row::Build::Basic:
                s = basic_setting(path, r.value);
                break;
            case Row::Build::Hidden:
                s = hidden_setting(path, r.value, std::string(r.note));
                break;
            case Row::Build::Rejected:
                s = rejected_setting(path, r.value, std::string(r.note));
                break;
        }
        s.support = r.support;
        if (r.no_restart) s.restart_scope = ConfigRestartScope::None;
        out.push_back(std::move(s));
    }
    return out;
}

ConfigValueSchema empty_object() {
    return V::object();
}
ConfigValueSchema bool_or_auto() {
    return V::one_of({V::boolean(), V::enum_({"auto", "true", "false"})});
}
ConfigValueSchema kv_cache_type() {
    return V::enum_(
        {"auto", "f32", "f16", "bf16", "q8_0", "q4_0", "q4_1", "iq4_nl", "q5_0", "q5_1"});
}

ConfigControlBehavior& behavior(ConfigSettingSchema& s) {
    if (!s.control_behavior) s.control_behavior.emplace();
    return *s.control_behavior;
}
void static_options(ConfigSettingSchema& s) {
    behavior(s).options_source = ConfigOptionsSource::Static;
}
void text_format(ConfigSettingSchema& s, ConfigTextFormat f) {
    behavior(s).text_format = f;
}

// Enabled while `path` equals `word`; otherwise disabled with the quoted word in the reason.
void push_word_dependency(ConfigSettingSchema& s, std::string_view path, std::string_view word,
                          std::string_view setting_path) {
    behavior(s).enable_when.push_back(equals_string_condition(path, std::string(word)));
    push_dependency_disable(s, not_in_condition(path, {ConfigConditionValue{std::string(word)}}),
                            fmt::format("{} requires {} = \"{}\"", setting_path, path, word));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Request defaults

SettingList request_defaults_settings(std::string_view prefix) {
    const std::vector<Row> rows = {
        basic("max_tokens", V::integer()),
        basic("stop", string_or_list_schema()),
        basic("temperature", V::float_()),
        basic("top_p", V::float_()),
        basic("top_k", V::integer()),
        basic("min_p", V::float_()),
        basic("typical_p", V::float_()),
        basic("top_nsigma", V::float_()),
        basic("dynatemp_range", V::float_()),
        basic("dynatemp_exponent", V::float_()),
        basic("repeat_penalty", V::float_()),
        basic("repeat_last_n", V::integer()),
        basic("presence_penalty", V::float_()),
        basic("frequency_penalty", V::float_()),
        basic("dry", empty_object()),
        basic("xtc", empty_object()),
        rejected("adaptive", empty_object(),
                 "Adaptive sampling is reserved and rejected until it is implemented end to end."),
        basic("mirostat_mode", V::one_of({V::integer(), V::enum_({"disabled", "1", "2"})})),
        basic("mirostat_entropy", V::float_()),
        basic("mirostat_learning_rate", V::float_()),
        basic("samplers", V::array(V::string())),
        basic("sampler_sequence", V::string()),
        basic("seed", V::integer()),
        basic("logit_bias", empty_object()),
        basic("ignore_eos", V::boolean()),
        rejected("backend_sampling", empty_object(),
                 "Backend-owned sampler blocks are explicitly rejected from the built-in control "
                 "surface."),
        basic("reasoning_format",
              V::enum_({"auto", "none", "deepseek", "deepseek-legacy", "hidden"})),
        basic("reasoning_enabled", V::one_of({V::boolean(), V::enum_({"auto", "off", "on"})})),
        basic(
            "reasoning_budget",
            V::one_of({V::integer(), V::enum_({"auto", "low", "medium", "high", "unrestricted"})})),
        basic("chat_template", V::string()),
        basic("chat_template_file", V::path()),
        basic("allow_request_chat_template", V::boolean()),
        basic("jinja", V::boolean()),
        basic("chat_template_kwargs", empty_object()),
        basic("skip_chat_parsing", V::boolean()),
        basic("prefill_assistant", V::one_of({V::string(), empty_object()})),
        basic("system_prompt", V::string()),
        basic("grammar", V::string()),
        basic("json_schema", empty_object()),
        rejected("logprobs", empty_object(),
                 "Logprobs request defaults are explicitly rejected from persisted config."),
    };
    auto out = build_rows(prefix, rows);
    // Request defaults apply to the next request without a reload.
    for (auto& s : out) {
        if (s.support != ConfigSupportState::Supported) continue;
        s.apply_mode = ConfigApplyMode::DynamicApply;
        s.restart_scope = ConfigRestartScope::None;
    }
    return out;
}

namespace control_behavior::request_defaults {

void push_mirostat_dependency(ConfigSettingSchema& s, std::string_view section,
                              std::string_view key) {
    std::string mode = at(section, "mirostat_mode");
    std::string own = at(section, key);
    std::vector<ConfigConditionValue> values = {
        {std::int64_t{1}}, {std::int64_t{2}}, {std::string("1")}, {std::string("2")}};
    behavior(s).enable_when.push_back(in_condition(mode, values));
    push_dependency_disable(s, not_in_condition(mode, values),
                            fmt::format("{} requires {} = 1 or 2", own, mode));
}

void apply_request_defaults_behavior(ConfigSettingSchema& s, std::string_view section,
                                     std::string_view key) {
    struct Num {
        std::string_view key;
        std::optional<double> min, max, step;
        std::optional<std::string_view> unit;
    };
    static const Num nums[] = {
        {"max_tokens", 1, std::nullopt, 1, "tokens"},
        {"temperature", 0, std::nullopt, 0.01, std::nullopt},
        {"top_p", 0, 1, 0.01, std::nullopt},
        {"top_k", 0, std::nullopt, 1, std::nullopt},
        {"min_p", 0, 1, 0.01, std::nullopt},
        {"typical_p", 0, 1, 0.01, std::nullopt},
        {"top_nsigma", 0, std::nullopt, 0.01, std::nullopt},
        {"dynatemp_range", 0, std::nullopt, 0.01, std::nullopt},
        {"dynatemp_exponent", 0, std::nullopt, 0.01, std::nullopt},
        {"repeat_penalty", 0, std::nullopt, 0.01, std::nullopt},
        {"repeat_last_n", -1, std::nullopt, 1, std::nullopt},
        {"presence_penalty", 0, std::nullopt, 0.01, std::nullopt},
        {"frequency_penalty", 0, std::nullopt, 0.01, std::nullopt},
        {"mirostat_entropy", 0, std::nullopt, 0.1, std::nullopt},
        {"mirostat_learning_rate", 0, std::nullopt, 0.01, std::nullopt},
    };
    for (const auto& n : nums) {
        if (n.key != key) continue;
        set_numeric(s, n.min, n.max, n.step,
                    n.unit ? std::optional<std::string>(*n.unit) : std::nullopt);
        if (key == "mirostat_entropy" || key == "mirostat_learning_rate")
            push_mirostat_dependency(s, section, key);
        return;
    }
    if (key == "mirostat_mode" || key == "reasoning_format" || key == "reasoning_enabled"
        || key == "reasoning_budget") {
        static_options(s);
    } else if (key == "grammar" || key == "chat_template" || key == "system_prompt"
               || key == "sampler_sequence") {
        push_non_empty_constraint(s);
    } else if (key == "chat_template_file") {
        text_format(s, ConfigTextFormat::Path);
        push_non_empty_constraint(s);
    } else if (key == "adaptive") {
        set_static_unavailable(s,
                               "Reserved sampler object is accepted for compatibility but not "
                               "wired into the current runtime.");
    } else if (key == "backend_sampling") {
        set_static_unavailable(s,
                               "Backend-owned sampler blocks are explicitly rejected from the "
                               "built-in control surface.");
    } else if (key == "logprobs") {
        set_static_unavailable(
            s, "Logprobs request defaults are explicitly rejected from persisted config.");
    }
}

}  // namespace control_behavior::request_defaults

// ---------------------------------------------------------------------------------------------
// Speculative decoding

SettingList speculative_settings(std::string_view prefix) {
    const std::vector<Row> rows = {
        basic("strategy", V::string()),
        basic("mode", V::enum_({"auto", "disabled", "draft"})),
        basic("draft_model", V::path()),
        basic("draft_hf_repo", V::string()),
        basic("draft_hf_file", V::string()),
        basic("draft_selection_policy", V::enum_({"manual", "auto"})),
        basic("pairing_fault",
              V::enum_({"warn_disable", "fail-open", "fail-closed", "fail_open", "fail_closed"})),
        basic("draft_max_tokens", V::integer()),
        basic("draft_min_tokens", V::integer()),
        basic("draft_acceptance_threshold", V::float_()),
        basic("draft_split_probability", V::float_()),
        basic("draft_gpu_layers", V::integer()),
        basic("draft_device", V::string()),
        basic("draft_threads", V::integer()),
        basic("draft_cache_type_k", kv_cache_type()),
        basic("draft_cache_type_v", kv_cache_type()),
        basic("ngram_min", V::integer()),
        basic("ngram_max", V::integer()),
        basic("ngram_proposer", V::enum_({"cache", "suffix"})),
        basic("ngram_max_proposal_tokens", V::integer()),
        basic("extension_max_tokens", V::integer()),
        basic("native_mtp_reject_cooldown_tokens", V::integer()),
        basic("native_mtp_suppress_cooldown_drafts", V::boolean()),
        basic("native_mtp_suppress_cooldown_draft_limit", V::integer()),
        basic("verify_window_min_tokens", V::integer()),
        basic("verify_window_max_tokens", V::integer()),
        basic("verify_window_pipeline_depth", V::integer()),
        basic("verify_window_runahead_tokens", V::one_of({V::integer(), V::enum_({"auto"})})),
        basic("ngram_fallback", V::string()),
        basic("gate", bool_or_auto()),
        basic("gate_min_window_s", V::integer()),
        basic("gate_min_requests", V::integer()),
        basic("gate_decisive_margin", V::float_()),
        basic("gate_cooldown_s", V::integer()),
        basic("spec_default", bool_or_auto()),
    };
    return build_rows(prefix, rows);
}

namespace control_behavior::speculative {

void push_mode_dependency(ConfigSettingSchema& s, std::string_view section, std::string_view key) {
    push_word_dependency(s, at(section, "mode"), "draft", at(section, key));
}

void apply_speculative_behavior(ConfigSettingSchema& s, std::string_view section,
                                std::string_view key) {
    bool draft_mode = true;
    if (key == "mode" || key == "strategy" || key == "spec_default" || key == "pairing_fault"
        || key == "draft_selection_policy") {
        static_options(s);
        draft_mode = false;
    } else if (key == "draft_model") {
        text_format(s, ConfigTextFormat::Path);
        push_non_empty_constraint(s);
    } else if (key == "draft_device") {
        behavior(s).options_source = ConfigOptionsSource::RuntimeGpus;
        push_non_empty_constraint(s);
    } else if (key == "draft_hf_repo" || key == "draft_hf_file") {
        push_non_empty_constraint(s);
        push_requires_constraint(
            s, at(section, key == "draft_hf_repo" ? "draft_hf_file" : "draft_hf_repo"));
    } else if (key == "draft_threads") {
        set_numeric(s, 1, std::nullopt, 1, "threads");
    } else if (key == "draft_max_tokens") {
        set_numeric(s, 1, std::nullopt, 1, "tokens");
    } else if (key == "draft_min_tokens") {
        set_numeric(s, 0, std::nullopt, 1, "tokens");
        push_range_constraint(s, std::nullopt, at(section, "draft_max_tokens"));
    } else if (key == "draft_gpu_layers") {
        set_numeric(s, -1, std::nullopt, 1, "layers");
    } else if (key == "draft_cache_type_k" || key == "draft_cache_type_v") {
        push_non_empty_constraint(s);
    } else if (key == "draft_acceptance_threshold" || key == "draft_split_probability") {
        set_numeric(s, 0, 1, 0.01, std::nullopt);
    } else if (key == "ngram_min") {
        set_numeric(s, 1, std::nullopt, 1, std::nullopt);
        draft_mode = false;
    } else if (key == "ngram_max") {
        set_numeric(s, 1, std::nullopt, 1, std::nullopt);
        push_range_constraint(s, at(section, "ngram_min"), std::nullopt);
        draft_mode = false;
    } else {
        draft_mode = false;
    }
    if (draft_mode) push_mode_dependency(s, section, key);
}

}  // namespace control_behavior::speculative

// ---------------------------------------------------------------------------------------------
// Stage serving

SettingList corvel_settings(std::string_view prefix) {
    const std::vector<Row> rows = {
        rejected("stage_model_path", V::path(),
                 "Stage artifacts come from the canonical model source and package planner."),
        basic("source_policy", V::enum_({"fallback", "local-required"})),
        rejected("stage_role", V::string(),
                 "The typed topology planner derives stage roles from ordered layer "
                 "assignments."),
        rejected("stage_topology", V::string(),
                 "Untyped topology strings are unsupported; use typed per-model topology "
                 "configuration."),
        rejected("binary_stage_transport", V::string(),
                 "Binary stage transport is selected automatically."),
        rejected("openai_frontend_mode", empty_object(),
                 "OpenAI frontend override wiring is intentionally rejected on the built-in "
                 "schema surface."),
        basic("lifecycle_startup_timeout_ms", V::integer()),
        basic("lifecycle_health_interval_ms", V::integer()),
        basic("prefill_chunking", V::enum_({"auto", "fixed", "schedule", "adaptive-ramp"})),
        basic("prefill_chunk_size", V::integer()),
        basic("prefill_chunk_schedule", V::string()),
        basic("activation_codec", V::enum_({"lossless", "f16", "bf16", "s8-row", "fp8-e4m3-row",
                                            "fp8-e4m3-block32", "fp8-e5m2-row", "f32"})),
    };
    return build_rows(prefix, rows);
}

namespace control_behavior::corvel {

void push_chunk_dependency(ConfigSettingSchema& s, std::string_view prefix, std::string_view mode,
                           std::string_view key) {
    push_word_dependency(s, at(prefix, "prefill_chunking"), mode, at(prefix, key));
}

void apply_corvel_behavior(ConfigSettingSchema& s, std::string_view prefix, std::string_view key) {
    if (key == "stage_model_path") {
        text_format(s, ConfigTextFormat::Path);
        push_non_empty_constraint(s);
    } else if (key == "source_policy" || key == "prefill_chunking" || key == "activation_codec") {
        static_options(s);
    } else if (key == "stage_role" || key == "stage_topology" || key == "binary_stage_transport") {
        push_non_empty_constraint(s);
    } else if (key == "openai_frontend_mode") {
        set_static_unavailable(s,
                               "OpenAI frontend override wiring is intentionally rejected on the "
                               "built-in schema surface.");
    } else if (key == "lifecycle_startup_timeout_ms" || key == "lifecycle_health_interval_ms") {
        set_numeric(s, 1, std::nullopt, 1, "ms");
    } else if (key == "prefill_chunk_size") {
        set_numeric(s, 1, std::nullopt, 1, "tokens");
        push_chunk_dependency(s, prefix, "fixed", key);
    } else if (key == "prefill_chunk_schedule") {
        text_format(s, ConfigTextFormat::CsvPositiveInts);
        push_non_empty_constraint(s);
        push_chunk_dependency(s, prefix, "schedule", key);
    }
}

}  // namespace control_behavior::corvel

// ---------------------------------------------------------------------------------------------
// Multimodal

SettingList multimodal_settings(std::string_view prefix,
                                const std::vector<ConfigPathAlias>& mmproj_aliases) {
    const std::vector<Row> rows = {
        basic("mmproj", V::path()),
        basic("mmproj_url", V::url()),
        basic("mmproj_offload", bool_or_auto()),
        basic("image_min_tokens", V::integer()),
        basic("image_max_tokens", V::integer()),
        rejected("image_marker", V::string(),
                 "mtmd removed custom image markers; use media_marker."),
        basic("media_marker", V::string()),
        basic("batch_max_tokens", V::integer()),
        basic("glm_dsa_policy", V::string()),
        basic("generation_signal_window", V::integer()),
        rejected("embeddings", empty_object(),
                 "Built-in multimodal embeddings controls are explicitly rejected from persisted "
                 "config."),
        rejected("reranking", empty_object(),
                 "Built-in reranking controls are explicitly rejected from persisted config."),
        rejected("pooling", empty_object(),
                 "Built-in pooling controls are explicitly rejected from persisted config."),
        rejected("vocoder", empty_object(),
                 "Built-in vocoder controls are explicitly rejected from persisted config."),
    };
    auto out = build_rows(prefix, rows);
    for (const auto& alias : mmproj_aliases)
        apply_aliases(out, at(prefix, "mmproj"), alias);
    return out;
}

namespace control_behavior::multimodal {

void apply_multimodal_behavior(ConfigSettingSchema& s, std::string_view prefix,
                               std::string_view key) {
    if (key == "mmproj") {
        text_format(s, ConfigTextFormat::Path);
        push_non_empty_constraint(s);
    } else if (key == "mmproj_url") {
        text_format(s, ConfigTextFormat::Url);
        push_non_empty_constraint(s);
    } else if (key == "mmproj_offload") {
        static_options(s);
    } else if (key == "image_min_tokens") {
        set_numeric(s, 0, std::nullopt, 1, "tokens");
        push_range_constraint(s, std::nullopt, at(prefix, "image_max_tokens"));
    } else if (key == "image_max_tokens") {
        set_numeric(s, 0, std::nullopt, 1, "tokens");
        push_range_constraint(s, at(prefix, "image_min_tokens"), std::nullopt);
    } else if (key == "embeddings") {
        set_static_unavailable(s,
                               "Built-in multimodal embeddings controls are explicitly rejected "
                               "from persisted config.");
    } else if (key == "reranking") {
        set_static_unavailable(
            s, "Built-in reranking controls are explicitly rejected from persisted config.");
    } else if (key == "pooling") {
        set_static_unavailable(
            s, "Built-in pooling controls are explicitly rejected from persisted config.");
    } else if (key == "vocoder") {
        set_static_unavailable(
            s, "Built-in vocoder controls are explicitly rejected from persisted config.");
    }
}

}  // namespace control_behavior::multimodal

// ---------------------------------------------------------------------------------------------
// Advanced server overrides

SettingList advanced_settings(std::string_view prefix) {
    const std::vector<Row> rows = {
        rejected("server.host", V::string(),
                 "Server host overrides are explicitly rejected from persisted model config."),
        rejected("server.port", V::integer(),
                 "Server port overrides are explicitly rejected from persisted model config."),
        rejected("server.reuse_port", V::boolean(),
                 "reuse_port overrides are explicitly rejected from persisted model config."),
        rejected("server.timeout", V::integer(),
                 "Server timeout overrides are explicitly rejected from persisted model config."),
        rejected("server.metrics", V::boolean(),
                 "Server metrics overrides are explicitly rejected from persisted model config."),
        rejected("server.slots", V::boolean(),
                 "Server slot overrides are explicitly rejected from persisted model config."),
        rejected("server.props", V::boolean(),
                 "Server props overrides are explicitly rejected from persisted model config."),
        basic("server.alias", V::string()),
        rejected("server.api_prefix", V::string(),
                 "API prefix overrides are explicitly rejected from persisted model config."),
    };
    return build_rows(prefix, rows);
}

// ---------------------------------------------------------------------------------------------
// Hardware and throughput

SettingList hardware_settings(std::string_view prefix, const ConfigPathAlias& gpu_id_alias) {
    using St = ConfigSupportState;
    const std::vector<Row> rows = {
        Row{"model_runtime", V::enum_({"auto", "cpu", "cuda", "rocm", "metal", "vulkan"}),
            Row::Build::Hidden,
            "Model runtime is selected by the installed native runtime and hardware resolver, "
            "not by the web configuration UI.",
            St::Unsupported, true},
        basic("device", V::string()),
        basic("gpu_layers", V::one_of({V::integer(), V::enum_({"auto"})})),
        basic("stage_layer_start", V::integer()),
        basic("stage_layer_end", V::integer()),
        with_support(basic("placement", V::enum_({"auto", "pooled", "separated"})), St::Unwired),
        with_support(basic("tensor_split", V::one_of({V::array(V::float_()), V::string()})),
                     St::Unwired),
        with_support(basic("split_mode", V::enum_({"auto", "none", "layer", "row", "tensor"})),
                     St::Experimental),
        with_support(basic("main_gpu", V::integer()), St::Experimental),
        basic("cpu_moe", bool_or_auto()),
        basic("n_cpu_moe", V::integer()),
        rejected("rpc_backend", empty_object(),
                 "The legacy rpc_backend escape hatch is explicitly unsupported by the embedded "
                 "runtime."),
        basic("fit_target_mib", V::integer()),
        basic("safety_margin_gb", V::float_()),
        with_support(basic("fit_context", bool_or_auto()), St::Unsupported, true),
        basic("model_path", V::path()),
        basic("hf_repo", V::string()),
        basic("hf_file", V::string()),
        basic("mmproj", V::path()),
        basic("mmproj_offload", bool_or_auto()),
        with_support(basic("lora_adapters", V::array(V::string())), St::Unsupported, true),
        with_support(basic("control_vectors", V::array(V::string())), St::Unsupported, true),
        with_support(basic("check_tensors", V::boolean()), St::Experimental),
        with_support(
            basic("checkpoint_quantization",
                  V::enum_({"preserve", "F32",    "F16",    "BF16",    "Q1_0",    "Q2_0",
                            "Q4_0",     "Q4_1",   "Q5_0",   "Q5_1",    "IQ2_XXS", "IQ2_XS",
                            "IQ2_S",    "IQ2_M",  "IQ1_S",  "IQ1_M",   "TQ1_0",   "TQ2_0",
                            "Q2_K",     "Q2_K_S", "IQ3_XS", "IQ3_XXS", "IQ3_S",   "IQ3_M",
                            "Q3_K_S",   "Q3_K_M", "Q3_K_L", "IQ4_NL",  "IQ4_XS",  "Q4_K_S",
                            "Q4_K_M",   "Q5_K_S", "Q5_K_M", "Q6_K",    "Q8_0",    "MXFP4_MOE"})),
            St::Experimental),
        with_support(basic("checkpoint_imatrix", V::string()), St::Experimental),
        basic("mmap", bool_or_auto()),
        with_support(basic("use_mmap_prefetch", V::boolean()), St::Unsupported, true),
        with_support(basic("use_mmap_buffer", V::boolean()), St::Unsupported, true),
        basic("mlock", V::boolean()),
        with_support(basic("direct_io", V::boolean()), St::Experimental),
        with_support(basic("repack", V::boolean()), St::Experimental),
        with_support(basic("op_offload", V::boolean()), St::Experimental),
        with_support(basic("no_host_buffer", V::boolean()), St::Experimental),
        with_support(basic("warmup", bool_or_auto()), St::Unsupported, true),
    };
    auto out = build_rows(prefix, rows);
    apply_aliases(out, at(prefix, "device"), gpu_id_alias);
    return out;
}

SettingList throughput_settings(std::string_view prefix, const ConfigPathAlias& parallel_alias) {
    const std::vector<Row> rows = {
        basic("parallel", V::integer()),
        basic("continuous_batching", bool_or_auto()),
        basic("pipeline_decode_groups", V::integer()),
        basic("last_stage_decode_batch", bool_or_auto()),
        basic("threads", V::integer()),
        basic("threads_batch", V::integer()),
        rejected("threads_http", V::integer(),
                 "Dedicated HTTP worker tuning is rejected on the current embedded runtime path."),
        rejected("priority", V::one_of({V::integer(), V::string()}),
                 "Model-scoped scheduling priority has no runtime or OS-priority consumer."),
        rejected("poll", V::one_of({V::boolean(), V::enum_({"auto", "busy", "sleep"})}),
                 "Polling policy is not exposed by the embedded native runtime."),
        rejected("cpu_affinity", string_or_list_schema(),
                 "Inference-thread CPU affinity has no supported runtime consumer."),
        rejected("numa", V::string(), "NUMA policy is not exposed by the embedded native runtime."),
        rejected("slot_prompt_similarity", V::float_(),
                 "Corvel slot and prefix-cache reuse has no configurable similarity threshold."),
        rejected("sleep_idle_seconds", V::integer(),
                 "The sleep-idle tuning knob is documented as rejected and must never become a "
                 "live exported identifier."),
        basic("tuning_profile", V::enum_({"throughput", "balanced", "saver"})),
    };
    auto out = build_rows(prefix, rows);
    apply_aliases(out, at(prefix, "parallel"), parallel_alias);
    return out;
}

namespace control_behavior::hardware {

void apply_hardware_behavior(ConfigSettingSchema& s, std::string_view prefix,
                             std::string_view key) {
    std::string multimodal(prefix);
    if (auto pos = multimodal.find(".hardware"); pos != std::string::npos)
        multimodal.replace(pos, 9, ".multimodal");
    if (key == "model_runtime") {
        static_options(s);
        set_static_unavailable(
            s, "Model runtime is selected by the installed native runtime and hardware resolver.");
    } else if (key == "device") {
        behavior(s).options_source = ConfigOptionsSource::RuntimeGpus;
        behavior(s).enable_when.push_back(equals_string_condition("gpu.assignment", "pinned"));
        push_dependency_disable(s, equals_string_condition("gpu.assignment", "auto"),
                                "Set gpu.assignment = \"pinned\" to edit a concrete GPU device.");
        push_non_empty_constraint(s);
    } else if (key == "gpu_layers") {
        static_options(s);
        set_numeric(s, -1, std::nullopt, 1, "layers");
    } else if (key == "stage_layer_start") {
        set_numeric(s, 0, std::nullopt, 1, "layers");
        push_requires_constraint(s, at(prefix, "stage_layer_end"));
    } else if (key == "stage_layer_end") {
        set_numeric(s, 0, std::nullopt, 1, "layers");
        push_requires_constraint(s, at(prefix, "stage_layer_start"));
        push_range_constraint(s, at(prefix, "stage_layer_start"), std::nullopt);
    } else if (key == "placement" || key == "split_mode" || key == "cpu_moe"
               || key == "fit_context") {
        static_options(s);
    } else if (key == "main_gpu" || key == "n_cpu_moe") {
        set_numeric(s, 0, std::nullopt, 1, std::nullopt);
    } else if (key == "rpc_backend") {
        set_static_unavailable(s,
                               "The legacy rpc_backend escape hatch is explicitly unsupported by "
                               "the embedded runtime.");
    } else if (key == "fit_target_mib") {
        set_numeric(s, 0, std::nullopt, 1, "MiB");
    } else if (key == "safety_margin_gb") {
        set_numeric(s, 0, std::nullopt, 0.1, "GB");
    } else if (key == "model_path") {
        text_format(s, ConfigTextFormat::Path);
        push_non_empty_constraint(s);
    } else if (key == "hf_repo" || key == "hf_file") {
        push_non_empty_constraint(s);
        push_requires_constraint(s, at(prefix, key == "hf_repo" ? "hf_file" : "hf_repo"));
    } else if (key == "mmproj") {
        text_format(s, ConfigTextFormat::Path);
        set_static_unavailable_with_note(
            s, fmt::format("Edit {}.mmproj instead of the legacy hardware duplicate.", multimodal),
            fmt::format("Existing values are preserved on save unless you change {}.mmproj.",
                        multimodal));
        behavior(s).write_policy = ConfigDisabledWritePolicy::PreserveExisting;
    } else if (key == "mmproj_offload") {
        static_options(s);
        set_static_unavailable_with_note(
            s,
            fmt::format("Edit {}.mmproj_offload instead of the legacy hardware duplicate.",
                        multimodal),
            fmt::format(
                "Existing values are preserved on save unless you change {}.mmproj_offload.",
                multimodal));
        behavior(s).write_policy = ConfigDisabledWritePolicy::PreserveExisting;
    }
}

}  // namespace control_behavior::hardware

namespace control_behavior::throughput {

void apply_throughput_behavior(ConfigSettingSchema& s, std::string_view, std::string_view key) {
    if (key == "parallel") {
        set_numeric(s, 1, std::nullopt, 1, "slots");
    } else if (key == "pipeline_decode_groups") {
        set_numeric(s, 1, std::nullopt, 1, "groups");
    } else if (key == "threads" || key == "threads_batch") {
        set_numeric(s, 0, std::nullopt, 1, "threads");
    } else if (key == "continuous_batching" || key == "last_stage_decode_batch" || key == "poll") {
        static_options(s);
    } else if (key == "threads_http") {
        set_static_unavailable(
            s, "Dedicated HTTP worker tuning is rejected on the current embedded runtime path.");
    } else if (key == "cpu_affinity" || key == "numa") {
        push_non_empty_constraint(s);
    } else if (key == "slot_prompt_similarity") {
        set_numeric(s, 0, std::nullopt, 0.01, std::nullopt);
    } else if (key == "sleep_idle_seconds") {
        set_static_unavailable(s,
                               "The sleep-idle tuning knob is documented as rejected and must "
                               "never become a live exported identifier.");
    } else if (key == "tuning_profile") {
        static_options(s);
        push_non_empty_constraint(s);
    }
}

}  // namespace control_behavior::throughput

// ---------------------------------------------------------------------------------------------
// Model fit and topology

SettingList model_fit_settings(std::string_view prefix,
                               const std::vector<ConfigPathAlias>& flat_aliases) {
    using St = ConfigSupportState;
    const std::vector<Row> rows = {
        basic("ctx_size", V::integer()),
        basic("batch", V::integer()),
        basic("ubatch", V::integer()),
        basic("cache_type_k", kv_cache_type()),
        basic("cache_type_v", kv_cache_type()),
        basic("kv_offload", bool_or_auto()),
        Row{"kv_unified", bool_or_auto(), Row::Build::Hidden,
            "Unified KV selection: auto derives from lane count; false requests separate "
            "per-sequence KV"},
        basic("cache_ram_mib", V::integer()),
        basic("cache_idle_slots", V::integer()),
        basic("prompt_cache", bool_or_auto()),
        basic("prefix_cache.enabled", V::boolean()),
        basic("prefix_cache.max_entries", V::integer()),
        basic("prefix_cache.max_bytes", V::integer()),
        basic("prefix_cache.min_tokens", V::integer()),
        basic("prefix_cache.shared_stride_tokens", V::integer()),
        basic("prefix_cache.shared_record_limit", V::integer()),
        with_support(basic("keep_tokens", V::integer()), St::Unwired),
        with_support(basic("context_shift", bool_or_auto()), St::Unwired),
        basic("swa_full", V::boolean()),
        with_support(basic("checkpoint_interval", V::integer()), St::Unwired),
        with_support(basic("checkpoint_count", V::integer()), St::Unwired),
        with_support(basic("lookup_cache_static", V::string()), St::Unwired),
        with_support(basic("lookup_cache_dynamic", V::string()), St::Unwired),
        basic("flash_attention", V::enum_({"auto", "disabled", "enabled"})),
    };
    auto out = build_rows(prefix, rows);
    static constexpr std::string_view keys[] = {"ctx_size",     "batch",        "ubatch",
                                                "cache_type_k", "cache_type_v", "flash_attention"};
    for (std::size_t i = 0; i < flat_aliases.size() && i < std::size(keys); ++i)
        apply_aliases(out, at(prefix, keys[i]), flat_aliases[i]);
    return out;
}

SettingList topology_settings(std::string_view prefix) {
    auto node = V::object({{"endpoint_id", "Endpoint ID", false, V::string()},
                           {"hostname", "Hostname", false, V::string()}});
    auto stage = V::object({{"node", "Node", true, std::move(node)},
                            {"layer_start", "Layer start", true, V::integer()},
                            {"layer_end", "Layer end", true, V::integer()}});
    const std::vector<Row> rows = {
        basic("mode", V::enum_({"locked"})),
        basic("manifest_sha256", V::string()),
        basic("stages", V::array(std::move(stage))),
    };
    return build_rows(prefix, rows);
}

namespace control_behavior::model_fit {

void push_prefix_cache_disable(ConfigSettingSchema& s, std::string_view prefix) {
    ConfigControlCondition c{
        static_path(at(prefix, "prefix_cache.enabled")), ConfigConditionOperator::Falsy, {}};
    push_dependency_disable(s, std::move(c),
                            fmt::format("{} requires {}.prefix_cache.enabled = true",
                                        s.canonical_path.render(), prefix));
}

void apply_model_fit_behavior(ConfigSettingSchema& s, std::string_view prefix,
                              std::string_view key) {
    if (key == "ctx_size" || key == "batch") {
        set_numeric(s, 1, std::nullopt, 1, "tokens");
    } else if (key == "ubatch") {
        set_numeric(s, 1, std::nullopt, 1, "tokens");
        push_range_constraint(s, std::nullopt, at(prefix, "batch"));
    } else if (key == "keep_tokens") {
        set_numeric(s, 0, std::nullopt, 1, "tokens");
        push_range_constraint(s, std::nullopt, at(prefix, "ctx_size"));
    } else if (key == "cache_type_k" || key == "cache_type_v") {
        push_non_empty_constraint(s);
        static_options(s);
    } else if (key == "kv_offload" || key == "kv_unified" || key == "prompt_cache"
               || key == "context_shift" || key == "swa_full" || key == "flash_attention") {
        static_options(s);
    } else if (key == "cache_ram_mib") {
        set_numeric(s, 0, std::nullopt, 1, "MiB");
    } else if (key == "cache_idle_slots") {
        set_numeric(s, 0, std::nullopt, 1, "slots");
        push_dependency_disable(
            s, equals_bool_condition(at(prefix, "prompt_cache"), false),
            fmt::format("{0}.cache_idle_slots requires {0}.prompt_cache = true", prefix));
    } else if (key == "checkpoint_interval" || key == "checkpoint_count") {
        set_numeric(s, 1, std::nullopt, 1, std::nullopt);
    } else if (key == "lookup_cache_static" || key == "lookup_cache_dynamic") {
        push_non_empty_constraint(s);
    } else if (key == "prefix_cache.max_entries" || key == "prefix_cache.max_bytes"
               || key == "prefix_cache.min_tokens" || key == "prefix_cache.shared_stride_tokens"
               || key == "prefix_cache.shared_record_limit") {
        set_numeric(s, key == "prefix_cache.max_bytes" ? 0.0 : 1.0, std::nullopt, 1, std::nullopt);
        push_prefix_cache_disable(s, prefix);
    }
}

}  // namespace control_behavior::model_fit

// ---------------------------------------------------------------------------------------------
// Plugin exchange grants

namespace exchange_grants {

ConfigSettingSchema grant_setting(std::string_view path, ConfigValueSchema value) {
    auto s = plugin_setting(path, std::move(value));
    s.control_surfaces = {S::ConfigFile, S::OwnerControl};
    s.apply_mode = ConfigApplyMode::DynamicApply;
    s.restart_scope = ConfigRestartScope::None;
    s.description =
        "Operator-owned OpenAI lifecycle permission; owner apply refreshes grants immediately. "
        "Absent grants provide no access.";
    return s;
}

SettingList exchange_grant_settings(std::string_view plugin_root) {
    struct Key {
        std::string_view key;
        ConfigValueSchema value;
    };
    const Key keys[] = {
        {"request_body", V::boolean()},
        {"effective_request_body", V::boolean()},
        {"response_body", V::boolean()},
        {"admission", V::boolean()},
        {"metadata", V::boolean()},
        {"read_identity_bundle", V::boolean()},
        {"delegate_signing_key", V::boolean()},
        {"endpoints", V::array(V::enum_({"chat_completions", "completions", "responses"}))},
        {"phases",
         V::array(V::enum_({"request_received", "backend_selected", "exchange_finished"}))},
        {"headers", V::array(V::string())},
        {"signing_scopes", V::array(V::string())},
        {"deadline_ms", V::integer()},
        {"max_body_bytes", V::integer()},
        {"max_queue_bytes", V::integer()},
        {"max_in_flight", V::integer()},
        {"max_delegation_ttl_secs", V::integer()},
        {"failure_policy", V::enum_({"best_effort", "required"})},
    };
    struct Bound {
        std::string_view key;
        std::int64_t max;
    };
    static constexpr Bound bounds[] = {{"deadline_ms", 30000},
                                       {"max_body_bytes", 16777216},
                                       {"max_queue_bytes", 67108864},
                                       {"max_in_flight", 1024},
                                       {"max_delegation_ttl_secs", 86400}};
    SettingList out;
    out.reserve(std::size(keys));
    for (const auto& k : keys) {
        auto s =
            grant_setting(fmt::format("{}.openai_exchange_grant.{}", plugin_root, k.key), k.value);
        for (const auto& b : bounds)
            if (b.key == k.key)
                push_range_constraint(s, b.key == "max_delegation_ttl_secs" ? "0" : "1",
                                      fmt::format("{}", b.max));
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace exchange_grants

}  // namespace tarnet_config::model::built_in_schema
