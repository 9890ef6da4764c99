#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/testing/env.hpp"
#include "support/testing/files.hpp"
#include "support/testing/temp_dir.hpp"
#include "tarnet_config/env_overrides.hpp"
#include "tarnet_config/local_model_path.hpp"
#include "tarnet_config/memberships.hpp"
#include "tarnet_config/private_file.hpp"
#include "tarnet_config/store.hpp"

namespace {

using namespace tarnet_config;
namespace fs = std::filesystem;

using support::testing::TempDir;

using support::testing::ScopedEnv;

using support::testing::mode_of;
using support::testing::read_file;

void clear_override_env(ScopedEnv& env) {
    env.set("TARNET_LIFECYCLE_LOG_PARSER", nullptr);
    env.set("TARNET_NO_UPDATE_CHECK", nullptr);
    env.set("TARNET_NO_RUNTIME_DOWNLOAD", nullptr);
    env.set("TARNET_BENCHMARK_TUNE_TRIAL", nullptr);
    env.set("TARNET_EVENT_SYSTEM_TRIAL_MODE", nullptr);
}

TEST(ConfigStoreTest, LoadChangeSaveLoadKeepsContentModeAndUnknownKeys) {
    ScopedEnv env;
    clear_override_env(env);
    TempDir dir;
    fs::path file = dir.path() / "nested" / "config.toml";
    fs::create_directories(file.parent_path());
    {
        std::ofstream out(file);
        out << "version = 1\nmystery = \"kept\"\n[telemetry]\nservice_name = \"node-1\"\n"
               "[[models]]\nmodel = \"org/model:Q4_K_M\"\n[models.model_fit]\nctx_size = 4096\n"
               "[custom_section]\nanswer = 42\n";
    }
    ::chmod(file.c_str(), 0644);
    auto loaded = store::load_config(file);
    ASSERT_TRUE(loaded) << loaded.error().render();
    EXPECT_EQ(loaded->source_directory, file.parent_path());
    EXPECT_EQ(loaded->extra.size(), 2u);

    model::VuviConfig changed = *loaded;
    changed.telemetry.queue_size = 99;
    changed.owner_control.bind = model::SocketAddr::parse("127.0.0.1:7447");
    store::ConfigStore store(file);
    auto saved = store.save(changed);
    ASSERT_TRUE(saved) << saved.error().render();
    EXPECT_EQ(mode_of(file), 0600u);

    auto again = store::load_config(file);
    ASSERT_TRUE(again) << again.error().render();
    // Every save writes the runtime table, so the parser mode now comes from the file.
    changed.runtime.lifecycle_log_parser_source = model::ConfigValueSource::Config;
    EXPECT_EQ(*again, changed);
    std::string text = read_file(file);
    EXPECT_TRUE(text.starts_with("version = 1\nplugin = []\nmystery = \"kept\"\n\n[gpu]\n"))
        << text;
    EXPECT_NE(text.find("[custom_section]\nanswer = 42\n"), std::string::npos) << text;
    EXPECT_GT(text.find("[custom_section]"), text.find("[[models]]"));
    // No temporary sibling is left behind.
    std::size_t entries = 0;
    for (auto& e : fs::directory_iterator(file.parent_path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

TEST(ConfigStoreTest, MissingFileLoadsDefaultsWithOverrides) {
    ScopedEnv env;
    clear_override_env(env);
    env.set("TARNET_NO_UPDATE_CHECK", "1");
    TempDir dir;
    auto c = store::load_config(dir.path() / "absent.toml");
    ASSERT_TRUE(c) << c.error().render();
    EXPECT_EQ(c->updates.check_override, false);
    EXPECT_FALSE(c->source_directory);
}

TEST(ConfigStoreTest, APathThatCannotBeReadFailsInsteadOfLoadingDefaults) {
    ScopedEnv env;
    clear_override_env(env);
    TempDir dir;
    auto r = store::load_config(dir.path());
    ASSERT_FALSE(r) << "a directory is not an empty configuration";
    EXPECT_EQ(r.error().message, "Failed to read config " + dir.path().string());
}

TEST(ConfigStoreTest, RefusedFileReportsEveryErrorInOrderAndLoadsNothing) {
    const std::string doc =
        "version = 2\nzzz = 1\n[owner_control]\nadvertise_addr = \"0.0.0.0:0\"\n"
        "[telemetry]\nservice_name = \"my.node\"\nqueue_size = 0\n";
    auto r = store::parse_config_toml(doc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(),
              "unsupported config version 2; expected version = 1\n"
              "owner_control.advertise_addr requires owner_control.bind so the advertised port is "
              "actually listening\n"
              "owner_control.advertise_addr must use a concrete port\n"
              "owner_control.advertise_addr must not use an unspecified IP address\n"
              "telemetry.service_name must contain only alphanumeric characters, dashes, and "
              "underscores\n"
              "unknown top-level key 'zzz' is ignored");
    auto structural = store::parse_config_toml_structural(doc);
    ASSERT_TRUE(structural) << "type and shape checks alone accept it";
    EXPECT_EQ(structural->version, 2u);
}

TEST(ConfigStoreTest, ShapeErrorsCarryTheParseContext) {
    auto r = store::parse_config_toml("[owner_control]\nbind = \"localhost:7000\"\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "failed to parse config TOML");
    EXPECT_EQ(r.error().cause, "invalid socket address syntax\nin `owner_control.bind`");
    auto syntax = store::parse_config_toml("[a\n");
    ASSERT_FALSE(syntax);
    EXPECT_EQ(syntax.error().message, "failed to parse config TOML");
    EXPECT_TRUE(syntax.error().cause->starts_with("TOML parse error at line 1"))
        << *syntax.error().cause;
}

TEST(ConfigStoreTest, LifecycleLogParserSource) {
    struct Case {
        std::string doc;
        model::ConfigValueSource source;
    };
    const Case cases[] = {
        {"[runtime]\nlifecycle_log_parser = \"auto\"\n", model::ConfigValueSource::Config},
        {"[runtime]\ndebug = true\n", model::ConfigValueSource::Default},
        {"", model::ConfigValueSource::Default},
    };
    for (const auto& c : cases) {
        auto r = store::parse_config_toml_structural(c.doc);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->runtime.lifecycle_log_parser_source, c.source) << c.doc;
    }
}

TEST(ConfigStoreTest, DefaultConfigurationText) {
    auto text = store::config_to_toml(model::VuviConfig{});
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with("models = []\nplugin = []\n\n[gpu]\n")) << *text;
    EXPECT_NE(text->find("\n[owner_control]\n\n[telemetry]\n"), std::string::npos);
    EXPECT_NE(text->find("\n[analytics]\n\n[updates]\n\n[logging]\n"), std::string::npos);
    EXPECT_EQ(text->find("version"), std::string::npos);
    EXPECT_EQ(text->find("check_override"), std::string::npos);
}

TEST(ConfigStoreTest, InvalidConfigurationIsNeitherWrittenNorSaved) {
    TempDir dir;
    fs::path file = dir.path() / "config.toml";
    model::VuviConfig c;
    c.telemetry.export_interval_secs = 0;
    auto text = store::config_to_toml(c);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message, "telemetry.export_interval_secs must be at least 1");
    auto saved = store::ConfigStore(file).save(c);
    ASSERT_FALSE(saved);
    EXPECT_FALSE(fs::exists(file));
}

TEST(ConfigStoreTest, SaveRefusesLinksAndDirectories) {
    TempDir dir;
    fs::path real = dir.path() / "real.toml";
    std::ofstream(real) << "";
    fs::path link = dir.path() / "link.toml";
    fs::create_symlink(real, link);
    fs::path sub = dir.path() / "sub";
    fs::create_directory(sub);
    for (const auto& target : {link, sub}) {
        auto r = store::ConfigStore(target).save(model::VuviConfig{});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "failed to write config " + target.string());
        EXPECT_EQ(r.error().cause, "config path must be a regular file, not a link or a directory");
    }
}

TEST(ConfigStoreTest, ConfigPathResolution) {
    ScopedEnv env;
    env.set("TARNET_CONFIG", nullptr);
    env.set("HOME", "/home/someone");
    EXPECT_EQ(*store::config_path(fs::path("")), fs::path(""));
    EXPECT_EQ(*store::config_path(fs::path("rel/c.toml")), fs::path("rel/c.toml"));
    EXPECT_EQ(*store::config_path(std::nullopt), fs::path("/home/someone/.tarnet/config.toml"));
    env.set("TARNET_CONFIG", "");
    EXPECT_EQ(*store::config_path(std::nullopt), fs::path("/home/someone/.tarnet/config.toml"));
    env.set("TARNET_CONFIG", "relative/config.toml");
    EXPECT_EQ(*store::config_path(std::nullopt), fs::path("relative/config.toml"));
}

TEST(EnvOverridesTest, ValuesAreCheckedStrictly) {
    struct Case {
        const char* parser;
        const char* update;
        const char* download;
        std::string error;  // empty: applies
        std::optional<model::LifecycleLogParserMode> parser_mode;
        std::optional<bool> update_override;
        std::optional<bool> download_override;
    };
    using M = model::LifecycleLogParserMode;
    const Case cases[] = {
        {nullptr, nullptr, nullptr, "", std::nullopt, std::nullopt, std::nullopt},
        {"auto", nullptr, nullptr, "", M::Auto, std::nullopt, std::nullopt},
        {"disabled", "1", "0", "", M::Disabled, false, true},
        {nullptr, "0", "1", "", std::nullopt, true, false},
        {"Auto", nullptr, nullptr,
         "invalid TARNET_LIFECYCLE_LOG_PARSER; expected auto, enabled, or disabled", std::nullopt,
         std::nullopt, std::nullopt},
        {nullptr, "2", nullptr, "invalid TARNET_NO_UPDATE_CHECK; expected 1 or 0", std::nullopt,
         std::nullopt, std::nullopt},
        {nullptr, "", nullptr, "invalid TARNET_NO_UPDATE_CHECK; expected 1 or 0", std::nullopt,
         std::nullopt, std::nullopt},
        {nullptr, " 1", nullptr, "invalid TARNET_NO_UPDATE_CHECK; expected 1 or 0", std::nullopt,
         std::nullopt, std::nullopt},
        // Earlier overrides stay applied when a later variable is refused.
        {"enabled", nullptr, "yes", "invalid TARNET_NO_RUNTIME_DOWNLOAD; expected 1 or 0",
         M::Enabled, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        clear_override_env(env);
        env.set("TARNET_LIFECYCLE_LOG_PARSER", c.parser);
        env.set("TARNET_NO_UPDATE_CHECK", c.update);
        env.set("TARNET_NO_RUNTIME_DOWNLOAD", c.download);
        model::VuviConfig config;
        config.runtime.lifecycle_log_parser = M::Enabled;
        auto r = env_overrides::apply_env_overrides(config);
        if (c.error.empty())
            EXPECT_TRUE(r) << r.error();
        else
            EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(config.runtime.lifecycle_log_parser_override, c.parser_mode);
        EXPECT_EQ(config.updates.check_override, c.update_override);
        EXPECT_EQ(config.runtime.native_runtime.download_override, c.download_override);
        EXPECT_EQ(config.runtime.lifecycle_log_parser, M::Enabled) << "the file's value stays";
    }
}

TEST(EnvOverridesTest, FileSetCheckStaysWhileOverrideSaysNo) {
    ScopedEnv env;
    clear_override_env(env);
    env.set("TARNET_NO_UPDATE_CHECK", "1");
    auto c = store::parse_config_toml("[updates]\ncheck = true\n");
    ASSERT_TRUE(c);
    ASSERT_TRUE(env_overrides::apply_env_overrides(*c));
    EXPECT_EQ(c->updates.check, true);
    EXPECT_EQ(c->updates.check_override, false);
    auto text = store::config_to_toml(*c);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("[updates]\ncheck = true\n"), std::string::npos);
}

TEST(EnvOverridesTest, EventSystemTrialModes) {
    struct Case {
        const char* trial;
        const char* mode;
        std::string error;
        bool off;
        bool bypass;
    };
    const Case cases[] = {
        {nullptr, nullptr, "", false, false},
        {nullptr, "off", "TARNET_EVENT_SYSTEM_TRIAL_MODE requires TARNET_BENCHMARK_TUNE_TRIAL=1",
         false, false},
        {"0", "", "TARNET_EVENT_SYSTEM_TRIAL_MODE requires TARNET_BENCHMARK_TUNE_TRIAL=1", false,
         false},
        {"1", "off", "", true, false},
        {"1", "event-disabled", "", false, true},
        {"1", "production", "", false, false},
        {"1", "OFF",
         "invalid TARNET_EVENT_SYSTEM_TRIAL_MODE; expected production, event-disabled, or off",
         false, false},
        {"true", nullptr, "invalid TARNET_BENCHMARK_TUNE_TRIAL; expected 1 or 0", false, false},
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        env.set("TARNET_BENCHMARK_TUNE_TRIAL", c.trial);
        env.set("TARNET_EVENT_SYSTEM_TRIAL_MODE", c.mode);
        auto off = env_overrides::event_system_off();
        auto bypass = env_overrides::event_system_progress_diagnostic_bypass_enabled();
        if (!c.error.empty()) {
            ASSERT_FALSE(off);
            EXPECT_EQ(off.error(), c.error);
            ASSERT_FALSE(bypass);
            continue;
        }
        ASSERT_TRUE(off) << off.error();
        ASSERT_TRUE(bypass);
        EXPECT_EQ(*off, c.off) << (c.mode ? c.mode : "-");
        EXPECT_EQ(*bypass, c.bypass) << (c.mode ? c.mode : "-");
    }
}

TEST(PrivateFileTest, ReadChecksKindOwnerModeAndSize) {
    TempDir dir;
    struct Case {
        std::string name;
        std::size_t size;
        mode_t mode;
        private_file::ErrorKind kind;  // Other means success
        std::string error;
    };
    using K = private_file::ErrorKind;
    const std::string perm =
        "private file must be owned by the current user and inaccessible to others";
    const Case cases[] = {
        {"empty", 0, 0600, K::Other, ""},
        {"exact", 1024, 0600, K::Other, ""},
        {"readonly", 10, 0400, K::Other, ""},
        {"big", 1025, 0600, K::InvalidData, "private file exceeds 1024 bytes"},
        {"group", 10, 0640, K::PermissionDenied, perm},
        {"other", 10, 0604, K::PermissionDenied, perm},
    };
    for (const auto& c : cases) {
        fs::path p = dir.path() / c.name;
        std::ofstream(p) << std::string(c.size, 'x');
        ::chmod(p.c_str(), c.mode);
        auto r = private_file::read_private_file(p);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message;
            EXPECT_EQ(r->size(), c.size);
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().kind, c.kind) << c.name;
            EXPECT_EQ(r.error().message, c.error) << c.name;
        }
    }
    if (::geteuid() == 0) {
        // Only root can hand a file to another user; the owner check must refuse it even at 0600.
        fs::path foreign = dir.path() / "foreign";
        std::ofstream(foreign) << "x";
        ::chmod(foreign.c_str(), 0600);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        auto r = private_file::read_private_file(foreign);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, K::PermissionDenied);
        EXPECT_EQ(r.error().message, perm);
    }
    fs::path target = dir.path() / "exact";
    fs::path link = dir.path() / "link";
    fs::create_symlink(target, link);
    EXPECT_FALSE(private_file::read_private_file(link)) << "links are not followed";
    auto d = private_file::read_private_file(dir.path());
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind, K::InvalidInput);
    EXPECT_EQ(d.error().message, "private file must be a regular file");
}

