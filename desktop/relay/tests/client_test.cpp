#include "relay/client.hpp"

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "fake_relay.hpp"
#include "relay/refusals.hpp"
#include "support/async/runtime.hpp"

namespace relay {
namespace {

namespace async = support::async;
using namespace std::chrono_literals;
using testing::FakeRelay;
using testing::http_reply;
using testing::Reply;
using testing::Seen;

struct ClientFixture : ::testing::Test {
    ClientFixture() { testing::configure_test_client(); }

    Outcome<RelayResponse> send_to(const std::string& url_text, std::string method,
                                   std::optional<std::string> body, bool authorised,
                                   FederatedIdentity* federated = nullptr,
                                   std::size_t limit = 16 * 1024 * 1024) {
        auto url = Url::parse(url_text);
        EXPECT_TRUE(url) << url_text;
        return rt.block_on(
            send(*url, std::move(method), std::move(body), *me.host, authorised, federated, limit));
    }

    async::Runtime rt{{.worker_threads = 2}};
    testing::TestIdentity me{1};
};

TEST_F(ClientFixture, PublishesAndReadsBackOverTls) {
    testing::EventStore store;
    std::string base;
    FakeRelay relay([&](const Seen& s) { return store.handle(s, base); }, true);
    base = relay.origin();

    identity::EventTemplate note{1700000000, 1, {{"t", "hello"}}, "first post"};
    auto signed_event = identity::wait<json::Value>(
        [&](identity::Done<json::Value> done) { me.host->sign(note, std::move(done)); });
    ASSERT_TRUE(signed_event) << signed_event.error();

    auto url = request_url(base, "/events", "POST");
    ASSERT_TRUE(url) << url.error();
    auto posted = rt.block_on(
        send(*url, "POST", json::to_string(*signed_event), *me.host, true, nullptr, 16 << 20));
    ASSERT_TRUE(posted) << posted.error();
    EXPECT_EQ(posted->status, 200);
    EXPECT_EQ(posted->body, R"({"ok":true})");
    EXPECT_EQ(posted->headers,
              (std::map<std::string, std::string>{{"content-type", "application/json"}}));

    auto read = send_to(base + "/query", "POST", "{}", true);
    ASSERT_TRUE(read) << read.error();
    auto events = json::parse(read->body);
    ASSERT_TRUE(events && events->is_array() && events->as_array().size() == 1);
    EXPECT_EQ(events->as_array()[0], *signed_event);

    // A read without authorisation asks for the information document and carries no body.
    auto info = send_to(base + "/", "GET", "ignored", false);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->status, 200);

    const auto seen = relay.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].headers.at("user-agent"), "Wendle/1.2.3");
    EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(seen[2].headers.count("authorization"), 0u);
    EXPECT_EQ(seen[2].headers.at("accept"), "application/nostr+json");
    EXPECT_EQ(seen[2].body, "");

    // The author's own relay refusal reads as a completed exchange.
    store.banned.push_back(me.viewer);
    auto refused = send_to(base + "/events", "POST", json::to_string(*signed_event), true);
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->body, "authorization denied\n");
}

TEST_F(ClientFixture, AuthorisationEventCarriesExactlyTheRequestsTags) {
    FakeRelay relay([](const Seen&) { return Reply{http_reply(200, "ok")}; });
    const std::string url = relay.origin() + "/query?limit=5";
    ASSERT_TRUE(send_to(url, "POST", std::nullopt, true));
    ASSERT_TRUE(send_to(url, "POST", R"({"kinds":[1]})", true));
    ASSERT_TRUE(send_to(url, "get", std::nullopt, true));
    const auto seen = relay.seen();
    ASSERT_EQ(seen.size(), 3u);
    std::set<std::string> nonces;
    for (const auto& s : seen) {
        auto event = testing::check_authorization(s, url);
        ASSERT_TRUE(event) << event.error() << " " << s.method;
        EXPECT_EQ(event->pubkey, me.viewer);
        nonces.insert(event->tags.back()[1]);
    }
    EXPECT_EQ(seen[0].body, "");
    EXPECT_EQ(seen[1].body, R"({"kinds":[1]})");
    EXPECT_EQ(seen[2].method, "get");
    EXPECT_EQ(nonces.size(), 3u);
}

