#include "relay/commands.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "fake_relay.hpp"
#include "support/async/runtime.hpp"
#include "support/digest.hpp"
#include "support/encoding.hpp"

namespace relay::commands {
namespace {

namespace async = support::async;
namespace nostr = support::nostr;
using namespace std::chrono_literals;
using testing::FakeRelay;
using testing::http_reply;
using testing::Reply;
using testing::Seen;

json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

constexpr std::uint64_t kNow = 1750000000;

struct Commands : ::testing::Test {
    Commands() {
        testing::configure_test_client();
        s.host = me.host;
        s.clock = [] { return identity::Outcome<std::uint64_t>(kNow); };
    }
    template <class F>
    Outcome<json::Value> call(F command, const json::Value& args) {
        return rt.block_on(command(s, args));
    }
    template <class F>
    Outcome<json::Value> run(F command, std::string_view args) {
        return call(command, parse(args));
    }
    json::Value sign_as(testing::TestIdentity& who, identity::EventTemplate t) {
        auto r = identity::wait<json::Value>([&](identity::Done<json::Value> done) {
            who.host->sign(std::move(t), std::move(done));
        });
        EXPECT_TRUE(r) << r.error();
        return r ? *r : json::Value();
    }
    static json::Value sign_args(std::string_view community, const identity::EventTemplate& t) {
        json::Value args = json::Value::object();
        args["community"] = json::Value(community);
        args["event"] = identity::to_json(t);
        return args;
    }

