// The Responses API pieces on their own: request normalisation, input and output translation,
// the numbered stream events, the replay of a finished response and streamed chat chunks; and
// the multipart form reader and the decisions conversion of the router.
#include <gtest/gtest.h>

#include "corvel_inference_api/decisions.hpp"
#include "corvel_inference_api/responses.hpp"
#include "corvel_inference_api/router/audio_upload.hpp"
#include "corvel_inference_api/router/routes.hpp"

namespace {

namespace json = support::json;
namespace api = corvel_inference_api;
using namespace api::responses;

json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v.value_or(json::Value());
}

TEST(ResponsesNormalisation, RewritesAResponsesBodyIntoAChatBody) {
    auto body =
        parse(R"({"model":"m","input":"hello","instructions":"  Be brief.  ",)"
              R"("max_output_tokens":64,"store":true,"conversation":{"id":"c-1"},"stream":true})");
    auto r = normalize_openai_compat_request("/v1/responses?trace=1", body);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->rewritten_path, "/v1/chat/completions?trace=1");
    EXPECT_EQ(r->conversation_id, "c-1");
    EXPECT_TRUE(r->body_changed);
    EXPECT_EQ(r->response_adapter, CompatResponseAdapter::OpenAiResponsesStream);
    EXPECT_EQ(
        json::to_string(body),
        R"({"max_tokens":64,"messages":[{"content":"Be brief.","role":"system"},)"
        R"({"content":"hello","role":"user"}],"model":"m","prompt_cache_key":"c-1","stream":true})");

    struct Case {
        std::string path;
        std::string body;
        std::string expected;
        CompatResponseAdapter adapter;
    };
    const Case cases[] = {
        {"/v1/responses", R"({"model":"m","max_tokens":10,"max_output_tokens":99,"stream":"true"})",
         R"({"max_tokens":10,"model":"m","stream":"true"})",
         CompatResponseAdapter::OpenAiResponsesJson},
        {"/v1/responses", R"({"instructions":"   ","input":[],"messages":[1]})",
         R"({"messages":[1]})", CompatResponseAdapter::OpenAiResponsesJson},
        {"/v1/responses",
         R"({"input":[],"previous_response_id":7,"conversation":"c","prompt_cache_key":"k"})",
         R"({"prompt_cache_key":"k"})", CompatResponseAdapter::OpenAiResponsesJson},
        {"/v1/responses", "[1]", "[1]", CompatResponseAdapter::None},
        {"/v1/completions", R"({"max_completion_tokens":5,"reasoning_effort":"high"})",
         R"({"max_tokens":5,"reasoning_effort":"high"})", CompatResponseAdapter::None},
        {"/v1/responses",
         R"({"tools":[{"type":"function","name":"f","parameters":{}}],"tool_choice":{"type":"function","name":"f"}})",
         R"({"tool_choice":{"function":{"name":"f"},"type":"function"},"tools":[{"function":{"name":"f","parameters":{}},"type":"function"}]})",
         CompatResponseAdapter::OpenAiResponsesJson},
    };
    for (const auto& c : cases) {
        auto b = parse(c.body);
        auto n = normalize_openai_compat_request(c.path, b);
        ASSERT_TRUE(n) << c.body << ": " << n.error().message;
        EXPECT_EQ(json::to_string(b), c.expected) << c.body;
        EXPECT_EQ(n->response_adapter, c.adapter) << c.body;
    }
    auto messages =
        parse(R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":"x"}]})");
    auto m = normalize_openai_compat_request("/v1/messages", messages);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->response_adapter, CompatResponseAdapter::AnthropicMessagesJson);
    EXPECT_EQ(m->rewritten_path, "/v1/chat/completions");
    auto bad_tools = parse(R"({"tools":{}})");
    EXPECT_EQ(normalize_openai_compat_request("/v1/responses", bad_tools).error().message,
              "tools must be an array");
}

