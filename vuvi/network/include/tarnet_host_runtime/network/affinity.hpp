#pragma once
// Short-lived routing memory of the ingress: which model an automatic choice picked for a
// client, and which target last served a model and prompt prefix (a cache lease).

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "tarnet_host_runtime/network/target_health.hpp"
#include "tarnet_routing/affinity.hpp"
#include "tarnet_routing/cache_inventory.hpp"
#include "tarnet_routing/targets.hpp"

namespace tarnet_host_runtime::network::affinity {

using Clock = std::chrono::steady_clock;
using tarnet_routing::EndpointId;
using tarnet_routing::InferenceTarget;

inline constexpr std::chrono::seconds kAutoModelIdle{1200};
inline constexpr std::size_t kAutoModelCapacity = 1024;
inline constexpr std::chrono::seconds kCacheLeaseTtl{2};
inline constexpr std::size_t kCacheLeaseCapacity = 1024;

// Reservations belong to the ingress; here only the table and its size.
class RoutingReservations {
  public:
    std::size_t active() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }
    std::mutex& mutex() const { return mutex_; }
    std::map<std::string, std::uint64_t>& entries() { return entries_; }

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::uint64_t> entries_;
};

// The parts of a node that the routing operations below read and feed.
struct NodeRoutingState {
    std::mutex inventory_mutex;
    tarnet_routing::cache_inventory::CacheInventory inventory;
    std::shared_mutex peers_mutex;
    std::map<EndpointId, tarnet_routing::cache_inventory::CacheAffinityAdvertisement> peer_adverts;
    std::mutex health_mutex;
    std::optional<target_health::TargetHealth> target_health;
};

class AffinityRouter {
  public:
    // Default tracker, empty state, prefix affinity configured from the environment.
    AffinityRouter();
    AffinityRouter(target_health::TargetHealth health,
                   tarnet_routing::affinity::AffinityRouter router);
    // As the default, and registers the tracker as the node's when the node has none yet.
    static AffinityRouter for_node(NodeRoutingState& node);

    const target_health::TargetHealth& target_health() const { return health_; }
    const tarnet_routing::affinity::AffinityRouter& prefix_router() const { return router_; }
    const RoutingReservations& reservations() const { return *reservations_; }

    std::uint64_t cache_lease_epoch() const;

    std::optional<std::string> lookup_auto_model(std::uint64_t key,
                                                 Clock::time_point now = Clock::now()) const;
    void remember_auto_model(std::uint64_t key, const std::string& model,
                             Clock::time_point now = Clock::now()) const;
    void forget_auto_model(std::uint64_t key) const;

    std::optional<InferenceTarget> lookup_cache_lease(
        const std::string& model, std::uint64_t prefix_hash,
        const std::vector<InferenceTarget>& candidates, Clock::time_point now = Clock::now()) const;
    bool remember_cache_lease_if_epoch(const std::string& model, std::uint64_t prefix_hash,
                                       const InferenceTarget& target, std::uint64_t expected_epoch,
                                       Clock::time_point now = Clock::now()) const;
    bool forget_cache_lease(const std::string& model, std::uint64_t prefix_hash) const;
    std::size_t forget_cache_leases_for_target(const InferenceTarget& target) const;

    // The management API's "routing_affinity" snapshot.
    tarnet_routing::affinity::AffinityStatsSnapshot stats_snapshot() const;

  private:
    struct LeaseKey {
        std::string model;
        std::uint64_t prefix_hash = 0;
        auto operator<=>(const LeaseKey&) const = default;
    };
    struct AutoModelEntry {
        std::string model;
        Clock::time_point last_used;
        std::list<std::uint64_t>::iterator position;
    };
    struct LeaseEntry {
        Clock::time_point expires;
        InferenceTarget target;
        std::list<LeaseKey>::iterator position;
    };
    struct State {
        std::mutex mutex;
        std::map<std::uint64_t, AutoModelEntry> auto_models;
        std::list<std::uint64_t> auto_queue;  // oldest use first
        std::map<LeaseKey, LeaseEntry> leases;
        std::list<LeaseKey> lease_queue;  // oldest use first
        std::uint64_t cache_lease_epoch = 0;
    };
    static void prune_auto(State& s, Clock::time_point now);
    static void prune_leases(State& s, Clock::time_point now);

    target_health::TargetHealth health_;
    std::shared_ptr<State> state_;
    tarnet_routing::affinity::AffinityRouter router_;
    std::shared_ptr<RoutingReservations> reservations_;
};

// prefix_key of the request's routing keys with the ingress's hint keys.
std::optional<std::uint64_t> cache_prefix_hash(const support::json::Value& body);

tarnet_routing::affinity::RemoteTargetPlan prepare_remote_targets_for_request(
    const std::string& model, const std::vector<EndpointId>& peers,
    const support::json::Value* body, const AffinityRouter& router);

// Node-side operations over the node's cache inventory.
void observe_local_prefill_cost(NodeRoutingState& node, const std::string& model,
                                std::optional<std::uint64_t> micros_per_token);
bool invalidate_local_cache_evidence(NodeRoutingState& node, const std::string& model,
                                     std::uint64_t prefix_hash);

struct LocalCacheTiming {
    std::optional<std::uint64_t> prefill_micros_per_token;
    std::uint64_t queue_delay_micros = 0;
    std::uint64_t restore_micros = 0;
};
void record_local_cache_hit_with_cost(NodeRoutingState& node, const std::string& model,
                                      std::uint64_t prefix_hash, std::uint32_t matched_tokens,
                                      std::uint32_t suffix_prefill_tokens,
                                      const LocalCacheTiming& timing);

// The candidate with the best cache evidence (local inventory or the peer's latest advert).
std::optional<InferenceTarget> select_cache_target(NodeRoutingState& node, const std::string& model,
                                                   std::uint64_t prefix_hash,
                                                   const std::vector<InferenceTarget>& candidates,
                                                   std::uint64_t now_unix_ms);
std::optional<InferenceTarget> select_cache_target(NodeRoutingState& node, const std::string& model,
                                                   std::uint64_t prefix_hash,
                                                   const std::vector<InferenceTarget>& candidates);

}  // namespace tarnet_host_runtime::network::affinity
