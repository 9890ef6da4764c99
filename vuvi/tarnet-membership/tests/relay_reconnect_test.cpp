#include "tarnet_membership/relay_reconnect.hpp"

#include <gtest/gtest.h>

namespace mb = tarnet_membership;
using namespace std::chrono_literals;

namespace {

mb::PeerId id_of(std::uint8_t b) {
    mb::PeerId id{};
    id.fill(b);
    return id;
}

mb::RelayPeerObservation relay(std::uint8_t peer, std::optional<std::uint32_t> rtt, bool ip) {
    return {{rtt, mb::PathKind::Relay}, id_of(peer), ip};
}

TEST(RelayReconnect, HomeRelayLossWarnsOnceAfterThreeMinutes) {
    mb::RelayReconnectController c;
    auto t0 = mb::Clock::now();
    using K = mb::HomeRelayObservation::Kind;
    EXPECT_EQ(c.observe_home_relay(true, t0).kind, K::Unchanged);
    EXPECT_EQ(c.observe_home_relay(false, t0).kind, K::Unchanged);
    EXPECT_EQ(c.observe_home_relay(false, t0 + 179s).kind, K::Unchanged);
    auto warn = c.observe_home_relay(false, t0 + 181s);
    EXPECT_EQ(warn.kind, K::NoHomeRelay);
    EXPECT_EQ(warn.seconds_without, 181u);
    EXPECT_EQ(c.observe_home_relay(false, t0 + 500s).kind, K::Unchanged);
    EXPECT_EQ(c.observe_home_relay(true, t0 + 501s).kind, K::Restored);
    EXPECT_EQ(c.observe_home_relay(true, t0 + 502s).kind, K::Unchanged);
}

TEST(RelayReconnect, DegradedRelaysFirstThenAgedOnesAndNotTooOften) {
    mb::RelayReconnectController c;
    auto t0 = mb::Clock::now();
    // Nothing while busy or without a home relay.
    EXPECT_FALSE(c.plan_reconnect({relay(1, 2000, true)}, t0, 1, true));
    EXPECT_FALSE(c.plan_reconnect({relay(1, 2000, true)}, t0, 0, false));

    auto plan = c.plan_reconnect({relay(2, 100, true), relay(1, 1500, false)}, t0, 0, true);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->first, id_of(1));
    EXPECT_EQ(plan->second, mb::RelayReconnectReason::RelayRttDegraded);
    c.record_reconnect_attempt(id_of(1), plan->second, t0);

    // Peer 2 came after the peer returned at once, so its relay time starts with the next
    // plan; with an IP address it ages out 60 s later.
    EXPECT_FALSE(c.plan_reconnect({relay(2, 100, true), relay(1, 1500, false)}, t0, 0, true));
    EXPECT_FALSE(c.plan_reconnect({relay(2, 100, true), relay(1, 1500, false)}, t0 + 59s, 0, true));
    plan = c.plan_reconnect({relay(2, 100, true), relay(1, 1500, false)}, t0 + 60s, 0, true);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->first, id_of(2));
    EXPECT_EQ(plan->second, mb::RelayReconnectReason::RelayPathAgedOut);

    // A successful reconnect restarts the relay clock; a direct path clears it.
    c.record_reconnect_result(id_of(2), true, t0 + 60s);
    EXPECT_EQ(c.peers().at(id_of(2)).relay_since, t0 + 60s);
    c.plan_reconnect({{{10, mb::PathKind::Direct}, id_of(2), true}}, t0 + 61s, 0, true);
    EXPECT_FALSE(c.peers().at(id_of(2)).relay_since);
    EXPECT_FALSE(c.peers().contains(id_of(1)));  // no longer observed, forgotten

    // Without an IP address a relay path ages out after 1800 s; an attempt holds off 600 s.
    mb::RelayReconnectController d;
    d.plan_reconnect({relay(3, std::nullopt, false)}, t0, 0, true);
    EXPECT_FALSE(d.plan_reconnect({relay(3, std::nullopt, false)}, t0 + 1799s, 0, true));
    EXPECT_TRUE(d.plan_reconnect({relay(3, std::nullopt, false)}, t0 + 1800s, 0, true));
    d.record_reconnect_attempt(id_of(3), mb::RelayReconnectReason::RelayPathAgedOut, t0 + 1800s);
    EXPECT_FALSE(d.plan_reconnect({relay(3, 3000, false)}, t0 + 2399s, 0, true));
    EXPECT_TRUE(d.plan_reconnect({relay(3, 3000, false)}, t0 + 2400s, 0, true));
    EXPECT_FALSE(d.plan_reconnect({}, t0 + 2400s, 0, true));
    EXPECT_TRUE(d.peers().empty());
}

}  // namespace