TEST(ResponsesNormalisation, WhichBodiesNeedParsing) {
    EXPECT_FALSE(request_body_requires_json_normalization("/v1/messages", ""));
    EXPECT_TRUE(request_body_requires_json_normalization("/v1/messages?x=1", "anything"));
    EXPECT_TRUE(request_body_requires_json_normalization("/v1/chat/completions",
                                                         R"({"reasoning_effort":"low"})"));
    EXPECT_FALSE(request_body_requires_json_normalization(
        "/v1/chat/completions", R"({"model":"reasoning_effort is off"})"));
    EXPECT_FALSE(
        request_body_requires_json_normalization("/v1/completions", R"({"reasoning":{}})"));
}

TEST(ResponsesInput, ItemsAndContentBlocks) {
    struct Case {
        std::string input;
        std::string expected;  // the messages, or the error message
    };
    const Case cases[] = {
        {R"("hello")", R"([{"content":"hello","role":"user"}])"},
        {R"(["hello"])", R"([{"content":"hello","role":"user"}])"},
        {R"([{"role":"developer","content":"rules"},{"content":"x"},{"role":"assistant"}])",
         R"([{"content":"rules","role":"system"},{"content":"x","role":"user"},{"content":"","role":"assistant"}])"},
        {R"([{"role":"user","content":[{"type":"input_text","text":"a"},{"type":"input_text","text":"b"}]}])",
         R"([{"content":[{"text":"a","type":"text"},{"text":"b","type":"text"}],"role":"user"}])"},
        {R"([{"role":"user","content":"x"},{"type":"input_text","text":"y"}])",
         R"([{"content":[{"text":"","type":"text"},{"text":"y","type":"text"}],"role":"user"}])"},
        {R"({"type":"input_image","image_url":"data:x"})",
         R"([{"content":[{"image_url":{"url":"data:x"},"type":"image_url"}],"role":"user"}])"},
        {R"([{"type":"input_audio","data":"AAA","format":"wav"}])",
         R"([{"content":[{"input_audio":{"data":"AAA","format":"wav"},"type":"input_audio"}],"role":"user"}])"},
        {R"([{"type":"input_file","input_file":{"mime_type":"a"},"mime_type":"b","vuvi_token":"t"}])",
         R"([{"content":[{"input_file":{"mime_type":"a","vuvi_token":"t"},"type":"input_file"}],"role":"user"}])"},
        {R"([{"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},)"
         R"({"type":"function_call_output","call_id":"c1","output":"42"}])",
         R"([{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"c1","type":"function"}]},)"
         R"({"content":"42","role":"tool","tool_call_id":"c1"}])"},
        {"42", "unsupported /v1/responses input shape"},
        {R"([{"role":"user","content":5}])", "unsupported /v1/responses input content shape"},
        {R"([{"type":"input_video"}])",
         "unsupported /v1/responses content block type 'input_video'"},
        {R"([{"type":"input_image"}])", "responses input_image block is missing image_url/url"},
        {R"([{"type":"input_audio"}])",
         "responses input_audio block is missing input_audio/audio_url/url"},
        {R"([{"type":"function_call_output","output":"x"}])",
         "function_call_output is missing call_id"},
    };
    for (const auto& c : cases) {
        auto r = translate_responses_input_to_messages(parse(c.input));
        if (r) {
            EXPECT_EQ(json::to_string(json::Value(json::Array(r->begin(), r->end()))), c.expected)
                << c.input;
        } else {
            EXPECT_EQ(r.error().message, c.expected) << c.input;
        }
    }
}

