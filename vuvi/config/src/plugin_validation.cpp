#include "tarnet_config/plugin_validation.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>

#include "codec.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "tarnet_config/toml_io.hpp"
#include "tarnet_config/validation_support.hpp"

#include "support/text.hpp"

namespace tarnet_config {

using diagnostic::ConfigDiagnosticCode;
using diagnostic::ConfigDiagnosticSeverity;
using diagnostic::ConfigDiagnosticSource;
using model::Value;
using model::schema_types::ConfigSettingOwner;

namespace plugin_validation {

// ---- structural check of the entries ----

std::optional<ConfigDiagnostic> validate_plugin_entries(
    const std::vector<model::PluginConfigEntry>& entries) {
    using validation_support::validation_diagnostic;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        std::string p = fmt::format("plugin[{}]", i);
        if (e.url) {
            auto url =
                validation_support::parse_absolute_url(support::trim_unicode_white_space(*e.url));
            std::string path = p + ".url";
            if (!url)
                return validation_diagnostic(
                    path, fmt::format("{} must be an absolute http:// or https:// URL", path));
            if ((url->scheme != "http" && url->scheme != "https") || url->host.empty())
                return validation_diagnostic(
                    path,
                    fmt::format("{} must be an absolute http:// or https:// URL; tcp:// plugin "
                                "control is unsupported because it has no authenticated "
                                "capability handshake",
                                path));
        }
        for (auto [key, value] : {std::pair{"connect_timeout_secs", e.startup.connect_timeout_secs},
                                  std::pair{"init_timeout_secs", e.startup.init_timeout_secs}}) {
            if (value != 0u) continue;
            std::string path = fmt::format("{}.startup.{}", p, key);
            return validation_diagnostic(path, fmt::format("{} must be at least 1 when set", path));
        }
        std::set<std::string_view> names;
        for (const auto& b : e.operation_bindings) {
            std::string path = p + ".operation_bindings";
            if (auto ok = b.validate(e.name); !ok) return validation_diagnostic(path, ok.error());
            if (!names.insert(b.name).second)
                return validation_diagnostic(path, "binding names must be unique");
        }
        if (e.models) {
            for (std::size_t m = 0; m < e.models->size(); ++m)
                if (support::is_blank((*e.models)[m])) {
                    std::string path = fmt::format("{}.models[{}]", p, m);
                    return validation_diagnostic(
                        path, fmt::format("{} must be a non-empty model id", path));
                }
        }
        if (e.openai_exchange_grant)
            if (auto ok = e.openai_exchange_grant->validate(); !ok) {
                std::string path = p + ".openai_exchange_grant";
                return validation_diagnostic(path, fmt::format("{}: {}", path, ok.error()));
            }
    }
    return std::nullopt;
}

// ---- value checks ----

ConfigPath plugin_settings_path(std::string_view plugin_name) {
    ConfigPath p = ConfigPath::field("plugin");
    p.push_field(std::string(plugin_name)).push_field("settings");
    return p;
}

ConfigPath plugin_setting_path(std::string_view plugin_name,
                               const std::vector<std::string>& segments) {
    ConfigPath p = plugin_settings_path(plugin_name);
    for (const auto& s : segments)
        p.push_field(s);
    return p;
}

std::string render_number(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    if (x - std::trunc(x) == 0) {
        std::string out = fmt::format("{:.0f}", x);
        if (x == 0 && std::signbit(x) && !out.starts_with('-')) out = "-" + out;
        return out;
    }
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    bool neg = sci[0] == '-';
    if (neg) sci.erase(0, 1);
    auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exp = std::stoi(sci.substr(e + 1));
    std::string out;
    if (exp >= 0) {
        std::size_t int_len = static_cast<std::size_t>(exp) + 1;
        if (digits.size() <= int_len)
            out = digits + std::string(int_len - digits.size(), '0');
        else
            out = digits.substr(0, int_len) + "." + digits.substr(int_len);
    } else {
        out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    }
    return neg ? "-" + out : out;
}

namespace {

ConfigDiagnostic plugin_finding(std::string_view name, const std::vector<std::string>& path,
                                std::string message, ConfigDiagnosticCode code) {
    ConfigDiagnostic d;
    d.code = code;
    d.severity = ConfigDiagnosticSeverity::Error;
    d.source = ConfigDiagnosticSource::Plugin;
    d.schema_source = ConfigSettingOwner::Plugin;
    d.path = plugin_setting_path(name, path);
    d.canonical_path = d.path;
    d.message = std::move(message);
    return d;
}

std::optional<double> numeric_view(const Value& v) {
    if (v.is_int()) return static_cast<double>(std::get<std::int64_t>(v.data));
    if (v.is_float()) return std::get<double>(v.data);
    return std::nullopt;
}

// The standard decimal-to-double conversion of a range bound: digits with an optional fraction
// and exponent, or inf, infinity and nan in any letter case; nothing around it.
std::optional<double> parse_bound(std::string_view text) {
    std::string_view t = text;
    bool neg = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        neg = t[0] == '-';
        t.remove_prefix(1);
    }
    std::string lower(t);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "inf" || lower == "infinity")
        return neg ? -std::numeric_limits<double>::infinity()
                   : std::numeric_limits<double>::infinity();
    if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
    if (t.empty() || !((t[0] >= '0' && t[0] <= '9') || t[0] == '.')) return std::nullopt;
    double d = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), d);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
    return neg ? -d : d;
}