    async::Runtime rt{{.worker_threads = 2}};
    testing::TestIdentity me{1};
    testing::TestIdentity other{2};
    Services s;
};

// ---- relay_sign ------------------------------------------------------------------------------

TEST_F(Commands, SignUnderThePolicy) {
    const std::string community = "https://relay.example";
    auto chat = call(relay_sign, sign_args(community, {kNow, 9, {{"h", "room"}}, "hi"}));
    ASSERT_TRUE(chat) << chat.error();
    auto e = nostr::read_event(*chat);
    ASSERT_TRUE(e && nostr::verify_event(*e));
    EXPECT_EQ(e->pubkey, me.viewer);
    EXPECT_EQ(e->content, "hi");

    const std::string own = "30177:" + me.viewer + ":list";
    const std::string theirs = "30177:" + other.viewer + ":list";
    struct Case {
        const char* name;
        std::string community;
        identity::EventTemplate t;
        std::string error;  // empty: signed
    };
    const Case cases[] = {
        {"application data", community, {kNow, 30078, {}, ""}, std::string(kUnsupportedEvent)},
        {"text note", community, {kNow, 1, {}, ""}, std::string(kUnsupportedEvent)},
        {"plain http community",
         "http://relay.example",
         {kNow, 9, {}, ""},
         std::string(kOriginRequirements)},
        {"own deletion", community, {kNow, 5, {{"a", own}, {"k", "30177"}}, ""}, ""},
        {"someone else's deletion",
         community,
         {kNow, 5, {{"a", theirs}}, ""},
         std::string(kOnlyAuthorDeletes)},
        {"deletion tag of three",
         community,
         {kNow, 5, {{"e", "x", "y"}}, ""},
         std::string(kUnsupportedEvent)},
        {"deletion of another kind",
         community,
         {kNow, 5, {{"a", "30023:" + me.viewer + ":x"}}, ""},
         std::string(kUnsupportedEvent)},
        {"too large",
         community,
         {kNow, 9, {}, std::string(70000, 'a')},
         std::string(identity::kEventTooLarge)},
    };
    for (const auto& c : cases) {
        auto r = call(relay_sign, sign_args(c.community, c.t));
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
    }
    EXPECT_EQ(run(relay_sign, R"({"community":"https://relay.example"})").error(),
              "invalid args `event` for command `relay_sign`: command relay_sign missing "
              "required key event");
}

TEST_F(Commands, SigningBoundsByKind) {
    s.policy = [](std::string_view, const identity::EventTemplate&) { return Outcome<void>{}; };
    const std::string community = "https://relay.example";
    // Canonical serialisation of exactly 133,118 bytes for a kind with the larger bound.
    const std::size_t canonical_overhead = nostr::canonical(me.viewer, kNow, 30175, {}, "").size();
    auto at_bound = call(
        relay_sign,
        sign_args(community, {kNow, 30175, {}, std::string(133118 - canonical_overhead, 'a')}));
    EXPECT_TRUE(at_bound) << at_bound.error();
    EXPECT_EQ(
        call(relay_sign,
             sign_args(community, {kNow, 30175, {}, std::string(133119 - canonical_overhead, 'a')}))
            .error(),
        identity::kEventTooLarge);

    // Kind 40100: the signed JSON itself may be at most 524,272 bytes.
    auto empty = call(relay_sign, sign_args(community, {kNow, 40100, {}, ""}));
    ASSERT_TRUE(empty) << empty.error();
    const std::size_t json_overhead = json::to_string(*empty).size();
    auto exact =
        call(relay_sign,
             sign_args(community, {kNow, 40100, {}, std::string(524272 - json_overhead, 'a')}));
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(json::to_string(*exact).size(), 524272u);
    EXPECT_EQ(
        call(relay_sign,
             sign_args(community, {kNow, 40100, {}, std::string(524273 - json_overhead, 'a')}))
            .error(),
        identity::kEventTooLarge);
}

TEST_F(Commands, ChannelCreationNeedsAGroupRelay) {
    s.policy = [](std::string_view, const identity::EventTemplate&) { return Outcome<void>{}; };
    const std::string self(64, 'a');
    struct Case {
        const char* name;
        std::string doc;
        bool signs;
    };
    const Case cases[] = {
        {"group relay", R"({"self":")" + self + R"(","supported_nips":[1,29]})", true},
        {"upper-case self", R"({"self":")" + std::string(64, 'A') + R"(","supported_nips":[29]})",
         false},
        {"29 as a fraction", R"({"self":")" + self + R"(","supported_nips":[29.0]})", false},
        {"no nips", R"({"self":")" + self + R"("})", false},
    };
    for (const auto& c : cases) {
        FakeRelay relay([&](const Seen&) { return Reply{http_reply(200, c.doc)}; }, true);
        auto r = call(relay_sign, sign_args(relay.origin(), {kNow, 9007, {{"h", "new"}}, ""}));
        if (c.signs) {
            EXPECT_TRUE(r) << c.name << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), kChannelCreationUnavailable) << c.name;
        }
    }
}

TEST_F(Commands, VerifySignatureBatches) {
    EXPECT_EQ(json::to_string(*run(relay_verify_signatures, R"({"claims":[]})")), "[]");
    auto e = *nostr::read_event(sign_as(me, {kNow, 9, {}, "x"}));
    auto claim = [](std::string id, std::string pubkey, std::string sig) {
        return R"({"id":")" + id + R"(","pubkey":")" + pubkey + R"(","sig":")" + sig + "\"}";
    };
    const std::string other_id(64, '0');
    const std::string off_curve =
        "0000000000000000000000000000000000000000000000000000000000000005";
    const std::string args =
        R"({"claims":[)" + claim(e.id, e.pubkey, e.sig) + "," + claim(other_id, e.pubkey, e.sig)
        + "," + claim(e.id, off_curve, e.sig) + "," + claim("zz", e.pubkey, e.sig) + "]}";
    auto r = run(relay_verify_signatures, args);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json::to_string(*r), "[true,false,false,false]");
}