TEST(ResponsesOutput, ChatCompletionIntoAResponseObject) {
    auto chat = parse(R"({"id":"chatcmpl-1","created":100,"model":"m","choices":[{"message":)"
                      R"({"role":"assistant","content":"hi"},"finish_reason":"stop"}],)"
                      R"("usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})");
    auto text = translate_chat_completion_value_to_responses(chat);
    ASSERT_TRUE(text);
    auto r = parse(*text);
    EXPECT_EQ(r["id"].get_string(), "chatcmpl-1");
    EXPECT_EQ(r["created_at"].get_i64(), 100);
    EXPECT_EQ(r["completed_at"].get_i64(), 100);
    EXPECT_EQ(json::to_string(r["output"]),
              R"([{"content":[{"annotations":[],"text":"hi","type":"output_text"}],"id":"msg_100",)"
              R"("role":"assistant","status":"completed","type":"message"}])");
    EXPECT_EQ(
        json::to_string(r["usage"]),
        R"({"input_tokens":3,"input_tokens_details":{"cached_tokens":null},"output_tokens":1,"total_tokens":4})");
    EXPECT_EQ(r["finish_reason"].get_string(), "stop");
    EXPECT_EQ(r["truncation"].get_string(), "disabled");
    EXPECT_EQ(r.as_object().size(), 34u) << "the members of the table, no more";

    auto calls =
        parse(R"({"created":100,"choices":[{"message":{"content":"","tool_calls":["x",)"
              R"({"id":"t1","function":{"name":"f","arguments":{"a":1}}}]}}],"usage":null})");
    auto r2 = parse(translate_chat_completion_value_to_responses(calls).value());
    ASSERT_EQ(r2["output"].as_array().size(), 1u);
    EXPECT_EQ(
        json::to_string(r2["output"].at_index(0)),
        R"({"arguments":"{\"a\":1}","call_id":"t1","id":"fc_100_1","name":"f","status":"completed","type":"function_call"})");
    EXPECT_EQ(r2["model"].get_string(), "unknown");
    EXPECT_EQ(r2["id"].get_string(), "resp_tarnet");
    EXPECT_TRUE(r2["usage"]["input_tokens"].is_null());
    EXPECT_TRUE(translate_chat_completion_to_responses("nope").error().message.starts_with(
        "parse chat completion response body: "));
}

TEST(ResponsesStreamEvents, BuildersAndNumbering) {
    auto state = ResponseSseState::create("m", 42);
    EXPECT_EQ(state.response_id, "resp_42");
    EXPECT_EQ(state.next_sequence_number(), 1);
    state.sequence_number = 2147483647;
    EXPECT_EQ(state.next_sequence_number(), 2147483647);
    EXPECT_EQ(responses_stream_created_event("m", 42)["sequence_number"].get_i64(), 0);
    EXPECT_FALSE(responses_stream_delta_event_with_logprobs_and_sequence("i", "d", std::nullopt, 1)
                     .find("logprobs"));
    EXPECT_TRUE(responses_stream_delta_event_with_logprobs_and_sequence("i", "d", json::Value(),
                                                                        1)["logprobs"]
                    .is_null());
    auto completed = responses_stream_completed_event_with_sequence("resp_42", 42, "m", "msg_42",
                                                                    "", std::nullopt, 9);
    EXPECT_TRUE(completed["response"]["usage"].is_null());
    EXPECT_EQ(completed["response"]["output_text"].get_string(), "");
    EXPECT_EQ(completed["response"]["status"].get_string(), "completed");
}

TEST(ResponsesStreamEvents, ReplayOfAFinishedResponse) {
    auto response = parse(
        R"({"id":"r","usage":{"x":1},"output":[{"id":"m1","type":"message","status":"completed",)"
        R"("content":[{"type":"output_text","text":"hi"}]},{"type":"function_call","id":"f1"}]})");
    auto events = responses_stream_events_for_response(response);
    std::vector<std::string> types;
    for (const auto& e : events)
        types.emplace_back(e["type"].get_string().value_or(""));
    EXPECT_EQ(
        types,
        (std::vector<std::string>{
            "response.created", "response.output_item.added", "response.content_part.added",
            "response.output_text.delta", "response.output_text.done", "response.content_part.done",
            "response.output_item.done", "response.output_item.added",
            "response.function_call_arguments.delta", "response.function_call_arguments.done",
            "response.output_item.done", "response.completed"}));
    for (std::size_t i = 0; i < events.size(); ++i)
        EXPECT_EQ(events[i]["sequence_number"].get_u64(), i);
    EXPECT_EQ(events[0]["response"]["status"].get_string(), "in_progress");
    EXPECT_EQ(events[0]["response"]["usage"]["x"].get_u64(), 1u);
    EXPECT_EQ(events[7]["output_index"].get_u64(), 1u);
    EXPECT_EQ(events[8]["delta"].get_string(), "");
    EXPECT_EQ(responses_stream_events_for_response(parse("5")).size(), 2u);
}

