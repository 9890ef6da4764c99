#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvel_inference_api/anthropic/normalize.hpp"
#include "corvel_inference_api/anthropic/translate.hpp"
#include "corvel_inference_api/anthropic/wire.hpp"
#include "corvel_inference_api/chat.hpp"
#include "test_util.hpp"

namespace {
namespace json = support::json;
namespace api = corvel_inference_api;
namespace common = api::common;
using namespace api::anthropic;
using api::generation::response::GenerationEvent;
using api::generation::response::GenerationResponse;
using test_util::J;

// The generation request a Messages body becomes, written as a chat body.
std::string translated(const std::string& body) {
    auto request = protocol::AnthropicMessagesRequest::read_json(J(body));
    EXPECT_TRUE(request) << body;
    auto g = translate::messages_request_to_generation(std::move(*request));
    if (!g) return "error: " + g.error().message;
    return api::chat::ChatCompletionRequest::from(std::move(*g)).to_json();
}

std::string messages_of(const std::string& body) {
    auto request = protocol::AnthropicMessagesRequest::read_json(J(body));
    auto g = translate::messages_request_to_generation(std::move(*request));
    if (!g) return "error: " + g.error().message;
    std::string out;
    json::Writer w(out);
    api::generation::content::write_messages(w, g->messages);
    return out;
}

std::string events_json(const std::vector<protocol::AnthropicMessagesStreamEvent>& events) {
    std::string out;
    for (const auto& e : events)
        out += e.to_json() + "\n";
    return out;
}

std::string req(const std::string& messages, const std::string& more = "") {
    return R"({"model":"m","max_tokens":256,"messages":)" + messages
           + (more.empty() ? "" : "," + more) + "}";
}

TEST(MessagesTranslation, MapsEveryMember) {
    std::string out = translated(req(
        R"([{"role":"user","content":"hi"}])",
        R"("stream":true,"system":"Be brief.","temperature":0.5,"top_p":0.9,"top_k":40,)"
        R"("stop_sequences":["END"],"metadata":{"user_id":"u1"},"vuvo_rudor":{"x":1},)"
        R"("tools":[{"name":"get_weather","description":"d","input_schema":{"type":"object"}}],)"
        R"("tool_choice":{"type":"tool","name":"get_weather","disable_parallel_tool_use":true},)"
        R"("thinking":{"type":"enabled","budget_tokens":2048},"output_config":{"effort":"low",)"
        R"("format":{"type":"json_schema","schema":{"type":"object"}}},"context_management":{"edits":[]},)"
        R"("prompt_cache_key":"k","prompt_cache_retention":"24h")"));
    EXPECT_EQ(
        out,
        R"({"model":"m","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"hi"}],)"
        R"("stream":true,"max_tokens":null,"max_completion_tokens":256,"temperature":0.5,"top_p":0.9,)"
        R"("n":null,"logprobs":null,"top_logprobs":null,"presence_penalty":null,"frequency_penalty":null,)"
        R"("logit_bias":null,"response_format":{"json_schema":{"name":"anthropic_output",)"
        R"("schema":{"type":"object"},"strict":true},"type":"json_schema"},)"
        R"("tools":[{"function":{"description":"d","name":"get_weather","parameters":{"type":"object"}},"type":"function"}],)"
        R"("tool_choice":{"function":{"name":"get_weather"},"type":"function"},"parallel_tool_calls":false,)"
        R"("user":"u1","stop":"END","seed":null,)"
        R"("reasoning":{"enabled":true,"effort":null,"max_tokens":2048,"exclude":null},)"
        R"("reasoning_effort":"low","prompt_cache_key":"k","prompt_cache_retention":"24h",)"
        R"("stream_options":{"include_usage":true},"top_k":40,"vuvo_rudor":{"x":1}})");
}

