#include <string>

#include <gtest/gtest.h>

#include "corvel_inference_api/completions.hpp"
#include "test_util.hpp"

namespace {
namespace json = support::json;
namespace common = corvel_inference_api::common;
using namespace corvel_inference_api::completions;
using test_util::J;

CompletionRequest parse(std::string_view text) {
    auto r = CompletionRequest::from_json_text(text);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().to_string());
    return r.value_or(CompletionRequest{});
}

std::string check(const std::string& body) {
    auto st = parse(body).validate();
    return st ? "" : st.error().message + " [" + *st.error().code + "]";
}

TEST(CompletionRequest, WritesEveryKnownKeyThenExtras) {
    auto r = parse(R"({"model":"m","prompt":"hi","zeta":{"b":1,"a":2},"alpha":null})");
    EXPECT_EQ(r.to_json(),
              R"({"model":"m","prompt":"hi","stream":false,"max_tokens":null,"temperature":null,)"
              R"("top_p":null,"n":null,"best_of":null,"suffix":null,"echo":null,"logprobs":null,)"
              R"("presence_penalty":null,"frequency_penalty":null,"logit_bias":null,"user":null,)"
              R"("stop":null,"seed":null,"reasoning":null,"reasoning_effort":null,)"
              R"("prompt_cache_key":null,"prompt_cache_retention":null,"stream_options":null,)"
              R"("alpha":null,"zeta":{"a":2,"b":1}})");
    EXPECT_EQ(check(R"({"model":"m","prompt":"hi"})"), "");
    auto full = parse(R"({"model":"m","prompt":[[1,2],[3]],"stream":true,"temperature":0.1,)"
                      R"("stop":"x","stream_options":{"include_usage":true}})");
    EXPECT_TRUE(full.include_usage());
    EXPECT_EQ(parse(full.to_json()), full);
}

TEST(CompletionRequest, PromptShapes) {
    struct Case {
        const char* prompt;
        std::size_t shape;  // Text, TextList, TokenIds, TokenIdLists, Json
        bool empty;
        const char* lossy;
    };
    const Case cases[] = {
        {R"("hi")", 0, false, "hi"},
        {"[]", 1, true, ""},
        {R"(["a","b"])", 1, false, "a\nb"},
        {R"([" ",""])", 1, true, " \n"},
        {R"([" ","x"])", 1, false, " \nx"},
        {"[-5,7]", 2, false, "-5 7"},
        {"[[1,2],[3]]", 3, false, "1 2\n3"},
        {"[[]]", 3, true, ""},
        {R"([1,"a"])", 4, true, R"([1,"a"])"},
        {"42", 4, true, "42"},
        {"null", 4, true, "null"},
        {R"({"text":"x","a":1})", 4, true, R"({"a":1,"text":"x"})"},
        {"[3000000000]", 4, true, "[3000000000]"},
    };
    for (const auto& c : cases) {
        auto r = parse(std::string(R"({"model":"m","prompt":)") + c.prompt + "}");
        EXPECT_EQ(r.prompt.shape.index(), c.shape) << c.prompt;
        EXPECT_EQ(r.prompt.is_empty(), c.empty) << c.prompt;
        EXPECT_EQ(r.prompt.text_lossy(), c.lossy) << c.prompt;
        if (c.empty) {
            EXPECT_EQ(check(r.to_json()), "prompt is required [invalid_value]") << c.prompt;
        }
    }
}