TEST_F(Commands, ChannelWritesUnderTheirRoutes) {
    const std::string x(64, 'c'), y(64, 'd');
    auto args = [](std::string route, const identity::EventTemplate& t,
                   std::string community = "https://relay.example") {
        json::Value a = json::Value::object();
        a["community"] = json::Value(community);
        a["route"] = json::Value(route);
        a["event"] = identity::to_json(t);
        return a;
    };
    struct Case {
        const char* name;
        json::Value args;
        std::string error;  // empty: signed
    };
    const Case cases[] = {
        {"removing another member",
         args("member-administration", {kNow, 9001, {{"h", "g"}, {"p", x}}, ""}), ""},
        {"removing oneself",
         args("member-administration", {kNow, 9001, {{"h", "g"}, {"p", me.viewer}}, ""}),
         std::string(kInvalidMemberAdministration)},
        {"three-element self tag",
         args("member-administration", {kNow, 9000, {{"h", "g"}, {"p", me.viewer, "admin"}}, ""}),
         ""},
        {"hand-over by the owner",
         args("member-administration",
              {kNow, 9000, {{"h", "g"}, {"p", x, "owner"}, {"p", me.viewer, "admin"}}, ""}),
         ""},
        {"hand-over by someone else",
         args("member-administration",
              {kNow, 9000, {{"h", "g"}, {"p", x, "owner"}, {"p", y, "admin"}}, ""}),
         std::string(kInvalidMemberAdministration)},
        {"kind not of the route", args("channel-details", {kNow, 9008, {}, ""}),
         std::string(channel_writes::kInvalidLifecycle)},
        {"lifecycle route", args("channel-lifecycle", {kNow, 9008, {{"h", "g"}}, ""}), ""},
        {"route in other case", args("Member-Administration", {kNow, 9001, {}, ""}),
         std::string(channel_writes::kInvalidLifecycle)},
        {"plain http", args("channel-details", {kNow, 9008, {}, ""}, "http://relay.example"),
         std::string(kOriginRequirements)},
    };
    for (const auto& c : cases) {
        auto r = call(relay_channel_sign, c.args);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ((*r)["pubkey"].as_string(), me.viewer) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
    }
}

// ---- reminders -------------------------------------------------------------------------------

std::string reminder_intent(std::string_view times, std::string_view status,
                            std::string d = std::string(32, 'b')) {
    return R"({"intent":{"d":")" + d + R"(","createdAt":1750000000,)" + std::string(times)
           + R"(,"content":{"status":")" + std::string(status) + R"(","note":"call back"}}})";
}

