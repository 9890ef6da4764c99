#include "tarnet_config/schema_types.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <cstdio>
#include <cstdlib>

#include "support/utf8.hpp"

namespace tarnet_config::model::schema_types {

bool ConfigPathSegment::operator==(const ConfigPathSegment& o) const {
    if (kind != o.kind) return false;
    return kind == Kind::Index ? index == o.index : name == o.name;
}

std::strong_ordering ConfigPathSegment::operator<=>(const ConfigPathSegment& o) const {
    if (kind != o.kind) return static_cast<int>(kind) <=> static_cast<int>(o.kind);
    if (kind == Kind::Index) return index <=> o.index;
    int c = name.compare(o.name);
    return c < 0 ? std::strong_ordering::less
                 : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

std::strong_ordering ConfigPath::operator<=>(const ConfigPath& o) const {
    std::size_t n = std::min(segments.size(), o.segments.size());
    for (std::size_t i = 0; i < n; ++i) {
        auto c = segments[i] <=> o.segments[i];
        if (c != 0) return c;
    }
    return segments.size() <=> o.segments.size();
}

ConfigPath ConfigPath::field(std::string name) {
    ConfigPath p;
    p.segments.push_back(ConfigPathSegment::field(std::move(name)));
    return p;
}

ConfigPath ConfigPath::from_fields(const std::vector<std::string>& names) {
    ConfigPath p;
    for (const auto& n : names)
        p.segments.push_back(ConfigPathSegment::field(n));
    return p;
}

ConfigPath& ConfigPath::push_field(std::string name) {
    segments.push_back(ConfigPathSegment::field(std::move(name)));
    return *this;
}
ConfigPath& ConfigPath::push_index(std::uint64_t i) {
    segments.push_back(ConfigPathSegment::at(i));
    return *this;
}
ConfigPath& ConfigPath::push_key(std::string k) {
    segments.push_back(ConfigPathSegment::key(std::move(k)));
    return *this;
}

namespace {

bool needs_unicode_escape(char32_t cp) {
    if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND)) return true;
    switch (u_charType(static_cast<UChar32>(cp))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_SURROGATE:
            return true;
        case U_SPACE_SEPARATOR:
            return cp != U' ';
        default:
            return false;
    }
}

void render_key(std::string& out, std::string_view key) {
    out += '"';
    for (char32_t cp : support::utf8::code_points(key)) {
        switch (cp) {
            case U'"':
                out += "\\\"";
                continue;
            case U'\\':
                out += "\\\\";
                continue;
            case U'\0':
                out += "\\0";
                continue;
            case U'\t':
                out += "\\t";
                continue;
            case U'\r':
                out += "\\r";
                continue;
            case U'\n':
                out += "\\n";
                continue;
            default:
                break;
        }
        if (needs_unicode_escape(cp))
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        else
            support::utf8::append(out, cp);
    }
    out += '"';
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string ConfigPath::render() const {
    std::string out;
    for (const auto& s : segments) {
        switch (s.kind) {
            case ConfigPathSegment::Kind::Field:
                if (!out.empty()) out += '.';
                out += s.name;
                break;
            case ConfigPathSegment::Kind::Index:
                out += fmt::format("[{}]", s.index);
                break;
            case ConfigPathSegment::Kind::Key:
                out += '[';
                render_key(out, s.name);
                out += ']';
                break;
        }
    }
    return out;
}

std::expected<ConfigPath, std::string> ConfigPath::parse_rendered(std::string_view text) {
    auto fail = [&] { return std::unexpected(fmt::format("invalid config path `{}`", text)); };
    ConfigPath path;
    std::string pending;
    std::size_t i = 0;
    const std::size_t n = text.size();
    auto flush = [&] {
        if (!pending.empty()) {
            path.segments.push_back(ConfigPathSegment::field(std::move(pending)));
            pending.clear();
        }
    };
    while (i < n) {
        char c = text[i];
        if (c == '.') {
            if (pending.empty() && path.segments.empty()) return fail();
            flush();
            ++i;
        } else if (c == '[') {
            flush();
            ++i;
            if (i >= n) return fail();
            char d = text[i];
            if (d == '"') {
                ++i;
                std::string key;
                bool closed = false;
                while (i < n) {
                    char k = text[i];
                    if (k == '"') {
                        closed = true;
                        ++i;
                        break;
                    }
                    if (k != '\\') {
                        key += k;
                        ++i;
                        continue;
                    }
                    ++i;
                    if (i >= n) return fail();
                    char e = text[i++];
                    switch (e) {
                        case '"':
                            key += '"';
                            break;
                        case '\\':
                            key += '\\';
                            break;
                        case '0':
                            key += '\0';
                            break;
                        case 'n':
                            key += '\n';
                            break;
                        case 'r':
                            key += '\r';
                            break;
                        case 't':
                            key += '\t';
                            break;
                        case 'u': {
                            if (i >= n || text[i] != '{') return fail();
                            ++i;
                            std::uint64_t v = 0;
                            std::size_t digits = 0;
                            while (i < n && text[i] != '}') {
                                if (!is_hex(text[i])) return fail();
                                v = v * 16
                                    + static_cast<std::uint64_t>(
                                        std::strtoul(std::string(1, text[i]).c_str(), nullptr, 16));
                                if (v > 0xFFFFFFFFull) return fail();
                                ++digits;
                                ++i;
                            }
                            if (i >= n || digits == 0) return fail();
                            ++i;  // '}'
                            if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return fail();
                            support::utf8::append(key, static_cast<char32_t>(v));
                            break;
                        }
                        default:
                            return fail();
                    }
                }
                if (!closed) return fail();
                if (i >= n || text[i] != ']') return fail();
                ++i;
                path.segments.push_back(ConfigPathSegment::key(std::move(key)));
            } else if (d >= '0' && d <= '9') {
                std::uint64_t v = 0;
                bool closed = false;
                while (i < n) {
                    char k = text[i];
                    if (k == ']') {
                        closed = true;
                        ++i;
                        break;
                    }
                    if (k < '0' || k > '9') return fail();
                    std::uint64_t digit = static_cast<std::uint64_t>(k - '0');
                    if (v > (UINT64_MAX - digit) / 10) return fail();
                    v = v * 10 + digit;
                    ++i;
                }
                if (!closed) return fail();
                path.segments.push_back(ConfigPathSegment::at(v));
            } else {
                return fail();
            }
        } else {
            pending += c;
            ++i;
        }
    }
    flush();
    return path;
}

ConfigPath ConfigPath::normalize_builtin_layout() const {
    ConfigPath out = *this;
    if (out.segments.size() < 2) return out;
    const auto& first = out.segments[0];
    if (first.kind != ConfigPathSegment::Kind::Field
        || out.segments[1].kind != ConfigPathSegment::Kind::Index)
        return out;
    if (first.name == "models")
        out.segments[1] = ConfigPathSegment::field("<model-ref>");
    else if (first.name == "plugin")
        out.segments[1] = ConfigPathSegment::field("<plugin-name>");
    return out;
}

ConfigPath static_path(std::string_view text) {
    auto p = ConfigPath::parse_rendered(text);
    if (!p) {
        std::fputs("static schema path should parse\n", stderr);
        std::abort();
    }
    return std::move(*p);
}

// ---- enumerations ----

std::string_view to_string(ConfigSettingOwner v) {
    static constexpr std::string_view n[] = {"built_in", "engine", "plugin"};
    return n[static_cast<int>(v)];
}
std::string_view to_string(ConfigSupportState v) {
    static constexpr std::string_view n[] = {"supported", "experimental", "deprecated_alias",
                                             "unwired",   "unsupported",  "rejected"};
    return n[static_cast<int>(v)];
}
std::string_view to_string(ConfigControlSurface v) {
    static constexpr std::string_view n[] = {"config_file", "cli", "owner_control",
                                             "api",         "ui",  "plugin_manifest"};
    return n[static_cast<int>(v)];
}
std::string_view to_string(ConfigApplyMode v) {
    static constexpr std::string_view n[] = {"static_on_load", "dynamic_validation_only",
                                             "dynamic_apply"};
    return n[static_cast<int>(v)];
}
std::string_view to_string(ConfigRestartScope v) {
    static constexpr std::string_view n[] = {"none", "model_reload", "process_restart",
                                             "vuvi_restart"};
    return n[static_cast<int>(v)];
}
std::string_view to_string(ConfigVisibility v) {
    static constexpr std::string_view n[] = {"user", "advanced", "hidden", "internal"};
    return n[static_cast<int>(v)];
}
std::string_view to_string(ConfigAliasMode v) {
    static constexpr std::string_view n[] = {"canonical_only", "canonical_with_legacy_aliases"};
    return n[static_cast<int>(v)];
}
std::string_view to_string(ConfigPathAliasKind v) {
    static constexpr std::string_view n[] = {"legacy_key", "legacy_layout", "legacy_section",
                                             "legacy_shim"};
    return n[static_cast<int>(v)];
}
std::string_view to_string(ConfigTextFormat v) {
    static constexpr std::string_view n[] = {
        "plain", "path", "url", "socket_addr", "semver", "ed25519_key", "csv_positive_ints"};
    return n[static_cast<int>(v)];
}
std::string_view to_string(ConfigOptionsSource v) {
    static constexpr std::string_view n[] = {"static",
                                             "runtime_gpus",
                                             "runtime_native_backends",
                                             "runtime_local_models",
                                             "runtime_installed_plugins",
                                             "runtime_vuvi_peers"};
    return n[static_cast<int>(v)];
}
std::string_view to_string(ConfigControlAvailabilitySource v) {
    static constexpr std::string_view n[] = {"static", "runtime", "dependency", "conflict"};
    return n[static_cast<int>(v)];
}
std::string_view to_string(ConfigConditionOperator v) {
    static constexpr std::string_view n[] = {"equals", "not_equals", "in",    "not_in", "present",
                                             "absent", "truthy",     "falsy", "range"};
    return n[static_cast<int>(v)];
}
std::string_view to_string(ConfigDisabledWritePolicy v) {
    static constexpr std::string_view n[] = {"preserve_existing", "omit_when_disabled",
                                             "reject_when_disabled"};
    return n[static_cast<int>(v)];
}

// ---- value schema ----

ConfigValueSchema::ConfigValueSchema(const ConfigValueSchema& o)
    : kind(o.kind),
      values(o.values),
      variants(o.variants),
      items(o.items ? std::make_shared<ConfigValueSchema>(*o.items) : nullptr),
      properties(o.properties) {}

ConfigValueSchema& ConfigValueSchema::operator=(const ConfigValueSchema& o) {
    if (this != &o) {
        ConfigValueSchema copy(o);
        *this = std::move(copy);
    }
    return *this;
}

bool ConfigValueSchema::operator==(const ConfigValueSchema& o) const {
    if (kind != o.kind || values != o.values || variants != o.variants
        || properties != o.properties)
        return false;
    if (!items || !o.items) return !items && !o.items;
    return *items == *o.items;
}

ConfigValueSchema ConfigValueSchema::of(Kind k) {
    ConfigValueSchema s;
    s.kind = k;
    return s;
}
ConfigValueSchema ConfigValueSchema::enum_(std::vector<std::string> values) {
    auto s = of(Kind::Enum);
    s.values = std::move(values);
    return s;
}
ConfigValueSchema ConfigValueSchema::one_of(std::vector<ConfigValueSchema> variants) {
    auto s = of(Kind::OneOf);
    s.variants = std::move(variants);
    return s;
}
ConfigValueSchema ConfigValueSchema::array(ConfigValueSchema items) {
    auto s = of(Kind::Array);
    s.items = std::make_shared<ConfigValueSchema>(std::move(items));
    return s;
}
ConfigValueSchema ConfigValueSchema::object() {
    return of(Kind::Object);
}

ConfigValueSchema ConfigValueSchema::object(std::vector<ConfigObjectPropertySchema> props) {
    auto s = of(Kind::Object);
    s.properties = std::move(props);
    return s;
}

// ---- JSON ----

void write_json(json_text::Writer& w, const ConfigPath& v) {
    w.begin_object();
    if (!v.segments.empty()) {
        w.key("segments");
        w.begin_array();
        for (const auto& s : v.segments) {
            w.begin_object();
            w.key("kind");
            switch (s.kind) {
                case ConfigPathSegment::Kind::Field:
                    w.string("field");
                    w.key("name");
                    w.string(s.name);
                    break;
                case ConfigPathSegment::Kind::Index:
                    w.string("index");
                    w.key("index");
                    w.u64(s.index);
                    break;
                case ConfigPathSegment::Kind::Key:
                    w.string("key");
                    w.key("name");
                    w.string(s.name);
                    break;
            }
            w.end_object();
        }
        w.end_array();
    }
    w.end_object();
}

void write_json(json_text::Writer& w, const ConfigValueSchema& v) {
    static constexpr std::string_view kinds[] = {"boolean", "integer", "float",       "string",
                                                 "path",    "url",     "socket_addr", "enum",
                                                 "one_of",  "array",   "object"};
    w.begin_object();
    w.key("kind");
    w.string(kinds[static_cast<int>(v.kind)]);
    switch (v.kind) {
        case ConfigValueSchema::Kind::Enum:
            w.key("values");
            w.begin_array();
            for (const auto& s : v.values)
                w.string(s);
            w.end_array();
            break;
        case ConfigValueSchema::Kind::OneOf:
            w.key("variants");
            w.begin_array();
            for (const auto& s : v.variants)
                write_json(w, s);
            w.end_array();
            break;
        case ConfigValueSchema::Kind::Array:
            w.key("items");
            if (v.items)
                write_json(w, *v.items);
            else
                write_json(w, ConfigValueSchema::string());
            break;
        case ConfigValueSchema::Kind::Object:
            if (!v.properties.empty()) {
                w.key("properties");
                w.begin_array();
                for (const auto& p : v.properties) {
                    w.begin_object();
                    w.key("name");
                    w.string(p.name);
                    w.key("label");
                    w.string(p.label);
                    w.key("required");
                    w.boolean(p.required);
                    w.key("value_schema");
                    write_json(w, p.value_schema);
                    w.end_object();
                }
                w.end_array();
            }
            break;
        default:
            break;
    }
    w.end_object();
}

void write_json(json_text::Writer& w, const ConfigConstraint& v) {
    static constexpr std::string_view kinds[] = {"non_empty",       "positive", "range",
                                                 "allowed_pattern", "requires", "allowed_values"};
    w.begin_object();
    w.key("kind");
    w.string(kinds[static_cast<int>(v.kind)]);
    switch (v.kind) {
        case ConfigConstraint::Kind::Range:
            if (v.min) {
                w.key("min");
                w.string(*v.min);
            }
            if (v.max) {
                w.key("max");
                w.string(*v.max);
            }
            break;
        case ConfigConstraint::Kind::AllowedPattern:
            w.key("pattern");
            w.string(v.pattern);
            break;
        case ConfigConstraint::Kind::Requires:
            w.key("path");
            write_json(w, v.path);
            break;
        case ConfigConstraint::Kind::AllowedValues:
            w.key("values");
            w.begin_array();
            for (const auto& s : v.values)
                w.string(s);
            w.end_array();
            break;
        default:
            break;
    }
    w.end_object();
}

void write_json(json_text::Writer& w, const ConfigPathAlias& v) {
    w.begin_object();
    w.key("path");
    write_json(w, v.path);
    w.key("kind");
    w.string(to_string(v.kind));
    if (v.note) {
        w.key("note");
        w.string(*v.note);
    }
    w.end_object();
}

void write_json(json_text::Writer& w, const ConfigAliasPolicy& v) {
    w.begin_object();
    w.key("mode");
    w.string(to_string(v.mode));
    if (!v.aliases.empty()) {
        w.key("aliases");
        w.begin_array();
        for (const auto& a : v.aliases)
            write_json(w, a);
        w.end_array();
    }
    w.end_object();
}

namespace {
void opt_string(json_text::Writer& w, std::string_view k, const std::optional<std::string>& v) {
    if (v) {
        w.key(k);
        w.string(*v);
    }
}
void opt_u32(json_text::Writer& w, std::string_view k, const std::optional<std::uint32_t>& v) {
    if (v) {
        w.key(k);
        w.u64(*v);
    }
}
void opt_f64(json_text::Writer& w, std::string_view k, const std::optional<double>& v) {
    if (v) {
        w.key(k);
        w.f64(*v);
    }
}
}  // namespace

void write_json(json_text::Writer& w, const ConfigPresentationMetadata& v) {
    w.begin_object();
    opt_string(w, "label", v.label);
    opt_string(w, "help", v.help);
    opt_string(w, "category_id", v.category_id);
    opt_string(w, "category_label", v.category_label);
    opt_string(w, "category_summary", v.category_summary);
    opt_u32(w, "category_order", v.category_order);
    opt_u32(w, "setting_order", v.setting_order);
    opt_string(w, "unit", v.unit);
    opt_string(w, "placeholder", v.placeholder);
    opt_string(w, "control_hint", v.control_hint);
    opt_string(w, "renderer_id", v.renderer_id);
    if (!v.choices.empty()) {
        w.key("choices");
        w.begin_array();
        for (const auto& c : v.choices) {
            w.begin_object();
            w.key("value");
            w.string(c.value);
            w.key("label");
            w.string(c.label);
            opt_string(w, "description", c.description);
            w.end_object();
        }
        w.end_array();
    }
    if (!v.display_units.empty()) {
        w.key("display_units");
        w.begin_array();
        for (const auto& u : v.display_units) {
            w.begin_object();
            w.key("value");
            w.string(u.value);
            w.key("label");
            w.string(u.label);
            w.key("multiplier");
            w.u64(u.multiplier);
            w.end_object();
        }
        w.end_array();
    }
    w.end_object();
}

void write_json(json_text::Writer& w, const ConfigNumericControl& v) {
    w.begin_object();
    opt_f64(w, "min", v.min);
    opt_f64(w, "max", v.max);
    opt_f64(w, "step", v.step);
    opt_f64(w, "soft_min", v.soft_min);
    opt_f64(w, "soft_max", v.soft_max);
    opt_string(w, "unit", v.unit);
    w.end_object();
}

void write_json(json_text::Writer& w, const ConfigControlAvailability& v) {
    w.begin_object();
    w.key("enabled");
    w.boolean(v.enabled);
    opt_string(w, "reason", v.reason);
    opt_string(w, "note", v.note);
    w.key("source");
    w.string(to_string(v.source));
    w.end_object();
}

void write_json(json_text::Writer& w, const ConfigConditionValue& v) {
    w.begin_object();
    w.key("kind");
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, bool>) {
                w.string("bool");
                w.key("value");
                w.boolean(x);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                w.string("integer");
                w.key("value");
                w.i64(x);
            } else if constexpr (std::is_same_v<T, double>) {
                w.string("float");
                w.key("value");
                w.f64(x);
            } else {
                w.string("string");
                w.key("value");
                w.string(x);
            }
        },
        v.value);
    w.end_object();
}

