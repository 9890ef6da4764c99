#include <string>

#include <gtest/gtest.h>

#include "corvel_inference_api/chat.hpp"
#include "corvel_inference_api/generation/validation.hpp"
#include "test_util.hpp"

namespace {
namespace json = support::json;
using corvel_inference_api::chat::ChatCompletionRequest;
using corvel_inference_api::generation::validation::invalid_response_format_value;
using test_util::J;

const std::string kUser = R"([{"role":"user","content":"hi"}])";

struct Outcome {
    std::string message;  // empty: passed
    std::string code;
    std::optional<std::string> param;
};

Outcome validate(const std::string& body) {
    auto request = ChatCompletionRequest::read_json(J(body));
    EXPECT_TRUE(request) << body;
    auto st = request->validate();
    if (st) return {};
    return {st.error().message, *st.error().code, st.error().param};
}

TEST(RequestValidation, RulesInOrderWithTheirTexts) {
    struct Case {
        std::string body;
        std::string message;
        std::string code = "invalid_value";
        std::optional<std::string> param = std::nullopt;
    };
    auto with = [&](const std::string& members) {
        return R"({"model":"m","messages":)" + kUser + (members.empty() ? "" : "," + members) + "}";
    };
    const Case cases[] = {
        {with(""), ""},
        {R"({"model":"   ","messages":)" + kUser + "}", "model is required"},
        {R"({"model":" ","messages":[]})", "model is required"},
        {R"({"model":"m","messages":[],"n":5})", "messages is required"},
        {with(R"("max_completion_tokens":0)"), "max_tokens must be greater than zero"},
        {with(R"("max_tokens":0,"n":0)"), "max_tokens must be greater than zero"},
        {with(R"("max_tokens":1)"), ""},
        {with(R"("n":1)"), ""},
        {with(R"("n":0)"), "n must be greater than zero"},
        {with(R"("n":2,"top_logprobs":1)"),
         "n > 1 is parsed but multiple choices are not yet implemented",
         "unsupported_model_feature"},
        {with(R"("top_logprobs":0)"), "top_logprobs requires logprobs=true"},
        {with(R"("top_logprobs":0,"logprobs":false)"), "top_logprobs requires logprobs=true"},
        {with(R"("top_logprobs":0,"logprobs":true)"), ""},
        {with(R"("logprobs":true)"), ""},
        {with(R"("tools":{},"response_format":"x")"), "tools must be an array", "invalid_value",
         "tools"},
        {with(R"("tools":[])"), ""},
        {with(R"("tools":[5])"), "tools[0] must be an object", "invalid_value", "tools"},
        {with(R"("tools":[{"type":"function","function":{"name":"f"}},{"type":"retrieval"}])"),
         "tools[1].type must be `function`", "invalid_value", "tools"},
        {with(R"("tools":[{"function":{"name":"f"}}])"), "tools[0].type must be `function`",
         "invalid_value", "tools"},
        {with(R"("tools":[{"type":"function"}])"), "tools[0].function must be an object",
         "invalid_value", "tools"},
        {with(R"("tools":[{"type":"function","function":{"name":"  "}}])"),
         "tools[0].function.name must be a non-empty string", "invalid_value", "tools"},
        {with(R"("tools":[{"type":"function","function":{"name":"f","parameters":null}}])"),
         "tools[0].function.parameters must be an object", "invalid_value", "tools"},
        {with(R"("tools":[{"type":"function","function":{"name":"f"},"x":1}])"), ""},
        {with(R"("response_format":{"type":""})"), ""},
        {with(R"("response_format":{})"), "response_format must be an object with a type field"},
        {with(R"("response_format":{"type":1})"),
         "response_format must be an object with a type field"},
        {with(R"("response_format":"json_object")"),
         "response_format must be an object with a type field"},
        {R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"u"}}]}]})",
         ""},
        {R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"u"}}]},)"
         R"({"role":"user","content":" "}]})",
         "messages produced an empty prompt"},
        {R"({"model":"m","messages":[{"role":"system","content":"  "},{"role":"user","content":5}]})",
         "messages produced an empty prompt"},
    };
    for (const auto& c : cases) {
        auto got = validate(c.body);
        EXPECT_EQ(got.message, c.message) << c.body;
        if (!c.message.empty()) {
            EXPECT_EQ(got.code, c.code) << c.body;
            EXPECT_EQ(got.param, c.param) << c.body;
        }
    }
}

TEST(RequestValidation, ResponseFormatRule) {
    EXPECT_FALSE(invalid_response_format_value(J(R"({"type":"json_schema","x":1})")));
    EXPECT_TRUE(invalid_response_format_value(J("null")));
    EXPECT_TRUE(invalid_response_format_value(J("[]")));
}

}  // namespace
