#include "corvel_guardrails/compact.hpp"

#include <gtest/gtest.h>

namespace {
using namespace corvel_guardrails::compact;
namespace json = support::json;

json::Value J(std::string_view text) {
    return json::parse(text).value();
}

std::vector<json::Value> list(std::string_view text) {
    auto v = J(text);
    return *v.get_array();
}

std::string text(const std::vector<json::Value>& messages) {
    return json::to_string(json::Value(json::Array(messages.begin(), messages.end())));
}

const char* kNudge =
    R"({"role":"user","content":"Your previous reply was not valid JSON. Do not add extra text."})";

std::string note() {
    return R"({"content":")" + std::string(kCompactionNote) + R"(","role":"system"})";
}

TEST(CompactEstimate, CharactersOfValuesNotNames) {
    EXPECT_EQ(estimate_message_tokens(J(R"({"role":"user","content":"abcdefgh"})")), 4u);
    EXPECT_EQ(estimate_message_tokens(J("{}")), 1u);
    EXPECT_EQ(estimate_message_tokens(J(R"("abcdefgh")")), 3u);
    // Media elements of a content array do not count; other members count whole.
    EXPECT_EQ(
        estimate_message_tokens(J(R"({"content":[{"type":"text","text":"abcd"},)"
                                  R"({"type":"image_url","image_url":{"url":"xxxxxxxxxxxx"}}]})")),
        (4u + 4u) / 4 + 1);
    EXPECT_EQ(estimate_value_chars(J("[null,true,false,12,{\"k\":\"ab\"}]")), 4u + 4 + 5 + 2 + 2);
    EXPECT_TRUE(is_retry_nudge_message(J(kNudge)));
    EXPECT_FALSE(
        is_retry_nudge_message(J(R"({"content":"Your previous reply. Do not add extra text"})")));
    EXPECT_TRUE(is_tool_result_message(J(R"({"role":"tool"})")));
    EXPECT_FALSE(is_tool_result_message(J(R"({"role":"Tool"})")));
    EXPECT_EQ(compaction_mode(nullptr), CompactionMode::Default);
    const json::Value yes = J("true"), no = J("false"), quoted = J("\"true\"");
    EXPECT_EQ(compaction_mode(&yes), CompactionMode::Force);
    EXPECT_EQ(compaction_mode(&no), CompactionMode::Off);
    EXPECT_EQ(compaction_mode(&quoted), CompactionMode::Default);
}

TEST(CompactMessages, ModesAndTheNodeConfiguration) {
    const CompactionConfig node;  // no limit, enabled, trigger 90, target 80
    std::string convo =
        std::string("[") + kNudge
        + R"(,{"role":"tool","content":"r"},{"role":"user","content":"question here"}])";
    auto messages = list(convo);
    EXPECT_EQ(text(compact_messages(messages, CompactionMode::Default, node)), text(messages));
    EXPECT_EQ(text(compact_messages(messages, CompactionMode::Off, node)), text(messages));
    // Forced: the nudge goes; the small tool result stays because the rest is under 80 percent.
    EXPECT_EQ(
        text(compact_messages(messages, CompactionMode::Force, node)),
        text(list(
            "[" + note()
            + R"(,{"role":"tool","content":"r"},{"role":"user","content":"question here"}])")));
    // A big tool result keeps the rest above the target, so it goes too.
    auto big = list(std::string("[") + kNudge + R"(,{"role":"tool","content":")"
                    + std::string(400, 'x') + R"("},{"role":"user","content":"q"}])");
    EXPECT_EQ(text(compact_messages(big, CompactionMode::Force, node)),
              text(list("[" + note() + R"(,{"role":"user","content":"q"}])")));
    // Only nudges: the note alone.
    EXPECT_EQ(text(compact_messages(list(std::string("[") + kNudge + "," + kNudge + "]"),
                                    CompactionMode::Force, node)),
              text(list("[" + note() + "]")));
    CompactionConfig off = node;
    off.enabled = false;
    EXPECT_EQ(text(compact_messages(messages, CompactionMode::Default, off)), text(messages));
}

TEST(CompactMessages, ThresholdReasoningAndNothingToRemove) {
    CompactionConfig c;
    c.context_limit = 1000;
    c.strip_reasoning = true;
    // One message of exactly n tokens: (chars)/4 + 1 with the role "user" (4 characters).
    auto sized = [](std::uint64_t tokens, std::string extra) {
        const std::size_t chars = (tokens - 1) * 4 - 4;
        return R"({"role":"user","content":")" + std::string(chars, 'a') + "\"" + extra + "}";
    };
    const std::uint64_t nudge = estimate_message_tokens(J(kNudge));
    auto at899 = list("[" + std::string(kNudge) + "," + sized(899 - nudge, "") + "]");
    ASSERT_EQ(estimate_message_tokens(at899[0]) + estimate_message_tokens(at899[1]), 899u);
    EXPECT_EQ(text(compact_messages(at899, CompactionMode::Force, c)), text(at899));
    auto at900 = list("[" + std::string(kNudge) + "," + sized(900 - nudge, "") + "]");
    ASSERT_EQ(estimate_message_tokens(at900[0]) + estimate_message_tokens(at900[1]), 900u);
    auto out = compact_messages(at900, CompactionMode::Default, c);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]["role"].get_string(), "system");

    // Above the target with reasoning allowed: one reasoning member per message goes.
    auto reasoning = list("[" + sized(950, R"(,"reasoning_content":"r","reasoning":"s")") + "]");
    out = compact_messages(reasoning, CompactionMode::Default, c);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_FALSE(out[1].find("reasoning_content"));
    EXPECT_TRUE(out[1].find("reasoning"));

    // Nothing removable: unchanged and without a note.
    c.strip_reasoning = false;
    EXPECT_EQ(text(compact_messages(reasoning, CompactionMode::Default, c)), text(reasoning));
}

}  // namespace