TEST(MessagesTranslation, ThinkingEffortAndCacheRetention) {
    auto field = [](const std::string& body, const char* key) {
        auto v = J(translated(body));
        return json::to_string(v[key]);
    };
    const std::string user = R"([{"role":"user","content":"hi"}])";
    EXPECT_EQ(field(req(user, R"("thinking":{"type":"enabled","budget_tokens":2048})"),
                    "reasoning_effort"),
              R"("high")");
    EXPECT_EQ(field(req(user, R"("thinking":{"type":"adaptive"})"), "reasoning"),
              R"({"effort":null,"enabled":true,"exclude":null,"max_tokens":null})");
    EXPECT_EQ(field(req(user, R"("thinking":{"type":"disabled"})"), "reasoning"),
              R"({"effort":"none","enabled":false,"exclude":null,"max_tokens":null})");
    EXPECT_EQ(field(req(user, R"("thinking":{"type":"disabled"})"), "reasoning_effort"), "null");
    EXPECT_EQ(
        field(
            req(R"([{"role":"user","content":[{"type":"text","text":"x","cache_control":{"type":"ephemeral"}}]}])"),
            "prompt_cache_retention"),
        R"("in_memory")");
    EXPECT_EQ(field(req(user), "prompt_cache_retention"), "null");
    EXPECT_EQ(field(req(user, R"("stop_sequences":["a","b"])"), "stop"), R"(["a","b"])");
    EXPECT_EQ(field(req(user, R"("tool_choice":{"type":"any"})"), "tool_choice"), R"("required")");
    EXPECT_EQ(field(req(user, R"("tool_choice":{"type":"none"})"), "tool_choice"), R"("none")");
    EXPECT_EQ(field(req(user), "stream_options"), "null");
    EXPECT_EQ(
        field(R"({"model":"  m  ","max_tokens":1,"messages":[{"role":"user","content":"x"}]})",
              "model"),
        R"("  m  ")");
}

