// The Messages, Responses, embeddings, rerank, System-One, decisions and audio routes, and the
// exchange observation layer, over loopback HTTP.
#include "router_fixture.hpp"

#include "corvel_inference_api/http_exchange.hpp"

namespace {

using namespace router_testing;
using api::lifecycle::InferenceOperation;
using api::lifecycle::InferenceOutcome;
namespace ev = api::lifecycle::events;
namespace router = api::router;

json::Value messages_body(bool stream = false) {
    auto v =
        json::parse(
            R"({"model":"scripted-model","max_tokens":64,"messages":[{"role":"user","content":"say hi"}]})")
            .value();
    if (stream) v.as_object().insert_or_assign("stream", true);
    return v;
}

std::vector<json::Value> parsed(const std::vector<std::string>& data) {
    std::vector<json::Value> out;
    for (const auto& d : data)
        out.push_back(json::parse(d).value_or(json::Value(d)));
    return out;
}

TEST_F(RouterTest, MessagesAnsweredInOnePiece) {
    api::testing::Script s;
    s.capsule_marker = api::generation::response::CapsuleMarker{"capsule-9", "n"};
    s.exchange_id = "exchange-9";
    s.usage = api::common::Usage{10, 7, 17, api::common::PromptTokensDetails{4}};
    script(s);
    start();
    auto r = post_json("/v1/messages", messages_body());
    ASSERT_EQ(r.status, 200) << r.body;
    auto body = r.json();
    EXPECT_EQ(body["type"].get_string(), "message");
    EXPECT_EQ(body["content"].at_index(0)["text"].get_string(), "Hello from the scripted backend.");
    EXPECT_EQ(body["stop_reason"].get_string(), "end_turn");
    EXPECT_EQ(json::to_string(body["usage"]),
              R"({"cache_read_input_tokens":4,"input_tokens":6,"output_tokens":7})");
    EXPECT_EQ(r.header("x-capsule-id"), "capsule-9");
    EXPECT_FALSE(r.headers.contains("x-exchange-id"))
        << "the Messages route attaches no exchange id";
    ASSERT_EQ(backend_->requests().size(), 1u);
    EXPECT_EQ(backend_->requests()[0].max_completion_tokens, 64u);
    auto usage = observer_->first<ev::ResponseCompleted>();
    EXPECT_EQ(usage->operation, InferenceOperation::Messages);
}

TEST_F(RouterTest, MessagesStreamEventsAndTheClosingComment) {
    api::testing::Script s;
    s.text = "Hi there";
    s.chunk_bytes = 4;
    s.tool_calls =
        json::parse(
            R"([{"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"}}])")
            .value();
    script(s);
    start();
    auto r = post_json("/v1/messages", messages_body(true));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/event-stream");
    auto names = sse_names(r.body);
    EXPECT_EQ(names,
              (std::vector<std::string>{
                  "message_start", "content_block_start", "content_block_delta",
                  "content_block_delta", "content_block_stop", "content_block_start",
                  "content_block_delta", "content_block_stop", "message_delta", "message_stop"}));
    auto events = parsed(sse_data(r.body));
    EXPECT_EQ(events[0]["message"]["id"].get_string(), "msg_" + r.header("x-request-id"));
    EXPECT_EQ(events[5]["content_block"]["name"].get_string(), "get_weather");
    EXPECT_EQ(events[6]["delta"]["partial_json"].get_string(), R"({"city":"Oslo"})");
    EXPECT_EQ(events[8]["delta"]["stop_reason"].get_string(), "tool_use");
    EXPECT_TRUE(r.body.ends_with(": stream complete\n\n")) << r.body;
    EXPECT_EQ(r.body.find("[DONE]"), std::string::npos);
    ASSERT_TRUE(observer_->wait_for("StreamFinished"));
    EXPECT_EQ(observer_->first<ev::StreamFinished>()->outcome.succeeded(), true);
}

// A backend that names its exchange before its stream starts: the chat and Responses streams
// announce it and carry it as a header; the Messages stream does neither.
TEST_F(RouterTest, StreamedExchangeIdOnlyOnTheChatShapedPaths) {
    api::testing::Script s;
    s.exchange_id = "exchange-5";
    script(s);
    start();
    struct Case {
        std::string path;
        json::Value body;
        bool announced;
    };
    auto responses_body = json::parse(R"({"model":"m","input":"say hi","stream":true})").value();
    const Case cases[] = {{"/v1/chat/completions", chat_body(true), true},
                          {"/v1/responses", responses_body, true},
                          {"/v1/messages", messages_body(true), false}};
    for (const auto& c : cases) {
        observer_->clear();
        auto r = post_json(c.path, c.body);
        ASSERT_EQ(r.status, 200) << c.path << " " << r.body;
        ASSERT_TRUE(observer_->wait_for("StreamFinished")) << c.path;
        auto announced = observer_->first<ev::ExchangeIdentified>();
        if (!c.announced) {
            EXPECT_FALSE(announced) << c.path;
            EXPECT_FALSE(r.headers.contains("x-exchange-id")) << c.path;
            continue;
        }
        ASSERT_TRUE(announced) << c.path;
        EXPECT_EQ(announced->exchange_id, "exchange-5");
        EXPECT_EQ(announced->context.request_id.to_string(), r.header("x-request-id"));
        EXPECT_EQ(r.header("x-exchange-id"), "exchange-5") << c.path;
        EXPECT_EQ(observer_->count("RequestFinished"), 0u) << "the stream reports its own end";
    }
}

TEST_F(RouterTest, MessagesErrors) {
    api::testing::Script s;
    s.stream_error = api::errors::InferenceError::from_kind(
        429, api::errors::InferenceErrorKind::RateLimitExceeded, "slow down");
    s.stream_error_after = 1;
    s.continue_after_error = true;
    script(s);
    start();
    auto streamed = post_json("/v1/messages", messages_body(true));
    auto names = sse_names(streamed.body);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "error") << "nothing after the error but the comment";
    auto events = parsed(sse_data(streamed.body));
    EXPECT_EQ(json::to_string(events.back()),
              R"({"error":{"message":"slow down","type":"rate_limit_error"},"type":"error"})");
    EXPECT_TRUE(streamed.body.ends_with(": stream complete\n\n"));