void write_json(json_text::Writer& w, const ConfigControlCondition& v) {
    w.begin_object();
    w.key("path");
    write_json(w, v.path);
    w.key("operator");
    w.string(to_string(v.op));
    if (!v.values.empty()) {
        w.key("values");
        w.begin_array();
        for (const auto& x : v.values)
            write_json(w, x);
        w.end_array();
    }
    w.end_object();
}

void write_json(json_text::Writer& w, const ConfigConditionalDisable& v) {
    w.begin_object();
    w.key("condition");
    write_json(w, v.condition);
    w.key("reason");
    w.string(v.reason);
    opt_string(w, "note", v.note);
    w.key("write_policy");
    w.string(to_string(v.write_policy));
    w.end_object();
}

void write_json(json_text::Writer& w, const ConfigConflictRule& v) {
    w.begin_object();
    w.key("group");
    w.string(v.group);
    w.key("condition");
    write_json(w, v.condition);
    w.key("reason");
    w.string(v.reason);
    if (v.preferred_path) {
        w.key("preferred_path");
        write_json(w, *v.preferred_path);
    }
    w.end_object();
}

void write_json(json_text::Writer& w, const ConfigControlBehavior& v) {
    w.begin_object();
    if (v.numeric) {
        w.key("numeric");
        write_json(w, *v.numeric);
    }
    if (v.text_format) {
        w.key("text_format");
        w.string(to_string(*v.text_format));
    }
    if (v.options_source) {
        w.key("options_source");
        w.string(to_string(*v.options_source));
    }
    if (v.availability) {
        w.key("availability");
        write_json(w, *v.availability);
    }
    if (!v.enable_when.empty()) {
        w.key("enable_when");
        w.begin_array();
        for (const auto& c : v.enable_when)
            write_json(w, c);
        w.end_array();
    }
    if (!v.disable_when.empty()) {
        w.key("disable_when");
        w.begin_array();
        for (const auto& c : v.disable_when)
            write_json(w, c);
        w.end_array();
    }
    if (!v.conflicts.empty()) {
        w.key("conflicts");
        w.begin_array();
        for (const auto& c : v.conflicts)
            write_json(w, c);
        w.end_array();
    }
    if (v.write_policy) {
        w.key("write_policy");
        w.string(to_string(*v.write_policy));
    }
    w.end_object();
}

