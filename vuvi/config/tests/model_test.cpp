#include <gtest/gtest.h>

#include "tarnet_config/model.hpp"
#include "tarnet_config/toml_io.hpp"

namespace {

using namespace tarnet_config;
using model::VuviConfig;
using toml_value::Table;
using toml_value::Value;

VuviConfig read_ok(std::string_view text) {
    auto c = VuviConfig::from_toml_text(text);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
    return c ? *c : VuviConfig{};
}

std::string write_toml(const VuviConfig& c) {
    auto t = toml_io::write_document(c.to_toml_table());
    EXPECT_TRUE(t.has_value());
    return t ? *t : std::string();
}

TEST(ConfigRecordTest, EmptyDocumentReadsAsDefaults) {
    VuviConfig c = read_ok("");
    EXPECT_EQ(c, VuviConfig{});
    EXPECT_FALSE(c.version);
    EXPECT_FALSE(c.defaults);
    EXPECT_TRUE(c.models.empty());
    EXPECT_TRUE(c.plugins.empty());
    EXPECT_TRUE(c.extra.empty());
    std::string json = c.to_json_compact();
    EXPECT_TRUE(json.starts_with("{\"version\":null,\"gpu\":")) << json;
    EXPECT_NE(json.find("\"defaults\":null,\"runtime\":"), std::string::npos);
    EXPECT_TRUE(json.ends_with("\"models\":[],\"plugin\":[]}")) << json;
    EXPECT_NE(
        json.find(R"("telemetry":{"enabled":null,"service_name":null,"endpoint":null,"headers":{},)"
                  R"("export_interval_secs":null,"queue_size":null,"prompt_shape_metrics":false,)"
                  R"("metrics":{"endpoint":null}},"analytics":{"enabled":null})"),
        std::string::npos)
        << json;
}

TEST(ConfigRecordTest, ReaderErrorsNameTheExpectedShape) {
    struct Case {
        std::string doc;
        std::string message;  // the reader's own message, after the key path
    };
    const Case cases[] = {
        {"version = -1", "version: invalid value: integer `-1`, expected u32"},
        {"version = 4294967296", "version: invalid value: integer `4294967296`, expected u32"},
        {"version = \"1\"", "version: invalid type: string \"1\", expected u32"},
        {"telemetry = \"on\"",
         "telemetry: invalid type: string \"on\", expected struct TelemetryConfig"},
        {"analytics = 5", "analytics: invalid type: integer `5`, expected struct AnalyticsConfig"},
        {"gpu = 5", "gpu: invalid type: integer `5`, expected struct GpuConfig"},
        {"[telemetry]\nmetrics = 1",
         "telemetry.metrics: invalid type: integer `1`, expected struct TelemetryMetricsConfig"},
        {"[telemetry]\nexport_interval_secs = -3",
         "telemetry.export_interval_secs: invalid value: integer `-3`, expected u64"},
        {"[telemetry]\nprompt_shape_metrics = 1",
         "telemetry.prompt_shape_metrics: invalid type: integer `1`, expected a boolean"},
        {"models = {}", "models: invalid type: map, expected a sequence"},
        {"plugin = 3", "plugin: invalid type: integer `3`, expected a sequence"},
        {"[updates]\ncheck = \"true\"",
         "updates.check: invalid type: string \"true\", expected a boolean"},
        {"updates = \"x\"", "updates: invalid type: string \"x\", expected struct UpdatesConfig"},
        {"[owner_control]\nbind = 7000",
         "owner_control.bind: invalid type: integer `7000`, expected socket address"},
        {"[owner_control]\nbind = \"localhost:7000\"",
         "owner_control.bind: invalid socket address syntax"},
        {"[owner_control]\nbind = \"127.0.0.1\"",
         "owner_control.bind: invalid socket address syntax"},
        {"[owner_control]\nbind = \"127.0.0.1:65536\"",
         "owner_control.bind: invalid socket address syntax"},
        {"owner_control = \"x\"",
         "owner_control: invalid type: string \"x\", expected struct OwnerControlConfig"},
        {"[vuvi_requirements]\nmin_protocol_version = -1",
         "vuvi_requirements.min_protocol_version: invalid value: integer `-1`, expected u32"},
        {"[vuvi_requirements]\nmax_protocol_version = 4294967296",
         "vuvi_requirements.max_protocol_version: invalid value: integer `4294967296`, expected "
         "u32"},
        {"[vuvi_requirements]\nrelease_signer_keys = [\"a\", 1]",
         "vuvi_requirements.release_signer_keys: invalid type: integer `1`, expected a string"},
        {"vuvi_requirements = true",
         "vuvi_requirements: invalid type: boolean `true`, expected struct VuviRequirementsConfig"},
        {"[defaults.hardware]\nmmap = 1",
         "defaults.hardware.mmap: data did not match any variant of untagged enum BoolOrAuto"},
        {"[defaults.throughput]\npoll = 1.5",
         "defaults.throughput.poll: data did not match any variant of untagged enum BoolOrString"},
        {"[defaults.hardware]\ngpu_layers = 2.0",
         "defaults.hardware.gpu_layers: data did not match any variant of untagged enum "
         "IntegerOrString"},
        {"[defaults.request_defaults]\nstop = [\"a\", 1]",
         "defaults.request_defaults.stop: data did not match any variant of untagged enum "
         "StringOrStringList"},
        {"[defaults.request_defaults]\nadaptive = { enabled = true }",
         "defaults.request_defaults.adaptive: unknown field `enabled`, there are no fields"},
        {"[defaults.request_defaults]\nadaptive = true",
         "defaults.request_defaults.adaptive: invalid type: boolean `true`, expected struct "
         "ReservedObjectConfig"},
        {"[[models]]\nmodel = \"m\"\n[models.hardware]\nmmap = 2",
         "models[0].hardware.mmap: data did not match any variant of untagged enum BoolOrAuto"},
    };
    for (const auto& c : cases) {
        auto r = VuviConfig::from_toml_text(c.doc);
        ASSERT_FALSE(r.has_value()) << c.doc;
        EXPECT_TRUE(r.error().starts_with("TOML parse error at line ")) << r.error();
        EXPECT_NE(r.error().find(c.message), std::string::npos)
            << "doc: " << c.doc << "\nerror: " << r.error();
    }
}

TEST(ConfigRecordTest, SocketAddressesUseTheStandardSyntax) {
    struct Case {
        std::string text;
        std::string written;  // empty: refused
    };
    const Case cases[] = {
        {"127.0.0.1:7000", "127.0.0.1:7000"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {"[0:0::1]:9000", "[::1]:9000"},
        // A numeric IPv6 zone is part of the address and survives a save.
        {"[fe80::1%2]:9000", "[fe80::1%2]:9000"},
        {"[fe80::1%0]:9000", "[fe80::1]:9000"},
        {"[fe80::1%eth0]:9000", ""},
        {"[fe80::1%]:9000", ""},
        {"[fe80::1%4294967296]:9000", ""},
        {"10.0.0.1%2:9000", ""},
        {"localhost:7000", ""},
        {"[::1]7000", ""},
        {"::1:7000", ""},
    };
    for (const auto& c : cases) {
        auto a = model::SocketAddr::parse(c.text);
        if (c.written.empty()) {
            EXPECT_FALSE(a) << c.text;
            continue;
        }
        ASSERT_TRUE(a) << c.text;
        EXPECT_EQ(a->to_string(), c.written) << c.text;
        EXPECT_EQ(model::SocketAddr::parse(a->to_string()), a) << c.text;
    }
    EXPECT_NE(model::SocketAddr::parse("[fe80::1%2]:1"), model::SocketAddr::parse("[fe80::1%3]:1"));
}

TEST(ConfigRecordTest, TextErrorsPointAtTheOffendingValue) {
    auto r = VuviConfig::from_toml_text("# comment\n[telemetry]\nqueue_size = -1\n");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("TOML parse error at line 3, column 14\n")) << r.error();
    EXPECT_NE(r.error().find("3 | queue_size = -1\n  |              ^\n"), std::string::npos)
        << r.error();
    auto syntax = VuviConfig::from_toml_text("a = 1\na = 2\n");
    ASSERT_FALSE(syntax);
    EXPECT_TRUE(syntax.error().starts_with("TOML parse error at line 2")) << syntax.error();
}

TEST(ConfigRecordTest, TreeErrorsCarryTheKeyPathOnALineOfTheirOwn) {
    auto doc = toml_io::parse_document("[telemetry]\nqueue_size = \"x\"\n");
    ASSERT_TRUE(doc);
    auto r = VuviConfig::from_toml_value(*doc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render_tree(),
              "invalid type: string \"x\", expected u64\nin `telemetry.queue_size`");
}

TEST(ConfigRecordTest, FlexibleValuesKeepTheirKindAndRoundTrip) {
    using model::BoolOrAuto;
    using model::IntegerOrString;
    using model::StringOrStringList;
    // Each text is read inside a defaults section, written back and read again.
    const std::string docs[] = {
        "[defaults.hardware]\nmmap = \"AUTO\"\n",
        "[defaults.hardware]\nmmap = true\n",
        "[defaults.hardware]\ngpu_layers = -1\n",
        "[defaults.hardware]\ngpu_layers = \"42\"\n",
        "[defaults.request_defaults]\nstop = []\n",
        "[defaults.request_defaults]\nstop = [\"x\"]\n",
        "[defaults.request_defaults]\nstop = \"a,b\"\n",
        "[defaults.request_defaults]\nadaptive = {}\n",
        "[defaults.throughput]\npoll = \"50\"\n",
    };
    for (const auto& d : docs) {
        VuviConfig c = read_ok(d);
        std::string written = write_toml(c);
        if (d.find("adaptive") == std::string::npos) {
            // The value line comes back under its table (hardware also writes its two lists).
            EXPECT_NE(written.find(d.substr(d.find('\n'))), std::string::npos) << written;
        } else {
            EXPECT_NE(written.find("[defaults.request_defaults.adaptive]\n"), std::string::npos)
                << written;
        }
        VuviConfig again = read_ok(written);
        EXPECT_EQ(again, c) << d;
    }
    auto v = IntegerOrString::read(Value(std::int64_t{42}));
    ASSERT_TRUE(v);
    EXPECT_NE(*v, *IntegerOrString::read(Value(std::string("42"))));
    auto one = StringOrStringList::read(Value(toml_value::Array{Value(std::string("a"))}));
    ASSERT_TRUE(one);
    EXPECT_NE(*one, *StringOrStringList::read(Value(std::string("a"))));
    EXPECT_EQ(one->debug(), "List([\"a\"])");
    EXPECT_EQ(BoolOrAuto::read(Value(std::string("TRUE")))->debug(), "String(\"TRUE\")");
    EXPECT_FALSE(BoolOrAuto::read(Value(std::int64_t{0})));
    EXPECT_FALSE(IntegerOrString::read(Value(std::uint64_t{9223372036854775808ull})));
}

TEST(ConfigRecordTest, UnknownSectionKeysAreDroppedUnknownRootKeysRetained) {
    VuviConfig c = read_ok(
        "plain = 1\nplugins = [{ name = \"x\" }]\n[telemetry]\nbogus = 3\nqueue_size = 5\n"
        "[telemetry.metrics]\nother = true\n[vuvi_requirements]\nport = 1\n[owner_control]\nport = "
        "9\n"
        "[zz]\nwhen = 1979-05-27T07:32:00Z\n");
    EXPECT_EQ(c.telemetry.queue_size, 5u);
    ASSERT_EQ(c.extra.size(), 3u);
    EXPECT_TRUE(c.extra.contains("plugins"));
    EXPECT_TRUE(c.plugins.empty());
    std::string text = write_toml(c);
    EXPECT_EQ(text.find("bogus"), std::string::npos);
    EXPECT_EQ(text.find("other"), std::string::npos);
    EXPECT_EQ(text.find("\nport = "), std::string::npos);
    // Plain retained values come before the first table header; tables and arrays of tables
    // come after the known sections.
    EXPECT_LT(text.find("plain = 1"), text.find("[gpu]"));
    EXPECT_LT(text.find("plugin = []"), text.find("[[plugins]]"));
    EXPECT_LT(text.find("[[plugins]]"), text.find("[zz]"));
    EXPECT_NE(text.find("when = 1979-05-27T07:32:00Z"), std::string::npos) << text;
    EXPECT_EQ(read_ok(text), c);
}

TEST(ConfigRecordTest, JsonFormsOrderRetainedKeys) {
    VuviConfig c = read_ok("aaa = 1\n");
    std::string compact = c.to_json_compact();
    EXPECT_TRUE(compact.ends_with("\"plugin\":[],\"aaa\":1}")) << compact;
    json_text::Writer w;
    json_text::write_value(w, c.to_json_value(), false);
    std::string tree = w.take();
    EXPECT_TRUE(tree.starts_with("{\"aaa\":1,\"analytics\":")) << tree;
}

TEST(ConfigRecordTest, DateTimesSurviveTomlAndJson) {
    VuviConfig c = read_ok("stamp = 1979-05-27T07:32:00Z\nday = 1979-05-27\n");
    Value tree = c.to_json_value();
    auto back = VuviConfig::from_json_value(tree);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->extra, c.extra);
    EXPECT_TRUE(back->extra.at("stamp").is_datetime());
    EXPECT_NE(c.to_json_compact().find(R"("day":{"$__toml_private_datetime":"1979-05-27"})"),
              std::string::npos);
}

