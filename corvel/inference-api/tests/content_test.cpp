#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "corvel_inference_api/generation/content.hpp"
#include "corvel_inference_api/hooks.hpp"
#include "test_util.hpp"

namespace {
namespace json = support::json;
using namespace corvel_inference_api::generation::content;
using test_util::J;

GenerationMessage message(const char* text) {
    auto m = GenerationMessage::read_json(J(text));
    EXPECT_TRUE(m) << text;
    return m.value_or(GenerationMessage{});
}

TEST(GenerationMessage, RoundTripsByteForByte) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {R"({"role":"user"})", R"({"role":"user"})"},
        {R"({"role":"user","content":null})", R"({"role":"user","content":null})"},
        {R"({"content":"hi","role":"assistant","tool_calls":[{"id":"c"}],"name":7})",
         R"({"role":"assistant","content":"hi","name":7,"tool_calls":[{"id":"c"}]})"},
        {R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]})",
         R"({"role":"user","content":[{"type":"image_url","text":null,"image_url":{"url":"data:image/png;base64,AAAA"}}]})"},
        {R"({"role":"user","content":{"type":"text","text":"hi"}})",
         R"({"role":"user","content":{"text":"hi","type":"text"}})"},
        {R"({"role":"x","":1,"n":1.5,"big":18446744073709551615})",
         R"({"role":"x","":1,"big":18446744073709551615,"n":1.5})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(message(c.in).to_json(), c.out) << c.in;
    // As an in-memory value every member is in key order, role and content included.
    EXPECT_EQ(json::to_string(message(R"({"role":"u","content":"c","a":1})").to_value()),
              R"({"a":1,"content":"c","role":"u"})");
}

TEST(GenerationMessage, ContentShapes) {
    EXPECT_FALSE(message(R"({"role":"user"})").content);
    EXPECT_NE(message(R"({"role":"user","content":null})").content->raw(), nullptr);
    EXPECT_TRUE(message(R"({"role":"user","content":[]})").content->parts()->empty());
    struct Case {
        const char* content;
        bool parts;
    };
    const Case cases[] = {
        {R"([{"type":"text","text":"a"},{"text":"b"}])", false},
        {R"([{"type":"text","text":5}])", false},
        {R"([{"type":"text","text":null}])", true},
        {R"([{"type":7}])", false},
        {R"([{"type":"text","type":"text"}])", false},
        {R"([{"type":"text","x":1,"x":2}])", true},
        {"5", false},
    };
    for (const auto& c : cases) {
        auto content = MessageContent::read_json(J(c.content));
        EXPECT_EQ(content.parts() != nullptr, c.parts) << c.content;
    }
    auto last_wins = MessageContent::read_json(J(R"([{"type":"text","x":1,"x":2}])"));
    EXPECT_EQ(json::to_string(last_wins.to_value()), R"([{"text":null,"type":"text","x":2}])");
}

TEST(GenerationMessage, RefusalsNameTheFault) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {R"({"content":"hi"})", "missing field `role`"},
        {R"({"Role":"user","content":"hi"})", "missing field `role`"},
        {R"({"role":5})", "invalid type: integer `5`, expected a string"},
        {R"({"role":"a","role":"b"})", "duplicate field `role`"},
        {R"({"role":"a","content":"x","content":"y"})", "duplicate field `content`"},
        {R"("hi")", "invalid type: string \"hi\", expected struct GenerationMessage"},
    };
    for (const auto& c : cases) {
        auto m = json::from_str(c.text, GenerationMessage::read_json);
        ASSERT_FALSE(m) << c.text;
        EXPECT_EQ(m.error().message, c.error);
    }
    EXPECT_EQ(read_messages(J(R"({"role":"a"})")).error().message,
              "invalid type: map, expected a sequence");
}