std::string joined(const std::vector<std::string>& values) {
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i)
        out += (i ? ", " : "") + values[i];
    return out;
}

}  // namespace

void validate_plugin_value(std::string_view name, const std::vector<std::string>& path,
                           const Value& value, const PluginValueSchema& schema,
                           const std::vector<PluginSettingConstraint>& constraints,
                           const std::map<std::string, Value>& settings,
                           std::vector<ConfigDiagnostic>& out) {
    using K = PluginValueKind;
    auto invalid = [&](std::string m) {
        out.push_back(plugin_finding(name, path, std::move(m), ConfigDiagnosticCode::InvalidValue));
    };
    std::optional<std::string> mismatch;
    switch (schema.kind) {
        case K::Boolean:
            if (!value.is_bool()) mismatch = "expected boolean";
            break;
        case K::Integer:
            if (!value.is_int()) mismatch = "expected integer";
            break;
        case K::Float:
            if (!value.is_int() && !value.is_float()) mismatch = "expected number";
            break;
        case K::String:
            if (!value.is_string()) mismatch = "expected string";
            break;
        case K::Path:
            if (!value.is_string()) mismatch = "expected path string";
            break;
        case K::Url:
            if (!value.is_string())
                mismatch = "expected URL string";
            else if (value.as_string().find("://") == std::string::npos)
                mismatch = "expected valid URL, got " + support::debug_quoted(value.as_string());
            break;
        case K::Enum:
            if (!value.is_string()) {
                mismatch = "expected enum string";
            } else if (std::find(schema.enum_values.begin(), schema.enum_values.end(),
                                 value.as_string())
                       == schema.enum_values.end()) {
                mismatch = "expected one of: " + joined(schema.enum_values);
            }
            break;
        case K::Array:
            if (!value.is_array()) mismatch = "expected array";
            break;
        case K::Object:
            if (!value.is_table()) mismatch = "expected object/table";
            break;
    }
    if (mismatch) return invalid(std::move(*mismatch));
    using C = PluginSettingConstraint::Kind;
    for (const auto& c : constraints) {
        switch (c.kind) {
            case C::NonEmpty: {
                bool empty = (value.is_string() && support::is_blank(value.as_string()))
                             || (value.is_array() && value.as_array().empty())
                             || (value.is_table() && value.as_table().empty());
                if (empty) invalid("must not be empty");
                break;
            }
            case C::Positive: {
                auto n = numeric_view(value);
                if (!n)
                    invalid("must be numeric to apply positive constraint");
                else if (!(*n > 0))
                    invalid("must be greater than 0");
                break;
            }
            case C::Range: {
                auto n = numeric_view(value);
                if (!n) {
                    invalid("must be numeric to apply range constraint");
                    break;
                }
                bool found = false;
                if (c.min) {
                    auto b = parse_bound(*c.min);
                    if (!b) {
                        invalid("range constraint min bound must be numeric, got "
                                + support::debug_quoted(*c.min));
                        found = true;
                    } else if (*b > *n) {
                        invalid("must be at least " + render_number(*b));
                        found = true;
                    }
                }
                if (!found && c.max) {
                    auto b = parse_bound(*c.max);
                    if (!b)
                        invalid("range constraint max bound must be numeric, got "
                                + support::debug_quoted(*c.max));
                    else if (*n > *b)
                        invalid("must be at most " + render_number(*b));
                }
                break;
            }
            case C::AllowedValues:
                if (!value.is_string())
                    invalid("must be string-like to apply allowed-values constraint");
                else if (std::find(c.values.begin(), c.values.end(), value.as_string())
                         == c.values.end())
                    invalid("expected one of: " + joined(c.values));
                break;
            case C::Requires:
                if (!settings.contains(c.key))
                    invalid(fmt::format("requires [[plugin]].settings.{} to also be set", c.key));
                break;
        }
    }
    if (schema.kind == K::Array && schema.items) {
        const auto& a = value.as_array();
        for (std::size_t i = 0; i < a.size(); ++i) {
            auto p = path;
            p.push_back(std::to_string(i));
            validate_plugin_value(name, p, a[i], *schema.items, {}, settings, out);
        }
    }
    if (schema.kind == K::Object) {
        std::map<std::string_view, const PluginObjectPropertySchema*> declared;
        for (const auto& prop : schema.object_properties)
            declared.emplace(prop.key, &prop);
        std::vector<const std::pair<std::string, Value>*> members;
        for (const auto& kv : value.as_table())
            members.push_back(&kv);
        std::stable_sort(members.begin(), members.end(),
                         [](auto* a, auto* b) { return a->first < b->first; });
        if (!schema.allow_additional_properties)
            for (const auto* kv : members)
                if (!declared.contains(kv->first)) {
                    auto p = path;
                    p.push_back(kv->first);
                    out.push_back(plugin_finding(
                        name, p,
                        fmt::format("plugin '{}' does not allow object property '{}' here", name,
                                    kv->first),
                        ConfigDiagnosticCode::UnknownField));
                }
        for (const auto& prop : schema.object_properties) {
            auto p = path;
            p.push_back(prop.key);
            const Value* member = toml_value::find(value.as_table(), prop.key);
            if (member)
                validate_plugin_value(name, p, *member, prop.value_schema, {}, settings, out);
            else if (prop.required)
                out.push_back(plugin_finding(
                    name, p,
                    fmt::format("plugin '{}' requires object property '{}' here", name, prop.key),
                    ConfigDiagnosticCode::MissingRequiredValue));
        }
    }
}

