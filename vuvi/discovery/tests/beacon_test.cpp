// The LAN beacon: its datagram, who is dialled, and two beacons finding each other on loopback.
#include "tarnet_host_runtime/network/lan_beacon/beacon.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "lan_test_support.hpp"
#include "support/async/runtime.hpp"
#include "support/encoding.hpp"
#include "support/testing/ports.hpp"

namespace {

namespace lb = tarnet_host_runtime::network::lan_beacon;
namespace sa = support::async;
namespace mb = tarnet_membership;
using namespace std::chrono_literals;
using lan_testing::addr_of;

class TestNode : public lb::BeaconNode {
  public:
    explicit TestNode(mb::EndpointAddr a) : addr(std::move(a)) {}
    std::mutex m;
    mb::EndpointAddr addr;
    std::optional<std::string> vuvi;
    std::vector<mb::EndpointAddr> peers, targets;
    std::set<mb::PeerId> connected;
    std::vector<mb::EndpointAddr> dialled;
    bool dial_fails = false;
    std::vector<std::string> logs;

    mb::PeerId id() override { return addr.id; }
    mb::EndpointAddr endpoint_addr() override { return addr; }
    std::optional<std::string> vuvi_id() override { return vuvi; }
    std::vector<mb::EndpointAddr> peer_addrs() override { return peers; }
    std::vector<mb::EndpointAddr> join_target_addrs() override { return targets; }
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
    void log(lb::BeaconLogLevel, const std::string& text) override {
        std::lock_guard lk(m);
        logs.push_back(text);
    }
    std::size_t dial_count() {
        std::lock_guard lk(m);
        return dialled.size();
    }
};

std::string beacon_of(const mb::EndpointAddr& a, std::optional<std::string> vuvi) {
    lb::BeaconMessage m;
    m.id = support::hex_encode(a.id);
    m.vuvi_id = std::move(vuvi);
    m.addr = *lb::encode_endpoint_addr(a);
    return m.to_json();
}

TEST(LanBeacon, DatagramReading) {
    auto a = addr_of(2, {"192.168.1.9:4433"});
    auto token = *lb::encode_endpoint_addr(a);
    struct Case {
        std::string text;
        bool ok;
    };
    const std::vector<Case> cases = {
        {R"({"v":1,"id":"x","vuvi_id":null,"addr":"t"})", true},
        {R"({"v":1,"id":"x","addr":"t"})", true},
        {R"({"v":1,"id":"x","addr":"t","more":[1]} )"
         "\n\t",
         true},
        {R"([1,"x",null,"t"])", true},
        {R"([1,"x","v","t"])", true},
        {R"([1,"x","t"])", false},
        {R"({"v":1,"id":"x"})", false},
        {R"({"v":1,"id":"x","addr":"t","v":1})", false},
        {R"({"v":1,"id":"x","addr":"t"}x)", false},
        {R"({"v":256,"id":"x","addr":"t"})", false},
        {R"({"v":1.0,"id":"x","addr":"t"})", false},
        {R"({"v":1,"id":"x","addr":5})", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lb::parse_beacon(c.text).has_value(), c.ok) << c.text;
    auto written = beacon_of(a, std::nullopt);
    EXPECT_EQ(written, R"({"v":1,"id":")" + support::hex_encode(a.id)
                           + R"(","vuvi_id":null,"addr":")" + token + R"("})");
    auto back = lb::parse_beacon(written);
    ASSERT_TRUE(back);
    EXPECT_EQ(lb::decode_endpoint_addr(back->addr), a);
    EXPECT_FALSE(
        lb::decode_endpoint_addr(support::base64_encode("[1,2]", support::Base64::url_unpadded)));
}

TEST(LanBeacon, WhatIsSentAndWhere) {
    TestNode loopback_only(addr_of(1, {"127.0.0.1:4433", "0.0.0.0:4433", "[::1]:4433"}));
    auto none = lb::beacon_payload(loopback_only);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    TestNode lan(addr_of(1, {"127.0.0.1:4433", "10.1.2.3:4433"}));
    lan.vuvi = "v1";
    auto payload = lb::beacon_payload(lan);
    ASSERT_TRUE(payload && *payload);
    auto m = lb::parse_beacon(**payload);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->vuvi_id, "v1");
    EXPECT_EQ(lb::decode_endpoint_addr(m->addr), lan.addr);

    auto dests = lb::unicast_destinations(
        {addr_of(3, {"192.168.1.5:1000", "192.168.1.5:2000", "8.8.8.8:1", "100.64.0.1:1"})},
        {addr_of(4, {"10.0.0.7:5", "192.168.1.5:3"})}, 47654);
    ASSERT_EQ(dests.size(), 2u);
    EXPECT_EQ(dests[0].to_string(), "10.0.0.7:47654");
    EXPECT_EQ(dests[1].to_string(), "192.168.1.5:47654");
}

