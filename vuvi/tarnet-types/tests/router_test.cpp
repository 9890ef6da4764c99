#include "tarnet_types/router.hpp"

#include <gtest/gtest.h>

namespace r = tarnet_types::router;
namespace json = support::json;

namespace {

json::Value body(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : json::Value();
}

std::string user_body(const std::string& text) {
    return R"({"messages":[{"role":"user","content":)" + json::to_string(json::Value(text)) + "}]}";
}

TEST(Classify, CategoryFollowsKeywordRules) {
    struct Case {
        std::string body;
        r::Category category;
    };
    const Case cases[] = {
        {"{}", r::Category::Chat},
        {R"({"tools":[{"type":"function"}]})", r::Category::ToolCall},
        {R"({"tools":[]})", r::Category::Chat},
        {user_body("write a function in python"), r::Category::Code},
        {user_body("please debug"), r::Category::Code},
        {user_body("debug and explain why"), r::Category::Chat},
        {user_body("rust is fun"), r::Category::Chat},
        {user_body("i like rust a lot"), r::Category::Code},
        {user_body("importance"), r::Category::Chat},
        {user_body("prove the theorem"), r::Category::Reasoning},
        {user_body("write a poem"), r::Category::Creative},
        {user_body("describe this image"), r::Category::Image},
        {user_body("what is the capital? tell me about it"), r::Category::Info},
        {user_body("PYTHON FUNCTION"), r::Category::Code},
        {R"({"messages":[{"role":"system","content":"You are a Coding assistant"},
            {"role":"user","content":"write a poem"}]})",
         r::Category::Code},
        {R"({"messages":[{"role":"system","content":[{"type":"text","text":"coding"}]},
            {"role":"user","content":"hello"}]})",
         r::Category::Chat},
        {R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{}}]}]})",
         r::Category::Image},
        {R"({"messages":[{"role":"user","content":[{"type":"tool_result","content":"x"}]}]})",
         r::Category::ToolCall},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(r::debug_name(r::classify(body(c.body)).category), r::debug_name(c.category));
    }
}

TEST(Classify, ComplexityFollowsLengthCountAndDepth) {
    auto with_len = [](std::size_t n) { return user_body(std::string(n, 'a')); };
    auto with_messages = [](int n) {
        std::string b = R"({"messages":[)";
        for (int i = 0; i < n; ++i)
            b += std::string(i ? "," : "") + R"({"role":"user","content":"hi"})";
        return b + "]}";
    };
    struct Case {
        std::string body;
        r::Complexity complexity;
    };
    const Case cases[] = {
        {"{}", r::Complexity::Quick},
        {with_len(59), r::Complexity::Quick},
        {with_len(60), r::Complexity::Moderate},
        {with_len(500), r::Complexity::Moderate},
        {with_len(501), r::Complexity::Deep},
        {with_messages(2), r::Complexity::Quick},
        {with_messages(3), r::Complexity::Moderate},
        {with_messages(10), r::Complexity::Moderate},
        {with_messages(11), r::Complexity::Deep},
        {user_body("calculate"), r::Complexity::Moderate},
        {user_body("build it from scratch"), r::Complexity::Deep},
        {user_body("trade-off?"), r::Complexity::Deep},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 80));
        EXPECT_EQ(r::debug_name(r::classify(body(c.body)).complexity), r::debug_name(c.complexity));
    }
}

TEST(Classify, FlagsToolsAndMedia) {
    auto c = r::classify(body(R"({"messages":[{"role":"user","content":[{"type":"file"}]}]})"));
    EXPECT_TRUE(c.has_media);
    EXPECT_FALSE(c.needs_tools);
    c = r::classify(body(R"({"tools":[1],"messages":"x"})"));
    EXPECT_TRUE(c.needs_tools);
    EXPECT_FALSE(c.has_media);
}

TEST(MediaRequirements, RecognisesPartTypesAndMembers) {
    struct Case {
        const char* part;
        r::MediaRequirements expected;
    };
    const Case cases[] = {
        {R"({"type":"image_url"})", {true, true, false}},
        {R"({"type":"input_image"})", {true, true, false}},
        {R"({"type":"input_audio"})", {true, false, true}},
        {R"({"type":"audio_url"})", {true, false, true}},
        {R"({"type":"input_file"})", {true, false, false}},
        {R"({"type":"text","image_url":null})", {true, true, false}},
        {R"({"type":"file","image_url":{"url":"x"}})", {true, false, false}},
        {R"({"type":"Image"})", {false, false, false}},
        {R"({"type":7,"audio":1})", {true, false, true}},
        {R"({"image":1,"audio_url":1})", {true, true, true}},
        {R"({"type":"text","text":"hi"})", {false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.part);
        std::string b = std::string(R"({"messages":[{"role":"user","content":[)") + c.part + "]}]}";
        EXPECT_EQ(r::media_requirements(body(b)), c.expected);
    }
    EXPECT_EQ(r::media_requirements(body(R"({"messages":[{"content":"image_url"}]})")),
              r::MediaRequirements{});
}

TEST(MessageText, JoinsTextPartsWithLineFeeds) {
    EXPECT_EQ(r::message_text(body(R"({"content":"plain"})")), "plain");
    EXPECT_EQ(r::message_text(
                  body(R"({"content":[{"text":"a"},{"text":1},{"type":"image"},{"text":"b"}]})")),
              "a\nb\n");
    EXPECT_EQ(r::message_text(body(R"({"content":5})")), "");
    EXPECT_EQ(r::message_text(body(R"({})")), "");
}

TEST(SplitSuffix, StripsOnlyAWellFormedPartEnding) {
    struct Case {
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        {"model-00001-of-00003", "model"},
        {"my-model-q4-2-of-5", "my-model-q4"},
        {"model", "model"},
        {"model-00001-of-", "model-00001-of-"},
        {"model-00001-of-abc", "model-00001-of-abc"},
        {"model-of-00003", "model-of-00003"},
        {"model-x1-of-3", "model-x1-of-3"},
        {"model--of-3", "model--of-3"},
        {"model-00001-of-00003.gguf", "model-00001-of-00003.gguf"},
        {"00001-of-00003", "00001-of-00003"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(r::strip_split_suffix(c.name), c.expected);
        EXPECT_EQ(r::strip_split_suffix_owned(c.name), c.expected);
    }
}

}  // namespace