TEST(ConfigRecordTest, JsonReaderRules) {
    auto root = [](Table t) { return Value(std::move(t)); };
    struct Case {
        Table input;
        std::string error;  // empty: reads
    };
    std::vector<Case> cases;
    cases.push_back({{{"defaults", Value()}, {"version", Value()}}, ""});
    cases.push_back({{{"models", Value()}}, "invalid type: null, expected a sequence"});
    cases.push_back({{{"gpu", Value()}}, "invalid type: null, expected struct GpuConfig"});
    cases.push_back({{{"unknown", Value()}}, "invalid type: null, expected any valid TOML value"});
    cases.push_back(
        {{{"big", Value(std::uint64_t{9223372036854775808ull})}}, "u64 value was too large"});
    cases.push_back({{{"telemetry", Value(Table{{"prompt_shape_metrics", Value()}})}},
                     "invalid type: null, expected a boolean"});
    cases.push_back({{{"telemetry", Value(Table{{"headers", Value()}})}},
                     "invalid type: null, expected a map"});
    cases.push_back({{{"telemetry", Value(Table{{"enabled", Value()}})}}, ""});
    cases.push_back({{{"vuvi_requirements", Value(Table{{"release_signer_keys", Value()}})}},
                     "invalid type: null, expected a sequence"});
    cases.push_back({{{"gpu", Value(Table{})}, {"gpu", Value(Table{})}}, "duplicate field `gpu`"});
    cases.push_back(
        {{{"owner_control", Value(toml_value::Array{Value(std::string("[::1]:9000")), Value()})}},
         ""});
    cases.push_back({{{"owner_control", Value(toml_value::Array{Value(), Value(), Value()})}},
                     "invalid length 3, expected fewer elements in array"});
    cases.push_back({{{"updates", Value(toml_value::Array{Value(true), Value(false)})}},
                     "invalid length 2, expected fewer elements in array"});
    for (const auto& c : cases) {
        auto r = VuviConfig::from_json_value(root(c.input));
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().message;
        } else {
            ASSERT_FALSE(r) << c.error;
            EXPECT_EQ(r.error().message, c.error);
        }
    }
    auto arr = VuviConfig::from_json_value(Value(toml_value::Array{}));
    ASSERT_FALSE(arr);
    EXPECT_EQ(arr.error().message, "invalid type: sequence, expected struct RawVuviConfig");
    auto str = VuviConfig::from_json_value(Value(std::string("x")));
    ASSERT_FALSE(str);
    EXPECT_EQ(str.error().message, "invalid type: string \"x\", expected struct RawVuviConfig");
}

