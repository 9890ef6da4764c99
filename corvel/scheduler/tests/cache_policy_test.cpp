#include <corvel_scheduler/cache_policy.hpp>
#include <corvel_scheduler/capacity.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace corvel_scheduler::cache_policy;
using namespace corvel_scheduler::capacity;

struct Item {
    std::vector<int32_t> tokens;
    uint64_t priority = 0;
    uint64_t submitted = 0;
    CacheAffinity affinity;
};

std::vector<uint64_t> order(const std::vector<Item>& items, uint64_t now, bool grouping,
                            std::optional<std::vector<int32_t>> anchor = std::nullopt,
                            uint64_t weight = 4096) {
    std::vector<CacheAwareCandidate> c;
    for (size_t i = 0; i < items.size(); ++i)
        c.push_back(
            {&items[i].affinity, items[i].tokens, i, items[i].priority, items[i].submitted, i});
    std::optional<std::span<const int32_t>> a;
    if (anchor) a = *anchor;
    return order_cache_aware_candidates_with_anchor(c, now, weight, grouping, a);
}

CacheAffinity matched(uint64_t tokens, uint64_t per_token = 1, uint64_t restore = 0) {
    return CacheAffinity::from_stage({tokens, per_token, restore, 0, 0});
}

TEST(CacheAwareOrdering, RanksByRulesInOrder) {
    struct Case {
        const char* name;
        std::vector<Item> items;
        uint64_t now;
        bool grouping;
        std::optional<std::vector<int32_t>> anchor;
        std::vector<uint64_t> expected;
    };
    const std::vector<Case> cases = {
        {"empty", {}, 0, true, std::nullopt, {}},
        {"priority, then age, then arrival without grouping",
         {{{1}, 0, 5, {}}, {{2}, 0, 3, {}}, {{3}, 1, 9, {}}, {{4}, 0, 3, {}}},
         10,
         false,
         std::nullopt,
         {2, 1, 3, 0}},
        {"a cache match outweighs age",
         {{{1}, 0, 0, {}}, {{2}, 0, 5, matched(100000)}},
         10,
         false,
         std::nullopt,
         {1, 0}},
        {"prefix groups: largest bucket first, terminal last",
         {{{1, 2, 3, 9}, 0, 0, {}},
          {{1, 2, 3, 9, 4}, 0, 0, {}},
          {{1, 2, 7}, 0, 0, {}},
          {{1, 2, 3, 9, 5}, 0, 0, {}}},
         0,
         true,
         std::nullopt,
         {1, 3, 0, 2}},
        {"the anchor's branch first",
         {{{1, 2, 3, 9}, 0, 0, {}},
          {{1, 2, 3, 9, 4}, 0, 0, {}},
          {{1, 2, 7}, 0, 0, {}},
          {{1, 2, 3, 9, 5}, 0, 0, {}}},
         0,
         true,
         std::vector<int32_t>{1, 2, 7},
         {2, 1, 3, 0}},
        {"identical prompts fall to effective score, then arrival",
         {{{5, 6}, 0, 4, {}}, {{5, 6}, 0, 3, {}}, {{5, 6}, 0, 3, {}}},
         4,
         true,
         std::nullopt,
         {1, 2, 0}},
        {"ages within one 4-tick window tie and group by prefix",
         {{{9, 1}, 0, 2, {}}, {{8, 1}, 0, 1, {}}, {{9, 2}, 0, 3, {}}},
         4,
         true,
         std::nullopt,
         {0, 2, 1}},
        {"an older window wins over prefix grouping",
         {{{9, 1}, 0, 4, {}}, {{8, 1}, 0, 0, {}}, {{9, 2}, 0, 4, {}}},
         8,
         true,
         std::nullopt,
         {1, 0, 2}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(order(c.items, c.now, c.grouping, c.anchor), c.expected) << c.name;
}

TEST(CacheAwareOrdering, ScoresSaturateAndRoundAgeUp) {
    Item item{{1}, 0, 0, matched(10, 3, 5)};
    CacheAwareCandidate c{&item.affinity, item.tokens, 0, 0, 0, 0};
    EXPECT_EQ(item.affinity.estimated_saved_cost(), 25u);
    EXPECT_EQ(grouping_score(c, 5, 4096), 25u + 8 * 4096);
    EXPECT_EQ(effective_score(c, 5, 4096), 25u + 5 * 4096);
    EXPECT_EQ(grouping_score(c, 4, 0), 25u + 4);  // weight 0 counts as 1
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    EXPECT_EQ(effective_score(c, max, max), max);
    CacheAffinity huge;
    huge.matches = {{max, max, 0, 1, 0}, {5, 1, 9, 7, 1}};
    EXPECT_EQ(huge.estimated_saved_cost(), max);
    EXPECT_EQ(huge.matched_tokens(), max);
    EXPECT_EQ(matched(3, 1, 10).estimated_saved_cost(), 0u);  // restore cost beyond the saving
}

TEST(CapacityPlanning, RanksEvictionsByValueDensity) {
    std::vector<EvictableCacheEntry> entries = {
        {"b", 1, 1, 0}, {"a", 10, 5, 0}, {"c", 2, 2, 1}, {"d", 2, 2, 0}, {"ab", 0, 0, 0}};
    rank_eviction_candidates(entries);
    std::vector<std::string> keys;
    for (const auto& e : entries)
        keys.push_back(e.key);
    // ab: density 0; a: 0.5; then the three of density 1 by tie-break, value, key.
    EXPECT_EQ(keys, (std::vector<std::string>{"ab", "a", "b", "d", "c"}));
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    EXPECT_TRUE(compare_eviction_value({"x", max, max - 1, 0}, {"y", max, max, 0}) < 0);
}

TEST(CapacityPlanning, PlansEvictionsFeasibilityAndShortfall) {
    struct Case {
        const char* name;
        ComponentCapacitySnapshot snapshot;
        CapacityRequest request;
        CapacityPlan expected;
    };
    const std::vector<EvictableCacheEntry> entries = {
        {"big", 10, 5, 0}, {"small", 1, 1, 0}, {"empty", 0, 0, 0}};
    const std::vector<Case> cases = {
        {"the single lowest-density entry of non-zero size",
         {"kv", entries, 11, 0, 0},
         {0, 0, 1},
         {"kv", {"big"}, 1, 10, 5, 10, 0, true}},
        {"nothing to free",
         {"kv", entries, 100, 0, 0},
         {5, 0, 10},
         {"kv", {}, 0, 0, 0, 84, 0, true}},
        {"over capacity already",
         {"kv", entries, 10, 8, 1},
         {3, 0, 0},
         {"kv", {}, 0, 0, 0, 0, 2, false}},
        {"min_free beyond capacity counts as the room left",
         {"kv", entries, 20, 2, 0},
         {0, 20, 0},
         {"kv", {"big", "small"}, 11, 11, 6, 18, 0, true}},
        {"entries run out before must_free: still feasible",
         {"kv", {{"only", 3, 1, 0}}, 10, 5, 0},
         {0, 5, 8},
         {"kv", {"only"}, 6, 3, 1, 5, 0, true}},
    };
    for (const auto& c : cases) {
        const auto p = plan_component_capacity(c.snapshot, c.request);
        EXPECT_EQ(p.component, c.expected.component) << c.name;
        EXPECT_EQ(p.evictions, c.expected.evictions) << c.name;
        EXPECT_EQ(p.must_free, c.expected.must_free) << c.name;
        EXPECT_EQ(p.freed, c.expected.freed) << c.name;
        EXPECT_EQ(p.evicted_value, c.expected.evicted_value) << c.name;
        EXPECT_EQ(p.free_after, c.expected.free_after) << c.name;
        EXPECT_EQ(p.shortfall, c.expected.shortfall) << c.name;
        EXPECT_EQ(p.feasible, c.expected.feasible) << c.name;
    }
}

}  // namespace
