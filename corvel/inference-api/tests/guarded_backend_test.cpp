// Guarded chat completions through the HTTP surface: retries with their nudges, rewriting,
// exhaustion, refusals and telemetry.
#include <deque>

#include "corvel_inference_api/guardrails/guarded_backend.hpp"
#include "router_fixture.hpp"

namespace {
using namespace router_testing;
namespace guardrails = api::guardrails;
using corvel_guardrails::policy::GuardrailMode;
using corvel_guardrails::policy::GuardrailPolicy;
using corvel_guardrails::policy::GuardrailPolicyHandle;
using corvel_guardrails::policy::RetryExhaustion;

// Answers chat completions from a queue of replies and records what it was asked.
class SequenceBackend final : public api::backend::InferenceBackend {
  public:
    struct Reply {
        std::optional<std::string> content;
        std::optional<std::string> tool_calls;
    };
    void push(Reply r) {
        std::lock_guard g(lock_);
        replies_.push_back(std::move(r));
    }
    std::vector<api::backend::GenerationRequest> requests() const {
        std::lock_guard g(lock_);
        return requests_;
    }
    api::errors::Result<std::vector<api::models::ModelObject>> models() override {
        return std::vector<api::models::ModelObject>{
            *api::models::ModelObject::create("family-7B")};
    }
    api::errors::Result<api::backend::GenerationResponse> chat_completion(
        api::backend::GenerationRequest request) override {
        std::lock_guard g(lock_);
        requests_.push_back(request);
        if (replies_.empty())
            return std::unexpected(api::errors::InferenceError::internal("no reply"));
        Reply r = replies_.front();
        replies_.pop_front();
        auto response = api::backend::GenerationResponse::new_with_reason(
            request.model, r.content.value_or(""), {}, api::common::FinishReason::Stop);
        response.choices.front().message.content = r.content;
        if (r.tool_calls)
            response.choices.front().message.tool_calls = json::parse(*r.tool_calls).value();
        return response;
    }
    api::errors::Result<api::backend::GenerationStream> chat_completion_stream(
        api::backend::GenerationRequest request, api::backend::InferenceRequestContext) override {
        std::lock_guard g(lock_);
        requests_.push_back(request);
        return std::unexpected(api::errors::InferenceError::invalid_value("streams not scripted"));
    }

  private:
    mutable std::mutex lock_;
    std::deque<Reply> replies_;
    std::vector<api::backend::GenerationRequest> requests_;
};

class Telemetry final : public guardrails::GuardrailTelemetrySink {
  public:
    void record_decision(GuardrailMode, std::optional<std::string_view> contract,
                         std::string_view decision,
                         std::optional<std::string_view> reason) override {
        std::lock_guard g(lock_);
        records_.push_back("decision " + std::string(contract.value_or("-")) + " "
                           + std::string(decision) + " " + std::string(reason.value_or("-")));
    }
    void record_outcome(GuardrailMode, std::optional<std::string_view> contract,
                        std::string_view outcome,
                        std::optional<std::string_view> attempt) override {
        std::lock_guard g(lock_);
        records_.push_back("outcome " + std::string(contract.value_or("-")) + " "
                           + std::string(outcome) + " " + std::string(attempt.value_or("-")));
    }
    std::vector<std::string> records() const {
        std::lock_guard g(lock_);
        return records_;
    }

