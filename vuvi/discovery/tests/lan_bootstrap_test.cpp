// LAN-only discovery: who the reverse dial dials, one pass against advertisements on loopback,
// and the tasks the LAN bootstrap starts and stops.
#include "tarnet_host_runtime/network/lan_bootstrap/lan_bootstrap.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "lan_test_support.hpp"
#include "support/async/runtime.hpp"
#include "support/testing/ports.hpp"

namespace {

namespace lbs = tarnet_host_runtime::network::lan_bootstrap;
namespace rd = tarnet_host_runtime::network::mdns_reverse_dial;
namespace nd = tarnet_host_runtime::network::discovery;
namespace nn = tarnet_host_runtime::network::nostr;
namespace lb = tarnet_host_runtime::network::lan_beacon;
namespace mb = tarnet_membership;
namespace sa = support::async;
using namespace std::chrono_literals;
using lan_testing::addr_of;
using lan_testing::loopback_group;

class TestNode : public lbs::LanBootstrapNode {
  public:
    explicit TestNode(mb::EndpointAddr a) : addr(std::move(a)) {}
    std::mutex m;
    mb::EndpointAddr addr;
    std::set<mb::PeerId> connected;
    std::vector<mb::EndpointAddr> dialled;
    bool dial_fails = false;
    std::vector<std::string> logs;

