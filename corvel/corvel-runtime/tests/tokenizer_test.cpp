#include "runtime_test_support.hpp"

#include <corvel_runtime/model.hpp>

#include <support/json.hpp>

namespace {

using namespace corvel_runtime;
using corvel_runtime_test::fixture;
using native::StageModel;

StageModel open_f32() {
    const auto info = *support::json::parse(support::testing::read_file(fixture("fixtures.json")));
    config::RuntimeConfig c;
    c.layer_end = 4;
    c.ctx_size = 256;
    c.lane_count = 1;
    const std::string path(info.as_object().find("formats")->as_object().find("f32")->as_string());
    auto m = StageModel::open_path_with_optional_event_queue(path, c);
    EXPECT_TRUE(m.has_value()) << m.error().alternate();
    return std::move(*m);
}

class TokenizerTest : public ::testing::Test {
  protected:
    void SetUp() override { corvel_runtime_test::load_standin(); }
};

TEST_F(TokenizerTest, RoundTripsAndGrowsPastTheFirstGuess) {
    auto m = open_f32();
    std::string odd;
    for (int i = 0; i < 100; ++i)
        odd += static_cast<char>(0x80 + (i * 7) % 64);  // bytes that never merge
    for (const std::string& text : {std::string("Hello, world"), odd, std::string()}) {
        auto ids = m.tokenize(text, false);
        ASSERT_TRUE(ids.has_value()) << ids.error().display();
        EXPECT_EQ(m.detokenize_bytes(*ids).value(), text);
    }
    EXPECT_GT(m.tokenize(odd, false)->size(), odd.size() / 2 + 8);
    EXPECT_EQ(m.tokenize(std::string("a\0b", 3), false).error().display(),
              "text contains an interior NUL byte");
}

TEST_F(TokenizerTest, BoundedTokenizationAnswersLimitExceeded) {
    auto m = open_f32();
    const std::string text = "one two three four five six seven eight nine ten";
    const auto all = m.tokenize(text, false).value();
    ASSERT_GT(all.size(), 3u);
    const struct {
        size_t max;
        bool fits;
    } cases[] = {{all.size(), true}, {all.size() + 10, true}, {all.size() - 1, false}, {1, false}};
    for (const auto& c : cases) {
        auto r = m.tokenize_bounded(text, false, c.max);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(r->has_value(), c.fits) << c.max;
        if (*r) {
            EXPECT_EQ(**r, all);
        }
    }
}

TEST_F(TokenizerTest, DetokenizeChecksIdsFirst) {
    auto m = open_f32();
    const auto n = m.vocabulary_size().value();
    ASSERT_GT(n, 0u);
    const struct {
        std::vector<int32_t> ids;
        int64_t bad;
    } cases[] = {
        {{-1}, -1}, {{1, static_cast<int32_t>(n)}, n}, {{2, 3, -7, static_cast<int32_t>(n)}, -7}};
    for (const auto& c : cases) {
        auto r = m.detokenize_bytes(c.ids);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "token id " + std::to_string(c.bad)
                                           + " is outside the vocabulary of " + std::to_string(n)
                                           + " tokens");
    }
    EXPECT_EQ(m.detokenize_bytes({}).value(), "");
}

TEST_F(TokenizerTest, ChatTemplatesRenderThroughTheRuntime) {
    auto m = open_f32();
    const std::vector<native::ChatTemplateMessage> messages{{"system", "Be brief."},
                                                            {"user", "Hi \"there\""}};
    native::ChatTemplateOptions o;
    auto prompt = m.apply_chat_template_with_options(messages, o);
    ASSERT_TRUE(prompt.has_value()) << prompt.error().display();
    EXPECT_EQ(*prompt,
              "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHi \"there\"<|im_end|>\n"
              "<|im_start|>assistant\n");
    o.enable_thinking = false;
    EXPECT_EQ(m.apply_chat_template_with_options(messages, o).value(),
              *prompt + "<think>\n\n</think>\n\n");
    o.grammar = "root ::= \"a\"";
    auto g = m.apply_chat_template_with_options(messages, o);
    ASSERT_FALSE(g.has_value());
    ASSERT_TRUE(g.error().native().has_value());
    EXPECT_EQ(g.error().native()->status, CORVEL_UNSUPPORTED);

    native::ChatTemplateJsonOptions bad;
    bad.chat_template_kwargs = std::string("{\0}", 3);
    EXPECT_EQ(m.apply_chat_template_json("[]", bad).error().display(),
              "chat template kwargs contain an interior NUL byte");
    bad = {};
    bad.tools_json = std::string("[\0]", 3);
    EXPECT_EQ(m.apply_chat_template_json("[]", bad).error().display(),
              "tools JSON contains an interior NUL byte");
    EXPECT_EQ(m.apply_chat_template_json(std::string("[\0]", 3), {}).error().display(),
              "messages JSON contains an interior NUL byte");
}

TEST_F(TokenizerTest, ReaderParsesAResponseWithTheRenderMetadata) {
    auto m = open_f32();
    auto reader = m.reader();
    auto rendered = reader.apply_chat_template_json(R"([{"role":"user","content":"Hi"}])", {});
    ASSERT_TRUE(rendered.has_value()) << rendered.error().display();
    auto meta = support::json::parse(rendered->metadata);
    ASSERT_TRUE(meta.has_value());
    meta->as_object().insert_or_assign("reasoning_format", support::json::Value("auto"));
    std::string metadata;
    support::json::write(metadata, *meta);
    auto parsed =
        reader.parse_chat_response_json("<think>plan</think>Answer.<|im_end|>", metadata, false);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
    auto v = support::json::parse(*parsed);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->as_object().find("content")->as_string(), "Answer.");
    EXPECT_EQ(v->as_object().find("reasoning_content")->as_string(), "plan");
    EXPECT_EQ(reader.parse_chat_response_json(std::string("a\0", 2), "{}", false).error().display(),
              "generated text contains an interior NUL byte");
    EXPECT_EQ(reader.parse_chat_response_json("a", std::string("{\0", 2), false).error().display(),
              "chat template metadata contains an interior NUL byte");
}

TEST(ReasoningFormat, NativeTexts) {
    using F = native::ReasoningFormat;
    const struct {
        F f;
        const char* text;
    } cases[] = {{F::Auto, "auto"},
                 {F::Hidden, "auto"},
                 {F::None, "none"},
                 {F::Deepseek, "deepseek"},
                 {F::DeepseekLegacy, "deepseek-legacy"}};
    for (const auto& c : cases)
        EXPECT_STREQ(native::reasoning_format_text(c.f), c.text);
}

TEST(ChatTemplateResult, ChecksUtf8) {
    EXPECT_TRUE(native::tokenizer::chat_template_json_result("ok", "{}").has_value());
    EXPECT_EQ(native::tokenizer::chat_template_json_result("\xff", "{}").error().display(),
              "chat template output is not valid UTF-8");
    EXPECT_EQ(native::tokenizer::chat_template_json_result("ok", "\xc3").error().display(),
              "chat template metadata is not valid UTF-8");
}

}  // namespace
