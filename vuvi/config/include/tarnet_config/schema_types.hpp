// Records of the self-describing settings schema and configuration paths.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarnet_config/toml_io.hpp"

namespace tarnet_config::model::schema_types {

struct ConfigPathSegment {
    enum class Kind { Field, Index, Key };  // order matters for path ordering
    Kind kind = Kind::Field;
    std::string name;         // field and key segments
    std::uint64_t index = 0;  // index segments

    static ConfigPathSegment field(std::string n) { return {Kind::Field, std::move(n), 0}; }
    static ConfigPathSegment key(std::string n) { return {Kind::Key, std::move(n), 0}; }
    static ConfigPathSegment at(std::uint64_t i) { return {Kind::Index, {}, i}; }

    bool operator==(const ConfigPathSegment& o) const;
    std::strong_ordering operator<=>(const ConfigPathSegment& o) const;
};

class ConfigPath {
  public:
    std::vector<ConfigPathSegment> segments;

    ConfigPath() = default;
    explicit ConfigPath(std::vector<ConfigPathSegment> s) : segments(std::move(s)) {}

    static ConfigPath field(std::string name);
    static ConfigPath from_fields(const std::vector<std::string>& names);
    ConfigPath& push_field(std::string name);
    ConfigPath& push_index(std::uint64_t i);
    ConfigPath& push_key(std::string k);

    std::string render() const;
    // Fails with "invalid config path `<input>`".
    static std::expected<ConfigPath, std::string> parse_rendered(std::string_view text);
    ConfigPath normalize_builtin_layout() const;

    bool empty() const { return segments.empty(); }
    bool operator==(const ConfigPath& o) const = default;
    std::strong_ordering operator<=>(const ConfigPath& o) const;
};

// A constant path of the program; a text that does not parse is a defect and stops the program
// with "static schema path should parse".
ConfigPath static_path(std::string_view text);

enum class ConfigSettingOwner { BuiltIn, Engine, Plugin };
enum class ConfigSupportState {
    Supported,
    Experimental,
    DeprecatedAlias,
    Unwired,
    Unsupported,
    Rejected
};
enum class ConfigControlSurface { ConfigFile, Cli, OwnerControl, Api, Ui, PluginManifest };
enum class ConfigApplyMode { StaticOnLoad, DynamicValidationOnly, DynamicApply };
enum class ConfigRestartScope { None, ModelReload, ProcessRestart, VuviRestart };
enum class ConfigVisibility { User, Advanced, Hidden, Internal };
enum class ConfigAliasMode { CanonicalOnly, CanonicalWithLegacyAliases };
enum class ConfigPathAliasKind { LegacyKey, LegacyLayout, LegacySection, LegacyShim };
enum class ConfigTextFormat { Plain, Path, Url, SocketAddr, Semver, Ed25519Key, CsvPositiveInts };
enum class ConfigOptionsSource {
    Static,
    RuntimeGpus,
    RuntimeNativeBackends,
    RuntimeLocalModels,
    RuntimeInstalledPlugins,
    RuntimeVuviPeers
};
enum class ConfigControlAvailabilitySource { Static, Runtime, Dependency, Conflict };
enum class ConfigConditionOperator {
    Equals,
    NotEquals,
    In,
    NotIn,
    Present,
    Absent,
    Truthy,
    Falsy,
    Range
};
enum class ConfigDisabledWritePolicy { PreserveExisting, OmitWhenDisabled, RejectWhenDisabled };

std::string_view to_string(ConfigSettingOwner v);
std::string_view to_string(ConfigSupportState v);
std::string_view to_string(ConfigControlSurface v);
std::string_view to_string(ConfigApplyMode v);
std::string_view to_string(ConfigRestartScope v);
std::string_view to_string(ConfigVisibility v);
std::string_view to_string(ConfigAliasMode v);
std::string_view to_string(ConfigPathAliasKind v);
std::string_view to_string(ConfigTextFormat v);
std::string_view to_string(ConfigOptionsSource v);
std::string_view to_string(ConfigControlAvailabilitySource v);
std::string_view to_string(ConfigConditionOperator v);
std::string_view to_string(ConfigDisabledWritePolicy v);

struct ConfigObjectPropertySchema;

struct ConfigValueSchema {
    enum class Kind {
        Boolean,
        Integer,
        Float,
        String,
        Path,
        Url,
        SocketAddr,
        Enum,
        OneOf,
        Array,
        Object
    };
    Kind kind = Kind::String;
    std::vector<std::string> values;           // Enum
    std::vector<ConfigValueSchema> variants;   // OneOf
    std::shared_ptr<ConfigValueSchema> items;  // Array (copied deeply by the copy operations)
    std::vector<ConfigObjectPropertySchema> properties;  // Object