// ---- strict validation ----

namespace {

ConfigDiagnostic settings_finding(std::string_view name, std::string message,
                                  ConfigDiagnosticCode code, ConfigDiagnosticSeverity severity) {
    ConfigDiagnostic d;
    d.code = code;
    d.severity = severity;
    d.source = ConfigDiagnosticSource::Plugin;
    d.schema_source = ConfigSettingOwner::Plugin;
    d.path = plugin_settings_path(name);
    d.canonical_path = d.path;
    d.message = std::move(message);
    return d;
}

}  // namespace

std::vector<ConfigDiagnostic> validate_plugin_settings_against_schema(
    const model::PluginConfigEntry& entry, const PluginConfigSchema& schema,
    bool allow_undeclared) {
    std::vector<ConfigDiagnostic> out;
    std::map<std::string_view, const PluginSettingSchema*> declared;
    for (const auto& s : schema.settings)
        declared.emplace(s.key, &s);
    if (!allow_undeclared)
        for (const auto& [key, v] : entry.settings)
            if (!declared.contains(key))
                out.push_back(plugin_finding(
                    entry.name, {key},
                    fmt::format("plugin '{}' does not declare custom setting '{}' in "
                                "[[plugin]].settings",
                                entry.name, key),
                    ConfigDiagnosticCode::UnknownField));
    for (const auto& s : schema.settings) {
        auto it = entry.settings.find(s.key);
        if (it != entry.settings.end())
            validate_plugin_value(entry.name, {s.key}, it->second, s.value_schema, s.constraints,
                                  entry.settings, out);
        else if (s.required)
            out.push_back(
                plugin_finding(entry.name, {s.key},
                               fmt::format("plugin '{}' requires [[plugin]].settings.{} to be set",
                                           entry.name, s.key),
                               ConfigDiagnosticCode::MissingRequiredValue));
    }
    return out;
}

