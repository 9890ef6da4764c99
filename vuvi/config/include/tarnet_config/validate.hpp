// The configuration validation driver.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnet_config/diagnostic.hpp"
#include "tarnet_config/model.hpp"
#include "tarnet_config/plugin_validation.hpp"

namespace tarnet_config::validate {

using diagnostic::ConfigDiagnostic;

// Every finding of the whole configuration, in the driver's fixed order; never fails.
std::vector<ConfigDiagnostic> validate_config_diagnostics(const model::VuviConfig& config);
// Fails with all messages joined by line feeds when any finding is an error.
std::expected<void, std::string> validate_config(const model::VuviConfig& config);

// The driver variant that also reports unknown model-row keys of the raw text and checks plugin
// settings against the schemas of installed plugins (by default those of the plugin store).
std::vector<ConfigDiagnostic> validate_config_diagnostics_with_plugin_schemas(
    const model::VuviConfig& config, std::optional<std::string_view> raw_toml,
    const plugin_validation::PluginSchemaLookup& lookup =
        plugin_validation::strict_plugin_schema_availability);
std::expected<void, std::string> validate_config_with_plugin_schemas(
    const model::VuviConfig& config, std::optional<std::string_view> raw_toml,
    const plugin_validation::PluginSchemaLookup& lookup =
        plugin_validation::strict_plugin_schema_availability);

}  // namespace tarnet_config::validate

namespace tarnet_config::unknown_fields {
// Warnings for keys of [[models]] rows that no model entry field takes.
std::vector<diagnostic::ConfigDiagnostic> unknown_model_row_field_diagnostics(
    std::optional<std::string_view> raw_toml);
}  // namespace tarnet_config::unknown_fields

namespace tarnet_config::model_validation {
using diagnostic::ConfigDiagnostic;
std::optional<ConfigDiagnostic> validate_model_defaults(const model::ModelConfigDefaults& defaults,
                                                        std::string_view scope, bool pinned);
std::optional<ConfigDiagnostic> validate_model_entry(
    const model::ModelConfigEntry& entry, std::string_view scope, bool pinned,
    const model::HardwareConfig* defaults_hardware);
std::string effective_served_model_name(const model::ModelConfigEntry& entry,
                                        const model::ModelConfigDefaults* defaults);
void validate_duplicate_model_entries(const std::vector<model::ModelConfigEntry>& entries,
                                      const model::ModelConfigDefaults* defaults,
                                      std::vector<ConfigDiagnostic>& out);
}  // namespace tarnet_config::model_validation

namespace tarnet_config::wiring_validation {
std::vector<diagnostic::ConfigDiagnostic> wiring_manifest_diagnostics(
    const model::VuviConfig& config);
void push_scope_diagnostics(const model::Table& scope_table, std::string_view scope,
                            std::vector<diagnostic::ConfigDiagnostic>& out);
}  // namespace tarnet_config::wiring_validation
