// Custom plugin settings against the schemas installed plugins declare: value checks, the strict
// checks per plugin, misplaced keys, and the installed plugin store the node reads them from.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "support/testing/temp_dir.hpp"
#include "tarnet_config/plugin_validation.hpp"
#include "tarnet_config/store.hpp"
#include "tarnet_config/validate.hpp"

namespace {

using namespace tarnet_config;
using namespace tarnet_config::plugin_validation;
using diagnostic::ConfigDiagnosticCode;
using diagnostic::ConfigDiagnosticSeverity;
using model::Value;

Value parse_value(std::string_view toml) {
    auto doc = toml_io::parse_document("v = " + std::string(toml));
    EXPECT_TRUE(doc) << toml;
    return doc ? *toml_value::find(doc->as_table(), "v") : Value();
}

std::vector<std::string> messages(const std::vector<diagnostic::ConfigDiagnostic>& ds) {
    std::vector<std::string> out;
    for (const auto& d : ds)
        out.push_back(d.message);
    return out;
}

PluginValueSchema kind(PluginValueKind k) {
    PluginValueSchema s;
    s.kind = k;
    return s;
}

PluginSettingConstraint range(std::optional<std::string> min, std::optional<std::string> max) {
    PluginSettingConstraint c;
    c.kind = PluginSettingConstraint::Kind::Range;
    c.min = std::move(min);
    c.max = std::move(max);
    return c;
}

PluginSettingConstraint simple(PluginSettingConstraint::Kind k) {
    PluginSettingConstraint c;
    c.kind = k;
    return c;
}

TEST(PluginSettingValueTest, KindsAndConstraints) {
    using K = PluginValueKind;
    using C = PluginSettingConstraint::Kind;
    PluginSettingConstraint requires_region = simple(C::Requires);
    requires_region.key = "region";
    PluginValueSchema empty_enum = kind(K::Enum);
    PluginValueSchema int_items = kind(K::Array);
    int_items.items = std::make_shared<PluginValueSchema>(kind(K::Integer));
    struct Case {
        std::string value;
        PluginValueSchema schema;
        std::vector<PluginSettingConstraint> constraints;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"\"5\"", kind(K::Integer), {range("1", "10")}, {"expected integer"}},
        {"5", kind(K::Float), {}, {}},
        {"1.5", kind(K::Integer), {}, {"expected integer"}},
        {"1979-05-27T07:32:00Z", kind(K::String), {}, {"expected string"}},
        {"\"https://h\"", kind(K::Url), {}, {}},
        {"\"localhost:8080\"", kind(K::Url), {}, {"expected valid URL, got \"localhost:8080\""}},
        {"\"a\"", empty_enum, {}, {"expected one of: "}},
        {"\"   \"", kind(K::String), {simple(C::NonEmpty)}, {"must not be empty"}},
        {"[]", kind(K::Array), {simple(C::NonEmpty)}, {"must not be empty"}},
        {"0", kind(K::Integer), {simple(C::NonEmpty)}, {}},
        {"0", kind(K::Integer), {simple(C::Positive)}, {"must be greater than 0"}},
        {"\"x\"",
         kind(K::String),
         {simple(C::Positive)},
         {"must be numeric to apply positive constraint"}},
        {"0", kind(K::Integer), {range("1", "10")}, {"must be at least 1"}},
        {"11", kind(K::Integer), {range("1", "10")}, {"must be at most 10"}},
        {"10", kind(K::Integer), {range("1", "10")}, {}},
        {"0", kind(K::Float), {range("0.5", std::nullopt)}, {"must be at least 0.5"}},
        {"100",
         kind(K::Integer),
         {range("abc", "1")},
         {"range constraint min bound must be numeric, got \"abc\""}},
        {"1",
         kind(K::Integer),
         {requires_region},
         {"requires [[plugin]].settings.region to also be set"}},
        {"[1, \"x\", 3]", int_items, {}, {"expected integer"}},
    };
    for (const auto& c : cases) {
        std::vector<diagnostic::ConfigDiagnostic> out;
        validate_plugin_value("p", {"k"}, parse_value(c.value), c.schema, c.constraints, {}, out);
        EXPECT_EQ(messages(out), c.expected) << c.value;
    }
    // An element's finding is at its index under the setting.
    std::vector<diagnostic::ConfigDiagnostic> out;
    validate_plugin_value("p", {"k"}, parse_value("[1, \"x\", 3]"), int_items, {}, {}, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].path->render(), "plugin.p.settings.k.1");
    // Object members: undeclared first, then missing required ones.
    PluginValueSchema object = kind(K::Object);
    object.object_properties.push_back({"a", kind(K::Integer), std::nullopt, true});
    out.clear();
    validate_plugin_value("p", {"k"}, parse_value("{ b = 1 }"), object, {}, {}, out);
    EXPECT_EQ(messages(out),
              (std::vector<std::string>{"plugin 'p' does not allow object property 'b' here",
                                        "plugin 'p' requires object property 'a' here"}));
}

PluginConfigSchema schema_with(std::vector<PluginSettingSchema> settings) {
    PluginConfigSchema s;
    s.plugin_name = "p";
    s.settings = std::move(settings);
    return s;
}

