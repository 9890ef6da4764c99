// The listing publisher: listing contents, the merge target, and the loop cycle by cycle
// against a real relay of our own on loopback.
#include "tarnet_host_runtime/network/nostr/publisher.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "support/async/runtime.hpp"
#include "support/encoding.hpp"
#include "support/testing/nostr_relay.hpp"
#include "support/testing/temp_dir.hpp"
#include "tarnet_events/output.hpp"
#include "vuvi/connections/invite.hpp"

namespace {

namespace nn = tarnet_host_runtime::network::nostr;
namespace sa = support::async;
namespace sn = support::nostr;
namespace mb = tarnet_membership;
using namespace std::chrono_literals;

std::string token_for(std::uint8_t seed) {
    mb::EndpointAddr a;
    a.id.fill(seed);
    return vuvi::connections::encode_endpoint_addr_token(a);
}

// The node as the publisher sees it, over plain data a test sets.
class TestNode : public nn::PublisherNode {
  public:
    std::mutex m;
    std::string token = token_for(1);
    mb::NodeRole own_role = mb::NodeRole::host(8080);
    std::vector<std::string> hosted = {"own-model"};
    std::vector<nn::PublisherPeer> peer_list;
    std::vector<std::string> demand;
    std::vector<std::string> available;
    std::uint64_t vram = 8'000'000'000;
    std::optional<std::string> id;
    std::vector<std::string> joins;
    bool join_fails = false;
    std::vector<std::pair<nn::PublisherLogLevel, std::string>> logs;

