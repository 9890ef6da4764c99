// The router frame, its middleware and the chat and text completion routes over loopback HTTP.
#include "router_fixture.hpp"

#include "corvel_inference_api/log.hpp"

namespace {

using namespace router_testing;
using api::lifecycle::InferenceOperation;
using api::lifecycle::InferenceOutcome;
namespace ev = api::lifecycle::events;
namespace router = api::router;

// Captures the log records of the inference API for one test.
class LogCapture {
  public:
    LogCapture() {
        api::log::set_sink([this](const api::log::Record& r) {
            std::lock_guard g(lock_);
            lines_.push_back(api::log::format_line(r));
        });
    }
    ~LogCapture() { api::log::set_sink(nullptr); }
    std::vector<std::string> lines() const {
        std::lock_guard g(lock_);
        return lines_;
    }
    bool contains(std::string_view text) const {
        for (const auto& l : lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

  private:
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};

TEST(RouterConfig, BackendTimeoutVariable) {
    using K = router::ConfiguredTimeout::Kind;
    struct Case {
        std::optional<std::string_view> raw;
        router::ConfiguredTimeout expected;
        bool warns;
    };
    const Case cases[] = {
        {std::nullopt, {K::NotConfigured, 0}, false},
        {" 45 ", {K::Seconds, 45}, false},
        {"+45", {K::Seconds, 45}, false},
        {"0", {K::NoLimit, 0}, false},
        {"-5", {K::NotConfigured, 0}, true},
        {"1.5", {K::NotConfigured, 0}, true},
        {"", {K::NotConfigured, 0}, true},
        {"+", {K::NotConfigured, 0}, true},
        {"abc", {K::NotConfigured, 0}, true},
        {"18446744073709551616", {K::NotConfigured, 0}, true},
        {"18446744073709551615", {K::Seconds, 18446744073709551615ull}, false},
        {"\xff", {K::NotConfigured, 0}, true},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_EQ(router::read_backend_timeout(c.raw), c.expected) << c.raw.value_or("<unset>");
        EXPECT_EQ(log.contains("backend timeout configuration"), c.warns)
            << c.raw.value_or("<unset>");
    }
    LogCapture log;
    router::read_backend_timeout("x");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0],
              "warn corvel_inference_api::router: ignoring invalid backend timeout configuration; "
              "expected whole seconds env=VIRA_DIVIZE_RIVEROD_EROVAZE_VEZO value=x");
}

TEST(RouterConfig, DefaultsFromTheEnvironment) {
    ::setenv("VIRA_DIVIZE_RIVEROD_EROVAZE_VEZO", "0", 1);
    ::setenv("RERI_RIZOR_IDIREVO_DIRAVI", "X-Agent-Session", 1);
    auto c = router::InferenceFrontendConfig::from_env();
    EXPECT_FALSE(c.backend_timeout);
    EXPECT_EQ(c.trusted_agent_session_header, "x-agent-session");
    EXPECT_EQ(c.body_limit, 4194304u);
    ::setenv("VIRA_DIVIZE_RIVEROD_EROVAZE_VEZO", "nope", 1);
    ::setenv("RERI_RIZOR_IDIREVO_DIRAVI", "bad name", 1);
    {
        LogCapture log;
        c = router::InferenceFrontendConfig::from_env();
        EXPECT_TRUE(log.contains("ignoring invalid trusted agent-session header configuration"));
    }
    EXPECT_EQ(c.backend_timeout, std::chrono::seconds(600));
    EXPECT_FALSE(c.trusted_agent_session_header);
    ::unsetenv("VIRA_DIVIZE_RIVEROD_EROVAZE_VEZO");
    ::unsetenv("RERI_RIZOR_IDIREVO_DIRAVI");
    c = router::InferenceFrontendConfig::from_env();
    EXPECT_EQ(c.backend_timeout, std::chrono::seconds(600));
}

TEST_F(RouterTest, RouteTableFallbacksAndEnvelopes) {
    start();
    struct Case {
        sh::Method method;
        std::string target;
        int status;
        std::string message;  // prefix
        std::string type;     // error type of the envelope
        bool messages_envelope;
    };
    const Case cases[] = {
        {sh::Method::get, "/v1/chat/completions", 405, "method not allowed: GET",
         "invalid_request_error", false},
        {sh::Method::post, "/v1/chat/completion", 404, "route not found: /v1/chat/completion",
         "invalid_request_error", false},
        {sh::Method::delete_, "/v1/models", 405, "method not allowed: DELETE",
         "invalid_request_error", false},
        {sh::Method::get, "/v1/models/?x=1", 404, "route not found: /v1/models/?x=1",
         "invalid_request_error", false},
        {sh::Method::get, "/v1/messages/batches", 404, "route not found: /v1/messages/batches",
         "not_found_error", true},
        {sh::Method::get, "/v1/messages", 405, "method not allowed: GET", "api_error", true},
    };
    for (const auto& c : cases) {
        auto r = send(c.method, c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        auto body = r.json();
        if (c.messages_envelope) {
            EXPECT_EQ(body["type"].get_string(), "error") << r.body;
            EXPECT_EQ(body["error"]["type"].get_string(), c.type) << r.body;
            EXPECT_EQ(body["error"].as_object().size(), 2u) << r.body;
        } else {
            EXPECT_EQ(body["error"]["type"].get_string(), c.type) << r.body;
            EXPECT_EQ(body["error"]["code"].get_string(),
                      c.status == 404 ? "not_found" : "method_not_allowed")
                << r.body;
            EXPECT_TRUE(body["error"]["param"].is_null());
        }
        EXPECT_TRUE(
            std::string(body["error"]["message"].get_string().value_or("")).starts_with(c.message))
            << r.body;
    }
    EXPECT_EQ(post("/systemone", R"({"state":"x"})").json(),
              post("/v1/systemone", R"({"state":"x"})").json());
}

TEST_F(RouterTest, ProbesAndModelListing) {
    api::testing::Script s;
    s.model_ids = {"b-model", "a-model"};
    script(s);
    start();
    EXPECT_EQ(get("/health").body, R"({"status":"ok"})");
    EXPECT_EQ(get("/healthz").status, 200);
    EXPECT_EQ(get("/readyz").body, R"({"status":"ready"})");
    auto models = get("/v1/models?limit=1").json();
    EXPECT_EQ(models["object"].get_string(), "list");
    ASSERT_EQ(models["data"].as_array().size(), 2u);
    EXPECT_EQ(models["data"].at_index(0)["id"].get_string(), "b-model");
    EXPECT_EQ(models["data"].at_index(1)["id"].get_string(), "a-model");
    auto listed = observer_->first<ev::BackendFinished>();
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->operation, InferenceOperation::Models);

    s.model_ids.clear();
    script(s);
    EXPECT_EQ(get("/readyz").body, R"({"status":"ready"})") << "an empty list is ready";
    s.fail_with = api::errors::InferenceError::from_kind(
        503, api::errors::InferenceErrorKind::ServiceUnavailable, "warming up");
    script(s);
    auto ready = get("/readyz");
    EXPECT_EQ(ready.status, 503);
    EXPECT_EQ(ready.json()["error"]["message"].get_string(), "warming up");
    EXPECT_EQ(get("/health").status, 200) << "liveness never asks the backend";
}

TEST_F(RouterTest, RequestIdentityHeaders) {
    start();
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::string expected_id;  // empty: a fresh one
    };
    const Case cases[] = {
        {{{"x-request-id", "3F2504E0-4F89-11D3-9A0C-0305E82C3301"}},
         "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
        {{{"x-request-id", "3f2504e04f8911d39a0c0305e82c3301"}},
         "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
        {{{"x-request-id", "abc"}}, ""},
        {{{"x-request-id", "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
          {"x-request-id", "67e55044-10b1-426f-9247-bb680e5fe0c8"}},
         "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
    };
    for (const auto& c : cases) {
        sh::Headers h;
        for (const auto& [k, v] : c.headers)
            h.add(k, v);
        auto r = get("/health", h);
        std::string id = r.header("x-request-id");
        if (c.expected_id.empty()) {
            EXPECT_EQ(id.size(), 36u);
            EXPECT_EQ(id[14], '4');
        } else {
            EXPECT_EQ(id, c.expected_id);
        }
        EXPECT_EQ(r.header("x-capsule-nonce-origin"), "frontend");
        EXPECT_EQ(r.header("x-capsule-client-nonce").size(), 36u);
    }
    // A valid version-4 nonce is kept (canonical), and a client's origin header never survives.
    sh::Headers h;
    h.add("x-capsule-client-nonce", "67E55044-10B1-426F-9247-BB680E5FE0C8");
    h.add("x-capsule-nonce-origin", "client");
    auto r = get("/health", h);
    EXPECT_EQ(r.header("x-capsule-client-nonce"), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    EXPECT_FALSE(r.headers.contains("x-capsule-nonce-origin"));
}

TEST_F(RouterTest, BufferedChatCompletionAndItsLifecycle) {
    api::testing::Script s;
    s.exchange_id = "exchange-7";
    s.capsule_marker = api::generation::response::CapsuleMarker{"capsule-1", "nonce"};
    script(s);
    start();
    LogCapture log;
    auto r = post_json("/v1/chat/completions", chat_body());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    auto body = r.json();
    EXPECT_EQ(body["object"].get_string(), "chat.completion");
    EXPECT_EQ(body["choices"].at_index(0)["message"]["content"].get_string(),
              "Hello from the scripted backend.");
    EXPECT_FALSE(body.find("capsule_marker"));
    EXPECT_FALSE(body.find("exchange_id"));
    EXPECT_EQ(r.header("x-capsule-id"), "capsule-1");
    EXPECT_EQ(r.header("x-exchange-id"), "exchange-7");

    EXPECT_EQ(observer_->names(),
              (std::vector<std::string>{"RequestReceived", "BackendStarted", "BackendFinished",
                                        "ResponseCompleted", "RequestFinished"}));
    auto finished = observer_->first<ev::RequestFinished>();
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->exchange_id, "exchange-7");
    const auto& done = std::get<InferenceOutcome::Completed>(finished->outcome.outcome);
    EXPECT_EQ(done.status, 200);
    ASSERT_TRUE(done.usage);
    EXPECT_EQ(done.usage->prompt_tokens, 2u);
    EXPECT_EQ(finished->context.request_id.to_string(), r.header("x-request-id"));
    EXPECT_EQ(finished->context.route, api::lifecycle::InferenceFrontendRoute::ChatCompletions);
    EXPECT_TRUE(log.contains("info corvel_inference_api::router: openai frontend request"));
    EXPECT_TRUE(log.contains("method=Post route=ChatCompletions status=200 OK"));

    // Usage that does not add up still answers 200, without usage in the finish report.
    observer_->clear();
    s.usage = api::common::Usage{10, 5, 16, std::nullopt};
    script(s);
    EXPECT_EQ(post_json("/v1/chat/completions", chat_body()).status, 200);
    auto finished2 = observer_->first<ev::RequestFinished>();
    ASSERT_TRUE(finished2);
    EXPECT_FALSE(std::get<InferenceOutcome::Completed>(finished2->outcome.outcome).usage);
    EXPECT_EQ(observer_->first<ev::ResponseCompleted>()->usage.total_tokens, 16u);
}

TEST_F(RouterTest, StreamedChatCompletion) {
    start();
    auto plain = post_json("/v1/chat/completions", chat_body(true));
    ASSERT_EQ(plain.status, 200);
    EXPECT_EQ(plain.header("content-type"), "text/event-stream");
    EXPECT_EQ(plain.header("cache-control"), "no-cache");
    auto events = sse_data(plain.body);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(
        json::parse(events.front()).value()["choices"].at_index(0)["delta"]["role"].get_string(),
        "assistant");
    EXPECT_EQ(events.back(), "[DONE]");
    std::string text;
    for (const auto& e : events) {
        auto v = json::parse(e);
        if (!v) continue;
        EXPECT_FALSE(v->find("usage") && !(*v)["usage"].is_null())
            << "no usage chunk without stream_options: " << e;
        if (auto c = (*v)["choices"].at_index(0)["delta"]["content"].get_string()) text += *c;
    }
    EXPECT_EQ(text, "Hello from the scripted backend.");
    ASSERT_TRUE(observer_->wait_for("StreamFinished"));
    auto names = observer_->names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "RequestFinished"), 0);
    auto usage = observer_->first<ev::ResponseCompleted>();
    ASSERT_TRUE(usage) << "the usage still reaches the end report";
    EXPECT_EQ(usage->operation, InferenceOperation::ChatCompletionStream);

    auto body = chat_body(true);
    body.as_object().insert_or_assign("stream_options",
                                      json::parse(R"({"include_usage":true})").value());
    auto with_usage = sse_data(post_json("/v1/chat/completions", body).body);
    ASSERT_GE(with_usage.size(), 2u);
    auto usage_chunk = json::parse(with_usage[with_usage.size() - 2]).value();
    EXPECT_TRUE(usage_chunk["choices"].as_array().empty());
    EXPECT_EQ(usage_chunk["usage"]["prompt_tokens"].get_u64(), 2u);
}

TEST_F(RouterTest, ChatStreamErrorsBecomeEventsAndTheStreamGoesOn) {
    api::testing::Script s;
    s.stream_error = api::errors::InferenceError::from_kind(
        503, api::errors::InferenceErrorKind::ServiceUnavailable, "lane lost");
    s.stream_error_after = 0;
    s.continue_after_error = true;
    script(s);
    start();
    auto events = sse_data(post_json("/v1/chat/completions", chat_body(true)).body);
    ASSERT_GE(events.size(), 4u);
    EXPECT_NE(events[0].find("\"role\":\"assistant\""), std::string::npos)
        << "the role chunk comes first, even before an error";
    auto error = json::parse(events[1]).value();
    EXPECT_EQ(error["error"]["message"].get_string(), "lane lost");
    EXPECT_EQ(error["error"]["type"].get_string(), "server_error");
    EXPECT_NE(events[2].find("Hello fr"), std::string::npos) << "what follows an error is sent";
    EXPECT_EQ(events.back(), "[DONE]");
    ASSERT_TRUE(observer_->wait_for("StreamFinished"));
    auto finished = observer_->first<ev::StreamFinished>();
    EXPECT_EQ(finished->outcome, InferenceOutcome::failed(503));
    EXPECT_EQ(observer_->count("StreamFinished"), 1u);
    EXPECT_EQ(observer_->count("ResponseCompleted"), 0u);
}

TEST_F(RouterTest, BodyRejectionsAndValidation) {
    start();
    struct Case {
        std::string body;
        std::string content_type;
        int status;
        std::string message_prefix;
    };
    const Case cases[] = {
        {"{\"model\":", "application/json", 400,
         "invalid JSON request body: Failed to parse the request body as JSON: "},
        {R"({"model":"m","messages":[{"role":1,"content":"x"}]})", "application/json", 400,
         "invalid JSON request body: Failed to deserialize the JSON body into the target type: "
         "messages[0].role: invalid type: integer `1`, expected a string at line 1 column 34"},
        {R"({"messages":[]})", "application/json", 400,
         "invalid JSON request body: Failed to deserialize the JSON body into the target type: "
         "missing field `model`"},
        {R"({"model":"m","messages":[{"role":"user","content":"x"}]})", "text/plain", 400,
         "invalid JSON request body: Expected request with `Content-Type: application/json`"},
        {R"({"model":"m","messages":[]})", "application/json", 400, "messages"},
    };
    for (const auto& c : cases) {
        sh::Headers h;
        h.set("content-type", c.content_type);
        auto r = post("/v1/chat/completions", c.body, h);
        EXPECT_EQ(r.status, c.status) << c.body;
        auto message = std::string(r.json()["error"]["message"].get_string().value_or(""));
        EXPECT_TRUE(message.starts_with(c.message_prefix)) << message;
        EXPECT_EQ(r.json()["error"]["code"].get_string(), "invalid_value");
    }
    // Over the 4 MiB limit: 413 (a JSON body) or 400 (a body never going to be read as JSON).
    // The server answers from the head alone, so the body is not even sent here.
    auto over_limit = [&](std::string_view target, std::string_view content_type) {
        RawConn c(port());
        c.send("POST " + std::string(target) + " HTTP/1.1\r\nhost: x\r\ncontent-type: "
               + std::string(content_type) + "\r\ncontent-length: 4194305\r\n\r\n");
        std::string got = c.read_until("}}");
        std::size_t body = got.find("\r\n\r\n");
        Reply r;
        r.status = got.size() > 12 ? std::stoi(got.substr(9, 3)) : 0;
        if (body != std::string::npos) r.body = got.substr(body + 4);
        return r;
    };
    auto r = over_limit("/v1/chat/completions", "application/json");
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.json()["error"]["code"].get_string(), "payload_too_large");
    EXPECT_TRUE(std::string(r.json()["error"]["message"].get_string().value_or(""))
                    .starts_with("request body too large: "));
    EXPECT_EQ(over_limit("/v1/embeddings", "text/plain").status, 400);
    auto messages = over_limit("/v1/messages", "application/json");
    EXPECT_EQ(messages.status, 413);
    EXPECT_EQ(messages.json()["error"]["type"].get_string(), "api_error") << messages.body;
    auto rejected = observer_->events();
    bool saw = false;
    for (const auto& e : rejected)
        if (auto* rej = e.get<ev::RequestRejected>(); rej && rej->status == 413)
            saw = rej->reason == api::lifecycle::InferenceRejectionReason::PayloadTooLarge;
    EXPECT_TRUE(saw);
    EXPECT_EQ(observer_->count("BackendStarted"), 0u) << "nothing refused reaches the backend";
}

TEST_F(RouterTest, AgentSessionComesOnlyFromTheTrustedHeader) {
    auto config = default_config();
    config.trusted_agent_session_header = "x-agent-session";
    start(config);
    auto body = chat_body();
    body.as_object().insert_or_assign("dudu_dozedave_razer_urezoze_ro", "forged");
    EXPECT_EQ(post_json("/v1/chat/completions", body).status, 200);
    ASSERT_EQ(backend_->requests().size(), 1u);
    EXPECT_FALSE(backend_->requests()[0].agent_session());

    sh::Headers h;
    h.set("x-agent-session", "  session-42 ");
    EXPECT_EQ(post_json("/v1/chat/completions", body, h).status, 200);
    EXPECT_EQ(backend_->requests()[1].agent_session(), "session-42");

    h.set("x-agent-session", "caf\xC3\xA9");
    auto r = post_json("/v1/chat/completions", body, h);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["error"]["message"].get_string(),
              "configured agent-session header is not valid UTF-8");
}

