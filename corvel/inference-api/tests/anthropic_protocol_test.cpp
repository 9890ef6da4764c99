#include <string>

#include <gtest/gtest.h>

#include "corvel_inference_api/anthropic/protocol.hpp"
#include "corvel_inference_api/anthropic/validation.hpp"
#include "test_util.hpp"

namespace {
namespace json = support::json;
using namespace corvel_inference_api::anthropic::protocol;
using corvel_inference_api::anthropic::validation::validate_request;
using test_util::J;

const char* kBase = R"("model":"m","max_tokens":16,"messages":)";

std::string body(const std::string& messages, const std::string& more = "") {
    return "{" + std::string(kBase) + messages + (more.empty() ? "" : "," + more) + "}";
}

TEST(MessagesProtocol, ReadsTheMinimalBodyAndKeepsExtensions) {
    auto r = AnthropicMessagesRequest::from_json_text(body(
        R"([{"role":"user","content":"hi"}])", R"("thinking":{"type":"adaptive"},"b":2,"a":1)"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_FALSE(r->stream);
    EXPECT_EQ(r->max_tokens, 16u);
    EXPECT_EQ(json::to_string(json::Value(r->extra)),
              R"({"a":1,"b":2,"thinking":{"type":"adaptive"}})");
    auto temp = AnthropicMessagesRequest::read_json(
        J(body(R"([])", R"("temperature":1,"top_p":null,"system":[])")));
    ASSERT_TRUE(temp);
    EXPECT_EQ(temp->temperature, 1.0f);
    EXPECT_FALSE(temp->top_p);
    EXPECT_TRUE(temp->system->blocks()->empty());

    auto blocks = AnthropicMessagesRequest::read_json(J(body(
        R"([{"role":"user","content":[{"type":"image","source":{}},{"type":"text"},)"
        R"({"type":"text","text":"x","cache_control":{"type":"ephemeral"}},{"text":"no type"},)"
        R"({"type":5},"bare",{"type":"tool_use","id":"t","name":"f","input":null},)"
        R"({"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"r"}]}]},)"
        R"(["assistant","ok"]])")));
    ASSERT_TRUE(blocks) << blocks.error().message;
    const auto& content = *blocks->messages[0].content.blocks();
    ASSERT_EQ(content.size(), 8u);
    EXPECT_NE(content[0].opaque(), nullptr);
    EXPECT_FALSE(std::get<AnthropicTextContent>(content[1].block).text);
    EXPECT_TRUE(std::get<AnthropicTextContent>(content[2].block).extra.contains("cache_control"));
    EXPECT_NE(content[3].opaque(), nullptr);
    EXPECT_NE(content[4].opaque(), nullptr);
    EXPECT_NE(content[5].opaque(), nullptr);
    EXPECT_TRUE(std::get<AnthropicToolUseContent>(content[6].block).input.is_null());
    EXPECT_TRUE(std::get<AnthropicToolResultContent>(content[7].block).content->is_array());
    EXPECT_EQ(blocks->messages[1].role, "assistant");
}

