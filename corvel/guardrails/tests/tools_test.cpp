#include "corvel_guardrails/tools.hpp"

#include <gtest/gtest.h>

namespace {
using namespace corvel_guardrails::tools;
namespace json = support::json;

json::Value J(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

TEST(GuardrailToolsLib, ModelSizeFromName) {
    struct Case {
        const char* name;
        std::optional<float> size;
    };
    const Case cases[] = {
        {"8B", 8.0f},
        {"8b", 8.0f},
        {"7b1", std::nullopt},
        {"mini2-7B", 7.0f},
        {"A3B", std::nullopt},
        {"name3-30B-A3B", 30.0f},
        {"7", std::nullopt},
        {"1.b", 1.0f},
        {"family-3.1-70B-Instruct", 70.0f},
        {"name3:1.5b", 1.5f},
        {"small-2b", 2.0f},
        {"mix-8x7B", std::nullopt},
        {"model-350M", std::nullopt},
        {"x-1.2.3b", std::nullopt},
        {"tiny-0.5B", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(model_param_size_b(c.name), c.size) << c.name;
}

TEST(GuardrailToolsLib, ReservedNames) {
    EXPECT_TRUE(is_reserved_tool_name("_vuvi_respond", "_vuvi_"));
    EXPECT_FALSE(is_reserved_tool_name("_Vuvi_x", "_vuvi_"));
    EXPECT_FALSE(is_reserved_tool_name("_vuvi", "_vuvi_"));
    EXPECT_TRUE(is_reserved_tool_name("anything", ""));
    using corvel_guardrails::request_contract::GuardrailRequestContract;
    auto tools = J(R"([{"function":{"name":"ok"}},{"name":"_vuvi_flat"}])");
    auto forced = J(R"({"function":{"name":"_vuvi_x"}})");
    EXPECT_FALSE(request_uses_reserved_tool_name(
        GuardrailRequestContract::from_parts(&tools, nullptr, std::nullopt, nullptr, nullptr),
        "_vuvi_"));
    EXPECT_TRUE(request_uses_reserved_tool_name(
        GuardrailRequestContract::from_parts(&tools, &forced, std::nullopt, nullptr, nullptr),
        "_vuvi_"));
    auto reserved = J(R"([{"function":{"name":"_vuvi_respond"}}])");
    EXPECT_TRUE(request_uses_reserved_tool_name(
        GuardrailRequestContract::from_parts(&reserved, nullptr, std::nullopt, nullptr, nullptr),
        "_vuvi_"));
}

TEST(GuardrailToolsLib, ArgumentsNormalisedAndRendered) {
    struct Case {
        const char* arguments;
        std::optional<const char*> normalized;
        const char* wire;
    };
    const Case cases[] = {
        {R"("{ \"a\" : 1 }")", R"({"a":1})", R"({ "a" : 1 })"},
        {R"({"b":1,"a":2})", R"({"a":2,"b":1})", R"({"a":2,"b":1})"},
        {R"("[1]")", std::nullopt, "{}"},
        {R"([1])", "{}", "{}"},
        {R"("")", std::nullopt, "{}"},
        {R"("not json")", std::nullopt, "{}"},
        {"null", std::nullopt, "{}"},
        {"true", "{}", "{}"},
        {"{}", "{}", "{}"},
    };
    for (const auto& c : cases) {
        auto v = J(c.arguments);
        auto n = normalize_tool_arguments(v);
        ASSERT_EQ(n.has_value(), c.normalized.has_value()) << c.arguments;
        if (n) {
            EXPECT_EQ(json::to_string(json::Value(*n)), *c.normalized) << c.arguments;
        }
        EXPECT_EQ(tool_arguments_wire_string(v), c.wire) << c.arguments;
    }
}

TEST(GuardrailToolsLib, NameAndArgumentsOfACall) {
    struct Case {
        const char* call;
        std::optional<std::pair<const char*, const char*>> found;
    };
    const Case cases[] = {
        {R"({"function":{"name":"f","arguments":"{}"}})", std::pair{"f", R"("{}")"}},
        {R"({"name":"f","arguments":{}})", std::pair{"f", "{}"}},
        {R"({"function":"f","arguments":null})", std::pair{"f", "null"}},
        {R"({"function":{"arguments":"{}"},"name":"outer"})", std::pair{"outer", R"("{}")"}},
        {R"({"tool":"t","function":{"arguments":1}})", std::pair{"t", "1"}},
        {R"({"name":"f"})", std::nullopt},
        {R"({"tool":1,"arguments":{}})", std::nullopt},
        {R"({})", std::nullopt},
        {R"([])", std::nullopt},
    };
    for (const auto& c : cases) {
        auto call = J(c.call);
        auto r = extract_tool_name_and_arguments(call);
        ASSERT_EQ(r.has_value(), c.found.has_value()) << c.call;
        if (!r) continue;
        EXPECT_EQ(r->first, c.found->first) << c.call;
        EXPECT_EQ(json::to_string(*r->second), c.found->second) << c.call;
    }
}

TEST(GuardrailToolsLib, ShallowSchemaMatch) {
    struct Case {
        const char* schema;
        const char* value;
        bool matches;
    };
    const Case cases[] = {
        {R"({"enum":[]})", "1", false},
        {R"({"type":["string","null"]})", "null", true},
        {R"({"type":["foo"]})", "[1]", true},
        {R"({"type":"integer"})", "2.0", false},
        {R"({"type":"integer"})", "-3", true},
        {R"({"type":[]})", "1", false},
        {R"({"type":5})", "\"x\"", true},
        {R"({"type":"string","enum":["a"]})", "\"b\"", false},
        {R"({"type":"string","enum":["a"]})", "\"a\"", true},
        {R"({"enum":[1]})", "1.0", false},
        {R"({"enum":"x"})", "7", true},
        {R"({"type":["boolean","object"]})", "{}", true},
        {R"({"type":"number"})", "\"1\"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(argument_value_matches_schema(J(c.value), J(c.schema)), c.matches)
            << c.schema << " " << c.value;
}

TEST(GuardrailToolsLib, SanitisingAgainstTheDeclaredTool) {
    auto tools = [](const char* parameters) {
        return J(
            std::string(R"([{"function":{"name":"other"}},{"function":{"name":"t","parameters":)")
            + parameters + "}}]");
    };
    auto run = [](const json::Value& declared, const char* arguments) -> std::string {
        auto r = sanitize_tool_arguments_for_tool("t", J(arguments), &declared);
        if (auto* error = std::get_if<ToolArgumentSchemaError>(&r)) return error->display();
        return json::to_string(std::get<json::Value>(r));
    };
    auto closed = tools(R"({"properties":{"a":{"type":"string"}}})");
    EXPECT_EQ(run(closed, R"({"a":"x","b":1})"), R"({"a":"x"})");
    auto open = tools(R"({"properties":{"a":{"type":"string"}},"additionalProperties":true})");
    EXPECT_EQ(run(open, R"({"a":"x","b":1})"), R"({"a":"x","b":1})");
    auto required = tools(R"({"properties":{"a":{"type":"string"}},"required":["a"]})");
    EXPECT_EQ(run(required, R"({"a":5})"), R"(tool "t" missing required argument(s): a)");
    auto two = tools(R"({"required":["x",7,"y"]})");
    EXPECT_EQ(run(two, "null"), R"(tool "t" missing required argument(s): x, y)");
    auto elsewhere = J(R"([{"function":{"name":"other","parameters":{"required":["z"]}}}])");
    EXPECT_EQ(run(elsewhere, R"("{\"k\":1}")"), R"({"k":1})");
    auto no_parameters = J(R"([{"function":{"name":"t"}}])");
    EXPECT_EQ(run(no_parameters, R"({"k":1})"), R"({"k":1})");
}

}  // namespace
