#include "identity/private_records.hpp"

#include <gtest/gtest.h>

#include "identity/ciphers.hpp"
#include "identity/host.hpp"
#include "identity/sidebar.hpp"
#include "support/nostr.hpp"
#include "test_keys.hpp"

namespace identity {
namespace {

using credential_store::kIdentityService;

constexpr std::uint64_t kNow = 1750000000;
const std::string kSlot = "0123456789abcdef0123456789abcdef";

json::Value parse(std::string_view text) {
    return parse_json(text);
}

struct Records {
    explicit Records(std::optional<std::uint8_t> saved = 1) {
        if (saved) keyring.keychain->put(std::string(kIdentityService), "human", test_nsec(*saved));
        host = std::make_unique<IdentityHost>(keyring.identity(), pool);
    }
    IdentityHost::Clock clock = [] { return Outcome<std::uint64_t>(kNow); };

    Outcome<json::Value> seal_sidebar(std::string coordinate, const json::Value& payload,
                                      std::uint64_t at = kNow) {
        return wait<json::Value>(
            [&](auto d) { host->sign_sidebar(std::move(coordinate), payload, at, d); });
    }
    Outcome<json::Value> open_sidebar(std::vector<json::Value> events) {
        return wait<json::Value>([&](auto d) { host->decode_sidebar(std::move(events), d); });
    }
    Outcome<json::Value> sign_read(std::string slot, std::uint64_t at, json::Value blob) {
        return wait<json::Value>([&](auto d) {
            host->sign_read_state_at(ReadStateIntent{std::move(slot), at, std::move(blob)}, clock,
                                     d);
        });
    }
    Outcome<json::Value> sign_follows(std::string slot, std::uint64_t at, json::Value payload) {
        return wait<json::Value>([&](auto d) {
            host->sign_thread_follows_at(
                ThreadFollowsIntent{std::move(slot), at, std::move(payload)}, clock, d);
        });
    }
    Outcome<json::Value> decode_reads(std::vector<json::Value> events) {
        return wait<json::Value>([&](auto d) { host->decode_read_state(std::move(events), d); });
    }
    Outcome<json::Value> decode_follows(std::vector<json::Value> events) {
        return wait<json::Value>(
            [&](auto d) { host->decode_thread_follows(std::move(events), d); });
    }