TEST_F(ClientFixture, RepliesAndTheirFailures) {
    const std::string big(1000, 'x');
    struct Case {
        const char* name;
        std::string reply;
        std::size_t limit;
        std::optional<int> status;  // a response with this status, else `error`
        std::string_view error;
    };
    const Case cases[] = {
        {"redirect is not followed",
         http_reply(302, "", {{"Location", "https://elsewhere/"}}),
         100,
         302,
         {}},
        {"server error with a body", http_reply(500, "boom"), 100, 500, {}},
        {"exactly the limit", http_reply(200, big), 1000, 200, {}},
        {"declared over the limit", http_reply(200, big + "y"), 1000, {}, kTooLarge},
        {"chunked over the limit",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + big
             + "\r\n1\r\ny\r\n0\r\n\r\n",
         1000,
         {},
         kTooLarge},
        {"cut off",
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b",
         1000,
         {},
         kInterrupted},
        {"not UTF-8", http_reply(200, "\xff\xfe"), 100, {}, kNotUtf8},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", 100, {}, kNotConfirmed},
        {"nothing at all", "", 100, {}, kNotConfirmed},
    };
    for (const auto& c : cases) {
        FakeRelay relay([&](const Seen&) { return Reply{c.reply}; });
        auto r = send_to(relay.origin() + "/query", "POST", "{}", true, nullptr, c.limit);
        if (c.status) {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ(r->status, *c.status) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
    }
}

TEST_F(ClientFixture, KeepsOnlyThreePlainReplyHeaders) {
    FakeRelay relay([](const Seen&) {
        return Reply{http_reply(429, "slow down",
                                {{"CONTENT-TYPE", "text/plain"},
                                 {"Retry-After", "7\xc3\xa9"},
                                 {"Server-Timing", "db;dur=5"},
                                 {"Server-Timing", "second"},
                                 {"X-Other", "1"}})};
    });
    auto r = send_to(relay.origin() + "/events", "POST", "{}", true);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 429);
    EXPECT_EQ(r->headers, (std::map<std::string, std::string>{{"content-type", "text/plain"},
                                                              {"server-timing", "db;dur=5"}}));
    EXPECT_EQ(json::to_string(r->to_json()),
              R"({"body":"slow down","headers":{"content-type":"text/plain",)"
              R"("server-timing":"db;dur=5"},"status":429})");
}

TEST_F(ClientFixture, RefusesBadMethodsAndUnreachableRelays) {
    EXPECT_EQ(send_to("http://127.0.0.1:9/query", "PO ST", "{}", true).error(), kInvalidMethod);
    EXPECT_EQ(send_to("http://127.0.0.1:9/query", "", "{}", true).error(), kInvalidMethod);
    // A port nobody listens on.
    std::uint16_t closed;
    {
        FakeRelay gone([](const Seen&) { return Reply{}; });
        closed = gone.port();
    }
    EXPECT_EQ(send_to("http://127.0.0.1:" + std::to_string(closed) + "/query", "POST", "{}", true)
                  .error(),
              kNotConfirmed);
    // TLS to a relay whose certificate names another host, then to one it names.
    FakeRelay other([](const Seen&) { return Reply{http_reply(200, "")}; }, true, "127.0.0.2");
    EXPECT_EQ(send_to(other.origin() + "/query", "POST", "{}", true).error(), kNotConfirmed);
    EXPECT_TRUE(other.seen().empty());
    FakeRelay named([](const Seen&) { return Reply{http_reply(200, "")}; }, true);
    EXPECT_TRUE(send_to("https://localhost:" + std::to_string(named.port()) + "/query", "POST",
                        "{}", true));
}

TEST_F(ClientFixture, TimeOutsAndTheLongerModelConnectionsWait) {
    FakeRelay relay([](const Seen&) { return Reply{http_reply(200, "late"), 2200ms}; });
    const std::string base = relay.origin();
    EXPECT_EQ(send_to(base + "/query", "POST", "{}", true).error(), kNotConfirmed);
    EXPECT_EQ(send_to(base + "/api/model-connections/", "POST", "{}", true).error(), kNotConfirmed);
    auto slow = send_to(base + "/api/model-connections", "POST", "{}", true);
    ASSERT_TRUE(slow) << slow.error();
    EXPECT_EQ(slow->body, "late");
}

