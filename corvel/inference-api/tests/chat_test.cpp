#include <string>

#include <gtest/gtest.h>

#include "corvel_inference_api/chat.hpp"
#include "corvel_inference_api/json_body.hpp"
#include "test_util.hpp"

namespace {
namespace json = support::json;
namespace common = corvel_inference_api::common;
namespace gen = corvel_inference_api::generation::response;
using corvel_inference_api::chat::ChatCompletionChunk;
using corvel_inference_api::chat::ChatCompletionRequest;
using corvel_inference_api::chat::ChatCompletionResponse;
using test_util::J;

const std::string kNulls22 =
    R"("max_tokens":null,"max_completion_tokens":null,"temperature":null,"top_p":null,"n":null,)"
    R"("logprobs":null,"top_logprobs":null,"presence_penalty":null,"frequency_penalty":null,)"
    R"("logit_bias":null,"response_format":null,"tools":null,"tool_choice":null,)"
    R"("parallel_tool_calls":null,"user":null,"stop":null,"seed":null,"reasoning":null,)"
    R"("reasoning_effort":null,"prompt_cache_key":null,"prompt_cache_retention":null,)"
    R"("stream_options":null)";

ChatCompletionRequest parse(std::string_view text) {
    auto r = ChatCompletionRequest::from_json_text(text);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().to_string());
    return r.value_or(ChatCompletionRequest{});
}

TEST(ChatCompletionRequest, MinimalBodyWritesEveryKnownKey) {
    auto r = parse(R"({"model":"m"})");
    EXPECT_EQ(r.model, "m");
    EXPECT_TRUE(r.messages.empty());
    EXPECT_FALSE(r.stream);
    EXPECT_TRUE(r.extra.empty());
    EXPECT_EQ(r.to_json(), R"({"model":"m","messages":[],"stream":false,)" + kNulls22 + "}");
}

TEST(ChatCompletionRequest, RoundTripsThroughTheView) {
    const std::string body =
        R"({"model":"m","messages":[{"role":"user","content":"hi","name":"n"}],"stream":true,)"
        R"("max_tokens":16,"max_completion_tokens":32,"temperature":0.7,"top_p":1,"n":1,)"
        R"("logprobs":true,"top_logprobs":2,"presence_penalty":-0.5,"frequency_penalty":0.25,)"
        R"("logit_bias":{"50256":-100},"response_format":{"type":"json_object"},)"
        R"("tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object","properties":{}}}}],)"
        R"("tool_choice":"auto","parallel_tool_calls":false,"user":"u","stop":["END"],)"
        R"("seed":18446744073709551615,"reasoning":{"effort":"low","budget":1},)"
        R"("reasoning_effort":{"high":null},"prompt_cache_key":"k","prompt_cache_retention":"24h",)"
        R"("stream_options":{"include_usage":true,"extra":[]},"top_k":40,"min_p":0.05})";
    auto r = parse(body);
    EXPECT_EQ(r.max_tokens, 16u);
    EXPECT_EQ(r.max_completion_tokens, 32u);
    EXPECT_EQ(r.seed, 18446744073709551615ull);
    EXPECT_EQ(
        r.to_json(),
        R"({"model":"m","messages":[{"role":"user","content":"hi","name":"n"}],"stream":true,)"
        R"("max_tokens":16,"max_completion_tokens":32,"temperature":0.7,"top_p":1.0,"n":1,)"
        R"("logprobs":true,"top_logprobs":2,"presence_penalty":-0.5,"frequency_penalty":0.25,)"
        R"("logit_bias":{"50256":-100},"response_format":{"type":"json_object"},)"
        R"("tools":[{"function":{"name":"f","parameters":{"properties":{},"type":"object"}},"type":"function"}],)"
        R"("tool_choice":"auto","parallel_tool_calls":false,"user":"u","stop":["END"],)"
        R"("seed":18446744073709551615,)"
        R"("reasoning":{"enabled":null,"effort":"low","max_tokens":null,"exclude":null,"budget":1},)"
        R"("reasoning_effort":"high","prompt_cache_key":"k","prompt_cache_retention":"24h",)"
        R"("stream_options":{"include_usage":true,"extra":[]},"min_p":0.05,"top_k":40})");
    // Written again and read again, nothing changes.
    EXPECT_EQ(parse(r.to_json()), r);
}