    std::string invite_token() override { return token; }
    mb::NodeRole role() override { return own_role; }
    std::vector<std::string> hosted_models() override { return hosted; }
    std::vector<nn::PublisherPeer> peers() override {
        std::lock_guard lk(m);
        return peer_list;
    }
    std::vector<std::string> active_demand() override { return demand; }
    std::vector<std::string> available_models() override { return available; }
    std::uint64_t vram_bytes() override { return vram; }
    std::optional<std::string> vuvi_id() override { return id; }
    bool local_serving_ready() override { return true; }
    sa::Task<std::expected<void, std::string>> join(std::string t) override {
        joins.push_back(t);
        if (join_fails) co_return std::unexpected("dial failed");
        co_return std::expected<void, std::string>{};
    }
    void log(nn::PublisherLogLevel level, const std::string& text) override {
        std::lock_guard lk(m);
        logs.emplace_back(level, text);
    }
};

class Console : public tarnet_events::OutputSink {
  public:
    std::mutex m;
    std::vector<std::string> lines;
    tarnet_events::IoResult emit_event(tarnet_events::OutputEvent e) override {
        if (auto* n = std::get_if<tarnet_events::output_events::NostrPublishing>(&e)) {
            std::lock_guard lk(m);
            lines.push_back(n->message);
        }
        return {};
    }
    std::vector<std::string> take() {
        std::lock_guard lk(m);
        return std::exchange(lines, {});
    }
};

nn::PublisherPeer peer(mb::NodeRole role, std::vector<std::string> routable = {},
                       std::vector<std::string> available = {}, std::uint64_t vram = 0) {
    return {role, vram, std::move(routable), std::move(available)};
}

nn::NostrKeys keys_with(std::uint8_t seed) {
    nn::NostrKeys k;
    k.secret.bytes().fill(seed);
    k.public_key = *sn::public_key(k.secret.bytes());
    return k;
}

TEST(NostrPublisher, ListingFromNodeState) {
    TestNode node;
    node.own_role = mb::NodeRole::client();
    node.hosted = {"never-listed"};
    node.demand = {"m-served", "m-wanted", "m-wanted", "m-both"};
    node.available = {"m-served", "m-disk", "m-both"};
    node.id = "v1";
    std::vector<nn::PublisherPeer> peers = {
        peer(mb::NodeRole::host(1), {"m-served", "m-x"}, {"m-disk2"}, 24'000'000'000),
        peer(mb::NodeRole::worker(), {"m-worker-only"}, {"m-disk"}, 16'000'000'000),
        peer(mb::NodeRole::client(), {}, {"m-client-disk"}, 99'000'000'000),
        peer(mb::NodeRole::host(2), {"m-x", "m-y"}, {}, 0),
    };
    nn::PublishLoopConfig config;
    config.max_clients = 5;
    config.name = "mesh";
    auto l = nn::build_publish_listing(node, peers, 1, config);
    EXPECT_EQ(l.invite_token, node.token);
    EXPECT_EQ(l.serving, (std::vector<std::string>{"m-served", "m-x", "m-y"}));
    EXPECT_EQ(l.wanted, (std::vector<std::string>{"m-wanted", "m-both"}));
    EXPECT_EQ(l.on_disk,
              (std::vector<std::string>{"m-disk", "m-both", "m-disk2", "m-client-disk"}));
    EXPECT_EQ(l.total_vram_bytes, 8'000'000'000u + 24'000'000'000u + 16'000'000'000u);
    EXPECT_EQ(l.node_count, 4u);
    EXPECT_EQ(l.client_count, 1u);
    EXPECT_EQ(l.max_clients, 5u);
    EXPECT_EQ(l.name, "mesh");
    EXPECT_FALSE(l.region);
    EXPECT_EQ(l.vuvi_id, "v1");

    node.own_role = mb::NodeRole::host(1);
    EXPECT_EQ(nn::collect_actually_serving_models(node, {}),
              (std::vector<std::string>{"never-listed"}));
}

TEST(NostrPublisher, MergeTargets) {
    auto v = [](std::string npub, std::uint64_t nodes, std::optional<std::string> name,
                std::optional<std::string> id) {
        nn::DiscoveredVuvi d;
        d.publisher_npub = std::move(npub);
        d.listing.node_count = nodes;
        d.listing.name = std::move(name);
        d.listing.vuvi_id = std::move(id);
        return d;
    };
    const std::vector<nn::DiscoveredVuvi> found = {
        v("me", 9, std::nullopt, "v1"), v("a", 1, std::nullopt, std::nullopt),
        v("b", 5, "named", "v1"),       v("c", 2, std::nullopt, std::nullopt),
        v("d", 7, std::nullopt, "v2"),
    };
    EXPECT_EQ(nn::pick_larger_vuvi_target(found, "me", std::nullopt, std::nullopt, 1),
              &found[3]);  // own listing, one-node and named listings are passed over
    EXPECT_EQ(nn::pick_larger_vuvi_target(found, "me", std::string("v1"), std::nullopt, 1),
              &found[2]);  // the rest of its own vuvi first, whatever its name
    EXPECT_EQ(nn::pick_larger_vuvi_target(found, "me", std::string("v1"), std::string("named"), 1),
              &found[2]);
    EXPECT_EQ(nn::pick_larger_vuvi_target(found, "me", std::string("v9"), std::string("named"), 1),
              nullptr);
    EXPECT_EQ(nn::pick_larger_vuvi_target(found, "me", std::nullopt, std::string("named"), 1),
              nullptr);
    EXPECT_EQ(nn::pick_larger_vuvi_target(found, "me", std::nullopt, std::nullopt, 7), nullptr);

    std::vector<std::string> list = {"a"};
    nn::extend_unique(list, {"b", "a", "b", "c"});
    EXPECT_EQ(list, (std::vector<std::string>{"a", "b", "c"}));
    nn::extend_unique_filtered(list, {"d", "x", "d"}, {"x"});
    EXPECT_EQ(list, (std::vector<std::string>{"a", "b", "c", "d"}));
}

class NostrPublishLoop : public ::testing::Test {
  protected:
    void SetUp() override {
        relay_ = support::testing::NostrRelay::start(rt_.handle());
        ASSERT_TRUE(relay_);
        tarnet_events::set_output_sink(console_);
        node_->peer_list = {peer(mb::NodeRole::worker(), {}, {}, 1)};
    }
    void TearDown() override { tarnet_events::set_output_sink(nullptr); }

    std::unique_ptr<nn::PublishLoop> loop(nn::PublishLoopConfig config, std::uint8_t seed = 42) {
        if (config.relays.empty()) config.relays = {relay_->url()};
        auto [tx, rx] = sa::watch<std::optional<nn::PublishStateUpdate>>(std::nullopt);
        config.publication_state = std::move(tx);
        state_rx_ = std::move(rx);
        return std::make_unique<nn::PublishLoop>(node_, std::move(config), keys_with(seed));
    }
    std::vector<sn::Event> listings_of(std::uint8_t seed) {
        auto hex = support::hex_encode(keys_with(seed).public_key);
        std::vector<sn::Event> out;
        for (auto& e : relay_->events())
            if (e.kind == nn::kListingKind && e.pubkey == hex) out.push_back(e);
        return out;
    }

    sa::Runtime rt_{{.worker_threads = 2}};
    std::unique_ptr<support::testing::NostrRelay> relay_;
    std::shared_ptr<Console> console_ = std::make_shared<Console>();
    std::shared_ptr<TestNode> node_ = std::make_shared<TestNode>();
    std::optional<sa::WatchReceiver<std::optional<nn::PublishStateUpdate>>> state_rx_;
};

TEST_F(NostrPublishLoop, PublishesAnExpiringListingAndReportsOnlyChanges) {
    auto l = loop({.interval_secs = 60});
    ASSERT_TRUE(rt_.block_on(l->start(1ms)));
    auto lines = console_->take();
    ASSERT_EQ(lines.size(), 1u);
    auto npub = keys_with(42).npub();
    EXPECT_EQ(lines[0], "📡 Publishing vuvi to Nostr (npub: " + npub.substr(0, 12) + "..."
                            + npub.substr(npub.size() - 8) + ")");

    EXPECT_EQ(rt_.block_on(l->cycle()), 60u);
    auto listed = listings_of(42);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].tags.back(),
              (std::vector<std::string>{"expiration", std::to_string(listed[0].created_at + 120)}));
    auto content = nn::read_listing(listed[0].content);
    ASSERT_TRUE(content);
    EXPECT_EQ(content->node_count, 2u);
    EXPECT_EQ(l->last_reported(), nn::PublishStateUpdate::Published);
    EXPECT_TRUE(state_rx_->has_changed());
    EXPECT_EQ(*state_rx_->get(), nn::PublishStateUpdate::Published);
    (void)state_rx_->get_and_update();

    rt_.block_on(l->cycle());
    EXPECT_FALSE(state_rx_->has_changed());  // the same state twice is reported once

    // The relay goes away: the publication fails; it comes back: published again.
    auto port =
        static_cast<std::uint16_t>(std::stoi(relay_->url().substr(relay_->url().rfind(':') + 1)));
    relay_->stop();
    rt_.block_on(l->cycle());
    EXPECT_EQ(l->last_reported(), nn::PublishStateUpdate::Failed);
    EXPECT_EQ(*state_rx_->get_and_update(), nn::PublishStateUpdate::Failed);
    relay_ = support::testing::NostrRelay::start(rt_.handle(), port);
    ASSERT_TRUE(relay_);
    rt_.block_on(l->cycle());
    EXPECT_EQ(*state_rx_->get_and_update(), nn::PublishStateUpdate::Published);
    bool warned = false;
    for (const auto& [level, text] : node_->logs)
        warned |= level == nn::PublisherLogLevel::warning
                  && text.starts_with("Failed to publish to Nostr: ");
    EXPECT_TRUE(warned);
}

TEST_F(NostrPublishLoop, DelistsAtTheClientCapAndReturnsWhenThereIsRoom) {
    node_->peer_list = {peer(mb::NodeRole::client()), peer(mb::NodeRole::client()),
                        peer(mb::NodeRole::client()), peer(mb::NodeRole::worker())};
    // An earlier listing of this node is on the relay and must be taken down.
    relay_->plant(*nn::build_listing_event(nn::VuviListing{.invite_token = "t"},
                                           keys_with(42).secret,
                                           static_cast<std::uint64_t>(std::time(nullptr)), 600));
    auto l = loop({.max_clients = 3, .interval_secs = 60});
    ASSERT_TRUE(rt_.block_on(l->start(1ms)));
    EXPECT_EQ(console_->take().front(), "   Will delist when 3 clients connected");
    EXPECT_EQ(rt_.block_on(l->cycle()), 60u);
    EXPECT_TRUE(l->delisted());
    EXPECT_EQ(console_->take(),
              (std::vector<std::string>{"📡 Delisted from Nostr (3 clients, cap is 3)"}));
    EXPECT_TRUE(listings_of(42).empty());
    rt_.block_on(l->cycle());  // still full: neither publishes nor searches
    EXPECT_TRUE(listings_of(42).empty());
    EXPECT_TRUE(console_->take().empty());

    {
        std::lock_guard lk(node_->m);
        node_->peer_list.erase(node_->peer_list.begin());
    }
    rt_.block_on(l->cycle());
    EXPECT_FALSE(l->delisted());
    EXPECT_EQ(console_->take(),
              (std::vector<std::string>{"📡 Re-publishing to Nostr (2 clients, cap is 3)"}));
    ASSERT_EQ(listings_of(42).size(), 1u);
    EXPECT_EQ(nn::read_listing(listings_of(42)[0].content)->client_count, 2u);
}

TEST_F(NostrPublishLoop, ACapOfZeroNeverPublishes) {
    auto l = loop({.max_clients = 0, .interval_secs = 60});
    ASSERT_TRUE(rt_.block_on(l->start(1ms)));
    rt_.block_on(l->cycle());
    rt_.block_on(l->cycle());
    EXPECT_TRUE(l->delisted());
    EXPECT_TRUE(listings_of(42).empty());
    EXPECT_FALSE(l->last_reported());
}

TEST_F(NostrPublishLoop, AMalformedFirstRelayEndsTheLoopBeforePublishing) {
    auto l = loop({.relays = {"not a relay", relay_->url()}, .interval_secs = 60});
    EXPECT_FALSE(rt_.block_on(l->start(1ms)));
    EXPECT_EQ(*state_rx_->get(), nn::PublishStateUpdate::Failed);
    ASSERT_FALSE(node_->logs.empty());
    EXPECT_TRUE(node_->logs.back().second.starts_with("Failed to create Nostr publisher: "));
    // The whole task ends the same way.
    rt_.block_on(nn::publish_loop(node_, {.relays = {"x"}}, keys_with(43)));
    EXPECT_TRUE(relay_->events().empty());
}

TEST_F(NostrPublishLoop, ALoneNodeMergesIntoALargerUnnamedVuvi) {
    node_->peer_list = {peer(mb::NodeRole::client())};
    auto now = static_cast<std::uint64_t>(std::time(nullptr));
    nn::VuviListing bigger{.invite_token = token_for(9), .serving = {"m"}, .node_count = 4};
    relay_->plant(*nn::build_listing_event(bigger, keys_with(7).secret, now, 120));
    relay_->plant(
        *nn::build_listing_event(nn::VuviListing{.invite_token = token_for(1), .node_count = 1},
                                 keys_with(42).secret, now - 5, 120));
    auto l = loop({.interval_secs = 60});
    ASSERT_TRUE(rt_.block_on(l->start(1ms)));
    console_->take();
    EXPECT_EQ(rt_.block_on(l->cycle()), 30u);
    EXPECT_EQ(node_->joins, (std::vector<std::string>{token_for(9)}));
    EXPECT_EQ(console_->take(), (std::vector<std::string>{
                                    "📡 Found larger vuvi 'unnamed' (4 nodes vs our 1) — rejoining",
                                    "📡 Merged into vuvi — resuming publish as member"}));
    EXPECT_TRUE(listings_of(42).empty());  // the solo listing was deleted

    node_->join_fails = true;
    EXPECT_EQ(rt_.block_on(l->cycle()), 60u);
    EXPECT_EQ(node_->logs.back().second, "Merge/rejoin failed: dial failed");

    // With a worker beside it the node no longer searches and publishes its own vuvi.
    {
        std::lock_guard lk(node_->m);
        node_->peer_list.push_back(peer(mb::NodeRole::worker()));
    }
    EXPECT_EQ(rt_.block_on(l->cycle()), 60u);
    EXPECT_EQ(node_->joins.size(), 2u);
    EXPECT_EQ(listings_of(42).size(), 1u);
}

TEST_F(NostrPublishLoop, UnpublishWithoutListingsSendsNothing) {
    auto created = rt_.block_on(nn::Publisher::create(keys_with(50), {relay_->url()}));
    ASSERT_TRUE(created) << created.error();
    EXPECT_TRUE(rt_.block_on((*created)->unpublish()));
    EXPECT_TRUE(relay_->events().empty());
}

}  // namespace