    // Refused before a stream exists: a plain error in the Messages shape.
    s.stream_error.reset();
    s.fail_with = api::errors::InferenceError::from_kind(
        429, api::errors::InferenceErrorKind::RateLimitExceeded, "busy");
    script(s);
    auto refused = post_json("/v1/messages", messages_body(true));
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body,
              R"({"type":"error","error":{"type":"rate_limit_error","message":"busy"}})");

    struct Case {
        std::string body;
        std::string content_type;
        std::string message_prefix;
    };
    const Case cases[] = {
        {R"({"model":"m","messages":[{"role":"user","content":"x"}]})", "application/json",
         "invalid JSON request body: Failed to deserialize the JSON body into the target type: "
         "missing field `max_tokens`"},
        {json::to_string(messages_body()), "text/plain", "invalid JSON request body: "},
        {R"({"model":"m","max_tokens":0,"messages":[{"role":"user","content":"x"}]})",
         "application/json", "max_tokens must be positive"},
        {R"({"model":"m","max_tokens":5,"foo":1,"messages":[{"role":"user","content":"x"}]})",
         "application/json", "request.foo is not supported"},
    };
    for (const auto& c : cases) {
        sh::Headers h;
        h.set("content-type", c.content_type);
        auto r = post("/v1/messages", c.body, h);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(r.json()["error"]["type"].get_string(), "invalid_request_error");
        EXPECT_TRUE(std::string(r.json()["error"]["message"].get_string().value_or(""))
                        .starts_with(c.message_prefix))
            << r.body;
    }
}

