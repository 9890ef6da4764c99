// One validation finding of the node configuration and its legacy one-text form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnet_config/schema_types.hpp"

namespace tarnet_config::diagnostic {

using model::schema_types::ConfigPath;
using model::schema_types::ConfigSettingOwner;

enum class ConfigDiagnosticCode {
    InvalidValue,
    MissingRequiredValue,
    UnsupportedField,
    RejectedField,
    AliasApplied,
    MisplacedField,
    UnknownField,
    SchemaUnavailable,
    LegacyUnvalidatedConfig,
    UnsupportedSchemaVersion
};
enum class ConfigDiagnosticSeverity { Error, Warning, Info };
enum class ConfigDiagnosticSource { Validation, Schema, Plugin, Compatibility };

std::string_view to_string(ConfigDiagnosticCode v);
std::string_view to_string(ConfigDiagnosticSeverity v);
std::string_view to_string(ConfigDiagnosticSource v);

struct ConfigDiagnostic {
    ConfigDiagnosticCode code = ConfigDiagnosticCode::InvalidValue;
    ConfigDiagnosticSeverity severity = ConfigDiagnosticSeverity::Error;
    ConfigDiagnosticSource source = ConfigDiagnosticSource::Validation;
    std::optional<ConfigSettingOwner> schema_source;
    std::optional<ConfigPath> path;
    std::optional<ConfigPath> canonical_path;
    std::string message;
    std::optional<std::string> help;

    ConfigDiagnostic with_help(std::string h) &&;
    ConfigDiagnostic at_path(ConfigPath p) &&;
    ConfigDiagnostic with_canonical_path(ConfigPath p) &&;

    bool is_error() const { return severity == ConfigDiagnosticSeverity::Error; }
    bool operator==(const ConfigDiagnostic&) const = default;
};

// The finding that a legacy alias was applied.
ConfigDiagnostic alias_diagnostic(ConfigPath path, ConfigPath canonical_path, std::string message);

// Messages of all diagnostics, in order, joined with a line feed.
std::string legacy_validation_error_text(const std::vector<ConfigDiagnostic>& diagnostics);

// JSON object with the field names as keys ("code", "severity", ..., "help"); paths are written
// in their JSON form and absent members as null.
void write_json(json_text::Writer& w, const ConfigDiagnostic& d);

}  // namespace tarnet_config::diagnostic
