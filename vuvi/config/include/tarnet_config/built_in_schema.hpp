// The built-in settings schema: construction functions, section builders, control behaviour,
// presentation metadata, the process-wide cache and path resolution.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnet_config/schema_types.hpp"

namespace tarnet_config::model::built_in_schema {

using schema_types::ConfigConditionValue;
using schema_types::ConfigControlCondition;
using schema_types::ConfigDisplayUnit;
using schema_types::ConfigPath;
using schema_types::ConfigPathAlias;
using schema_types::ConfigPresentationChoice;
using schema_types::ConfigSchema;
using schema_types::ConfigSettingSchema;
using schema_types::ConfigSupportState;
using schema_types::ConfigValueSchema;
using SettingList = std::vector<ConfigSettingSchema>;

// ---- construction functions ----
ConfigSettingSchema basic_setting(std::string_view path, ConfigValueSchema value);
ConfigSettingSchema hidden_setting(std::string_view path, ConfigValueSchema value,
                                   std::string reason);
ConfigSettingSchema rejected_setting(std::string_view path, ConfigValueSchema value,
                                     std::string reason);
ConfigSettingSchema telemetry_setting(std::string_view path, ConfigValueSchema value);
ConfigSettingSchema owner_control_setting(std::string_view path, ConfigValueSchema value);
ConfigValueSchema string_or_list_schema();
ConfigPathAlias flat_alias(std::string_view path);
void apply_aliases(SettingList& settings, std::string_view canonical_path, ConfigPathAlias alias);

ConfigSettingSchema logging_setting(std::string_view path, ConfigValueSchema value);
ConfigSettingSchema logging_dynamic_setting(std::string_view path, ConfigValueSchema value);
ConfigSettingSchema logging_audit_setting(std::string_view path, ConfigValueSchema value);
ConfigSettingSchema runtime_setting(std::string_view path, ConfigValueSchema value);
ConfigSettingSchema startup_runtime_setting(std::string_view path, ConfigValueSchema value);
ConfigSettingSchema activity_runtime_setting(std::string_view path, ConfigValueSchema value);
ConfigSettingSchema native_runtime_setting(std::string_view path, ConfigValueSchema value);
ConfigSettingSchema kv_disk_setting(std::string_view path, ConfigValueSchema value, bool live);
ConfigSettingSchema plugin_setting(std::string_view path, ConfigValueSchema value);

// ---- section builders (prefix without the trailing dot) ----
SettingList model_fit_settings(std::string_view prefix,
                               const std::vector<ConfigPathAlias>& flat_aliases);
SettingList hardware_settings(std::string_view prefix, const ConfigPathAlias& gpu_id_alias);
SettingList throughput_settings(std::string_view prefix, const ConfigPathAlias& parallel_alias);
SettingList topology_settings(std::string_view prefix);
SettingList corvel_settings(std::string_view prefix);
SettingList speculative_settings(std::string_view prefix);
SettingList request_defaults_settings(std::string_view prefix);
SettingList multimodal_settings(std::string_view prefix,
                                const std::vector<ConfigPathAlias>& mmproj_aliases);
SettingList advanced_settings(std::string_view prefix);

namespace exchange_grants {
// A plugin setting that the owner changes live: config file and owner control, no restart.
ConfigSettingSchema grant_setting(std::string_view path, ConfigValueSchema value);
// The seventeen settings of `<plugin_root>.openai_exchange_grant`.
SettingList exchange_grant_settings(std::string_view plugin_root);
}  // namespace exchange_grants

// The complete list of 484 settings, with control behaviour and presentation applied.
ConfigSchema build_built_in_config_schema();

// The known node release versions, newest first.
const std::vector<std::string>& known_node_versions();

namespace control_behavior::shared {
void set_numeric(ConfigSettingSchema& s, std::optional<double> min, std::optional<double> max,
                 std::optional<double> step, std::optional<std::string> unit);
void set_static_unavailable(ConfigSettingSchema& s, std::string reason);
void set_static_unavailable_with_note(ConfigSettingSchema& s, std::string reason, std::string note);
void push_dependency_disable(ConfigSettingSchema& s, ConfigControlCondition condition,
                             std::string reason);
void push_range_constraint(ConfigSettingSchema& s, std::optional<std::string> min,
                           std::optional<std::string> max);
void push_allowed_pattern_constraint(ConfigSettingSchema& s, std::string pattern);
void push_requires_constraint(ConfigSettingSchema& s, std::string_view path);
void push_non_empty_constraint(ConfigSettingSchema& s);
ConfigControlCondition equals_bool_condition(std::string_view path, bool value);
ConfigControlCondition equals_string_condition(std::string_view path, std::string value);
ConfigControlCondition in_condition(std::string_view path,
                                    std::vector<ConfigConditionValue> values);
ConfigControlCondition not_in_condition(std::string_view path,
                                        std::vector<ConfigConditionValue> values);
ConfigControlCondition present_condition(std::string_view path);
ConfigControlCondition absent_condition(std::string_view path);
}  // namespace control_behavior::shared

namespace control_behavior {
void apply_built_in_control_behavior(ConfigSettingSchema& setting);
}

// The behaviour of one section's settings: the setting, the section prefix and the key after it.
namespace control_behavior::request_defaults {
void apply_request_defaults_behavior(ConfigSettingSchema& s, std::string_view section,
                                     std::string_view key);
void push_mirostat_dependency(ConfigSettingSchema& s, std::string_view section,
                              std::string_view key);
}  // namespace control_behavior::request_defaults
namespace control_behavior::speculative {
void apply_speculative_behavior(ConfigSettingSchema& s, std::string_view section,
                                std::string_view key);
void push_mode_dependency(ConfigSettingSchema& s, std::string_view section, std::string_view key);
}  // namespace control_behavior::speculative
namespace control_behavior::corvel {
void apply_corvel_behavior(ConfigSettingSchema& s, std::string_view prefix, std::string_view key);
void push_chunk_dependency(ConfigSettingSchema& s, std::string_view prefix, std::string_view mode,
                           std::string_view key);
}  // namespace control_behavior::corvel
namespace control_behavior::multimodal {
void apply_multimodal_behavior(ConfigSettingSchema& s, std::string_view prefix,
                               std::string_view key);
}
namespace control_behavior::hardware {
void apply_hardware_behavior(ConfigSettingSchema& s, std::string_view prefix, std::string_view key);
}
namespace control_behavior::throughput {
void apply_throughput_behavior(ConfigSettingSchema& s, std::string_view prefix,
                               std::string_view key);
}
namespace control_behavior::model_fit {
void apply_model_fit_behavior(ConfigSettingSchema& s, std::string_view prefix,
                              std::string_view key);
void push_prefix_cache_disable(ConfigSettingSchema& s, std::string_view prefix);
}  // namespace control_behavior::model_fit

namespace presentation {
struct BuiltInPresentation {
    std::string_view label, help, category_id, category_label, category_summary;
    std::uint32_t category_order = 0;
    std::vector<ConfigPresentationChoice> choices;
    std::vector<ConfigDisplayUnit> display_units;
    std::optional<std::string_view> unit, placeholder, control_hint, renderer_id;
    std::uint32_t setting_order = 0;
};
void apply_built_in_presentation_metadata(ConfigSettingSchema& setting);
std::string title_case_config_key(std::string_view key);
std::uint32_t derived_setting_order(std::string_view path);
// The logging section's presentation record for a rendered path, if any.
std::optional<BuiltInPresentation> logging_presentation(std::string_view path);
}  // namespace presentation

// ---- process-wide cache and path resolution ----
struct ConfigPathResolution {
    ConfigPath requested_path;
    ConfigPath normalized_path;
    ConfigPath canonical_path;
    std::optional<ConfigPath> alias_path;
    ConfigSupportState support = ConfigSupportState::Supported;
};

// Built once, on first use, by whichever thread comes first; read without locks afterwards.
const ConfigSchema& built_in_config_schema_cache();
std::optional<ConfigPathResolution> resolve_built_in_config_path(const ConfigPath& path);
std::optional<ConfigPathResolution> resolve_built_in_config_identifier(std::string_view text);
std::optional<ConfigSettingSchema> built_in_config_schema_descriptor(const ConfigPath& path);

}  // namespace tarnet_config::model::built_in_schema

namespace tarnet_config::authoring {
// An owned copy of the cached built-in schema.
model::schema_types::ConfigSchema built_in_config_schema();
}  // namespace tarnet_config::authoring