  private:
    mutable std::mutex lock_;
    std::vector<std::string> records_;
};

class GuardedRouterTest : public RouterTest {
  protected:
    void start_guarded(GuardrailPolicy policy) {
        handle_ = GuardrailPolicyHandle(policy);
        auto guarded = std::make_shared<guardrails::GuardedInferenceBackend>(sequence_, handle_);
        guarded->with_telemetry(telemetry_);
        auto c = default_config();
        c.lifecycle_observer = observer_;
        auto routes = api::router::router_for_with_config(guarded, std::move(c));
        auto s = sh::Server::start(rt_->handle(), std::move(routes.router), routes.server_options);
        ASSERT_TRUE(s) << s.error().message;
        server_ = std::move(*s);
    }
    static GuardrailPolicy enforce() {
        GuardrailPolicy p;
        p.mode = GuardrailMode::enforce;
        return p;
    }
    Reply chat(std::string_view members) {
        return post(
            "/v1/chat/completions",
            R"({"model":"family-7B","messages":[{"role":"user","content":"weather?"}],)"
            R"("prompt_cache_key":"k","tools":[{"type":"function","function":{"name":"get_weather",)"
            R"("parameters":{"type":"object"}}}])"
                + std::string(members) + "}");
    }
    std::shared_ptr<SequenceBackend> sequence_ = std::make_shared<SequenceBackend>();
    std::shared_ptr<Telemetry> telemetry_ = std::make_shared<Telemetry>();
    GuardrailPolicyHandle handle_;
};

const json::Value cj(const Reply& r) {
    return r.json();
}

constexpr const char* kNudge =
    "Your previous reply was plain text instead of a valid guarded call. Reply with exactly one "
    "valid tool call using only the provided tools and valid JSON arguments. Do not add extra "
    "text.\n\n";

TEST_F(GuardedRouterTest, PlainTextIsRetriedWithANudgeThenTheRespondCallAnswers) {
    start_guarded(enforce());
    sequence_->push({"Sure.", std::nullopt});
    sequence_->push(
        {std::nullopt,
         R"([{"function":{"name":"_vuvi_respond","arguments":"{\"message\":\"Hi\"}"}}])"});
    auto reply = chat("");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json::Value body = reply.json();
    EXPECT_EQ(body["choices"][0]["message"]["content"].get_string(), "Hi");
    EXPECT_EQ(body["choices"][0]["finish_reason"].get_string(), "stop");
    EXPECT_FALSE(body["choices"][0]["message"].find("tool_calls")
                 && !body["choices"][0]["message"]["tool_calls"].is_null());

    auto sent = sequence_->requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].tools->as_array().back()["function"]["name"].get_string(), "_vuvi_respond");
    EXPECT_EQ(sent[0].prompt_cache_key, "k");
    EXPECT_EQ(*sent[1].messages.back().content->text(), std::string(kNudge) + "weather?");
    EXPECT_FALSE(sent[1].prompt_cache_key);
    EXPECT_EQ(telemetry_->records(),
              (std::vector<std::string>{"decision tools eligible -", "outcome tools retried 1",
                                        "outcome tools valid 2"}));
}

TEST_F(GuardedRouterTest, ExhaustionRefusalsAndToolCalls) {
    start_guarded(enforce());
    sequence_->push({"Sure.", std::nullopt});
    sequence_->push({"Still text.", std::nullopt});
    auto exhausted = chat("");
    EXPECT_EQ(exhausted.status, 400);
    EXPECT_EQ(cj(exhausted)["error"]["code"].get_string(), "guardrail_validation_failed");

    auto refused = post("/v1/chat/completions",
                        R"({"model":"family-7B","messages":[{"role":"user","content":"x"}],)"
                        R"("tools":[{"type":"function","function":{"name":"_vuvi_x"}}]})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(cj(refused)["error"]["code"].get_string(), "guardrail_reserved_tool_name");
    EXPECT_EQ(sequence_->requests().size(), 2u);  // the refusal never reached the model

    sequence_->push(
        {std::nullopt,
         R"([{"id":"x","function":{"name":"get_weather","arguments":"{ \"city\" : \"Oslo\" }"}},)"
         R"({"name":"get_weather","arguments":{"city":"Bergen"}}])"});
    auto calls = chat("");
    ASSERT_EQ(calls.status, 200) << calls.body;
    const json::Value message = cj(calls)["choices"][0]["message"];
    EXPECT_EQ(cj(calls)["choices"][0]["finish_reason"].get_string(), "tool_calls");
    EXPECT_EQ(message["tool_calls"][0]["id"].get_string(), "call_guardrail_0");
    EXPECT_EQ(message["tool_calls"][1]["id"].get_string(), "call_guardrail_1");
    EXPECT_EQ(message["tool_calls"][0]["function"]["arguments"].get_string(), R"({"city":"Oslo"})");

    EXPECT_EQ(telemetry_->records(),
              (std::vector<std::string>{"decision tools eligible -", "outcome tools retried 1",
                                        "outcome tools failed 2",
                                        "decision tools rejected reserved_collision",
                                        "decision tools eligible -", "outcome tools valid 1"}));
}