TEST(ResponsesStreamEvents, BodyAndTailFromChatChunks) {
    namespace gen = api::router::generation;
    gen::SharedResponseState shared;
    shared.state = ResponseSseState::create("asked", 7);
    api::stream_lifecycle::StreamLifecycle life(
        nullptr,
        {corvel_events::identifiers::RequestId::new_random(),
         api::lifecycle::InferenceFrontendRoute::Responses,
         api::lifecycle::InferenceRequestMethod::Post},
        api::lifecycle::InferenceOperation::ResponsesStream);
    auto chunk = [](std::string model, std::optional<std::string> content) {
        api::chat::ChatCompletionChunk c = api::chat::ChatCompletionChunk::role(model);
        c.choices[0].delta.role = false;
        c.choices[0].delta.content = std::move(content);
        return c;
    };
    std::vector<std::string> names;
    auto take = [&](std::vector<support::http::SseEvent> events) {
        for (auto& e : events)
            names.push_back(
                e.event + ":"
                + std::string(
                    parse(e.data)["sequence_number"].is_null()
                        ? "-"
                        : std::to_string(parse(e.data)["sequence_number"].get_u64().value_or(0))));
    };
    take(gen::responses_stream_body_events(shared, life, chunk("served", std::nullopt)));
    take(gen::responses_stream_body_events(shared, life, chunk("other", "He")));
    auto with_usage = chunk("other", "llo");
    with_usage.usage = api::common::Usage{3, 2, 5, std::nullopt};
    take(gen::responses_stream_body_events(shared, life, with_usage));
    auto tail = gen::responses_stream_tail_events(shared, false);
    EXPECT_TRUE(parse(tail.back().data)["response"]["usage"].is_null())
        << "usage only when asked for";
    EXPECT_EQ(parse(tail.back().data)["response"]["model"].get_string(), "served");
    EXPECT_EQ(parse(tail.back().data)["response"]["output_text"].get_string(), "Hello");
    take(std::move(tail));
    EXPECT_EQ(names, (std::vector<std::string>{
                         "response.created:1", "response.output_item.added:2",
                         "response.content_part.added:3", "response.output_text.delta:4",
                         "response.output_text.delta:5", "response.output_text.done:6",
                         "response.content_part.done:7", "response.output_item.done:8",
                         "response.completed:9"}));
    EXPECT_EQ(life.captured_usage()->total_tokens, 5u);

    gen::SharedResponseState failing;
    failing.state = ResponseSseState::create("m", 7);
    auto error = gen::responses_stream_body_events(
        failing, life, std::unexpected(api::errors::InferenceError::internal("boom")));
    ASSERT_EQ(error.size(), 1u);
    EXPECT_EQ(error[0].event, "error");
    EXPECT_EQ(parse(error[0].data)["error"]["message"].get_string(), "boom");
    EXPECT_TRUE(gen::responses_stream_body_events(failing, life, chunk("m", "x")).empty());
    EXPECT_TRUE(gen::responses_stream_tail_events(failing, true).empty());
}