TEST_F(RouterTest, MessagesTokenCount) {
    start();
    auto r = post("/v1/messages/count_tokens",
                  R"({"model":"m","messages":[{"role":"user","content":"one two three"}]})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"input_tokens":3})");
    ASSERT_EQ(backend_->requests().size(), 1u);
    EXPECT_EQ(backend_->requests()[0].max_completion_tokens, 1u);
    EXPECT_FALSE(backend_->requests()[0].stream);
    auto refused =
        post("/v1/messages/count_tokens",
             R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":"x"}]})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json()["error"]["message"].get_string(),
              "request.max_tokens is not supported");
    EXPECT_EQ(observer_->first<ev::BackendStarted>()->operation,
              InferenceOperation::MessagesCountTokens);
}

TEST_F(RouterTest, ResponsesThroughTheChatPath) {
    start();
    auto r = post("/v1/responses",
                  R"({"model":"scripted-model","input":"say hi","instructions":"  Be brief. ",)"
                  R"("max_output_tokens":32})");
    ASSERT_EQ(r.status, 200) << r.body;
    auto body = r.json();
    EXPECT_EQ(body["object"].get_string(), "response");
    EXPECT_EQ(body["status"].get_string(), "completed");
    EXPECT_EQ(body["output_text"].get_string(), "Hello from the scripted backend.");
    EXPECT_EQ(body["output"].at_index(0)["content"].at_index(0)["type"].get_string(),
              "output_text");
    auto requests = backend_->requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& sent = requests[0];
    ASSERT_EQ(sent.messages.size(), 2u);
    EXPECT_EQ(sent.messages[0].role, "system");
    EXPECT_EQ(sent.max_tokens, 32u);
    EXPECT_FALSE(r.headers.contains("x-exchange-id"));

    auto streamed =
        post("/v1/responses", R"({"model":"scripted-model","input":"hi","stream":true})");
    auto names = sse_names(streamed.body);
    ASSERT_GE(names.size(), 8u);
    EXPECT_EQ(names.front(), "response.created");
    EXPECT_EQ(names[names.size() - 2], "response.completed");
    EXPECT_EQ(sse_data(streamed.body).back(), "[DONE]");
    auto events = parsed(sse_data(streamed.body));
    for (std::size_t i = 0; i + 1 < events.size(); ++i)
        EXPECT_EQ(events[i]["sequence_number"].get_u64(), i + 1);

    auto refused = post("/v1/responses", "[1,2]");
    EXPECT_EQ(refused.status, 400);
    EXPECT_TRUE(std::string(refused.json()["error"]["message"].get_string().value_or(""))
                    .starts_with("invalid Responses request: invalid type: "))
        << refused.body;
}

TEST_F(RouterTest, StreamedResponsesCarryToolCallsAsFunctionCallItems) {
    api::testing::Script s;
    s.text = "";
    s.tool_calls = json::parse(R"([{"id":"call_7","type":"function","function":)"
                               R"({"name":"lookup","arguments":"{\"q\":\"x\"}"}}])")
                       .value();
    script(s);
    start();
    auto streamed =
        post("/v1/responses", R"({"model":"scripted-model","input":"hi","stream":true})");
    ASSERT_EQ(streamed.status, 200) << streamed.body;
    // A reply made only of a call has no message item: the call is item 0.
    EXPECT_EQ(sse_names(streamed.body),
              (std::vector<std::string>{"response.created", "response.output_item.added",
                                        "response.function_call_arguments.delta",
                                        "response.function_call_arguments.done",
                                        "response.output_item.done", "response.completed", ""}));
    auto events = parsed(sse_data(streamed.body));
    EXPECT_EQ(events[3]["arguments"].get_string(), R"({"q":"x"})");
    EXPECT_EQ(events[4]["item"]["call_id"].get_string(), "call_7");
    EXPECT_EQ(events[4]["output_index"].get_u64(), 0u);
    const json::Value& output = events[5]["response"]["output"];
    ASSERT_EQ(output.as_array().size(), 1u);
    EXPECT_EQ(output.at_index(0)["type"].get_string(), "function_call");
    EXPECT_EQ(output.at_index(0)["name"].get_string(), "lookup");
    for (std::size_t i = 0; i + 1 < events.size(); ++i)
        EXPECT_EQ(events[i]["sequence_number"].get_u64(), i + 1);

    // Text and a call: the message first, the call after it.
    s.text = "Looking.";
    script(s);
    auto both = post("/v1/responses", R"({"model":"scripted-model","input":"hi","stream":true})");
    auto all = parsed(sse_data(both.body));
    const json::Value& items = all[all.size() - 2]["response"]["output"];
    ASSERT_EQ(items.as_array().size(), 2u);
    EXPECT_EQ(items.at_index(0)["type"].get_string(), "message");
    EXPECT_EQ(items.at_index(1)["type"].get_string(), "function_call");
}

