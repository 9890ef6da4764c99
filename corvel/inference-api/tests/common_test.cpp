#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "corvel_inference_api/common.hpp"
#include "corvel_inference_api/thinking.hpp"
#include "test_util.hpp"

namespace {
namespace json = support::json;
namespace common = corvel_inference_api::common;
using test_util::J;

TEST(Usage, DetailsOnlyWhenPresent) {
    common::Usage u{12, 5, 17, std::nullopt};
    EXPECT_EQ(u.to_json(), R"({"prompt_tokens":12,"completion_tokens":5,"total_tokens":17})");
    u.prompt_tokens_details = common::PromptTokensDetails{0};
    EXPECT_EQ(u.to_json(), R"({"prompt_tokens":12,"completion_tokens":5,"total_tokens":17,)"
                           R"("prompt_tokens_details":{"cached_tokens":0}})");
    EXPECT_EQ(u.to_value(), J(u.to_json()));
}

TEST(FinishReason, StringOrSingleKeyObject) {
    struct Case {
        const char* text;
        std::optional<common::FinishReason> reason;
        const char* error;
    };
    const Case cases[] = {
        {R"("stop")", common::FinishReason::Stop, nullptr},
        {R"("content_filter")", common::FinishReason::ContentFilter, nullptr},
        {R"({"tool_calls":null})", common::FinishReason::ToolCalls, nullptr},
        {R"("STOP")", std::nullopt,
         "unknown variant `STOP`, expected one of `stop`, `length`, `tool_calls`, "
         "`content_filter`"},
        {R"("stopped")", std::nullopt,
         "unknown variant `stopped`, expected one of `stop`, `length`, `tool_calls`, "
         "`content_filter`"},
        {R"({"stop":1})", std::nullopt, "invalid type: integer `1`, expected unit variant"},
        {R"({"stop":null,"length":null})", std::nullopt,
         "invalid value: map, expected map with a single key"},
        {"5", std::nullopt, "invalid type: integer `5`, expected string or map"},
    };
    for (const auto& c : cases) {
        auto got = common::read_finish_reason(J(c.text));
        if (c.reason) {
            ASSERT_TRUE(got) << c.text;
            EXPECT_EQ(*got, *c.reason);
        } else {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error().message, c.error);
        }
    }
}

TEST(StreamOptions, KeepsUnknownKeysAndRefusesBadShapes) {
    auto write = [](const common::StreamOptions& o) {
        std::string out;
        json::Writer w(out);
        o.write_json(w);
        return out;
    };
    EXPECT_EQ(write(common::StreamOptions::read_json(J("{}")).value()),
              R"({"include_usage":null})");
    EXPECT_EQ(write(common::StreamOptions::read_json(J(R"({"x":1})")).value()),
              R"({"include_usage":null,"x":1})");
    EXPECT_EQ(write(common::StreamOptions::read_json(J(R"({"include_usage":true})")).value()),
              R"({"include_usage":true})");
    auto dup = json::from_str(R"({"include_usage":true,"include_usage":false})",
                              common::StreamOptions::read_json);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message, "duplicate field `include_usage`");
    EXPECT_EQ(common::StreamOptions::read_json(J(R"({"include_usage":1})")).error().message,
              "invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(common::StreamOptions::read_json(J("[]")).error().message,
              "invalid type: sequence, expected struct StreamOptions");
}

TEST(CompletionId, MillisecondsAfterThePrefix) {
    using namespace std::chrono;
    system_clock::time_point t{milliseconds(1700000000123)};
    EXPECT_EQ(common::completion_id("chatcmpl", t), "chatcmpl-1700000000123");
    EXPECT_EQ(common::completion_id("chatcmpl", t), common::completion_id("chatcmpl", t));
    system_clock::time_point before_epoch{milliseconds(-5000)};
    EXPECT_EQ(common::completion_id("chatcmpl", before_epoch), "chatcmpl-0");
    EXPECT_EQ(common::unix_secs(before_epoch), 0u);
    EXPECT_EQ(common::unix_secs(t), 1700000000u);
    EXPECT_TRUE(common::completion_id("cmpl").starts_with("cmpl-"));
}

TEST(OptionalU32Field, IntegersOnly) {
    auto object = J(R"({"a":7,"b":7.0,"c":-1,"d":4294967296,"e":"7","f":true,"g":null,)"
                    R"("h":4294967295})")
                      .as_object();
    EXPECT_EQ(common::optional_u32_field(object, "a").value(), 7u);
    EXPECT_EQ(common::optional_u32_field(object, "h").value(), 4294967295u);
    EXPECT_EQ(common::optional_u32_field(object, "g").value(), std::nullopt);
    EXPECT_EQ(common::optional_u32_field(object, "missing").value(), std::nullopt);
    for (const char* key : {"b", "c", "d", "e", "f"}) {
        auto r = common::optional_u32_field(object, key);
        ASSERT_FALSE(r) << key;
        EXPECT_EQ(r.error().status, 400);
        EXPECT_EQ(r.error().code, "invalid_value");
        EXPECT_EQ(r.error().message, std::string(key) + " must be an integer");
    }
}

