// Model entries beyond reading and writing: profile ids and served names, the defaults laid
// under an entry, the managed-model lists that provider rows become, the start-up values the
// logging and runtime sections give, the environment overrides and the vuvi event kinds.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "support/testing/env.hpp"
#include "support/testing/temp_dir.hpp"
#include "tarnet_config/env_overrides.hpp"
#include "tarnet_config/model.hpp"
#include "tarnet_config/store.hpp"
#include "tarnet_config/vuvi_event_kind.hpp"

namespace {

using namespace tarnet_config;
using model::VuviConfig;

VuviConfig read_ok(std::string_view text) {
    auto c = VuviConfig::from_toml_text(text);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
    return c ? *c : VuviConfig{};
}

std::string profile_of(std::string_view doc, std::size_t row = 0) {
    VuviConfig c = read_ok(doc);
    const model::ModelConfigDefaults* d = c.defaults ? &*c.defaults : nullptr;
    return c.models.at(row).with_profile_defaults(d).derived_profile();
}

TEST(ModelProfileTest, ProfileIds) {
    EXPECT_EQ(model::profile::profile_hash(std::string_view("ctx_size=4096\0", 14)) & 0xffffffffu,
              0x38a2d7cdu);
    struct Case {
        std::string doc;
        std::string id;  // "" for the default profile; "same:<doc>" compares with another doc
    };
    const std::string section = "[[models]]\nmodel = \"m\"\n[models.model_fit]\nctx_size = 4096\n";
    EXPECT_EQ(profile_of("[[models]]\nmodel = \"m\"\n"), "");
    EXPECT_EQ(profile_of(section), "38a2d7cd");
    EXPECT_EQ(profile_of("[[models]]\nmodel = \"m\"\nctx_size = 4096\n"), "38a2d7cd");
    EXPECT_EQ(profile_of("[defaults.model_fit]\nctx_size = 4096\n[[models]]\nmodel = \"m\"\n"),
              "38a2d7cd")
        << "an inherited value gives the same id as a set one";
    EXPECT_EQ(profile_of("[[models]]\nmodel = \"m\"\nctx_size = 4096\n[models.model_fit]\nctx_size "
                         "= 8192\n"),
              profile_of("[[models]]\nmodel = \"m\"\n[models.model_fit]\nctx_size = 8192\n"));
    EXPECT_NE(profile_of("[[models]]\nmodel = \"m\"\n[models.throughput]\nthreads = 4\n"), "");
    std::string a = profile_of(
        "[[models]]\nmodel = \"m\"\n[models.hardware]\nmmap = true\n[models.model_fit]\nbatch = "
        "8\n");
    std::string b = profile_of(
        "[[models]]\nmodel = \"m\"\n[models.model_fit]\nbatch = 8\n[models.hardware]\nmmap = "
        "true\n");
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.size(), 8u);
    // Only the stage-source policy of the corvel section is a profile setting.
    EXPECT_EQ(profile_of("[[models]]\nmodel = \"m\"\n[models.corvel]\nprefill_chunk_size = 4\n"),
              "");
    EXPECT_NE(profile_of("[defaults.corvel]\nsource_policy = \"fallback\"\n[[models]]\nmodel = "
                         "\"m\"\n"),
              "");
}

TEST(ModelProfileTest, ProfileDefaultsAndServedNames) {
    VuviConfig c = read_ok(
        "[defaults.hardware]\nlora_adapters = [\"/d.gguf\"]\nrpc_backend = 1\n"
        "[defaults.model_fit.prefix_cache]\nmax_entries = 5\n[defaults.advanced.server]\nalias = "
        "\" shared \"\n"
        "[[models]]\nmodel = \"m\"\n[models.model_fit.prefix_cache]\nenabled = true\n"
        "[[models]]\nmodel = \"w\"\nprovider = \"audio\"\n");
    const auto& d = *c.defaults;
    auto e = c.models[0].with_profile_defaults(&d);
    ASSERT_TRUE(e.hardware);
    EXPECT_EQ(e.hardware->lora_adapters, std::vector<std::string>{"/d.gguf"});
    EXPECT_FALSE(e.hardware->rpc_backend) << "placement and rpc_backend are not inherited";
    EXPECT_FALSE(e.model_fit->prefix_cache->max_entries);
    EXPECT_EQ(c.models[1].with_profile_defaults(&d), c.models[1]) << "provider rows stay";
    EXPECT_EQ(c.models[0].with_profile_defaults(nullptr), c.models[0]);
    std::string id = e.derived_profile();
    EXPECT_EQ(model::served_model_name(c.models[0], &d), "shared#" + id);
    EXPECT_EQ(model::served_model_name(c.models[0], nullptr), "m#" + c.models[0].derived_profile());
}