TEST(ConfigRecordTest, SectionsWriteInDeclarationOrderWithSortedHeaders) {
    VuviConfig c = read_ok(
        "version = 1\n[telemetry.headers]\nz = \"1\"\na = \"2\"\n[owner_control]\nbind = "
        "\"[0:0::1]:9000\"\n"
        "[updates]\ncheck = true\n[analytics]\nenabled = false\n");
    std::string text = write_toml(c);
    EXPECT_TRUE(text.starts_with("version = 1\n")) << text;
    EXPECT_NE(text.find("[owner_control]\nbind = \"[::1]:9000\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[telemetry.headers]\na = \"2\"\nz = \"1\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[analytics]\nenabled = false\n"), std::string::npos);
    EXPECT_NE(text.find("[updates]\ncheck = true\n"), std::string::npos);
    std::string json = c.to_json_compact();
    EXPECT_NE(json.find(R"("headers":{"a":"2","z":"1"})"), std::string::npos);
    EXPECT_NE(json.find(R"("owner_control":{"bind":"[::1]:9000","advertise_addr":null})"),
              std::string::npos);
}

TEST(ConfigRecordTest, ModelsDefaultsAndPluginsReadIntoTheirRecords) {
    const std::string doc =
        "ctx_size = 1\n"
        "[defaults]\nctx_size = 4096\ngpu_id = \"cuda:0\"\n[defaults.model_fit]\nbatch = 512\n"
        "[[models]]\nmodel = \"org/m:Q4\"\nctx_size = 8192\nfrobnicate = "
        "1\n[models.hardware]\ndevice = \"cuda:1\"\n"
        "[models.advanced.server]\nalias = \"m\"\n"
        "[[plugin]]\nname = \"p\"\nextra = { a = [1, 2] }\n";
    VuviConfig c = read_ok(doc);
    ASSERT_TRUE(c.defaults);
    // Legacy flat keys of [defaults] move into their sections.
    ASSERT_TRUE(c.defaults->model_fit);
    EXPECT_EQ(c.defaults->model_fit->ctx_size, 4096u);
    EXPECT_EQ(c.defaults->model_fit->batch, 512u);
    ASSERT_TRUE(c.defaults->hardware);
    EXPECT_EQ(c.defaults->hardware->device, "cuda:0");
    ASSERT_EQ(c.models.size(), 1u);
    EXPECT_EQ(c.models[0].model, "org/m:Q4");
    EXPECT_EQ(c.models[0].ctx_size, 8192u);
    ASSERT_TRUE(c.models[0].hardware);
    EXPECT_EQ(c.models[0].hardware->device, "cuda:1");
    EXPECT_EQ(c.models[0].gpu_id, "cuda:1");
    EXPECT_FALSE(c.models[0].gpu_id_from_legacy_shim);
    ASSERT_EQ(c.plugins.size(), 1u);
    EXPECT_EQ(c.plugins[0].name, "p");
    EXPECT_TRUE(c.plugins[0].settings.empty()) << "unknown plugin keys are skipped";
    std::string text = write_toml(c);
    EXPECT_NE(text.find("[defaults.model_fit]\nctx_size = 4096\nbatch = 512\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("[[models]]\nmodel = \"org/m:Q4\"\nctx_size = 8192\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("frobnicate"), std::string::npos) << "unknown row keys are not kept";
    EXPECT_NE(text.find("[models.hardware]\ndevice = \"cuda:1\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[models.advanced.server]\nalias = \"m\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[[plugin]]\nname = \"p\"\n"), std::string::npos) << text;
    EXPECT_EQ(read_ok(text), c);
}

TEST(ConfigRecordTest, ModelSectionsRefuseKeysTheyDoNotDefine) {
    const std::string cases[] = {
        "[defaults.hardware]\nnot_a_key = 1\n",
        "[[models]]\nmodel = \"m\"\n[models.model_fit]\nctx = 1\n",
        "[defaults.model_fit.prefix_cache]\nmax = 1\n",
    };
    for (const auto& c : cases) {
        auto r = VuviConfig::from_toml_text(c);
        ASSERT_FALSE(r) << c;
        EXPECT_NE(r.error().find("unknown field `"), std::string::npos) << r.error();
    }
    // The defaults table itself skips keys it does not define.
    auto lenient = VuviConfig::from_toml_text("[defaults]\nnot_a_section = 1\n");
    ASSERT_TRUE(lenient) << lenient.error();
    EXPECT_EQ(*lenient->defaults, model::ModelConfigDefaults{});
    auto missing = VuviConfig::from_toml_text("[[models]]\nprovider = \"p\"\n");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("missing field `model`"), std::string::npos) << missing.error();
}

TEST(ConfigRecordTest, CopiesShareNothing) {
    VuviConfig a = read_ok("[[models]]\nmodel = \"m\"\n[models.hardware]\ndevice = \"x\"\n");
    a.source_directory = "/tmp/x";
    VuviConfig b = a;
    EXPECT_EQ(b.source_directory, a.source_directory);
    b.models[0].hardware->device = "y";
    EXPECT_EQ(a.models[0].hardware->device, "x");
}

TEST(ConfigRecordTest, UpdatesOverrideDecides) {
    struct Case {
        std::optional<bool> check, override_;
        bool expected;
    };
    const Case cases[] = {{false, std::nullopt, false},
                          {false, true, true},
                          {std::nullopt, false, false},
                          {std::nullopt, std::nullopt, true},
                          {true, false, false}};
    for (const auto& c : cases) {
        model::UpdatesConfig u{c.check, c.override_};
        EXPECT_EQ(u.should_check(), c.expected);
    }
}

TEST(ConfigRecordTest, TelemetryDebugLeavesHeaderValuesOut) {
    model::TelemetryConfig t;
    t.headers["authorization"] = "Bearer secret-token";
    std::string d = t.debug();
    EXPECT_NE(d.find("authorization"), std::string::npos);
    EXPECT_EQ(d.find("secret-token"), std::string::npos);
}

}  // namespace