std::vector<ConfigDiagnostic> plugin_misplaced_key_diagnostics(
    std::optional<std::string_view> raw) {
    std::vector<ConfigDiagnostic> out;
    if (!raw) return out;
    auto doc = toml_io::parse_document(*raw);
    if (!doc) return out;
    const Value* list = toml_value::find(doc->as_table(), "plugin");
    if (!list || !list->is_array()) return out;
    static const std::set<std::string_view> entry_keys = {"name",
                                                          "enabled",
                                                          "web_ui_enabled",
                                                          "web_ui_primary_tab",
                                                          "allow_peer_blocks",
                                                          "allow_inference_observation",
                                                          "openai_exchange_grant",
                                                          "operation_bindings",
                                                          "command",
                                                          "args",
                                                          "url",
                                                          "models",
                                                          "startup",
                                                          "settings"};
    static const std::set<std::string_view> startup_keys = {
        "connect_timeout_secs", "init_timeout_secs", "optional", "lazy_start"};
    auto finding = [&](std::string location, std::string_view name, const std::string& key,
                       std::string message) {
        ConfigDiagnostic d;
        d.code = ConfigDiagnosticCode::MisplacedField;
        d.severity = ConfigDiagnosticSeverity::Error;
        d.source = ConfigDiagnosticSource::Plugin;
        d.schema_source = ConfigSettingOwner::Plugin;
        auto parsed = ConfigPath::parse_rendered(location);
        d.path = parsed ? std::move(*parsed) : ConfigPath{};
        d.canonical_path = plugin_setting_path(name, {key});
        d.message = std::move(message);
        out.push_back(std::move(d));
    };
    const auto& elements = list->as_array();
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (!elements[i].is_table()) continue;
        const auto& t = elements[i].as_table();
        const Value* n = toml_value::find(t, "name");
        std::string name = n && n->is_string() ? n->as_string() : "<plugin>";
        std::vector<std::string> keys;
        for (const auto& [k, v] : t)
            keys.push_back(k);
        std::sort(keys.begin(), keys.end());
        for (const auto& k : keys)
            if (!entry_keys.contains(k))
                finding(fmt::format("plugin[{}].{}", i, k), name, k,
                        fmt::format("plugin[{}].{} is a custom plugin setting in a host-owned "
                                    "location; move it under [[plugin]].settings.{}",
                                    i, k, k));
        const Value* startup = toml_value::find(t, "startup");
        if (startup && startup->is_table()) {
            std::vector<std::string> skeys;
            for (const auto& [k, v] : startup->as_table())
                skeys.push_back(k);
            std::sort(skeys.begin(), skeys.end());
            for (const auto& k : skeys)
                if (!startup_keys.contains(k))
                    finding(fmt::format("plugin[{}].startup.{}", i, k), name, k,
                            fmt::format("plugin[{}].startup.{} is not a host-owned startup key; "
                                        "plugin custom settings must live under "
                                        "[[plugin]].settings.{}",
                                        i, k, k));
        }
    }
    return out;
}

std::vector<ConfigDiagnostic> validate_plugin_entries_strict(
    const std::vector<model::PluginConfigEntry>& entries, std::optional<std::string_view> raw,
    const PluginSchemaLookup& lookup) {
    auto out = plugin_misplaced_key_diagnostics(raw);
    auto append = [&](std::vector<ConfigDiagnostic> more) {
        for (auto& d : more)
            out.push_back(std::move(d));
    };
    for (const auto& e : entries) {
        auto answer = lookup(e.name);
        if (auto* schema = std::get_if<PluginConfigSchema>(&answer)) {
            if (schema->allow_unvalidated_config) {
                if (!e.settings.empty())
                    out.push_back(settings_finding(
                        e.name,
                        fmt::format("plugin '{}' allows legacy unvalidated config; unknown custom "
                                    "settings are accepted, but declared settings are still "
                                    "schema-validated",
                                    e.name),
                        ConfigDiagnosticCode::LegacyUnvalidatedConfig,
                        ConfigDiagnosticSeverity::Warning));
                append(validate_plugin_settings_against_schema(e, *schema, true));
            } else {
                append(validate_plugin_settings_against_schema(e, *schema, false));
            }
        } else if (std::holds_alternative<SchemaNotInstalled>(answer)) {
            if (!e.settings.empty())
                out.push_back(settings_finding(
                    e.name,
                    fmt::format("plugin '{}' is not installed, so custom settings cannot be "
                                "validated in strict mode",
                                e.name),
                    ConfigDiagnosticCode::SchemaUnavailable, ConfigDiagnosticSeverity::Error));
        } else if (std::holds_alternative<SchemaMetadataUnavailable>(answer)) {
            if (!e.settings.empty())
                out.push_back(settings_finding(
                    e.name,
                    fmt::format("plugin '{}' does not expose install-time config schema metadata, "
                                "so custom settings cannot be validated in strict mode",
                                e.name),
                    ConfigDiagnosticCode::SchemaUnavailable, ConfigDiagnosticSeverity::Error));
        } else {
            out.push_back(settings_finding(
                e.name,
                fmt::format("plugin '{}' declares unsupported config schema_version {}; expected 1",
                            e.name, std::get<SchemaUnsupportedVersion>(answer).version),
                ConfigDiagnosticCode::UnsupportedSchemaVersion, ConfigDiagnosticSeverity::Error));
        }
    }
    return out;
}

