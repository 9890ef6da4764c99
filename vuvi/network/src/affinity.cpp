#include "tarnet_host_runtime/network/affinity.hpp"

#include <algorithm>

namespace tarnet_host_runtime::network::affinity {

namespace ra = tarnet_routing::affinity;
namespace ci = tarnet_routing::cache_inventory;

AffinityRouter::AffinityRouter()
    : AffinityRouter(target_health::TargetHealth(), ra::AffinityRouter::from_env()) {}

AffinityRouter::AffinityRouter(target_health::TargetHealth health, ra::AffinityRouter router)
    : health_(std::move(health)),
      state_(std::make_shared<State>()),
      router_(std::move(router)),
      reservations_(std::make_shared<RoutingReservations>()) {}

AffinityRouter AffinityRouter::for_node(NodeRoutingState& node) {
    AffinityRouter r;
    std::lock_guard lock(node.health_mutex);
    if (!node.target_health) node.target_health = r.health_;
    return r;
}

std::uint64_t AffinityRouter::cache_lease_epoch() const {
    std::lock_guard lock(state_->mutex);
    return state_->cache_lease_epoch;
}

void AffinityRouter::prune_auto(State& s, Clock::time_point now) {
    while (!s.auto_queue.empty()) {
        std::uint64_t key = s.auto_queue.front();
        auto it = s.auto_models.find(key);
        if (it == s.auto_models.end()) {
            s.auto_queue.pop_front();
            continue;
        }
        if (now - it->second.last_used > kAutoModelIdle) {
            s.auto_queue.pop_front();
            s.auto_models.erase(it);
            continue;
        }
        break;
    }
    if (s.auto_models.empty()) s.auto_queue.clear();
}

std::optional<std::string> AffinityRouter::lookup_auto_model(std::uint64_t key,
                                                             Clock::time_point now) const {
    if (!router_.config().sticky_enabled) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    prune_auto(s, now);
    auto it = s.auto_models.find(key);
    if (it == s.auto_models.end()) return std::nullopt;
    s.auto_queue.splice(s.auto_queue.end(), s.auto_queue, it->second.position);
    it->second.last_used = now;
    return it->second.model;
}

void AffinityRouter::remember_auto_model(std::uint64_t key, const std::string& model,
                                         Clock::time_point now) const {
    if (!router_.config().sticky_enabled) return;
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    prune_auto(s, now);
    auto it = s.auto_models.find(key);
    if (it != s.auto_models.end()) {
        it->second.model = model;
        it->second.last_used = now;
        s.auto_queue.splice(s.auto_queue.end(), s.auto_queue, it->second.position);
    } else {
        s.auto_queue.push_back(key);
        s.auto_models.emplace(key, AutoModelEntry{model, now, std::prev(s.auto_queue.end())});
    }
    while (s.auto_models.size() > kAutoModelCapacity && !s.auto_queue.empty()) {
        std::uint64_t oldest = s.auto_queue.front();
        s.auto_queue.pop_front();
        s.auto_models.erase(oldest);
    }
}

void AffinityRouter::forget_auto_model(std::uint64_t key) const {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    auto it = s.auto_models.find(key);
    if (it == s.auto_models.end()) return;
    s.auto_queue.erase(it->second.position);
    s.auto_models.erase(it);
}

void AffinityRouter::prune_leases(State& s, Clock::time_point now) {
    for (auto it = s.leases.begin(); it != s.leases.end();) {
        if (it->second.expires <= now) {
            s.lease_queue.erase(it->second.position);
            it = s.leases.erase(it);
        } else {
            ++it;
        }
    }
}

std::optional<InferenceTarget> AffinityRouter::lookup_cache_lease(
    const std::string& model, std::uint64_t prefix_hash,
    const std::vector<InferenceTarget>& candidates, Clock::time_point now) const {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    prune_leases(s, now);
    auto it = s.leases.find(LeaseKey{model, prefix_hash});
    if (it == s.leases.end()) return std::nullopt;
    if (std::find(candidates.begin(), candidates.end(), it->second.target) == candidates.end())
        return std::nullopt;
    s.lease_queue.splice(s.lease_queue.end(), s.lease_queue, it->second.position);
    return it->second.target;
}

bool AffinityRouter::remember_cache_lease_if_epoch(const std::string& model,
                                                   std::uint64_t prefix_hash,
                                                   const InferenceTarget& target,
                                                   std::uint64_t expected_epoch,
                                                   Clock::time_point now) const {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    if (expected_epoch != s.cache_lease_epoch) return false;
    prune_leases(s, now);
    LeaseKey key{model, prefix_hash};
    auto it = s.leases.find(key);
    if (it != s.leases.end()) {
        it->second.expires = now + kCacheLeaseTtl;
        it->second.target = target;
        s.lease_queue.splice(s.lease_queue.end(), s.lease_queue, it->second.position);
    } else {
        s.lease_queue.push_back(key);
        s.leases.emplace(std::move(key),
                         LeaseEntry{now + kCacheLeaseTtl, target, std::prev(s.lease_queue.end())});
    }
    while (s.leases.size() > kCacheLeaseCapacity && !s.lease_queue.empty()) {
        LeaseKey oldest = s.lease_queue.front();
        s.lease_queue.pop_front();
        s.leases.erase(oldest);
    }
    return true;
}

bool AffinityRouter::forget_cache_lease(const std::string& model, std::uint64_t prefix_hash) const {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    ++s.cache_lease_epoch;
    auto it = s.leases.find(LeaseKey{model, prefix_hash});
    if (it == s.leases.end()) return false;
    s.lease_queue.erase(it->second.position);
    s.leases.erase(it);
    return true;
}

std::size_t AffinityRouter::forget_cache_leases_for_target(const InferenceTarget& target) const {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    ++s.cache_lease_epoch;
    std::size_t removed = 0;
    for (auto it = s.leases.begin(); it != s.leases.end();) {
        if (it->second.target == target) {
            s.lease_queue.erase(it->second.position);
            it = s.leases.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    return removed;
}

ra::AffinityStatsSnapshot AffinityRouter::stats_snapshot() const {
    ra::AffinityStatsSnapshot snap;
    snap.prefix_enabled = router_.config().prefix_enabled;
    snap.sticky_enabled = router_.config().sticky_enabled;
    snap.stats = router_.stats_snapshot();
    auto rep = health_.reputation_stats();
    snap.target_reputation = {rep.penalized_targets, rep.routes_penalized};
    snap.reservation_active = reservations_->active();
    return snap;
}

std::optional<std::uint64_t> cache_prefix_hash(const support::json::Value& body) {
    return ra::routing_keys(&body, ra::kPrefixHintKeys, ra::kSessionHintKeys, true).prefix_key;
}

ra::RemoteTargetPlan prepare_remote_targets_for_request(const std::string& model,
                                                        const std::vector<EndpointId>& peers,
                                                        const support::json::Value* body,
                                                        const AffinityRouter& router) {
    auto keys = ra::routing_keys(body, ra::kPrefixHintKeys, ra::kSessionHintKeys, true);
    auto plan =
        ra::prepare_remote_targets_from_keys(peers, keys, router.prefix_router(), std::nullopt);
    auto eligible = router.target_health().eligible_candidates_inner(model, plan.targets, true);
    if (eligible.size() != plan.targets.size()) plan.targets = std::move(eligible);
    return plan;
}

void observe_local_prefill_cost(NodeRoutingState& node, const std::string& model,
                                std::optional<std::uint64_t> micros_per_token) {
    if (!micros_per_token) return;
    std::lock_guard lock(node.inventory_mutex);
    node.inventory.observe_prefill_cost(model, *micros_per_token);
}

bool invalidate_local_cache_evidence(NodeRoutingState& node, const std::string& model,
                                     std::uint64_t prefix_hash) {
    std::lock_guard lock(node.inventory_mutex);
    return node.inventory.invalidate(model, prefix_hash);
}

void record_local_cache_hit_with_cost(NodeRoutingState& node, const std::string& model,
                                      std::uint64_t prefix_hash, std::uint32_t matched_tokens,
                                      std::uint32_t suffix_prefill_tokens,
                                      const LocalCacheTiming& timing) {
    std::lock_guard lock(node.inventory_mutex);
    if (timing.prefill_micros_per_token)
        node.inventory.observe_prefill_cost(model, *timing.prefill_micros_per_token);
    node.inventory.record_l1_hit_with_cost(model, prefix_hash, matched_tokens,
                                           suffix_prefill_tokens, timing.restore_micros,
                                           timing.queue_delay_micros);
}

std::optional<InferenceTarget> select_cache_target(NodeRoutingState& node, const std::string& model,
                                                   std::uint64_t prefix_hash,
                                                   const std::vector<InferenceTarget>& candidates,
                                                   std::uint64_t now_unix_ms) {
    std::optional<ci::CacheAffinityEntry> local;
    {
        std::lock_guard lock(node.inventory_mutex);
        local = node.inventory.probe_local(model, prefix_hash);
    }
    std::vector<tarnet_routing::cache_aware::TargetCacheEvidence> evidence;
    {
        std::shared_lock lock(node.peers_mutex);
        for (const auto& c : candidates) {
            std::optional<ci::CacheAffinityEntry> e;
            if (c.is_local()) {
                e = local;
            } else if (c.is_remote()) {
                auto it = node.peer_adverts.find(c.peer());
                if (it != node.peer_adverts.end())
                    e = it->second.probe(model, prefix_hash, now_unix_ms);
            }
            if (e) evidence.push_back({std::move(*e), c});
        }
    }
    if (candidates.empty()) return std::nullopt;
    std::vector<InferenceTarget> rotated = candidates;
    std::rotate(rotated.begin(),
                rotated.begin() + static_cast<std::ptrdiff_t>(prefix_hash % rotated.size()),
                rotated.end());
    auto choice = tarnet_routing::cache_aware::select_cache_target(rotated, evidence, 1000, 256);
    if (!choice) return std::nullopt;
    return choice->target;
}

std::optional<InferenceTarget> select_cache_target(NodeRoutingState& node, const std::string& model,
                                                   std::uint64_t prefix_hash,
                                                   const std::vector<InferenceTarget>& candidates) {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    std::uint64_t now_ms = 0;
    if (since.count() > 0)
        now_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
    return select_cache_target(node, model, prefix_hash, candidates, now_ms);
}

}  // namespace tarnet_host_runtime::network::affinity
