// Checks of the `[[plugin]]` entries: the structural check that every validation runs, and the
// strict check of each entry's custom settings against the configuration schema its installed
// plugin declared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarnet_config/diagnostic.hpp"
#include "tarnet_config/model.hpp"

namespace tarnet_config::plugin_validation {

using diagnostic::ConfigDiagnostic;
using model::schema_types::ConfigPath;

// The first fault of the entries: control URL, start-up timeouts, operation bindings, model
// ids and exchange grant, in this order per entry.
std::optional<ConfigDiagnostic> validate_plugin_entries(
    const std::vector<model::PluginConfigEntry>& entries);

// ---- declarations of custom settings ----

enum class PluginValueKind { Boolean, Integer, Float, String, Path, Url, Enum, Array, Object };

struct PluginObjectPropertySchema;

struct PluginValueSchema {
    PluginValueKind kind = PluginValueKind::String;
    std::vector<std::string> enum_values;
    std::shared_ptr<PluginValueSchema> items;  // kind array: every element's shape
    std::vector<PluginObjectPropertySchema> object_properties;
    bool allow_additional_properties = false;
};

struct PluginObjectPropertySchema {
    std::string key;
    PluginValueSchema value_schema;
    std::optional<std::string> description;
    bool required = false;
};

struct PluginSettingConstraint {
    enum class Kind { NonEmpty, Positive, Range, AllowedValues, Requires };
    Kind kind = Kind::NonEmpty;
    std::optional<std::string> min, max;  // range bounds as decimal text
    std::vector<std::string> values;      // allowed values
    std::string key;                      // requires
};

// The install record's control description, carried for the surfaces and not read by the checks.
struct PluginControlBehavior {
    std::string json;  // as the install record holds it
};

struct PluginSettingSchema {
    std::string key;
    PluginValueSchema value_schema;
    bool required = false;
    std::optional<std::string> default_json;
    std::vector<PluginSettingConstraint> constraints;
    std::optional<std::string> description;
    std::optional<PluginControlBehavior> control_behavior;
};

struct PluginConfigSchema {
    std::string plugin_name;
    std::vector<PluginSettingSchema> settings;
    std::uint32_t schema_version = 1;
    bool allow_unvalidated_config = false;
};

// "plugin", name, "settings" (and the relative path's segments, each a field segment).
ConfigPath plugin_settings_path(std::string_view plugin_name);
ConfigPath plugin_setting_path(std::string_view plugin_name,
                               const std::vector<std::string>& segments);
// A number for messages: whole numbers without a fraction, others in their shortest form.
std::string render_number(double x);

// Checks one configured value against its declaration and appends every finding.
void validate_plugin_value(std::string_view plugin_name, const std::vector<std::string>& path,
                           const model::Value& value, const PluginValueSchema& schema,
                           const std::vector<PluginSettingConstraint>& constraints,
                           const std::map<std::string, model::Value>& settings,
                           std::vector<ConfigDiagnostic>& out);

// ---- strict validation ----

struct SchemaNotInstalled {};
struct SchemaMetadataUnavailable {};
struct SchemaUnsupportedVersion {
    std::uint32_t version = 0;
};
using PluginSchemaAvailability = std::variant<PluginConfigSchema, SchemaNotInstalled,
                                              SchemaMetadataUnavailable, SchemaUnsupportedVersion>;
using PluginSchemaLookup = std::function<PluginSchemaAvailability(std::string_view plugin_name)>;

// The installed plugin store's answer for one plugin (read afresh each time; any failure to read
// the store counts as not installed).
PluginSchemaAvailability strict_plugin_schema_availability(std::string_view plugin_name);

std::vector<ConfigDiagnostic> validate_plugin_entries_strict(
    const std::vector<model::PluginConfigEntry>& entries, std::optional<std::string_view> raw_toml,
    const PluginSchemaLookup& lookup);
std::vector<ConfigDiagnostic> validate_plugin_settings_against_schema(
    const model::PluginConfigEntry& entry, const PluginConfigSchema& schema, bool allow_undeclared);
// Keys written into a `[[plugin]]` table or its `startup` table that belong under `settings`.
std::vector<ConfigDiagnostic> plugin_misplaced_key_diagnostics(
    std::optional<std::string_view> raw_toml);

}  // namespace tarnet_config::plugin_validation

namespace tarnet_config::plugin_store {

// TARNET_PLUGIN_DIR when set and not empty, else `.tarnet/plugins` in the home directory.
std::expected<std::filesystem::path, std::string> default_store_root();

// What strict validation reads of a plugin's install record: its manifest's config schema.
struct InstalledPluginConfigSchema {
    plugin_validation::PluginConfigSchema schema;
};
struct InstalledPluginMetadata {
    // Absent when the record has no manifest or its manifest no config schema.
    std::optional<InstalledPluginConfigSchema> config_schema;
};

// `<root>/<name>/plugin-install.json`: nothing when its metadata cannot be read, an error when
// the name is unusable or the file does not read as an install record.
std::expected<std::optional<InstalledPluginMetadata>, std::string> load_optional(
    const std::filesystem::path& root, std::string_view name);

}  // namespace tarnet_config::plugin_store
