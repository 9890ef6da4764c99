// The settings every configuration section lists in the built-in schema: their number, order,
// value shapes, support states and aliases, the control behaviour each section attaches and the
// presentation the table gives them.

#include <gtest/gtest.h>

#include "tarnet_config/built_in_schema.hpp"

namespace {

using namespace tarnet_config::model::built_in_schema;
using namespace tarnet_config::model::schema_types;

const ConfigSettingSchema& setting(std::string_view path) {
    for (const auto& s : built_in_config_schema_cache().settings)
        if (s.canonical_path.render() == path) return s;
    ADD_FAILURE() << "no setting " << path;
    static ConfigSettingSchema none;
    return none;
}

// The keys of the schema's settings under `prefix.`, in schema order.
std::vector<std::string> keys_under(std::string_view prefix) {
    std::vector<std::string> out;
    std::string head = std::string(prefix) + ".";
    for (const auto& s : built_in_config_schema_cache().settings) {
        std::string p = s.canonical_path.render();
        if (p.starts_with(head)) out.push_back(p.substr(head.size()));
    }
    return out;
}

std::string behavior_json(std::string_view path) {
    const auto& s = setting(path);
    if (!s.control_behavior) return "none";
    return to_json(*s.control_behavior);
}

std::string constraints_json(std::string_view path) {
    std::string out = "[";
    for (const auto& c : setting(path).constraints)
        out += (out.size() > 1 ? "," : "") + to_json(c);
    return out + "]";
}

TEST(SectionSchemaTest, EverySectionListsItsKeysInOrderUnderBothRoots) {
    struct Section {
        std::string name;
        std::size_t count;
        std::string first, last;
    };
    const Section sections[] = {
        {"model_fit", 24, "ctx_size", "flash_attention"},
        {"hardware", 34, "model_runtime", "warmup"},
        {"throughput", 14, "parallel", "tuning_profile"},
        {"topology", 3, "mode", "stages"},
        {"corvel", 12, "stage_model_path", "activation_codec"},
        {"speculative", 35, "strategy", "spec_default"},
        {"request_defaults", 40, "max_tokens", "logprobs"},
        {"multimodal", 14, "mmproj", "vocoder"},
        {"advanced", 9, "server.host", "server.api_prefix"},
    };
    for (const auto& s : sections) {
        auto d = keys_under("defaults." + s.name);
        auto m = keys_under("models.<model-ref>." + s.name);
        ASSERT_EQ(d.size(), s.count) << s.name;
        EXPECT_EQ(d, m) << s.name;
        EXPECT_EQ(d.front(), s.first) << s.name;
        EXPECT_EQ(d.back(), s.last) << s.name;
    }
    auto grants = keys_under("plugin.<plugin-name>.openai_exchange_grant");
    ASSERT_EQ(grants.size(), 17u);
    EXPECT_EQ(grants.front(), "request_body");
    EXPECT_EQ(grants.back(), "failure_policy");
    EXPECT_EQ(built_in_config_schema_cache().settings.size(), 484u);
    // The legacy key of the draft model has no setting of its own.
    EXPECT_FALSE(built_in_config_schema_descriptor(
        *ConfigPath::parse_rendered("defaults.speculative.draft_model_path")));
}

TEST(SectionSchemaTest, SupportStatesAndApplyModes) {
    struct Case {
        std::string path;
        ConfigSupportState support;
        ConfigApplyMode apply;
        ConfigRestartScope restart;
    };
    using St = ConfigSupportState;
    using A = ConfigApplyMode;
    using R = ConfigRestartScope;
    const Case cases[] = {
        {"defaults.request_defaults.max_tokens", St::Supported, A::DynamicApply, R::None},
        {"models.<model-ref>.request_defaults.logprobs", St::Rejected, A::StaticOnLoad, R::None},
        {"defaults.request_defaults.backend_sampling", St::Rejected, A::StaticOnLoad, R::None},
        {"defaults.speculative.mode", St::Supported, A::StaticOnLoad, R::ModelReload},
        {"defaults.corvel.stage_role", St::Rejected, A::StaticOnLoad, R::None},
        {"defaults.corvel.source_policy", St::Supported, A::StaticOnLoad, R::ModelReload},
        {"defaults.multimodal.image_marker", St::Rejected, A::StaticOnLoad, R::None},
        {"models.<model-ref>.advanced.server.alias", St::Supported, A::StaticOnLoad,
         R::ModelReload},
        {"models.<model-ref>.advanced.server.port", St::Rejected, A::StaticOnLoad, R::None},
        {"defaults.hardware.model_runtime", St::Unsupported, A::StaticOnLoad, R::None},
        {"defaults.hardware.placement", St::Unwired, A::StaticOnLoad, R::ModelReload},
        {"defaults.hardware.split_mode", St::Experimental, A::StaticOnLoad, R::ModelReload},
        {"defaults.hardware.warmup", St::Unsupported, A::StaticOnLoad, R::None},
        {"defaults.throughput.numa", St::Rejected, A::StaticOnLoad, R::None},
        {"defaults.model_fit.keep_tokens", St::Unwired, A::StaticOnLoad, R::ModelReload},
        {"defaults.topology.stages", St::Supported, A::StaticOnLoad, R::ModelReload},
        {"plugin.<plugin-name>.openai_exchange_grant.deadline_ms", St::Supported, A::DynamicApply,
         R::None},
    };
    for (const auto& c : cases) {
        const auto& s = setting(c.path);
        EXPECT_EQ(s.support, c.support) << c.path;
        EXPECT_EQ(s.apply_mode, c.apply) << c.path;
        EXPECT_EQ(s.restart_scope, c.restart) << c.path;
    }
    EXPECT_EQ(setting("defaults.hardware.model_runtime").visibility, ConfigVisibility::Hidden);
    EXPECT_EQ(setting("defaults.model_fit.kv_unified").visibility, ConfigVisibility::Hidden);
    EXPECT_EQ(setting("defaults.model_fit.kv_unified").description,
              "Unified KV selection: auto derives from lane count; false requests separate "
              "per-sequence KV");
    EXPECT_EQ(setting("models.<model-ref>.corvel.binary_stage_transport").description,
              "Binary stage transport is selected automatically.");
    EXPECT_EQ(setting("models.<model-ref>.advanced.server.reuse_port").description,
              "reuse_port overrides are explicitly rejected from persisted model config.");
}

TEST(SectionSchemaTest, ValueShapes) {
    struct Case {
        std::string path;
        std::string json;
    };
    const Case cases[] = {
        {"defaults.request_defaults.mirostat_mode",
         R"({"kind":"one_of","variants":[{"kind":"integer"},{"kind":"enum","values":["disabled","1","2"]}]})"},
        {"defaults.request_defaults.stop",
         R"({"kind":"one_of","variants":[{"kind":"string"},{"kind":"array","items":{"kind":"string"}}]})"},
        {"defaults.speculative.gate",
         R"({"kind":"one_of","variants":[{"kind":"boolean"},{"kind":"enum","values":["auto","true","false"]}]})"},
        {"defaults.corvel.prefill_chunking",
         R"({"kind":"enum","values":["auto","fixed","schedule","adaptive-ramp"]})"},
        {"defaults.model_fit.flash_attention",
         R"({"kind":"enum","values":["auto","disabled","enabled"]})"},
        {"defaults.throughput.tuning_profile",
         R"({"kind":"enum","values":["throughput","balanced","saver"]})"},
        {"defaults.hardware.tensor_split",
         R"({"kind":"one_of","variants":[{"kind":"array","items":{"kind":"float"}},{"kind":"string"}]})"},
        {"defaults.topology.mode", R"({"kind":"enum","values":["locked"]})"},
        {"plugin.<plugin-name>.openai_exchange_grant.phases",
         R"({"kind":"array","items":{"kind":"enum","values":["request_received","backend_selected","exchange_finished"]}})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_json(setting(c.path).value_schema), c.json) << c.path;
    const auto& quant = setting("defaults.hardware.checkpoint_quantization").value_schema.values;
    ASSERT_EQ(quant.size(), 36u);
    EXPECT_EQ(quant.front(), "preserve");
    EXPECT_EQ(quant.back(), "MXFP4_MOE");
    const auto& stage = *setting("models.<model-ref>.topology.stages").value_schema.items;
    ASSERT_EQ(stage.properties.size(), 3u);
    EXPECT_EQ(stage.properties[0].name, "node");
    EXPECT_EQ(stage.properties[0].value_schema.properties[0].label, "Endpoint ID");
    EXPECT_FALSE(stage.properties[0].value_schema.properties[1].required);
    EXPECT_EQ(stage.properties[2].label, "Layer end");
}

TEST(SectionSchemaTest, Aliases) {
    struct Case {
        std::string canonical, alias;
    };
    const Case cases[] = {
        {"defaults.model_fit.ctx_size", "defaults.ctx_size"},
        {"models.<model-ref>.model_fit.flash_attention", "models.<model-ref>.flash_attention"},
        {"defaults.hardware.device", "defaults.gpu_id"},
        {"models.<model-ref>.throughput.parallel", "models.<model-ref>.parallel"},
        {"models.<model-ref>.multimodal.mmproj", "models.<model-ref>.mmproj"},
    };
    std::size_t with_alias = 0;
    for (const auto& s : built_in_config_schema_cache().settings)
        with_alias += !s.alias_policy.aliases.empty();
    EXPECT_EQ(with_alias, 2u * 9u);
    for (const auto& c : cases) {
        const auto& s = setting(c.canonical);
        EXPECT_EQ(s.alias_policy.mode, ConfigAliasMode::CanonicalWithLegacyAliases) << c.canonical;
        ASSERT_EQ(s.alias_policy.aliases.size(), 1u) << c.canonical;
        EXPECT_EQ(s.alias_policy.aliases[0].path.render(), c.alias);
        EXPECT_EQ(s.alias_policy.aliases[0].kind, ConfigPathAliasKind::LegacyLayout);
        EXPECT_EQ(s.alias_policy.aliases[0].note, "legacy flattened TOML field");
    }
}

TEST(SectionSchemaTest, ControlBehaviourOfEachSection) {
    struct Case {
        std::string path;
        std::string behavior;     // JSON of the control behaviour, or "none"
        std::string constraints;  // JSON list of the constraints
    };
    const Case cases[] =
        {
            // Request defaults.
            {"defaults.request_defaults.top_p", R"({"numeric":{"min":0.0,"max":1.0,"step":0.01}})",
             "[]"},
            {"models.<model-ref>.request_defaults.max_tokens",
             R"({"numeric":{"min":1.0,"step":1.0,"unit":"tokens"}})", "[]"},
            {"defaults.request_defaults.repeat_last_n", R"({"numeric":{"min":-1.0,"step":1.0}})",
             "[]"},
            {"defaults.request_defaults.mirostat_entropy",
             R"({"numeric":{"min":0.0,"step":0.1},"enable_when":[{"path":{"segments":[{"kind":"field","name":"defaults"},{"kind":"field","name":"request_defaults"},{"kind":"field","name":"mirostat_mode"}]},"operator":"in","values":[{"kind":"integer","value":1},{"kind":"integer","value":2},{"kind":"string","value":"1"},{"kind":"string","value":"2"}]}],"disable_when":[{"condition":{"path":{"segments":[{"kind":"field","name":"defaults"},{"kind":"field","name":"request_defaults"},{"kind":"field","name":"mirostat_mode"}]},"operator":"not_in","values":[{"kind":"integer","value":1},{"kind":"integer","value":2},{"kind":"string","value":"1"},{"kind":"string","value":"2"}]},"reason":"defaults.request_defaults.mirostat_entropy requires defaults.request_defaults.mirostat_mode = 1 or 2","write_policy":"omit_when_disabled"}]})",
             "[]"},
            {"defaults.request_defaults.mirostat_mode", R"({"options_source":"static"})", "[]"},
            {"defaults.request_defaults.grammar", "none", R"([{"kind":"non_empty"}])"},
            {"defaults.request_defaults.chat_template_file", R"({"text_format":"path"})",
             R"([{"kind":"non_empty"}])"},
            {"defaults.request_defaults.logprobs",
             R"({"availability":{"enabled":false,"reason":"Logprobs request defaults are explicitly rejected from persisted config.","source":"static"}})",
             "[]"},
            {"defaults.request_defaults.stop", "none", "[]"},
            // Speculative decoding.
            {"defaults.speculative.draft_selection_policy", R"({"options_source":"static"})", "[]"},
            {"defaults.speculative.draft_min_tokens",
             R"({"numeric":{"min":0.0,"step":1.0,"unit":"tokens"},"enable_when":[{"path":{"segments":[{"kind":"field","name":"defaults"},{"kind":"field","name":"speculative"},{"kind":"field","name":"mode"}]},"operator":"equals","values":[{"kind":"string","value":"draft"}]}],"disable_when":[{"condition":{"path":{"segments":[{"kind":"field","name":"defaults"},{"kind":"field","name":"speculative"},{"kind":"field","name":"mode"}]},"operator":"not_in","values":[{"kind":"string","value":"draft"}]},"reason":"defaults.speculative.draft_min_tokens requires defaults.speculative.mode = \"draft\"","write_policy":"omit_when_disabled"}]})",
             R"([{"kind":"range","max":"defaults.speculative.draft_max_tokens"}])"},
            {"defaults.speculative.ngram_max", R"({"numeric":{"min":1.0,"step":1.0}})",
             R"([{"kind":"range","min":"defaults.speculative.ngram_min"}])"},
            {"defaults.speculative.gate_cooldown_s", "none", "[]"},
            // Stage serving.
            {"defaults.corvel.stage_role", "none", R"([{"kind":"non_empty"}])"},
            {"defaults.corvel.lifecycle_startup_timeout_ms",
             R"({"numeric":{"min":1.0,"step":1.0,"unit":"ms"}})", "[]"},
            {"defaults.corvel.prefill_chunk_schedule",
             R"({"text_format":"csv_positive_ints","enable_when":[{"path":{"segments":[{"kind":"field","name":"defaults"},{"kind":"field","name":"corvel"},{"kind":"field","name":"prefill_chunking"}]},"operator":"equals","values":[{"kind":"string","value":"schedule"}]}],"disable_when":[{"condition":{"path":{"segments":[{"kind":"field","name":"defaults"},{"kind":"field","name":"corvel"},{"kind":"field","name":"prefill_chunking"}]},"operator":"not_in","values":[{"kind":"string","value":"schedule"}]},"reason":"defaults.corvel.prefill_chunk_schedule requires defaults.corvel.prefill_chunking = \"schedule\"","write_policy":"omit_when_disabled"}]})", R"([{"kind":"non_empty"}])"},
            // Multimodal.
            {"defaults.multimodal.image_min_tokens",
             R"({"numeric":{"min":0.0,"step":1.0,"unit":"tokens"}})",
             R"([{"kind":"range","max":"defaults.multimodal.image_max_tokens"}])"},
            {"defaults.multimodal.vocoder",
             R"({"availability":{"enabled":false,"reason":"Built-in vocoder controls are explicitly rejected from persisted config.","source":"static"}})",
             "[]"},
            {"defaults.multimodal.media_marker", "none", "[]"},
            // Advanced: no behaviour at all.
            {"defaults.advanced.server.port", "none", "[]"},
            // Hardware and throughput.
            {"defaults.hardware.device",
             R"({"options_source":"runtime_gpus","enable_when":[{"path":{"segments":[{"kind":"field","name":"gpu"},{"kind":"field","name":"assignment"}]},"operator":"equals","values":[{"kind":"string","value":"pinned"}]}],"disable_when":[{"condition":{"path":{"segments":[{"kind":"field","name":"gpu"},{"kind":"field","name":"assignment"}]},"operator":"equals","values":[{"kind":"string","value":"auto"}]},"reason":"Set gpu.assignment = \"pinned\" to edit a concrete GPU device.","write_policy":"omit_when_disabled"}]})",
             R"([{"kind":"non_empty"}])"},
            {"defaults.hardware.stage_layer_end",
             R"({"numeric":{"min":0.0,"step":1.0,"unit":"layers"}})",
             R"([{"kind":"requires","path":{"segments":[{"kind":"field","name":"defaults"},{"kind":"field","name":"hardware"},{"kind":"field","name":"stage_layer_start"}]}},{"kind":"range","min":"defaults.hardware.stage_layer_start"}])"},
            {"defaults.hardware.gpu_layers",
             R"({"numeric":{"min":-1.0,"step":1.0,"unit":"layers"},"options_source":"static"})",
             "[]"},
            {"defaults.hardware.mmproj_offload",
             R"({"options_source":"static","availability":{"enabled":false,"reason":"Edit defaults.multimodal.mmproj_offload instead of the legacy hardware duplicate.","note":"Existing values are preserved on save unless you change defaults.multimodal.mmproj_offload.","source":"static"},"write_policy":"preserve_existing"})",
             "[]"},
            {"defaults.hardware.mmap", "none", "[]"},
            {"defaults.throughput.slot_prompt_similarity", R"({"numeric":{"min":0.0,"step":0.01}})",
             "[]"},
            {"defaults.throughput.tuning_profile", R"({"options_source":"static"})",
             R"([{"kind":"non_empty"}])"},
            {"defaults.throughput.priority", "none", "[]"},
            // Model fit and topology.
            {"defaults.model_fit.ubatch", R"({"numeric":{"min":1.0,"step":1.0,"unit":"tokens"}})",
             R"([{"kind":"range","max":"defaults.model_fit.batch"}])"},
            {"defaults.model_fit.cache_type_k", R"({"options_source":"static"})",
             R"([{"kind":"non_empty"}])"},
            {"defaults.model_fit.prefix_cache.max_bytes",
             R"({"numeric":{"min":0.0,"step":1.0},"disable_when":[{"condition":{"path":{"segments":[{"kind":"field","name":"defaults"},{"kind":"field","name":"model_fit"},{"kind":"field","name":"prefix_cache"},{"kind":"field","name":"enabled"}]},"operator":"falsy"},"reason":"defaults.model_fit.prefix_cache.max_bytes requires defaults.model_fit.prefix_cache.enabled = true","write_policy":"omit_when_disabled"}]})",
             "[]"},
            {"defaults.model_fit.prefix_cache.enabled", "none", "[]"},
            {"models.<model-ref>.topology.stages", "none", "[]"},
            // Plugins.
            {"plugin.<plugin-name>.startup.init_timeout_secs",
             R"({"numeric":{"min":1.0,"step":1.0,"unit":"sec"}})", "[]"},
            {"plugin.<plugin-name>.openai_exchange_grant.max_delegation_ttl_secs", "none",
             R"([{"kind":"range","min":"0","max":"86400"}])"},
            {"plugin.<plugin-name>.openai_exchange_grant.max_body_bytes", "none",
             R"([{"kind":"range","min":"1","max":"16777216"}])"},
        };
    for (const auto& c : cases) {
        EXPECT_EQ(behavior_json(c.path), c.behavior) << c.path;
        EXPECT_EQ(constraints_json(c.path), c.constraints) << c.path;
    }
}