TEST(PrivateFileTest, WriteCreatesPrivateParentsAndReplacesAtomically) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    fs::path file = dir.path() / "a" / "b" / "secret";
    ASSERT_TRUE(private_file::write_private_file(file, "one"));
    EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
    EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0700u);
    EXPECT_EQ(mode_of(dir.path()), 0755u) << "an existing parent keeps its mode";
    EXPECT_EQ(mode_of(file), 0600u);
    ::chmod(file.c_str(), 0644);
    ASSERT_TRUE(private_file::write_private_file(file, "two"));
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(read_file(file), "two");
}

TEST(PrivateFileTest, ReplaceKeepsTheOldPermissions) {
    TempDir dir;
    fs::path file = dir.path() / "models.json";
    std::ofstream(file) << "old";
    ::chmod(file.c_str(), 0644);
    ASSERT_TRUE(private_file::replace_file_keeping_access(file, "new"));
    EXPECT_EQ(mode_of(file), 0644u);
    EXPECT_EQ(read_file(file), "new");
    fs::path fresh = dir.path() / "x" / "fresh.json";
    ASSERT_TRUE(private_file::replace_file_keeping_access(fresh, "n"));
    EXPECT_EQ(read_file(fresh), "n");
    EXPECT_EQ(mode_of(fresh) & 077, 0u);
}

