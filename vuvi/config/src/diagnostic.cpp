#include "tarnet_config/diagnostic.hpp"

namespace tarnet_config::diagnostic {

std::string_view to_string(ConfigDiagnosticCode v) {
    static constexpr std::string_view n[] = {"invalid_value",
                                             "missing_required_value",
                                             "unsupported_field",
                                             "rejected_field",
                                             "alias_applied",
                                             "misplaced_field",
                                             "unknown_field",
                                             "schema_unavailable",
                                             "legacy_unvalidated_config",
                                             "unsupported_schema_version"};
    return n[static_cast<int>(v)];
}

std::string_view to_string(ConfigDiagnosticSeverity v) {
    static constexpr std::string_view n[] = {"error", "warning", "info"};
    return n[static_cast<int>(v)];
}

std::string_view to_string(ConfigDiagnosticSource v) {
    static constexpr std::string_view n[] = {"validation", "schema", "plugin", "compatibility"};
    return n[static_cast<int>(v)];
}

ConfigDiagnostic ConfigDiagnostic::with_help(std::string h) && {
    help = std::move(h);
    return std::move(*this);
}

ConfigDiagnostic ConfigDiagnostic::at_path(ConfigPath p) && {
    path = std::move(p);
    return std::move(*this);
}

ConfigDiagnostic ConfigDiagnostic::with_canonical_path(ConfigPath p) && {
    canonical_path = std::move(p);
    return std::move(*this);
}

ConfigDiagnostic alias_diagnostic(ConfigPath path, ConfigPath canonical_path, std::string message) {
    ConfigDiagnostic d;
    d.code = ConfigDiagnosticCode::AliasApplied;
    d.severity = ConfigDiagnosticSeverity::Warning;
    d.source = ConfigDiagnosticSource::Compatibility;
    d.schema_source = ConfigSettingOwner::BuiltIn;
    d.path = std::move(path);
    d.canonical_path = std::move(canonical_path);
    d.message = std::move(message);
    return d;
}

std::string legacy_validation_error_text(const std::vector<ConfigDiagnostic>& diagnostics) {
    std::string out;
    for (std::size_t i = 0; i < diagnostics.size(); ++i) {
        if (i) out += '\n';
        out += diagnostics[i].message;
    }
    return out;
}

void write_json(json_text::Writer& w, const ConfigDiagnostic& d) {
    w.begin_object();
    w.key("code");
    w.string(to_string(d.code));
    w.key("severity");
    w.string(to_string(d.severity));
    w.key("source");
    w.string(to_string(d.source));
    w.key("schema_source");
    if (d.schema_source)
        w.string(model::schema_types::to_string(*d.schema_source));
    else
        w.null();
    w.key("path");
    if (d.path)
        model::schema_types::write_json(w, *d.path);
    else
        w.null();
    w.key("canonical_path");
    if (d.canonical_path)
        model::schema_types::write_json(w, *d.canonical_path);
    else
        w.null();
    w.key("message");
    w.string(d.message);
    w.key("help");
    if (d.help)
        w.string(*d.help);
    else
        w.null();
    w.end_object();
}

}  // namespace tarnet_config::diagnostic