TEST_F(RouterTest, ResponsesConversationAndTheTrustedHeader) {
    auto config = default_config();
    config.trusted_agent_session_header = "x-agent-session";
    start(config);
    EXPECT_EQ(post("/v1/responses", R"({"model":"m","input":"x","conversation":"conv-1"})").status,
              200);
    EXPECT_EQ(backend_->requests()[0].agent_session(), "conv-1");
    sh::Headers h;
    h.set("x-agent-session", "conv-1");
    EXPECT_EQ(
        post("/v1/responses", R"({"model":"m","input":"x","conversation":{"id":"conv-1"}})", h)
            .status,
        200);
    EXPECT_EQ(
        backend_->requests()[1].extra.find("rere_rozazura_vided_irarozu_vuzozi")->get_string(),
        "x-agent-session");
    h.set("x-agent-session", "other");
    auto conflict =
        post("/v1/responses", R"({"model":"m","input":"x","conversation":"conv-1"})", h);
    EXPECT_EQ(conflict.status, 400);
    EXPECT_EQ(conflict.json()["error"]["message"].get_string(),
              "trusted agent-session header conflicts with Responses conversation identity");
}

TEST_F(RouterTest, EmbeddingsAndRerank) {
    start();
    auto r = post("/v1/embeddings", R"({"model":"m","input":["a","b c"]})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["data"].as_array().size(), 2u);
    EXPECT_TRUE(r.json()["data"].at_index(0)["embedding"].is_array());
    auto b64 = post("/v1/embeddings", R"({"model":"m","input":"a","encoding_format":"base64"})");
    EXPECT_TRUE(b64.json()["data"].at_index(0)["embedding"].is_string());
    auto bad = post("/v1/embeddings", R"({"model":"m","input":"a","encoding_format":"FLOAT"})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.json()["error"]["message"].get_string(),
              "encoding_format must be 'float' or 'base64'");
    EXPECT_EQ(observer_->count("BackendStarted"), 2u) << "the refused request never reached it";

    auto ranked =
        post("/v1/rerank", R"({"model":"m","query":"red fox","documents":["a red fox","blue"]})");
    ASSERT_EQ(ranked.status, 200) << ranked.body;
    EXPECT_EQ(ranked.json()["results"].at_index(0)["index"].get_u64(), 0u);
    auto empty = post("/v1/rerank", R"({"model":"m","query":"q","documents":["a",""]})");
    EXPECT_EQ(empty.json()["error"]["message"].get_string(), "rerank documents must not be empty");
}

TEST_F(RouterTest, SystemOneAndDecisions) {
    start();
    // The backend's refusal of a read without questions passes through unchanged.
    auto r = post("/v1/systemone", R"({"state":"x","model":"m","questions":{}})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["error"]["message"].get_string(),
              "a System-One read needs at least one question");
    EXPECT_EQ(observer_->first<ev::BackendStarted>()->operation, InferenceOperation::SystemOne);
    auto no_questions = post("/v1/decisions", R"({"input":"x","model":"m","questions":[]})");
    EXPECT_EQ(no_questions.status, 400);
    EXPECT_EQ(no_questions.json()["error"]["message"].get_string(),
              "Decisions needs a model and at least one question");
    auto image =
        post("/v1/decisions",
             R"({"input":[{"role":"user","content":[{"type":"input_image","image_url":"x"}]}],)"
             R"("model":"m","questions":[{"type":"predicate","name":"p","instructions":"i"}]})");
    EXPECT_EQ(image.json()["error"]["code"].get_string(), "unsupported_model_feature");
}

TEST_F(RouterTest, SpeechAndTranscription) {
    start();
    auto speech = post("/v1/audio/speech", R"({"model":"m","input":" ","voice":"v"})");
    ASSERT_EQ(speech.status, 200) << speech.body;
    EXPECT_EQ(speech.header("content-type"), "audio/wav");
    EXPECT_EQ(speech.body, "RIFF");
    EXPECT_EQ(post("/v1/audio/speech", R"({"model":"m","input":"x","voice":"v","speed":4.5})")
                  .json()["error"]["message"]
                  .get_string(),
              "speed must be a finite value between 0.25 and 4.0");

    auto form = [](std::vector<std::pair<std::string, std::string>> fields) {
        std::string body;
        for (const auto& [name, value] : fields) {
            body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"";
            if (name == "file") body += "; filename=\"a.wav\"\r\nContent-Type: audio/wav";
            body += "\r\n\r\n" + value + "\r\n";
        }
        return body + "--XyZ--\r\n";
    };
    sh::Headers h;
    h.set("content-type", "multipart/form-data; boundary=XyZ");
    auto plain = post("/v1/audio/transcriptions", form({{"file", "RIFFdata"}, {"model", "m"}}), h);
    ASSERT_EQ(plain.status, 200) << plain.body;
    EXPECT_EQ(plain.body, R"({"text":"Hello from the scripted backend."})");
    auto srt = post("/v1/audio/translations",
                    form({{"model", "m"}, {"response_format", "verbose_json"}, {"file", "x"}}), h);
    EXPECT_EQ(srt.json()["task"].get_string(), "translate");
    struct Case {
        std::vector<std::pair<std::string, std::string>> fields;
        std::string message;
    };
    const Case cases[] = {
        {{{"file", "x"}}, "model field is required"},
        {{{"model", "m"}}, "file field is required"},
        {{{"model", "m"}, {"model", "m"}, {"file", "x"}}, "duplicate multipart model field"},
        {{{"model", "m"}, {"file", "x"}, {"temperature", " 0.5"}}, "temperature must be a number"},
        {{{"model", "m"}, {"file", "x"}, {"temperature", "inf"}},
         "temperature must be a finite value between 0.0 and 1.0"},
        {{{"model", "m"}, {"file", ""}}, "audio file must not be empty"},
        {{{"model", "m"}, {"file", "x"}, {"response_format", "SRT"}},
         "response_format must be 'json', 'text', 'verbose_json', 'srt', or 'vtt'"},
    };
    for (const auto& c : cases) {
        auto r = post("/v1/audio/transcriptions", form(c.fields), h);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.json()["error"]["message"].get_string(), c.message) << r.body;
    }
    auto not_form = post("/v1/audio/transcriptions", "{}");
    EXPECT_EQ(not_form.status, 400);
    EXPECT_TRUE(std::string(not_form.json()["error"]["message"].get_string().value_or(""))
                    .starts_with("invalid multipart request: "));
}