TEST(ManagedModelTest, RecordsListsAndTheLaunchEnvironment) {
    VuviConfig c = read_ok(
        "[[models]]\nmodel = \"m\"\n"
        "[[models]]\nmodel = \"w\"\nprovider = \"a\"\n[models.options]\nwhen = "
        "1979-05-27T07:32:00Z\n[models.source]\nlocal_dir = \"models/x\"\n"
        "[[models]]\nmodel = \"v\"\nprovider = \"b\"\nvariant = \"q4\"\n");
    EXPECT_FALSE(c.models[0].managed_model_config());
    auto a = managed_models::plugin_models_text(c.models, "a", "/srv/node");
    ASSERT_TRUE(a);
    EXPECT_EQ(
        *a,
        R"([{"model":"w","provider":"a","variant":"fp32","options":{"when":{"$__toml_private_datetime":"1979-05-27T07:32:00Z"}},)"
        R"("request_defaults":{},"lifecycle":{"load":"startup","idle_timeout_secs":0,"prefetch":true},)"
        R"("source":{"local_dir":"/srv/node/models/x","repo":null,"revision":null}}])");
    auto back = managed_models::read_managed_model_list(*a);
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)[0].options.at("when"), c.models[1].options.at("when"));
    auto b = managed_models::plugin_models_text(c.models, "b", "/srv/node");
    ASSERT_TRUE(b);
    EXPECT_NE(b->find(R"("variant":"q4")"), std::string::npos);
    EXPECT_EQ(*managed_models::plugin_models_text(c.models, "A", "/srv"), "[]");

    struct Case {
        std::string text;
        std::string error;  // empty: reads
    };
    const Case cases[] = {
        {R"([{"model":"m","provider":"p"}])", ""},
        {R"([["m","p"]])", ""},
        {R"([{"model":"m","provider":"p","name":"x"}])",
         "unknown field `name`, expected one of `model`, `provider`, `variant`, `options`, "
         "`request_defaults`, `lifecycle`, `source`"},
        {R"([{"provider":"p"}])", "missing field `model`"},
        {R"([{"model":"m"}])", "missing field `provider`"},
        {R"([["m"]])", "invalid length 1, expected struct ManagedModelConfig with 7 elements"},
        {R"([{"model":"m","provider":"p","options":{"a":null}}])",
         "invalid type: null, expected any valid TOML value"},
    };
    for (const auto& k : cases) {
        auto r = managed_models::read_managed_model_list(k.text);
        if (k.error.empty()) {
            ASSERT_TRUE(r) << k.text << ": " << r.error();
            EXPECT_EQ((*r)[0].variant, "fp32");
            EXPECT_EQ((*r)[0].model, "m");
        } else {
            ASSERT_FALSE(r) << k.text;
            EXPECT_NE(r.error().find(k.error), std::string::npos) << r.error();
        }
    }
    using managed_models::plugin_models_from_environment;
    EXPECT_TRUE(plugin_models_from_environment({})->empty());
    auto listed = plugin_models_from_environment({{"TARNET_PLUGIN_MODELS", *b}});
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)[0].model, "v");
    for (std::string bad : {"", "{}"}) {
        auto r = plugin_models_from_environment({{"TARNET_PLUGIN_MODELS", bad}});
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().starts_with("invalid managed model configuration")) << r.error();
    }
}

using support::testing::ScopedEnv;