TEST_F(ClientFixture, AbandoningTheTaskClosesTheConnection) {
    std::atomic<int> served{0};
    FakeRelay relay([&](const Seen&) {
        ++served;
        return Reply{http_reply(200, "late"), 1000ms};
    });
    auto url = Url::parse(relay.origin() + "/query");
    auto handle = rt.spawn(send(*url, "POST", "{}", *me.host, true, nullptr, 100));
    for (int i = 0; i < 200 && served.load() == 0; ++i)
        std::this_thread::sleep_for(5ms);
    handle.cancel();
    auto joined = handle.blocking_join();
    // Either cancelled as a join or answered as unconfirmed; never the relay's late reply.
    if (joined) {
        ASSERT_FALSE(*joined);
        EXPECT_EQ(joined->error(), kNotConfirmed);
    }
}

// ---- federated identity ---------------------------------------------------------------------

struct FakeFederation : FederatedIdentity {
    Authorization offer;
    std::optional<std::string> evidence_error;
    std::optional<std::string> admit_error;
    bool current_after = true;
    async::CancellationToken session;
    std::vector<std::string> rejected;

    async::Task<Outcome<Authorization>> evidence(const identity::IdentityHost&,
                                                 const Url&) override {
        if (evidence_error) co_return std::unexpected(*evidence_error);
        co_return offer;
    }
    async::Task<Outcome<void>> admit_authorization(const identity::IdentityHost&,
                                                   const Authorization&) override {
        if (admit_error) co_return std::unexpected(*admit_error);
        co_return Outcome<void>{};
    }
    Outcome<async::CancellationToken> authorization_cancellation(const Authorization&) override {
        return session;
    }
    Outcome<void> admit_response(const Authorization&, bool write) override {
        if (current_after) return {};
        return std::unexpected(std::string(write ? kWriteUnconfirmed : kAuthorizationChanged));
    }
    void reject_assertion(const Assertion& a) override { rejected.push_back(a.token); }
};

TEST_F(ClientFixture, FederatedAssertionRidesAlongAndIsRetiredOn401) {
    FakeRelay relay([](const Seen& s) {
        if (s.target == "/events") return Reply{http_reply(401, "authentication required\n")};
        return Reply{http_reply(200, "[]")};
    });
    FakeFederation fed;
    fed.offer.origin = relay.origin();
    fed.offer.assertion = Assertion{"token-1"};

    auto sub = refusals().subscribe();
    auto ok = send_to(relay.origin() + "/query", "POST", "{}", true, &fed);
    ASSERT_TRUE(ok) << ok.error();
    auto refused = send_to(relay.origin() + "/events", "POST", "{}", true, &fed);
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(fed.rejected, std::vector<std::string>{"token-1"});
    for (const auto& s : relay.seen())
        EXPECT_EQ(s.headers.at("nostr-federated-identity"), "token-1") << s.target;
    auto published = rt.block_on(sub.next());
    ASSERT_TRUE(published);
    EXPECT_EQ(*published, (Refusal{relay.origin(), "sign-in"}));

    // With a note, a 401 answers the note instead of the reply.
    fed.offer.assertion.reset();
    fed.offer.note = "Federated sign-in is required";
    EXPECT_EQ(send_to(relay.origin() + "/events", "POST", "{}", true, &fed).error(),
              "Federated sign-in is required");
    published = rt.block_on(sub.next());
    ASSERT_TRUE(published);
    EXPECT_EQ(published->refusal, "sign-in");

    // Anonymous reads never consult the federated identity.
    fed.evidence_error = "Too many protected communities";
    EXPECT_TRUE(send_to(relay.origin() + "/", "GET", std::nullopt, false, &fed));
    EXPECT_EQ(send_to(relay.origin() + "/query", "POST", "{}", true, &fed).error(),
              "Too many protected communities");
    fed.evidence_error.reset();
    fed.admit_error = "Federated community discovery changed";
    EXPECT_EQ(send_to(relay.origin() + "/query", "POST", "{}", true, &fed).error(),
              "Federated community discovery changed");
}