// A POSIX access list in its extended-attribute form: owner rw, user 65534 r, group r, mask r,
// others r.
std::string access_list_granting_nobody() {
    std::string blob;
    auto u16 = [&](std::uint16_t v) {
        blob += static_cast<char>(v & 0xFF);
        blob += static_cast<char>(v >> 8);
    };
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            blob += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    auto entry = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
        u16(tag);
        u16(perm);
        u32(id);
    };
    u32(2);
    entry(0x01, 6, 0xFFFFFFFF);
    entry(0x02, 4, 65534);
    entry(0x04, 4, 0xFFFFFFFF);
    entry(0x10, 4, 0xFFFFFFFF);
    entry(0x20, 4, 0xFFFFFFFF);
    return blob;
}

std::optional<std::string> xattr_of(const fs::path& p, const char* name) {
    char buf[256];
    ssize_t n = ::getxattr(p.c_str(), name, buf, sizeof buf);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

TEST(PrivateFileTest, ReplaceKeepsTheOldAccessList) {
    TempDir dir;
    const std::string list = access_list_granting_nobody();
    fs::path file = dir.path() / "shared.json";
    std::ofstream(file) << "old";
    ::chmod(file.c_str(), 0644);
    if (::setxattr(file.c_str(), "system.posix_acl_access", list.data(), list.size(), 0) != 0)
        GTEST_SKIP() << "no access lists on this file system";
    ASSERT_TRUE(private_file::replace_file_keeping_access(file, "new"));
    EXPECT_EQ(read_file(file), "new");
    EXPECT_EQ(xattr_of(file, "system.posix_acl_access"), list) << "the list moves to the new file";
    EXPECT_EQ(mode_of(file), 0644u);

    // A file without a list of its own does not pick up the directory's inherited entries.
    fs::path sub = dir.path() / "inherits";
    fs::create_directory(sub);
    fs::path plain = sub / "plain.json";
    std::ofstream(plain) << "old";
    ::chmod(plain.c_str(), 0640);
    ASSERT_EQ(::setxattr(sub.c_str(), "system.posix_acl_default", list.data(), list.size(), 0), 0);
    ASSERT_TRUE(private_file::replace_file_keeping_access(plain, "new"));
    EXPECT_EQ(xattr_of(plain, "system.posix_acl_access"), std::nullopt);
    EXPECT_EQ(mode_of(plain), 0640u);
}

TEST(PrivateFileTest, CreateOnceNeverOverwrites) {
    TempDir dir;
    fs::path file = dir.path() / "token";
    ASSERT_TRUE(private_file::create_private_file_if_absent(file, "first"));
    auto second = private_file::create_private_file_if_absent(file, "second");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, private_file::ErrorKind::AlreadyExists);
    EXPECT_EQ(read_file(file), "first");
    EXPECT_EQ(mode_of(file), 0600u);
    std::size_t entries = 0;
    for (auto& e : fs::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1u) << "no temporary file remains";
}

