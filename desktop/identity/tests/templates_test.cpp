#include "identity/templates.hpp"

#include <gtest/gtest.h>

#include "test_keys.hpp"

#include "support/encoding.hpp"

namespace identity {
namespace {

json::Value parse(std::string_view text) {
    return parse_json(text);
}

TEST(EventTemplateRead, AcceptedForms) {
    auto object = read_event_template(
        parse(R"({"content":"hi","tags":[["p","x"],[]],"kind":1,"created_at":5})"));
    ASSERT_TRUE(object) << object.error().to_string();
    EXPECT_EQ(*object, (EventTemplate{5, 1, {{"p", "x"}, {}}, "hi"}));
    auto array = read_event_template(parse(R"([7, 30078, [], "text"])"));
    ASSERT_TRUE(array) << array.error().to_string();
    EXPECT_EQ(*array, (EventTemplate{7, 30078, {}, "text"}));
    // Written back with the four keys in declared order.
    EXPECT_EQ(json::to_string(to_json(*object)),
              R"({"created_at":5,"kind":1,"tags":[["p","x"],[]],"content":"hi"})");
}

TEST(EventTemplateRead, RefusedForms) {
    const char* refused[] = {
        R"({"created_at":1,"kind":1,"tags":[],"content":"","pubkey":"ab"})",
        R"({"created_at":1,"kind":1,"tags":[],"content":"","id":"ab"})",
        R"({"created_at":1,"kind":1,"tags":[]})",
        R"({"created_at":1,"created_at":2,"kind":1,"tags":[],"content":""})",
        R"({"created_at":1,"kind":65536,"tags":[],"content":""})",
        R"({"created_at":-1,"kind":1,"tags":[],"content":""})",
        R"({"created_at":1.5,"kind":1,"tags":[],"content":""})",
        R"({"created_at":1,"kind":1,"tags":[["p",1]],"content":""})",
        R"({"created_at":1,"kind":1,"tags":["p"],"content":""})",
        R"({"created_at":1,"kind":1,"tags":[],"content":5})",
        R"([1, 1, []])",
        R"([1, 1, [], "", ""])",
        R"("text")",
    };
    for (const char* text : refused) {
        auto r = read_event_template(parse(text));
        EXPECT_FALSE(r) << text;
        if (!r) {
            EXPECT_FALSE(r.error().message.empty()) << text;
        }
    }
}

TEST(EventTemplateRead, TemplateOfASignedEvent) {
    auto t = template_of(
        parse(
            R"({"id":"x","pubkey":"y","sig":"z","created_at":3,"kind":7,"tags":[["e","a"]],"content":"+"})"),
        "Invalid channel lifecycle command");
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, (EventTemplate{3, 7, {{"e", "a"}}, "+"}));
    for (const char* bad : {R"({"kind":7,"tags":[],"content":""})",
                            R"({"created_at":3,"kind":"7","tags":[],"content":""})", "[]"}) {
        auto r = template_of(parse(bad), "Invalid channel lifecycle command");
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "Invalid channel lifecycle command");
    }
}

constexpr std::int64_t kNow = 1750000000;  // 2025-06-15T15:06:40Z

FellgateChallenge valid_challenge() {
    return {"123e4567-e89b-12d3-a456-426614174000", std::string(43, 'A'), "012345",
            std::string(kHostedAppOrigin), "2025-06-15T15:06:41Z"};
}

TEST(FellgateChallenge, BindingTemplate) {
    auto t = valid_challenge().binding_template(kNow, {});
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->kind, 24243);
    EXPECT_EQ(t->created_at, static_cast<std::uint64_t>(kNow));
    EXPECT_EQ(t->content, "");
    const Tags want = {{"challenge_id", "123e4567-e89b-12d3-a456-426614174000"},
                       {"nonce", std::string(43, 'A')},
                       {"verification_code", "012345"},
                       {"audience", "wendle:nostr-identity"},
                       {"action", "bind_nostr_identity"},
                       {"protocol", "wendle-nostr-identity"},
                       {"version", "1"},
                       {"origin", std::string(kHostedAppOrigin)},
                       {"expires_at", "2025-06-15T15:06:41Z"}};
    EXPECT_EQ(t->tags, want);
    EXPECT_EQ(kHostedAppOrigin.size(), 26u);
}

