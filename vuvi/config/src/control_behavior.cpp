#include <fmt/format.h>

#include "tarnet_config/built_in_schema.hpp"

namespace tarnet_config::model::built_in_schema::control_behavior {

using namespace tarnet_config::model::schema_types;

namespace shared {

namespace {
ConfigControlBehavior& behavior(ConfigSettingSchema& s) {
    if (!s.control_behavior) s.control_behavior.emplace();
    return *s.control_behavior;
}
}  // namespace

void set_numeric(ConfigSettingSchema& s, std::optional<double> min, std::optional<double> max,
                 std::optional<double> step, std::optional<std::string> unit) {
    auto& b = behavior(s);
    ConfigNumericControl n;
    if (b.numeric) {
        n.soft_min = b.numeric->soft_min;
        n.soft_max = b.numeric->soft_max;
    }
    n.min = min;
    n.max = max;
    n.step = step;
    n.unit = std::move(unit);
    b.numeric = std::move(n);
}

void set_static_unavailable(ConfigSettingSchema& s, std::string reason) {
    behavior(s).availability = ConfigControlAvailability{false, std::move(reason), std::nullopt,
                                                         ConfigControlAvailabilitySource::Static};
}

void set_static_unavailable_with_note(ConfigSettingSchema& s, std::string reason,
                                      std::string note) {
    behavior(s).availability = ConfigControlAvailability{false, std::move(reason), std::move(note),
                                                         ConfigControlAvailabilitySource::Static};
}

void push_dependency_disable(ConfigSettingSchema& s, ConfigControlCondition condition,
                             std::string reason) {
    behavior(s).disable_when.push_back(
        ConfigConditionalDisable{std::move(condition), std::move(reason), std::nullopt,
                                 ConfigDisabledWritePolicy::OmitWhenDisabled});
}

void push_range_constraint(ConfigSettingSchema& s, std::optional<std::string> min,
                           std::optional<std::string> max) {
    ConfigConstraint c;
    c.kind = ConfigConstraint::Kind::Range;
    c.min = std::move(min);
    c.max = std::move(max);
    s.constraints.push_back(std::move(c));
}

void push_allowed_pattern_constraint(ConfigSettingSchema& s, std::string pattern) {
    ConfigConstraint c;
    c.kind = ConfigConstraint::Kind::AllowedPattern;
    c.pattern = std::move(pattern);
    s.constraints.push_back(std::move(c));
}

void push_requires_constraint(ConfigSettingSchema& s, std::string_view path) {
    ConfigConstraint c;
    c.kind = ConfigConstraint::Kind::Requires;
    c.path = static_path(path);
    s.constraints.push_back(std::move(c));
}

void push_non_empty_constraint(ConfigSettingSchema& s) {
    ConfigConstraint c;
    c.kind = ConfigConstraint::Kind::NonEmpty;
    s.constraints.push_back(std::move(c));
}

ConfigControlCondition equals_bool_condition(std::string_view path, bool value) {
    return ConfigControlCondition{
        static_path(path), ConfigConditionOperator::Equals, {ConfigConditionValue{value}}};
}

ConfigControlCondition equals_string_condition(std::string_view path, std::string value) {
    return ConfigControlCondition{static_path(path),
                                  ConfigConditionOperator::Equals,
                                  {ConfigConditionValue{std::move(value)}}};
}

ConfigControlCondition in_condition(std::string_view path,
                                    std::vector<ConfigConditionValue> values) {
    return ConfigControlCondition{static_path(path), ConfigConditionOperator::In,
                                  std::move(values)};
}

ConfigControlCondition not_in_condition(std::string_view path,
                                        std::vector<ConfigConditionValue> values) {
    return ConfigControlCondition{static_path(path), ConfigConditionOperator::NotIn,
                                  std::move(values)};
}

ConfigControlCondition present_condition(std::string_view path) {
    return ConfigControlCondition{static_path(path), ConfigConditionOperator::Present, {}};
}

ConfigControlCondition absent_condition(std::string_view path) {
    return ConfigControlCondition{static_path(path), ConfigConditionOperator::Absent, {}};
}

}  // namespace shared

using namespace shared;

namespace {

void static_options(ConfigSettingSchema& s) {
    if (!s.control_behavior) s.control_behavior.emplace();
    s.control_behavior->options_source = ConfigOptionsSource::Static;
}

void text_format(ConfigSettingSchema& s, ConfigTextFormat f) {
    if (!s.control_behavior) s.control_behavior.emplace();
    s.control_behavior->text_format = f;
}

bool is_choice(const ConfigSettingSchema& s) {
    return s.value_schema.kind == ConfigValueSchema::Kind::Enum
           || (s.value_schema.kind == ConfigValueSchema::Kind::OneOf
               && !s.value_schema.variants.empty()
               && s.value_schema.variants[0].kind == ConfigValueSchema::Kind::Boolean);
}

void apply_logging_behavior(ConfigSettingSchema& s, std::string_view path) {
    struct Numeric {
        std::string_view path;
        double min;
        std::optional<double> max;
        std::string_view unit;
    };
    static const Numeric numeric[] = {
        {"logging.export_limit_bytes", 65536, 104857600, "bytes"},
        {"logging.summary_line_limit", 1, 65536, "characters"},
        {"logging.cleanup_cadence_secs", 300, 86400, "seconds"},
        {"logging.retention_ttl_secs", 3600, 7776000, "seconds"},
        {"logging.event_buffer_size", 50, 100000, "events"},
        {"logging.queue_capacity", 64, 131072, "entries"},
        {"logging.replay_capacity", 1, 10000, "events"},
        {"logging.artifact.aggregate_limit_bytes", 524288, 524288000, "bytes"},
        {"logging.artifact.byte_limit_bytes", 1024, 16777216, "bytes"},
        {"logging.webhook.max_attempts", 1, 20, "attempts"},
        {"logging.webhook.timeout_secs", 1, 60, "seconds"},
        {"logging.webhook.dead_letter_retention_secs", 3600, 1555200, "seconds"},
        {"logging.audit.max_file_size_mb", 1, std::nullopt, "MB"},
        {"logging.audit.max_files", 1, std::nullopt, "files"},
    };
    for (const auto& n : numeric)
        if (n.path == path) return set_numeric(s, n.min, n.max, 1.0, std::string(n.unit));
    if (path == "logging.application_state_root" || path == "logging.audit.log_path")
        return text_format(s, ConfigTextFormat::Path);
    if (path == "logging.webhook.url") return text_format(s, ConfigTextFormat::Url);
    if (path == "logging.enabled" || path == "logging.artifact.capture_mode"
        || path == "logging.webhook.enabled" || path == "logging.audit.enabled"
        || path == "logging.audit.log_format" || path == "logging.audit.log_level")
        return static_options(s);
}

void apply_runtime_controls_behavior(ConfigSettingSchema& s, std::string_view path) {
    auto num = [&](std::optional<double> min, std::optional<double> max,
                   std::optional<std::string> unit) {
        set_numeric(s, min, max, 1.0, std::move(unit));
    };
    if (path == "runtime.mode" || path == "runtime.startup_failure_policy"
        || path == "runtime.lifecycle_log_parser" || path == "runtime.activity.enabled"
        || path == "runtime.activity.response" || path == "runtime.activity.advertisement"
        || path == "runtime.kv_cache.disk.mode" || path == "runtime.kv_cache.disk.codec"
        || path == "telemetry.enabled" || path == "telemetry.prompt_shape_metrics"
        || path == "plugin.<plugin-name>.startup.optional"
        || path == "plugin.<plugin-name>.startup.lazy_start"
        || path == "vuvi_requirements.require_release_attestation"
        || path == "vuvi_requirements.require_signed_gossip") {
        static_options(s);
    } else if (path == "runtime.drain_timeout_secs") {
        num(1, 3600, "sec");
        push_range_constraint(s, std::nullopt, "runtime.drain_timeout_max_secs");
    } else if (path == "runtime.drain_timeout_max_secs") {
        num(1, 3600, "sec");
        push_range_constraint(s, "runtime.drain_timeout_secs", std::nullopt);
    } else if (path == "runtime.activity.idle_after_secs") {
        num(30, 86400, "sec");
    } else if (path == "runtime.activity.poll_interval_secs") {
        num(1, 60, "sec");
    } else if (path == "runtime.activity.resume_debounce_secs") {
        num(0, 300, "sec");
    } else if (path == "runtime.native_runtime.selection") {
        if (!s.control_behavior) s.control_behavior.emplace();
        s.control_behavior->options_source = ConfigOptionsSource::RuntimeNativeBackends;
        push_non_empty_constraint(s);
    } else if (path == "runtime.kv_cache.disk.directory") {
        text_format(s, ConfigTextFormat::Path);
        push_non_empty_constraint(s);
    } else if (path == "runtime.kv_cache.disk.budget_mib") {
        num(1, std::nullopt, "MiB");
        s.control_behavior->enable_when.push_back(
            equals_string_condition("runtime.kv_cache.disk.mode", "fixed"));
    } else if (path == "runtime.kv_cache.disk.minimum_free_mib") {
        num(1024, std::nullopt, "MiB");
    } else if (path == "telemetry.endpoint" || path == "telemetry.metrics.endpoint") {
        push_non_empty_constraint(s);
    } else if (path == "telemetry.queue_size") {
        num(1, std::nullopt, std::nullopt);
    } else if (path == "telemetry.service_name") {
        push_non_empty_constraint(s);
        push_allowed_pattern_constraint(s, "^[A-Za-z0-9_-]+$");
    } else if (path == "telemetry.export_interval_secs"
               || path == "plugin.<plugin-name>.startup.init_timeout_secs"
               || path == "plugin.<plugin-name>.startup.connect_timeout_secs") {
        num(1, std::nullopt, "sec");
    } else if (path == "vuvi_requirements.min_node_version"
               || path == "vuvi_requirements.max_node_version") {
        text_format(s, ConfigTextFormat::Semver);
        push_non_empty_constraint(s);
    } else if (path == "vuvi_requirements.min_protocol_version") {
        num(0, std::nullopt, std::nullopt);
        push_range_constraint(s, std::nullopt, "vuvi_requirements.max_protocol_version");
    } else if (path == "vuvi_requirements.max_protocol_version") {
        num(0, std::nullopt, std::nullopt);
        push_range_constraint(s, "vuvi_requirements.min_protocol_version", std::nullopt);
    } else if (path == "vuvi_requirements.release_signer_keys") {
        text_format(s, ConfigTextFormat::Ed25519Key);
        s.control_behavior->enable_when.push_back(
            equals_bool_condition("vuvi_requirements.require_release_attestation", true));
        push_dependency_disable(
            s, equals_bool_condition("vuvi_requirements.require_release_attestation", false),
            "vuvi_requirements.release_signer_keys requires "
            "vuvi_requirements.require_release_attestation = true");
    } else if (path == "owner_control.advertise_addr") {
        if (!s.control_behavior) s.control_behavior.emplace();
        s.control_behavior->enable_when.push_back(present_condition("owner_control.bind"));
        push_dependency_disable(s, absent_condition("owner_control.bind"),
                                "owner_control.advertise_addr requires owner_control.bind so the "
                                "advertised port is actually listening");
        push_requires_constraint(s, "owner_control.bind");
    }
}

// ---- model sections ----

void apply_hardware_behavior(ConfigSettingSchema& s, std::string_view prefix,
                             std::string_view key) {
    std::string multimodal = std::string(prefix);
    if (auto pos = multimodal.find(".hardware"); pos != std::string::npos)
        multimodal.replace(pos, 9, ".multimodal");
    if (key == "device") {
        text_format(s, ConfigTextFormat::Plain);
        s.control_behavior->options_source = ConfigOptionsSource::RuntimeGpus;
        s.control_behavior->enable_when.push_back(
            equals_string_condition("gpu.assignment", "pinned"));
        push_dependency_disable(s, equals_string_condition("gpu.assignment", "auto"),
                                fmt::format("{}.device requires gpu.assignment = pinned", prefix));
    } else if (key == "hf_repo" || key == "hf_file") {
        push_non_empty_constraint(s);
        push_requires_constraint(
            s, fmt::format("{}.{}", prefix, key == "hf_repo" ? "hf_file" : "hf_repo"));
    } else if (key == "stage_layer_start" || key == "stage_layer_end") {
        set_numeric(s, 0, std::nullopt, 1, "layers");
        push_requires_constraint(
            s, fmt::format("{}.{}", prefix,
                           key == "stage_layer_start" ? "stage_layer_end" : "stage_layer_start"));
    } else if (key == "n_cpu_moe" || key == "main_gpu") {
        set_numeric(s, 0, std::nullopt, 1, std::nullopt);
    } else if (key == "fit_target_mib") {
        set_numeric(s, 0, std::nullopt, 1, "MiB");
    } else if (key == "safety_margin_gb") {
        set_numeric(s, 0, std::nullopt, 0.5, "GB");
    } else if (key == "model_path" || key == "checkpoint_imatrix") {
        text_format(s, ConfigTextFormat::Path);
    } else if (key == "rpc_backend") {
        set_static_unavailable(s,
                               "The legacy rpc_backend escape hatch is explicitly unsupported by "
                               "the embedded runtime.");
    } else if (key == "model_runtime") {
        set_static_unavailable(
            s, "Model runtime is selected by the installed native runtime and hardware resolver.");
    } else if (key == "mmproj" || key == "mmproj_offload") {
        set_static_unavailable_with_note(
            s, fmt::format("Edit {}.{} instead of the legacy hardware duplicate.", multimodal, key),
            fmt::format("Existing values are preserved on save unless you change {}.{}.",
                        multimodal, key));
    } else if (is_choice(s)) {
        static_options(s);
    }
}

void apply_model_fit_behavior(ConfigSettingSchema& s, std::string_view prefix,
                              std::string_view key) {
    if (key == "ctx_size" || key == "batch" || key == "ubatch" || key == "keep_tokens") {
        set_numeric(s, key == "keep_tokens" ? 0.0 : 1.0, std::nullopt, 1, "tokens");
        if (key == "ubatch") push_requires_constraint(s, fmt::format("{}.batch", prefix));
        if (key == "keep_tokens") push_requires_constraint(s, fmt::format("{}.ctx_size", prefix));
    } else if (key == "cache_ram_mib") {
        set_numeric(s, 0, std::nullopt, 1, "MiB");
    } else if (key == "cache_idle_slots") {
        set_numeric(s, 0, std::nullopt, 1, "slots");
        push_dependency_disable(
            s, equals_bool_condition(fmt::format("{}.prompt_cache", prefix), false),
            fmt::format("{0}.cache_idle_slots requires {0}.prompt_cache = true", prefix));
    } else if (key.starts_with("prefix_cache.") && key != "prefix_cache.enabled") {
        set_numeric(s, 0, std::nullopt, 1, std::nullopt);
        ConfigControlCondition c{static_path(fmt::format("{}.prefix_cache.enabled", prefix)),
                                 ConfigConditionOperator::Falsy,
                                 {}};
        push_dependency_disable(
            s, std::move(c),
            fmt::format("{}.{} requires {}.prefix_cache.enabled = true", prefix, key, prefix));
    } else if (is_choice(s)) {
        static_options(s);
    }
}

void apply_corvel_behavior(ConfigSettingSchema& s, std::string_view prefix, std::string_view key) {
    if (key == "prefill_chunk_size") {
        set_numeric(s, 0, std::nullopt, 1, "tokens");
        push_dependency_disable(
            s,
            not_in_condition(fmt::format("{}.prefill_chunking", prefix), {{std::string("fixed")}}),
            fmt::format("{0}.prefill_chunk_size requires {0}.prefill_chunking = fixed", prefix));
    } else if (key == "prefill_chunk_schedule") {
        text_format(s, ConfigTextFormat::CsvPositiveInts);
        push_dependency_disable(
            s,
            not_in_condition(fmt::format("{}.prefill_chunking", prefix),
                             {{std::string("schedule")}}),
            fmt::format("{0}.prefill_chunk_schedule requires {0}.prefill_chunking = schedule",
                        prefix));
    } else if (key == "lifecycle_startup_timeout_ms" || key == "lifecycle_health_interval_ms") {
        set_numeric(s, 1, std::nullopt, 1, "ms");
    } else if (key == "stage_model_path") {
        text_format(s, ConfigTextFormat::Path);
        push_non_empty_constraint(s);
    } else if (key == "stage_topology") {
        push_non_empty_constraint(s);
    } else if (key == "openai_frontend_mode") {
        set_static_unavailable(s,
                               "OpenAI frontend override wiring is intentionally rejected on the "
                               "built-in schema surface.");
    } else if (is_choice(s)) {
        static_options(s);
    }
}

void apply_throughput_behavior(ConfigSettingSchema& s, std::string_view, std::string_view key) {
    if (key == "threads" || key == "threads_batch") {
        set_numeric(s, 0, 256, 1, "threads");
    } else if (key == "parallel") {
        set_numeric(s, 1, 64, 1, "slots");
    } else if (key == "pipeline_decode_groups") {
        set_numeric(s, 1, 16, 1, "groups");
    } else if (key == "slot_prompt_similarity") {
        set_numeric(s, 0, 1, 0.05, std::nullopt);
    } else if (key == "threads_http") {
        set_static_unavailable(
            s, "Dedicated HTTP worker tuning is rejected on the current embedded runtime path.");
    } else if (key == "sleep_idle_seconds") {
        set_static_unavailable(s,
                               "The sleep-idle tuning knob is documented as rejected and must "
                               "never become a live exported identifier.");
    } else if (key == "cpu_affinity" || key == "priority") {
        push_non_empty_constraint(s);
    } else if (is_choice(s)) {
        static_options(s);
    }
}

void apply_multimodal_behavior(ConfigSettingSchema& s, std::string_view, std::string_view key) {
    if (key == "mmproj") {
        text_format(s, ConfigTextFormat::Path);
        push_non_empty_constraint(s);
    } else if (key == "mmproj_url") {
        text_format(s, ConfigTextFormat::Url);
        push_non_empty_constraint(s);
    } else if (key == "mmproj_offload") {
        static_options(s);
    } else if (key == "image_min_tokens" || key == "image_max_tokens") {
        set_numeric(s, 1, std::nullopt, 1, "tokens");
        push_range_constraint(s, "1", std::nullopt);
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

void apply_speculative_behavior(ConfigSettingSchema& s, std::string_view prefix,
                                std::string_view key) {
    std::string mode = fmt::format("{}.mode", prefix);
    auto needs_mode = [&](std::vector<std::string> modes, std::string_view words) {
        std::vector<ConfigConditionValue> values;
        for (auto& m : modes)
            values.push_back({std::move(m)});
        push_dependency_disable(s, not_in_condition(mode, std::move(values)),
                                fmt::format("{}.{} requires {} = {}", prefix, key, mode, words));
    };
    if (key == "draft_max_tokens" || key == "draft_min_tokens" || key == "extension_max_tokens"
        || key == "verify_window_min_tokens" || key == "verify_window_max_tokens") {
        set_numeric(s, 1, std::nullopt, 1, "tokens");
        if (key == "draft_min_tokens")
            push_requires_constraint(s, fmt::format("{}.draft_max_tokens", prefix));
    } else if (key == "draft_acceptance_threshold" || key == "draft_split_probability") {
        set_numeric(s, 0, 1, 0.01, std::nullopt);
        push_range_constraint(s, "0", "1");
    } else if (key == "draft_threads") {
        set_numeric(s, 0, 256, 1, "threads");
    } else if (key.starts_with("ngram_") && key != "ngram_proposer" && key != "ngram_fallback") {
        set_numeric(s, 1, std::nullopt, 1, std::nullopt);
        needs_mode({"ngram", "auto"}, "ngram or auto");
    } else if (key == "draft_model" || key == "draft_hf_repo" || key == "draft_hf_file") {
        push_non_empty_constraint(s);
        if (key != "draft_model")
            push_requires_constraint(
                s, fmt::format("{}.{}", prefix,
                               key == "draft_hf_repo" ? "draft_hf_file" : "draft_hf_repo"));
        needs_mode({"draft", "auto"}, "draft or auto");
    } else if (key.starts_with("gate_")) {
        set_numeric(s, 0, std::nullopt, key == "gate_min_requests" ? 1.0 : 0.1, std::nullopt);
    } else if (is_choice(s)) {
        static_options(s);
    }
}

void apply_request_defaults_behavior(ConfigSettingSchema& s, std::string_view prefix,
                                     std::string_view key) {
    struct Num {
        std::string_view key;
        std::optional<double> min, max, step;
        std::optional<std::string> unit;
    };
    static const Num nums[] = {
        {"temperature", 0, 2, 0.05, std::nullopt},
        {"top_p", 0, 1, 0.01, std::nullopt},
        {"top_k", 0, 200, 1, std::nullopt},
        {"min_p", 0, 1, 0.01, std::nullopt},
        {"typical_p", 0, 1, 0.01, std::nullopt},
        {"top_nsigma", 0, 10, 0.1, std::nullopt},
        {"dynatemp_range", 0, 2, 0.05, std::nullopt},
        {"dynatemp_exponent", 0, 10, 0.1, std::nullopt},
        {"repeat_penalty", 0, 2, 0.01, std::nullopt},
        {"repeat_last_n", -1, 4096, 1, "tok"},
        {"presence_penalty", -2, 2, 0.01, std::nullopt},
        {"frequency_penalty", -2, 2, 0.01, std::nullopt},
        {"max_tokens", 1, std::nullopt, 1, "tokens"},
        {"reasoning_budget", -1, std::nullopt, 1, "tok"},
        {"mirostat_entropy", 0, 10, 0.1, std::nullopt},
        {"mirostat_learning_rate", 0, 1, 0.01, std::nullopt},
    };
    for (const auto& n : nums)
        if (n.key == key) set_numeric(s, n.min, n.max, n.step, n.unit);
    if (key == "mirostat_entropy" || key == "mirostat_learning_rate") {
        std::string mode = fmt::format("{}.mirostat_mode", prefix);
        push_dependency_disable(s, not_in_condition(mode, {{std::int64_t{1}}, {std::int64_t{2}}}),
                                fmt::format("{}.{} requires {} = 1 or 2", prefix, key, mode));
    } else if (key == "chat_template" || key == "system_prompt") {
        push_non_empty_constraint(s);
    } else if (key == "adaptive") {
        set_static_unavailable(s,
                               "Reserved sampler object is accepted for compatibility but not "
                               "wired into the current runtime.");
    } else if (key == "logprobs") {
        set_static_unavailable(
            s, "Logprobs request defaults are explicitly rejected from persisted config.");
    } else if (key == "backend_sampling") {
        set_static_unavailable(s,
                               "Backend-owned sampler blocks are explicitly rejected from the "
                               "built-in control surface.");
    } else if (key == "reasoning_format") {
        static_options(s);
    }
}

}  // namespace

void apply_built_in_control_behavior(ConfigSettingSchema& setting) {
    std::string path = setting.canonical_path.render();
    if (path == "gpu.assignment") {
        if (!setting.control_behavior) setting.control_behavior.emplace();
        setting.control_behavior->options_source = ConfigOptionsSource::Static;
        return;
    }
    if (path == "gpu.parallel") return set_numeric(setting, 1, std::nullopt, 1, "models");
    if (path.starts_with("logging.")) return apply_logging_behavior(setting, path);
    using Fn = void (*)(ConfigSettingSchema&, std::string_view, std::string_view);
    static const std::pair<std::string_view, Fn> sections[] = {
        {"hardware", apply_hardware_behavior},
        {"model_fit", apply_model_fit_behavior},
        {"corvel", apply_corvel_behavior},
        {"throughput", apply_throughput_behavior},
        {"multimodal", apply_multimodal_behavior},
        {"speculative", apply_speculative_behavior},
        {"request_defaults", apply_request_defaults_behavior},
    };
    for (std::string_view root : {"defaults.", "models.<model-ref>."}) {
        for (const auto& [section, fn] : sections) {
            std::string prefix = std::string(root) + std::string(section);
            if (path.size() > prefix.size() + 1 && path.starts_with(prefix)
                && path[prefix.size()] == '.')
                return fn(setting, prefix, std::string_view(path).substr(prefix.size() + 1));
        }
    }
    apply_runtime_controls_behavior(setting, path);
}

}  // namespace tarnet_config::model::built_in_schema::control_behavior