TEST(PrivateFileTest, TemporaryNames) {
    EXPECT_EQ(private_file::temp_file_name("config.toml", 4242, 17, 0),
              ".config.toml.4242.17.0.tmp");
    EXPECT_EQ(private_file::temp_file_name("/x/y/config.toml", 1, 2, 15),
              ".config.toml.1.2.15.tmp");
    struct Case {
        const char* target;
        const char* name;
    };
    const Case cases[] = {
        // Bytes that are not UTF-8 become the replacement character, one for each byte.
        {"/x/bad\xff.toml", ".bad\xEF\xBF\xBD.toml.7.8.9.tmp"},
        {"/x/cut\xE2\x82.toml", ".cut\xEF\xBF\xBD\xEF\xBF\xBD.toml.7.8.9.tmp"},
        // An overlong form of '/' is not a separator: the name stays in the target's folder.
        {"/x/a\xC0\xAF"
         "b.toml",
         ".a\xEF\xBF\xBD\xEF\xBF\xBD"
         "b.toml.7.8.9.tmp"},
        {"bare.toml", ".bare.toml.7.8.9.tmp"},
        // The last component, not an empty name after a trailing separator.
        {"/x/dir/", ".dir.7.8.9.tmp"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(private_file::temp_file_name(c.target, 7, 8, 9), c.name) << c.target;
}

}  // namespace

namespace {

TEST(ConfigStoreTest, WriterFailuresCarryTheSerializationContext) {
    tarnet_config::model::VuviConfig c;
    c.extra.emplace("broken", tarnet_config::toml_value::Value());  // null has no TOML form
    auto r = tarnet_config::store::config_to_toml(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "toml serialization failed");
    EXPECT_TRUE(r.error().cause.has_value());
}

TEST(ConfigStoreTest, BuiltInRequestDefaultsOfAnEntryAreChecked) {
    auto bad = tarnet_config::store::parse_config_toml_structural(
        "[[models]]\nmodel = \"m\"\n[models.request_defaults]\nstop = [1]\n");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().cause,
              "stop: data did not match any variant of untagged enum StringOrStringList\nin "
              "`models[0]`");
    // Without a provider the table is the built-in form, which refuses keys it does not define.
    auto provider_form = tarnet_config::store::parse_config_toml(
        "[[models]]\nmodel = \"m\"\n[models.request_defaults]\nreasoning_effort = \"high\"\n");
    ASSERT_FALSE(provider_form);
    EXPECT_EQ(provider_form.error().message, "failed to parse config TOML");
    EXPECT_NE(provider_form.error().cause->find("unknown field `reasoning_effort`"),
              std::string::npos)
        << *provider_form.error().cause;
    auto with_provider = tarnet_config::store::parse_config_toml(
        "[[models]]\nmodel = \"m\"\nprovider = \"p\"\n[models.request_defaults]\nreasoning_effort "
        "= \"high\"\n");
    EXPECT_TRUE(with_provider) << with_provider.error().render();
}

}  // namespace

