// The worker's queue of cache-aware runtime operations: refreshed affinities, the shared
// cache-aware ordering, and statistics about the cache match of the operation handed out.
#pragma once

#include <corvel_serving/frontend/iteration_scheduler/types.hpp>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace corvel_serving::frontend::iteration_scheduler {

struct CacheOperationStats {
    uint64_t matched_tokens = 0;
    uint64_t saved_cost = 0;
    uint64_t age_turns = 0;
    uint64_t stage_hits = 0;
    uint64_t epoch = 0;
    bool urgent = false;
    bool stale = false;
};

// The payload of the CacheRuntimeOperation command.
struct CacheRuntimeOperationCommand {
    RuntimeOperation operation;
    SharedTokens prefix_tokens;
    AffinityProvider affinity_provider;
    uint64_t priority = 0;
    uint8_t cache_mode = 0;
};

struct CacheAwareRuntimeOperation {
    CacheAffinity affinity;
    RuntimeOperation operation;
    SharedTokens prefix_tokens;
    uint64_t priority = 0;
    uint64_t submitted = 0;
    uint64_t sequence = 0;
    AffinityProvider affinity_provider;
    bool affinity_known = false;
    bool affinity_changed = false;
    uint8_t cache_mode = 0;
    bool urgent() const { return cache_mode >= 2; }
};

class CacheRuntimeQueue {
  public:
    CacheRuntimeQueue(uint64_t cache_aging_weight, bool cache_aware_ordering)
        : cache_aging_weight_(cache_aging_weight), cache_aware_ordering_(cache_aware_ordering) {}

    void push(CacheRuntimeOperationCommand command);
    std::optional<std::pair<CacheAwareRuntimeOperation, CacheOperationStats>> pop_next();
    void reorder_if_dirty();
    // Drops every queued operation unrun (their callers see the reply channel close).
    void clear();
    void advance_tick();

    bool empty() const { return operations_.empty(); }
    size_t size() const { return operations_.size(); }
    bool has_urgent() const;
    uint64_t tick() const { return tick_; }

  private:
    void refresh_affinities();
    std::vector<CacheAwareRuntimeOperation> operations_;  // best last
    uint64_t tick_ = 0;
    uint64_t next_sequence_ = 0;
    uint64_t cache_aging_weight_;
    bool dirty_ = false;
    bool cache_aware_ordering_;
};

}  // namespace corvel_serving::frontend::iteration_scheduler