TEST(MessagesTranslation, Conversation) {
    EXPECT_EQ(messages_of(req(R"([{"role":"system","content":"T"},{"role":"user","content":"U"}])",
                              R"("system":"S")")),
              R"([{"role":"system","content":"S\nT"},{"role":"user","content":"U"}])");
    EXPECT_EQ(
        messages_of(req(
            R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"I","content":"R"},)"
            R"({"type":"text","text":"V"}]}])")),
        R"([{"role":"tool","content":"R","tool_call_id":"I"},{"role":"user","content":"V"}])");
    EXPECT_EQ(
        messages_of(req(
            R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"I","content":"R","is_error":true}]}])")),
        R"([{"role":"tool","content":"tool error:\nR","tool_call_id":"I"}])");
    EXPECT_EQ(messages_of(req(R"([{"role":"user","content":""},{"role":"user","content":"x"}])")),
              R"([{"role":"user","content":"x"}])");
    EXPECT_EQ(
        messages_of(req(R"([{"role":"assistant","content":[{"type":"text","text":"Let me look."},)"
                        R"({"type":"tool_use","id":"t1","name":"f","input":{"b":1,"a":"x"}},)"
                        R"({"type":"tool_use","id":"t2","name":"g","input":{}}]}])")),
        R"([{"role":"assistant","content":"Let me look.","tool_calls":[)"
        R"({"function":{"arguments":"{\"a\":\"x\",\"b\":1}","name":"f"},"id":"t1","type":"function"},)"
        R"({"function":{"arguments":"{}","name":"g"},"id":"t2","type":"function"}]}])");
    EXPECT_EQ(
        messages_of(req(
            R"([{"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s"}]}])")),
        R"([{"role":"assistant"}])");
    EXPECT_EQ(
        messages_of(req(
            R"([{"role":"user","content":[{"type":"text","text":"look"},)"
            R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}}]}])")),
        R"([{"role":"user","content":[{"type":"text","text":"look"},)"
        R"({"type":"image_url","text":null,"image_url":{"url":"data:image/png;base64,AAAA"}}]}])");
    EXPECT_EQ(
        messages_of(req(
            R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"I",)"
            R"("content":[{"type":"text","text":"a"},{"type":"image","source":{"type":"url","url":"https://x/i.png"}}]}]}])")),
        R"([{"role":"tool","content":[{"type":"text","text":"a"},)"
        R"({"type":"image_url","text":null,"image_url":{"url":"https://x/i.png"}}],"tool_call_id":"I"}])");
}

TEST(MessagesTranslation, Refusals) {
    const std::string user = R"([{"role":"user","content":"hi"}])";
    struct Case {
        std::string body;
        std::string error;
    };
    const Case cases[] = {
        {R"({"model":"  ","max_tokens":1,"messages":[]})", "model is required"},
        {R"({"model":"m","max_tokens":0,"messages":[]})",
         "messages: at least one message is required"},
        {req(user, R"("foo":1)"), "request.foo is not supported"},
        {req(R"([{"role":"robot","content":"x"}])"),
         "messages[0]: role must be `user` or `assistant`, got `robot`"},
        {req(R"([{"role":"user","content":[{"type":"text","text":""}]}])"),
         "messages: user message has no content"},
        {req(R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"I","content":5}]}])"),
         "tool_result content must be text or content blocks"},
        {req(R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"I","content":[{"type":"text","text":"a","x":1}]}]}])"),
         "unsupported tool_result text field"},
        {req(R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"I","content":[{"type":"text"}]}]}])"),
         "tool_result text is required"},
        {req(R"([{"role":"user","content":[{"type":"document","source":{}}]}])"),
         "unsupported Anthropic content block"},
        {req(R"([{"role":"user","content":[{"type":"image","source":{},"alt":"x"}]}])"),
         "unsupported image field"},
        {req(R"([{"role":"user","content":[{"type":"image","source":{"type":"url","url":"u","w":1}}]}])"),
         "unsupported image source field"},
        {req(R"([{"role":"user","content":[{"type":"image","source":{"type":"url","url":""}}]}])"),
         "image source requires url or base64 media_type/data"},
        {req(user, R"("output_config":{"effort":"extreme"})"), "unsupported output_config.effort"},
        {req(user, R"("output_config":{"format":{"type":"json_object"}})"),
         "output_config.format requires a json_schema object"},
        {req(user, R"("output_config":{"format":{"type":"json_schema","schema":{},"name":"x"}})"),
         "output_config.format requires a json_schema object"},
        {req(user, R"("prompt_cache_key":5)"), "prompt_cache_key must be a string"},
        {req(user, R"("prompt_cache_retention":"forever")"), "unsupported prompt_cache_retention"},
        {req(user, R"("tools":[{"name":"  ","input_schema":{}}])"),
         "tools[0].name must be a non-empty string"},
        {req(user, R"("tool_choice":{"type":"tool"})"),
         "tool_choice.type `tool` requires tool_choice.name"},
        {req(user, R"("tool_choice":{"type":"sometimes"})"),
         "tool_choice.type must be `auto`, `any`, or `tool`; got `sometimes`"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(translated(c.body), "error: " + c.error) << c.body;
}