// Without a federated identity service, requests carry only the user's authorisation and a
// relay's demands still reach the page as refusals.
TEST_F(ClientFixture, WithoutFederatedSignInRefusalsStillReachThePage) {
    FakeRelay relay([](const Seen& s) {
        if (s.target == "/events") return Reply{http_reply(401, "authentication required\n")};
        if (s.target == "/query") return Reply{http_reply(403, "authorization denied\n")};
        return Reply{http_reply(200, "[]")};
    });
    NoFederatedSignIn none;
    auto sub = refusals().subscribe();
    auto signin = send_to(relay.origin() + "/events", "POST", "{}", true, &none);
    ASSERT_TRUE(signin) << signin.error();
    EXPECT_EQ(signin->status, 401);
    auto published = rt.block_on(sub.next());
    ASSERT_TRUE(published);
    EXPECT_EQ(*published, (Refusal{relay.origin(), "sign-in"}));
    auto denied = send_to(relay.origin() + "/query", "POST", "{}", true, &none);
    ASSERT_TRUE(denied) << denied.error();
    EXPECT_EQ(denied->status, 403);
    published = rt.block_on(sub.next());
    ASSERT_TRUE(published);
    EXPECT_EQ(*published, (Refusal{relay.origin(), "access"}));
    for (const auto& s : relay.seen()) {
        EXPECT_FALSE(s.headers.contains("nostr-federated-identity")) << s.target;
        EXPECT_TRUE(s.headers.contains("authorization")) << s.target;
    }
}

TEST_F(ClientFixture, SessionChangeDuringTheExchange) {
    FakeFederation fed;
    FakeRelay relay([&](const Seen&) {
        fed.session.cancel();
        return Reply{http_reply(200, "done"), 300ms};
    });
    fed.offer.origin = relay.origin();
    fed.offer.assertion = Assertion{"t"};
    EXPECT_EQ(send_to(relay.origin() + "/query", "POST", "{}", true, &fed).error(),
              kAuthorizationChanged);
    fed.session = async::CancellationToken();
    EXPECT_EQ(send_to(relay.origin() + "/events", "POST", "{}", true, &fed).error(),
              kWriteUnconfirmed);

    // A session that changed after the reply replaces it too.
    FakeRelay quick([](const Seen&) { return Reply{http_reply(200, "done")}; });
    fed.session = async::CancellationToken();
    fed.current_after = false;
    EXPECT_EQ(send_to(quick.origin() + "/query", "POST", "{}", true, &fed).error(),
              kAuthorizationChanged);
    EXPECT_EQ(send_to(quick.origin() + "/events", "POST", "{}", true, &fed).error(),
              kWriteUnconfirmed);
}

// ---- community information ------------------------------------------------------------------

TEST_F(ClientFixture, CommunityInformation) {
    const std::string mib(1024 * 1024 - 2, 'a');
    struct Case {
        const char* name;
        std::string reply;
        std::string want;  // the compact JSON, or the error
        bool ok;
    };
    const Case cases[] = {
        {"null", http_reply(200, "null"), "null", true},
        {"empty array", http_reply(200, "[]"), "[]", true},
        {"document", http_reply(200, R"({"name":"x"})"), R"({"name":"x"})", true},
        {"exactly 1 MiB", http_reply(200, "\"" + mib + "\""), "\"" + mib + "\"", true},
        {"one byte more", http_reply(200, "\"" + mib + "\" "), std::string(kInvalidInformation),
         false},
        {"not JSON", http_reply(200, "<html>"), std::string(kInvalidInformation), false},
        {"redirect", http_reply(301, "", {{"Location", "https://other.example/"}}),
         std::string(kDiscoveryFailed), false},
        {"not found", http_reply(404, "{}"), std::string(kDiscoveryFailed), false},
        {"cut off", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"name\":",
         std::string(kDiscoveryFailed), false},
    };
    for (const auto& c : cases) {
        FakeRelay relay([&](const Seen&) { return Reply{c.reply}; }, true);
        auto r = rt.block_on(relay_info(relay.origin()));
        if (c.ok) {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ(json::to_string(*r), c.want) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.want) << c.name;
        }
        const auto seen = relay.seen();
        ASSERT_EQ(seen.size(), 1u) << c.name;
        EXPECT_EQ(seen[0].target, "/");
        EXPECT_EQ(seen[0].headers.at("accept"), "application/nostr+json");
        EXPECT_EQ(seen[0].headers.count("authorization"), 0u);
    }
    EXPECT_EQ(rt.block_on(relay_info("http://127.0.0.1:1")).error(), kOriginRequirements);
}

}  // namespace
}  // namespace relay