TEST(FellgateChallenge, Checks) {
    struct Case {
        const char* name;
        void (*change)(FellgateChallenge&);
        std::vector<std::string> allowed;
        std::int64_t now;
        bool ok;
    };
    const Case cases[] = {
        {"valid", [](FellgateChallenge&) {}, {}, kNow, true},
        {"expires now",
         [](FellgateChallenge& c) { c.expires_at = "2025-06-15T15:06:40Z"; },
         {},
         kNow,
         false},
        {"expires in a second with an offset and a fraction",
         [](FellgateChallenge& c) { c.expires_at = "2025-06-15T17:06:41.9+02:00"; },
         {},
         kNow,
         true},
        {"expiry without offset",
         [](FellgateChallenge& c) { c.expires_at = "2025-06-15T15:06:41"; },
         {},
         kNow,
         false},
        {"nonce with plus", [](FellgateChallenge& c) { c.nonce[5] = '+'; }, {}, kNow, false},
        {"nonce with slash", [](FellgateChallenge& c) { c.nonce[5] = '/'; }, {}, kNow, false},
        {"nonce url-safe",
         [](FellgateChallenge& c) { c.nonce[5] = '-', c.nonce[6] = '_'; },
         {},
         kNow,
         true},
        {"nonce of 44", [](FellgateChallenge& c) { c.nonce += "A"; }, {}, kNow, false},
        {"upper-case uuid",
         [](FellgateChallenge& c) { c.challenge_id = "123E4567-E89B-12D3-A456-426614174000"; },
         {},
         kNow,
         true},
        {"uuid without hyphens",
         [](FellgateChallenge& c) { c.challenge_id = "123e4567e89b12d3a456426614174000"; },
         {},
         kNow,
         false},
        {"uuid in braces",
         [](FellgateChallenge& c) { c.challenge_id = "{123e4567-e89b-12d3-a456-42661417400}"; },
         {},
         kNow,
         false},
        {"code with a letter",
         [](FellgateChallenge& c) { c.verification_code = "01234a"; },
         {},
         kNow,
         false},
        {"code of 7",
         [](FellgateChallenge& c) { c.verification_code = "0123456"; },
         {},
         kNow,
         false},
        {"origin with trailing slash",
         [](FellgateChallenge& c) { c.origin = std::string(kHostedAppOrigin) + "/"; },
         {},
         kNow,
         false},
        {"trailing slash allowed",
         [](FellgateChallenge& c) { c.origin = std::string(kHostedAppOrigin) + "/"; },
         {std::string(kHostedAppOrigin) + "/"},
         kNow,
         true},
        {"federated origin",
         [](FellgateChallenge& c) { c.origin = "https://id.example.org"; },
         {"https://other.example", "https://id.example.org"},
         kNow,
         true},
        {"unknown origin",
         [](FellgateChallenge& c) { c.origin = "https://id.example.org"; },
         {},
         kNow,
         false},
        {"negative clock",
         [](FellgateChallenge& c) { c.expires_at = "1970-01-01T00:00:00Z"; },
         {},
         -5,
         false},
    };
    for (const auto& c : cases) {
        FellgateChallenge challenge = valid_challenge();
        c.change(challenge);
        auto t = std::move(challenge).binding_template(c.now, c.allowed);
        EXPECT_EQ(t.has_value(), c.ok) << c.name;
        if (!t) {
            EXPECT_EQ(t.error(), "Invalid Nostr identity challenge") << c.name;
        }
    }
}