    TestKeyring keyring;
    std::shared_ptr<ThreadPool> pool = std::make_shared<ThreadPool>(4);
    std::unique_ptr<IdentityHost> host;
};

// A record signed by `signer` whose content seals `plaintext` to the signer's own key.
json::Value craft(std::uint8_t signer, std::uint16_t kind, Tags tags, std::string_view plaintext) {
    Key key(test_secret(signer));
    const auto conv = *self_conversation(key.secret());
    EventTemplate t{kNow, kind, std::move(tags), *support::nostr::nip44::encrypt(conv, plaintext)};
    return *key.sign_bounded(t, 1 << 20);
}

// A record sealed for `recipient` but signed by `signer`.
json::Value craft_for(std::uint8_t signer, std::uint8_t recipient, Tags tags,
                      std::string_view plaintext) {
    const auto conv = *self_conversation(test_secret(recipient));
    EventTemplate t{kNow, 30078, std::move(tags), *support::nostr::nip44::encrypt(conv, plaintext)};
    return *Key(test_secret(signer)).sign_bounded(t, 1 << 20);
}

const json::Value kSortPayload = parse(R"({"version":1,"groups":{"g":"alpha"}})");

TEST(SidebarRecords, SealAndOpen) {
    Records r;
    auto first = r.seal_sidebar("channel-sort", kSortPayload);
    auto second = r.seal_sidebar("channel-sort", kSortPayload);
    ASSERT_TRUE(first && second) << (first ? second.error() : first.error());
    EXPECT_NE((*first)["content"], (*second)["content"]);
    EXPECT_EQ((*first)["tags"], parse(R"([["d","channel-sort"],["t","channel-sort"]])"));
    EXPECT_EQ((*first)["kind"], json::Value(30078));
    EXPECT_EQ((*first)["created_at"], json::Value(kNow));
    EXPECT_EQ((*first)["pubkey"], json::Value(*Key(test_secret(1)).viewer()));
    auto e = support::nostr::read_event(*first);
    ASSERT_TRUE(e);
    EXPECT_TRUE(support::nostr::verify_event(*e));

    auto stars = r.seal_sidebar("channel-stars", parse(R"({"version":1,"channels":{}})"));
    ASSERT_TRUE(stars);
    auto opened = r.open_sidebar({*first, *stars});
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(
        json::to_string(*opened),
        R"({"channel-sort":{"groups":{"g":"alpha"},"version":1},"channel-stars":{"channels":{},"version":1}})");
    EXPECT_EQ(json::to_string(*r.open_sidebar({})), "{}");
}

TEST(SidebarRecords, SealingRefusals) {
    Records none(std::nullopt);
    EXPECT_EQ(none.seal_sidebar("channel-sort ", kSortPayload).error(),
              "Invalid sidebar coordinate");
    EXPECT_EQ(none.seal_sidebar("channel-sort", parse(R"({"version":1})")).error(),
              kInvalidSidebarPayload);
    // The budget is checked before the identity is borrowed (no identity here).
    const std::size_t overhead =
        json::to_string(parse(R"({"groups":{"g":""},"version":1})")).size();
    auto payload = [&](std::size_t total) {
        json::Value p = kSortPayload;
        p["groups"]["g"] = std::string(total - overhead, 'x');
        return p;
    };
    EXPECT_EQ(none.seal_sidebar("channel-sort", payload(131073)).error(),
              "Sidebar plaintext budget exceeded");
    EXPECT_EQ(none.seal_sidebar("channel-sort", payload(131072)).error(), kSetUpFirst);
    Records r;
    auto largest = r.seal_sidebar("channel-sort", payload(131072));
    ASSERT_TRUE(largest) << largest.error();
    auto opened = r.open_sidebar({*largest});
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ((*opened)["channel-sort"], payload(131072));
}

TEST(SidebarRecords, OpeningRefusals) {
    Records r;
    const json::Value sort = *r.seal_sidebar("channel-sort", kSortPayload);
    const std::string plain = json::to_string(kSortPayload);
    const Tags sort_tags = {{"d", "channel-sort"}, {"t", "channel-sort"}};
    struct Case {
        const char* name;
        json::Value event;
    };
    const Case cases[] = {
        {"signed by another key", craft(2, 30078, sort_tags, plain)},
        {"sealed for another key", craft_for(1, 2, sort_tags, plain)},
        {"kind 30079", craft(1, 30079, sort_tags, plain)},
        {"two d tags", craft(1, 30078, {{"d", "channel-sort"}, {"d", "channel-sort"}}, plain)},
        {"trailing space", craft(1, 30078, {{"d", "channel-sort "}, {"t", "channel-sort"}}, plain)},
        {"no d tag", craft(1, 30078, {{"t", "channel-sort"}}, plain)},
        {"plaintext not JSON", craft(1, 30078, sort_tags, "{not json")},
        {"same coordinate twice", sort},
        {"tags not an array", parse(R"({"tags":{}})")},
    };
    for (const auto& c : cases) {
        auto opened = r.open_sidebar({sort, c.event});
        ASSERT_FALSE(opened) << c.name;
        EXPECT_EQ(opened.error(), "Invalid sidebar record") << c.name;
    }
    json::Value tampered = sort;
    tampered["created_at"] = kNow + 1;
    EXPECT_EQ(r.open_sidebar({tampered}).error(), "Invalid sidebar record");

    // Any JSON value is returned as it is.
    auto number = r.open_sidebar({craft(1, 30078, {{"d", "main-agent"}, {"t", "x"}}, "42")});
    ASSERT_TRUE(number);
    EXPECT_EQ((*number)["main-agent"], json::Value(42));

    std::vector<json::Value> six(6, sort);
    EXPECT_EQ(r.open_sidebar(six).error(), "Invalid sidebar records");
    EXPECT_EQ(r.open_sidebar({craft(1, 30078, sort_tags, std::string(131073, ' '))}).error(),
              "Sidebar plaintext budget exceeded");
    Records none(std::nullopt);
    EXPECT_EQ(none.open_sidebar({}).error(), kSetUpFirst);
}

json::Value blob(int v, std::string client = "c1") {
    json::Value b = json::Value::object();
    b["v"] = v;
    b["client_id"] = client;
    b["contexts"] = json::Value::object();
    return b;
}

TEST(ReadState, SignAndDecode) {
    Records r;
    auto v1 = r.sign_read(kSlot, kNow, blob(1));
    auto v2 = r.sign_read(kSlot, kNow + 60, blob(2));
    ASSERT_TRUE(v1 && v2) << (v1 ? v2.error() : v1.error());
    EXPECT_EQ((*v1)["tags"], parse(R"([["d","read-state:)" + kSlot + R"("],["t","read-state"]])"));
    EXPECT_EQ((*v2)["tags"], parse(R"([["d","read-state-unread-v2:)" + kSlot
                                   + R"("],["t","read-state-unread-v2"]])"));
    auto decoded = r.decode_reads({*v1, *v2, *v1});
    ASSERT_TRUE(decoded) << decoded.error();
    ASSERT_EQ(decoded->as_array().size(), 3u);  // every event, in order, duplicates kept
    EXPECT_EQ(decoded->at_index(0)["eventId"], (*v1)["id"]);
    EXPECT_EQ(decoded->at_index(0)["blob"], blob(1));
    EXPECT_EQ(decoded->at_index(1)["blob"], blob(2));
    EXPECT_EQ(decoded->at_index(2)["eventId"], (*v1)["id"]);
    EXPECT_EQ(r.decode_reads({})->as_array().size(), 0u);
    EXPECT_EQ(r.decode_reads(std::vector<json::Value>(16, *v1))->as_array().size(), 16u);
    EXPECT_EQ(r.decode_reads(std::vector<json::Value>(17, *v1)).error(),
              "Read-state decode capacity exceeded");
}