TEST(MessagesResponse, FromGeneration) {
    auto response = GenerationResponse::new_with_reason(
        "m", "", common::Usage{100, 20, 120, common::PromptTokensDetails{30}},
        common::FinishReason::ToolCalls);
    response.id = "chatcmpl-7";
    response.choices[0].message.reasoning_content = "hidden";
    response.choices[0].message.tool_calls = J(
        R"([{"id":"call_1","function":{"name":"f","arguments":"{\"a\":1}"}},{"function":{"name":"g"}}])");
    auto out = translate::messages_response_from_generation(response);
    ASSERT_TRUE(out);
    EXPECT_EQ(
        out->to_json(),
        R"({"id":"msg_chatcmpl-7","type":"message","role":"assistant","model":"m","content":[)"
        R"({"type":"tool_use","id":"call_1","name":"f","input":{"a":1}},)"
        R"({"type":"tool_use","id":"toolu_1","name":"g","input":{}}],"stop_reason":"tool_use",)"
        R"("stop_sequence":null,"usage":{"input_tokens":70,"output_tokens":20,"cache_read_input_tokens":30}})");

    struct Case {
        const char* tool_calls;
        std::uint16_t status;
        const char* message;
    };
    const Case cases[] = {
        {R"([{"id":"x"}])", 500, "tool_calls[0] is missing its function object"},
        {R"([{"function":{"name":"f"}},{"function":{}}])", 500,
         "tool_calls[1].function.name is missing"},
        {R"([{"function":{"name":"f","arguments":"not json"}}])", 502,
         "tool arguments are not valid JSON"},
        {R"([{"function":{"name":"f","arguments":"[1]"}}])", 502,
         "tool arguments must be a JSON object"},
        {R"([{"function":{"name":"f","arguments":null}}])", 502,
         "tool arguments must be a JSON object"},
    };
    for (const auto& c : cases) {
        response.choices[0].message.tool_calls = J(c.tool_calls);
        auto failed = translate::messages_response_from_generation(response);
        ASSERT_FALSE(failed) << c.tool_calls;
        EXPECT_EQ(failed.error().status, c.status);
        EXPECT_EQ(failed.error().message, c.message);
    }

    response.choices[0].message.tool_calls.reset();
    response.choices[0].finish_reason.reset();
    response.usage = common::Usage{30, 1, 31, common::PromptTokensDetails{50}};
    auto empty = translate::messages_response_from_generation(response).value();
    EXPECT_EQ(empty.content,
              (std::vector<protocol::AnthropicResponseBlock>{{protocol::AnthropicTextBlock{""}}}));
    EXPECT_EQ(empty.stop_reason, "end_turn");
    EXPECT_EQ(empty.usage, (protocol::AnthropicUsage{0, 1, 30}));
    response.choices.clear();
    EXPECT_EQ(translate::messages_response_from_generation(response).error().message,
              "chat completion response had no choices");
}

GenerationEvent text(const char* content,
                     std::optional<common::FinishReason> reason = std::nullopt) {
    auto e = GenerationEvent::delta("m", content);
    e.choices[0].finish_reason = reason;
    return e;
}

GenerationEvent tools(const char* tool_calls) {
    auto e = GenerationEvent::delta("m", "");
    e.choices[0].delta.content.reset();
    e.choices[0].delta.tool_calls = J(tool_calls);
    return e;
}

TEST(MessagesStreamAssembler, TextOnly) {
    translate::MessagesStreamAssembler a;
    std::vector<protocol::AnthropicMessagesStreamEvent> events;
    for (auto e : {text("A"), text(""), text("B", common::FinishReason::Stop)}) {
        auto out = a.absorb(e);
        events.insert(events.end(), out.begin(), out.end());
    }
    auto closing = a.finish(std::nullopt);
    events.insert(events.end(), closing.begin(), closing.end());
    EXPECT_EQ(
        events_json(events),
        R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
        "\n"
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"A"}})"
        "\n"
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"B"}})"
        "\n"
        R"({"type":"content_block_stop","index":0})"
        "\n"
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"input_tokens":0,"output_tokens":0}})"
        "\n"
        R"({"type":"message_stop"})"
        "\n");
    EXPECT_TRUE(a.finish(std::nullopt).empty()) << "finish twice closes once";
    EXPECT_TRUE(a.absorb(text("late")).empty());
}