TEST(ChatCompletionRequest, InMemoryValueIsSortedWithWidenedFloats) {
    auto r = parse(R"({"model":"m","temperature":0.7,"top_p":1e39,"foo":1,"foo":2})");
    EXPECT_EQ(r.extra.find("foo")->as_u64(), 2u);
    auto v = r.to_value();
    EXPECT_EQ(json::to_string(v["temperature"]), "0.699999988079071");
    EXPECT_TRUE(v["top_p"].is_null());
    EXPECT_TRUE(v["stream_options"].is_null());
    EXPECT_EQ(v.as_object().size(), 26u);
    EXPECT_EQ(v.as_object().begin()->key, "foo");
    // The view writes the shortest f32 and a non-finite one as null.
    EXPECT_NE(r.to_json().find(R"("temperature":0.7,"top_p":null)"), std::string::npos);
    // Read back from the value (the Responses road), the request is the same.
    EXPECT_EQ(ChatCompletionRequest::read_json(v).value().temperature, r.temperature);
}

TEST(ChatCompletionRequest, ExtensionFieldsNeverRepeatAKnownKey) {
    // A request assembled in code could carry a known key among its extension fields; written
    // out, the field wins and the key appears once, so the body still reads back.
    auto r = parse(R"({"model":"m"})");
    r.extra.insert_or_assign("model", "shadow");
    r.extra.insert_or_assign("stream", true);
    r.messages.push_back({"user", std::nullopt, J(R"({"role":"x","k":1})").as_object()});
    std::string out = r.to_json();
    EXPECT_EQ(out.find("shadow"), std::string::npos) << out;
    EXPECT_NE(out.find(R"({"role":"user","k":1})"), std::string::npos) << out;
    auto back = ChatCompletionRequest::from_json_text(out);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->model, "m");
    EXPECT_EQ(r.to_value()["model"].as_string(), "m");
}

TEST(ChatCompletionRequest, NullMeansAbsentForOptionalKeys) {
    auto r = parse(R"({"model":"m","max_tokens":null,"tools":null,"response_format":null,)"
                   R"("stop":null,"stream_options":null})");
    EXPECT_FALSE(r.max_tokens);
    EXPECT_FALSE(r.tools);
    EXPECT_FALSE(r.response_format);
    EXPECT_FALSE(r.stop);
    EXPECT_FALSE(r.stream_options);
}