    ConfigValueSchema() = default;
    ConfigValueSchema(const ConfigValueSchema& o);
    ConfigValueSchema& operator=(const ConfigValueSchema& o);
    ConfigValueSchema(ConfigValueSchema&&) noexcept = default;
    ConfigValueSchema& operator=(ConfigValueSchema&&) noexcept = default;
    bool operator==(const ConfigValueSchema& o) const;

    static ConfigValueSchema of(Kind k);
    static ConfigValueSchema boolean();
    static ConfigValueSchema integer();
    static ConfigValueSchema float_();
    static ConfigValueSchema string();
    static ConfigValueSchema path();
    static ConfigValueSchema url();
    static ConfigValueSchema socket_addr();
    static ConfigValueSchema enum_(std::vector<std::string> values);
    static ConfigValueSchema one_of(std::vector<ConfigValueSchema> variants);
    static ConfigValueSchema array(ConfigValueSchema items);
    static ConfigValueSchema object();
    static ConfigValueSchema object(std::vector<ConfigObjectPropertySchema> props);
};

struct ConfigObjectPropertySchema {
    std::string name;
    std::string label;
    bool required = false;
    ConfigValueSchema value_schema;
    bool operator==(const ConfigObjectPropertySchema&) const = default;
};

// Defined once the property record is complete: a value schema holds a list of them.
inline ConfigValueSchema ConfigValueSchema::boolean() {
    return of(Kind::Boolean);
}
inline ConfigValueSchema ConfigValueSchema::integer() {
    return of(Kind::Integer);
}
inline ConfigValueSchema ConfigValueSchema::float_() {
    return of(Kind::Float);
}
inline ConfigValueSchema ConfigValueSchema::string() {
    return of(Kind::String);
}
inline ConfigValueSchema ConfigValueSchema::path() {
    return of(Kind::Path);
}
inline ConfigValueSchema ConfigValueSchema::url() {
    return of(Kind::Url);
}
inline ConfigValueSchema ConfigValueSchema::socket_addr() {
    return of(Kind::SocketAddr);
}

struct ConfigConstraint {
    enum class Kind { NonEmpty, Positive, Range, AllowedPattern, Requires, AllowedValues };
    Kind kind = Kind::NonEmpty;
    std::optional<std::string> min, max;  // Range
    std::string pattern;                  // AllowedPattern
    ConfigPath path;                      // Requires
    std::vector<std::string> values;      // AllowedValues
    bool operator==(const ConfigConstraint&) const = default;
};

struct ConfigPathAlias {
    ConfigPath path;
    ConfigPathAliasKind kind = ConfigPathAliasKind::LegacyKey;
    std::optional<std::string> note;
    bool operator==(const ConfigPathAlias&) const = default;
};

struct ConfigAliasPolicy {
    ConfigAliasMode mode = ConfigAliasMode::CanonicalOnly;
    std::vector<ConfigPathAlias> aliases;
    bool operator==(const ConfigAliasPolicy&) const = default;
};

struct ConfigPresentationChoice {
    std::string value, label;
    std::optional<std::string> description;
    bool operator==(const ConfigPresentationChoice&) const = default;
};

struct ConfigDisplayUnit {
    std::string value, label;
    std::uint64_t multiplier = 1;
    bool operator==(const ConfigDisplayUnit&) const = default;
};

struct ConfigPresentationMetadata {
    std::optional<std::string> label, help, category_id, category_label, category_summary;
    std::optional<std::uint32_t> category_order, setting_order;
    std::optional<std::string> unit, placeholder, control_hint, renderer_id;
    std::vector<ConfigPresentationChoice> choices;
    std::vector<ConfigDisplayUnit> display_units;
    bool operator==(const ConfigPresentationMetadata&) const = default;
};

struct ConfigNumericControl {
    std::optional<double> min, max, step, soft_min, soft_max;
    std::optional<std::string> unit;
    bool operator==(const ConfigNumericControl&) const = default;
};

struct ConfigControlAvailability {
    bool enabled = true;
    std::optional<std::string> reason, note;
    ConfigControlAvailabilitySource source = ConfigControlAvailabilitySource::Static;
    bool operator==(const ConfigControlAvailability&) const = default;
};

struct ConfigConditionValue {
    std::variant<bool, std::int64_t, double, std::string> value;
    bool operator==(const ConfigConditionValue&) const = default;
};

struct ConfigControlCondition {
    ConfigPath path;
    ConfigConditionOperator op = ConfigConditionOperator::Equals;
    std::vector<ConfigConditionValue> values;
    bool operator==(const ConfigControlCondition&) const = default;
};

struct ConfigConditionalDisable {
    ConfigControlCondition condition;
    std::string reason;
    std::optional<std::string> note;
    ConfigDisabledWritePolicy write_policy = ConfigDisabledWritePolicy::OmitWhenDisabled;
    bool operator==(const ConfigConditionalDisable&) const = default;
};

struct ConfigConflictRule {
    std::string group;
    ConfigControlCondition condition;
    std::string reason;
    std::optional<ConfigPath> preferred_path;
    bool operator==(const ConfigConflictRule&) const = default;
};

struct ConfigControlBehavior {
    std::optional<ConfigNumericControl> numeric;
    std::optional<ConfigTextFormat> text_format;
    std::optional<ConfigOptionsSource> options_source;
    std::optional<ConfigControlAvailability> availability;
    std::vector<ConfigControlCondition> enable_when;
    std::vector<ConfigConditionalDisable> disable_when;
    std::vector<ConfigConflictRule> conflicts;
    std::optional<ConfigDisabledWritePolicy> write_policy;
    bool operator==(const ConfigControlBehavior&) const = default;
};

struct ConfigSettingSchema {
    ConfigPath canonical_path;
    ConfigSettingOwner owner = ConfigSettingOwner::BuiltIn;
    ConfigValueSchema value_schema;
    ConfigSupportState support = ConfigSupportState::Supported;
    std::vector<ConfigControlSurface> control_surfaces;
    ConfigApplyMode apply_mode = ConfigApplyMode::StaticOnLoad;
    ConfigRestartScope restart_scope = ConfigRestartScope::ModelReload;
    ConfigVisibility visibility = ConfigVisibility::Advanced;
    std::vector<ConfigConstraint> constraints;
    ConfigAliasPolicy alias_policy;
    std::optional<std::string> description;
    std::optional<ConfigPresentationMetadata> presentation;
    std::optional<ConfigControlBehavior> control_behavior;
    bool operator==(const ConfigSettingSchema&) const = default;
};

struct ConfigSchema {
    std::vector<ConfigSettingSchema> settings;
    bool operator==(const ConfigSchema&) const = default;
};

// Compact JSON writers (keys in record order, absent members left out).
void write_json(json_text::Writer& w, const ConfigPath& v);
void write_json(json_text::Writer& w, const ConfigValueSchema& v);
void write_json(json_text::Writer& w, const ConfigConstraint& v);
void write_json(json_text::Writer& w, const ConfigAliasPolicy& v);
void write_json(json_text::Writer& w, const ConfigPathAlias& v);
void write_json(json_text::Writer& w, const ConfigPresentationMetadata& v);
void write_json(json_text::Writer& w, const ConfigNumericControl& v);
void write_json(json_text::Writer& w, const ConfigControlAvailability& v);
void write_json(json_text::Writer& w, const ConfigConditionValue& v);
void write_json(json_text::Writer& w, const ConfigControlCondition& v);
void write_json(json_text::Writer& w, const ConfigConditionalDisable& v);
void write_json(json_text::Writer& w, const ConfigConflictRule& v);
void write_json(json_text::Writer& w, const ConfigControlBehavior& v);
// The alias policy is left out when it equals the default policy.
void write_json(json_text::Writer& w, const ConfigSettingSchema& v);
void write_json(json_text::Writer& w, const ConfigSchema& v);  // {"settings":[...]}

template <typename T>
std::string to_json(const T& v) {
    json_text::Writer w;
    write_json(w, v);
    return w.take();
}

}  // namespace tarnet_config::model::schema_types