TEST_F(Commands, RemindersSignDecodeAndRefuse) {
    auto pending = run(relay_sign_reminder, reminder_intent(R"("notBefore":0)", "pending"));
    ASSERT_TRUE(pending) << pending.error();
    EXPECT_EQ((*pending)["kind"].as_u64(), 30300u);
    EXPECT_EQ(json::to_string((*pending)["tags"]),
              R"([["d",")" + std::string(32, 'b') + R"("],["not_before","0"]])");
    const std::uint64_t day = 86400;
    auto closed =
        run(relay_sign_reminder,
            reminder_intent(R"("expiration":)" + std::to_string(kNow + 29 * day), "done"));
    ASSERT_TRUE(closed) << closed.error();

    const std::string early = R"("expiration":)" + std::to_string(kNow + 29 * day - 1);
    struct Case {
        const char* name;
        std::string args;
    };
    const Case refused[] = {
        {"a second too early", reminder_intent(early, "done")},
        {"both times", reminder_intent(R"("notBefore":1,"expiration":1)", "pending")},
        {"neither time", reminder_intent(R"("notBefore":null)", "pending")},
        {"not before 2^53", reminder_intent(R"("notBefore":9007199254740992)", "pending")},
        {"upper-case identifier",
         reminder_intent(R"("notBefore":1)", "pending", std::string(32, 'B'))},
        {"closed but not done or cancelled",
         reminder_intent(R"("expiration":)" + std::to_string(kNow + 30 * day), "later")},
        {"pending content status", reminder_intent(R"("notBefore":1)", "done")},
    };
    for (const auto& c : refused) {
        auto r = run(relay_sign_reminder, c.args);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), kInvalidReminder) << c.name;
    }

    // Another user's reminder and a kind-1 event are skipped.
    Services theirs = s;
    theirs.host = other.host;
    auto foreign = rt.block_on(
        relay_sign_reminder(theirs, parse(reminder_intent(R"("notBefore":5)", "pending"))));
    ASSERT_TRUE(foreign) << foreign.error();
    const json::Value note = sign_as(me, {kNow, 1, {}, "hello"});
    json::Value args = json::Value::object();
    args["events"] = json::Value(json::Array{*foreign, note, *pending, *closed});
    auto decoded = call(relay_decode_reminders, args);
    ASSERT_TRUE(decoded) << decoded.error();
    ASSERT_EQ(decoded->as_array().size(), 2u);
    EXPECT_EQ(decoded->as_array()[0]["eventId"], (*pending)["id"]);
    EXPECT_EQ(json::to_string(decoded->as_array()[0]["content"]),
              R"({"note":"call back","status":"pending"})");
    EXPECT_EQ(decoded->as_array()[1]["content"]["status"].as_string(), "done");

    EXPECT_EQ(json::to_string(*run(relay_decode_reminders, R"({"events":[]})")), "[]");
    json::Array many(257, json::Value(1));
    args["events"] = json::Value(many);
    EXPECT_EQ(call(relay_decode_reminders, args).error(), kDecodeCapacity);
    many.pop_back();
    args["events"] = json::Value(many);
    EXPECT_TRUE(call(relay_decode_reminders, args));
}

// ---- private records -------------------------------------------------------------------------