    std::string invite_token() override { return "token"; }
    mb::NodeRole role() override { return mb::NodeRole::host(1); }
    std::vector<std::string> hosted_models() override { return {"m"}; }
    std::vector<nn::PublisherPeer> peers() override { return {}; }
    std::vector<std::string> active_demand() override { return {}; }
    std::vector<std::string> available_models() override { return {}; }
    std::uint64_t vram_bytes() override { return 1; }
    bool local_serving_ready() override { return true; }
    sa::Task<std::expected<void, std::string>> join(std::string) override {
        co_return std::expected<void, std::string>{};
    }
    void log(nn::PublisherLogLevel, const std::string& text) override { add_log(text); }
    void log(lb::BeaconLogLevel, const std::string& text) override { add_log(text); }
    mb::PeerId id() override { return addr.id; }
    mb::EndpointAddr endpoint_addr() override { return addr; }
    std::optional<std::string> vuvi_id() override { return std::nullopt; }
    std::vector<mb::EndpointAddr> peer_addrs() override { return {}; }
    std::vector<mb::EndpointAddr> join_target_addrs() override { return {}; }
    std::set<mb::PeerId> connected_peer_ids() override {
        std::lock_guard lk(m);
        return connected;
    }
    sa::Task<std::expected<void, std::string>> dial_peer_addr(mb::EndpointAddr a) override {
        std::lock_guard lk(m);
        dialled.push_back(a);
        if (dial_fails) co_return std::unexpected("no route");
        connected.insert(a.id);
        co_return std::expected<void, std::string>{};
    }
    void add_log(const std::string& text) {
        std::lock_guard lk(m);
        logs.push_back(text);
    }
    std::size_t dial_count() {
        std::lock_guard lk(m);
        return dialled.size();
    }
    bool logged(const std::string& text) {
        std::lock_guard lk(m);
        return std::find(logs.begin(), logs.end(), text) != logs.end();
    }
};

TEST(MdnsReverseDial, WhoIsDialled) {
    auto self = addr_of(1, {"192.168.1.2:1"});
    auto other = addr_of(2, {"192.168.1.3:1"});
    nd::LanDiscoveredVuvi v;
    EXPECT_FALSE(rd::dial_target(v, self.id, {}));  // no endpoint address
    v.endpoint_addr = self;
    EXPECT_FALSE(rd::dial_target(v, self.id, {}));  // itself
    v.endpoint_addr = other;
    EXPECT_FALSE(rd::dial_target(v, self.id, {other.id}));  // connected already
    EXPECT_EQ(rd::dial_target(v, self.id, {self.id}), other);
}

TEST(MdnsReverseDial, OnePassDialsEveryAdvertisedPeerNotYetConnected) {
    sa::Runtime rt({.worker_threads = 2});
    auto group = loopback_group();
    auto a = std::make_shared<TestNode>(addr_of(0x0A, {"127.0.0.1:4000"}));
    auto b = std::make_shared<TestNode>(addr_of(0x0B, {"127.0.0.1:4001"}));
    // Both advertise; a sees its own advertisement too and must not dial itself.
    nd::LanPublishLoop pa(a, {.name = "mesh", .mdns = group});
    nd::LanPublishLoop pb(b, {.name = "mesh", .mdns = group});
    ASSERT_TRUE(pa.start() && pb.start());
    pa.cycle();
    pb.cycle();
    rd::ReverseDialOptions options{.name = "MESH", .window = 1200ms, .mdns = group};
    rt.block_on(rd::reverse_dial_tick(*a, options));
    ASSERT_EQ(a->dial_count(), 1u);
    EXPECT_EQ(a->dialled[0], b->addr);
    EXPECT_TRUE(a->logged("mDNS reverse-dial browse (lan_ip=Some(127.0.0.1)) found 2 advert(s)"));
    EXPECT_TRUE(a->logged("mDNS reverse-dial: dialing peer 0b0b0b0b0b on advertised LAN address"));
    rt.block_on(rd::reverse_dial_tick(*a, options));  // connected now
    EXPECT_EQ(a->dial_count(), 1u);

    auto c = std::make_shared<TestNode>(addr_of(0x0C, {"[::1]:1"}));
    c->dial_fails = true;
    rt.block_on(rd::reverse_dial_tick(*c, {.window = 1200ms, .mdns = group}));
    EXPECT_EQ(c->dial_count(), 2u);
    EXPECT_TRUE(c->logged("mDNS reverse-dial to 0a0a0a0a0a failed (will retry): no route"));
    EXPECT_TRUE(c->logged("mDNS reverse-dial browse (lan_ip=None) found 2 advert(s)"));
    rt.block_on(rd::reverse_dial_tick(*c, {.name = "other", .window = 800ms, .mdns = group}));
    EXPECT_EQ(c->dial_count(), 2u);
}

TEST(LanBootstrap, StartsTheTasksOfLanOnlyModeAndDroppingStopsThem) {
    sa::Runtime rt({.worker_threads = 2});
    auto group = loopback_group();
    auto a = std::make_shared<TestNode>(addr_of(0x0A, {"127.0.0.1:4000"}));
    auto b = std::make_shared<TestNode>(addr_of(0x0B, {"127.0.0.1:4001"}));
    auto beacon_port = support::testing::free_loopback_port();
    auto beacon_sink = support::testing::free_loopback_port();
    lbs::LanBootstrapOptions options{
        .mdns = group,
        .beacon = {beacon_port, *mb::SocketAddr::parse("127.0.0.1:" + std::to_string(beacon_sink))},
        .reverse_dial_pause = 200ms};
    EXPECT_TRUE(lbs::spawn_mdns_reverse_dial(options, a, rt.handle()).empty());

    options.lan_only = true;
    options.publish = true;
    EXPECT_EQ(lbs::spawn_mdns_reverse_dial(options, a, rt.handle()).size(), 2u);

    nd::LanPublishLoop pb(b, {.mdns = group});
    ASSERT_TRUE(pb.start());
    pb.cycle();
    options.publish = false;
    {
        auto tasks = lbs::spawn_mdns_reverse_dial(options, a, rt.handle());
        EXPECT_EQ(tasks.size(), 3u);
        for (int i = 0; i < 300 && a->dial_count() == 0; ++i)
            std::this_thread::sleep_for(20ms);
        ASSERT_EQ(a->dial_count(), 1u);
        EXPECT_EQ(a->dialled[0], b->addr);
        // The 30-second publisher advertises a as well: b's browse finds both.
        auto both = rt.block_on(nd::discover_lan_on_interface(
            1200ms, {}, std::nullopt, {.interface_address = "127.0.0.1", .mdns = group}));
        ASSERT_TRUE(both);
        EXPECT_EQ(both->size(), 2u);
    }
    // Dropped: a's publisher is gone with its responder.
    std::this_thread::sleep_for(300ms);
    auto after = rt.block_on(nd::discover_lan_on_interface(
        1200ms, {}, std::nullopt, {.interface_address = "127.0.0.1", .mdns = group}));
    ASSERT_TRUE(after);
    ASSERT_EQ(after->size(), 1u);
    EXPECT_EQ(after->front().endpoint_addr, b->addr);
}

}  // namespace