namespace {

TEST(MembershipNameTest, NamingRule) {
    struct Case {
        std::string name;
        bool valid;
    };
    const Case cases[] = {
        {"a", true},
        {std::string(64, 'x'), true},
        {"-x", true},
        {"_x", true},
        {"a.b-c_9", true},
        {"", false},
        {std::string(65, 'x'), false},
        {".hidden", false},
        {"Team", false},
        {"a b", false},
        {"caf\xC3\xA9", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tarnet_config::memberships::valid_membership_name(c.name), c.valid) << c.name;
}

TEST(LocalModelPathTest, AbsoluteRegularFilesOnly) {
    using tarnet_config::local_model_path::check_local_model_path;
    using Kind = tarnet_config::local_model_path::LocalModelPathError::Kind;
    TempDir dir;
    fs::path file = dir.path() / "model.gguf";
    std::ofstream(file) << "gguf";
    fs::path link = dir.path() / "link.gguf";
    fs::create_symlink(file, link);
    EXPECT_TRUE(check_local_model_path(file));
    EXPECT_EQ(check_local_model_path("model.gguf").error().kind, Kind::NotAbsolute);
    EXPECT_EQ(check_local_model_path(link).error().kind, Kind::NotRegularFile);
    EXPECT_EQ(check_local_model_path(dir.path()).error().kind, Kind::NotRegularFile);
    auto missing = check_local_model_path(dir.path() / "absent.gguf");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Kind::Unavailable);
    EXPECT_EQ(missing.error().error, std::errc::no_such_file_or_directory);
}

}  // namespace