TEST(SectionSchemaTest, PresentationOfSectionSettings) {
    struct Case {
        std::string path, label, help;
        ConfigVisibility visibility;
    };
    const Case cases[] = {
        {"plugin.<plugin-name>.enabled", "Enabled", "Enable or disable the plugin entry.",
         ConfigVisibility::User},
        {"plugin.<plugin-name>.url", "Base URL", "URL used by endpoint-style plugins.",
         ConfigVisibility::User},
        {"plugin.<plugin-name>.startup.lazy_start", "Lazy start",
         "Delay plugin startup until the plugin is first needed.", ConfigVisibility::User},
        {"defaults.speculative.draft_min_tokens", "Default draft minimum tokens",
         "Set the smallest draft batch attempted before verification.", ConfigVisibility::User},
        {"defaults.request_defaults.max_tokens", "Max tokens",
         "Cap the number of generated tokens for a request.", ConfigVisibility::User},
        {"defaults.advanced.server.alias", "Server alias",
         "Set a human-friendly alias for the server in advanced deployments.",
         ConfigVisibility::Advanced},
        {"plugin.<plugin-name>.name", "Name", "plugin.<plugin-name>.name",
         ConfigVisibility::Advanced},
    };
    for (const auto& c : cases) {
        const auto& s = setting(c.path);
        ASSERT_TRUE(s.presentation) << c.path;
        EXPECT_EQ(s.presentation->label, c.label) << c.path;
        EXPECT_EQ(s.presentation->help, c.help) << c.path;
        EXPECT_EQ(s.visibility, c.visibility) << c.path;
    }
    // No table record keeps a generic text that only repeats its label.
    for (const auto& s : built_in_config_schema_cache().settings) {
        if (!s.presentation || !s.presentation->help) continue;
        EXPECT_EQ(s.presentation->help->find("used by this node"), std::string::npos)
            << s.canonical_path.render();
    }
}

}  // namespace
