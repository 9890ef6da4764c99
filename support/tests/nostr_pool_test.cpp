// The relay client against real relays of our own on loopback.
#include "support/nostr_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "support/async/runtime.hpp"
#include "support/encoding.hpp"
#include "support/secret.hpp"
#include "support/testing/nostr_relay.hpp"
#include "support/testing/ports.hpp"
#include "support/testing/tls.hpp"

namespace {

namespace sa = support::async;
namespace sn = support::nostr;
using namespace std::chrono_literals;
using support::testing::NostrRelay;

sn::Event signed_event(std::uint8_t seed, std::uint16_t kind, std::uint64_t at, sn::Tags tags,
                       std::string content) {
    sn::Key32 secret{};
    secret.fill(seed);
    return *sn::sign_event(secret, at, kind, std::move(tags), std::move(content));
}

std::vector<std::string> contents(std::vector<sn::Event> events) {
    std::vector<std::string> out;
    for (auto& e : events)
        out.push_back(e.content);
    std::sort(out.begin(), out.end());
    return out;
}

class NostrPoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        a_ = NostrRelay::start(rt_.handle());
        b_ = NostrRelay::start(rt_.handle());
        ASSERT_TRUE(a_ && b_);
    }
    sa::Runtime rt_{{.worker_threads = 2}};
    std::unique_ptr<NostrRelay> a_, b_;
};

