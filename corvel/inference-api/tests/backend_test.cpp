#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "corvel_inference_api/chat.hpp"
#include "corvel_inference_api/testing/scripted_backend.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"
#include "test_util.hpp"

namespace {
namespace json = support::json;
namespace api = corvel_inference_api;
using api::backend::CancellationToken;
using api::backend::InferenceRequestContext;
using api::testing::Script;
using api::testing::ScriptedBackend;
using test_util::J;
using namespace std::chrono_literals;

api::backend::GenerationRequest chat(const char* body) {
    return api::chat::ChatCompletionRequest::read_json(J(body)).value().into_generation();
}

TEST(CancellationToken, SharedOneWayFlagWithWakeUps) {
    CancellationToken token;
    CancellationToken copy = token;
    EXPECT_FALSE(copy.is_cancelled());
    EXPECT_FALSE(token.wait_for(1ms));

    std::atomic<int> calls{0};
    auto registration = token.on_cancel([&] { ++calls; });
    auto dropped = token.on_cancel([&] { calls += 100; });
    dropped = CancellationToken::Registration();  // unregistered before the cancel

    auto waiter = std::async(std::launch::async, [&] {
        copy.wait();
        return copy.is_cancelled();
    });
    EXPECT_TRUE(copy.cancel());
    EXPECT_FALSE(token.cancel()) << "only the first cancel changes the flag";
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(calls.load(), 1);

    // Registering after the cancel runs at once.
    auto late = token.on_cancel([&] { ++calls; });
    EXPECT_EQ(calls.load(), 2);
}

TEST(CancellationToken, DroppingARegistrationWaitsForARunningCallback) {
    CancellationToken token;
    std::promise<void> entered;
    std::promise<void> release;
    auto release_future = release.get_future().share();
    std::atomic<bool> finished{false};
    auto registration = std::make_unique<CancellationToken::Registration>(token.on_cancel([&] {
        entered.set_value();
        release_future.wait();
        finished = true;
    }));
    std::thread canceller([&] { token.cancel(); });
    entered.get_future().wait();
    std::thread releaser([&] {
        std::this_thread::sleep_for(20ms);
        release.set_value();
    });
    registration.reset();
    EXPECT_TRUE(finished.load()) << "the registration was dropped while its callback still ran";
    canceller.join();
    releaser.join();
}

TEST(RequestContext, CopiesShareTokenAndExchangeCell) {
    auto id = corvel_events::identifiers::RequestId::new_random();
    InferenceRequestContext context = api::backend::request_context(id, true, false);
    EXPECT_EQ(context.request_id, id);
    EXPECT_TRUE(context.agent_session);
    EXPECT_FALSE(context.stream);
    EXPECT_FALSE(context.execution_scope);
    InferenceRequestContext copy = context;
    copy.stream = true;
    EXPECT_FALSE(context.stream);
    copy.publish_exchange_id("ex-1");
    context.publish_exchange_id("ex-2");
    EXPECT_EQ(context.exchange_id.get(), "ex-1");
    EXPECT_EQ(copy.exchange_id.get(), "ex-1");
    auto fresh = InferenceRequestContext::with_request_id(id);
    EXPECT_EQ(fresh.request_id, id);
    EXPECT_FALSE(fresh.agent_session || fresh.stream || fresh.is_cancelled());
    copy.cancel();
    EXPECT_TRUE(context.is_cancelled());
    EXPECT_FALSE(InferenceRequestContext{}.is_cancelled());

    api::backend::InferenceExecutionScope scope{
        corvel_events::identifiers::parse_uuid_text("67e55044-10b1-426f-9247-bb680e5fe0c8")
            .value()};
    EXPECT_EQ(scope.to_string(), "67e5504410b1426f9247bb680e5fe0c8");
}

TEST(ChannelStream, DeliversInOrderAndEndsOnCloseOrCancel) {
    CancellationToken token;
    api::backend::ChannelStream<int> stream(token);
    auto sender = stream.sender();
    std::thread producer([sender] {
        for (int i = 0; i < 3; ++i)
            sender.push(i);
        sender.push(std::unexpected(api::errors::InferenceError::internal("boom")));
        sender.close();
    });
    std::vector<int> seen;
    int errors = 0;
    while (auto item = stream.next()) {
        if (*item) {
            seen.push_back(**item);
        } else {
            ++errors;
        }
    }
    producer.join();
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(errors, 1);

    CancellationToken other;
    api::backend::ChannelStream<int> idle(other);
    auto blocked = std::async(std::launch::async, [&] { return idle.next().has_value(); });
    std::this_thread::sleep_for(10ms);
    other.cancel();
    EXPECT_FALSE(blocked.get()) << "cancellation wakes a consumer waiting for an item";
    EXPECT_TRUE(idle.sender().is_cancelled());
}

struct MinimalBackend final : api::backend::InferenceBackend {
    api::errors::Result<std::vector<api::models::ModelObject>> models() override { return {}; }
    api::errors::Result<api::backend::GenerationResponse> chat_completion(
        api::backend::GenerationRequest r) override {
        return api::backend::GenerationResponse::new_with_reason(r.model, "plain", {}, {});
    }
    api::errors::Result<api::backend::GenerationStream> chat_completion_stream(
        api::backend::GenerationRequest, InferenceRequestContext) override {
        return std::unexpected(api::errors::InferenceError::internal("no stream"));
    }
};

TEST(InferenceBackend, DefaultsForwardOrRefuseNamingTheEndpoint) {
    MinimalBackend b;
    EXPECT_EQ(b.http_exchange_policy(), nullptr);
    EXPECT_EQ(
        b.chat_completion_with_context(chat(R"({"model":"m"})"), {})->choices[0].message.content,
        "plain");
    auto expect_refusal = [](const auto& result, const char* message) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().status, 400);
        EXPECT_EQ(result.error().code, "unsupported_model_feature");
        EXPECT_EQ(result.error().message, message);
    };
    expect_refusal(b.count_chat_tokens({}, {}), "token counting is unavailable for this backend");
    expect_refusal(b.completion({}), "/v1/completions is not supported by this backend");
    expect_refusal(b.completion_with_context({}, {}),
                   "/v1/completions is not supported by this backend");
    expect_refusal(b.completion_stream({}, {}),
                   "/v1/completions streaming is not supported by this backend");
    expect_refusal(b.system_one({}, {}), "/v1/systemone is not supported by this backend");
    expect_refusal(b.embeddings({}, {}), "/v1/embeddings is not supported by this backend");
    expect_refusal(b.rerank({}, {}), "/v1/rerank is not supported by this backend");
    expect_refusal(b.audio_speech({}, {}), "/v1/audio/speech is not supported by this backend");
    expect_refusal(b.audio_transcription({}, {}),
                   "/v1/audio/transcriptions is not supported by this backend");
    expect_refusal(b.audio_translation({}, {}),
                   "/v1/audio/translations is not supported by this backend");
    expect_refusal(b.realtime_transcription(nullptr, {}),
                   "/v1/realtime transcription is not supported by this backend");
}

