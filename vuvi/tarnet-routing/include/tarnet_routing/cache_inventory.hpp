#pragma once
// Evidence of warm prompt prefixes in this node's serving backends, and the salted adverts
// through which peers can test for a prefix without learning the prompt.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tarnet_routing/targets.hpp"

namespace tarnet_routing::cache_inventory {

using Clock = std::chrono::steady_clock;

// First-level (in-memory) cache tier; the wire numbers tiers one higher.
inline constexpr std::uint8_t kTierL1 = 0;
inline constexpr std::size_t kCapacity = 128;
inline constexpr std::chrono::seconds kTtl{120};

struct CacheKey {
    std::string model;
    std::uint64_t prefix_hash = 0;
    auto operator<=>(const CacheKey&) const = default;
};

struct Observation {
    Clock::time_point observed_at;
    std::uint64_t restore_micros = 0;
    std::uint64_t queue_delay_micros = 0;
    std::uint64_t prefill_micros_per_token = 0;
    std::uint64_t sequence = 0;
    std::uint32_t matched_tokens = 0;
    std::uint32_t suffix_prefill_tokens = 0;
    std::uint8_t tier = kTierL1;
};

struct CacheAffinityEntry {
    std::string model_name;
    std::array<std::uint8_t, 16> prefix_digest{};
    std::uint32_t matched_tokens = 0;
    std::uint32_t suffix_prefill_tokens = 0;
    std::uint8_t tier = kTierL1;
    std::uint64_t restore_micros = 0;
    std::uint64_t queue_delay_micros = 0;
    std::uint64_t prefill_micros_per_token = 0;
    friend bool operator==(const CacheAffinityEntry&, const CacheAffinityEntry&) = default;
};

struct CacheAffinityAdvertisement {
    std::vector<CacheAffinityEntry> entries;  // newest first
    std::array<std::uint8_t, 32> salt{};
    std::uint64_t epoch = 0;
    std::uint64_t generated_at_unix_ms = 0;
    std::uint32_t ttl_ms = 0;

    std::optional<CacheAffinityEntry> probe(const std::string& model, std::uint64_t prefix_hash,
                                            std::uint64_t now_unix_ms) const;
    bool has_same_cache_state(const CacheAffinityAdvertisement& other) const;
};

// Not thread-safe: the node keeps one behind a mutex and locks it around each call.
class CacheInventory {
  public:
    void record_l1_hit_with_cost(const std::string& model, std::uint64_t prefix_hash,
                                 std::uint32_t matched_tokens, std::uint32_t suffix_prefill_tokens,
                                 std::uint64_t restore_micros, std::uint64_t queue_delay_micros,
                                 Clock::time_point now = Clock::now());
    void observe_prefill_cost(const std::string& model, std::uint64_t micros_per_token);
    bool invalidate(const std::string& model, std::uint64_t prefix_hash);
    std::optional<CacheAffinityEntry> probe_local(const std::string& model,
                                                  std::uint64_t prefix_hash,
                                                  Clock::time_point now = Clock::now());
    CacheAffinityAdvertisement advertisement(const std::array<std::uint8_t, 32>& salt,
                                             std::uint64_t now_unix_ms,
                                             Clock::time_point now = Clock::now());

    std::uint64_t epoch() const { return epoch_; }
    std::size_t size() const { return observations_.size(); }
    std::optional<std::uint64_t> prefill_cost(const std::string& model) const;

  private:
    void prune(Clock::time_point now);
    std::uint64_t take_sequence();

    std::map<CacheKey, Observation> observations_;
    std::map<std::string, std::uint64_t> prefill_costs_;
    std::map<std::uint64_t, CacheKey> recency_;
    std::uint64_t epoch_ = 0;
    std::uint64_t next_sequence_ = 0;

    friend struct CacheInventoryTestAccess;
};

// The 32-byte salt for the five-minute window that holds `now_unix_ms`.
std::array<std::uint8_t, 32> rotating_salt(const std::array<std::uint8_t, 32>& node_material,
                                           std::uint64_t now_unix_ms);

// Salted digest of (model, prefix hash) as carried in adverts.
std::array<std::uint8_t, 16> prefix_digest(const std::array<std::uint8_t, 32>& salt,
                                           const std::string& model, std::uint64_t prefix_hash);

}  // namespace tarnet_routing::cache_inventory

namespace tarnet_routing::cache_aware {

struct TargetCacheEvidence {
    cache_inventory::CacheAffinityEntry entry;
    InferenceTarget target;
};

struct CacheTargetChoice {
    InferenceTarget target;
    cache_inventory::CacheAffinityEntry entry;
    std::uint64_t estimated_micros = 0;
};

// The target with the lowest estimated time to first token among those whose evidence beats
// a full prefill.
std::optional<CacheTargetChoice> select_cache_target(
    const std::vector<InferenceTarget>& targets, const std::vector<TargetCacheEvidence>& evidence,
    std::uint64_t default_prefill_micros_per_token, std::uint32_t min_matched_tokens);

}  // namespace tarnet_routing::cache_aware