PluginSchemaAvailability strict_plugin_schema_availability(std::string_view plugin_name) {
    auto root = plugin_store::default_store_root();
    if (!root) return SchemaNotInstalled{};
    auto record = plugin_store::load_optional(*root, plugin_name);
    if (!record || !*record) return SchemaNotInstalled{};
    if (!(*record)->config_schema) return SchemaMetadataUnavailable{};
    const auto& schema = (*record)->config_schema->schema;
    if (schema.schema_version != 1) return SchemaUnsupportedVersion{schema.schema_version};
    return schema;
}

}  // namespace plugin_validation

// ---- the installed plugin store, as far as strict validation reads it ----

namespace plugin_store {

using plugin_validation::PluginConfigSchema;
using plugin_validation::PluginObjectPropertySchema;
using plugin_validation::PluginSettingConstraint;
using plugin_validation::PluginSettingSchema;
using plugin_validation::PluginValueKind;
using plugin_validation::PluginValueSchema;
namespace json = support::json;

std::expected<std::filesystem::path, std::string> default_store_root() {
    if (const char* dir = std::getenv("TARNET_PLUGIN_DIR"); dir && *dir)
        return std::filesystem::path(dir);
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::unexpected(std::string("Cannot determine home directory."));
    return std::filesystem::path(home) / ".tarnet" / "plugins";
}

namespace {

using Err = std::string;

std::expected<std::string, Err> text_member(const json::Value& obj, std::string_view key) {
    const json::Value* v = obj.find(key);
    if (!v || !v->get_string()) return std::unexpected(fmt::format("missing text `{}`", key));
    return std::string(*v->get_string());
}

std::optional<std::string> opt_text(const json::Value& obj, std::string_view key) {
    const json::Value* v = obj.find(key);
    if (!v || !v->get_string()) return std::nullopt;
    return std::string(*v->get_string());
}

bool flag(const json::Value& obj, std::string_view key) {
    const json::Value* v = obj.find(key);
    return v && v->is_bool() && v->as_bool();
}

std::expected<PluginValueSchema, Err> value_schema(const json::Value& v, int depth) {
    if (depth > 64) return std::unexpected(Err("value schema nests too deeply"));
    if (!v.get_object()) return std::unexpected(Err("value schema must be an object"));
    PluginValueSchema s;
    ZZ_ASSIGN_OR_RETURN(auto kind, text_member(v, "kind"));
    static const std::pair<std::string_view, PluginValueKind> kinds[] = {
        {"boolean", PluginValueKind::Boolean}, {"integer", PluginValueKind::Integer},
        {"float", PluginValueKind::Float},     {"string", PluginValueKind::String},
        {"path", PluginValueKind::Path},       {"url", PluginValueKind::Url},
        {"enum", PluginValueKind::Enum},       {"array", PluginValueKind::Array},
        {"object", PluginValueKind::Object}};
    bool known = false;
    for (const auto& [word, k] : kinds)
        if (word == kind) {
            s.kind = k;
            known = true;
        }
    if (!known) return std::unexpected(fmt::format("unknown value kind `{}`", kind));
    if (const auto* values = v.find("enum_values"); values && values->get_array())
        for (const auto& e : *values->get_array())
            if (e.get_string()) s.enum_values.emplace_back(*e.get_string());
    if (const auto* items = v.find("items"); items && items->get_object()) {
        ZZ_ASSIGN_OR_RETURN(auto inner, value_schema(*items, depth + 1));
        s.items = std::make_shared<PluginValueSchema>(std::move(inner));
    }
    if (const auto* props = v.find("object_properties"); props && props->get_array())
        for (const auto& p : *props->get_array()) {
            PluginObjectPropertySchema prop;
            ZZ_ASSIGN_OR_RETURN(prop.key, text_member(p, "key"));
            const json::Value* inner = p.find("value_schema");
            if (!inner) return std::unexpected(Err("object property without a value schema"));
            ZZ_ASSIGN_OR_RETURN(prop.value_schema, value_schema(*inner, depth + 1));
            prop.description = opt_text(p, "description");
            prop.required = flag(p, "required");
            s.object_properties.push_back(std::move(prop));
        }
    s.allow_additional_properties = flag(v, "allow_additional_properties");
    return s;
}

std::expected<PluginSettingConstraint, Err> constraint(const json::Value& v) {
    PluginSettingConstraint c;
    ZZ_ASSIGN_OR_RETURN(auto kind, text_member(v, "kind"));
    using K = PluginSettingConstraint::Kind;
    if (kind == "non_empty") {
        c.kind = K::NonEmpty;
    } else if (kind == "positive") {
        c.kind = K::Positive;
    } else if (kind == "range") {
        c.kind = K::Range;
        c.min = opt_text(v, "min");
        c.max = opt_text(v, "max");
    } else if (kind == "allowed_values") {
        c.kind = K::AllowedValues;
        if (const auto* values = v.find("values"); values && values->get_array())
            for (const auto& e : *values->get_array())
                if (e.get_string()) c.values.emplace_back(*e.get_string());
    } else if (kind == "requires") {
        c.kind = K::Requires;
        ZZ_ASSIGN_OR_RETURN(c.key, text_member(v, "key"));
    } else {
        return std::unexpected(fmt::format("unknown constraint kind `{}`", kind));
    }
    return c;
}

bool usable_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
                  || c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return name != "." && name != "..";
}

}  // namespace