std::vector<api::backend::GenerationEvent> drain(api::backend::GenerationStream& stream,
                                                 std::vector<api::errors::InferenceError>* errors) {
    std::vector<api::backend::GenerationEvent> events;
    while (auto item = stream->next()) {
        if (*item) {
            events.push_back(std::move(**item));
        } else if (errors) {
            errors->push_back(item->error());
        }
    }
    return events;
}

TEST(ScriptedBackend, AnswersStreamsAndReportsUsage) {
    Script script;
    script.text = "Grüße aus dem Skript";
    script.chunk_bytes = 4;
    script.exchange_id = "exchange-1";
    ScriptedBackend backend(script);
    auto request = chat(R"({"model":"m","messages":[{"role":"user","content":"two words"}]})");

    InferenceRequestContext context;
    auto answer = backend.chat_completion_with_context(request, context);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->choices[0].message.content, script.text);
    EXPECT_EQ(answer->exchange_id, "exchange-1");
    EXPECT_EQ(context.exchange_id.get(), "exchange-1");
    auto pieces = ScriptedBackend::pieces(script.text, 4);
    EXPECT_EQ(answer->usage, (api::common::Usage{2, static_cast<std::uint32_t>(pieces.size()),
                                                 static_cast<std::uint32_t>(2 + pieces.size()),
                                                 api::common::PromptTokensDetails{0}}));
    std::string joined;
    for (const auto& p : pieces) {
        EXPECT_TRUE(support::utf8::is_valid(p)) << "pieces never split a character";
        joined += p;
    }
    EXPECT_EQ(joined, script.text);

    auto stream = backend.chat_completion_stream(request, {});
    ASSERT_TRUE(stream);
    auto events = drain(*stream, nullptr);
    ASSERT_EQ(events.size(), pieces.size() + 2);
    EXPECT_EQ(events[pieces.size()].choices[0].finish_reason, api::common::FinishReason::Stop);
    EXPECT_TRUE(events.back().choices.empty());
    EXPECT_EQ(events.back().usage, answer->usage);
    EXPECT_EQ(backend.requests().size(), 2u);
    EXPECT_EQ(backend.count_chat_tokens(request, {}).value(), 2u);
}