namespace {

TEST(ConfigJsonTextTest, CompactJsonReadsBackToTheSameRecord) {
    VuviConfig c = read_ok(
        "version = 1\nstamp = 1979-05-27T07:32:00Z\n[telemetry.headers]\nb = \"1\"\n"
        "[owner_control]\nbind = \"127.0.0.1:7447\"\n[defaults.hardware]\ngpu_layers = -1\n"
        "[[models]]\nmodel = \"org/m:Q4\"\n[models.hardware]\ndevice = \"0\"\n");
    auto back = VuviConfig::from_json_text(c.to_json_compact());
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c);
    // A row's request defaults pass through a free TOML value first, which has no null: the
    // compact text of a row with request defaults (unset keys as null) does not read back.
    VuviConfig with_defaults =
        read_ok("[[models]]\nmodel = \"m\"\n[models.request_defaults]\nstop = [\"x\"]\n");
    auto refused = VuviConfig::from_json_text(with_defaults.to_json_compact());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().render_tree(),
              "invalid type: unit value, expected any valid TOML value\n"
              "in `models[0].request_defaults.adaptive`");
    std::string tree = support::json::to_string(c.to_support_json());
    EXPECT_TRUE(tree.starts_with("{\"analytics\":{\"enabled\":null},\"defaults\":"))
        << tree.substr(0, 80);
    auto from_tree = VuviConfig::from_json_text(tree);
    ASSERT_TRUE(from_tree) << from_tree.error().message;
    EXPECT_EQ(from_tree->extra, c.extra);
}