TEST(GenerationMessage, MediaAddressesAndData) {
    auto part = [](const char* text) { return MessageContentPart::read_json(J(text)).value(); };
    EXPECT_EQ(
        media_url(part(R"({"type":"image_url","image_url":{"detail":"low"},"url":"data:x"})")),
        "data:x");
    EXPECT_EQ(media_url(part(R"({"type":"input_image","input_image":"https://h/i.png"})")),
              "https://h/i.png");
    EXPECT_EQ(media_url(part(R"({"type":"x","url":{"url":"u"}})")), "u");
    EXPECT_FALSE(media_url(part(R"({"type":"text","text":"t"})")));
    EXPECT_FALSE(media_data(part(R"({"type":"input_audio","input_audio":"UklGRg=="})")));
    EXPECT_EQ(media_data(part(R"({"type":"input_audio","input_audio":{"data":"UklGRg=="}})")),
              "UklGRg==");
}

TEST(GenerationMessage, PlainTextAndPrompt) {
    auto text_of = [](const char* content) {
        return message_content_to_text(MessageContent::read_json(J(content)));
    };
    EXPECT_EQ(text_of(R"([{"type":"text","text":"a"},{"type":"image_url","image_url":"u"},)"
                      R"({"type":"text","text":"b"}])"),
              "a\nb");
    EXPECT_EQ(text_of(R"([{"type":"text","text":"a"},{"type":"text","text":""},)"
                      R"({"type":"text","text":"b"}])"),
              "a\n\nb");
    EXPECT_EQ(text_of("[]"), "");
    EXPECT_FALSE(text_of("7"));

    std::vector<GenerationMessage> messages = {
        message(R"({"role":"user","content":"x"})"), message(R"({"role":"user"})"),
        message(R"({"role":"user","content":7})"), message(R"({"role":"user","content":[]})"),
        message(R"({"role":"tool","content":"y"})")};
    EXPECT_EQ(messages_to_plain_prompt(messages), "x\ny");
    messages.push_back(message(R"({"role":"user","content":"   "})"));
    EXPECT_EQ(messages_to_plain_prompt(messages), "x\ny\n   ");
    EXPECT_EQ(messages_to_plain_prompt({}), "");
}

TEST(GenerationMessage, ToolCallIdsAreMadeUnique) {
    std::vector<json::Value> calls =
        J(R"([{"id":"a"},{"id":"a"},{"id":"  "},{"id":5},"text",{}])").as_array();
    ensure_tool_call_ids(calls);
    const std::regex fresh("call_[0-9a-f]{32}");
    EXPECT_EQ(calls[0]["id"].as_string(), "a");
    std::set<std::string> ids{"a"};
    for (std::size_t i : {1u, 2u, 3u, 5u}) {
        std::string id(calls[i]["id"].as_string());
        EXPECT_TRUE(std::regex_match(id, fresh)) << id;
        EXPECT_TRUE(ids.insert(id).second) << "repeated id " << id;
    }
    EXPECT_EQ(calls[4], json::Value("text"));
}

TEST(FirstChatMedia, OnlyTheLastUserMessageCounts) {
    auto messages = [](const char* text) { return read_messages(J(text)).value(); };
    EXPECT_EQ(
        corvel_inference_api::hooks::first_chat_media(
            messages(
                R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"u"}}]}])"))
            ->url,
        "u");
    EXPECT_FALSE(corvel_inference_api::hooks::first_chat_media(
        messages(R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"u"}}]},)"
                 R"({"role":"user","content":"  "}])")));
    // A media type without a usable member is passed over; inline data becomes a data URL.
    EXPECT_EQ(
        corvel_inference_api::hooks::first_chat_media(
            messages(R"([{"role":"user","content":[{"type":"image","detail":1},)"
                     R"({"type":"input_audio","input_audio":{"data":"UklGRg==","format":"wav"}}]},)"
                     R"({"role":"assistant","content":"ok"}])"))
            ->url,
        "data:audio/wav;base64,UklGRg==");
    EXPECT_FALSE(corvel_inference_api::hooks::first_chat_media(
        messages(R"([{"role":"user","content":[{"type":"document","url":"u"}]}])")));
}

}  // namespace