TEST(SectionEnvironmentTest, RuntimeOverridesApplyOnLoad) {
    support::testing::TempDir dir;
    auto file = dir.path() / "config.toml";
    std::ofstream(file) << "[runtime]\nlifecycle_log_parser = \"enabled\"\n"
                           "[runtime.native_runtime]\ndownload = true\n";
    struct Case {
        const char* parser;
        const char* no_download;
        std::string error;  // empty: loads
        model::LifecycleLogParserMode mode;
        model::ConfigValueSource source;
        bool download;
    };
    using M = model::LifecycleLogParserMode;
    const Case cases[] = {
        {nullptr, nullptr, "", M::Enabled, model::ConfigValueSource::Config, true},
        {"disabled", "1", "", M::Disabled, model::ConfigValueSource::Env, false},
        {nullptr, "0", "", M::Enabled, model::ConfigValueSource::Config, true},
        {"Auto", nullptr,
         "invalid TARNET_LIFECYCLE_LOG_PARSER; expected auto, enabled, or disabled", M::Auto,
         model::ConfigValueSource::Default, false},
        {nullptr, "yes", "invalid TARNET_NO_RUNTIME_DOWNLOAD; expected 1 or 0", M::Auto,
         model::ConfigValueSource::Default, false},
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        env.set("TARNET_LIFECYCLE_LOG_PARSER", c.parser);
        env.set("TARNET_NO_RUNTIME_DOWNLOAD", c.no_download);
        auto loaded = store::load_config(file);
        if (!c.error.empty()) {
            ASSERT_FALSE(loaded);
            EXPECT_NE(loaded.error().render().find(c.error), std::string::npos)
                << loaded.error().render();
            continue;
        }
        ASSERT_TRUE(loaded) << loaded.error().render();
        auto effective = loaded->runtime.effective_lifecycle_log_parser();
        EXPECT_EQ(effective.mode, c.mode);
        EXPECT_EQ(effective.source, c.source);
        EXPECT_EQ(loaded->runtime.native_runtime.download_allowed(), c.download);
        // The file's values are what a save writes back.
        auto text = store::config_to_toml(*loaded);
        ASSERT_TRUE(text);
        EXPECT_NE(text->find("lifecycle_log_parser = \"enabled\""), std::string::npos);
        EXPECT_NE(text->find("download = true"), std::string::npos);
    }
}

TEST(SectionEnvironmentTest, LoggingStateRootAndAuditStartUp) {
    model::LoggingConfig l;
    struct Case {
        std::optional<std::string> configured, data_dir;
        std::optional<std::filesystem::path> home;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"/var/lib/x", "/data", "/home/u", "/var/lib/x"},
        {std::nullopt, "/data", "/home/u", "/data/logging"},
        {std::nullopt, "", "/home/u", "/home/u/.tarnet/logging"},
        {std::nullopt, std::nullopt, std::nullopt, "/tmp/tarnet/logging"},
    };
    for (const auto& c : cases) {
        l.application_state_root = c.configured;
        auto root = model::logging_application_state_root(l, c.data_dir, c.home);
        ASSERT_TRUE(root);
        EXPECT_EQ(root->string(), *c.expected);
    }
    l.enabled = false;
    EXPECT_FALSE(model::logging_application_state_root(l, "/data", "/home/u"));
    l.enabled = true;
    l.audit.log_path = "/var/log/audit.jsonl";
    l.audit.max_file_size_mb = 2;
    auto o = model::audit_startup_options(l, std::nullopt);
    EXPECT_EQ(o.path, std::filesystem::path("/var/log/audit.jsonl"));
    EXPECT_EQ(o.rotate_bytes, 2u * 1048576u);
    EXPECT_EQ(o.max_files, 10u);
    l.audit.enabled = false;
    EXPECT_FALSE(model::audit_startup_options(l, std::nullopt).path);
}

TEST(VuviEventKindTest, NumbersAndNames) {
    using vuvi_event::Kind;
    const std::pair<std::int32_t, std::string_view> table[] = {
        {0, "Unspecified"},    {1, "PeerUp"},       {2, "PeerDown"},     {3, "PeerUpdated"},
        {4, "LocalAccepting"}, {5, "LocalStandby"}, {6, "VuviIdUpdated"}};
    for (const auto& [number, name] : table) {
        auto k = vuvi_event::kind_from_number(number);
        ASSERT_TRUE(k) << number;
        EXPECT_EQ(static_cast<std::int32_t>(*k), number);
        EXPECT_EQ(vuvi_event::name(*k), name);
    }
    EXPECT_FALSE(vuvi_event::kind_from_number(7));
    EXPECT_FALSE(vuvi_event::kind_from_number(-1));
    static_assert(vuvi_event::name(Kind::LocalStandby) == "LocalStandby");
}

}  // namespace