TEST(ConfigJsonTextTest, JsonTextErrors) {
    struct Case {
        std::string json;
        std::string error;
    };
    const Case cases[] = {
        {R"({"gpu":{},"gpu":{}})", "duplicate field `gpu`"},
        {R"({"big":9223372036854775808})", "u64 value was too large"},
        {R"({"version":null,"defaults":null})", ""},
        {R"({"models":null})", "invalid type: null, expected a sequence"},
        {R"([1])", "invalid type: sequence, expected struct RawVuviConfig"},
        {R"({"telemetry":{"export_interval_secs":1.5}})",
         "invalid type: floating point `1.5`, expected u64"},
    };
    for (const auto& c : cases) {
        auto r = VuviConfig::from_json_text(c.json);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.json;
        } else {
            ASSERT_FALSE(r) << c.json;
            EXPECT_EQ(r.error().message, c.error) << c.json;
        }
    }
    EXPECT_FALSE(VuviConfig::from_json_text("{"));
}

}  // namespace

namespace {

TEST(ConfigDebugTextTest, RecordsListTheirFieldsInOrder) {
    tarnet_config::model::VuviRequirementsConfig r;
    r.min_node_version = "v1.2.3";
    r.release_signer_keys = {"k"};
    EXPECT_EQ(tarnet_config::model::debug(r),
              "VuviRequirementsConfig { require_signed_gossip: false, min_node_version: "
              "Some(\"v1.2.3\"), "
              "max_node_version: None, min_protocol_version: None, max_protocol_version: None, "
              "require_release_attestation: false, release_signer_keys: [\"k\"] }");
    tarnet_config::model::UpdatesConfig u{true, false};
    EXPECT_EQ(tarnet_config::model::debug(u),
              "UpdatesConfig { check: Some(true), check_override: Some(false) }");
    tarnet_config::model::OwnerControlConfig o;
    o.bind = tarnet_config::model::SocketAddr::parse("[::1]:9000");
    EXPECT_EQ(tarnet_config::model::debug(o),
              "OwnerControlConfig { bind: Some([::1]:9000), advertise_addr: None }");
    EXPECT_EQ(tarnet_config::model::debug(tarnet_config::model::ReservedObjectConfig{}),
              "ReservedObjectConfig");
}

}  // namespace

