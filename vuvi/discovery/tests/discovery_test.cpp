// Nostr discovery: reading listings one by one, and whole discoveries against real relays of our
// own on loopback.
#include "tarnet_host_runtime/network/nostr/discovery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "support/async/runtime.hpp"
#include "support/encoding.hpp"
#include "support/testing/nostr_relay.hpp"
#include "support/testing/ports.hpp"
#include "tarnet_identity/keys.hpp"
#include "tarnet_membership/requirements.hpp"
#include "vuvi/connections/invite.hpp"
#include "vuvi/node_identity/invite.hpp"

namespace {

namespace nn = tarnet_host_runtime::network::nostr;
namespace sn = support::nostr;
namespace sa = support::async;
namespace mb = tarnet_membership;
using namespace std::chrono_literals;

std::string good_token(std::uint8_t seed = 1) {
    mb::EndpointAddr a;
    a.id.fill(seed);
    mb::TransportAddr t;
    t.kind = mb::TransportAddr::Kind::Ip;
    t.ip = *mb::SocketAddr::parse("192.168.1.5:4433");
    a.insert(t);
    return vuvi::connections::encode_endpoint_addr_token(a);
}

nn::VuviListing listing(std::uint64_t nodes, std::uint64_t vram_gb, std::uint8_t seed = 1) {
    nn::VuviListing l;
    l.invite_token = good_token(seed);
    l.serving = {"Qwen3-8B-Q4_K_M"};
    l.total_vram_bytes = vram_gb * 1'000'000'000ull;
    l.node_count = nodes;
    return l;
}

// A listing event by publisher `seed` with full control of tags and content.
sn::Event event(std::uint8_t seed, std::uint64_t at, sn::Tags tags, std::string content) {
    support::SecretArray<32> secret;
    secret.bytes().fill(seed);
    return *sn::sign_event(secret.bytes(), at, nn::kListingKind, std::move(tags),
                           std::move(content));
}

sn::Event listed(std::uint8_t seed, std::uint64_t at, const nn::VuviListing& l,
                 std::uint64_t expires_after = 120) {
    support::SecretArray<32> secret;
    secret.bytes().fill(seed);
    return *nn::build_listing_event(l, secret, at, expires_after);
}

std::uint64_t now_s() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

struct Warnings {
    std::mutex m;
    std::vector<std::string> lines;
    nn::WarningSink sink() {
        return [this](const std::string& s) {
            std::lock_guard lk(m);
            lines.push_back(s);
        };
    }
};

TEST(NostrDiscovery, NewestEventPerPublisherDecidesAlone) {
    auto valid_old = listed(1, 100, listing(1, 8));
    auto expired_new = listed(1, 200, listing(2, 8), 0);
    auto a = listed(2, 300, listing(1, 8, 3));
    auto b = listed(2, 300, listing(1, 9, 4));
    auto latest = nn::latest_events_by_pubkey({valid_old, a, expired_new, b});
    ASSERT_EQ(latest.size(), 2u);
    EXPECT_EQ(latest.at(expired_new.pubkey).id, expired_new.id);
    EXPECT_EQ(latest.at(a.pubkey).id, std::min(a.id, b.id));
    // The publisher's newest listing has expired: it yields nothing, the older one is not used.
    EXPECT_FALSE(nn::parse_discovered_vuvi(latest.at(expired_new.pubkey), 201));
}

TEST(NostrDiscovery, ExpirationTagReading) {
    const auto content = nn::write_listing(listing(1, 8));
    struct Case {
        sn::Tags tags;
        std::uint64_t now;
        bool kept;
        std::optional<std::uint64_t> expires;
    };
    const std::vector<Case> cases = {
        {{{"expiration", "1000"}}, 1000, true, 1000},
        {{{"expiration", "1000"}}, 1001, false, {}},
        {{{"expiration", "+123"}}, 100, true, 123},
        {{{"expiration", "-5"}}, 100, true, {}},
        {{{"expiration", "12a"}}, 100, true, {}},
        {{{"expiration", ""}}, 100, true, {}},
        {{{"expiration", "99999999999999999999999"}}, 100, true, {}},
        {{{"expiration"}, {"expiration", "5"}}, 100, true, {}},
        {{{"expiration", "500"}, {"expiration", "5"}}, 100, true, 500},
        {{{"d", "tarnet"}}, 100, true, {}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        auto got = nn::parse_discovered_vuvi(event(1, 50, c.tags, content), c.now);
        ASSERT_EQ(got.has_value(), c.kept) << i;
        if (got) {
            EXPECT_EQ(got->expires_at, c.expires) << i;
            EXPECT_EQ(got->published_at, 50u);
            EXPECT_TRUE(got->publisher_npub.starts_with("npub1"));
        }
    }
}

TEST(NostrDiscovery, BadContentAndUnusableTokensAreSkippedWithWarnings) {
    Warnings w;
    auto bad_json = event(3, 10, {}, R"({"invite_token":"t"})");
    EXPECT_FALSE(nn::parse_discovered_vuvi(bad_json, 10, w.sink()));
    auto l = listing(1, 8);
    l.invite_token = "@@not-a-token@@";
    EXPECT_FALSE(nn::parse_discovered_vuvi(listed(3, 10, l), 10, w.sink()));
    ASSERT_EQ(w.lines.size(), 2u);
    auto npub = sn::encode_npub(*sn::public_key(
        std::array<std::uint8_t, 32>{3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
                                     3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}));
    EXPECT_TRUE(w.lines[0].starts_with("Skipping Nostr listing from " + npub + ": bad JSON: "))
        << w.lines[0];
    EXPECT_EQ(w.lines[1], "Skipping Nostr listing from " + npub
                              + ": invite token rejected: bootstrap_token_invalid");
}

TEST(NostrDiscovery, SignedInviteTokensMustVerifyAndNameAnAddress) {
    namespace keys = tarnet_identity::keys;
    std::array<std::uint8_t, 32> seed{}, enc{};
    seed.fill(4);
    enc.fill(5);
    auto owner = *keys::OwnerKeypair::from_bytes(seed, enc);
    mb::VuviGenesisPolicy p;
    p.origin_owner_id = owner.owner_id();
    p.created_at_unix_ms = 1700000000000;
    auto policy = *mb::SignedVuviGenesisPolicy::sign(p, owner);
    const std::uint64_t now = 1700000100000;
    mb::EndpointAddr addr;
    addr.id.fill(7);
    auto addr_json = addr.to_json();
    auto as_text = [](const mb::SignedBootstrapToken& t) {
        return support::base64_encode(t.to_json(), support::Base64::url_unpadded);
    };
    auto token = *mb::SignedBootstrapToken::sign(
        {support::Bytes(addr_json.begin(), addr_json.end())}, policy, now + 1000, owner, now);
    auto decoded = vuvi::node_identity::decode_invite_token(as_text(token), now);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->id, addr.id);
    EXPECT_EQ(vuvi::node_identity::decode_invite_token(as_text(token), now + 2000).error(),
              "invite token rejected: bootstrap_token_expired");
    auto empty = mb::SignedBootstrapToken::sign({}, policy, now + 1000, owner, now);
    if (empty) {
        EXPECT_EQ(vuvi::node_identity::decode_invite_token(as_text(*empty), now).error(),
                  "bootstrap token does not contain any endpoint addresses");
    }
}

TEST(NostrDiscovery, FilterCriteria) {
    nn::DiscoveredVuvi v{listing(3, 24), "npub1", 1, std::nullopt};
    v.listing.name = "Blue-Mesh";
    v.listing.region = "EU-west";
    v.listing.wanted = {"GLM-4.7-Flash"};
    v.listing.on_disk = {"Ärger-Modell"};
    struct Case {
        const char* what;
        nn::VuviFilter f;
        bool hit;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, true},
        {"name any case", {.name = "blue-MESH"}, true},
        {"name longer", {.name = "blue-mesh2"}, false},
        {"model in serving", {.model = "QWEN3"}, true},
        {"model in wanted", {.model = "flash"}, true},
        {"model on disk, unicode case", {.model = "ärger"}, true},
        {"model nowhere", {.model = "llama"}, false},
        {"vram equal", {.min_vram_gb = 24.0}, true},
        {"vram more", {.min_vram_gb = 24.001}, false},
        {"region", {.region = "eu-WEST"}, true},
        {"region other", {.region = "us"}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.f.matches(v), c.hit) << c.what;

    nn::DiscoveredVuvi lean{listing(1, 1), "npub1", 1, std::nullopt};
    lean.listing.serving.clear();
    EXPECT_FALSE((nn::VuviFilter{.model = ""}).matches(lean));
    EXPECT_TRUE((nn::VuviFilter{.model = ""}).matches(v));
    EXPECT_FALSE((nn::VuviFilter{.name = "x"}).matches(lean));
    lean.listing.total_vram_bytes = 23'999'999'999;
    EXPECT_FALSE((nn::VuviFilter{.min_vram_gb = 24}).matches(lean));
}

class NostrDiscoveryRelays : public ::testing::Test {
  protected:
    void SetUp() override {
        relay_ = support::testing::NostrRelay::start(rt_.handle());
        ASSERT_TRUE(relay_);
    }
    sa::Runtime rt_{{.worker_threads = 2}};
    std::unique_ptr<support::testing::NostrRelay> relay_;
};

TEST_F(NostrDiscoveryRelays, FindsListingsBiggestFirstAndSkipsTheRest) {
    auto now = now_s();
    relay_->plant(listed(11, now, listing(3, 100, 11)));
    relay_->plant(listed(12, now, listing(5, 24, 12)));
    relay_->plant(listed(13, now, listing(5, 48, 13)));
    relay_->plant(listed(14, now - 500, listing(9, 9, 14), 100));  // expired
    relay_->plant(event(15, now, {{"d", "tarnet"}, {"k", "tarnet"}}, "{not json"));
    relay_->plant(event(16, now, {{"d", "tarnet"}, {"k", "other"}}, "ignored: other k"));
    Warnings w;
    auto found = rt_.block_on(
        nn::discover({"https://secure.example", relay_->url()}, {}, nullptr, w.sink()));
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 3u);
    EXPECT_EQ((*found)[0].listing.total_vram_bytes, 48'000'000'000u);
    EXPECT_EQ((*found)[1].listing.total_vram_bytes, 24'000'000'000u);
    EXPECT_EQ((*found)[2].listing.node_count, 3u);
    EXPECT_EQ((*found)[0].expires_at, now + 120);
    ASSERT_EQ(w.lines.size(), 2u);
    EXPECT_TRUE(w.lines[0].starts_with("Nostr relay https://secure.example: ")) << w.lines[0];
    EXPECT_NE(w.lines[1].find(": bad JSON: "), std::string::npos) << w.lines[1];

    auto filtered = rt_.block_on(nn::discover({relay_->url()}, {.min_vram_gb = 40}));
    ASSERT_TRUE(filtered);
    EXPECT_EQ(filtered->size(), 2u);
}

TEST_F(NostrDiscoveryRelays, NoRelayIsAnErrorAndAFailedFetchIsAnEmptyList) {
    auto none = rt_.block_on(nn::discover({}, {}));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Could not connect to any Nostr relay (tried 0)");
    auto refused = rt_.block_on(nn::discover({"https://x", "nostr"}, {}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Could not connect to any Nostr relay (tried 2)");

    Warnings w;
    auto port = support::testing::free_loopback_port();
    auto empty = rt_.block_on(
        nn::discover({"ws://127.0.0.1:" + std::to_string(port)}, {}, nullptr, w.sink()));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    ASSERT_EQ(w.lines.size(), 1u);
    EXPECT_TRUE(w.lines[0].starts_with("Nostr fetch failed: ")) << w.lines[0];
}

TEST_F(NostrDiscoveryRelays, AKeptClientServesRepeatedDiscoveries) {
    auto now = now_s();
    auto client = rt_.block_on(nn::DiscoveryClient::create({relay_->url()}));
    ASSERT_TRUE(client) << client.error();
    auto first = rt_.block_on(nn::discover({}, {}, client->get()));
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->empty());
    relay_->plant(listed(21, now, listing(2, 10, 21)));
    // The relay URLs are ignored when a client is given.
    auto second = rt_.block_on(nn::discover({"ws://127.0.0.1:1"}, {}, client->get()));
    ASSERT_TRUE(second);
    ASSERT_EQ(second->size(), 1u);
    EXPECT_EQ((*client)->pool().connected_count(), 1u);
    EXPECT_EQ(relay_->request_count(), 2u);
}

}  // namespace