TEST(ScriptedBackend, ToolCallsErrorsEarlyEndsAndCancellation) {
    Script script;
    script.text = "abcdefgh";
    script.chunk_bytes = 4;
    script.tool_calls = J(R"([{"id":"call_1","type":"function","function":{"name":"get_weather",)"
                          R"("arguments":"{\"city\":\"Oslo\"}"}}])");
    script.stream_error = api::errors::InferenceError::from_kind(
        503, api::errors::InferenceErrorKind::ServiceUnavailable, "stage lost");
    script.stream_error_after = 1;
    script.continue_after_error = true;
    ScriptedBackend backend(script);
    auto request = chat(R"({"model":"m","messages":[{"role":"user","content":"x"}]})");

    std::vector<api::errors::InferenceError> errors;
    auto stream = backend.chat_completion_stream(request, {});
    auto events = drain(*stream, &errors);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].status, 503);
    // Two text pieces, two fragments of the tool call, done and usage.
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(
        json::to_string(*events[2].choices[0].delta.tool_calls),
        R"([{"function":{"arguments":"","name":"get_weather"},"id":"call_1","index":0,"type":"function"}])");
    EXPECT_EQ(events[4].choices[0].finish_reason, api::common::FinishReason::ToolCalls);

    script.end_early = true;
    script.stream_error.reset();
    script.tool_calls.reset();
    backend.set_script(script);
    auto early = backend.chat_completion_stream(request, {});
    auto early_events = drain(*early, nullptr);
    EXPECT_EQ(early_events.size(), 2u) << "only the text, no finish and no usage";

    script.fail_with = api::errors::InferenceError::from_kind(
        429, api::errors::InferenceErrorKind::RateLimitExceeded, "queue full");
    backend.set_script(script);
    EXPECT_EQ(backend.chat_completion_stream(request, {}).error().status, 429);
    EXPECT_EQ(backend.chat_completion(request).error().message, "queue full");

    script.fail_with.reset();
    script.end_early = false;
    script.chunk_delay = 200ms;
    backend.set_script(script);
    InferenceRequestContext context;
    auto slow = backend.chat_completion_stream(request, context);
    ASSERT_TRUE(slow);
    std::thread canceller([&] {
        std::this_thread::sleep_for(20ms);
        context.cancel();
    });
    EXPECT_FALSE((*slow)->next()) << "a cancelled stream ends without waiting out its delay";
    canceller.join();
    EXPECT_EQ(backend.cancelled_calls(), 1u);
    slow->reset();
    EXPECT_EQ(backend.cancelled_calls(), 1u) << "a stream that saw its cancellation counts once";

    // A consumer that hears of the cancellation first drops the stream without asking again.
    InferenceRequestContext dropped;
    auto abandoned = backend.chat_completion_stream(request, dropped);
    ASSERT_TRUE(abandoned);
    dropped.cancel();
    abandoned->reset();
    EXPECT_EQ(backend.cancelled_calls(), 2u);
    // One read to its end and dropped after its token was cancelled did not stop for it.
    script.chunk_delay = 0ms;
    backend.set_script(script);
    InferenceRequestContext finished;
    auto whole = backend.chat_completion_stream(request, finished);
    ASSERT_TRUE(whole);
    drain(*whole, nullptr);
    finished.cancel();
    whole->reset();
    EXPECT_EQ(backend.cancelled_calls(), 2u);

    script.chunk_delay = 0ms;
    script.response_delay = 5s;
    backend.set_script(script);
    InferenceRequestContext waiting;
    std::thread late_cancel([&] {
        std::this_thread::sleep_for(20ms);
        waiting.cancel();
    });
    auto cancelled = backend.chat_completion_with_context(request, waiting);
    late_cancel.join();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().status, 499);
    EXPECT_EQ(cancelled.error().code, "request_cancelled");
}

TEST(ScriptedBackend, OtherEndpoints) {
    ScriptedBackend backend;
    EXPECT_EQ(backend.models().value().at(0).id(), "scripted-model");
    auto completion = backend.completion(
        api::completions::CompletionRequest::read_json(J(R"({"model":"m","prompt":"a b c"})"))
            .value());
    ASSERT_TRUE(completion);
    EXPECT_EQ(completion->usage.prompt_tokens, 3u);
    auto embeddings = backend.embeddings(
        api::embeddings::EmbeddingsRequest::read_json(J(R"({"model":"m","input":["a","b"]})"))
            .value(),
        {});
    ASSERT_TRUE(embeddings);
    EXPECT_EQ(embeddings->data.size(), 2u);
    auto ranked = backend.rerank(
        api::rerank::RerankRequest::read_json(
            J(R"({"model":"m","query":"red fox","documents":["blue sky","red fox"]})"))
            .value(),
        {});
    ASSERT_TRUE(ranked);
    EXPECT_EQ(ranked->results.at(0).index, 1u);
    EXPECT_TRUE(backend.audio_speech({}, {}));
    EXPECT_EQ(backend.audio_translation({}, {})->text, backend.script().text);
}

}  // namespace
