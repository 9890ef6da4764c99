#pragma once
// Keeps requests that share a client session or a prompt prefix on one target, so that the
// target's prefix cache is reused. Stateless placement: a key always maps to one position in
// the candidate list.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "tarnet_routing/targets.hpp"

namespace tarnet_routing::affinity {

struct AffinityConfig {
    bool prefix_enabled = true;
    bool sticky_enabled = true;
};

struct AffinityStats {
    std::uint64_t prefix_entries = 0;
    std::uint64_t prefix_lookups = 0;
    std::uint64_t prefix_hits = 0;
    std::uint64_t prefix_misses = 0;
    std::uint64_t prefix_stale = 0;
    std::uint64_t prefix_routes = 0;
    std::uint64_t sticky_routes = 0;
    std::uint64_t session_routes = 0;
    std::uint64_t learned = 0;
    std::uint64_t evicted = 0;
    friend bool operator==(const AffinityStats&, const AffinityStats&) = default;
};

// Peer reputation counters of the target-health tracker, as reported with the stats.
struct TargetReputationCounts {
    std::uint64_t penalized_targets = 0;
    std::uint64_t routes_penalized = 0;
};

// What the management API reports under "routing_affinity".
struct AffinityStatsSnapshot {
    bool prefix_enabled = false;
    bool sticky_enabled = false;
    AffinityStats stats;
    TargetReputationCounts target_reputation;
    std::uint64_t reservation_active = 0;

    support::json::Value to_json() const;
};

class AffinityRouter {
  public:
    // Prefix affinity unless TARNET_DISABLE_PREFIX_AFFINITY is set; sticky routing unless
    // TARNET_DISABLE_STICKY_ROUTING is set (any value counts, the empty one too).
    static AffinityRouter from_env();
    static AffinityRouter with_config(bool prefix_enabled, bool sticky_enabled);

    const AffinityConfig& config() const { return *config_; }
    AffinityStats stats_snapshot() const;

    void record_cache_probe(bool hit) const;
    void record_sticky_route() const;
    void record_session_route() const;

  private:
    explicit AffinityRouter(AffinityConfig cfg);
    struct Shared {
        std::mutex mutex;
        AffinityStats stats;
    };
    std::shared_ptr<const AffinityConfig> config_;
    std::shared_ptr<Shared> shared_;
};

struct RoutingKeys {
    std::optional<std::uint64_t> session_key;
    std::optional<std::uint64_t> prefix_key;
    std::optional<std::uint64_t> sticky_key;
    friend bool operator==(const RoutingKeys&, const RoutingKeys&) = default;
};

struct ModelRouteChoice {
    std::optional<std::uint64_t> prefix_key;
    InferenceTarget target;
    std::optional<InferenceTarget> cache_target;
    bool affinity_used = false;
};

struct RemoteTargetPlan {
    std::optional<std::uint64_t> prefix_key;
    std::vector<InferenceTarget> targets;
    std::optional<InferenceTarget> cache_target;
    bool affinity_used = false;
};

// 64-bit FNV-1a and the h*31+x mix.
std::uint64_t fnv(std::string_view bytes);
std::uint64_t mix(std::uint64_t h, std::uint64_t x);
std::uint64_t hash_json_value(std::uint64_t seed, const support::json::Value& value);

// The ingress's hint keys.
inline const std::vector<std::string> kPrefixHintKeys = {"prompt_cache_key"};
inline const std::vector<std::string> kSessionHintKeys = {"user", "session_id"};

RoutingKeys routing_keys(const support::json::Value* body,
                         const std::vector<std::string>& prefix_hint_keys,
                         const std::vector<std::string>& session_hint_keys,
                         bool include_first_user);

std::optional<std::string> extract_session_hint_from_body(const support::json::Value& body,
                                                          const std::vector<std::string>& keys);
std::optional<std::uint64_t> scaffold_prefix_hash_from_body(const support::json::Value& body,
                                                            bool include_first_user);
std::optional<std::uint64_t> first_user_hash_from_body(const support::json::Value& body);
std::optional<std::string> message_text(const support::json::Value& message);

// TARNET_PREFIX_ONLY is "1" or "true" in any case; read at every call.
bool prefix_only_enabled();

ModelRouteChoice select_model_target_from_keys(const ModelTargets& targets,
                                               const std::vector<InferenceTarget>& candidates,
                                               const RoutingKeys& keys,
                                               const AffinityRouter& router,
                                               const std::optional<InferenceTarget>& cached);

RemoteTargetPlan prepare_remote_targets_from_keys(const std::vector<EndpointId>& peers,
                                                  const RoutingKeys& keys,
                                                  const AffinityRouter& router,
                                                  const std::optional<InferenceTarget>& cached);

}  // namespace tarnet_routing::affinity