TEST(MessagesProtocol, RefusalsNameTheirPath) {
    struct Case {
        std::string body;
        std::string error;
    };
    const std::string user = R"([{"role":"user","content":"hi"}])";
    const Case cases[] = {
        {R"({"model":"m","messages":[]})", "missing field `max_tokens` at line 1 column 27"},
        {R"({"model":"m","model":"n","messages":[],"max_tokens":1})",
         "duplicate field `model` at line 1 column 20"},
        {R"({"Model":"m","messages":[],"max_tokens":1})",
         "missing field `model` at line 1 column 42"},
        {body(user, R"("stream":null)"),
         "stream: invalid type: null, expected a boolean at line 1 column 86"},
        {body(user, R"("max_tokens":1)"), "duplicate field `max_tokens` at line 1 column 85"},
        {R"({"model":"m","max_tokens":100.0,"messages":[]})",
         "max_tokens: invalid type: floating point `100.0`, expected u32 at line 1 column 31"},
        {R"({"model":"m","max_tokens":-1,"messages":[]})",
         "max_tokens: invalid value: integer `-1`, expected u32 at line 1 column 28"},
        {body(R"([{"role":"user","content":"hi","name":"x"}])"),
         "messages[0].name: unknown field `name`, expected `role` or `content` at line 1 column "
         "77"},
        {body(R"([["user"]])"),
         "messages[0]: invalid length 1, expected struct AnthropicMessage with 2 elements at line "
         "1 "
         "column 49"},
        {body(R"([{"role":"user","content":null}])"),
         "messages[0].content: data did not match any variant of untagged enum "
         "AnthropicMessageContent at line 1 column 70"},
        {body(R"([{"role":"user","content":[{"type":"tool_use","name":"f","input":{}}]}])"),
         "messages[0].content: data did not match any variant of untagged enum "
         "AnthropicMessageContent at line 1 column 109"},
        {body(
             R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","is_error":null}]}])"),
         "messages[0].content: data did not match any variant of untagged enum "
         "AnthropicMessageContent at line 1 column 124"},
        {body(user, R"("system":5)"),
         "system: data did not match any variant of untagged enum AnthropicSystemPrompt at line 1 "
         "column 83"},
        {body(user, R"("system":[{"text":"x"}])"),
         "system: data did not match any variant of untagged enum AnthropicSystemPrompt at line 1 "
         "column 96"},
        {body(user, R"("tools":[{"input_schema":{}}])"),
         "tools[0]: missing field `name` at line 1 column 101"},
        {body(user, R"("tools":{})"),
         "tools: invalid type: map, expected a sequence at line 1 column 81"},
        {body(user, R"("tool_choice":"auto")"),
         "tool_choice: invalid type: string \"auto\", expected struct AnthropicToolChoice at line "
         "1 "
         "column 93"},
        {body(user, R"("tool_choice":{"name":"f"})"),
         "tool_choice: missing field `type` at line 1 column 99"},
        {"[]",
         "invalid type: sequence, expected struct AnthropicMessagesRequest at line 1 column 0"},
        {body(user) + "{}", "trailing characters at line 1 column 74"},
    };
    for (const auto& c : cases) {
        auto r = AnthropicMessagesRequest::from_json_text(c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().to_string(), c.error) << c.body;
    }
    auto metadata =
        AnthropicMessagesRequest::read_json(J(body(user, R"("metadata":{"user_id":null,"k":1})")));
    ASSERT_TRUE(metadata);
    EXPECT_FALSE(metadata->metadata->user_id);
    EXPECT_TRUE(metadata->metadata->extra.contains("k"));
}

TEST(MessagesProtocol, CountTokensBody) {
    auto r = AnthropicCountTokensRequest::from_json_text(
        R"({"model":"m","messages":[{"role":"user","content":"hi"}],"max_tokens":5,"stream":true})");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->extra.contains("max_tokens"));
    auto as_messages = std::move(*r).into_messages_request();
    EXPECT_EQ(as_messages.max_tokens, 1u);
    EXPECT_FALSE(as_messages.stream);
    EXPECT_EQ(validate_request(as_messages).error().message, "request.max_tokens is not supported");
}

TEST(MessagesProtocol, WrittenRecords) {
    AnthropicMessagesResponse response;
    response.id = "msg_1";
    response.model = "m";
    response.content = {{AnthropicTextBlock{"hi"}},
                        {AnthropicToolUseBlock{"t1", "f", J(R"({"b":1,"a":2})")}}};
    response.usage = {12, 5, std::nullopt};
    EXPECT_EQ(
        response.to_json(),
        R"({"id":"msg_1","type":"message","role":"assistant","model":"m","content":[)"
        R"({"type":"text","text":"hi"},{"type":"tool_use","id":"t1","name":"f","input":{"a":2,"b":1}}],)"
        R"("stop_sequence":null,"usage":{"input_tokens":12,"output_tokens":5}})");
    response.stop_reason = "end_turn";
    response.usage.cache_read_input_tokens = 3;
    EXPECT_NE(response.to_json().find(R"("stop_reason":"end_turn","stop_sequence":null,)"
                                      R"("usage":{"input_tokens":12,"output_tokens":5,)"
                                      R"("cache_read_input_tokens":3}})"),
              std::string::npos);
    EXPECT_EQ(AnthropicMessagesStreamEvent{PingEvent{}}.to_json(), R"({"type":"ping"})");
    EXPECT_EQ(AnthropicMessagesStreamEvent{MessageStopEvent{}}.to_json(),
              R"({"type":"message_stop"})");
    const AnthropicMessagesStreamEvent delta{
        ContentBlockDeltaEvent{1, {AnthropicInputJsonDelta{"{\"a\":"}}}};
    EXPECT_EQ(
        delta.to_json(),
        R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})");
    EXPECT_EQ((AnthropicError{{"rate_limit_error", "slow"}}.to_json()),
              R"({"type":"error","error":{"type":"rate_limit_error","message":"slow"}})");
}

