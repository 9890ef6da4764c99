// The thinking probe: summaries of scripted renders, the status line, and the probe of the tiny
// fixture model's template.
#include "generation/test_support.hpp"
#include "scheduler_test_support.hpp"

#include <corvel_serving/thinking_probe.hpp>

#include <support/digest.hpp>

#include <fstream>
#include <map>
#include <sstream>

namespace {

namespace tp = corvel_serving::thinking_probe;
namespace svc = corvel_serving::frontend::services;
using corvel_inference_api::common::ReasoningEffort;
using corvel_inference_api::thinking::ThinkingToggle;

// Answers each case with a prompt chosen by what the options ask for.
class ScriptedRenderer final : public tp::ChatTemplateProbeRenderer {
  public:
    // Prompt per (enable_thinking, kwargs) seen; a missing entry is a render failure.
    std::function<std::expected<std::string, std::string>(const tp::ChatTemplateJsonOptions&)>
        prompt;
    std::string metadata = "{}";
    std::expected<corvel_runtime::native::ChatTemplateJsonResult, std::string> render(
        std::string_view messages, const tp::ChatTemplateJsonOptions& o) override {
        EXPECT_EQ(messages, R"([{"role":"user","content":"Answer 2 + 2."}])");
        auto p = prompt(o);
        if (!p) return std::unexpected(p.error());
        return corvel_runtime::native::ChatTemplateJsonResult{*p, metadata};
    }
};

std::vector<std::pair<tp::ProbeCase, tp::ProbeRender>> renders(
    std::initializer_list<std::pair<std::string_view, std::optional<std::string>>> by_label) {
    std::vector<std::pair<tp::ProbeCase, tp::ProbeRender>> out;
    std::map<std::string_view, std::optional<std::string>> m(by_label.begin(), by_label.end());
    for (auto& c : tp::probe_cases()) {
        tp::ProbeRender r;
        if (auto it = m.find(c.label); it != m.end() && it->second)
            r.result = tp::ProbeSuccess{*it->second, std::nullopt};
        else
            r.result = std::unexpected(std::string("boom"));
        out.emplace_back(c, std::move(r));
    }
    return out;
}

TEST(ThinkingProbe, SummaryTable) {
    using E = ReasoningEffort;
    struct Case {
        const char* what;
        std::vector<std::pair<tp::ProbeCase, tp::ProbeRender>> renders;
        ThinkingToggle toggle;
        std::vector<E> efforts;
    } cases[] = {
        {"switch ignored",
         renders({{"default", "a"}, {"off", "a"}, {"on", "a"}, {"high", "a"}}),
         ThinkingToggle::NotObserved,
         {}},
        {"switch and efforts",
         renders({{"default", "a"},
                  {"off", "b"},
                  {"on", "a"},
                  {"none", "b"},
                  {"low", "c"},
                  {"medium", "a"},
                  {"max", "d"}}),
         ThinkingToggle::Observed,
         {E::None, E::Low, E::Max}},  // failed and same-as-on efforts left out
        {"on failed",
         renders({{"default", "a"}, {"off", "b"}, {"low", "c"}}),
         ThinkingToggle::Unknown,
         {}},
        {"off failed", renders({{"on", "a"}, {"low", "c"}}), ThinkingToggle::Unknown, {E::Low}},
    };
    for (const auto& c : cases) {
        const auto controls = tp::summarize_controls(c.renders);
        EXPECT_EQ(controls.toggle, c.toggle) << c.what;
        EXPECT_EQ(controls.efforts, c.efforts) << c.what;
    }
    const auto empty = tp::summarize_controls({});
    EXPECT_EQ(empty.toggle, ThinkingToggle::Unknown);
    EXPECT_FALSE(empty.reasoning_parser.has_value());
}

TEST(ThinkingProbe, MetadataFingerprintAndStatusLine) {
    ScriptedRenderer r;
    r.prompt = [](const tp::ChatTemplateJsonOptions& o) -> std::expected<std::string, std::string> {
        if (o.enable_thinking == false) return std::string("plain");
        return std::string("thinking");
    };
    const tp::ThinkingProbeInputs inputs{nullptr, "m1", "corvel-abi-0.1.79", std::nullopt};
    for (const auto& [meta, expected] : std::vector<std::pair<std::string, std::optional<bool>>>{
             {R"({"supports_thinking":true})", true},
             {R"({"supports_thinking":false})", false},
             {R"({"supports_thinking":"yes"})", std::nullopt},
             {R"({"supports_thinking":1})", std::nullopt},
             {"not json", std::nullopt}}) {
        r.metadata = meta;
        EXPECT_EQ(tp::run_thinking_probe(r, inputs).controls.reasoning_parser, expected) << meta;
    }
    EXPECT_EQ(inputs.fingerprint().template_id, "embedded");
    const tp::ThinkingProbeInputs custom{nullptr, "m1", "r", std::string("{{ x }}")};
    EXPECT_EQ(custom.fingerprint().template_id, "sha256:" + support::sha256_hex("{{ x }}"));

    r.prompt = [](const tp::ChatTemplateJsonOptions& o) -> std::expected<std::string, std::string> {
        if (o.enable_thinking == false) return std::unexpected(std::string("no switch here"));
        return std::string("thinking");
    };
    r.metadata = "{}";
    const auto report = tp::run_thinking_probe(r, inputs);
    const auto line = tp::probe_status_line(report);
    const auto digest = support::sha256_hex("thinking").substr(0, 12);
    EXPECT_TRUE(
        line.starts_with("corvel thinking probe: model_id=m1 template=embedded "
                         "renderer=corvel-abi-0.1.79 toggle=Unknown reasoning_parser=None "
                         "efforts=[] cases: default:error(no switch here) "
                         "off:error(no switch here) on:"
                         + digest + " none:error(no switch here) minimal:" + digest))
        << line;
}

TEST(ThinkingProbe, FixtureModelTemplate) {
    scheduler_test::load_standin();
    auto model = scheduler_test::open_model(1, 256);
    svc::SharedRuntime runtime(svc::RuntimeState(std::move(model), {}));
    const tp::ThinkingProbeInputs inputs{nullptr, "tiny", tp::native_renderer_name(), std::nullopt};
    const auto report = tp::probe_loaded_model(runtime, inputs);
    ASSERT_EQ(report.renders.size(), 10u);
    for (const auto& [c, r] : report.renders)
        EXPECT_TRUE(r.result.has_value()) << c.label;
    // The fixture template writes an empty thinking block when thinking is off.
    EXPECT_EQ(report.controls.toggle, ThinkingToggle::Observed);
    EXPECT_FALSE(report.controls.reasoning_parser.has_value());
    EXPECT_EQ(report.fingerprint.renderer, "corvel-abi-0.1.79");
}

}  // namespace