TEST(ChatStreamChunks, ReadFromText) {
    auto c = parse_chat_stream_chunk(
        R"({"model":"m","choices":[{"delta":{"content":"a","x":1},"finish_reason":"stop"}],"usage":{"prompt_tokens":2},"y":2,"y":3})");
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->choices[0].delta->content, "a");
    EXPECT_EQ(c->extra.find("y")->get_u64(), 3u);
    EXPECT_EQ(
        json::to_string(stream_usage_to_responses_usage(*c->usage)),
        R"({"input_tokens":2,"input_tokens_details":{"cached_tokens":null},"output_tokens":null,"total_tokens":null})");
    EXPECT_TRUE(parse_chat_stream_chunk(R"({"model":"m"})")->choices.empty());
    for (std::string_view bad : {R"({"choices":null})", R"({"model":"a","model":"b"})",
                                 R"({"usage":{"prompt_tokens":-1}})", "{"}) {
        auto r = parse_chat_stream_chunk(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().status, 400);
        EXPECT_TRUE(r.error().message.starts_with("parse chat stream chunk: "))
            << r.error().message;
    }
}

TEST(MultipartForm, PartsInOrderAndTheirText) {
    using namespace api::router::audio_upload;
    using namespace std::string_literals;
    std::string body =
        "preamble\r\n--b\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper\r\n"
        "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".wav\"\r\n"
        "Content-Type: audio/wav\r\n\r\n\x00\x01\r\n\r\n"
        "--b\r\nContent-Disposition: form-data; name=\"prompt\"\r\nContent-Type: text/plain; "
        "charset=utf-16le\r\n\r\nh\x00i\x00\r\n--b--\r\nepilogue"s;
    auto boundary = form_boundary("multipart/form-data; boundary=b");
    ASSERT_TRUE(boundary);
    FormReader form(body, *boundary);
    auto request = parse_audio_multipart(form);
    ASSERT_TRUE(request) << request.error().message;
    EXPECT_EQ(request->model, "whisper");
    EXPECT_EQ(request->file_name, "a \"b\".wav");
    EXPECT_EQ(request->file.size(), 4u) << "binary content kept, inner CR LF included";
    EXPECT_EQ(request->prompt, "hi");
    EXPECT_EQ(request->response_format, "json");
    EXPECT_FALSE(form_boundary("multipart/form-data"));
    EXPECT_FALSE(form_boundary("application/json; boundary=b"));
    FormReader truncated("--b\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nx", "b");
    auto broken = parse_audio_multipart(truncated);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().message.starts_with("invalid multipart body: "));
}

TEST(Decisions, QuestionsToSystemOneAndBack) {
    namespace so = api::system_one;
    auto request = api::decisions::DecisionsRequest::read_json(parse(
        R"({"input":[{"role":"user","content":"first"},{"role":"user","type":"message","content":[{"type":"input_text","text":"second"}]}],)"
        R"("model":"m","questions":[{"type":"predicate","name":"spam","instructions":"i"},)"
        R"({"type":"choice","name":"lang","instructions":"i","choices":[{"value":"en"},{"value":"de"}]}]})"));
    ASSERT_TRUE(request) << request.error().message;
    auto sys = request->to_system_one();
    ASSERT_TRUE(sys) << sys.error().message;
    EXPECT_EQ(sys->state.canonical(), "\"first\\n\\nsecond\"");
    EXPECT_TRUE(sys->questions.contains("question_1"));
    so::SystemOneResponse answer;
    answer.model = "m";
    answer.answers["question_0"].kind = so::SystemOneAnswer::Noul{0.1f};
    answer.answers["question_1"].kind =
        so::SystemOneAnswer::Choice{"de", {{"en", 0.2f}, {"de", 0.8f}}, 0.5f};
    answer.usage.input_tokens = 3000000000u;
    answer.usage.output_tokens = 3000000000u;
    auto out = request->response(answer);
    ASSERT_TRUE(out) << out.error().message;
    auto body = parse(out->to_json());
    EXPECT_EQ(body["answers"].at_index(1)["choice"].get_string(), "de");
    EXPECT_EQ(body["usage"]["total_tokens"].get_u64(), 4294967295u);
    answer.answers.erase("question_1");
    EXPECT_EQ(request->response(answer).error().message,
              "Decisions backend omitted answer \"question_1\"");
    EXPECT_EQ(request->response(answer).error().status, 502);

    auto too_long = api::decisions::DecisionsRequest::read_json(
        parse(R"({"input":"x","model":"m","safety_identifier":")" + std::string(129, 'a')
              + R"(","questions":[{"type":"predicate","name":"p","instructions":"i"}]})"));
    ASSERT_TRUE(too_long) << too_long.error().message;
    EXPECT_EQ(too_long->to_system_one().error().message,
              "safety_identifier exceeds 128 characters");
}

}  // namespace