TEST(ChatCompletionRequest, RefusalsCarryPathAndPosition) {
    struct Case {
        std::string body;
        std::string error;
    };
    std::string deep_ok =
        R"({"model":"m","tools":)" + std::string(126, '[') + std::string(126, ']') + "}";
    std::string deep_bad =
        R"({"model":"m","tools":)" + std::string(127, '[') + std::string(127, ']') + "}";
    const Case cases[] = {
        {R"({"messages":[]})", "missing field `model` at line 1 column 15"},
        {R"({"model":null})", "model: invalid type: null, expected a string at line 1 column 13"},
        {R"({"model":"m","model":"n"})", "duplicate field `model` at line 1 column 20"},
        {R"({"model":"m","stream":null})",
         "stream: invalid type: null, expected a boolean at line 1 column 26"},
        {R"({"model":"m","max_tokens":"x"})",
         "max_tokens: invalid type: string \"x\", expected u32 at line 1 column 29"},
        {R"({"model":"m","n":1.5})",
         "n: invalid type: floating point `1.5`, expected u32 at line 1 column 20"},
        {R"({"model":"m","n":-1})",
         "n: invalid value: integer `-1`, expected u32 at line 1 column 19"},
        {R"({"model":"m","logit_bias":[1]})",
         "logit_bias: invalid type: sequence, expected a map at line 1 column 26"},
        {R"({"model":"m","messages":[{"role":"u"},{"role":1}]})",
         "messages[1].role: invalid type: integer `1`, expected a string at line 1 column 47"},
        {R"({"model":"m","messages":[{"content":"x"}]})",
         "messages[0]: missing field `role` at line 1 column 40"},
        {R"({"model":"m","messages":[{"role":"a","role":"b"}]})",
         "messages[0]: duplicate field `role` at line 1 column 43"},
        {R"({"model":"m","stop":[1]})",
         "stop: data did not match any variant of untagged enum StopSequence at line 1 column 23"},
        {R"({"model":"m","reasoning_effort":"High"})",
         "reasoning_effort: unknown variant `High`, expected one of `none`, `minimal`, `low`, "
         "`medium`, `high`, `xhigh`, `max` at line 1 column 38"},
        {R"({"model":"m","reasoning":{"max_tokens":"x"}})",
         "reasoning.max_tokens: invalid type: string \"x\", expected u32 at line 1 column 42"},
        {R"({"model":"m","stream_options":{"include_usage":1}})",
         "stream_options.include_usage: invalid type: integer `1`, expected a boolean at line 1 "
         "column 48"},
        {"[]", "invalid type: sequence, expected struct ChatCompletionRequest at line 1 column 0"},
        {R"({"model":"m"}x)", "trailing characters at line 1 column 14"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {deep_bad, "recursion limit exceeded at line 1 column 148"},
    };
    for (const auto& c : cases) {
        auto r = ChatCompletionRequest::from_json_text(c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().to_string(), c.error) << c.body;
    }
    EXPECT_TRUE(ChatCompletionRequest::from_json_text(deep_ok));
    // From an in-memory value there is neither path nor position.
    auto from_value = ChatCompletionRequest::read_json(J(R"({"model":"m","max_tokens":"x"})"));
    EXPECT_EQ(from_value.error().to_string(), "invalid type: string \"x\", expected u32");
}

TEST(ChatCompletionRequest, RouteBodyRejections) {
    namespace jb = corvel_inference_api::json_body;
    auto read = [](std::optional<std::string_view> type, std::string_view body) {
        return jb::json_payload(jb::extract_json(type, body, ChatCompletionRequest::read_json));
    };
    EXPECT_TRUE(read("application/json; charset=utf-8", R"({"model":"m"})"));
    EXPECT_TRUE(read("Application/Vnd.Api+JSON", R"({"model":"m"})"));
    struct Case {
        std::optional<std::string_view> type;
        std::string_view body;
        std::string message;
    };
    const Case cases[] = {
        {"text/plain", R"({"model":"m"})",
         "invalid JSON request body: Expected request with `Content-Type: application/json`"},
        {std::nullopt, R"({"model":"m"})",
         "invalid JSON request body: Expected request with `Content-Type: application/json`"},
        {"application/json", "{",
         "invalid JSON request body: Failed to parse the request body as JSON: EOF while parsing "
         "an object at line 1 column 1"},
        {"application/json", R"({"model":"m","max_tokens":"x"})",
         "invalid JSON request body: Failed to deserialize the JSON body into the target type: "
         "max_tokens: invalid type: string \"x\", expected u32 at line 1 column 29"},
    };
    for (const auto& c : cases) {
        auto r = read(c.type, c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().status, 400);
        EXPECT_EQ(r.error().code, "invalid_value");
        EXPECT_EQ(r.error().message, c.message);
    }
    auto big = jb::rejection_error(jb::JsonRejection::body_too_large("length limit exceeded"));
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.code, "payload_too_large");
    EXPECT_EQ(big.message, "request body too large: length limit exceeded");
}

TEST(ChatCompletionResponse, WritesTheDocumentedShape) {
    auto r = ChatCompletionResponse::create("m", "", common::Usage{1, 0, 1, std::nullopt});
    EXPECT_TRUE(r.id.starts_with("chatcmpl-"));
    std::string expected = R"({"id":")" + r.id + R"(","object":"chat.completion","created":)"
                           + std::to_string(r.created)
                           + R"(,"model":"m","choices":[{"index":0,"message":{"role":"assistant",)"
                             R"("content":""},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,)"
                             R"("completion_tokens":0,"total_tokens":1}})";
    EXPECT_EQ(r.to_json(), expected);

    r.choices[0].message.content.reset();
    r.choices[0].finish_reason.reset();
    r.choices[0].message.tool_calls = J(R"([{"id":"c","type":"function"}])");
    r.choices[0].logprobs = J(R"({"content":[]})");
    r.timings = J(R"({"z":1,"a":2})").as_object();
    r.capsule_marker = gen::CapsuleMarker{"cap", "nonce"};
    r.exchange_id = "exchange-zz9";
    std::string out = r.to_json();
    EXPECT_NE(
        out.find(
            R"("message":{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function"}]},"logprobs":{"content":[]},"finish_reason":null)"),
        std::string::npos)
        << out;
    EXPECT_TRUE(out.ends_with(R"("timings":{"a":2,"z":1}})")) << out;
    EXPECT_EQ(out.find("cap"), std::string::npos);
    EXPECT_EQ(out.find("exchange-zz9"), std::string::npos);

    // Into the generation result and back, nothing is lost.
    auto copy = r;
    auto back = ChatCompletionResponse::from(gen::GenerationResponse::from(std::move(copy)));
    EXPECT_EQ(back, r);
}