namespace {

TEST(TomlWriterTest, RetainedValuesOfEveryShapeSurviveAWriteAndRead) {
    const std::string docs[] = {
        "x = [[1, 2], [\"a\"]]\n",
        "x = [{ a = 1 }, 2]\n",
        "\"dotted.key\" = \"v\"\n",
        "\"caf\xC3\xA9\" = \"\\u0001\\t\\\"q\\\"\"\n",
        "[t]\n\"sp ace\" = 1.5\ninf_v = inf\nnan_v = nan\nbig = 1e300\nneg = -0.0\n",
        "[t.u.v]\nw = 1979-05-27T00:32:00.999999-07:00\nd = 1979-05-27\ntm = 07:32:00\nl = "
        "1979-05-27T07:32:00\n",
        "[[a.b]]\nc = 1\n[[a.b]]\nc = 2\n[a.b.d]\ne = []\n",
        "[outer]\n[[outer.rows]]\nk = { nested = { deep = true } }\n",
        "[e]\n",
    };
    for (const auto& d : docs) {
        VuviConfig c = read_ok(d);
        std::string written = write_toml(c);
        auto again = VuviConfig::from_toml_text(written);
        ASSERT_TRUE(again) << d << "\n--- written ---\n" << written << "\n" << again.error();
        ASSERT_EQ(again->extra.size(), c.extra.size()) << written;
        for (const auto& [k, v] : c.extra) {
            ASSERT_TRUE(again->extra.contains(k)) << k;
            const Value& w = again->extra.at(k);
            // NaN never equals itself; compare the written text of both instead.
            EXPECT_EQ(toml_io::write_inline(w).value_or("?"),
                      toml_io::write_inline(v).value_or("!"))
                << k << "\n"
                << written;
        }
    }
}

}  // namespace