TEST_F(GuardedRouterTest, StructuredOutputPassLastTextAndMetrics) {
    auto policy = enforce();
    policy.retry_exhaustion = RetryExhaustion::pass_last_text;
    policy.max_tool_retries = 0;
    start_guarded(policy);
    // Structured: three attempts; the third passes and comes back as content.
    sequence_->push({"{}", std::nullopt});
    sequence_->push(
        {std::nullopt, R"([{"name":"_vuvi_emit_structured","arguments":"{\"n\":1.5}"}])"});
    sequence_->push({std::nullopt, R"([{"name":"_vuvi_emit_structured","arguments":{"n":2}}])"});
    auto structured = post(
        "/v1/chat/completions",
        R"({"model":"family-7B","messages":[{"role":"user","content":"n?"}],"response_format":)"
        R"({"type":"json_schema","json_schema":{"name":"n","schema":{"type":"object",)"
        R"("properties":{"n":{"type":"integer"}},"required":["n"]}}}})");
    ASSERT_EQ(structured.status, 200) << structured.body;
    EXPECT_EQ(cj(structured)["choices"][0]["message"]["content"].get_string(), R"({"n":2})");
    auto sent = sequence_->requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_FALSE(sent[0].response_format);
    EXPECT_TRUE(sent[2].messages.back().content->text()->starts_with(
        "Your previous reply used invalid structured JSON arguments. Reply with exactly one "
        "valid structured-output tool call"));

    // One attempt only; the last reply's text beside a call is passed on, unless it names a
    // reserved tool.
    sequence_->push(
        {"<think>x</think> Here you go ", R"([{"name":"get_weather","arguments":{}}])"});
    auto passed = chat("");
    ASSERT_EQ(passed.status, 200) << passed.body;
    EXPECT_EQ(cj(passed)["choices"][0]["message"]["content"].get_string(), "Here you go");
    sequence_->push({"call _vuvi_respond now", R"([{"name":"get_weather","arguments":{}}])"});
    EXPECT_EQ(cj(chat(""))["error"]["code"].get_string(), "guardrail_validation_failed");

    // Metrics mode: the client's own request goes through and its reply comes back as is.
    handle_.set_mode(GuardrailMode::metrics);
    sequence_->push({"plain", std::nullopt});
    auto metrics = chat("");
    ASSERT_EQ(metrics.status, 200);
    EXPECT_EQ(cj(metrics)["choices"][0]["message"]["content"].get_string(), "plain");
    EXPECT_EQ(sequence_->requests().back().tools->as_array().size(), 1u);
    EXPECT_FALSE(sequence_->requests().back().reasoning);
    EXPECT_EQ(telemetry_->records().back(), "outcome tools metrics_only_failure 1");

    // Streams and bypassed requests pass through untouched.
    handle_.set_mode(GuardrailMode::enforce);
    sequence_->push({"big model", std::nullopt});
    auto big = post("/v1/chat/completions",
                    R"({"model":"family-70B","messages":[{"role":"user","content":"x"}],)"
                    R"("tools":[{"type":"function","function":{"name":"get_weather"}}]})");
    EXPECT_EQ(cj(big)["choices"][0]["message"]["content"].get_string(), "big model");
    EXPECT_EQ(telemetry_->records().back(), "outcome tools pass_through -");
    auto stream = chat(R"(,"stream":true)");
    EXPECT_EQ(stream.status, 400);
    EXPECT_EQ(sequence_->requests().back().tools->as_array().size(), 1u);
}

}  // namespace
