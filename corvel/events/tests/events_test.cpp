#include "corvel_events/identifiers.hpp"
#include "corvel_events/usage.hpp"

#include <gtest/gtest.h>

namespace json = support::json;
using corvel_events::identifiers::RequestId;
using corvel_events::usage::TokenUsage;

namespace {

json::Result<TokenUsage> usage_from(std::string_view text) {
    return json::from_str(text, TokenUsage::read_json);
}

TEST(TokenUsage, WritesPresentCountsInFieldOrder) {
    EXPECT_EQ(TokenUsage{}.to_json(), "{}");
    TokenUsage u{12, std::nullopt, 40, 52};
    EXPECT_EQ(u.to_json(), R"({"prompt_tokens":12,"completion_tokens":40,"total_tokens":52})");
    EXPECT_EQ(usage_from(u.to_json()).value(), u);
}

TEST(TokenUsage, ReadsObjectsAndArrays) {
    struct Case {
        const char* text;
        std::optional<TokenUsage> expected;
        const char* error;
    };
    const Case cases[] = {
        {R"({"total_tokens":3,"prompt_tokens":1,"x":true})", TokenUsage{1, {}, {}, 3}, nullptr},
        {R"({"prompt_tokens":null})", TokenUsage{}, nullptr},
        {R"([1,null,2,3])", TokenUsage{1, {}, 2, 3}, nullptr},
        {R"({"prompt_tokens":1,"prompt_tokens":2})", std::nullopt,
         "duplicate field `prompt_tokens`"},
        {R"({"prompt_tokens":-1})", std::nullopt, "invalid value: integer `-1`, expected u64"},
        {R"({"prompt_tokens":"1"})", std::nullopt, "invalid type: string \"1\", expected u64"},
        {R"([1,2])", std::nullopt, "invalid length 2, expected struct TokenUsage with 4 elements"},
        {R"("x")", std::nullopt, "invalid type: string \"x\", expected struct TokenUsage"},
    };
    for (const auto& c : cases) {
        auto got = usage_from(c.text);
        if (c.expected) {
            ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().to_string();
            EXPECT_EQ(*got, *c.expected) << c.text;
        } else {
            ASSERT_FALSE(got.has_value()) << c.text;
            EXPECT_EQ(got.error().message, c.error) << c.text;
        }
    }
}

TEST(RequestId, RandomV4AndStandardTextForms) {
    RequestId a, b;
    EXPECT_NE(a, b);
    auto text = a.to_string();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4');
    EXPECT_TRUE(text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');

    const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    for (std::string form : {canonical, std::string("67E55044-10B1-426F-9247-BB680E5FE0C8"),
                             std::string("67e5504410b1426f9247bb680e5fe0c8"), "{" + canonical + "}",
                             "urn:uuid:" + canonical}) {
        auto id = RequestId::read_json(json::Value(form));
        ASSERT_TRUE(id.has_value()) << form;
        EXPECT_EQ(id->to_string(), canonical);
    }
    for (std::string bad : {std::string("67e55044-10b1-426f-9247-bb680e5fe0c"), std::string("zz"),
                            std::string("67e55044_10b1_426f_9247_bb680e5fe0c8")}) {
        auto id = RequestId::read_json(json::Value(bad));
        ASSERT_FALSE(id.has_value()) << bad;
        EXPECT_NE(id.error().message.find("expected a formatted UUID string"), std::string::npos);
    }
    EXPECT_FALSE(RequestId::read_json(json::Value(7)).has_value());
}

}  // namespace