TEST(MessagesStreamAssembler, TextToolTextAndOrdering) {
    translate::MessagesStreamAssembler a;
    std::vector<protocol::AnthropicMessagesStreamEvent> events;
    auto feed = [&](const GenerationEvent& e) {
        auto out = a.absorb(e);
        events.insert(events.end(), out.begin(), out.end());
    };
    feed(text("Hi"));
    feed(tools(R"([{"index":1,"id":"call_b","function":{"name":"b","arguments":""}}])"));
    feed(tools(R"([{"index":0,"id":"call_a","function":{"name":"a","arguments":"{\"x\":"}}])"));
    feed(tools(R"([{"index":0,"function":{"arguments":"1}"}}])"));
    feed(text("more"));
    auto usage = GenerationEvent::usage_with_timings(
        "m", common::Usage{10, 2, 12, common::PromptTokensDetails{4}}, std::nullopt);
    feed(usage);
    auto closing = a.finish(common::FinishReason::ToolCalls);
    events.insert(events.end(), closing.begin(), closing.end());
    EXPECT_EQ(
        events_json(events),
        R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
        "\n"
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})"
        "\n"
        R"({"type":"content_block_stop","index":0})"
        "\n"
        R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"call_b","name":"b","input":{}}})"
        "\n"
        R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"call_a","name":"a","input":{}}})"
        "\n"
        R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"x\":"}})"
        "\n"
        R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"1}"}})"
        "\n"
        R"({"type":"content_block_start","index":3,"content_block":{"type":"text","text":""}})"
        "\n"
        R"({"type":"content_block_delta","index":3,"delta":{"type":"text_delta","text":"more"}})"
        "\n"
        R"({"type":"content_block_stop","index":3})"
        "\n"
        R"({"type":"content_block_stop","index":2})"
        "\n"
        R"({"type":"content_block_stop","index":1})"
        "\n"
        R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"input_tokens":6,"output_tokens":2,"cache_read_input_tokens":4}})"
        "\n"
        R"({"type":"message_stop"})"
        "\n");
}

TEST(MessagesStreamAssembler, LateNamesAndMissingNames) {
    translate::MessagesStreamAssembler a;
    EXPECT_TRUE(a.absorb(tools(R"([{"index":0,"function":{"arguments":"{\"a\""}}])")).empty());
    auto started =
        a.absorb(tools(R"([{"index":0,"id":"c1","function":{"name":"f","arguments":":1}"}}])"));
    EXPECT_EQ(
        events_json(started),
        R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"c1","name":"f","input":{}}})"
        "\n"
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"a\":1}"}})"
        "\n");

    translate::MessagesStreamAssembler nameless;
    nameless.absorb(tools(R"([{"index":0,"id":"c1","function":{"arguments":"{}"}}])"));
    EXPECT_EQ(
        events_json(nameless.finish(std::nullopt)),
        R"({"type":"error","error":{"type":"api_error","message":"upstream tool call is missing id or name"}})"
        "\n");
    EXPECT_TRUE(nameless.finish(std::nullopt).empty());
}

TEST(MessagesErrors, StreamErrorBodiesAndRejections) {
    struct Case {
        const char* body;
        const char* event;
    };
    const Case cases[] = {
        {R"({"error":{"message":"boom","type":"rate_limit_error"}})",
         R"({"type":"error","error":{"type":"rate_limit_error","message":"boom"}})"},
        {R"({"error":{"message":"who","type":"authentication_error"}})",
         R"({"type":"error","error":{"type":"api_error","message":"who"}})"},
        {R"({"error":"x"})",
         R"({"type":"error","error":{"type":"api_error","message":"upstream request failed"}})"},
        {R"({"detail":"x"})",
         R"({"type":"error","error":{"type":"api_error","message":"upstream request failed"}})"},
        {R"({"error":{"type":"timeout_error","message":5}})",
         R"({"type":"error","error":{"type":"timeout_error","message":"upstream request failed"}})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(translate::translate_stream_error_body(J(c.body)).to_json(), c.event) << c.body;

    struct Status {
        std::uint16_t status;
        const char* type;
    };
    for (Status s : {Status{400, "invalid_request_error"}, Status{422, "invalid_request_error"},
                     Status{401, "authentication_error"}, Status{403, "authentication_error"},
                     Status{404, "not_found_error"}, Status{429, "rate_limit_error"},
                     Status{503, "overloaded_error"}, Status{502, "api_error"},
                     Status{413, "api_error"}, Status{504, "api_error"}}) {
        auto e = api::errors::InferenceError::from_kind(
            s.status, api::errors::InferenceErrorKind::InvalidValue, "m");
        e.retry_after_secs = 1;
        auto r = translate::AnthropicRejection{e}.into_response();
        EXPECT_EQ(r.status, s.status);
        EXPECT_EQ(r.body, std::string(R"({"type":"error","error":{"type":")") + s.type
                              + R"(","message":"m"}})");
        EXPECT_FALSE(r.header("retry-after"));
    }
    auto start = translate::anthropic_event(translate::message_start_event("abc", "m"));
    EXPECT_EQ(
        start.frame(),
        "event: message_start\ndata: "
        R"({"type":"message_start","message":{"id":"msg_abc","type":"message","role":"assistant","model":"m","content":[],"stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}}})"
        "\n\n");
}