TEST(StopSequence, KeepsTheShapeSent) {
    auto round = [](const char* text) {
        auto s = common::StopSequence::read_json(J(text));
        EXPECT_TRUE(s) << text;
        std::string out;
        json::Writer w(out);
        s->write_json(w);
        return out;
    };
    EXPECT_EQ(round(R"("END")"), R"("END")");
    EXPECT_EQ(round(R"(["END"])"), R"(["END"])");
    EXPECT_EQ(round("[]"), "[]");
    EXPECT_TRUE(common::StopSequence::read_json(J("[]"))->values().empty());
    EXPECT_TRUE(common::StopSequence::from_values({"x"}).is_single());
    EXPECT_FALSE(common::StopSequence::from_values({}).is_single());
    auto two = common::StopSequence::from_values({"a", "b"});
    EXPECT_FALSE(two.is_single());
    EXPECT_EQ(two.values(), (std::vector<std::string_view>{"a", "b"}));
    for (const char* bad : {R"(["a",1])", R"({"a":"b"})", R"([null])", "5"})
        EXPECT_EQ(common::StopSequence::read_json(J(bad)).error().message,
                  "data did not match any variant of untagged enum StopSequence")
            << bad;
}

TEST(PromptCacheRetention, ExactNames) {
    EXPECT_EQ(common::read_prompt_cache_retention(J(R"("24h")")).value(),
              common::PromptCacheRetention::Hours24);
    EXPECT_EQ(common::read_prompt_cache_retention(J(R"({"24h":null})")).value(),
              common::PromptCacheRetention::Hours24);
    EXPECT_EQ(common::prompt_cache_retention_name(common::PromptCacheRetention::InMemory),
              "in_memory");
    for (const char* bad : {R"("24H")", R"("in-memory")"}) {
        auto r = common::read_prompt_cache_retention(J(bad));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message.ends_with("expected `in_memory` or `24h`"))
            << r.error().message;
    }
    EXPECT_EQ(common::read_prompt_cache_retention(J("true")).error().message,
              "invalid type: boolean `true`, expected string or map");
}

TEST(AgentSessionIdentity, TrimsAndChecksTheId) {
    const std::string ok =
        "agent session identity must be non-empty, printable, and at most 512 "
        "bytes";
    EXPECT_EQ(common::AgentSessionIdentity::create("  sess-1  ", std::nullopt)->id(), "sess-1");
    std::string three_byte = "\xE2\x82\xAC";  // one euro sign, three bytes
    std::string s170, s171;
    for (int i = 0; i < 170; ++i)
        s170 += three_byte;
    s171 = s170 + three_byte;
    struct Case {
        std::string value;
        bool accepted;
    };
    const Case cases[] = {
        {"", false},
        {"   ", false},
        {"\n\t", false},
        {std::string(512, 'a'), true},
        {std::string(513, 'a'), false},
        {"  " + std::string(512, 'a') + "  ", true},
        {s170, true},
        {s171, false},
        {"a b", true},
        {"a\tb", false},
        {"a\xC2\x85z", false},        // NEL inside is a control character
        {"\xC2\x85z\xC2\x85", true},  // ... but trimmed away at the ends
        {"a\xC2\xA0z", true},         // no-break space inside is fine
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", true},
        {"a\x7Fz", false},
    };
    for (const auto& c : cases) {
        auto id = common::AgentSessionIdentity::create(c.value, std::nullopt);
        EXPECT_EQ(id.has_value(), c.accepted) << support::json::to_string(json::Value(c.value));
        if (!id) {
            EXPECT_EQ(id.error().message, ok);
            EXPECT_EQ(id.error().status, 400);
            EXPECT_FALSE(id.error().param);
        }
    }
    EXPECT_EQ(common::AgentSessionIdentity::create("\xC2\x85z\xC2\x85", std::nullopt)->id(), "z");
}

TEST(AgentSessionIdentity, MetadataKeysAlwaysComeFromTheRouter) {
    json::Object extra = J(R"({"rovi_vavaduzu_diriz_idodide_zuroviv":true,)"
                           R"("dudu_dozedave_razer_urezoze_ro":"forged","top_k":4})")
                             .as_object();
    common::set_agent_session_metadata(extra, std::nullopt);
    EXPECT_EQ(json::to_string(json::Value(extra)), R"({"top_k":4})");

    auto from_header = common::agent_session_from_header("x-agent-session", "s1");
    ASSERT_TRUE(from_header && *from_header);
    common::set_agent_session_metadata(extra, **from_header);
    EXPECT_EQ(json::to_string(json::Value(extra)),
              R"({"dudu_dozedave_razer_urezoze_ro":"s1",)"
              R"("rere_rozazura_vided_irarozu_vuzozi":"x-agent-session","top_k":4})");

    common::set_agent_session_metadata(
        extra, common::AgentSessionIdentity::create("conv-9", std::nullopt).value());
    EXPECT_EQ(extra.find("rere_rozazura_vided_irarozu_vuzozi")->as_string(),
              "responses.conversation");
}

TEST(AgentSessionIdentity, HeaderAndConversationResolution) {
    EXPECT_FALSE(common::agent_session_from_header(std::nullopt, "s1").value());
    EXPECT_FALSE(common::agent_session_from_header("x-agent", std::nullopt).value());
    auto bad = common::agent_session_from_header("x-agent", "caf\xC3\xA9");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "configured agent-session header is not valid UTF-8");
    EXPECT_FALSE(common::agent_session_from_header("x-agent", "   "));

    auto header = common::AgentSessionIdentity::create("s1", "x-agent").value();
    auto same = common::AgentSessionIdentity::create("s1", std::nullopt).value();
    auto other = common::AgentSessionIdentity::create("s2", std::nullopt).value();
    EXPECT_EQ(common::resolve_agent_session(header, same).value()->source(), "x-agent");
    EXPECT_EQ(common::resolve_agent_session(std::nullopt, other).value()->id(), "s2");
    EXPECT_FALSE(common::resolve_agent_session(std::nullopt, std::nullopt).value());
    auto conflict = common::resolve_agent_session(header, other);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().message,
              "trusted agent-session header conflicts with Responses conversation identity");
}

}  // namespace
