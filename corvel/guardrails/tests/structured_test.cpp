#include "corvel_guardrails/structured.hpp"

#include <gtest/gtest.h>

namespace {
using namespace corvel_guardrails::structured;
namespace json = support::json;

json::Value J(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

TEST(StructuredSpec, FromResponseFormat) {
    auto object = StructuredOutputSpec::from_response_format_object(J(R"({"type":"json_object"})"));
    ASSERT_TRUE(object);
    EXPECT_EQ(json::to_string(object->tool_parameters()),
              R"({"additionalProperties":true,"type":"object"})");
    EXPECT_TRUE(object->validate_payload(J("{}")));
    EXPECT_FALSE(object->validate_payload(J("[]")));

    const char* schema =
        R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a"]})";
    auto with_schema = StructuredOutputSpec::from_response_format_object(
        J(std::string(R"({"type":"json_schema","json_schema":{"name":"x","schema":)") + schema
          + "}}"));
    ASSERT_TRUE(with_schema);
    EXPECT_EQ(json::to_string(with_schema->tool_parameters()), json::to_string(J(schema)));

    for (const char* none :
         {R"({"type":"text"})", R"({"type":"json_schema"})",
          R"({"type":"json_schema","json_schema":{"name":"x"}})",
          R"({"type":"json_schema","json_schema":{"schema":{"type":"string","enum":["a"]}}})"})
        EXPECT_FALSE(StructuredOutputSpec::from_response_format_object(J(none))) << none;
}

TEST(StructuredSpec, SupportedSubset) {
    struct Case {
        const char* schema;
        bool supported;
    };
    const Case cases[] = {
        {R"({})", false},
        {R"({"type":["string","null"]})", false},
        {R"({"type":"string","enum":["a"]})", false},
        {R"({"type":"string","format":"date"})", false},
        {R"({"type":"string","minLength":1})", false},
        {R"({"type":"array"})", false},
        {R"({"type":"array","items":[{"type":"string"}]})", false},
        {R"({"type":"object","required":["a"]})", false},
        {R"({"type":"object","properties":{"a":{"type":"string"}},"required":["b"]})", false},
        {R"({"type":"object","additionalProperties":{"type":"string"}})", false},
        {R"({"type":"object","anyOf":[]})", false},
        {R"({"type":"decimal"})", false},
        {R"({"type":"string","title":"T","description":"D"})", true},
        {R"({"type":"object","minProperties":1,"properties":{"a":{"type":"null"}}})", true},
        {R"({"type":"array","items":{"type":"integer"},"uniqueItems":true})", true},
        {R"({"type":"object","$defs":{"P":{"type":"number"}},)"
         R"("properties":{"p":{"$ref":"#/$defs/P","description":"d"}}})",
         true},
        {R"({"type":"object","$defs":{"P":{"type":"number"}},)"
         R"("properties":{"p":{"$ref":"#/$defs/P","type":"number"}}})",
         false},
        {R"({"type":"object","$defs":{"a/b":{"type":"number"}},"properties":{"p":{"$ref":"#/$defs/a~1b"}}})",
         true},
        {R"({"type":"object","$defs":{"a~":{"type":"number"}},"properties":{"p":{"$ref":"#/$defs/a~0"}}})",
         true},
        {R"({"type":"object","$defs":{"a":{"type":"number"}},"properties":{"p":{"$ref":"#/$defs/a~2"}}})",
         false},
        {R"({"type":"object","$defs":{"P":{"type":"number"}},"properties":{"p":{"$ref":"#/definitions/P"}}})",
         false},
        {R"({"type":"object","$defs":{"P":{"$ref":"#/$defs/P"}}})", false},
        {R"({"type":"object","$defs":{"N":{"type":"object","properties":{"next":{"$ref":"#/$defs/N"}}}},)"
         R"("properties":{"head":{"$ref":"#/$defs/N"}}})",
         false},
        {R"({"type":"object","$defs":{"bad":{"type":"string","default":"x"}}})", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(validate_supported_schema(J(c.schema)), c.supported) << c.schema;
}

TEST(StructuredSpec, Payloads) {
    auto spec = [](const char* schema) {
        return StructuredOutputSpec{JsonSchemaOutput{J(schema)}};
    };
    const auto integer =
        spec(R"({"type":"object","properties":{"n":{"type":"integer"}},"required":["n"]})");
    const auto closed = spec(
        R"({"type":"object","properties":{"n":{"type":"integer"}},"required":["n"],"additionalProperties":false})");
    const auto strings = spec(R"({"type":"array","items":{"type":"string"}})");
    const auto by_ref = spec(
        R"({"type":"object","$defs":{"S":{"type":"string"}},"properties":{"s":{"$ref":"#/$defs/S"}}})");
    struct Case {
        const StructuredOutputSpec* spec;
        const char* payload;
        bool passes;
    };
    const Case cases[] = {
        {&integer, R"({"n":3})", true},
        {&integer, R"({"n":-3})", true},
        {&integer, R"({"n":3.0})", false},
        {&integer, R"({"n":9223372036854775808})", false},
        {&integer, R"({"n":1,"extra":true})", true},
        {&integer, R"({"n":null})", false},
        {&integer, R"({})", false},
        {&closed, R"({"n":1,"extra":true})", false},
        {&closed, R"({"n":1})", true},
        {&strings, R"([])", true},
        {&strings, R"(["a","b"])", true},
        {&strings, R"(["a",1])", false},
        {&strings, R"({})", false},
        {&by_ref, R"({"s":"x"})", true},
        {&by_ref, R"({"s":1})", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.spec->validate_payload(J(c.payload)), c.passes) << c.payload;
}

}  // namespace
