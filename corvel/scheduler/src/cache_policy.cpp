#include <corvel_scheduler/cache_policy.hpp>
#include <corvel_scheduler/saturating.hpp>

#include <algorithm>
#include <map>

namespace corvel_scheduler::cache_policy {

namespace sat = saturating;

CacheAffinity CacheAffinity::from_stage(CacheAffinityMatch match) {
    CacheAffinity a;
    a.matches.push_back(match);
    return a;
}

uint64_t CacheAffinity::matched_tokens() const {
    uint64_t total = 0;
    for (const auto& m : matches)
        total = sat::add(total, m.matched_tokens);
    return total;
}

uint64_t CacheAffinity::estimated_saved_cost() const {
    uint64_t total = 0;
    for (const auto& m : matches)
        total =
            sat::add(total, sat::sub(sat::mul(m.matched_tokens, m.per_token_cost), m.restore_cost));
    return total;
}

namespace {
uint64_t saved_cost(const CacheAwareCandidate& c) {
    return c.affinity != nullptr ? c.affinity->estimated_saved_cost() : 0;
}
}  // namespace

uint64_t effective_score(const CacheAwareCandidate& c, uint64_t now, uint64_t weight) {
    return sat::add(saved_cost(c), sat::mul(sat::sub(now, c.submitted), weight));
}

uint64_t grouping_score(const CacheAwareCandidate& c, uint64_t now, uint64_t weight) {
    const uint64_t age = sat::sub(now, c.submitted);
    const uint64_t windows = age / 4 + (age % 4 != 0 ? 1 : 0);
    return sat::add(saved_cost(c), sat::mul(windows, sat::mul(std::max<uint64_t>(weight, 1), 4)));
}

void append_dfs_weight_order(std::span<const CacheAwareCandidate> candidates,
                             std::vector<size_t> group, uint64_t depth,
                             std::optional<std::span<const int32_t>> anchor,
                             std::vector<size_t>& output) {
    if (group.size() <= 1) {
        output.insert(output.end(), group.begin(), group.end());
        return;
    }
    const auto& first = candidates[group.front()].tokens;
    size_t min_len = first.size();
    for (size_t g : group)
        min_len = std::min(min_len, candidates[g].tokens.size());
    // Skip the prefix every member shares in one pass.
    while (depth < min_len) {
        const int32_t t = first[depth];
        bool same = true;
        for (size_t g : group)
            same = same && candidates[g].tokens[depth] == t;
        if (!same) break;
        ++depth;
    }
    struct Bucket {
        int32_t token = 0;
        std::vector<size_t> members;
        uint64_t min_arrival = 0;
    };
    std::vector<size_t> terminal;
    std::map<int32_t, size_t> by_token;
    std::vector<Bucket> buckets;
    for (size_t g : group) {
        const auto& tokens = candidates[g].tokens;
        if (tokens.size() <= depth) {
            terminal.push_back(g);
            continue;
        }
        const int32_t t = tokens[depth];
        auto [it, fresh] = by_token.try_emplace(t, buckets.size());
        if (fresh) buckets.push_back({t, {}, candidates[g].arrival});
        auto& b = buckets[it->second];
        b.members.push_back(g);
        b.min_arrival = std::min(b.min_arrival, candidates[g].arrival);
    }
    // Buckets start in ascending token order, then the ranking rules apply.
    std::stable_sort(buckets.begin(), buckets.end(),
                     [](const Bucket& a, const Bucket& b) { return a.token < b.token; });
    const bool anchored = anchor.has_value() && anchor->size() > depth;
    const int32_t anchor_token = anchored ? (*anchor)[depth] : 0;
    std::stable_sort(buckets.begin(), buckets.end(), [&](const Bucket& a, const Bucket& b) {
        if (anchored) {
            const bool am = a.token == anchor_token, bm = b.token == anchor_token;
            if (am != bm) return am;
        }
        if (a.members.size() != b.members.size()) return a.members.size() > b.members.size();
        if (a.min_arrival != b.min_arrival) return a.min_arrival < b.min_arrival;
        return a.token < b.token;
    });
    for (auto& b : buckets)
        append_dfs_weight_order(candidates, std::move(b.members), depth + 1, anchor, output);
    std::stable_sort(terminal.begin(), terminal.end(), [&](size_t a, size_t b) {
        return candidates[a].arrival < candidates[b].arrival;
    });
    output.insert(output.end(), terminal.begin(), terminal.end());
}

std::vector<uint64_t> order_cache_aware_candidates_with_anchor(
    std::span<const CacheAwareCandidate> candidates, uint64_t now, uint64_t aging_weight,
    bool grouping, std::optional<std::span<const int32_t>> anchor) {
    const size_t n = candidates.size();
    if (n == 0) return {};
    std::vector<size_t> dfs_rank(n, 0);
    if (grouping) {
        std::vector<size_t> all(n), order;
        for (size_t i = 0; i < n; ++i)
            all[i] = i;
        order.reserve(n);
        append_dfs_weight_order(candidates, std::move(all), 0, anchor, order);
        for (size_t place = 0; place < order.size(); ++place)
            dfs_rank[order[place]] = place;
    }
    std::vector<size_t> positions(n);
    for (size_t i = 0; i < n; ++i)
        positions[i] = i;
    auto identical = [&](size_t a, size_t b) {
        const auto& ta = candidates[a].tokens;
        const auto& tb = candidates[b].tokens;
        return ta.size() == tb.size() && std::equal(ta.begin(), ta.end(), tb.begin());
    };
    saturating::robust_stable_sort(positions, [&](size_t a, size_t b) {
        const auto& ca = candidates[a];
        const auto& cb = candidates[b];
        if (ca.priority != cb.priority) return ca.priority > cb.priority;
        const uint64_t sa = grouping ? grouping_score(ca, now, aging_weight)
                                     : effective_score(ca, now, aging_weight);
        const uint64_t sb = grouping ? grouping_score(cb, now, aging_weight)
                                     : effective_score(cb, now, aging_weight);
        if (sa != sb) return sa > sb;
        if (grouping && !identical(a, b) && dfs_rank[a] != dfs_rank[b])
            return dfs_rank[a] < dfs_rank[b];
        const uint64_t ea = effective_score(ca, now, aging_weight);
        const uint64_t eb = effective_score(cb, now, aging_weight);
        if (ea != eb) return ea > eb;
        return ca.arrival < cb.arrival;
    });
    std::vector<uint64_t> out;
    out.reserve(n);
    for (size_t p : positions)
        out.push_back(candidates[p].index);
    return out;
}

bool is_permutation_of(std::span<const uint64_t> order, size_t n) {
    if (order.size() != n) return false;
    std::vector<bool> seen(n, false);
    for (uint64_t i : order) {
        if (i >= n || seen[i]) return false;
        seen[i] = true;
    }
    return true;
}

}  // namespace corvel_scheduler::cache_policy
