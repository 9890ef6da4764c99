// Cache-aware ordering of queued work: requests whose prompts share long token prefixes run
// close together so their cached prefixes are reused, while older requests and requests with a
// known cache match are not starved ("weighted_lpm_aging_dfs_waiting_prefix"). Pure functions;
// the engine's waiting queue, the admission queue and the cache runtime queue all use them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvel_scheduler::cache_policy {

// One place where part of a request's prompt is already cached.
struct CacheAffinityMatch {
    uint64_t matched_tokens = 0;
    uint64_t per_token_cost = 0;
    uint64_t restore_cost = 0;
    uint64_t origin = 0;  // a value of the builder's cache, carried along
    uint32_t stage_index = 0;
    friend bool operator==(const CacheAffinityMatch&, const CacheAffinityMatch&) = default;
};

// What is known about a request's cached prefixes; empty when nothing is.
struct CacheAffinity {
    std::vector<CacheAffinityMatch> matches;

    static CacheAffinity from_stage(CacheAffinityMatch match);
    // Sum of the matches' matched tokens.
    uint64_t matched_tokens() const;
    // Sum over matches of matched tokens × per-token cost − restore cost.
    uint64_t estimated_saved_cost() const;
    friend bool operator==(const CacheAffinity&, const CacheAffinity&) = default;
};

// A queued item as the ordering sees it; `index` is what the ordering hands back.
struct CacheAwareCandidate {
    const CacheAffinity* affinity = nullptr;
    std::span<const int32_t> tokens;
    uint64_t index = 0;
    uint64_t priority = 0;
    uint64_t submitted = 0;
    uint64_t arrival = 0;
};

// Saved cost plus age × weight.
uint64_t effective_score(const CacheAwareCandidate& c, uint64_t now, uint64_t weight);
// Saved cost plus the age rounded up to a multiple of 4 ticks, × max(weight, 1).
uint64_t grouping_score(const CacheAwareCandidate& c, uint64_t now, uint64_t weight);

// Appends `group` (positions into `candidates`) to `output` in prefix depth-first order.
void append_dfs_weight_order(std::span<const CacheAwareCandidate> candidates,
                             std::vector<size_t> group, uint64_t depth,
                             std::optional<std::span<const int32_t>> anchor,
                             std::vector<size_t>& output);

// The candidates' `index` values, best first.
std::vector<uint64_t> order_cache_aware_candidates_with_anchor(
    std::span<const CacheAwareCandidate> candidates, uint64_t now, uint64_t aging_weight,
    bool grouping, std::optional<std::span<const int32_t>> anchor);

// Whether `order` names every position below `n` exactly once (the callers apply an order
// only then).
bool is_permutation_of(std::span<const uint64_t> order, size_t n);

}  // namespace corvel_scheduler::cache_policy
