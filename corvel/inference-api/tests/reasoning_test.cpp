#include <string>

#include <gtest/gtest.h>

#include "corvel_inference_api/common/reasoning.hpp"
#include "corvel_inference_api/thinking.hpp"
#include "test_util.hpp"

namespace {
namespace json = support::json;
namespace common = corvel_inference_api::common;
using test_util::J;

// The flag the compatibility pass derives, as what it writes: true/false, or "none" when it
// keeps no opinion (and so changes nothing).
std::string compat_flag(const char* body_text) {
    json::Object body = J(body_text).as_object();
    json::Object before = body;
    auto changed = common::normalize_reasoning_compat_fields(body);
    if (!changed) {
        EXPECT_EQ(body, before) << "a failed pass must leave the body alone";
        return "error: " + changed.error().message;
    }
    if (!*changed) {
        EXPECT_EQ(body, before);
        return "none";
    }
    const json::Value written(body);
    return json::to_string(written["chat_template_kwargs"]["enable_thinking"]);
}

std::string template_flag(const char* request_text) {
    auto request = J(request_text);
    std::optional<common::ReasoningConfig> reasoning;
    std::optional<common::ReasoningEffort> effort;
    json::Object extra;
    for (const auto& [key, value] : request.as_object()) {
        if (key == "reasoning") {
            reasoning = common::ReasoningConfig::read_json(value).value();
        } else if (key == "reasoning_effort") {
            effort = common::read_reasoning_effort(value).value();
        } else {
            extra.insert_or_assign(key, value);
        }
    }
    auto r = common::normalize_reasoning_template_options(reasoning, effort, extra);
    if (!r) return "error: " + r.error().message;
    return r->thinking ? (*r->thinking ? "true" : "false") : "none";
}

TEST(Reasoning, EveryDialectFoldsIntoOneFlagInBothPasses) {
    struct Case {
        const char* body;
        const char* flag;
    };
    const Case cases[] = {
        {R"({"reasoning_effort":"none"})", "false"},
        {R"({"reasoning_effort":"max"})", "true"},
        {R"({"reasoning_effort":"xhigh"})", "true"},
        {R"({"reasoning":{"enabled":true,"max_tokens":0}})", "false"},
        {R"({"reasoning":{"max_tokens":2048}})", "true"},
        {R"({"reasoning":{}})", "none"},
        {R"({"reasoning":{"exclude":true}})", "none"},
        {R"({"reasoning":{"effort":"none","enabled":true}})", "false"},
        {R"({"reasoning":{"effort":"low"}})", "true"},
        {R"({"reasoning_effort":"low","enable_thinking":false})", "false"},
        {R"({"enable_thinking":true,"think_enabled":false})", "false"},
        {R"({"enable_thinking":null})", "none"},
        {R"({"thinking_budget":0})", "false"},
        {R"({"thinking_budget":512})", "none"},
        {R"({"reasoning_effort":"high","thinking_budget":0})", "false"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compat_flag(c.body), c.flag) << "compatibility pass: " << c.body;
        EXPECT_EQ(template_flag(c.body), c.flag) << "template pass: " << c.body;
    }
}

TEST(Reasoning, CompatibilityPassRefusals) {
    struct Case {
        const char* body;
        const char* error;
    };
    const Case cases[] = {
        {R"({"reasoning":[]})", "reasoning must be an object"},
        {R"({"reasoning":{"enabled":"yes"}})", "enabled must be a boolean"},
        {R"({"reasoning":{"effort":3}})", "effort must be a string"},
        {R"({"reasoning":{"effort":"High"}})",
         "reasoning.effort must be one of none, minimal, low, medium, high, xhigh, max"},
        {R"({"reasoning":{"max_tokens":-1}})", "max_tokens must be an integer"},
        {R"({"reasoning_effort":"High"})",
         "reasoning_effort must be one of none, minimal, low, medium, high, xhigh, max"},
        {R"({"reasoning_effort":1})", "reasoning_effort must be a string"},
        {R"({"use_thinking":"on"})", "use_thinking must be a boolean"},
        {R"({"thinking_budget":-1})", "thinking_budget must be an integer"},
        {R"({"thinking_budget":1.5})", "thinking_budget must be an integer"},
        {R"({"chat_template_kwargs":[]})", "chat_template_kwargs must be an object"},
        {R"({"chat_template_kwargs":{"enableThinking":1}})", "enableThinking must be a boolean"},
        {R"({"reasoning_effort":"high","chat_template_kwargs":null})",
         "chat_template_kwargs must be an object"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(compat_flag(c.body), std::string("error: ") + c.error) << c.body;
}

TEST(Reasoning, CompatibilityPassWritesOnlyWhenNoSwitchIsExplicit) {
    json::Object body = J(R"({"reasoning_effort":"high"})").as_object();
    EXPECT_TRUE(common::normalize_reasoning_compat_fields(body).value());
    EXPECT_EQ(json::to_string(json::Value(body)),
              R"({"chat_template_kwargs":{"enable_thinking":true},"reasoning_effort":"high"})");

    body = J(R"({"reasoning_effort":"high","chat_template_kwargs":{"enable_thinking":false}})")
               .as_object();
    EXPECT_FALSE(common::normalize_reasoning_compat_fields(body).value());

    body = J(R"({"chat_template_kwargs":null})").as_object();
    EXPECT_FALSE(common::normalize_reasoning_compat_fields(body).value());

    // The search for an explicit switch stops at the first boolean.
    body =
        J(R"({"chat_template_kwargs":{"enable_thinking":true,"think_enabled":"x"}})").as_object();
    EXPECT_FALSE(common::normalize_reasoning_compat_fields(body).value());
    auto strict = common::normalize_reasoning_template_options(std::nullopt, std::nullopt, body);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().message, "chat_template_kwargs.think_enabled must be a boolean");

    // An existing kwargs object keeps its other keys.
    body = J(R"({"reasoning_effort":"none","chat_template_kwargs":{"k":1}})").as_object();
    EXPECT_TRUE(common::normalize_reasoning_compat_fields(body).value());
    EXPECT_EQ(json::to_string(*body.find("chat_template_kwargs")),
              R"({"enable_thinking":false,"k":1})");
}

TEST(Reasoning, TemplatePassKeywordArguments) {
    auto extra = J(R"({"chat_template_kwargs":{"reasoning_effort":"max","custom":1}})").as_object();
    auto r = common::normalize_reasoning_template_options(std::nullopt,
                                                          common::ReasoningEffort::Low, extra);
    ASSERT_TRUE(r);
    EXPECT_EQ(json::to_string(json::Value(r->kwargs)), R"({"custom":1,"reasoning_effort":"max"})");
    EXPECT_EQ(r->thinking, true);

    extra = J(R"({"chat_template_kwargs":{"enable_thinking":null}})").as_object();
    EXPECT_EQ(common::normalize_reasoning_template_options(std::nullopt, std::nullopt, extra)
                  .error()
                  .message,
              "chat_template_kwargs.enable_thinking must be a boolean");
    extra = J(R"({"chat_template_kwargs":null})").as_object();
    EXPECT_EQ(common::normalize_reasoning_template_options(std::nullopt, std::nullopt, extra)
                  .error()
                  .message,
              "chat_template_kwargs must be an object");
    // Later aliases inside the kwargs win.
    extra =
        J(R"({"chat_template_kwargs":{"enable_thinking":true,"think_enabled":false}})").as_object();
    EXPECT_EQ(
        common::normalize_reasoning_template_options(std::nullopt, std::nullopt, extra)->thinking,
        false);
}

TEST(Reasoning, WireForms) {
    auto config =
        json::from_str(R"({"effort":"low","zz":[1]})", common::ReasoningConfig::read_json);
    ASSERT_TRUE(config);
    std::string out;
    json::Writer w(out);
    config->write_json(w);
    EXPECT_EQ(out, R"({"enabled":null,"effort":"low","max_tokens":null,"exclude":null,"zz":[1]})");

    EXPECT_EQ(common::read_reasoning_effort(J(R"({"high":null})")).value(),
              common::ReasoningEffort::High);
    EXPECT_EQ(common::read_reasoning_effort(J(R"("High")")).error().message,
              "unknown variant `High`, expected one of `none`, `minimal`, `low`, `medium`, "
              "`high`, `xhigh`, `max`");
    EXPECT_EQ(common::read_reasoning_effort(J("1")).error().message,
              "invalid type: integer `1`, expected string or map");
    EXPECT_EQ(common::ReasoningConfig::read_json(J("[]")).error().message,
              "invalid type: sequence, expected struct ReasoningConfig");
    auto dup =
        json::from_str(R"({"effort":"low","effort":"high"})", common::ReasoningConfig::read_json);
    EXPECT_EQ(dup.error().message, "duplicate field `effort`");
    EXPECT_EQ(common::ReasoningConfig::read_json(J(R"({"max_tokens":1.5})")).error().message,
              "invalid type: floating point `1.5`, expected u32");

    corvel_inference_api::thinking::ThinkingControls controls{
        corvel_inference_api::thinking::ThinkingToggle::NotObserved,
        std::nullopt,
        {common::ReasoningEffort::Low, common::ReasoningEffort::High}};
    EXPECT_EQ(controls.to_json(),
              R"({"toggle":"not_observed","reasoning_parser":null,"efforts":["low","high"]})");
    EXPECT_EQ(corvel_inference_api::thinking::thinking_toggle_debug(controls.toggle),
              "NotObserved");
}

}  // namespace