namespace {

TEST(ResponsesConversation, CallsMergeIntoTheAssistantMessageThatEndsTheList) {
    struct Case {
        const char* items;
        const char* expected;  // the messages, or the error message
    };
    const Case cases[] = {
        {R"([{"type":"function_call","call_id":"c1","name":"get","arguments":"{\"a\":1}"},)"
         R"({"type":"function_call","call_id":"c2","name":"put"},)"
         R"({"type":"function_call_output","call_id":"c1","output":"ok"}])",
         R"([{"content":null,"role":"assistant","tool_calls":[)"
         R"({"function":{"arguments":"{\"a\":1}","name":"get"},"id":"c1","type":"function"},)"
         R"({"function":{"arguments":"{}","name":"put"},"id":"c2","type":"function"}]},)"
         R"({"content":"ok","role":"tool","tool_call_id":"c1"}])"},
        // A call right after an assistant message joins it and keeps its content.
        {R"([{"role":"assistant","content":"let me look"},{"type":"function_call","call_id":"c"}])",
         R"([{"content":"let me look","role":"assistant","tool_calls":[)"
         R"({"function":{"arguments":"{}","name":"tool"},"id":"c","type":"function"}]}])"},
        {R"([{"role":"user","content":"q"},{"type":"function_call","call_id":"c"}])",
         R"([{"content":"q","role":"user"},{"content":null,"role":"assistant","tool_calls":[)"
         R"({"function":{"arguments":"{}","name":"tool"},"id":"c","type":"function"}]}])"},
        // Reasoning leaves no trace and does not split a run of calls.
        {R"([{"type":"function_call","call_id":"a"},{"type":"reasoning","summary":[]},)"
         R"({"type":"function_call","call_id":"b"}])",
         R"([{"content":null,"role":"assistant","tool_calls":[)"
         R"({"function":{"arguments":"{}","name":"tool"},"id":"a","type":"function"},)"
         R"({"function":{"arguments":"{}","name":"tool"},"id":"b","type":"function"}]}])"},
        {R"([{"type":"function_call","call_id":"a"},{"type":"function_call_output","call_id":"a"},)"
         R"({"type":"function_call","call_id":"b"}])",
         R"([{"content":null,"role":"assistant","tool_calls":[)"
         R"({"function":{"arguments":"{}","name":"tool"},"id":"a","type":"function"}]},)"
         R"({"content":"","role":"tool","tool_call_id":"a"},)"
         R"({"content":null,"role":"assistant","tool_calls":[)"
         R"({"function":{"arguments":"{}","name":"tool"},"id":"b","type":"function"}]}])"},
        // Arguments and ids: objects become their text, empty text and null become "{}", a
        // non-text call id is empty even with an "id", "id" stands in only without "call_id".
        {R"([{"type":"function_call","id":"i1","arguments":{"a":1}},)"
         R"({"type":"function_call","call_id":5,"id":"i2","arguments":""},)"
         R"({"type":"function_call","name":"","arguments":null}])",
         R"([{"content":null,"role":"assistant","tool_calls":[)"
         R"({"function":{"arguments":"{\"a\":1}","name":"tool"},"id":"i1","type":"function"},)"
         R"({"function":{"arguments":"{}","name":"tool"},"id":"","type":"function"},)"
         R"({"function":{"arguments":"{}","name":""},"id":"","type":"function"}]}])"},
        // Outputs: null, numbers and booleans become their JSON text.
        {R"([{"type":"function_call_output","call_id":"a","output":null},)"
         R"({"type":"function_call_output","call_id":"","output":3},)"
         R"({"type":"function_call_output","call_id":"b","output":[{"type":"output_text","text":"t"}]}])",
         R"([{"content":"null","role":"tool","tool_call_id":"a"},)"
         R"({"content":"3","role":"tool","tool_call_id":""},)"
         R"({"content":"t","role":"tool","tool_call_id":"b"}])"},
        {R"([{"type":"function_call","call_id":"a"},{"type":"function_call_output","output":"x"}])",
         "function_call_output is missing call_id"},
        {R"([{"type":"function_call","call_id":"a"},7])",
         "unsupported /v1/responses message shape"},
    };
    for (const auto& c : cases) {
        auto items = parse(c.items);
        auto r = corvel_inference_api::responses::translate_responses_conversation_items(
            *items.get_array());
        if (r)
            EXPECT_EQ(json::to_string(json::Value(json::Array(r->begin(), r->end()))), c.expected)
                << c.items;
        else
            EXPECT_EQ(r.error().message, c.expected) << c.items;
    }
}

}  // namespace

