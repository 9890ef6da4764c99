#include "tarnet_host_runtime/network/affinity.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ha = tarnet_host_runtime::network::affinity;
namespace th = tarnet_host_runtime::network::target_health;
namespace ra = tarnet_routing::affinity;
namespace ci = tarnet_routing::cache_inventory;
namespace json = support::json;
using tarnet_routing::EndpointId;
using tarnet_routing::InferenceTarget;
using namespace std::chrono_literals;

namespace {

const ha::Clock::time_point t0 = ha::Clock::time_point{} + 100h;

ha::AffinityRouter router(bool sticky = true) {
    return ha::AffinityRouter(th::TargetHealth(), ra::AffinityRouter::with_config(true, sticky));
}

EndpointId peer(std::uint8_t b) {
    EndpointId id{};
    id[0] = b;
    return id;
}

TEST(CacheLease, LastsTwoSecondsAndOnlyForCurrentCandidates) {
    auto r = router();
    auto a = InferenceTarget::local(1), b = InferenceTarget::local(2);
    auto epoch = r.cache_lease_epoch();
    ASSERT_TRUE(r.remember_cache_lease_if_epoch("m", 9, a, epoch, t0));
    EXPECT_EQ(r.lookup_cache_lease("m", 9, {a, b}, t0 + 1900ms), a);
    EXPECT_FALSE(r.lookup_cache_lease("m", 9, {b}, t0 + 1s).has_value());
    // Not among the candidates, yet not removed either.
    EXPECT_EQ(r.lookup_cache_lease("m", 9, {a}, t0 + 1s), a);
    EXPECT_FALSE(r.lookup_cache_lease("m", 9, {a, b}, t0 + 2s).has_value());
    EXPECT_FALSE(r.lookup_cache_lease("m", 10, {a, b}, t0).has_value());
}

TEST(CacheLease, ForgettingAdvancesTheEpochAndRefusesStaleRemembers) {
    auto r = router();
    auto a = InferenceTarget::local(1), b = InferenceTarget::local(2);
    const auto before = r.cache_lease_epoch();
    EXPECT_FALSE(r.forget_cache_lease("m", 1));  // nothing there, epoch still moves
    EXPECT_EQ(r.cache_lease_epoch(), before + 1);
    EXPECT_FALSE(r.remember_cache_lease_if_epoch("x", 5, a, before, t0));
    EXPECT_FALSE(r.lookup_cache_lease("x", 5, {a}, t0).has_value());

    auto e = r.cache_lease_epoch();
    ASSERT_TRUE(r.remember_cache_lease_if_epoch("m", 1, a, e, t0));
    ASSERT_TRUE(r.remember_cache_lease_if_epoch("m", 2, a, e, t0));
    ASSERT_TRUE(r.remember_cache_lease_if_epoch("m", 3, b, e, t0));
    EXPECT_TRUE(r.forget_cache_lease("m", 3));
    EXPECT_EQ(r.forget_cache_leases_for_target(a), 2u);
    EXPECT_EQ(r.cache_lease_epoch(), e + 2);
    EXPECT_FALSE(r.lookup_cache_lease("m", 1, {a, b}, t0).has_value());
}

TEST(CacheLease, EvictsTheLeastRecentlyUsedBeyondCapacity) {
    auto r = router();
    auto a = InferenceTarget::local(1);
    auto e = r.cache_lease_epoch();
    for (std::uint64_t i = 0; i < 1024; ++i)
        ASSERT_TRUE(r.remember_cache_lease_if_epoch("m", i, a, e, t0));
    // Using key 0 makes key 1 the oldest.
    EXPECT_TRUE(r.lookup_cache_lease("m", 0, {a}, t0).has_value());
    ASSERT_TRUE(r.remember_cache_lease_if_epoch("m", 5000, a, e, t0));
    EXPECT_TRUE(r.lookup_cache_lease("m", 0, {a}, t0).has_value());
    EXPECT_FALSE(r.lookup_cache_lease("m", 1, {a}, t0).has_value());
    EXPECT_TRUE(r.lookup_cache_lease("m", 5000, {a}, t0).has_value());
}

TEST(AutoModel, StaysWhileUsedAndExpiresWhenIdle) {
    auto r = router();
    r.remember_auto_model(7, "model-a", t0);
    EXPECT_EQ(r.lookup_auto_model(7, t0 + 19min), "model-a");
    EXPECT_EQ(r.lookup_auto_model(7, t0 + 38min), "model-a");  // each use refreshes it
    EXPECT_EQ(r.lookup_auto_model(7, t0 + 38min + 1200s), "model-a");
    EXPECT_FALSE(r.lookup_auto_model(7, t0 + 38min + 2400s + 1ms).has_value());
    r.remember_auto_model(8, "b", t0);
    r.forget_auto_model(8);
    EXPECT_FALSE(r.lookup_auto_model(8, t0).has_value());
}

TEST(AutoModel, EvictsTheOldestBeyondCapacityAndHonoursStickySetting) {
    auto r = router();
    for (std::uint64_t k = 0; k < 1025; ++k)
        r.remember_auto_model(k, "m" + std::to_string(k), t0);
    EXPECT_FALSE(r.lookup_auto_model(0, t0).has_value());
    EXPECT_EQ(r.lookup_auto_model(1, t0), "m1");
    EXPECT_EQ(r.lookup_auto_model(1024, t0), "m1024");

    auto off = router(false);
    off.remember_auto_model(1, "x", t0);
    EXPECT_FALSE(off.lookup_auto_model(1, t0).has_value());
}

TEST(HostRouter, ForNodeRegistersItsTrackerOnce) {
    ha::NodeRoutingState node;
    auto first = ha::AffinityRouter::for_node(node);
    ASSERT_TRUE(node.target_health.has_value());
    EXPECT_TRUE(node.target_health->same_tracker(first.target_health()));
    auto second = ha::AffinityRouter::for_node(node);
    EXPECT_FALSE(node.target_health->same_tracker(second.target_health()));
    EXPECT_TRUE(node.target_health->same_tracker(first.target_health()));
}

TEST(HostRouter, RemotePlanDropsCoolingPeersAndKeepsAffinityOrderOtherwise) {
    th::TargetHealth health;
    ha::AffinityRouter r(health, ra::AffinityRouter::with_config(true, true));
    std::vector<EndpointId> peers = {peer(1), peer(2), peer(3)};
    auto body =
        json::parse(R"({"user":"alice","messages":[{"role":"user","content":"hi"}]})").value();
    auto plan = ha::prepare_remote_targets_for_request("m", peers, &body, r);
    ASSERT_EQ(plan.targets.size(), 3u);
    const auto start = ra::fnv("alice") % 3;
    EXPECT_EQ(plan.targets[0], InferenceTarget::remote(peers[start]));
    EXPECT_TRUE(plan.affinity_used);
    EXPECT_EQ(plan.prefix_key, ha::cache_prefix_hash(body));

    health.record_failure("m", plan.targets[0]);
    auto cooled = ha::prepare_remote_targets_for_request("m", peers, &body, r);
    ASSERT_EQ(cooled.targets.size(), 2u);
    EXPECT_EQ(cooled.targets[0], plan.targets[1]);
    EXPECT_EQ(r.stats_snapshot().target_reputation.routes_penalized, 1u);
    EXPECT_EQ(r.stats_snapshot().stats.session_routes, 2u);
}

TEST(NodeCache, LocalHitsAndPeerAdvertsChooseTheCheapestTarget) {
    ha::NodeRoutingState node;
    const std::string model = "m";
    const std::uint64_t prefix = 77;
    auto local = InferenceTarget::local(8000);
    auto remote = InferenceTarget::remote(peer(9));
    const std::uint64_t now_ms = 1'700'000'000'000;

    // No evidence at all: nothing chosen.
    EXPECT_FALSE(ha::select_cache_target(node, model, prefix, {local}, now_ms).has_value());
    EXPECT_FALSE(ha::select_cache_target(node, model, prefix, {}, now_ms).has_value());

    ha::record_local_cache_hit_with_cost(node, model, prefix, 300, 100, {100, 0, 20000});
    auto chosen = ha::select_cache_target(node, model, prefix, {remote, local}, now_ms);
    EXPECT_EQ(chosen, local);

    // A peer advertising a cheaper restore of the same prefix wins.
    ci::CacheInventory peer_inv;
    peer_inv.observe_prefill_cost(model, 100);
    peer_inv.record_l1_hit_with_cost(model, prefix, 300, 100, 1000, 0);
    std::array<std::uint8_t, 32> salt{};
    salt.fill(3);
    {
        std::unique_lock lock(node.peers_mutex);
        node.peer_adverts[peer(9)] = peer_inv.advertisement(salt, now_ms);
    }
    EXPECT_EQ(ha::select_cache_target(node, model, prefix, {local, remote}, now_ms), remote);
    // An advert older than its lifetime no longer counts.
    EXPECT_EQ(ha::select_cache_target(node, model, prefix, {local, remote}, now_ms + 121000),
              local);

    EXPECT_TRUE(ha::invalidate_local_cache_evidence(node, model, prefix));
    EXPECT_FALSE(ha::invalidate_local_cache_evidence(node, model, prefix));
    ha::observe_local_prefill_cost(node, model, std::nullopt);
    ha::observe_local_prefill_cost(node, model, 300);
    std::lock_guard lock(node.inventory_mutex);
    EXPECT_EQ(node.inventory.prefill_cost(model), 150u);  // (3 * 100 + 300) / 4
}

TEST(HostRouter, SnapshotCarriesConfigurationCountersAndReservations) {
    auto r = ha::AffinityRouter(th::TargetHealth(), ra::AffinityRouter::with_config(false, true));
    auto s = r.stats_snapshot();
    EXPECT_FALSE(s.prefix_enabled);
    EXPECT_TRUE(s.sticky_enabled);
    EXPECT_EQ(s.reservation_active, 0u);
    EXPECT_EQ(r.reservations().active(), 0u);
}

}  // namespace