TEST(CompletionRequest, ValidationOrder) {
    struct Case {
        const char* body;
        const char* outcome;
    };
    const Case cases[] = {
        {R"({"model":"m","prompt":"x","n":1,"best_of":1})", ""},
        {R"({"model":"m","prompt":"x","best_of":0})", ""},
        {R"({"model":"m","prompt":"x","n":0,"best_of":5})",
         "n must be greater than zero [invalid_value]"},
        {R"({"model":"m","prompt":"x","n":2})",
         "multiple choices are parsed but not yet implemented [unsupported_model_feature]"},
        {R"({"model":"m","prompt":"x","best_of":3})",
         "multiple choices are parsed but not yet implemented [unsupported_model_feature]"},
        {R"({"model":"m","prompt":"x","suffix":""})", ""},
        {R"({"model":"m","prompt":"x","suffix":" "})",
         "suffix is parsed but not yet implemented [unsupported_model_feature]"},
        {R"({"model":"m","prompt":"x","echo":false})", ""},
        {R"({"model":"m","prompt":"x","echo":true})",
         "echo is parsed but not yet implemented [unsupported_model_feature]"},
        {R"({"model":"   ","prompt":"x"})", "model is required [invalid_value]"},
        {R"({"model":"m","prompt":"","max_tokens":0})",
         "max_tokens must be greater than zero [invalid_value]"},
        {R"({"model":"m","prompt":"x","temperature":-3,"presence_penalty":-9})", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check(c.body), c.outcome) << c.body;
}

TEST(CompletionRequest, ReadingRefusalsAndAgentSession) {
    struct Case {
        const char* body;
        const char* error;
    };
    const Case cases[] = {
        {R"({"model":"m"})", "missing field `prompt` at line 1 column 13"},
        {R"({"prompt":"x"})", "missing field `model` at line 1 column 14"},
        {R"({"model":"m","prompt":"x","model":"n"})",
         "duplicate field `model` at line 1 column 33"},
        {R"({"model":"m","prompt":"x","stream":"yes"})",
         "stream: invalid type: string \"yes\", expected a boolean at line 1 column 40"},
        {"[]", "invalid type: sequence, expected struct CompletionRequest at line 1 column 0"},
    };
    for (const auto& c : cases) {
        auto r = CompletionRequest::from_json_text(c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().to_string(), c.error);
    }
    EXPECT_EQ(parse(R"({"model":"m","prompt":"x","dudu_dozedave_razer_urezoze_ro":"abc"})")
                  .agent_session(),
              "abc");
    EXPECT_FALSE(
        parse(R"({"model":"m","prompt":"x","dudu_dozedave_razer_urezoze_ro":5})").agent_session());
}

TEST(CompletionAnswers, ResponseAndChunks) {
    auto r = CompletionResponse::new_with_reason("m", "Hello", common::Usage{3, 1, 4, {}},
                                                 common::FinishReason::Stop);
    EXPECT_TRUE(r.id.starts_with("cmpl-"));
    const std::string head = R"({"id":")" + r.id + R"(","object":"text_completion","created":)"
                             + std::to_string(r.created) + R"(,"model":"m",)";
    EXPECT_EQ(r.to_json(), head
                               + R"("choices":[{"text":"Hello","index":0,"logprobs":null,)"
                                 R"("finish_reason":"stop"}],"usage":{"prompt_tokens":3,)"
                                 R"("completion_tokens":1,"total_tokens":4}})");
    r.timings = J(R"({"old":1})").as_object();
    auto replaced = std::move(r).with_timings(J(R"({"new":2})").as_object());
    EXPECT_TRUE(replaced.to_json().ends_with(R"("timings":{"new":2}})"));
    EXPECT_EQ(std::move(replaced).with_timings(std::nullopt).to_json().find("timings"),
              std::string::npos);

    auto delta = CompletionChunk::delta("m", "");
    EXPECT_NE(delta.to_json().find(
                  R"("choices":[{"text":"","index":0,"logprobs":null,"finish_reason":null}]})"),
              std::string::npos);
    auto done = CompletionChunk::done_with_reason("m", std::nullopt);
    EXPECT_NE(done.to_json().find(R"("finish_reason":null}]})"), std::string::npos);
    auto usage =
        CompletionChunk::usage_with_timings("m", common::Usage{3, 9, 12, {}}, std::nullopt);
    EXPECT_TRUE(usage.to_json().ends_with(
        R"("object":"text_completion","created":)" + std::to_string(usage.created)
        + R"(,"model":"m","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":9,)"
          R"("total_tokens":12}})"));
}

}  // namespace
