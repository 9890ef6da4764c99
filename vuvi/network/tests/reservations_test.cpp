// Reservations spread concurrent requests over a window of equal targets and keep exact
// counts through failover and release.
#include <gtest/gtest.h>

#include "tarnet_host_runtime/network/reservations.hpp"

namespace tarnet_host_runtime::network::reservations {
namespace {

InferenceTarget remote(std::uint8_t n) {
    tarnet_routing::EndpointId id{};
    id.fill(n);
    return InferenceTarget::remote(id);
}

TEST(RoutingReservations, SpreadOverTheWindowThenBackToThePreferred) {
    RoutingReservations r;
    std::vector<InferenceTarget> c{remote(1), remote(2), remote(3)};
    std::vector<RoutingReservation> held;
    for (int i = 0; i < 4; ++i)
        held.push_back(*r.reserve("m", c, 3, remote(1), false));
    EXPECT_EQ(held[0].target(), remote(1));
    EXPECT_EQ(held[1].target(), remote(2));
    EXPECT_EQ(held[2].target(), remote(3));
    EXPECT_EQ(held[3].target(), remote(1));
    EXPECT_EQ(r.active_total(), 4u);
    // Another model has counts of its own.
    EXPECT_EQ(r.reserve("other", c, 3, remote(1), false)->target(), remote(1));
    held.clear();
    EXPECT_EQ(r.active_total(), 0u);
}

TEST(RoutingReservations, PinnedOutsideWindowAndDegenerateCases) {
    RoutingReservations r;
    std::vector<InferenceTarget> c{remote(1), remote(2), remote(3)};
    EXPECT_FALSE(r.reserve("m", {}, 3, remote(1), false));
    EXPECT_EQ(r.active_total(), 0u);
    auto a = *r.reserve("m", c, 3, remote(2), false);
    // Pinned: the preferred target even though it is the busiest.
    auto b = *r.reserve("m", c, 3, remote(2), true);
    EXPECT_EQ(b.target(), remote(2));
    EXPECT_EQ(r.active("m", remote(2)), 2u);
    // Beyond the window: taken without balancing.
    EXPECT_EQ(r.reserve("m", c, 2, remote(3), false)->target(), remote(3));
    // Window 0 is window 1; an unknown preferred target counts as the first.
    EXPECT_EQ(r.reserve("m", c, 0, remote(9), false)->target(), remote(1));
    EXPECT_EQ(r.reserve("m", c, 0, remote(2), false)->target(), remote(2));
}

TEST(RoutingReservations, TransferKeepsTheTotal) {
    RoutingReservations r;
    std::vector<InferenceTarget> c{remote(1), InferenceTarget::local(8080)};
    auto a = *r.reserve("m", c, 1, remote(1), false);
    a.transfer_to(remote(1));
    EXPECT_EQ(r.active("m", remote(1)), 1u);
    a.transfer_to(InferenceTarget::local(8080));
    EXPECT_EQ(r.active("m", remote(1)), 0u);
    EXPECT_EQ(r.active("m", InferenceTarget::local(8080)), 1u);
    a.transfer_to(remote(1));
    EXPECT_EQ(r.active_total(), 1u);
    RoutingReservation moved = std::move(a);
    EXPECT_EQ(r.active_total(), 1u);
    { auto gone = std::move(moved); }
    EXPECT_EQ(r.active_total(), 0u);
}

}  // namespace
}  // namespace tarnet_host_runtime::network::reservations