TEST(MessagesNormalize, RewritesIntoAChatBody) {
    struct Case {
        std::string body;
        std::string result;  // the rewritten body, or "error: ..." with the body untouched
    };
    const Case cases[] = {
        {"[]",
         "error: invalid Messages request: invalid type: sequence, expected struct "
         "AnthropicMessagesRequest"},
        {R"({"model":"m","messages":[]})",
         "error: invalid Messages request: missing field `max_tokens`"},
        {R"({"model":"m","max_tokens":0,"messages":[{"role":"user","content":"x"}]})",
         "error: max_tokens must be positive"},
        {R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":"x"}],"foo":1})",
         "error: request.foo is not supported"},
        {R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":"   "}]})",
         "error: messages produced an empty prompt"},
        {R"({"model":"m","max_tokens":256,"stream":true,"top_k":5,"temperature":0.7,"messages":[{"role":"user","content":"x"}]})",
         R"({"max_completion_tokens":256,"messages":[{"content":"x","role":"user"}],"model":"m","stream":true,)"
         R"("stream_options":{"include_usage":true},"temperature":0.699999988079071,"top_k":5})"},
        {R"({"model":"m","max_tokens":256,"messages":[{"role":"user","content":"x"}]})",
         R"({"max_completion_tokens":256,"messages":[{"content":"x","role":"user"}],"model":"m","stream":false})"},
        {R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":"x"}],"thinking":{"type":"adaptive"}})",
         R"({"max_completion_tokens":1,"messages":[{"content":"x","role":"user"}],"model":"m",)"
         R"("reasoning":{"effort":null,"enabled":true,"exclude":null,"max_tokens":null},"reasoning_effort":"high","stream":false})"},
    };
    for (const auto& c : cases) {
        json::Value body = J(c.body);
        const json::Value before = body;
        auto st = normalize::normalize_messages_request(body);
        if (st) {
            EXPECT_EQ(json::to_string(body), c.result) << c.body;
        } else {
            EXPECT_EQ("error: " + st.error().message, c.result) << c.body;
            EXPECT_EQ(body, before) << "a refused body stays as it was";
        }
    }
}

std::string relay(const std::vector<std::string>& lines, bool ended_early) {
    wire::MessagesWireStream stream;
    std::string out;
    for (const auto& line : lines) {
        auto events = stream.push(line);
        if (!events) return out + "failure: " + events.error().message + "\n";
        out += events_json(*events);
    }
    if (ended_early) out += events_json(stream.truncated());
    return out;
}