TEST_F(Commands, PrivateRecordCommandsCheckTheCommunityFirst) {
    const std::string slot = "0123456789abcdef0123456789abcdef";
    const std::string intent = R"({"slot":")" + slot + R"(","createdAt":)"
                               + std::to_string(std::time(nullptr))
                               + R"(,"blob":{"v":1,"client_id":"c1","contexts":{}}})";
    auto bad = run(relay_sign_read_state,
                   R"({"community":"http://relay.example","intent":)" + intent + "}");
    EXPECT_EQ(bad.error(), kOriginRequirements);
    auto read_state = run(relay_sign_read_state,
                          R"({"community":"https://relay.example","intent":)" + intent + "}");
    ASSERT_TRUE(read_state) << read_state.error();
    EXPECT_EQ((*read_state)["kind"].as_u64(), 30078u);
    json::Value args = json::Value::object();
    args["community"] = json::Value("https://relay.example");
    args["events"] = json::Value(json::Array{*read_state});
    auto opened = call(relay_decode_read_state, args);
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_EQ(opened->as_array().size(), 1u);
    EXPECT_EQ(opened->as_array()[0]["blob"]["client_id"].as_string(), "c1");
    EXPECT_EQ(json::to_string(*run(relay_decode_thread_follows,
                                   R"({"community":"https://x.example","events":[]})")),
              "[]");
    EXPECT_EQ(
        run(relay_decode_read_state, R"({"community":"https://x.example/p","events":[]})").error(),
        kOriginRequirements);

    auto sidebar = run(relay_sign_sidebar, R"({"coordinate":"channel-sort","createdAt":1700000000,)"
                                           R"("payload":{"version":1,"groups":{"g":"recent"}}})");
    ASSERT_TRUE(sidebar) << sidebar.error();
    EXPECT_EQ(json::to_string((*sidebar)["tags"]),
              R"([["d","channel-sort"],["t","channel-sort"]])");
    EXPECT_EQ((*sidebar)["created_at"].as_u64(), 1700000000u);
    EXPECT_EQ(
        run(relay_sign_sidebar, R"({"coordinate":"channel","createdAt":1,"payload":{}})").error(),
        "Invalid sidebar coordinate");
    EXPECT_EQ(json::to_string(*run(relay_decode_sidebar, R"({"events":[]})")), "{}");
    EXPECT_TRUE(
        run(relay_sign_sidebar, R"({"coordinate":"channel-sort","createdAt":-1,"payload":{}})")
            .error()
            .starts_with("invalid args `createdAt`"));
}

// ---- relay_http ------------------------------------------------------------------------------

json::Value http_args(const std::string& community, std::string path, std::string method,
                      std::optional<std::string> body = std::nullopt,
                      std::optional<std::string> id = std::nullopt) {
    json::Value a = json::Value::object();
    a["community"] = json::Value(community);
    a["path"] = json::Value(path);
    a["method"] = json::Value(method);
    if (body) a["body"] = json::Value(*body);
    if (id) a["id"] = json::Value(*id);
    return a;
}

TEST_F(Commands, RelayRequestAdmitsWhatItSends) {
    testing::EventStore store;
    std::string base;
    FakeRelay relay([&](const Seen& seen) { return store.handle(seen, base); }, true);
    base = relay.origin();

    auto sidebar =
        *run(relay_sign_sidebar, R"({"coordinate":"channel-sort","createdAt":1700000000,)"
                                 R"("payload":{"version":1,"groups":{"g":"recent"}}})");
    auto swapped_template = identity::template_of(sidebar, "x");
    std::swap(swapped_template->tags[0], swapped_template->tags[1]);
    const json::Value swapped = sign_as(me, *swapped_template);
    const json::Value theirs = sign_as(other, {kNow, 30078, {{"d", "x"}}, "x"});

    std::string exact = R"({"x":")";
    exact += std::string(kRequestBodyLimit - exact.size() - 2, 'a') + "\"}";
    struct Case {
        const char* name;
        json::Value args;
        std::string error;  // empty: sent
    };
    const Case cases[] = {
        {"published sidebar record", http_args(base, "/events", "POST", json::to_string(sidebar)),
         ""},
        {"body of exactly 1 MiB without a kind", http_args(base, "/events", "POST", exact), ""},
        {"one byte more", http_args(base, "/events", "POST", exact + " "),
         std::string(kInvalidBody)},
        {"GET with a body", http_args(base, "/", "GET", "{}"), std::string(kInvalidBody)},
        {"POST without a body", http_args(base, "/query", "POST"), std::string(kInvalidBody)},
        {"events not JSON", http_args(base, "/events", "POST", "nope"), std::string(kInvalidBody)},
        {"group message kinds", http_args(base, "/events", "POST", R"({"kind":41010})"),
         std::string(kChoosePeople)},
        {"never through here", http_args(base, "/events", "POST", R"({"kind":9021})"),
         std::string(kInvalidOutgoingSignature)},
        {"another user's record", http_args(base, "/events", "POST", json::to_string(theirs)),
         std::string(kInvalidOutgoingSignature)},
        {"swapped sidebar tags", http_args(base, "/events", "POST", json::to_string(swapped)),
         std::string(kInvalidSidebarRecord)},
        {"unsupported pair", http_args(base, "/events", "GET"), std::string(kUnsupportedRequest)},
        {"plain http", http_args("http://127.0.0.1:1", "/", "GET"),
         std::string(kOriginRequirements)},
    };
    std::size_t sent_before = relay.seen().size();
    for (const auto& c : cases) {
        auto r = call(relay_http, c.args);
        const std::size_t sent = relay.seen().size();
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ(sent, sent_before + 1) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
            EXPECT_EQ(sent, sent_before) << c.name;
        }
        sent_before = sent;
    }
    ASSERT_EQ(store.events().size(), 1u);
    EXPECT_EQ(store.events()[0], sidebar);

    // GET "/" goes anonymously; POST "/query" is signed; the answer is the relay's.
    auto info = call(relay_http, http_args(base, "/", "GET"));
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ((*info)["status"].as_u64(), 200u);
    auto read = call(relay_http, http_args(base, "/query", "POST", "{}"));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(parse((*read)["body"].as_string()).as_array().size(), 1u);
    const auto seen = relay.seen();
    EXPECT_EQ(seen[seen.size() - 2].headers.count("authorization"), 0u);
    EXPECT_TRUE(testing::check_authorization(seen.back(), base + "/query"));
}

TEST_F(Commands, RelayRemindersAreAdmittedAgain) {
    testing::EventStore store;
    std::string base;
    FakeRelay relay([&](const Seen& seen) { return store.handle(seen, base); }, true);
    base = relay.origin();
    auto pending = *run(relay_sign_reminder, reminder_intent(R"("notBefore":0)", "pending"));
    EXPECT_TRUE(call(relay_http, http_args(base, "/events", "POST", json::to_string(pending))));
    // Resigned with the tag of a closed reminder, the pending content no longer agrees.
    auto t = identity::template_of(pending, "x");
    t->tags[1] = {"expiration", "1"};
    const json::Value mismatched = sign_as(me, *t);
    EXPECT_EQ(
        call(relay_http, http_args(base, "/events", "POST", json::to_string(mismatched))).error(),
        kInvalidReminder);
    t->tags[1] = {"not_before", "01"};
    EXPECT_EQ(call(relay_http, http_args(base, "/events", "POST", json::to_string(sign_as(me, *t))))
                  .error(),
              kInvalidReminder);
    EXPECT_EQ(store.events().size(), 1u);
}

TEST_F(Commands, CancellableReads) {
    std::atomic<int> arrived{0};
    FakeRelay relay(
        [&](const Seen&) {
            ++arrived;
            return Reply{http_reply(200, "[]"), 800ms};
        },
        true);
    const std::string base = relay.origin();
    EXPECT_EQ(call(relay_http, http_args(base, "/", "GET", std::nullopt, "r1")).error(),
              kWritesNotCancellable);
    EXPECT_EQ(call(relay_http, http_args(base, "/events", "POST", "{}", "r1")).error(),
              kWritesNotCancellable);
    EXPECT_EQ(
        call(relay_http, http_args(base, "/query", "POST", "{}", std::string(65, 'a'))).error(),
        kInvalidRead);
    EXPECT_EQ(relay_http_cancel(parse(R"({"id":"a b"})")).error(), kInvalidRead);

    // Cancelled before it starts: answered 499 without sending.
    ASSERT_TRUE(relay_http_cancel(parse(R"({"id":"early"})")));
    auto early = call(relay_http, http_args(base, "/query", "POST", "{}", "early"));
    ASSERT_TRUE(early) << early.error();
    EXPECT_EQ(json::to_string(*early), R"({"body":"","headers":{},"status":499})");
    EXPECT_EQ(arrived.load(), 0);

    // A read of 64 characters runs; a second one with its id is busy; cancelling answers 499.
    const std::string id(64, 'r');
    auto running = rt.spawn(relay_http(s, http_args(base, "/query", "POST", "{}", id)));
    for (int i = 0; i < 400 && arrived.load() == 0; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(arrived.load(), 1);
    EXPECT_EQ(call(relay_http, http_args(base, "/query", "POST", "{}", id)).error(), kReadsBusy);
    ASSERT_TRUE(relay_http_cancel(parse(R"({"id":")" + id + "\"}")));
    auto cancelled = running.blocking_join();
    ASSERT_TRUE(cancelled);
    ASSERT_TRUE(*cancelled) << cancelled->error();
    EXPECT_EQ((**cancelled)["status"].as_u64(), 499u);

    // The id is free again once its read ended.
    auto again = call(relay_http, http_args(base, "/query", "POST", "{}", id));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["status"].as_u64(), 200u);
}

}  // namespace
}  // namespace relay::commands