// A policy that observes every exchange, refuses those whose body says "refuse", proposes
// headers and records what it saw.
class RecordingPolicy final : public api::http_exchange::HttpExchangePolicy {
  public:
    sa::Task<bool> is_enabled() override {
        ++asked;
        co_return true;
    }
    sa::Task<api::http_exchange::HttpExchangeAdmission> received(
        std::string method, std::string path, const sh::Headers&, std::string_view body,
        corvel_events::identifiers::RequestId) override {
        seen.push_back(method + " " + path + " " + std::string(body));
        api::http_exchange::HttpExchangeAdmission a;
        if (body.find("refuse") != std::string_view::npos)
            a.rejection = api::errors::InferenceError::from_kind(
                403, api::errors::InferenceErrorKind::InvalidApiKey, "refused by policy");
        a.response_headers = {
            {"X-Plugin-Trace", "one"}, {"x-request-id", "forged"}, {"x-pluginless", "no"}};
        a.observation_id = "obs-1";
        a.observer = observer;
        co_return a;
    }

    struct Observer final : api::wire_bytes::WireBytesObserver {
        std::vector<std::pair<std::string, std::string>> response_headers() override {
            return {{"x-plugin-trace", "two"}};
        }
        void response_status(std::uint16_t s) override { status = s; }
        bool try_chunk(std::uint64_t, std::span<const std::uint8_t> bytes) override {
            count += bytes.size();
            return true;
        }
        void finish(const api::wire_bytes::WireBytesCommitment& c) override {
            std::lock_guard g(lock);
            commitment = c;
        }
        std::mutex lock;
        std::uint16_t status = 0;
        std::uint64_t count = 0;
        std::optional<api::wire_bytes::WireBytesCommitment> commitment;
    };