TEST(MessagesValidation, RefusesByName) {
    const std::string user = R"([{"role":"user","content":"hi"}])";
    struct Case {
        std::string body;
        std::string error;  // empty: passes
    };
    const Case cases[] = {
        {body(user), ""},
        {R"({"model":"m","max_tokens":0,"messages":[],"foo":1,"thinking":5})",
         "max_tokens must be positive"},
        {body(user, R"("foo":1,"bar":2)"), "request.bar is not supported"},
        {body(user, R"("output_config":[])"), "output_config must be an object"},
        {body(user, R"("output_config":{"effort":"low","verbosity":1})"),
         "output_config.verbosity is not supported"},
        {body(user, R"("thinking":"on")"), "thinking must be an object"},
        {body(user, R"("thinking":{"type":"enabled","budget_tokens":1024})"), ""},
        {body(user, R"("thinking":{"type":"enabled","budget_tokens":1024.0})"),
         "thinking.budget_tokens must be a positive integer"},
        {body(user, R"("thinking":{"type":"enabled","budget_tokens":0})"),
         "thinking.budget_tokens must be a positive integer"},
        {body(user, R"("thinking":{"type":"enabled"})"),
         "thinking.budget_tokens must be a positive integer"},
        {body(user, R"("thinking":{"type":"enabled","budget_tokens":4294967296})"),
         "thinking.budget_tokens must be a positive integer"},
        {body(user, R"("thinking":{"type":"enabled","budget_tokens":1024,"display":"summarized"})"),
         "thinking.display is not supported"},
        {body(user, R"("thinking":{"type":"adaptive","display":1})"),
         "thinking.display must be a string"},
        {body(user, R"("thinking":{"type":"adaptive","display":"full"})"),
         "thinking.display must be `omitted` or `summarized`"},
        {body(user, R"("thinking":{"type":"adaptive","display":"omitted"})"), ""},
        {body(user, R"("thinking":{"type":"disabled","budget_tokens":1})"),
         "thinking.budget_tokens is not supported"},
        {body(user, R"("thinking":{})"),
         "thinking.type must be `adaptive`, `enabled`, or `disabled`"},
        {body(user, R"("context_management":{})"), "context_management.edits must be an array"},
        {body(user, R"("context_management":{"edits":[]})"), ""},
        {body(user, R"("context_management":{"edits":[],"mode":1})"),
         "context_management.mode is not supported"},
        {body(user, R"("context_management":{"edits":[{"type":"clear_thinking_20251015"}]})"),
         "context_management.edits[0] must be clear_thinking_20251015 with keep `all`"},
        {body(
             user,
             R"("context_management":{"edits":[{"type":"clear_thinking_20251015","keep":"all"},5]})"),
         "context_management.edits[1] must be an object"},
        {body(user, R"("context_management":{"edits":[{"type":"x","keep":"all","z":1}]})"),
         "context_management.edits[0].z is not supported"},
        {body(user, R"("metadata":{"user_id":"u","tier":1})"), "metadata.tier is not supported"},
        {body(user, R"("system":[{"type":"image","text":"x"}])"),
         "system supports text blocks only"},
        {body(user, R"("system":[{"type":"text"}])"), "system supports text blocks only"},
        {body(
             user,
             R"("system":[{"type":"text","text":"x","cache_control":{"type":"ephemeral","ttl":"10m"}}])"),
         "system.cache_control.ttl must be `5m` or `1h`"},
        {body(user,
              R"("system":[{"type":"text","text":"x","cache_control":{"type":"persistent"}}])"),
         "system.cache_control.type must be `ephemeral`"},
        {body(
             user,
             R"("system":[{"type":"text","text":"x","cache_control":{"type":"ephemeral","ttl":5}}])"),
         "system.cache_control.ttl must be a string"},
        {body(user, R"("system":[{"type":"text","text":"x","cache_control":"yes"}])"),
         "system.cache_control must be an object"},
        {body(
             user,
             R"("system":[{"type":"text","text":"x","cache_control":{"type":"ephemeral","scope":1}}])"),
         "system.cache_control.scope is not supported"},
        {body(user, R"("system":[{"type":"text","text":"x","citations":[]}])"),
         "system.citations is not supported"},
        {body(user, R"("system":"anything goes")"), ""},
        {body(
             user,
             R"("tools":[{"name":"a","input_schema":{}},{"name":"b","input_schema":{}},{"name":"c"}])"),
         "tools[2].input_schema must be an object"},
        {body(user, R"("tools":[{"name":"a","type":"custom","input_schema":{}}])"),
         "tools.type is not supported"},
        {body(user, R"("tool_choice":{"type":"auto","disable_parallel_tool_use":"yes"})"),
         "disable_parallel_tool_use must be a boolean"},
        {body(user, R"("tool_choice":{"type":"auto","strict":true})"),
         "tool_choice.strict is not supported"},
        {body(
             R"([{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"f","input":{},"cache_control":{}}]}])"),
         "tool_use.cache_control is not supported"},
        {body(
             R"([{"role":"user","content":[{"type":"tool_use","id":"t","name":"f","input":{}}]}])"),
         "tool_use requires assistant role, id, name and object input"},
        {body(
             R"([{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"f","input":[]}]}])"),
         "tool_use requires assistant role, id, name and object input"},
        {body(R"([{"role":"assistant","content":[{"type":"tool_result","tool_use_id":"t"}]}])"),
         "tool_result requires user role and tool_use_id"},
        {body(R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":""}]}])"),
         "tool_result requires user role and tool_use_id"},
        {body(R"([{"role":"user","content":[{"type":"text"}]}])"), "text block requires text"},
        {body(
             R"([{"role":"user","content":[{"type":"text","text":"x","cache_control":{"type":"ephemeral","ttl":"1h"}}]}])"),
         ""},
        {body(R"([{"role":"assistant","content":[{"type":"image","source":{}}]}])"),
         "unsupported assistant content block"},
        {body(R"([{"role":"user","content":[{"type":"image","source":{}}]}])"), ""},
        {body(
             R"([{"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s"}]}])"),
         ""},
        {body(R"([{"role":"assistant","content":[{"type":"thinking","thinking":"t"}]}])"),
         "thinking block requires thinking and signature strings"},
        {body(
             R"([{"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s","x":1}]}])"),
         "thinking block.x is not supported"},
        {body(R"([{"role":"assistant","content":[{"type":"redacted_thinking"}]}])"),
         "redacted_thinking block requires a data string"},
        {body(R"([{"role":"assistant","content":["bare"]}])"),
         "unsupported assistant content block"},
        {body(R"([{"role":"robot","content":"plain strings are never examined"}])"), ""},
    };
    for (const auto& c : cases) {
        auto r = AnthropicMessagesRequest::read_json(J(c.body));
        ASSERT_TRUE(r) << c.body << ": " << r.error().message;
        auto st = validate_request(*r);
        EXPECT_EQ(st ? "" : st.error().message, c.error) << c.body;
        if (!st) {
            EXPECT_EQ(st.error().status, 400);
            EXPECT_EQ(st.error().code, "invalid_value");
        }
    }
}

}  // namespace