std::expected<std::optional<InstalledPluginMetadata>, std::string> load_optional(
    const std::filesystem::path& root, std::string_view name) {
    if (!usable_name(name)) return std::unexpected(fmt::format("invalid plugin name `{}`", name));
    std::filesystem::path file = root / std::string(name) / "plugin-install.json";
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::optional<InstalledPluginMetadata>{};
    auto text = support::fs::read_regular(file, 4u * 1024 * 1024, support::fs::Links::follow,
                                          "plugin install record");
    if (!text) return std::unexpected(fmt::format("{}: {}", file.string(), text.error().message));
    auto parsed = json::parse(*text);
    if (!parsed || !parsed->get_object())
        return std::unexpected(fmt::format("{}: not an install record", file.string()));
    InstalledPluginMetadata out;
    const json::Value* manifest = parsed->find("manifest");
    if (!manifest || !manifest->get_object()) return out;
    const json::Value* cs = manifest->find("config_schema");
    if (!cs || !cs->get_object()) return out;
    PluginConfigSchema schema;
    schema.plugin_name = opt_text(*cs, "plugin_name").value_or(std::string(name));
    if (const auto* version = cs->find("schema_version"); version && version->is_u64())
        schema.schema_version = static_cast<std::uint32_t>(version->as_u64());
    schema.allow_unvalidated_config = flag(*cs, "allow_unvalidated_config");
    if (schema.schema_version == 1)
        if (const auto* settings = cs->find("settings"); settings && settings->get_array())
            for (const auto& s : *settings->get_array()) {
                PluginSettingSchema setting;
                auto bad = [&](const Err& e) {
                    return std::unexpected(fmt::format("{}: {}", file.string(), e));
                };
                auto key = text_member(s, "key");
                if (!key) return bad(key.error());
                setting.key = *key;
                const json::Value* vs = s.find("value_schema");
                if (!vs) return bad("setting without a value schema");
                auto schema_of = value_schema(*vs, 0);
                if (!schema_of) return bad(schema_of.error());
                setting.value_schema = std::move(*schema_of);
                setting.required = flag(s, "required");
                setting.default_json = opt_text(s, "default_json");
                setting.description = opt_text(s, "description");
                if (const auto* cons = s.find("constraints"); cons && cons->get_array())
                    for (const auto& c : *cons->get_array()) {
                        auto parsed_c = constraint(c);
                        if (!parsed_c) return bad(parsed_c.error());
                        setting.constraints.push_back(std::move(*parsed_c));
                    }
                if (const auto* cb = s.find("control_behavior"); cb && cb->get_object())
                    setting.control_behavior =
                        plugin_validation::PluginControlBehavior{json::to_string(*cb)};
                schema.settings.push_back(std::move(setting));
            }
    out.config_schema = InstalledPluginConfigSchema{std::move(schema)};
    return out;
}

}  // namespace plugin_store

}  // namespace tarnet_config