TEST(MessagesWire, RelayedStreams) {
    EXPECT_EQ(
        relay({"[DONE]"}, false),
        R"({"type":"message_start","message":{"id":"msg_upstream","type":"message","role":"assistant","model":"","content":[],"stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}}})"
        "\n"
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"input_tokens":0,"output_tokens":0}})"
        "\n"
        R"({"type":"message_stop"})"
        "\n");
    EXPECT_EQ(relay({R"({"error":{"message":"boom","type":"rate_limit_error"}})",
                     R"({"choices":[]})", "[DONE]"},
                    true),
              R"({"type":"error","error":{"type":"rate_limit_error","message":"boom"}})"
              "\n");
    const std::vector<std::string> hello = {
        R"({"id":"chatcmpl-7","model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"}}]})",
        R"({"id":"chatcmpl-7","model":"m","choices":[{"index":0,"delta":{"content":"lo"}}]})",
        R"({"id":"chatcmpl-7","model":"m","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
        R"({"id":"chatcmpl-7","model":"m","choices":[],"usage":{"prompt_tokens":10,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":4}}})",
        "[DONE]"};
    const std::string opening =
        R"({"type":"message_start","message":{"id":"msg_chatcmpl-7","type":"message","role":"assistant","model":"m","content":[],"stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}}})"
        "\n"
        R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
        "\n"
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})"
        "\n"
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})"
        "\n";
    EXPECT_EQ(
        relay(hello, false),
        opening
            + R"({"type":"content_block_stop","index":0})"
              "\n"
              R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"input_tokens":6,"output_tokens":2,"cache_read_input_tokens":4}})"
              "\n"
              R"({"type":"message_stop"})"
              "\n");
    // The upstream connection drops before "[DONE]": the stream is closed with one error event.
    EXPECT_EQ(
        relay({hello[0], hello[1]}, true),
        opening
            + R"({"type":"error","error":{"type":"api_error","message":"upstream stream ended before completion"}})"
              "\n");
    wire::MessagesWireStream done;
    ASSERT_TRUE(done.push("[DONE]"));
    EXPECT_TRUE(done.truncated().empty());

    EXPECT_EQ(
        relay(
            {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"arguments":"{}"}}]}}]})",
             "[DONE]"},
            false)
            .substr(relay({R"({"choices":[]})"}, false).size()),
        R"({"type":"error","error":{"type":"api_error","message":"upstream tool call is missing id or name"}})"
        "\n");
    EXPECT_EQ(relay({"not json"}, false), "failure: expected ident at line 1 column 2\n");
    EXPECT_EQ(relay({R"({"choices":[{"delta":{},"finish_reason":"eos"}]})"}, false),
              "failure: unknown variant `eos`, expected one of `stop`, `length`, `tool_calls`, "
              "`content_filter`\n");
}

TEST(MessagesWire, CompleteAnswers) {
    auto usage = wire::usage(J(R"({"prompt_tokens":-1,"completion_tokens":5,"total_tokens":99})"));
    EXPECT_EQ(usage, (common::Usage{0, 5, 5, std::nullopt}));
    EXPECT_EQ(wire::usage(J("null")), (common::Usage{}));

    EXPECT_EQ(wire::translate_chat_value(J(R"({"choices":[]})")).error().message,
              "upstream completion has no choices");
    EXPECT_EQ(
        json::to_string(wire::translate_chat_value(J(R"({"error":"x"})")).value()),
        R"({"error":{"message":"upstream request failed","type":"api_error"},"type":"error"})");
    auto answer = wire::translate_chat_value(J(
        R"({"id":"chatcmpl-1","model":"m","choices":[{"message":{"content":"ok","reasoning_content":"r"},"finish_reason":"length"}],)"
        R"("usage":{"prompt_tokens":3,"completion_tokens":1}})"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(
        json::to_string(*answer),
        R"({"content":[{"text":"ok","type":"text"}],"id":"msg_chatcmpl-1","model":"m","role":"assistant",)"
        R"("stop_reason":"max_tokens","stop_sequence":null,"type":"message","usage":{"input_tokens":3,"output_tokens":1}})");

    auto events = wire::completion_events(J(
        R"({"id":"c","model":"m","choices":[{"message":{"content":null,"tool_calls":[)"
        R"({"index":7,"id":"a","function":{"name":"f","arguments":"{}"}},{"index":7,"id":"b","function":{"name":"g","arguments":"{}"}}]},)"
        R"("finish_reason":"tool_calls"}]})"));
    ASSERT_TRUE(events);
    std::string all = events_json(*events);
    EXPECT_NE(all.find(R"("index":0,"content_block":{"type":"tool_use","id":"a")"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find(R"("index":1,"content_block":{"type":"tool_use","id":"b")"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find(R"("stop_reason":"tool_use")"), std::string::npos);
    EXPECT_TRUE(all.ends_with(R"({"type":"message_stop"})"
                              "\n"));
    auto failed =
        wire::completion_events(J(R"({"error":{"message":"m","type":"overloaded_error"}})"));
    EXPECT_EQ(events_json(*failed),
              R"({"type":"error","error":{"type":"overloaded_error","message":"m"}})"
              "\n");
}

}  // namespace