namespace {

TEST(ResponsesTools, FlatFunctionToolsAndChoicesBecomeNested) {
    struct Case {
        const char* body;
        const char* expected;  // the body after, or "param|code|message"
        bool changed = false;
    };
    const Case cases[] = {
        {R"({"model":"m"})", R"({"model":"m"})"},
        {R"({"tools":[]})", R"({"tools":[]})"},
        {R"({"tools":[{"type":"function","name":" f ","description":"D","parameters":{"type":"object"},"strict":true,"x-extra":1},)"
         R"({"type":"function","function":{"name":"g"}}],"tool_choice":{"type":"function","name":" f"}})",
         R"({"tool_choice":{"function":{"name":"f"},"type":"function"},"tools":[)"
         R"({"function":{"description":"D","name":"f","parameters":{"type":"object"},"strict":true,"x-extra":1},"type":"function"},)"
         R"({"function":{"name":"g"},"type":"function"}]})",
         true},
        {R"({"tools":[{"type":"function","function":"anything"}],"tool_choice":"required"})",
         R"({"tool_choice":"required","tools":[{"function":"anything","type":"function"}]})"},
        {R"({"tools":{}})", "tools|invalid_value|tools must be an array"},
        {R"({"tools":["f"]})", "tools|invalid_value|function tool must be an object"},
        {R"({"tools":[{"type":"web_search"}]})",
         "tools|unsupported_model_feature|only function tools are supported"},
        {R"({"tools":[{"name":"f"}]})",
         "tools|unsupported_model_feature|only function tools are supported"},
        {R"({"tools":[{"type":"function","function":{"name":"f"},"name":"f"}]})",
         "tools|invalid_value|ambiguous flat and nested function tool"},
        {R"({"tools":[{"type":"function","name":"   "}]})",
         "tools|invalid_value|function name must be a non-empty string"},
        {R"({"tool_choice":{"type":"function"}})",
         "tool_choice|invalid_value|tool_choice must reference a function by name"},
        {R"({"tool_choice":{"type":"file_search"}})",
         "tool_choice|unsupported_model_feature|only function tools are supported"},
    };
    for (const auto& c : cases) {
        auto body = parse(c.body);
        auto r = corvel_inference_api::responses::tools::normalize(body.as_object());
        if (r) {
            EXPECT_EQ(json::to_string(body), json::to_string(parse(c.expected))) << c.body;
            EXPECT_EQ(*r, c.changed) << c.body;
        } else {
            const auto& e = r.error();
            EXPECT_EQ(e.param.value_or("") + "|" + e.code.value_or("") + "|" + e.message,
                      c.expected)
                << c.body;
            EXPECT_EQ(e.status, 400);
        }
    }
}

}  // namespace

