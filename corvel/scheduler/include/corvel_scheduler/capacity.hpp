// Capacity planning of one memory component: which cache entries to evict, in which order, to
// make room for a request. Pure functions; the KV cache integration calls them for resident
// prefixes.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <vector>

namespace corvel_scheduler::capacity {

struct EvictableCacheEntry {
    std::string key;     // how the caller finds the entry again
    uint64_t size = 0;   // units freed by evicting it
    uint64_t value = 0;  // worth of keeping it
    uint64_t tie_break = 0;
};

struct ComponentCapacitySnapshot {
    std::string component;
    std::vector<EvictableCacheEntry> entries;
    uint64_t capacity = 0;
    uint64_t used = 0;  // in use and not evictable
    uint64_t reserved = 0;
};

struct CapacityRequest {
    uint64_t required = 0;
    uint64_t min_free = 0;
    uint64_t target_free = 0;
};

struct CapacityPlan {
    std::string component;
    std::vector<std::string> evictions;  // keys in eviction order
    uint64_t must_free = 0;
    uint64_t freed = 0;
    uint64_t evicted_value = 0;
    uint64_t free_after = 0;
    uint64_t shortfall = 0;
    bool feasible = false;
};

// Ascending means evicted earlier: lower value density first, then tie-break, value and key.
std::strong_ordering compare_eviction_value(const EvictableCacheEntry& a,
                                            const EvictableCacheEntry& b);
// Stable sort by compare_eviction_value; the first entry is evicted first.
void rank_eviction_candidates(std::vector<EvictableCacheEntry>& entries);
CapacityPlan plan_component_capacity(const ComponentCapacitySnapshot& snapshot,
                                     const CapacityRequest& request);

}  // namespace corvel_scheduler::capacity