TEST(FellgateChallenge, Reading) {
    auto object = FellgateChallenge::read(parse(
        R"({"challenge_id":"a","nonce":"b","verification_code":"c","origin":"d","expires_at":"e"})"));
    ASSERT_TRUE(object);
    EXPECT_EQ(object->origin, "d");
    auto array = FellgateChallenge::read(parse(R"(["a","b","c","d","e"])"));
    ASSERT_TRUE(array);
    EXPECT_EQ(array->expires_at, "e");
    for (
        const char* bad :
        {R"({"challenge_id":"a","nonce":"b","verification_code":"c","origin":"d"})",
         R"({"challenge_id":"a","nonce":"b","verification_code":"c","origin":"d","expires_at":"e","x":1})",
         R"({"challenge_id":"a","nonce":"b","verification_code":123456,"origin":"d","expires_at":"e"})",
         R"({"challengeId":"a","nonce":"b","verification_code":"c","origin":"d","expires_at":"e"})",
         R"(["a","b","c","d"])"})
        EXPECT_FALSE(FellgateChallenge::read(parse(bad))) << bad;
}

TEST(CompactWorkspaceId, Forms) {
    const std::string b64_32 =
        support::base64_encode(std::string(32, '\x07'), support::Base64::standard_unpadded);
    ASSERT_EQ(b64_32.size(), 43u);
    const std::string hex(64, 'a');
    std::string hex_upper = hex;
    hex_upper[3] = 'A';
    std::string emoji_name;
    for (int i = 0; i < 128; ++i)
        emoji_name += "\xF0\x9F\x98\x80";  // 2 units each: 256 units
    const std::pair<std::string, bool> cases[] = {
        {"~~", true},
        {"~~~x", true},
        {"~~" + std::string(255, 'x'), true},
        {"~~" + std::string(256, 'x'), false},
        {"~", false},
        {"~" + b64_32, true},
        {"~" + b64_32.substr(0, 42), false},
        {"~" + b64_32 + "A", false},
        {"~" + b64_32.substr(0, 42) + "=", false},
        {"~" + b64_32.substr(0, 42) + "B", false},  // unused low bits set
        {"__proto__", false},
        {"   ", false},
        {"", false},
        {std::string(256, 'n'), true},
        {std::string(257, 'n'), false},
        {emoji_name, true},
        {emoji_name + "x", false},
        {hex, false},
        {hex_upper, true},
        {"Design", true},
    };
    for (const auto& [text, ok] : cases)
        EXPECT_EQ(valid_compact_workspace_id(text), ok) << text;
}

TEST(Intents, ReadWithUnknownMembersRefused) {
    auto r = ReadStateIntent::read(parse(R"({"slot":"a","createdAt":5,"blob":null})"));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->blob.is_null());
    EXPECT_FALSE(ReadStateIntent::read(parse(R"({"slot":"a","createdAt":5,"blob":1,"x":1})")));
    EXPECT_FALSE(ReadStateIntent::read(parse(R"({"slot":"a","createdAt":-5,"blob":1})")));
    EXPECT_FALSE(ReadStateIntent::read(parse(R"({"slot":"a","blob":1})")));
    auto f = ThreadFollowsIntent::read(parse(R"({"slot":"a","createdAt":5,"payload":{}})"));
    ASSERT_TRUE(f);
    EXPECT_FALSE(ThreadFollowsIntent::read(parse(R"({"slot":"a","createdAt":5,"blob":{}})")));
}

TEST(Utf16Length, CountsSurrogatePairs) {
    EXPECT_EQ(utf16_length(""), 0u);
    EXPECT_EQ(utf16_length("abc"), 3u);
    EXPECT_EQ(utf16_length("\xC3\xA9\xE2\x82\xAC"), 2u);
    EXPECT_EQ(utf16_length("\xF0\x9F\x98\x80"), 2u);
}

}  // namespace
}  // namespace identity