TEST(ReadState, SigningIntents) {
    Records r;
    const std::string upper = "0123456789ABCDEF0123456789abcdef";
    struct Case {
        const char* name;
        std::string slot;
        std::uint64_t at;
        json::Value blob;
        std::string_view want;
    };
    json::Value contexts = blob(1);
    for (int i = 0; i < 10001; ++i)
        contexts["contexts"]["k" + std::to_string(i)] = 1;
    json::Value fraction = blob(1);
    fraction["v"] = 1.0;
    const std::vector<Case> cases = {
        {"60 s ahead", kSlot, kNow + 60, blob(1), ""},
        {"60 s behind", kSlot, kNow - 60, blob(1), ""},
        {"61 s ahead", kSlot, kNow + 61, blob(1), "Invalid read-state signing intent"},
        {"61 s behind", kSlot, kNow - 61, blob(1), "Invalid read-state signing intent"},
        {"upper-case slot", upper, kNow, blob(1), "Invalid read-state signing intent"},
        {"31 digits", kSlot.substr(1), kNow, blob(1), "Invalid read-state signing intent"},
        {"33 digits", kSlot + "0", kNow, blob(1), "Invalid read-state signing intent"},
        {"v 1.0", kSlot, kNow, fraction, "Unsupported read-state blob"},
        {"v 0", kSlot, kNow, blob(0), "Unsupported read-state blob"},
        {"v 3", kSlot, kNow, blob(3), "Unsupported read-state blob"},
        {"empty client", kSlot, kNow, blob(1, ""), "Unsupported read-state blob"},
        {"client of 64", kSlot, kNow, blob(1, std::string(63, 'c') + "\xC3\xA9"), ""},
        {"client of 65", kSlot, kNow, blob(1, std::string(65, 'c')), "Unsupported read-state blob"},
        {"10001 contexts", kSlot, kNow, contexts, "Unsupported read-state blob"},
        {"not an object", kSlot, kNow, json::Value(1), "Unsupported read-state blob"},
    };
    for (const auto& c : cases) {
        auto signed_event = r.sign_read(c.slot, c.at, c.blob);
        if (c.want.empty()) {
            EXPECT_TRUE(signed_event) << c.name << ": " << signed_event.error();
        } else {
            ASSERT_FALSE(signed_event) << c.name;
            EXPECT_EQ(signed_event.error(), c.want) << c.name;
        }
    }
    // The record's JSON: 40960 bytes are signed, 40961 are refused.
    json::Value big = blob(1);
    big["pad"] = "";
    const std::size_t base = json::to_string(big).size();
    big["pad"] = std::string(40960 - base, 'p');
    EXPECT_TRUE(r.sign_read(kSlot, kNow, big));
    big["pad"] = std::string(40961 - base, 'p');
    EXPECT_EQ(r.sign_read(kSlot, kNow, big).error(), "Read-state publication capacity exceeded");

    r.clock = [] {
        return Outcome<std::uint64_t>(std::unexpected(std::string("System clock is unavailable")));
    };
    EXPECT_EQ(r.sign_read(kSlot, kNow, blob(1)).error(), "System clock is unavailable");
    Records none(std::nullopt);
    EXPECT_EQ(none.sign_read(kSlot, kNow, blob(1)).error(), kSetUpFirst);
}

