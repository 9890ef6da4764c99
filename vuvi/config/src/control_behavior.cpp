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
        {"hardware", hardware::apply_hardware_behavior},
        {"model_fit", model_fit::apply_model_fit_behavior},
        {"corvel", corvel::apply_corvel_behavior},
        {"throughput", throughput::apply_throughput_behavior},
        {"multimodal", multimodal::apply_multimodal_behavior},
        {"speculative", speculative::apply_speculative_behavior},
        {"request_defaults", request_defaults::apply_request_defaults_behavior},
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
