#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/testing/temp_dir.hpp"
#include "tarnet_config/store.hpp"
#include "tarnet_config/validate.hpp"
#include "tarnet_config/validation_support.hpp"

namespace {

using namespace tarnet_config;
using diagnostic::ConfigDiagnostic;
using diagnostic::ConfigDiagnosticCode;
using diagnostic::ConfigDiagnosticSeverity;
using diagnostic::ConfigDiagnosticSource;
namespace vs = validation_support;

std::string msg(const vs::OptDiag& d) {
    return d ? d->message : std::string();
}

std::vector<std::string> messages(const std::vector<ConfigDiagnostic>& ds) {
    std::vector<std::string> out;
    for (const auto& d : ds)
        out.push_back(d.message);
    return out;
}

model::VuviConfig structural(std::string_view doc) {
    auto c = store::parse_config_toml_structural(doc);
    EXPECT_TRUE(c) << (c ? "" : c.error().render());
    return c ? *c : model::VuviConfig{};
}

std::vector<std::string> findings(std::string_view doc) {
    return messages(validate::validate_config_diagnostics(structural(doc)));
}

TEST(ValueChecksTest, AllowedWordsAndBlankTexts) {
    const std::vector<std::string_view> auto_only = {"auto"};
    EXPECT_EQ(msg(vs::validate_allowed(" auto", auto_only, "p.k")), "p.k must be one of: auto");
    EXPECT_EQ(msg(vs::validate_allowed("AUTO", auto_only, "p.k")), "");
    EXPECT_EQ(msg(vs::validate_allowed("   ", auto_only, "p.k")), "p.k must not be empty when set");
    EXPECT_EQ(msg(vs::validate_optional_kv_cache_type(std::string("Q8_0"), "x")), "");
    EXPECT_EQ(msg(vs::validate_optional_kv_cache_type(std::string("q6_k"), "x")),
              "x must be one of: auto, f32, f16, bf16, q8_0, q4_0, q4_1, iq4_nl, q5_0, q5_1");
    EXPECT_EQ(msg(vs::validate_bool_or_auto(model::BoolOrAuto{std::string("TRUE")}, "h.mmap")),
              "h.mmap must be one of: auto");
    EXPECT_EQ(msg(vs::validate_bool_or_auto(model::BoolOrAuto{false}, "h.mmap")), "");
    EXPECT_EQ(msg(vs::validate_string_list({"a", " ", ""}, "l")), "l must not be empty when set");
}

TEST(ValueChecksTest, NumbersAndRanges) {
    struct Case {
        vs::OptDiag d;
        std::string message;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {vs::validate_probability(nan, "p"), "p must be between 0.0 and 1.0"},
        {vs::validate_probability(-0.5, "p"), "p must be between 0.0 and 1.0"},
        {vs::validate_probability(1.5, "p"), "p must be between 0.0 and 1.0"},
        {vs::validate_probability(0.0, "p"), ""},
        {vs::validate_probability(1.0, "p"), ""},
        {vs::validate_positive_f64(0.0, "p"), "p must be greater than 0.0"},
        {vs::validate_positive_f64(nan, "p"), "p must be greater than 0.0"},
        {vs::validate_non_negative_f64(-0.0, "p"), ""},
        {vs::validate_non_negative_f64(nan, "p"), "p must be greater than or equal to 0.0"},
        {vs::validate_non_negative_f64(-1e-9, "p"), "p must be greater than or equal to 0.0"},
        {vs::validate_optional_u32_range(5u, "p", 1, 4), "p must be between 1 and 4, got 5"},
        {vs::validate_optional_u32_range(1u, "p", 1, 4), ""},
        {vs::validate_optional_u32_range(4u, "p", 1, 4), ""},
        {vs::validate_optional_positive_u64(0u, "p"), "p must be at least 1 when set"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(msg(c.d), c.message);
}

TEST(ValueChecksTest, ReferencesPathsAndModelIdentifiers) {
    const std::string unsafe = "r must not contain absolute or parent-directory path components";
    const std::string ident =
        "m must be a model identifier (e.g. \"Qwen/Qwen3-0.6B:Q4_K_M\"), not a bare file path; use "
        "the legacy "
        "`draft_model_path` key for local paths";
    struct Case {
        vs::OptDiag d;
        std::string message;
    };
    const Case cases[] = {
        {vs::validate_safe_reference("org/repo", "r"), ""},
        {vs::validate_safe_reference("/org/repo", "r"), unsafe},
        {vs::validate_safe_reference("org//repo", "r"), unsafe},
        {vs::validate_safe_reference("org/repo/", "r"), unsafe},
        {vs::validate_safe_reference("org/../x", "r"), unsafe},
        {vs::validate_safe_reference("./x", "r"), unsafe},
        {vs::validate_safe_reference("a\\b", "r"), unsafe},
        {vs::validate_safe_reference("", "r"), unsafe},
        {vs::validate_path_chars(std::string("a\0b", 3), "f"), "f must not contain NUL bytes"},
        {vs::validate_path_chars("a\tb", "f"), "f must not contain control characters"},
        {vs::validate_path_chars("a\xC2\x85"
                                 "b",
                                 "f"),
         "f must not contain control characters"},
        {vs::validate_optional_path(std::string("  "), "f"), ""},
        {vs::validate_model_identifier(std::string("Qwen/Qwen3-0.6B:Q4_K_M"), "m", false), ""},
        {vs::validate_model_identifier(std::string("model.gguf"), "m", false), ident},
        {vs::validate_model_identifier(std::string("repo:Q4"), "m", false), ident},
        {vs::validate_model_identifier(std::string("org:tag/x"), "m", false), ident},
        {vs::validate_model_identifier(std::string("model.gguf"), "m", true), ""},
        {vs::validate_model_identifier(std::string("a\tb"), "m", true),
         "m must not contain control characters"},
        {vs::validate_model_identifier(std::string("a\tb"), "m", false),
         "m must not contain control characters"},
        {vs::validate_hf_pair(std::string("org/repo"), std::string(" "), "h.hf_repo", "h.hf_file"),
         "h.hf_file must be set when h.hf_repo is set"},
        {vs::validate_hf_pair(std::nullopt, std::string("f.gguf"), "h.hf_repo", "h.hf_file"),
         "h.hf_repo must be set when h.hf_file is set"},
        {vs::validate_hf_pair(std::string(" "), std::string(""), "h.hf_repo", "h.hf_file"), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(msg(c.d), c.message);
    auto at_file = vs::validate_hf_pair(std::string("org/repo"), std::nullopt,
                                        "defaults.hardware.hf_repo", "defaults.hardware.hf_file");
    ASSERT_TRUE(at_file);
    EXPECT_EQ(at_file->path->render(), "defaults.hardware.hf_file");
}

TEST(ValueChecksTest, SignerKeys) {
    const std::string hex(64, 'a');
    const std::string form =
        "vuvi_requirements.release_signer_keys entries must be of the form "
        "'ed25519:<64-character-hex-public-key>'";
    struct Case {
        std::string key;
        std::string message;
    };
    const Case cases[] = {
        {"ed25519:" + hex, ""},
        {"  ed25519:" + std::string(64, 'F') + "  ", ""},
        {"ED25519:" + hex, form},
        {"ed25519:" + hex.substr(1), form},
        {"ed25519:" + hex.substr(1) + "g", form},
        {"   ", "vuvi_requirements.release_signer_keys entries must not be empty"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(msg(vs::validate_release_signer_key_shape(
                      c.key, "vuvi_requirements.release_signer_keys")),
                  c.message)
            << c.key;
}

TEST(ValueChecksTest, HttpUrls) {
    const std::string invalid = "u must be a valid URL (http:// or https://)";
    const std::string scheme = "u must use http:// or https:// scheme";
    struct Case {
        std::string url;
        std::string message;
    };
    const Case cases[] = {
        {"http://127.0.0.1:4317", ""},
        {"HTTPS://collector.example.com/v1", ""},
        {"http://[::1]:4317/x", ""},
        {"  https://a.b  ", ""},
        {"   ", ""},
        {"localhost:4317", scheme},
        {"127.0.0.1:4317", invalid},
        {"ftp://files.example.com", scheme},
        {"http://", invalid},
        {"http://[::1", invalid},
        {"http://[zz::1]/", invalid},
        {"http://host:99999/", invalid},
        {"http://host:12ab/", invalid},
        {"http://1.2.3.256/", invalid},
        {"http://exa mple.com/", invalid},
        {"not a url", invalid},
        {"mailto:someone@example.com", scheme},
        // A percent-encoded host is decoded before it is judged.
        {"http://%63ollector.example/", ""},
        {"http://a%20b/", invalid},
        {"http://a%2/", invalid},
    };
    for (const auto& c : cases)
        EXPECT_EQ(msg(vs::validate_optional_http_url(c.url, "u")), c.message) << c.url;
    auto parsed = vs::parse_absolute_url("https://user:pw@h.example:8443/p?q=1#frag");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->scheme, "https");
    EXPECT_EQ(parsed->username, "user");
    EXPECT_EQ(parsed->password, "pw");
    EXPECT_EQ(parsed->host, "h.example");
    EXPECT_EQ(parsed->port, 8443);
    EXPECT_TRUE(parsed->has_query);
    EXPECT_TRUE(parsed->has_fragment);
}

TEST(ValueChecksTest, SemverPrecedence) {
    auto v = [](const char* t) {
        auto p = vs::parse_semver(t);
        EXPECT_TRUE(p) << t;
        return *p;
    };
    const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                               "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                               "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                               "1.1.0",       "2.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i)
        EXPECT_TRUE(vs::version_precedence_cmp(v(ascending[i]), v(ascending[i + 1])) < 0)
            << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(vs::version_precedence_cmp(v("1.2.3+x"), v("1.2.3")) == 0);
    EXPECT_TRUE(vs::version_precedence_cmp(v("1.0.0"), v("1.0.0-rc.1")) > 0);
    for (const char* bad :
         {"1.2", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "a.b.c", "1.2.3.4", ""})
        EXPECT_FALSE(vs::parse_semver(bad)) << bad;
}

TEST(ClassificationTest, FindingsAreClassifiedAgainstTheSchema) {
    auto rejected = vs::validation_diagnostic("models[0].throughput.poll", "m");
    EXPECT_EQ(rejected.code, ConfigDiagnosticCode::RejectedField);
    EXPECT_EQ(rejected.source, ConfigDiagnosticSource::Schema);
    EXPECT_EQ(rejected.path->render(), "models[0].throughput.poll");
    EXPECT_EQ(rejected.canonical_path->render(), "models.<model-ref>.throughput.poll");
    auto plain = vs::validation_diagnostic("telemetry.queue_size", "m");
    EXPECT_EQ(plain.code, ConfigDiagnosticCode::InvalidValue);
    EXPECT_EQ(plain.source, ConfigDiagnosticSource::Validation);
    EXPECT_EQ(plain.schema_source, model::schema_types::ConfigSettingOwner::BuiltIn);
    auto alias = vs::validation_diagnostic("defaults.ctx_size", "m");
    EXPECT_EQ(alias.canonical_path->render(), "defaults.model_fit.ctx_size");
    auto unknown = vs::validation_diagnostic("no.such.setting", "m");
    EXPECT_EQ(unknown.code, ConfigDiagnosticCode::InvalidValue);
    EXPECT_FALSE(unknown.schema_source);
    EXPECT_FALSE(unknown.canonical_path);
    EXPECT_EQ(unknown.path->render(), "no.such.setting");
    auto unparsable = vs::validation_diagnostic(".bad", "m");
    EXPECT_FALSE(unparsable.path);
    EXPECT_EQ(unparsable.severity, ConfigDiagnosticSeverity::Error);
    EXPECT_EQ(diagnostic::legacy_validation_error_text({}), "");
    EXPECT_EQ(diagnostic::legacy_validation_error_text({rejected, plain}), "m\nm");
}

TEST(ValidationDriverTest, OwnerControl) {
    struct Case {
        std::string doc;
        std::vector<std::string> expected;
    };
    const std::string requires_bind =
        "owner_control.advertise_addr requires owner_control.bind so the advertised port is "
        "actually listening";
    const Case cases[] = {
        {"[owner_control]\nbind = \"0.0.0.0:0\"",
         {"owner_control.bind must use a concrete port when binding a non-loopback address"}},
        {"[owner_control]\nbind = \"127.0.0.1:0\"", {}},
        {"[owner_control]\nbind = \"[::1]:0\"\nadvertise_addr = \"10.0.0.5:9000\"",
         {"owner_control.bind must use a concrete port when owner_control.advertise_addr is set"}},
        {"[owner_control]\nadvertise_addr = \"0.0.0.0:0\"",
         {requires_bind, "owner_control.advertise_addr must use a concrete port",
          "owner_control.advertise_addr must not use an unspecified IP address"}},
        {"[owner_control]\nbind = \"10.0.0.5:9000\"\nadvertise_addr = \"10.0.0.5:9001\"",
         {"owner_control.advertise_addr must use the same port as owner_control.bind"}},
        {"[owner_control]\nbind = \"[::]:9000\"\nadvertise_addr = \"[::]:9000\"",
         {"owner_control.advertise_addr must not use an unspecified IP address"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(findings(c.doc), c.expected) << c.doc;
}

TEST(ValidationDriverTest, RequirementsReportTheFirstProblemOnly) {
    const std::string semver =
        "vuvi_requirements node version bounds must be valid semver strings (an optional leading "
        "'v' is allowed)";
    const std::string key = "ed25519:" + std::string(64, '0');
    struct Case {
        std::string doc;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"[vuvi_requirements]\nmin_node_version = \"1.2\"\nmax_node_version = \"0.1.0\"", {semver}},
        {"[vuvi_requirements]\nmin_node_version = \"v1.2.0\"\nmax_node_version = \"1.1.9\"",
         {"vuvi_requirements.min_node_version must be less than or equal to "
          "vuvi_requirements.max_node_version"}},
        {"[vuvi_requirements]\nmin_node_version = \" V1.2.3 \"", {}},
        {"[vuvi_requirements]\nmin_node_version = \"vv1.2.3\"", {semver}},
        {"[vuvi_requirements]\nmax_node_version = \"  \"", {semver}},
        {"[vuvi_requirements]\nmin_node_version = \"1.0.0-rc.1\"\nmax_node_version = \"1.0.0\"",
         {}},
        {"[vuvi_requirements]\nmin_node_version = \"1.0.0+b\"\nmax_node_version = \"1.0.0+a\"", {}},
        {"[vuvi_requirements]\nmin_protocol_version = 3\nmax_protocol_version = 2",
         {"vuvi_requirements.min_protocol_version must be less than or equal to "
          "vuvi_requirements.max_protocol_version"}},
        {"[vuvi_requirements]\nmin_protocol_version = 3", {}},
        {"[vuvi_requirements]\nrequire_release_attestation = true",
         {"vuvi_requirements.require_release_attestation is true but "
          "vuvi_requirements.release_signer_keys is empty; "
          "certified-build admission is not remote runtime attestation, so trust must be anchored "
          "in at least one "
          "release signer key"}},
        {"[vuvi_requirements]\nrequire_release_attestation = true\nrelease_signer_keys = [\"" + key
             + "\"]",
         {}},
        {"[vuvi_requirements]\nmin_node_version = \"2.0.0\"\nmax_node_version = \"1.0.0\"\n"
         "release_signer_keys = [\"bad\"]",
         {"vuvi_requirements.min_node_version must be less than or equal to "
          "vuvi_requirements.max_node_version"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(findings(c.doc), c.expected) << c.doc;
}

TEST(ValidationDriverTest, TelemetryStopsAtTheFirstProblem) {
    struct Case {
        std::string doc;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"[telemetry]\nservice_name = \" my-node_01 \"", {}},
        {"[telemetry]\nservice_name = \"\"", {}},
        {"[telemetry]\nservice_name = \"my.node\"\nqueue_size = 0",
         {"telemetry.service_name must contain only alphanumeric characters, dashes, and "
          "underscores"}},
        {"[telemetry]\nservice_name = \"n\xC3\xA9\"",
         {"telemetry.service_name must contain only alphanumeric characters, dashes, and "
          "underscores"}},
        {"[telemetry]\nendpoint = \"localhost:4317\"",
         {"telemetry.endpoint must use http:// or https:// scheme"}},
        {"[telemetry]\nendpoint = \"127.0.0.1:4317\"",
         {"telemetry.endpoint must be a valid URL (http:// or https://)"}},
        {"[telemetry.metrics]\nendpoint = \"ftp://x\"",
         {"telemetry.metrics.endpoint must use http:// or https:// scheme"}},
        {"[telemetry.headers]\n\" \" = \"x\"", {"telemetry.headers keys must not be empty"}},
        {"[telemetry.headers]\nx = \"\"", {}},
        {"[telemetry]\nexport_interval_secs = 0",
         {"telemetry.export_interval_secs must be at least 1"}},
        {"[telemetry]\nqueue_size = 0", {"telemetry.queue_size must be at least 1"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(findings(c.doc), c.expected) << c.doc;
}

TEST(ValidationDriverTest, LoggingAuditAndRuntime) {
    struct Case {
        std::string doc;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"[logging]\nevent_buffer_size = 40\nreplay_capacity = 100",
         {"logging.event_buffer_size must be between 50 and 100000, got 40",
          "logging.replay_capacity must not exceed logging.event_buffer_size"}},
        {"[logging.webhook]\nurl = \"https://h.example/events?x=1\"",
         {"logging.webhook.url must not include credentials, a query string, or a fragment"}},
        {"[logging.webhook]\nurl = \"https://u:p@h.example/events\"",
         {"logging.webhook.url must not include credentials, a query string, or a fragment"}},
        {"[logging.webhook]\nurl = \"ftp://h.example/\"",
         {"logging.webhook.url must use http:// or https:// scheme"}},
        {"[logging.webhook]\nenabled = true",
         {"logging.webhook.url is required when logging.webhook.enabled is true"}},
        {"[logging]\napplication_state_root = \"/etc/node-logs\"",
         {"logging.application_state_root must not target system directories; rejecting path at or "
          "below \"/etc\""}},
        {"[logging]\napplication_state_root = \"/var/../etc\"",
         {"logging.application_state_root must not contain directory traversal sequences"}},
        {"[logging]\napplication_state_root = \"/etcetera/x\"", {}},
        {"[logging]\napplication_state_root = \"/\"",
         {"logging.application_state_root must not be the filesystem root \"/\""}},
        {"[logging]\napplication_state_root = \"\"",
         {"logging.application_state_root must not be empty"}},
        {"[logging.audit]\nenabled = true\nlog_format = \"text\"\nmax_files = 0",
         {"logging.audit.log_path must be set when logging.audit.enabled is true",
          "logging.audit.log_format must be json_lines",
          "logging.audit.max_files must be at least 1"}},
        {"[runtime.kv_cache.disk]\nmode = \"auto\"\nbudget_mib = 10",
         {"runtime.kv_cache.disk.budget_mib is only valid when mode = \"fixed\""}},
        {"[runtime.kv_cache.disk]\nmode = \"fixed\"\nbudget_mib = 0",
         {"runtime.kv_cache.disk.budget_mib must be greater than zero"}},
        {"[runtime.kv_cache.disk]\nmode = \"fixed\"",
         {"runtime.kv_cache.disk.budget_mib is required when mode = \"fixed\""}},
        {"[runtime.kv_cache.disk]\nmode = \"fixed\"\nbudget_mib = 17592186044416\nminimum_free_mib "
         "= 10\n"
         "directory = \"rel\"",
         {"runtime.kv_cache.disk.minimum_free_mib must be at least 1024",
          "runtime.kv_cache.disk.budget_mib is too large to represent as bytes",
          "runtime.kv_cache.disk.directory must be an absolute path"}},
        {"[runtime]\ndrain_timeout_secs = 400\ndrain_timeout_max_secs = 300",
         {"runtime.drain_timeout_secs must not exceed runtime.drain_timeout_max_secs"}},
        {"[runtime]\ndrain_timeout_secs = 0\ndrain_timeout_max_secs = 0",
         {"runtime.drain_timeout_secs must be at least 1",
          "runtime.drain_timeout_max_secs must be at least 1"}},
        {"[runtime.native_runtime]\ncorvel_abi = \" \"\nselection = \"quantum\"",
         {"runtime.native_runtime override must set vuvi_version when corvel_abi is set",
          "runtime.native_runtime.corvel_abi must not be empty",
          "runtime.native_runtime.selection must be one of recommended, cpu, metal, cuda or "
          "cudaNN, rocm, vulkan, "
          "exact:<id>, or tarnet-<id>"}},
        {"[runtime.native_runtime]\nselection = \"cuda12\"", {}},
        {"[runtime.native_runtime]\nselection = \"exact: \"",
         {"runtime.native_runtime.selection must be one of recommended, cpu, metal, cuda or "
          "cudaNN, rocm, vulkan, "
          "exact:<id>, or tarnet-<id>"}},
        {"[runtime.activity]\nresume_debounce_secs = 301\nidle_after_secs = 29",
         {"runtime.activity.idle_after_secs must be between 30 and 86400, got 29",
          "runtime.activity.resume_debounce_secs must be between 0 and 300, got 301"}},
        {"[gpu]\nparallel = 0", {"gpu.parallel must be at least 1, got 0"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(findings(c.doc), c.expected) << c.doc;
}

TEST(ValidationDriverTest, WorldWritableStateRoot) {
    const support::testing::TempDir tmp("tarnet-state");
    const std::string dir = tmp.path().string();
    ::chmod(dir.c_str(), 0777);
    auto f = findings("[logging]\napplication_state_root = \"" + dir + "\"");
    EXPECT_EQ(
        f, std::vector<std::string>{
               "logging.application_state_root must not be world-writable; current mode is 0777"});
    ::chmod(dir.c_str(), 0700);
    EXPECT_TRUE(findings("[logging]\napplication_state_root = \"" + dir + "\"").empty());
}

TEST(ValidationDriverTest, ModelEntries) {
    struct Case {
        std::string doc;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"[[models]]\nmodel = \"org/m:Q4\"", {}},
        {"[[models]]\nmodel = \"m\"\nvariant = \"v\"", {"provider model options require provider"}},
        {"[[models]]\nmodel = \"m\"\nprovider = \" \"",
         {"models[0].provider must not be empty when set"}},
        {"[[models]]\nmodel = \"m\"\nprovider = \"p\"\n[models.hardware]\ndevice = \"x\"",
         {"provider models use their own options and request_defaults, not built-in runtime "
          "controls"}},
        {"[[models]]\nmodel = \"m\"\nprovider = \"p\"\n[models.source]\nlocal_dir = "
         "\"/x\"\nrevision = \"main\"",
         {"local_dir cannot be combined with remote source overrides"}},
        {"[[models]]\nmodel = \"m\"\nmmproj = \" \"\n[models.hardware]\nmmap = \"maybe\"",
         {"models[0].multimodal.mmproj must not be empty when set"}},
        {"[[models]]\nmodel = \"m\"\n[models.hardware]\nmmap = \"maybe\"",
         {"models[0].hardware.mmap must be one of: auto"}},
        {"[[models]]\nmodel = \"m\"\n[models.hardware]\ndevice = \"cuda:0\"",
         {"models[0].hardware.device must not be set when gpu.assignment = \"auto\""}},
        {"[gpu]\nassignment = \"pinned\"\n[[models]]\nmodel = \"m\"",
         {"models[0].hardware.device must be set to a non-empty value when gpu.assignment = "
          "\"pinned\""}},
        {"[gpu]\nassignment = \"pinned\"\n[defaults.hardware]\ndevice = "
         "\"cuda:0\"\n[[models]]\nmodel = \"m\"",
         {}},
        {"[gpu]\nassignment = \"pinned\"\n[[models]]\nmodel = \"m\"\n[models.hardware]\ndevice = "
         "\"AUTO\"",
         {"models[0].hardware.device must not be \"auto\" when gpu.assignment = \"pinned\""}},
        {"[[models]]\nmodel = \" \"\nvariant = \"v\"",
         {"models[0].model must not be empty", "provider model options require provider"}},
        {"[[models]]\nmodel = \"m\"\n[models.speculative]\ndraft_model = \"draft.gguf\"",
         {"models[0].speculative.draft_model must be a model identifier (e.g. "
          "\"Qwen/Qwen3-0.6B:Q4_K_M\"), not a "
          "bare file path; use the legacy `draft_model_path` key for local paths"}},
        {"[defaults.model_fit]\nkv_offload = \"yes\"",
         {"defaults.model_fit.kv_offload must be one of: auto"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(findings(c.doc), c.expected) << c.doc;
}

TEST(ValidationDriverTest, DuplicateEntries) {
    struct Case {
        std::string doc;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"[[models]]\nmodel = \"a\"\n[[models]]\nmodel = \"a\"",
         {"duplicate model entry: models[0] and models[1] both have model=\"a\" and default "
          "profile"}},
        {"[[models]]\nmodel = \"a\"\n[[models]]\nmodel = \" a \"",
         {"duplicate public served identity: models[0] and models[1] both publish \"a\"",
          "duplicate served model identity: models[0] and models[1] both resolve to \"a\""}},
        {"[[models]]\nmodel = \"a\"\n[models.advanced.server]\nalias = \"x\"\n"
         "[[models]]\nmodel = \"b\"\n[models.advanced.server]\nalias = \" x \"",
         {"duplicate served model identity: models[0] and models[1] both resolve to \"x\""}},
        {"[[models]]\nmodel = \"a\"\n[[models]]\nmodel = \"a\"\n[[models]]\nmodel = \"a\"",
         {"duplicate model entry: models[0] and models[1] both have model=\"a\" and default "
          "profile",
          "duplicate model entry: models[0] and models[2] both have model=\"a\" and default "
          "profile",
          "duplicate model entry: models[1] and models[2] both have model=\"a\" and default "
          "profile"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(findings(c.doc), c.expected) << c.doc;
}

TEST(ValidationDriverTest, WiringFindings) {
    auto c = structural(
        "[defaults.multimodal]\nembeddings = \"\"\n[defaults.model_fit]\nkeep_tokens = "
        "0\ncontext_shift = \"AUTO\"\n"
        "[[models]]\nmodel = \"m\"\n[models.throughput]\npoll = "
        "true\n[models.model_fit]\nkeep_tokens = 5\n"
        "context_shift = true\n[models.hardware]\nsplit_mode = \"row\"\n");
    auto ds = validate::validate_config_diagnostics(c);
    ASSERT_EQ(ds.size(), 5u) << diagnostic::legacy_validation_error_text(ds);
    // The section check refuses the defaults' keep_tokens of 0; the wiring rows do not report it.
    EXPECT_EQ(ds[0].message, "defaults.model_fit.keep_tokens must be between 1 and 1000000, got 0");
    ds.erase(ds.begin());
    EXPECT_EQ(ds[0].message,
              "model_fit.keep_tokens is set, but this value fails downstream today: Any positive "
              "value fails at model load");
    EXPECT_EQ(ds[0].help,
              "remove model_fit.keep_tokens until PR2 wires this field, or it will fail at model "
              "load/resolution");
    EXPECT_EQ(ds[0].path->render(), "models[0].model_fit.keep_tokens");
    EXPECT_EQ(ds[0].canonical_path->render(), "models.<model-ref>.model_fit.keep_tokens");
    EXPECT_EQ(ds[1].message,
              "model_fit.context_shift is set, but this value fails downstream today: auto/false "
              "pass resolution; explicit true fails at model load");
    EXPECT_EQ(ds[2].message,
              "hardware.split_mode is not supported: Single-node resolution propagates it; "
              "multi-node stage constructors replace it with the auto default");
    EXPECT_EQ(ds[2].code, ConfigDiagnosticCode::UnsupportedField);
    EXPECT_EQ(ds[3].message,
              "throughput.poll is not supported by tarnet config: Polling policy is not exposed by "
              "the embedded native "
              "runtime.");
    EXPECT_EQ(ds[3].help,
              "remove throughput.poll from config.toml; Polling policy is not exposed by the "
              "embedded native runtime.");
    EXPECT_EQ(ds[3].code, ConfigDiagnosticCode::RejectedField);
    EXPECT_FALSE(ds[3].schema_source);
    auto defaults_only = validate::validate_config_diagnostics(
        structural("[defaults.throughput]\nnuma = \"isolate\"\n"));
    ASSERT_EQ(defaults_only.size(), 1u);
    EXPECT_EQ(defaults_only[0].path->render(), "defaults.throughput.numa");
    EXPECT_EQ(defaults_only[0].canonical_path->render(), "defaults.throughput.numa");
}

TEST(ValidationDriverTest, WiringFindingIsDroppedWhenAnEarlierFindingHasItsPath) {
    auto c = structural("[[models]]\nmodel = \"m\"\n[models.hardware]\nwarmup = \"soon\"\n");
    auto ds = messages(validate::validate_config_diagnostics(c));
    EXPECT_EQ(ds, std::vector<std::string>{"models[0].hardware.warmup must be one of: auto"});
    auto ok = messages(validate::validate_config_diagnostics(
        structural("[[models]]\nmodel = \"m\"\n[models.hardware]\nwarmup = true\n")));
    EXPECT_EQ(ok, std::vector<std::string>{
                      "hardware.warmup is not supported: No resolver or warmup-path reader"});
}

TEST(ValidationDriverTest, UnknownKeysAreWarningsOnly) {
    auto c = structural("zzz = 1\n");
    auto ds = validate::validate_config_diagnostics(c);
    ASSERT_EQ(ds.size(), 1u);
    EXPECT_EQ(ds[0].code, ConfigDiagnosticCode::UnknownField);
    EXPECT_EQ(ds[0].severity, ConfigDiagnosticSeverity::Warning);
    EXPECT_EQ(ds[0].message, "unknown top-level key 'zzz' is ignored");
    EXPECT_EQ(ds[0].help, "check for a typo, or remove the key");
    EXPECT_EQ(ds[0].path->render(), "zzz");
    EXPECT_TRUE(validate::validate_config(c));

    const std::string raw =
        "version = 2\nfoo = 1\n[[models]]\nmodel = \"m\"\nzeta = 1\nalpha = 2\n";
    auto with_raw = structural(raw);
    auto all = validate::validate_config_diagnostics_with_plugin_schemas(with_raw, raw);
    EXPECT_EQ(messages(all),
              (std::vector<std::string>{"unsupported config version 2; expected version = 1",
                                        "unknown top-level key 'foo' is ignored",
                                        "unknown field 'alpha' in model row 0 is ignored",
                                        "unknown field 'zeta' in model row 0 is ignored"}));
    EXPECT_EQ(all[2].path->render(), "models[0].alpha");
    auto joined = validate::validate_config_with_plugin_schemas(with_raw, raw);
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error(), diagnostic::legacy_validation_error_text(all));
    EXPECT_TRUE(unknown_fields::unknown_model_row_field_diagnostics(std::nullopt).empty());
    EXPECT_TRUE(unknown_fields::unknown_model_row_field_diagnostics("not toml [").empty());
    EXPECT_TRUE(unknown_fields::unknown_model_row_field_diagnostics("models = 1").empty());
}

TEST(ValidationDriverTest, DiagnosticJson) {
    auto c = structural("zzz = 1\n");
    auto ds = validate::validate_config_diagnostics(c);
    ASSERT_EQ(ds.size(), 1u);
    json_text::Writer w;
    diagnostic::write_json(w, ds[0]);
    EXPECT_EQ(
        w.str(),
        R"({"code":"unknown_field","severity":"warning","source":"validation","schema_source":null,)"
        R"("path":{"segments":[{"kind":"field","name":"zzz"}]},"canonical_path":null,)"
        R"("message":"unknown top-level key 'zzz' is ignored","help":"check for a typo, or remove the key"})");
}

}  // namespace