TEST(PluginStrictValidationTest, PerPluginAnswers) {
    auto config = store::parse_config_toml_structural(
        "[[plugin]]\nname = \"p\"\n[plugin.settings]\nextra = 1\nzeta = 2\nlevel = \"x\"\n");
    ASSERT_TRUE(config);
    PluginSettingSchema level{"level", kind(PluginValueKind::Integer)};
    PluginSettingSchema region{"region", kind(PluginValueKind::String)};
    region.required = true;
    struct Case {
        std::string name;
        PluginSchemaAvailability answer;
        std::vector<std::string> expected;
    };
    PluginConfigSchema legacy = schema_with({level});
    legacy.allow_unvalidated_config = true;
    const Case cases[] = {
        {"not installed",
         SchemaNotInstalled{},
         {"plugin 'p' is not installed, so custom settings cannot be validated in strict mode"}},
        {"no metadata",
         SchemaMetadataUnavailable{},
         {"plugin 'p' does not expose install-time config schema metadata, so custom settings "
          "cannot be validated in strict mode"}},
        {"version 2",
         SchemaUnsupportedVersion{2},
         {"plugin 'p' declares unsupported config schema_version 2; expected 1"}},
        {"declared",
         schema_with({level, region}),
         {"plugin 'p' does not declare custom setting 'extra' in [[plugin]].settings",
          "plugin 'p' does not declare custom setting 'zeta' in [[plugin]].settings",
          "expected integer", "plugin 'p' requires [[plugin]].settings.region to be set"}},
        {"legacy",
         legacy,
         {"plugin 'p' allows legacy unvalidated config; unknown custom settings are accepted, "
          "but declared settings are still schema-validated",
          "expected integer"}},
    };
    for (const auto& c : cases) {
        auto ds = validate_plugin_entries_strict(config->plugins, std::nullopt,
                                                 [&](std::string_view) { return c.answer; });
        EXPECT_EQ(messages(ds), c.expected) << c.name;
    }
    auto ds = validate_plugin_entries_strict(config->plugins, std::nullopt,
                                             [](std::string_view) { return SchemaNotInstalled{}; });
    ASSERT_EQ(ds.size(), 1u);
    EXPECT_EQ(ds[0].path->render(), "plugin.p.settings");
    EXPECT_EQ(ds[0].code, ConfigDiagnosticCode::SchemaUnavailable);
}

TEST(PluginStrictValidationTest, MisplacedKeys) {
    const std::string raw =
        "[[plugin]]\nname = \"p\"\npoll_interval = 5\nenabled = true\n[plugin.startup]\nretries "
        "= 3\nlazy_start = true\n[[plugin]]\nlevel = 1\n";
    auto ds = plugin_misplaced_key_diagnostics(raw);
    ASSERT_EQ(ds.size(), 3u);
    EXPECT_EQ(ds[0].message,
              "plugin[0].poll_interval is a custom plugin setting in a host-owned location; move "
              "it under [[plugin]].settings.poll_interval");
    EXPECT_EQ(ds[0].canonical_path->render(), "plugin.p.settings.poll_interval");
    EXPECT_EQ(ds[1].path->render(), "plugin[0].startup.retries");
    EXPECT_EQ(ds[2].canonical_path->render(), "plugin.<plugin>.settings.level");
    EXPECT_TRUE(plugin_misplaced_key_diagnostics("not [ toml").empty());
    EXPECT_TRUE(plugin_misplaced_key_diagnostics(std::nullopt).empty());
}

// Installs a plugin record under a fresh store root named by TARNET_PLUGIN_DIR.
class InstalledStore {
  public:
    InstalledStore() {
        if (const char* old = std::getenv("TARNET_PLUGIN_DIR")) saved_ = old;
        ::setenv("TARNET_PLUGIN_DIR", dir_.path().c_str(), 1);
    }
    ~InstalledStore() {
        if (saved_)
            ::setenv("TARNET_PLUGIN_DIR", saved_->c_str(), 1);
        else
            ::unsetenv("TARNET_PLUGIN_DIR");
    }
    void install(const std::string& name, const std::string& record) {
        std::filesystem::create_directories(dir_.path() / name);
        std::ofstream(dir_.path() / name / "plugin-install.json") << record;
    }
    const std::filesystem::path& root() const { return dir_.path(); }

  private:
    support::testing::TempDir dir_;
    std::optional<std::string> saved_;
};

TEST(PluginStrictValidationTest, InstalledStoreDecides) {
    InstalledStore store;
    EXPECT_EQ(*plugin_store::default_store_root(), store.root());
    store.install("scribe",
                  R"({"manifest":{"config_schema":{"plugin_name":"scribe","schema_version":1,)"
                  R"("settings":[{"key":"level","required":true,"value_schema":{"kind":"integer"},)"
                  R"("constraints":[{"kind":"range","min":"1","max":"10"}]}]}}})");
    store.install("bare", R"({"manifest":{}})");
    const std::string raw =
        "[[plugin]]\nname = \"scribe\"\n[plugin.settings]\nlevel = 11\n"
        "[[plugin]]\nname = \"bare\"\n[plugin.settings]\nx = 1\n"
        "[[plugin]]\nname = \"absent\"\n";
    auto config = store::parse_config_toml_structural(raw);
    ASSERT_TRUE(config);
    auto ds = validate::validate_config_diagnostics_with_plugin_schemas(*config, raw);
    EXPECT_EQ(messages(ds),
              (std::vector<std::string>{
                  "must be at most 10",
                  "plugin 'bare' does not expose install-time config schema metadata, so custom "
                  "settings cannot be validated in strict mode"}));
    auto refused = validate::validate_config_with_plugin_schemas(*config, raw);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "must be at most 10\nplugin 'bare' does not expose install-time config schema "
              "metadata, so custom settings cannot be validated in strict mode");
    // An unusable name or a record that is not JSON are errors of the store itself.
    EXPECT_FALSE(plugin_store::load_optional(store.root(), "../x"));
    store.install("broken", "{");
    EXPECT_FALSE(plugin_store::load_optional(store.root(), "broken"));
    EXPECT_FALSE(*plugin_store::load_optional(store.root(), "absent"));
}

}  // namespace