namespace {

TEST(ResponsesFunctionCallItems, IdsNamesAndArguments) {
    auto calls = parse(
        R"([{"id":"c1","type":"function","function":{"name":"get","arguments":"{}"}},)"
        R"({"function":{"name":"put","arguments":{"y":2}}},)"
        R"(7,{"name":"flat","arguments":"{}"},{"function":{"arguments":"{}"},"name":"outer"},)"
        R"({"function":"x","arguments":5},{"id":""},{"function":{"name":"n","arguments":null}}])");
    auto items = response_function_call_items(*calls.get_array(), 1700000000);
    std::vector<std::string> got;
    for (const auto& i : items) {
        EXPECT_EQ(i["type"].get_string(), "function_call");
        EXPECT_EQ(i["status"].get_string(), "completed");
        got.push_back(std::string(*i["id"].get_string()) + " "
                      + std::string(*i["call_id"].get_string()) + " "
                      + std::string(*i["name"].get_string()) + " ["
                      + std::string(*i["arguments"].get_string()) + "]");
    }
    EXPECT_EQ(got, (std::vector<std::string>{
                       "fc_1700000000_0 c1 get [{}]",
                       "fc_1700000000_1 call_1700000000_1 put [{\"y\":2}]",
                       "fc_1700000000_3 call_1700000000_3 flat [{}]",
                       "fc_1700000000_4 call_1700000000_4 outer [{}]",
                       "fc_1700000000_5 call_1700000000_5 tool [5]",
                       "fc_1700000000_6  tool []",
                       "fc_1700000000_7 call_1700000000_7 n [null]",
                   }));
    EXPECT_EQ(
        *response_function_call_items(*parse(R"([{}])").get_array(), -5)[0]["id"].get_string(),
        "fc_-5_0");
}

TEST(ResponsesStreamChunk, ReadsNamedMembersAndKeepsTheRest) {
    auto chunk = parse_chat_stream_chunk(
        R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"m",)"
        R"("choices":[{"index":0,"delta":{"content":"Hi","reasoning_content":"r","tool_calls":[{"x":1}]},"finish_reason":null}],)"
        R"("usage":{"prompt_tokens":5,"completion_tokens":7,"total_tokens":12,"prompt_tokens_details":{"cached_tokens":3}}})"
        "\n");
    ASSERT_TRUE(chunk) << chunk.error().message;
    EXPECT_EQ(chunk->model, "m");
    ASSERT_EQ(chunk->choices.size(), 1u);
    EXPECT_EQ(chunk->choices[0].delta->content, "Hi");
    EXPECT_EQ(chunk->choices[0].delta->reasoning_content, "r");
    EXPECT_EQ(json::to_string(*chunk->choices[0].delta->tool_calls), R"([{"x":1}])");
    EXPECT_FALSE(chunk->choices[0].finish_reason);
    EXPECT_TRUE(chunk->choices[0].extra.find("index"));
    for (const char* key : {"id", "object", "created"})
        EXPECT_TRUE(chunk->extra.find(key)) << key;
    EXPECT_EQ(chunk->usage->total_tokens, 12u);
    EXPECT_EQ(chunk->usage->prompt_tokens_details->cached_tokens, 3u);

    auto empty = parse_chat_stream_chunk("{}");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->model);
    EXPECT_TRUE(empty->choices.empty());
    EXPECT_TRUE(empty->extra.empty());
    EXPECT_FALSE(parse_chat_stream_chunk(R"({"usage":null})")->usage);

    for (const char* bad : {R"({"choices":null})", R"({"usage":{"prompt_tokens":-1}})",
                            R"({"usage":{"prompt_tokens":1.5}})", R"({"model":"a","model":"b"})",
                            "{}x", R"({"choices":[{"delta":"x"}]})"}) {
        auto r = parse_chat_stream_chunk(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().status, 400);
        EXPECT_TRUE(r.error().message.starts_with("parse chat stream chunk: "))
            << r.error().message;
    }
}

}  // namespace