TEST(NostrFilter, MatchesAndRoundTrips) {
    auto e = signed_event(7, 31990, 100, {{"d", "tarnet"}, {"k", "tarnet"}}, "{}");
    struct Case {
        const char* name;
        sn::Filter f;
        bool hit;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}, true});
    sn::Filter kind;
    kind.kinds = {1, 31990};
    cases.push_back({"kind", kind, true});
    sn::Filter other_kind;
    other_kind.kinds = {1};
    cases.push_back({"other kind", other_kind, false});
    sn::Filter tag;
    tag.tags['k'] = {"x", "tarnet"};
    cases.push_back({"tag", tag, true});
    sn::Filter tag_miss;
    tag_miss.tags['k'] = {"other"};
    cases.push_back({"tag miss", tag_miss, false});
    sn::Filter author;
    author.authors = {e.pubkey};
    cases.push_back({"author", author, true});
    sn::Filter window;
    window.since = 100;
    window.until = 100;
    cases.push_back({"time window", window, true});
    sn::Filter late;
    late.since = 101;
    cases.push_back({"since after", late, false});
    for (const auto& c : cases) {
        EXPECT_EQ(c.f.matches(e), c.hit) << c.name;
        auto back = sn::Filter::from_json(c.f.to_json());
        ASSERT_TRUE(back) << c.name;
        EXPECT_EQ(back->matches(e), c.hit) << c.name;
    }
    EXPECT_FALSE(sn::Filter::from_json(support::json::parse(R"({"kinds":[-1]})").value()));
    EXPECT_FALSE(sn::Filter::from_json(support::json::parse(R"({"#k":"x"})").value()));
}

TEST(NostrPool, RefusesUnusableUrls) {
    sn::RelayPool pool;
    for (const char* bad :
         {"http://x", "ws://", "wss://", "ws://:80", "ws://h:99999", "ws://h:8a", "relay"}) {
        auto r = pool.add_relay(bad);
        EXPECT_FALSE(r) << bad;
    }
    EXPECT_TRUE(pool.add_relay("wss://relay.example"));
    EXPECT_TRUE(pool.add_relay("ws://127.0.0.1:1/x"));
    EXPECT_TRUE(pool.add_relay("ws://127.0.0.1:1/x"));
    EXPECT_EQ(pool.relays().size(), 2u);
}

TEST_F(NostrPoolTest, SecureRelaysNeedATrustedCertificate) {
    auto port = std::stoi(a_->url().substr(a_->url().rfind(':') + 1));
    auto front = support::testing::TlsFront::start(static_cast<std::uint16_t>(port));
    const auto url = "wss://127.0.0.1:" + std::to_string(front->port());
    const auto by_name = "wss://localhost:" + std::to_string(front->port());
    auto note = signed_event(8, 1, 50, {}, "over tls");
    rt_.block_on([&]() -> sa::Task<void> {
        sn::RelayPool trusting;
        trusting.set_extra_ca_pem(support::testing::test_tls().authority_pem);
        EXPECT_TRUE(trusting.add_relay(url));
        auto sent = co_await trusting.publish(note, 5s);
        EXPECT_TRUE(sent) << (sent ? "" : sent.error());
        if (sent) {
            EXPECT_TRUE(sent->front().accepted) << sent->front().message;
        }
        sn::RelayPool named;
        named.set_extra_ca_pem(support::testing::test_tls().authority_pem);
        EXPECT_TRUE(named.add_relay(by_name));
        auto got = co_await named.fetch({}, 5s);
        EXPECT_TRUE(got);
        if (got) {
            EXPECT_EQ(contents(*got), (std::vector<std::string>{"over tls"}));
        }

        // The test authority is not in the system's store: the handshake is refused.
        sn::RelayPool wary;
        EXPECT_TRUE(wary.add_relay(url));
        co_await wary.connect(2s);
        EXPECT_EQ(wary.connected_count(), 0u);
        auto refused = co_await wary.fetch({}, 2s);
        EXPECT_FALSE(refused);
    }());
}

TEST_F(NostrPoolTest, PublishesToEveryRelayAndFetchesMergedVerifiedEvents) {
    auto listing = signed_event(1, 31990, 1000, {{"d", "tarnet"}, {"k", "tarnet"}}, "one");
    auto note = signed_event(1, 1, 1000, {}, "note");
    // Only on relay b, and one with a broken signature that must never come back.
    auto other = signed_event(2, 31990, 1001, {{"d", "tarnet"}, {"k", "tarnet"}}, "two");
    auto forged = signed_event(3, 31990, 1002, {{"d", "tarnet"}, {"k", "tarnet"}}, "forged");
    forged.content = "tampered";
    b_->plant(other);
    b_->plant(forged);

    rt_.block_on([&]() -> sa::Task<void> {
        sn::RelayPool pool;
        EXPECT_TRUE(pool.add_relay(a_->url()));
        EXPECT_TRUE(pool.add_relay(b_->url()));
        co_await pool.connect();
        EXPECT_EQ(pool.connected_count(), 2u);
        auto published = co_await pool.publish(listing, 5s);
        EXPECT_TRUE(published);
        if (published) {
            EXPECT_EQ(published->size(), 2u);
            for (const auto& a : *published)
                EXPECT_TRUE(a.accepted) << a.relay << ": " << a.message;
        }
        auto bad = note;
        bad.sig[0] = bad.sig[0] == '0' ? '1' : '0';
        auto refused = co_await pool.publish(bad, 5s);
        EXPECT_TRUE(refused);
        if (refused) {
            for (const auto& a : *refused)
                EXPECT_FALSE(a.accepted);
        }
        EXPECT_TRUE(co_await pool.publish(note, 5s));

        sn::Filter f;
        f.kinds = {31990};
        f.tags['k'] = {"tarnet"};
        auto got = co_await pool.fetch(f, 5s);
        EXPECT_TRUE(got);
        if (got) {
            // "one" sits on both relays and comes back once; "forged" never does.
            EXPECT_EQ(contents(*got), (std::vector<std::string>{"one", "two"}));
        }
        co_await pool.disconnect();
        EXPECT_EQ(pool.connected_count(), 0u);
    }());
    EXPECT_EQ(a_->events().size(), 2u);
}

TEST_F(NostrPoolTest, SilentAndUnreachableRelaysOnlyCostTheWait) {
    a_->plant(signed_event(4, 31990, 10, {{"k", "tarnet"}}, "from a"));
    b_->plant(signed_event(5, 31990, 10, {{"k", "tarnet"}}, "from b"));
    b_->set_silent(true);
    auto port = support::testing::free_loopback_port();
    rt_.block_on([&]() -> sa::Task<void> {
        sn::RelayPool pool;
        EXPECT_TRUE(pool.add_relay(a_->url()));
        EXPECT_TRUE(pool.add_relay(b_->url()));
        EXPECT_TRUE(pool.add_relay("ws://127.0.0.1:" + std::to_string(port)));
        co_await pool.connect(2s);
        EXPECT_EQ(pool.connected_count(), 2u);
        sn::Filter f;
        f.kinds = {31990};
        auto t0 = sa::Clock::now();
        auto got = co_await pool.fetch(f, 1500ms);
        auto took = sa::Clock::now() - t0;
        EXPECT_TRUE(got);
        if (got) {
            EXPECT_EQ(contents(*got), (std::vector<std::string>{"from a"}));
        }
        EXPECT_GE(took, 1400ms);  // waited for the silent relay up to the time-out, no longer
        EXPECT_LT(took, 10s);

        // After the silent relay speaks again the same connection serves the next question.
        b_->set_silent(false);
        auto again = co_await pool.fetch(f, 5s);
        EXPECT_TRUE(again);
        if (again) {
            EXPECT_EQ(contents(*again), (std::vector<std::string>{"from a", "from b"}));
        }
    }());

    rt_.block_on([&]() -> sa::Task<void> {
        sn::RelayPool nobody;
        EXPECT_TRUE(nobody.add_relay("ws://127.0.0.1:" + std::to_string(port)));
        auto got = co_await nobody.fetch({}, 2s);
        EXPECT_FALSE(got);
        sn::RelayPool empty;
        auto none = co_await empty.fetch({}, 1s);
        EXPECT_FALSE(none);
    }());
}

TEST_F(NostrPoolTest, AGreedyRelayContributesNoMoreThanTheLimit) {
    for (std::uint8_t i = 0; i < 6; ++i)
        a_->plant(signed_event(static_cast<std::uint8_t>(20 + i), 1, 100 + i, {}, "n"));
    a_->set_ignore_limit(true);
    rt_.block_on([&]() -> sa::Task<void> {
        sn::RelayPool pool;
        EXPECT_TRUE(pool.add_relay(a_->url()));
        sn::Filter f;
        f.limit = 2;
        auto got = co_await pool.fetch(f, 5s);
        EXPECT_TRUE(got);
        if (got) {
            EXPECT_EQ(got->size(), 2u);
        }
        // The rest of the answer was read past: the next question is served normally.
        f.limit = 10;
        auto all = co_await pool.fetch(f, 5s);
        EXPECT_TRUE(all);
        if (all) {
            EXPECT_EQ(all->size(), 6u);
        }
    }());
}

TEST_F(NostrPoolTest, TestRelayKeepsTheNewestAddressableEventAndHonoursDeletions) {
    auto old_listing = signed_event(6, 31990, 100, {{"d", "tarnet"}}, "old");
    auto new_listing = signed_event(6, 31990, 200, {{"d", "tarnet"}}, "new");
    auto other_d = signed_event(6, 31990, 150, {{"d", "else"}}, "else");
    rt_.block_on([&]() -> sa::Task<void> {
        sn::RelayPool pool;
        EXPECT_TRUE(pool.add_relay(a_->url()));
        for (const auto& e : {new_listing, old_listing, other_d})
            EXPECT_TRUE(co_await pool.publish(e, 5s));
        auto got = co_await pool.fetch({}, 5s);
        EXPECT_TRUE(got);
        if (got) {
            EXPECT_EQ(contents(*got), (std::vector<std::string>{"else", "new"}));
        }

        auto deletion =
            signed_event(6, 5, 300, {{"a", "31990:" + new_listing.pubkey + ":tarnet"}}, "");
        EXPECT_TRUE(co_await pool.publish(deletion, 5s));
        sn::Filter listings;
        listings.kinds = {31990};
        auto after = co_await pool.fetch(listings, 5s);
        EXPECT_TRUE(after);
        if (after) {
            EXPECT_EQ(contents(*after), (std::vector<std::string>{"else"}));
        }
    }());
}

}  // namespace
