// The channel between a decode thread and a client stream: it holds at most its capacity and
// makes the decode thread wait for a slow reader, lets it go once the reader or the request is
// gone, and always ends a run with one terminal item.
#include <corvel_serving/frontend/generation/stream_events.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

namespace gen = corvel_serving::frontend::generation;
using corvel_inference_api::backend::CancellationToken;
using namespace std::chrono_literals;

TEST(StreamChannel, SlowReaderHoldsTheSenderAtCapacityAndGetsEveryItemInOrder) {
    CancellationToken token;
    auto channel = std::make_shared<gen::StreamChannel>(token, 4);
    std::atomic<int> sent{0};
    std::thread producer([&] {
        gen::StreamEventSender sender(channel);
        for (int i = 0; i < 10; ++i) {
            ASSERT_TRUE(sender.send(gen::ContentDelta{std::to_string(i)}));
            sent.fetch_add(1);
        }
        sender.finish(gen::FinishReason::Length);
    });
    // Nobody reads: the producer stops at the capacity.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sent.load(), 4);
    std::string order;
    std::optional<gen::FinishReason> done;
    while (auto item = channel->receive()) {
        ASSERT_TRUE(item->has_value());
        if (auto* c = std::get_if<gen::ContentDelta>(&**item)) order += c->text;
        if (auto* d = std::get_if<gen::DoneEvent>(&**item)) done = d->reason;
    }
    producer.join();
    EXPECT_EQ(order, "0123456789");
    EXPECT_EQ(done, gen::FinishReason::Length);
}

TEST(StreamChannel, CancelledRequestOrVanishedReaderReleasesTheWaitingSender) {
    for (bool cancel : {true, false}) {
        CancellationToken token;
        auto channel = std::make_shared<gen::StreamChannel>(token, 2);
        std::atomic<bool> refused{false};
        std::thread producer([&] {
            gen::StreamEventSender sender(channel);
            for (int i = 0; i < 1000 && !refused; ++i)
                if (!sender.send(gen::ContentDelta{"x"})) refused = true;
        });
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(refused.load());  // waiting on the full channel
        if (cancel) {
            token.cancel();
        } else {
            channel->close_receiver();
        }
        producer.join();
        EXPECT_TRUE(refused.load()) << (cancel ? "cancelled" : "reader gone");
        if (cancel) {
            EXPECT_FALSE(channel->receive().has_value());
        }
    }
}

TEST(StreamChannel, SenderDroppedWithoutTerminalEndsTheStreamWithAnError) {
    CancellationToken token;
    auto channel = std::make_shared<gen::StreamChannel>(token);
    {
        gen::StreamEventSender sender(channel);
        sender.send(gen::ContentDelta{"partial"});
    }
    auto first = channel->receive();
    ASSERT_TRUE(first && first->has_value());
    auto second = channel->receive();
    ASSERT_TRUE(second.has_value());
    ASSERT_FALSE(second->has_value());
    EXPECT_EQ(second->error().status, 502);
    EXPECT_EQ(second->error().message, "generation stream ended without a terminal event");
    EXPECT_FALSE(channel->receive().has_value());

    // A terminated run ignores what its owner still sends, and fails only once.
    auto channel2 = std::make_shared<gen::StreamChannel>(token);
    {
        gen::StreamEventSender sender(channel2);
        sender.fail(corvel_inference_api::errors::InferenceError::internal("lane lost"));
        EXPECT_FALSE(sender.send(gen::ContentDelta{"late"}));
        sender.finish(gen::FinishReason::Stop);
    }
    auto only = channel2->receive();
    ASSERT_TRUE(only && !only->has_value());
    EXPECT_EQ(only->error().message, "lane lost");
    EXPECT_FALSE(channel2->receive().has_value());
}