    std::atomic<int> asked{0};
    std::vector<std::string> seen;
    std::shared_ptr<Observer> observer = std::make_shared<Observer>();
};

TEST_F(RouterTest, ExchangeObservation) {
    auto policy = std::make_shared<RecordingPolicy>();
    auto config = default_config();
    config.http_exchange_policy = policy;
    start(config);
    EXPECT_EQ(get("/health").status, 200);
    EXPECT_EQ(policy->asked.load(), 1) << "asked on every route";
    EXPECT_TRUE(policy->seen.empty()) << "but only the generation paths are observed";

    auto body = json::to_string(chat_body());
    auto r = post("/v1/chat/completions?trace=1", body);
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(policy->seen.size(), 1u);
    EXPECT_EQ(policy->seen[0], "POST /v1/chat/completions " + body);
    EXPECT_EQ(r.header("x-plugin-trace"), "two") << "the observer's value wins";
    EXPECT_NE(r.header("x-request-id"), "forged");
    EXPECT_FALSE(r.headers.contains("x-pluginless"));
    EXPECT_EQ(policy->observer->status, 200);
    {
        std::lock_guard g(policy->observer->lock);
        ASSERT_TRUE(policy->observer->commitment);
        EXPECT_EQ(policy->observer->commitment->byte_count, r.body.size());
    }

    auto refused = post("/v1/completions", R"({"model":"m","prompt":"refuse"})");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.json()["error"]["message"].get_string(), "refused by policy");
    EXPECT_EQ(refused.header("x-plugin-trace"), "two");
}

TEST_F(RouterTest, ObservationIdVisibleOnlyOnTheHandlersTask) {
    auto config = default_config();
    config.http_exchange_policy = std::make_shared<RecordingPolicy>();
    auto state = std::make_shared<const router::FrontendState>(
        router::FrontendState{std::move(config), backend_});
    std::optional<std::string> inside, spawned, after;
    sh::Router r;
    r.use([state](sh::Request& req, sh::Next next) {
        return api::http_exchange::http_exchange_middleware(state, req, next);
    });
    r.post("/v1/chat/completions", [&](sh::Request&) -> sa::Task<sh::Response> {
        inside = co_await api::http_exchange::current_http_exchange_observation_id();
        auto other = sa::spawn(api::http_exchange::current_http_exchange_observation_id());
        auto joined = co_await other;
        if (joined) spawned = *joined;
        co_return sh::Response::text(200, "x");
    });
    r.post("/v1/completions",
           [&](sh::Request&) -> sa::Task<sh::Response> { co_return sh::Response::text(200, "y"); });
    auto s = sh::Server::start(rt_->handle(), std::move(r));
    ASSERT_TRUE(s);
    server_ = std::move(*s);
    EXPECT_EQ(post("/v1/chat/completions", "{}").status, 200);
    EXPECT_EQ(inside, "obs-1");
    EXPECT_FALSE(spawned) << "a task of its own does not see it";
    after = rt_->block_on(api::http_exchange::current_http_exchange_observation_id());
    EXPECT_FALSE(after);
}

}  // namespace