TEST_F(RouterTest, BackendTimeoutCancelsTheCall) {
    api::testing::Script s;
    s.response_delay = 10s;
    script(s);
    auto config = default_config();
    config.backend_timeout = std::chrono::milliseconds(300);
    start(config);
    auto r = post_json("/v1/chat/completions", chat_body());
    EXPECT_EQ(r.status, 504);
    EXPECT_EQ(r.json()["error"]["message"].get_string(), "chat_completion timed out after 300 ms");
    EXPECT_EQ(r.json()["error"]["code"].get_string(), "timeout");
    for (int i = 0; i < 200 && backend_->cancelled_calls() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(backend_->cancelled_calls(), 1u) << "the backend saw its request cancelled";
    auto backend_done = observer_->first<ev::BackendFinished>();
    EXPECT_EQ(backend_done->outcome, InferenceOutcome::failed(504));
    auto finished = observer_->first<ev::RequestFinished>();
    EXPECT_EQ(finished->outcome, InferenceOutcome::failed(504));

    // A stream only waits for its start: a slow stream still completes.
    s.response_delay = 0ms;
    s.chunk_delay = 100ms;
    script(s);
    auto streamed = post_json("/v1/chat/completions", chat_body(true));
    EXPECT_EQ(sse_data(streamed.body).back(), "[DONE]");
}

TEST_F(RouterTest, ClientLeavingCancelsTheBackend) {
    api::testing::Script s;
    s.chunk_delay = 200ms;
    script(s);
    start();
    {
        RawConn c(port());
        std::string body = json::to_string(chat_body(true));
        c.send(
            "POST /v1/chat/completions HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
            "content-length: "
            + std::to_string(body.size()) + "\r\n\r\n" + body);
        auto got = c.read_until("\"role\":\"assistant\"");
        ASSERT_NE(got.find("\"role\":\"assistant\""), std::string::npos) << got;
    }  // closed mid-stream
    ASSERT_TRUE(observer_->wait_for("StreamDropped"));
    for (int i = 0; i < 200 && backend_->cancelled_calls() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(backend_->cancelled_calls(), 1u);
    EXPECT_EQ(observer_->count("StreamDropped"), 1u);
    EXPECT_EQ(observer_->count("StreamFinished"), 0u);
    EXPECT_EQ(observer_->count("RequestDropped"), 0u) << "a stream reports its own end";

    // The same while a buffered answer is still being made.
    observer_->clear();
    s.chunk_delay = 0ms;
    s.response_delay = 10s;
    script(s);
    {
        RawConn c(port());
        std::string body = json::to_string(chat_body());
        c.send(
            "POST /v1/chat/completions HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
            "content-length: "
            + std::to_string(body.size()) + "\r\n\r\n" + body);
        ASSERT_TRUE(observer_->wait_for("BackendStarted"));
    }
    ASSERT_TRUE(observer_->wait_for("RequestDropped"));
    EXPECT_EQ(observer_->first<ev::BackendFinished>()->outcome, InferenceOutcome::failed(499));
    for (int i = 0; i < 200 && backend_->cancelled_calls() < 2; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(backend_->cancelled_calls(), 2u);
}

TEST_F(RouterTest, ConcurrentStreamsKeepToThemselves) {
    api::testing::Script s;
    s.chunk_delay = 5ms;
    script(s);
    start();
    constexpr int kStreams = 8;
    std::vector<std::thread> clients;
    std::vector<std::string> texts(kStreams);
    for (int i = 0; i < kStreams; ++i) {
        clients.emplace_back([&, i] {
            auto body = chat_body(true);
            body.as_object().insert_or_assign("model", "model-" + std::to_string(i));
            auto r = post_json("/v1/chat/completions", body);
            for (const auto& e : sse_data(r.body)) {
                auto v = json::parse(e);
                if (!v) continue;
                EXPECT_EQ((*v)["model"].get_string(), "model-" + std::to_string(i)) << e;
                if (auto c = (*v)["choices"].at_index(0)["delta"]["content"].get_string())
                    texts[i] += *c;
            }
        });
    }
    for (auto& t : clients)
        t.join();
    for (const auto& t : texts)
        EXPECT_EQ(t, "Hello from the scripted backend.");
}

TEST_F(RouterTest, MalformedInputNeverStopsTheServer) {
    start();
    const std::string_view junk[] = {
        "GARBAGE\r\n\r\n",
        "POST /v1/chat/completions HTTP/1.1\r\ncontent-length: 5\r\n\r\n{\"a\":",
        "POST /v1/chat/completions HTTP/1.1\r\ncontent-type: application/json\r\n"
        "transfer-encoding: chunked\r\n\r\nzz\r\n",
        "POST /v1/messages HTTP/1.1\r\ncontent-type: application/json\r\ncontent-length: "
        "4\r\n\r\n[[[[",
    };
    for (auto j : junk) {
        RawConn c(port());
        c.send(j);
        c.read_until("\r\n\r\n", 500ms);
    }
    const char* bodies[] = {
        "null",
        "[]",
        "\"x\"",
        "{\"model\":{}}",
        "{\"model\":\"m\",\"messages\":7}",
        "{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":[{\"type\":5}]}]}"};
    for (const char* b : bodies) {
        EXPECT_EQ(post("/v1/chat/completions", std::string(b)).status, 400) << b;
        EXPECT_EQ(post("/v1/messages", std::string(b)).status, 400) << b;
        EXPECT_EQ(post("/v1/responses", std::string(b)).status, 400) << b;
    }
    EXPECT_EQ(post_json("/v1/chat/completions", chat_body()).status, 200) << "still serving";
}

TEST_F(RouterTest, TextCompletions) {
    start();
    auto plain = post("/v1/completions", R"({"model":"m","prompt":"hello there"})");
    ASSERT_EQ(plain.status, 200) << plain.body;
    EXPECT_EQ(plain.json()["object"].get_string(), "text_completion");
    EXPECT_EQ(plain.json()["choices"].at_index(0)["text"].get_string(),
              "Hello from the scripted backend.");

    auto streamed = sse_data(
        post("/v1/completions",
             R"({"model":"m","prompt":"hi","stream":true,"stream_options":{"include_usage":true}})")
            .body);
    ASSERT_GE(streamed.size(), 3u);
    EXPECT_EQ(streamed.back(), "[DONE]");
    EXPECT_TRUE(json::parse(streamed[streamed.size() - 2]).value().find("usage"));
    ASSERT_TRUE(observer_->wait_for("StreamFinished"));
    auto finished = observer_->first<ev::StreamFinished>();
    EXPECT_EQ(finished->operation, InferenceOperation::CompletionStream);

    auto invalid = post("/v1/completions", R"({"model":"m","prompt":"x","n":0})");
    EXPECT_EQ(invalid.status, 400);
    EXPECT_EQ(invalid.json()["error"]["message"].get_string(), "n must be greater than zero");
}

}  // namespace
