#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tarnet_config/built_in_schema.hpp"

namespace {

using namespace tarnet_config::model::built_in_schema;
using namespace tarnet_config::model::schema_types;
namespace shared = control_behavior::shared;

const ConfigSettingSchema& setting(std::string_view path) {
    for (const auto& s : built_in_config_schema_cache().settings)
        if (s.canonical_path.render() == path) return s;
    ADD_FAILURE() << "no setting " << path;
    static ConfigSettingSchema none;
    return none;
}

std::size_t index_of(std::string_view path) {
    const auto& settings = built_in_config_schema_cache().settings;
    for (std::size_t i = 0; i < settings.size(); ++i)
        if (settings[i].canonical_path.render() == path) return i;
    ADD_FAILURE() << "no setting " << path;
    return settings.size();
}

TEST(SchemaContentsTest, CountOrderAndUniqueness) {
    const auto& settings = built_in_config_schema_cache().settings;
    ASSERT_EQ(settings.size(), 484u);
    EXPECT_EQ(settings.front().canonical_path.render(), "version");
    EXPECT_EQ(settings.back().canonical_path.render(),
              "plugin.<plugin-name>.openai_exchange_grant.failure_policy");
    // The groups follow each other in this order: root settings, logging, the defaults' model
    // sections, model entries, plugins.
    const char* in_order[] = {"version",
                              "gpu.assignment",
                              "gpu.parallel",
                              "runtime.model_target_demand_upgrade_max_age_secs",
                              "logging.enabled",
                              "logging.webhook.dead_letter_retention_secs",
                              "defaults.model_fit.ctx_size",
                              "defaults.advanced.server.api_prefix",
                              "models.<model-ref>.model",
                              "models.<model-ref>.advanced.server.api_prefix",
                              "plugin.<plugin-name>.name",
                              "plugin.<plugin-name>.openai_exchange_grant.request_body"};
    for (std::size_t i = 1; i < std::size(in_order); ++i)
        EXPECT_LT(index_of(in_order[i - 1]), index_of(in_order[i])) << in_order[i];
    std::set<std::string> paths;
    for (const auto& s : settings)
        EXPECT_TRUE(paths.insert(s.canonical_path.render()).second) << s.canonical_path.render();
    // The two roots carry the same nine sections.
    std::size_t defaults = 0, models = 0;
    for (const auto& p : paths) {
        if (p.starts_with("defaults.")) ++defaults;
        if (p.starts_with("models.<model-ref>.")) ++models;
    }
    EXPECT_EQ(defaults, 185u);
    EXPECT_EQ(models, 194u);
}

TEST(SchemaContentsTest, RootAttributes) {
    const auto& settings = built_in_config_schema_cache().settings;
    // The root settings: everything before the logging section's own settings.
    for (std::size_t i = 0; i < index_of("logging.enabled"); ++i) {
        const auto& s = settings[i];
        std::string p = s.canonical_path.render();
        EXPECT_EQ(s.visibility == ConfigVisibility::Internal, p == "version") << p;
        bool disk = p.starts_with("runtime.kv_cache.disk.");
        EXPECT_EQ(s.control_surfaces.size() == 5, disk) << p;
        if (disk) {
            EXPECT_EQ(s.visibility, ConfigVisibility::User) << p;
        }
    }
    struct Case {
        std::string path;
        ConfigApplyMode apply;
        ConfigRestartScope restart;
    };
    const Case cases[] = {
        {"runtime.kv_cache.disk.budget_mib", ConfigApplyMode::DynamicApply,
         ConfigRestartScope::None},
        {"runtime.kv_cache.disk.minimum_free_mib", ConfigApplyMode::DynamicApply,
         ConfigRestartScope::None},
        {"runtime.kv_cache.disk.mode", ConfigApplyMode::StaticOnLoad,
         ConfigRestartScope::ProcessRestart},
        {"runtime.kv_cache.disk.codec", ConfigApplyMode::StaticOnLoad,
         ConfigRestartScope::ProcessRestart},
        {"owner_control.bind", ConfigApplyMode::DynamicApply, ConfigRestartScope::ProcessRestart},
        {"runtime.drain_timeout_secs", ConfigApplyMode::DynamicValidationOnly,
         ConfigRestartScope::ProcessRestart},
        {"logging.retention_ttl_secs", ConfigApplyMode::DynamicApply, ConfigRestartScope::None},
        {"logging.summary_line_limit", ConfigApplyMode::StaticOnLoad,
         ConfigRestartScope::ProcessRestart},
        {"models.<model-ref>.provider", ConfigApplyMode::StaticOnLoad,
         ConfigRestartScope::ModelReload},
        {"models.<model-ref>.lifecycle.load", ConfigApplyMode::StaticOnLoad,
         ConfigRestartScope::ProcessRestart},
        {"plugin.<plugin-name>.allow_peer_blocks", ConfigApplyMode::DynamicApply,
         ConfigRestartScope::None},
        {"plugin.<plugin-name>.enabled", ConfigApplyMode::StaticOnLoad,
         ConfigRestartScope::ProcessRestart},
        {"defaults.throughput.priority", ConfigApplyMode::StaticOnLoad, ConfigRestartScope::None},
    };
    for (const auto& c : cases) {
        const auto& s = setting(c.path);
        EXPECT_EQ(s.apply_mode, c.apply) << c.path;
        EXPECT_EQ(s.restart_scope, c.restart) << c.path;
    }
    // Of the plugin host's own settings only the peer-block permission applies live.
    std::size_t host_settings = 0, live_plugin = 0;
    for (const auto& s : settings) {
        std::string p = s.canonical_path.render();
        if (!p.starts_with("plugin.<plugin-name>.")
            || p.find(".openai_exchange_grant.") != std::string::npos)
            continue;
        ++host_settings;
        if (s.apply_mode == ConfigApplyMode::DynamicApply) ++live_plugin;
    }
    EXPECT_EQ(host_settings, 15u);
    EXPECT_EQ(live_plugin, 1u);
    EXPECT_EQ(setting("version").value_schema.kind, ConfigValueSchema::Kind::Integer);
    EXPECT_EQ(setting("vuvi_requirements.min_node_version").value_schema.values.size(), 34u);
    EXPECT_EQ(setting("vuvi_requirements.min_node_version").value_schema.values.front(), "0.79.0");
}

TEST(SchemaContentsTest, LoggingRangesAndDescriptions) {
    auto range_of = [](const ConfigSettingSchema& s) -> std::pair<std::string, std::string> {
        for (const auto& c : s.constraints)
            if (c.kind == ConfigConstraint::Kind::Range)
                return {c.min.value_or("-"), c.max.value_or("-")};
        return {"", ""};
    };
    EXPECT_EQ(range_of(setting("logging.retention_max_rows")),
              (std::pair<std::string, std::string>{"", ""}));
    EXPECT_EQ(range_of(setting("logging.webhook.max_attempts")),
              (std::pair<std::string, std::string>{"1", "20"}));
    EXPECT_EQ(range_of(setting("logging.audit.max_files")),
              (std::pair<std::string, std::string>{"1", "-"}));
    // A logging setting's description becomes its presentation help text.
    EXPECT_EQ(setting("logging.retention_max_rows").description,
              "Maximum number of retained request summary rows.");
}

TEST(SchemaContentsTest, AliasesAndResolution) {
    for (const auto& s : built_in_config_schema_cache().settings)
        for (const auto& a : s.alias_policy.aliases) {
            EXPECT_EQ(a.kind, ConfigPathAliasKind::LegacyLayout);
            EXPECT_EQ(a.note, "legacy flattened TOML field");
            EXPECT_EQ(s.alias_policy.mode, ConfigAliasMode::CanonicalWithLegacyAliases);
        }
    struct Case {
        std::string identifier;
        std::string canonical;
        std::string alias;  // empty: matched directly
    };
    const Case cases[] = {
        {"defaults.ctx_size", "defaults.model_fit.ctx_size", "defaults.ctx_size"},
        {"defaults.gpu_id", "defaults.hardware.device", "defaults.gpu_id"},
        {"models[3].gpu_id", "models.<model-ref>.hardware.device", "models.<model-ref>.gpu_id"},
        {"models[0].provider", "models.<model-ref>.provider", ""},
        {"models[1].parallel", "models.<model-ref>.throughput.parallel",
         "models.<model-ref>.parallel"},
        {"defaults.mmproj", "defaults.multimodal.mmproj", "defaults.mmproj"},
        {"plugin[2].url", "plugin.<plugin-name>.url", ""},
    };
    for (const auto& c : cases) {
        auto r = resolve_built_in_config_identifier(c.identifier);
        ASSERT_TRUE(r) << c.identifier;
        EXPECT_EQ(r->requested_path.render(), c.identifier);
        EXPECT_EQ(r->canonical_path.render(), c.canonical);
        EXPECT_EQ(r->alias_path ? r->alias_path->render() : "", c.alias);
    }
    EXPECT_FALSE(resolve_built_in_config_identifier("defaults.nothing"));
    EXPECT_FALSE(resolve_built_in_config_identifier("a[x]"));
    EXPECT_FALSE(
        built_in_config_schema_descriptor(*ConfigPath::parse_rendered("defaults.ctx_size")));
    auto d = built_in_config_schema_descriptor(
        *ConfigPath::parse_rendered("defaults.model_fit.ctx_size"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->alias_policy.aliases.size(), 1u);
    auto live = built_in_config_schema_descriptor(
        *ConfigPath::parse_rendered("plugin[0].allow_peer_blocks"));
    ASSERT_TRUE(live);
    EXPECT_EQ(live->apply_mode, ConfigApplyMode::DynamicApply);
    auto rejected = resolve_built_in_config_identifier("defaults.request_defaults.adaptive");
    ASSERT_TRUE(rejected);
    EXPECT_EQ(rejected->support, ConfigSupportState::Rejected);
    EXPECT_EQ(setting("defaults.request_defaults.adaptive").description,
              "Adaptive sampling is reserved and rejected until it is implemented end to end.");
}

TEST(SchemaContentsTest, AuthoringCopiesAreIndependent) {
    auto a = tarnet_config::authoring::built_in_config_schema();
    auto b = tarnet_config::authoring::built_in_config_schema();
    EXPECT_EQ(a, b);
    a.settings[0].description = "changed";
    EXPECT_NE(a, b);
    EXPECT_NE(built_in_config_schema_cache().settings[0].description, "changed");
    EXPECT_EQ(build_built_in_config_schema(), b) << "every build yields the same list";
}

TEST(SchemaBehaviorTest, BuiltInBehaviourOfSelectedSettings) {
    const auto& assignment = *setting("gpu.assignment").control_behavior;
    EXPECT_EQ(to_json(assignment), R"({"options_source":"static"})");
    EXPECT_EQ(to_json(*setting("gpu.parallel").control_behavior),
              R"({"numeric":{"min":1.0,"step":1.0,"unit":"models"}})");
    // A section prefix without a key goes to the runtime-controls rules, which leave it alone.
    EXPECT_FALSE(setting("models.<model-ref>.request_defaults").control_behavior);
    const auto& keys = *setting("vuvi_requirements.release_signer_keys").control_behavior;
    ASSERT_EQ(keys.disable_when.size(), 1u);
    EXPECT_EQ(keys.disable_when[0].reason,
              "vuvi_requirements.release_signer_keys requires "
              "vuvi_requirements.require_release_attestation = true");
    const auto& advertise = setting("owner_control.advertise_addr");
    EXPECT_EQ(advertise.control_behavior->disable_when[0].condition.op,
              ConfigConditionOperator::Absent);
    EXPECT_EQ(advertise.constraints.back().kind, ConfigConstraint::Kind::Requires);
    const auto& service = setting("telemetry.service_name").constraints;
    ASSERT_EQ(service.size(), 2u);
    EXPECT_EQ(service[0].kind, ConfigConstraint::Kind::NonEmpty);
    EXPECT_EQ(service[1].pattern, "^[A-Za-z0-9_-]+$");
    const auto& idle = *setting("defaults.model_fit.cache_idle_slots").control_behavior;
    EXPECT_EQ(
        idle.disable_when[0].reason,
        "defaults.model_fit.cache_idle_slots requires defaults.model_fit.prompt_cache = true");
    const auto& mmproj =
        *setting("models.<model-ref>.hardware.mmproj").control_behavior->availability;
    EXPECT_EQ(
        mmproj.reason,
        "Edit models.<model-ref>.multimodal.mmproj instead of the legacy hardware duplicate.");
    EXPECT_EQ(mmproj.note,
              "Existing values are preserved on save unless you change "
              "models.<model-ref>.multimodal.mmproj.");
    const auto& mirostat = *setting("defaults.request_defaults.mirostat_entropy").control_behavior;
    EXPECT_EQ(mirostat.disable_when[0].reason,
              "defaults.request_defaults.mirostat_entropy requires "
              "defaults.request_defaults.mirostat_mode = 1 or 2");
    EXPECT_EQ(setting("runtime.kv_cache.disk.budget_mib").control_behavior->enable_when.size(), 1u);
}

TEST(SchemaBehaviorTest, SharedFunctions) {
    auto s = basic_setting("logging.enabled", ConfigValueSchema::boolean());
    EXPECT_EQ(s.owner, ConfigSettingOwner::BuiltIn);
    EXPECT_EQ(s.support, ConfigSupportState::Supported);
    EXPECT_EQ(s.control_surfaces,
              std::vector<ConfigControlSurface>{ConfigControlSurface::ConfigFile});
    EXPECT_EQ(s.restart_scope, ConfigRestartScope::ModelReload);
    EXPECT_EQ(s.visibility, ConfigVisibility::Advanced);
    EXPECT_EQ(s.description, "logging.enabled");
    EXPECT_FALSE(s.presentation);
    EXPECT_FALSE(s.control_behavior);

    shared::set_numeric(s, 0.5, std::nullopt, std::nullopt, std::nullopt);
    s.control_behavior->numeric->soft_max = 10;
    shared::set_numeric(s, 1, 2, 1, std::string("x"));
    EXPECT_EQ(to_json(*s.control_behavior),
              R"({"numeric":{"min":1.0,"max":2.0,"step":1.0,"soft_max":10.0,"unit":"x"}})");
    shared::set_static_unavailable_with_note(s, "r", "n");
    shared::set_static_unavailable(s, "r2");
    EXPECT_FALSE(s.control_behavior->availability->note);
    shared::push_dependency_disable(s, shared::present_condition("a.b"), "why");
    EXPECT_EQ(s.control_behavior->disable_when[0].write_policy,
              ConfigDisabledWritePolicy::OmitWhenDisabled);
    EXPECT_EQ(
        to_json(shared::in_condition("a", {{std::string("y")}, {std::int64_t{2}}})),
        R"({"path":{"segments":[{"kind":"field","name":"a"}]},"operator":"in","values":[{"kind":"string","value":"y"},{"kind":"integer","value":2}]})");
    EXPECT_EQ(to_json(shared::absent_condition("a")),
              R"({"path":{"segments":[{"kind":"field","name":"a"}]},"operator":"absent"})");

    auto r = rejected_setting("x.y", ConfigValueSchema::string(), "no");
    EXPECT_EQ(r.support, ConfigSupportState::Rejected);
    EXPECT_EQ(r.restart_scope, ConfigRestartScope::None);
    auto h = hidden_setting("x.y", ConfigValueSchema::string(), "why");
    EXPECT_EQ(h.visibility, ConfigVisibility::Hidden);
    EXPECT_EQ(h.description, "why");
    EXPECT_EQ(h.restart_scope, ConfigRestartScope::ModelReload);

    SettingList list = {basic_setting("a.b", ConfigValueSchema::string()),
                        basic_setting("a.b", ConfigValueSchema::string())};
    apply_aliases(list, "a.c", flat_alias("old"));
    EXPECT_TRUE(list[0].alias_policy.aliases.empty());
    apply_aliases(list, "a.b", flat_alias("old"));
    EXPECT_EQ(list[0].alias_policy.aliases.size(), 1u);
    EXPECT_TRUE(list[1].alias_policy.aliases.empty()) << "only the first match changes";
}

TEST(SchemaPresentationTest, RecordsAndDerivedMetadata) {
    const auto& parallel = setting("gpu.parallel");
    ASSERT_TRUE(parallel.presentation);
    EXPECT_EQ(parallel.presentation->label, "GPU parallelism");
    EXPECT_EQ(parallel.presentation->category_id, "runtime");
    EXPECT_EQ(parallel.presentation->category_summary,
              "Load-time runtime behavior and concurrency defaults");
    EXPECT_EQ(parallel.presentation->setting_order, 20u);
    EXPECT_EQ(parallel.presentation->unit, "models");
    EXPECT_EQ(parallel.presentation->control_hint, "number");
    EXPECT_EQ(parallel.description,
              "Limit the local GPU startup parallelism used when configured models are launched.");
    EXPECT_EQ(parallel.visibility, ConfigVisibility::User);

    const auto& alias = setting("defaults.advanced.server.alias");
    EXPECT_EQ(alias.visibility, ConfigVisibility::Advanced);
    EXPECT_EQ(alias.description,
              "Set a human-friendly alias for the server in advanced deployments.");
    EXPECT_EQ(setting("logging.audit.log_level").visibility, ConfigVisibility::Advanced);
    EXPECT_EQ(setting("logging.enabled").visibility, ConfigVisibility::User);
    EXPECT_EQ(setting("logging.audit.log_format").presentation->choices.size(), 1u);

    const auto& mode = setting("runtime.mode");
    EXPECT_EQ(mode.presentation->label, "Mode");
    EXPECT_EQ(mode.presentation->category_id, "runtime-policy");
    EXPECT_EQ(mode.presentation->control_hint, "segmented");
    EXPECT_EQ(mode.presentation->setting_order, 1890175481u);
    EXPECT_EQ(mode.presentation->help, "runtime.mode");
    EXPECT_EQ(mode.visibility, ConfigVisibility::Advanced);
    EXPECT_EQ(presentation::derived_setting_order("telemetry.prompt_shape_metrics"), 1629890975u);

    struct Case {
        std::string path;
        std::optional<std::string> hint, unit, placeholder, label, category;
    };
    const Case cases[] = {
        {"defaults.hardware.split_mode", "select", {}, {}, "Split Mode", "runtime"},
        {"defaults.model_fit.kv_offload", "segmented", {}, {}, "Kv Offload", "memory"},
        {"defaults.hardware.tensor_split", {}, {}, "e.g. 0.5,0.5", "Tensor Split", "runtime"},
        {"defaults.model_fit.cache_ram_mib", "number", "MiB", {}, "Cache Ram Mib", "memory"},
        {"models.<model-ref>.advanced.server.alias", {}, {}, "model alias", "Alias", "runtime"},
        {"defaults.throughput.priority", {}, {}, "e.g. 0 or normal", "Priority", "runtime"},
        {"models.<model-ref>.topology.mode", "segmented", {}, {}, "Mode", "runtime"},
        {"defaults.hardware.safety_margin_gb",
         "range",
         "GB",
         {},
         "Memory / safety margin",
         "memory"},
    };
    for (const auto& c : cases) {
        const auto& s = setting(c.path);
        ASSERT_TRUE(s.presentation) << c.path;
        EXPECT_EQ(s.presentation->control_hint, c.hint) << c.path;
        EXPECT_EQ(s.presentation->unit, c.unit) << c.path;
        EXPECT_EQ(s.presentation->placeholder, c.placeholder) << c.path;
        EXPECT_EQ(s.presentation->label, c.label) << c.path;
        EXPECT_EQ(s.presentation->category_id, c.category) << c.path;
    }
    EXPECT_EQ(setting("defaults.throughput.priority").presentation->help,
              "Model-scoped scheduling priority has no runtime or OS-priority consumer.");
    EXPECT_FALSE(setting("version").presentation);
    EXPECT_FALSE(setting("defaults.topology.mode").presentation);
    // Every setting in a category shares its label, summary and order.
    std::map<std::string, std::tuple<std::string, std::string, std::uint32_t>> seen;
    std::size_t with_presentation = 0;
    for (const auto& s : built_in_config_schema_cache().settings) {
        if (!s.presentation) continue;
        ++with_presentation;
        auto key = *s.presentation->category_id;
        auto value =
            std::make_tuple(*s.presentation->category_label, *s.presentation->category_summary,
                            *s.presentation->category_order);
        auto [it, inserted] = seen.emplace(key, value);
        EXPECT_EQ(it->second, value) << key;
    }
    EXPECT_GT(with_presentation, 400u);
}

TEST(SchemaPresentationTest, TitleCase) {
    struct Case {
        std::string key, label;
    };
    const Case cases[] = {
        {"kv_offload", "Kv Offload"},
        {"n_cpu_moe", "N Cpu Moe"},
        {"_a__b_", "A B"},
        {"2nd_try", "2nd Try"},
        {"", ""},
        {"\xC3\x9F"
         "x",
         "SSx"},
        {"mixedCase", "MixedCase"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(presentation::title_case_config_key(c.key), c.label) << c.key;
}

TEST(SchemaJsonTest, RecordForms) {
    ConfigNumericControl n;
    n.min = 0.5;
    EXPECT_EQ(to_json(n), R"({"min":0.5})");
    n.soft_max = std::numeric_limits<double>::infinity();
    EXPECT_EQ(to_json(n), R"({"min":0.5,"soft_max":null})");
    EXPECT_EQ(to_json(ConfigControlBehavior{}), "{}");
    EXPECT_EQ(to_json(ConfigPresentationMetadata{}), "{}");
    EXPECT_EQ(to_json(ConfigValueSchema::object()), R"({"kind":"object"})");
    EXPECT_EQ(to_json(ConfigValueSchema::enum_({})), R"({"kind":"enum","values":[]})");
    EXPECT_EQ(
        to_json(string_or_list_schema()),
        R"({"kind":"one_of","variants":[{"kind":"string"},{"kind":"array","items":{"kind":"string"}}]})");
    ConfigConstraint range;
    range.kind = ConfigConstraint::Kind::Range;
    range.max = "8";
    EXPECT_EQ(to_json(range), R"({"kind":"range","max":"8"})");
    EXPECT_EQ(to_json(ConfigConditionValue{std::string("x")}), R"({"kind":"string","value":"x"})");
    EXPECT_EQ(to_json(ConfigConditionValue{true}), R"({"kind":"bool","value":true})");
    ConfigConditionalDisable d;
    d.reason = "r";
    EXPECT_EQ(
        to_json(d),
        R"({"condition":{"path":{},"operator":"equals"},"reason":"r","write_policy":"omit_when_disabled"})");
    // Default alias policies are left out of a setting; others are written.
    std::string plain = to_json(setting("telemetry.enabled"));
    EXPECT_EQ(plain.find("alias_policy"), std::string::npos);
    std::string aliased = to_json(setting("defaults.hardware.device"));
    EXPECT_NE(
        aliased.find(
            R"("alias_policy":{"mode":"canonical_with_legacy_aliases","aliases":[{"path":{"segments":[{"kind":"field","name":"defaults"},{"kind":"field","name":"gpu_id"}]},"kind":"legacy_layout","note":"legacy flattened TOML field"}]})"),
        std::string::npos)
        << aliased;
    std::string whole = to_json(built_in_config_schema_cache());
    EXPECT_TRUE(whole.starts_with(
        R"({"settings":[{"canonical_path":{"segments":[{"kind":"field","name":"version"}]},"owner":"built_in","value_schema":{"kind":"integer"},"support":"supported","control_surfaces":["config_file"],"apply_mode":"static_on_load","restart_scope":"process_restart","visibility":"internal","constraints":[],"description":"version"})"))
        << whole.substr(0, 400);
}

}  // namespace
