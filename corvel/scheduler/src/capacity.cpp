#include <corvel_scheduler/capacity.hpp>
#include <corvel_scheduler/saturating.hpp>

#include <algorithm>

namespace corvel_scheduler::capacity {

namespace sat = saturating;

std::strong_ordering compare_eviction_value(const EvictableCacheEntry& a,
                                            const EvictableCacheEntry& b) {
    using Wide = unsigned __int128;
    const Wide da = static_cast<Wide>(a.value) * std::max<uint64_t>(b.size, 1);
    const Wide db = static_cast<Wide>(b.value) * std::max<uint64_t>(a.size, 1);
    if (da != db) return da < db ? std::strong_ordering::less : std::strong_ordering::greater;
    if (auto c = a.tie_break <=> b.tie_break; c != 0) return c;
    if (auto c = a.value <=> b.value; c != 0) return c;
    return a.key <=> b.key;
}

void rank_eviction_candidates(std::vector<EvictableCacheEntry>& entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return compare_eviction_value(a, b) < 0; });
}

CapacityPlan plan_component_capacity(const ComponentCapacitySnapshot& snapshot,
                                     const CapacityRequest& request) {
    CapacityPlan plan;
    plan.component = snapshot.component;
    const uint64_t cap = snapshot.capacity;
    const uint64_t base = sat::add(sat::add(snapshot.used, snapshot.reserved), request.required);
    const uint64_t room = sat::sub(cap, base);
    const uint64_t min_free = request.min_free < cap ? request.min_free : room;
    const uint64_t target_free = request.target_free < cap ? request.target_free : room;
    const uint64_t target = std::min(std::max(min_free, target_free), cap);
    if (sat::add(base, min_free) > cap) {
        plan.feasible = false;
        plan.free_after = room;
        plan.shortfall = sat::sub(sat::add(base, min_free), cap);
        return plan;
    }
    uint64_t total = base;
    for (const auto& e : snapshot.entries)
        total = sat::add(total, e.size);
    plan.must_free = sat::sub(sat::add(target, total), cap);
    auto ranked = snapshot.entries;
    rank_eviction_candidates(ranked);
    for (const auto& e : ranked) {
        if (plan.freed >= plan.must_free) break;
        if (e.size == 0) continue;
        plan.evictions.push_back(e.key);
        plan.freed = sat::add(plan.freed, e.size);
        plan.evicted_value = sat::add(plan.evicted_value, e.value);
    }
    plan.feasible = true;
    plan.shortfall = 0;
    plan.free_after = sat::sub(cap, sat::sub(total, plan.freed));
    return plan;
}

}  // namespace corvel_scheduler::capacity
