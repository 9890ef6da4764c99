#include "tarnet_config/built_in_schema.hpp"

#include <fmt/format.h>

#include <mutex>

namespace tarnet_config::model::built_in_schema {

using namespace tarnet_config::model::schema_types;

using S = ConfigControlSurface;
using V = ConfigValueSchema;

// ---------------------------------------------------------------------------------------------
// Construction functions

ConfigSettingSchema basic_setting(std::string_view path, ConfigValueSchema value) {
    ConfigSettingSchema s;
    s.canonical_path = static_path(path);
    s.value_schema = std::move(value);
    s.control_surfaces = {S::ConfigFile};
    s.description = std::string(path);
    return s;
}

ConfigSettingSchema hidden_setting(std::string_view path, ConfigValueSchema value,
                                   std::string reason) {
    auto s = basic_setting(path, std::move(value));
    s.visibility = ConfigVisibility::Hidden;
    s.description = std::move(reason);
    return s;
}

ConfigSettingSchema rejected_setting(std::string_view path, ConfigValueSchema value,
                                     std::string reason) {
    auto s = basic_setting(path, std::move(value));
    s.support = ConfigSupportState::Rejected;
    s.restart_scope = ConfigRestartScope::None;
    s.description = std::move(reason);
    return s;
}

ConfigSettingSchema telemetry_setting(std::string_view path, ConfigValueSchema value) {
    auto s = basic_setting(path, std::move(value));
    s.control_surfaces = {S::ConfigFile, S::Api};
    s.restart_scope = ConfigRestartScope::ProcessRestart;
    return s;
}

ConfigSettingSchema owner_control_setting(std::string_view path, ConfigValueSchema value) {
    auto s = basic_setting(path, std::move(value));
    s.control_surfaces = {S::ConfigFile, S::OwnerControl};
    s.apply_mode = ConfigApplyMode::DynamicApply;
    s.restart_scope = ConfigRestartScope::ProcessRestart;
    return s;
}

ConfigValueSchema string_or_list_schema() {
    return V::one_of({V::string(), V::array(V::string())});
}

ConfigPathAlias flat_alias(std::string_view path) {
    return ConfigPathAlias{static_path(path), ConfigPathAliasKind::LegacyLayout,
                           "legacy flattened TOML field"};
}

void apply_aliases(SettingList& settings, std::string_view canonical_path, ConfigPathAlias alias) {
    for (auto& s : settings) {
        if (s.canonical_path.render() != canonical_path) continue;
        s.alias_policy.mode = ConfigAliasMode::CanonicalWithLegacyAliases;
        s.alias_policy.aliases.push_back(std::move(alias));
        return;
    }
}

ConfigSettingSchema logging_setting(std::string_view path, ConfigValueSchema value) {
    auto s = basic_setting(path, std::move(value));
    s.restart_scope = ConfigRestartScope::ProcessRestart;
    s.visibility = ConfigVisibility::Advanced;
    return s;
}

ConfigSettingSchema logging_dynamic_setting(std::string_view path, ConfigValueSchema value) {
    auto s = basic_setting(path, std::move(value));
    s.apply_mode = ConfigApplyMode::DynamicApply;
    s.restart_scope = ConfigRestartScope::None;
    s.visibility = ConfigVisibility::Advanced;
    return s;
}

ConfigSettingSchema logging_audit_setting(std::string_view path, ConfigValueSchema value) {
    auto s = basic_setting(path, std::move(value));
    s.control_surfaces = {S::ConfigFile, S::Api};
    s.apply_mode = ConfigApplyMode::StaticOnLoad;
    s.restart_scope = ConfigRestartScope::ProcessRestart;
    if (path == "logging.audit.max_files" || path == "logging.audit.max_file_size_mb") {
        ConfigConstraint c;
        c.kind = ConfigConstraint::Kind::Range;
        c.min = "1";
        s.constraints.push_back(std::move(c));
    }
    return s;
}

ConfigSettingSchema runtime_setting(std::string_view path, ConfigValueSchema value) {
    auto s = basic_setting(path, std::move(value));
    s.control_surfaces = {S::ConfigFile, S::Api};
    s.apply_mode = ConfigApplyMode::DynamicValidationOnly;
    s.restart_scope = ConfigRestartScope::ProcessRestart;
    return s;
}

ConfigSettingSchema startup_runtime_setting(std::string_view path, ConfigValueSchema value) {
    auto s = basic_setting(path, std::move(value));
    s.control_surfaces = {S::ConfigFile, S::Api};
    s.restart_scope = ConfigRestartScope::ProcessRestart;
    return s;
}

ConfigSettingSchema activity_runtime_setting(std::string_view path, ConfigValueSchema value) {
    return startup_runtime_setting(path, std::move(value));
}

ConfigSettingSchema native_runtime_setting(std::string_view path, ConfigValueSchema value) {
    auto s = runtime_setting(path, std::move(value));
    s.description = "Native runtime selection is read before dynamic runtime libraries are loaded.";
    return s;
}

ConfigSettingSchema kv_disk_setting(std::string_view path, ConfigValueSchema value, bool live) {
    auto s = basic_setting(path, std::move(value));
    s.control_surfaces = {S::ConfigFile, S::Cli, S::OwnerControl, S::Api, S::Ui};
    s.visibility = ConfigVisibility::User;
    s.apply_mode = live ? ConfigApplyMode::DynamicApply : ConfigApplyMode::StaticOnLoad;
    s.restart_scope = live ? ConfigRestartScope::None : ConfigRestartScope::ProcessRestart;
    return s;
}

ConfigSettingSchema plugin_setting(std::string_view path, ConfigValueSchema value) {
    auto s = basic_setting(path, std::move(value));
    s.control_surfaces = {S::ConfigFile, S::PluginManifest};
    s.restart_scope = ConfigRestartScope::ProcessRestart;
    return s;
}

const std::vector<std::string>& known_node_versions() {
    static const std::vector<std::string> versions = {
        "0.79.0",     "0.78.0",     "0.77.0",     "0.76.1",     "0.76.0",     "0.76.0-rc9",
        "0.76.0-rc8", "0.76.0-rc7", "0.76.0-rc6", "0.76.0-rc5", "0.76.0-rc4", "0.76.0-rc3",
        "0.76.0-rc2", "0.76.0-rc1", "0.75.1",     "0.75.0",     "0.74.0",     "0.73.1",
        "0.73.0",     "0.72.2",     "0.72.1",     "0.72.0",     "0.71.0",     "0.70.0",
        "0.69.0",     "0.68.0",     "0.67.0",     "0.66.0",     "0.65.0",     "0.64.0",
        "0.63.0",     "0.62.0",     "0.61.0",     "0.60.0"};
    return versions;
}

// ---------------------------------------------------------------------------------------------
// The build

namespace {

ConfigSettingSchema root_setting(std::string_view path, ConfigValueSchema value) {
    auto s = basic_setting(path, std::move(value));
    s.restart_scope = ConfigRestartScope::ProcessRestart;
    return s;
}

void append(SettingList& out, SettingList more) {
    for (auto& s : more)
        out.push_back(std::move(s));
}

void append_model_sections(SettingList& out, std::string_view root) {
    auto p = [&](std::string_view section) { return fmt::format("{}.{}", root, section); };
    auto a = [&](std::string_view key) { return flat_alias(fmt::format("{}.{}", root, key)); };
    append(out, model_fit_settings(p("model_fit"),
                                   {a("ctx_size"), a("batch"), a("ubatch"), a("cache_type_k"),
                                    a("cache_type_v"), a("flash_attention")}));
    append(out, hardware_settings(p("hardware"), a("gpu_id")));
    append(out, throughput_settings(p("throughput"), a("parallel")));
    append(out, topology_settings(p("topology")));
    append(out, corvel_settings(p("corvel")));
    append(out, speculative_settings(p("speculative")));
    append(out, request_defaults_settings(p("request_defaults")));
    append(out, multimodal_settings(p("multimodal"), {a("mmproj")}));
    append(out, advanced_settings(p("advanced")));
}

}  // namespace

ConfigSchema build_built_in_config_schema() {
    SettingList out;
    std::vector<std::string> versions = known_node_versions();

    // Root settings.
    auto version = root_setting("version", V::integer());
    version.visibility = ConfigVisibility::Internal;
    out.push_back(std::move(version));
    out.push_back(root_setting("gpu.assignment", V::enum_({"auto", "pinned"})));
    out.push_back(root_setting("gpu.parallel", V::integer()));
    out.push_back(root_setting("gpu.host_ram_offload", V::boolean()));
    out.push_back(root_setting("vuvi_requirements.min_node_version", V::enum_(versions)));
    out.push_back(root_setting("vuvi_requirements.max_node_version", V::enum_(versions)));
    out.push_back(root_setting("vuvi_requirements.min_protocol_version", V::integer()));
    out.push_back(root_setting("vuvi_requirements.max_protocol_version", V::integer()));
    out.push_back(root_setting("vuvi_requirements.require_release_attestation", V::boolean()));
    out.push_back(root_setting("vuvi_requirements.require_signed_gossip", V::boolean()));
    out.push_back(root_setting("vuvi_requirements.release_signer_keys", V::array(V::string())));
    out.push_back(owner_control_setting("owner_control.bind", V::socket_addr()));
    out.push_back(owner_control_setting("owner_control.advertise_addr", V::socket_addr()));
    out.push_back(telemetry_setting("telemetry.enabled", V::boolean()));
    out.push_back(telemetry_setting("telemetry.service_name", V::string()));
    out.push_back(telemetry_setting("telemetry.endpoint", V::url()));
    out.push_back(telemetry_setting("telemetry.headers", V::object()));
    out.push_back(telemetry_setting("telemetry.export_interval_secs", V::integer()));
    out.push_back(telemetry_setting("telemetry.queue_size", V::integer()));
    out.push_back(telemetry_setting("telemetry.prompt_shape_metrics", V::boolean()));
    out.push_back(telemetry_setting("telemetry.metrics.endpoint", V::url()));
    out.push_back(root_setting("analytics.enabled", V::boolean()));
    out.push_back(root_setting("updates.check", V::boolean()));
    out.push_back(logging_audit_setting("logging.audit.enabled", V::boolean()));
    out.push_back(logging_audit_setting("logging.audit.log_path", V::path()));
    out.push_back(logging_audit_setting("logging.audit.log_format", V::enum_({"json_lines"})));
    out.push_back(logging_audit_setting("logging.audit.log_level",
                                        V::enum_({"info", "warn", "error", "critical"})));
    out.push_back(logging_audit_setting("logging.audit.max_file_size_mb", V::integer()));
    out.push_back(logging_audit_setting("logging.audit.max_files", V::integer()));
    out.push_back(startup_runtime_setting("runtime.debug", V::boolean()));
    out.push_back(startup_runtime_setting("runtime.listen_all", V::boolean()));
    out.push_back(
        startup_runtime_setting("runtime.mode", V::enum_({"client", "serve", "on_demand"})));
    out.push_back(startup_runtime_setting("runtime.startup_failure_policy",
                                          V::enum_({"best_effort", "fail_fast"})));
    out.push_back(startup_runtime_setting("runtime.lifecycle_log_parser",
                                          V::enum_({"auto", "enabled", "disabled"})));
    out.push_back(runtime_setting("runtime.drain_timeout_secs", V::integer()));
    out.push_back(runtime_setting("runtime.drain_timeout_max_secs", V::integer()));
    out.push_back(activity_runtime_setting("runtime.activity.enabled", V::boolean()));
    out.push_back(activity_runtime_setting("runtime.activity.idle_after_secs", V::integer()));
    out.push_back(activity_runtime_setting("runtime.activity.poll_interval_secs", V::integer()));
    out.push_back(activity_runtime_setting("runtime.activity.resume_debounce_secs", V::integer()));
    out.push_back(activity_runtime_setting(
        "runtime.activity.response", V::enum_({"pause_remote", "pause_all", "reduce_priority"})));
    out.push_back(activity_runtime_setting(
        "runtime.activity.advertisement",
        V::enum_({"none", "availability_only", "coarse_state", "private_coarse_state"})));
    out.push_back(runtime_setting("runtime.reconcile_model_targets", V::boolean()));
    out.push_back(runtime_setting("runtime.reconcile_model_target_demand_upgrades", V::boolean()));
    out.push_back(native_runtime_setting("runtime.native_runtime.vuvi_version", V::string()));
    out.push_back(native_runtime_setting("runtime.native_runtime.corvel_abi", V::string()));
    out.push_back(native_runtime_setting("runtime.native_runtime.selection",
                                         V::one_of({V::enum_({"recommended"}), V::string()})));
    out.push_back(native_runtime_setting("runtime.native_runtime.download", V::boolean()));
    out.push_back(
        kv_disk_setting("runtime.kv_cache.disk.mode", V::enum_({"off", "auto", "fixed"}), false));
    out.push_back(kv_disk_setting("runtime.kv_cache.disk.directory", V::path(), false));
    out.push_back(kv_disk_setting("runtime.kv_cache.disk.budget_mib", V::integer(), true));
    out.push_back(kv_disk_setting("runtime.kv_cache.disk.minimum_free_mib", V::integer(), true));
    out.push_back(
        kv_disk_setting("runtime.kv_cache.disk.codec", V::enum_({"native", "cachegen"}), false));
    out.push_back(
        runtime_setting("runtime.model_target_demand_upgrade_min_requests", V::integer()));
    out.push_back(
        runtime_setting("runtime.model_target_demand_upgrade_max_age_secs", V::integer()));

    // Logging settings.
    struct LoggingRow {
        std::string_view path;
        ConfigValueSchema value;
        bool live;
        std::optional<std::string> min, max;
        std::string_view description;
    };
    std::vector<LoggingRow> logging = {
        {"logging.enabled", V::boolean(), false, {}, {}, {}},
        {"logging.application_state_root", V::path(), false, {}, {}, {}},
        {"logging.summary_line_limit", V::integer(), false, "1", "65536",
         "Maximum number of Unicode characters in each generated request summary."},
        {"logging.event_buffer_size", V::integer(), false, "50", "100000",
         "Maximum number of event entries held in memory for replay."},
        {"logging.retention_ttl_secs", V::integer(), true, "3600", "7776000", {}},
        {"logging.retention_max_rows", V::integer(), false, {}, {}, {}},
        {"logging.replay_capacity", V::integer(), true, "1", "10000",
         "Number of recent events available to reconnecting console clients."},
        {"logging.queue_capacity", V::integer(), false, "64", "131072",
         "Maximum number of pending log entries waiting for persistence and webhook dispatch."},
        {"logging.cleanup_cadence_secs", V::integer(), false, "300", "86400", {}},
        {"logging.artifact.capture_mode",
         V::enum_({"metadata_only", "redacted_artifacts"}),
         false,
         {},
         {},
         {}},
        {"logging.artifact.byte_limit_bytes", V::integer(), false, "1024", "16777216", {}},
        {"logging.artifact.aggregate_limit_bytes", V::integer(), false, "524288", "524288000", {}},
        {"logging.export_limit_bytes", V::integer(), false, "65536", "104857600", {}},
        {"logging.webhook.enabled", V::boolean(), false, {}, {}, {}},
        {"logging.webhook.url", V::url(), false, {}, {}, {}},
        {"logging.webhook.max_attempts", V::integer(), false, "1", "20", {}},
        {"logging.webhook.timeout_secs", V::integer(), false, "1", "60", {}},
        {"logging.webhook.dead_letter_retention_secs", V::integer(), false, "3600", "1555200", {}},
    };
    for (auto& row : logging) {
        auto s = row.live ? logging_dynamic_setting(row.path, row.value)
                          : logging_setting(row.path, row.value);
        if (row.min || row.max) {
            ConfigConstraint c;
            c.kind = ConfigConstraint::Kind::Range;
            c.min = row.min;
            c.max = row.max;
            s.constraints.push_back(std::move(c));
        }
        if (!row.description.empty()) s.description = std::string(row.description);
        out.push_back(std::move(s));
    }

    // Defaults sections.
    append_model_sections(out, "defaults");

    // Model entry settings.
    out.push_back(basic_setting("models.<model-ref>.model", V::string()));
    out.push_back(basic_setting("models.<model-ref>.provider", V::string()));
    out.push_back(basic_setting("models.<model-ref>.variant", V::string()));
    out.push_back(basic_setting("models.<model-ref>.options", V::object()));
    out.push_back(basic_setting("models.<model-ref>.request_defaults", V::object()));
    for (auto [path, value] : std::vector<std::pair<std::string_view, ConfigValueSchema>>{
             {"models.<model-ref>.lifecycle.load", V::enum_({"startup", "on_demand"})},
             {"models.<model-ref>.lifecycle.idle_timeout_secs", V::integer()},
             {"models.<model-ref>.lifecycle.prefetch", V::boolean()}}) {
        auto s = basic_setting(path, value);
        s.restart_scope = ConfigRestartScope::ProcessRestart;
        out.push_back(std::move(s));
    }
    out.push_back(basic_setting("models.<model-ref>.source", V::object()));
    append_model_sections(out, "models.<model-ref>");

    // Plugin settings.
    out.push_back(plugin_setting("plugin.<plugin-name>.name", V::string()));
    out.push_back(plugin_setting("plugin.<plugin-name>.enabled", V::boolean()));
    out.push_back(plugin_setting("plugin.<plugin-name>.web_ui_enabled", V::boolean()));
    out.push_back(plugin_setting("plugin.<plugin-name>.web_ui_primary_tab", V::boolean()));
    auto peer_blocks = plugin_setting("plugin.<plugin-name>.allow_peer_blocks", V::boolean());
    peer_blocks.apply_mode = ConfigApplyMode::DynamicApply;
    peer_blocks.restart_scope = ConfigRestartScope::None;
    out.push_back(std::move(peer_blocks));
    out.push_back(plugin_setting("plugin.<plugin-name>.allow_inference_observation", V::boolean()));
    out.push_back(plugin_setting("plugin.<plugin-name>.command", V::string()));
    out.push_back(plugin_setting("plugin.<plugin-name>.args", V::array(V::string())));
    out.push_back(plugin_setting("plugin.<plugin-name>.url", V::url()));
    out.push_back(plugin_setting("plugin.<plugin-name>.models", V::array(V::string())));
    out.push_back(
        plugin_setting("plugin.<plugin-name>.startup.connect_timeout_secs", V::integer()));
    out.push_back(plugin_setting("plugin.<plugin-name>.startup.init_timeout_secs", V::integer()));
    out.push_back(plugin_setting("plugin.<plugin-name>.startup.optional", V::boolean()));
    out.push_back(plugin_setting("plugin.<plugin-name>.startup.lazy_start", V::boolean()));
    std::vector<ConfigObjectPropertySchema> binding_props;
    for (std::string_view name :
         {"name", "provider", "profile", "setup_operation", "setup_input_json"})
        binding_props.push_back({std::string(name), std::string(name), true, V::string()});
    binding_props.push_back({"operations", "operations", true, V::array(V::string())});
    auto bindings = plugin_setting("plugin.<plugin-name>.operation_bindings",
                                   V::array(V::object(binding_props)));
    bindings.control_surfaces = {S::ConfigFile, S::OwnerControl};
    bindings.description =
        "Operator-approved exclusive local provider/profile, fixed setup payload and operation "
        "allowlist. Changes "
        "revoke existing handles; restart applies new bindings.";
    out.push_back(std::move(bindings));
    append(out, exchange_grants::exchange_grant_settings("plugin.<plugin-name>"));

    for (auto& s : out)
        control_behavior::apply_built_in_control_behavior(s);
    for (auto& s : out)
        presentation::apply_built_in_presentation_metadata(s);
    return ConfigSchema{std::move(out)};
}

// ---------------------------------------------------------------------------------------------
// Cache and resolution

const ConfigSchema& built_in_config_schema_cache() {
    static const ConfigSchema schema = build_built_in_config_schema();
    return schema;
}

std::optional<ConfigPathResolution> resolve_built_in_config_path(const ConfigPath& path) {
    ConfigPath normalized = path.normalize_builtin_layout();
    for (const auto& s : built_in_config_schema_cache().settings) {
        if (s.canonical_path == normalized)
            return ConfigPathResolution{path, normalized, s.canonical_path, std::nullopt,
                                        s.support};
        for (const auto& a : s.alias_policy.aliases)
            if (a.path == normalized)
                return ConfigPathResolution{path, normalized, s.canonical_path, a.path, s.support};
    }
    return std::nullopt;
}

std::optional<ConfigPathResolution> resolve_built_in_config_identifier(std::string_view text) {
    auto p = ConfigPath::parse_rendered(text);
    if (!p) return std::nullopt;
    return resolve_built_in_config_path(*p);
}

std::optional<ConfigSettingSchema> built_in_config_schema_descriptor(const ConfigPath& path) {
    ConfigPath normalized = path.normalize_builtin_layout();
    for (const auto& s : built_in_config_schema_cache().settings)
        if (s.canonical_path == normalized) return s;
    return std::nullopt;
}

}  // namespace tarnet_config::model::built_in_schema

namespace tarnet_config::authoring {
model::schema_types::ConfigSchema built_in_config_schema() {
    return model::built_in_schema::built_in_config_schema_cache();
}
}  // namespace tarnet_config::authoring