TEST(ReadState, DecodeRefusesTheWholeBatch) {
    Records r;
    const json::Value good = *r.sign_read(kSlot, kNow, blob(1));
    const std::string v1 = json::to_string(blob(1));
    const std::string v2 = json::to_string(blob(2));
    const std::string d1 = "read-state:" + kSlot;
    struct Case {
        const char* name;
        json::Value event;
        std::string_view want;
    };
    const Case cases[] = {
        {"another key", craft(2, 30078, {{"d", d1}, {"t", "read-state"}}, v1),
         "Invalid read-state event"},
        {"another kind", craft(1, 30079, {{"d", d1}, {"t", "read-state"}}, v1),
         "Invalid read-state event"},
        {"two d tags", craft(1, 30078, {{"d", d1}, {"d", d1}, {"t", "read-state"}}, v1),
         "Invalid read-state event"},
        {"no t tag", craft(1, 30078, {{"d", d1}}, v1), "Invalid read-state event"},
        {"t of the other version", craft(1, 30078, {{"d", d1}, {"t", "read-state-unread-v2"}}, v1),
         "Invalid read-state event"},
        {"v2 blob under a v1 coordinate", craft(1, 30078, {{"d", d1}, {"t", "read-state"}}, v2),
         "Invalid read-state event"},
        {"bare read-state", craft(1, 30078, {{"d", "read-state"}, {"t", "read-state"}}, v1),
         "Invalid read-state event"},
        {"blob refused", craft(1, 30078, {{"d", d1}, {"t", "read-state"}}, R"({"v":1})"),
         "Unsupported read-state blob"},
        {"not JSON", craft(1, 30078, {{"d", d1}, {"t", "read-state"}}, "{"),
         "Invalid read-state event"},
        {"event over 98,304 bytes",
         craft(1, 30078, {{"d", d1}, {"t", "read-state"}}, std::string(131073, ' ')),
         "Invalid read-state event"},
    };
    for (const auto& c : cases) {
        auto decoded = r.decode_reads({good, c.event});
        ASSERT_FALSE(decoded) << c.name;
        EXPECT_EQ(decoded.error(), c.want) << c.name;
    }
}

json::Value follows(std::string thread_key = "channel:" + std::string(64, 'e'),
                    std::uint64_t at = 5) {
    return parse(R"({"v":1,"client_id":"c","threads":{")" + thread_key + R"(":{"follow":true,"at":)"
                 + std::to_string(at) + "}}}");
}