void write_json(json_text::Writer& w, const ConfigSettingSchema& v) {
    w.begin_object();
    w.key("canonical_path");
    write_json(w, v.canonical_path);
    w.key("owner");
    w.string(to_string(v.owner));
    w.key("value_schema");
    write_json(w, v.value_schema);
    w.key("support");
    w.string(to_string(v.support));
    w.key("control_surfaces");
    w.begin_array();
    for (auto s : v.control_surfaces)
        w.string(to_string(s));
    w.end_array();
    w.key("apply_mode");
    w.string(to_string(v.apply_mode));
    w.key("restart_scope");
    w.string(to_string(v.restart_scope));
    w.key("visibility");
    w.string(to_string(v.visibility));
    w.key("constraints");
    w.begin_array();
    for (const auto& c : v.constraints)
        write_json(w, c);
    w.end_array();
    if (!(v.alias_policy == ConfigAliasPolicy{})) {
        w.key("alias_policy");
        write_json(w, v.alias_policy);
    }
    opt_string(w, "description", v.description);
    if (v.presentation) {
        w.key("presentation");
        write_json(w, *v.presentation);
    }
    if (v.control_behavior) {
        w.key("control_behavior");
        write_json(w, *v.control_behavior);
    }
    w.end_object();
}

void write_json(json_text::Writer& w, const ConfigSchema& v) {
    w.begin_object();
    w.key("settings");
    w.begin_array();
    for (const auto& s : v.settings)
        write_json(w, s);
    w.end_array();
    w.end_object();
}

}  // namespace tarnet_config::model::schema_types