TEST(ChatCompletionChunk, OpeningDeltaFinalAndUsageChunks) {
    auto opening = ChatCompletionChunk::role("m");
    EXPECT_EQ(opening.to_json(), R"({"id":")" + opening.id
                                     + R"(","object":"chat.completion.chunk","created":)"
                                     + std::to_string(opening.created)
                                     + R"(,"model":"m","choices":[{"index":0,"delta":{"role":)"
                                       R"("assistant"},"finish_reason":null}]})");
    auto delta = gen::GenerationEvent::delta("m", "");
    ASSERT_EQ(delta.choices.size(), 1u);
    EXPECT_EQ(delta.choices[0].delta.content, "");
    auto delta_json = ChatCompletionChunk::from(std::move(delta)).to_json();
    EXPECT_NE(delta_json.find(R"("delta":{"content":""},"finish_reason":null)"), std::string::npos);

    auto done = ChatCompletionChunk::from(
                    gen::GenerationEvent::done_with_reason("m", common::FinishReason::Length))
                    .to_json();
    EXPECT_NE(done.find(R"("choices":[{"index":0,"delta":{},"finish_reason":"length"}])"),
              std::string::npos);

    auto usage =
        gen::GenerationEvent::usage_with_timings("m", common::Usage{3, 9, 12, {}}, std::nullopt);
    EXPECT_TRUE(usage.choices.empty());
    auto usage_json = ChatCompletionChunk::from(std::move(usage)).to_json();
    EXPECT_TRUE(usage_json.ends_with(
        R"("choices":[],"usage":{"prompt_tokens":3,"completion_tokens":9,"total_tokens":12}})"))
        << usage_json;

    gen::GenerationEvent reasoning;
    reasoning.id = "chatcmpl-1";
    reasoning.model = "m";
    reasoning.choices.push_back({});
    reasoning.choices[0].delta.reasoning_content = "think";
    auto chunk = ChatCompletionChunk::from(gen::GenerationEvent(reasoning));
    EXPECT_NE(chunk.to_json().find(R"("delta":{"reasoning_content":"think"})"), std::string::npos);
    EXPECT_EQ(gen::GenerationEvent::from(std::move(chunk)), reasoning);
}

TEST(GenerationTypes, ConstructorsAndCapsuleIds) {
    auto r = gen::GenerationResponse::new_with_reason("m", "", common::Usage{}, std::nullopt);
    EXPECT_EQ(r.choices.at(0).message.content, "");
    r.timings = json::Object{};
    EXPECT_FALSE(std::move(r).with_timings(std::nullopt).timings);

    EXPECT_TRUE(gen::capsule_id_is_valid("cap-01-AB"));
    EXPECT_TRUE(gen::capsule_id_is_valid("a\tb"));
    EXPECT_TRUE(gen::capsule_id_is_valid("caf\xC3\xA9"));
    EXPECT_FALSE(gen::capsule_id_is_valid(""));
    EXPECT_FALSE(gen::capsule_id_is_valid("a\nb"));
    EXPECT_FALSE(gen::capsule_id_is_valid("a\x7F"));

    corvel_inference_api::generation::request::GenerationRequest request;
    EXPECT_FALSE(request.agent_session());
    request.extra.insert_or_assign("dudu_dozedave_razer_urezoze_ro", "s1");
    EXPECT_EQ(request.agent_session(), "s1");
    request.extra.insert_or_assign("dudu_dozedave_razer_urezoze_ro", 7);
    EXPECT_FALSE(request.agent_session());
    request.extra.insert_or_assign("dudu_dozedave_razer_urezoze_ro", nullptr);
    EXPECT_FALSE(request.agent_session());
}

}  // namespace