TEST(LanBeacon, WhoIsDialled) {
    sa::Runtime rt({.worker_threads = 1});
    auto self = addr_of(1, {"192.168.1.2:4433"});
    auto other = addr_of(2, {"192.168.1.3:4433"});
    TestNode node(self);
    node.vuvi = "Mesh";
    auto handle = [&](std::string bytes) {
        rt.block_on(lb::handle_beacon(node, std::move(bytes)));
    };
    handle(beacon_of(self, "Mesh"));   // its own beacon
    handle(beacon_of(other, "mesh"));  // another vuvi (case counts)
    handle(R"({"v":2,"id":"x","addr":")" + *lb::encode_endpoint_addr(other) + R"("})");
    handle(R"({"v":1,"id":"x","addr":"!!"})");
    EXPECT_EQ(node.dial_count(), 0u);
    EXPECT_TRUE(node.logs.empty());  // dropped beacons are silent

    handle(beacon_of(other, std::nullopt));  // no vuvi id passes
    ASSERT_EQ(node.dial_count(), 1u);
    EXPECT_EQ(node.dialled[0], other);
    EXPECT_EQ(node.logs.back(), "LAN beacon: dialing peer 0202020202 on advertised LAN address");
    handle(beacon_of(other, "Mesh"));  // connected now: no dial, no line
    EXPECT_EQ(node.dial_count(), 1u);

    TestNode lone(self);
    lone.dial_fails = true;
    rt.block_on(lb::handle_beacon(lone, beacon_of(other, "any")));
    EXPECT_EQ(lone.logs.back(), "LAN beacon dial to 0202020202 failed (will retry): no route");
    rt.block_on(lb::handle_beacon(lone, beacon_of(other, "any")));
    EXPECT_EQ(lone.dial_count(), 2u);  // the next beacon tries again
}

TEST(LanBeacon, TwoBeaconsFindEachOtherOnLoopback) {
    sa::Runtime rt({.worker_threads = 2});
    auto port_a = support::testing::free_loopback_port();
    auto port_b = support::testing::free_loopback_port();
    auto a = std::make_shared<TestNode>(addr_of(1, {"192.168.7.1:4433"}));
    auto b = std::make_shared<TestNode>(addr_of(2, {"192.168.7.2:4433"}));
    // Each one's "group" is the other's listener, so the test needs no multicast route.
    lb::BeaconOptions oa{port_a, *mb::SocketAddr::parse("127.0.0.1:" + std::to_string(port_b))};
    lb::BeaconOptions ob{port_b, *mb::SocketAddr::parse("127.0.0.1:" + std::to_string(port_a))};
    auto ta = rt.spawn(lb::run(a, oa));
    auto tb = rt.spawn(lb::run(b, ob));
    // A beacon sent before the other listener was bound is lost; the next comes 5 s later.
    for (int i = 0; i < 600 && (a->dial_count() == 0 || b->dial_count() == 0); ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(a->dial_count(), 1u);
    ASSERT_EQ(b->dial_count(), 1u);
    EXPECT_EQ(a->dialled[0], b->addr);
    EXPECT_EQ(b->dialled[0], a->addr);
    ta.cancel();
    tb.cancel();
    auto ra = ta.blocking_join();
    auto rb = tb.blocking_join();
    EXPECT_TRUE(!ra || *ra);
    EXPECT_TRUE(!rb || *rb);
}

TEST(LanBeacon, ListenersShareThePortButNotWithAnExclusiveSocket) {
    sa::Runtime rt({.worker_threads = 2});
    auto port = support::testing::free_loopback_port();
    auto n1 = std::make_shared<TestNode>(addr_of(1, {"127.0.0.1:1"}));
    auto n2 = std::make_shared<TestNode>(addr_of(2, {"127.0.0.1:1"}));
    lb::BeaconOptions o{port, *mb::SocketAddr::parse("127.0.0.1:9")};
    auto t1 = rt.spawn(lb::run(n1, o));
    auto t2 = rt.spawn(lb::run(n2, o));
    std::this_thread::sleep_for(300ms);
    t1.cancel();
    t2.cancel();
    for (auto* t : {&t1, &t2}) {
        auto r = t->blocking_join();
        if (r) {
            EXPECT_TRUE(*r) << r->error();
        }
    }

    // A port held by a socket that does not share it refuses the beacon.
    auto taken = support::testing::free_loopback_port();
    o.port = taken;
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(taken);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    auto refused = rt.block_on(lb::run(n1, o));
    ::close(fd);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("bind LAN beacon listener: ")) << refused.error();
}

}  // namespace