TEST(ThreadFollows, SignAndDecode) {
    Records r;
    auto first = r.sign_follows(kSlot, kNow, follows());
    auto second = r.sign_follows(kSlot, kNow, parse(R"({"v":1,"client_id":"c","threads":{}})"));
    ASSERT_TRUE(first && second) << (first ? second.error() : first.error());
    EXPECT_EQ((*first)["tags"],
              parse(R"([["d","thread-follows:)" + kSlot + R"("],["t","thread-follows"]])"));
    const std::string coordinate = "thread-follows:" + kSlot;
    const Tags tags = {{"d", coordinate}, {"t", "thread-follows"}};
    const std::string v2 = R"({"v":2,"client_id":"c","threads":{}})";
    const std::string upper = json::to_string(follows("channel:" + std::string(64, 'E')));
    const std::string late =
        json::to_string(follows("channel:" + std::string(64, 'e'), 4294967296));
    auto decoded =
        r.decode_follows({*first, craft(1, 30078, tags, v2), craft(1, 30078, tags, upper),
                          craft(1, 30078, tags, late), craft(1, 30078, tags, "nope"),
                          craft_for(1, 2, tags, v2), *second});
    ASSERT_TRUE(decoded) << decoded.error();
    ASSERT_EQ(decoded->as_array().size(), 7u);
    EXPECT_EQ(decoded->at_index(0)["payload"], follows());
    for (int i = 1; i <= 5; ++i)
        EXPECT_TRUE(decoded->at_index(i)["payload"].is_null()) << i;
    EXPECT_EQ(decoded->at_index(6)["eventId"], (*second)["id"]);
    EXPECT_FALSE(decoded->at_index(6)["payload"].is_null());

    EXPECT_EQ(r.decode_follows({craft(2, 30078, tags, v2)}).error(),
              "Invalid thread-follows event");
    EXPECT_EQ(r.decode_follows({craft(1, 30078, {{"d", coordinate}}, v2)}).error(),
              "Invalid thread-follows event");
    EXPECT_EQ(r.decode_follows(
                   {craft(1, 30078, {{"d", "thread-follows:x"}, {"t", "thread-follows"}}, v2)})
                  .error(),
              "Invalid thread-follows event");
    EXPECT_EQ(r.decode_follows(std::vector<json::Value>(17, *first)).error(),
              "Thread-follows decode capacity exceeded");
}

TEST(ThreadFollows, SigningRefusals) {
    Records r;
    const std::string prefix129(129, 'p');
    EXPECT_EQ(r.sign_follows(kSlot, kNow, follows(prefix129 + ":" + std::string(64, 'e'))).error(),
              "Unsupported thread-follows payload");
    EXPECT_TRUE(
        r.sign_follows(kSlot, kNow, follows(std::string(128, 'p') + ":" + std::string(64, 'e'))));
    EXPECT_EQ(r.sign_follows(kSlot, kNow,
                             parse(R"({"v":1,"client_id":"c","threads":{"a:)" + std::string(64, 'e')
                                   + R"(":{"follow":"true","at":1}}})"))
                  .error(),
              "Unsupported thread-follows payload");
    EXPECT_EQ(r.sign_follows(kSlot.substr(1), kNow, follows()).error(),
              "Invalid thread-follows signing intent");
    EXPECT_EQ(r.sign_follows(kSlot, kNow + 61, follows()).error(),
              "Invalid thread-follows signing intent");
    json::Value big = follows();
    big["pad"] = "";
    const std::size_t base = json::to_string(big).size();
    big["pad"] = std::string(40961 - base, 'p');
    EXPECT_EQ(r.sign_follows(kSlot, kNow, big).error(),
              "Thread-follows publication capacity exceeded");
}

TEST(PrivateRecordChecks, SlotsAndCoordinates) {
    EXPECT_TRUE(valid_read_slot(kSlot));
    EXPECT_FALSE(valid_read_slot("0123456789ABCDEF0123456789abcdef"));
    EXPECT_EQ(read_coordinate_version("read-state:" + kSlot), 1);
    EXPECT_EQ(read_coordinate_version("read-state-unread-v2:" + kSlot), 2);
    EXPECT_FALSE(read_coordinate_version("read-state"));
    EXPECT_FALSE(read_coordinate_version("read-state-unread-v2:" + kSlot + "0"));
    EXPECT_TRUE(valid_follow_coordinate("thread-follows:" + kSlot));
    EXPECT_FALSE(valid_follow_coordinate("thread-follows:" + kSlot.substr(2) + "AA"));
}

}  // namespace
}  // namespace identity