TEST(StreamChannel, ClientStreamsConvertEventsToChunks) {
    CancellationToken token;
    auto channel = std::make_shared<gen::StreamChannel>(token);
    auto stream = gen::chat_event_stream(channel, "m");
    {
        gen::StreamEventSender sender(channel);
        sender.send(gen::ReasoningDelta{"think"});
        sender.send(gen::ContentDelta{"hi"});
        corvel_inference_api::common::Usage usage;
        usage.prompt_tokens = 3;
        usage.completion_tokens = 2;
        usage.total_tokens = 5;
        sender.send(gen::UsageEvent{usage, std::nullopt});
        sender.finish(gen::FinishReason::Stop);
    }
    auto reasoning = stream->next();
    ASSERT_TRUE(reasoning && reasoning->has_value());
    EXPECT_EQ((*reasoning)->choices.at(0).delta.reasoning_content, "think");
    EXPECT_FALSE((*reasoning)->choices.at(0).delta.content.has_value());
    auto content = stream->next();
    ASSERT_TRUE(content && content->has_value());
    EXPECT_EQ((*content)->choices.at(0).delta.content, "hi");
    auto usage = stream->next();
    ASSERT_TRUE(usage && usage->has_value());
    ASSERT_TRUE((*usage)->usage.has_value());
    EXPECT_EQ((*usage)->usage->total_tokens, 5u);
    auto done = stream->next();
    ASSERT_TRUE(done && done->has_value());
    EXPECT_EQ((*done)->choices.at(0).finish_reason, gen::FinishReason::Stop);
    EXPECT_FALSE(stream->next().has_value());
}

}  // namespace

#include <corvel_serving/frontend/generation/chat_stream_parser.hpp>

#include <corvel_inference_api/chat.hpp>

namespace {

TEST(ChatStreamPassthrough, OnlyPlainContentOutputSkipsTheParser) {
    const std::string content_only =
        R"({"chat_parser":"{\"parsers\":[\"content\"]}","parse_tool_calls":false,)"
        R"("grammar":"","grammar_triggers":[],"preserved_tokens":[]})";
    auto request = [](std::string_view extra) {
        auto r = corvel_inference_api::chat::ChatCompletionRequest::from_json_text(
            std::string(R"({"model":"m","messages":[{"role":"user","content":"x"}])")
            + std::string(extra) + "}");
        EXPECT_TRUE(r.has_value()) << extra;
        return std::move(*r).into_generation();
    };
    const std::string tools =
        R"(,"tools":[{"type":"function","function":{"name":"f","parameters":{}}}])";
    struct Case {
        std::string extra;
        std::string parameters;
        bool separate_reasoning;
        bool passthrough;
    } cases[] = {
        {"", content_only, false, true},
        {"", content_only, true, false},
        {tools + R"(,"tool_choice":"none")", content_only, false, true},
        {tools + R"(,"tool_choice":"auto")", content_only, false, false},
        {R"(,"response_format":{"type":"json_object"})", content_only, false, false},
        {R"(,"response_format":{"type":"text"})", content_only, false, true},
        {"", R"({"chat_parser":"{\"parsers\":[]}","parse_tool_calls":false})", false, false},
        {"",
         R"({"chat_parser":"{\"parsers\":[\"content\",\"reasoning\"]}","parse_tool_calls":false})",
         false, false},
        {"", R"({"chat_parser":"{\"parsers\":[\"content\",7]}","parse_tool_calls":false})", false,
         true},
        {"", R"({"chat_parser":"{\"parsers\":[\"content\"]}"})", false, false},
        {"",
         R"({"chat_parser":"{\"parsers\":[\"content\"]}","parse_tool_calls":false,"grammar":"x"})",
         false, false},
        {"",
         R"({"chat_parser":"{\"parsers\":[\"content\"]}","parse_tool_calls":false,"grammar_triggers":false})",
         false, false},
        {"", "not json", false, false},
        {"", R"({"chat_parser":"not json","parse_tool_calls":false})", false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gen::chat_stream_can_passthrough_content(request(c.extra), c.parameters,
                                                           c.separate_reasoning),
                  c.passthrough)
            << c.extra << " " << c.parameters << " " << c.separate_reasoning;
}

}  // namespace
