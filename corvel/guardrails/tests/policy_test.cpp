#include <gtest/gtest.h>

#include "corvel_guardrails/policy.hpp"
#include "corvel_guardrails/request_contract.hpp"

namespace {
using namespace corvel_guardrails::policy;
using namespace corvel_guardrails::request_contract;
namespace json = support::json;

TEST(GuardrailPolicy, DefaultsAndModeChanges) {
    GuardrailPolicyHandle handle;
    const GuardrailPolicy before = handle.snapshot();
    EXPECT_EQ(before.reserved_tool_prefix, "_vuvi_");
    EXPECT_EQ(before.small_param_threshold_b, 9.0f);
    EXPECT_EQ(before.retry_exhaustion, RetryExhaustion::error);
    EXPECT_EQ(before.small_model_policy, SmallModelPolicy::small_models_only);
    EXPECT_EQ(before.mode, GuardrailMode::disabled);
    EXPECT_EQ(before.max_tool_retries, 1);
    EXPECT_EQ(before.max_structured_retries, 2);

    GuardrailPolicyHandle copy = handle;
    copy.set_mode(GuardrailMode::enforce);
    GuardrailPolicy after = handle.snapshot();
    EXPECT_EQ(after.mode, GuardrailMode::enforce);
    after.mode = GuardrailMode::disabled;
    EXPECT_EQ(after, before);                         // nothing else moved
    EXPECT_EQ(before.mode, GuardrailMode::disabled);  // an earlier snapshot keeps its mode
    EXPECT_EQ(label(GuardrailMode::metrics), "metrics");
    EXPECT_EQ(label(RetryExhaustion::pass_last_text), "pass_last_text");
    EXPECT_EQ(label(SmallModelPolicy::all), "all");
}

json::Value J(std::string_view text) {
    return json::parse(text).value();
}

GuardrailRequestContract contract(const char* tools, const char* choice, const char* format,
                                  const char* zara = nullptr) {
    std::optional<json::Value> t, c, f, z;
    if (tools) t = J(tools);
    if (choice) c = J(choice);
    if (format) f = J(format);
    if (zara) z = J(zara);
    return GuardrailRequestContract::from_parts(t ? &*t : nullptr, c ? &*c : nullptr, std::nullopt,
                                                f ? &*f : nullptr, z ? &*z : nullptr);
}

TEST(GuardrailContract, ToolChoices) {
    auto choice = [](const char* v) { return contract(nullptr, v, nullptr).tool_choice; };
    EXPECT_TRUE(std::holds_alternative<tool_choice::Unspecified>(choice(nullptr)));
    EXPECT_TRUE(std::holds_alternative<tool_choice::Auto>(choice(R"("auto")")));
    EXPECT_TRUE(std::holds_alternative<tool_choice::None>(choice(R"("none")")));
    EXPECT_TRUE(std::holds_alternative<tool_choice::Required>(choice(R"("required")")));
    EXPECT_EQ(std::get<tool_choice::Other>(choice(R"("AUTO")")).text, "AUTO");
    EXPECT_EQ(std::get<tool_choice::Other>(choice(R"("")")).text, "");
    EXPECT_EQ(
        std::get<tool_choice::Function>(choice(R"({"type":"function","function":{"name":"f"}})"))
            .name,
        "f");
    for (const char* invalid : {R"({"function":{"name":5}})", R"({"name":"f"})", "null", "3", "[]"})
        EXPECT_TRUE(std::holds_alternative<tool_choice::Invalid>(choice(invalid))) << invalid;
}

TEST(GuardrailContract, ToolsFormatsAndFlags) {
    auto object_tools = contract("{}", nullptr, nullptr);
    EXPECT_TRUE(std::holds_alternative<tools::NotAnArray>(object_tools.tools));
    EXPECT_FALSE(object_tools.declares_tools());
    EXPECT_FALSE(contract("[]", nullptr, nullptr).declares_tools());
    auto flat = contract(R"([{"type":"function","name":"f"}])", nullptr, nullptr);
    EXPECT_TRUE(flat.declares_tools());
    EXPECT_TRUE(flat.tool_names().empty());
    EXPECT_EQ(flat.label(), "tools");
    auto named =
        contract(R"([{"function":{"name":"a"}},7,{"function":{"name":"b"}}])", nullptr, nullptr);
    EXPECT_EQ(named.tool_names(), (std::vector<std::string>{"a", "b"}));

    auto format = [](const char* v) { return contract(nullptr, nullptr, v); };
    EXPECT_TRUE(
        std::holds_alternative<structured_output::Absent>(format(nullptr).structured_output));
    EXPECT_TRUE(std::holds_alternative<structured_output::Text>(
        format(R"({"type":"text"})").structured_output));
    EXPECT_TRUE(std::holds_alternative<structured_output::Spec>(
        format(R"({"type":"json_object"})").structured_output));
    EXPECT_EQ(std::get<structured_output::Unsupported>(
                  format(R"({"type":"json_schema"})").structured_output)
                  .type,
              "json_schema");
    EXPECT_EQ(
        std::get<structured_output::Unsupported>(format(R"({"type":"xml"})").structured_output)
            .type,
        "xml");
    EXPECT_TRUE(format(R"({"type":"xml"})").requests_structured_output());
    EXPECT_EQ(contract("[{}]", nullptr, R"({"type":"json_object"})").label(), "structured");
    for (const char* malformed : {R"("json_object")", R"({"type":1})", R"({})"})
        EXPECT_TRUE(std::holds_alternative<structured_output::Malformed>(
            format(malformed).structured_output))
            << malformed;

    EXPECT_EQ(contract(nullptr, nullptr, nullptr).zara_vodiruvavi, ZaraVodiruvavi::Absent);
    EXPECT_EQ(contract(nullptr, nullptr, nullptr, "true").zara_vodiruvavi, ZaraVodiruvavi::ForceOn);
    EXPECT_EQ(contract(nullptr, nullptr, nullptr, "false").zara_vodiruvavi,
              ZaraVodiruvavi::ForceOff);
    EXPECT_EQ(contract(nullptr, nullptr, nullptr, R"("true")").zara_vodiruvavi,
              ZaraVodiruvavi::Invalid);
    EXPECT_EQ(contract(nullptr, nullptr, nullptr).label(), std::nullopt);
}

}  // namespace
