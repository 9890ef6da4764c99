#include <corvel_serving/frontend/iteration_scheduler/cache_queue.hpp>

#include <corvel_scheduler/saturating.hpp>

#include <algorithm>

namespace corvel_serving::frontend::iteration_scheduler {

namespace sat = corvel_scheduler::saturating;
namespace policy = corvel_scheduler::cache_policy;

void CacheRuntimeQueue::push(CacheRuntimeOperationCommand command) {
    CacheAwareRuntimeOperation op;
    op.operation = std::move(command.operation);
    op.prefix_tokens = std::move(command.prefix_tokens);
    op.priority = command.priority;
    op.submitted = tick_;
    op.sequence = next_sequence_;
    op.affinity_provider = std::move(command.affinity_provider);
    op.cache_mode = command.cache_mode;
    next_sequence_ = sat::add(next_sequence_, 1);
    operations_.push_back(std::move(op));
    dirty_ = true;
}

bool CacheRuntimeQueue::has_urgent() const {
    return std::any_of(operations_.begin(), operations_.end(),
                       [](const auto& op) { return op.urgent(); });
}

void CacheRuntimeQueue::advance_tick() {
    tick_ = sat::add(tick_, 1);
}

void CacheRuntimeQueue::refresh_affinities() {
    for (auto& op : operations_) {
        if (!op.affinity_provider || !*op.affinity_provider) continue;
        CacheAffinity fresh = (*op.affinity_provider)();
        if (!op.affinity_known) {
            op.affinity = std::move(fresh);
            op.affinity_known = true;
            dirty_ = true;
        } else if (!(fresh == op.affinity)) {
            op.affinity = std::move(fresh);
            op.affinity_changed = true;
            dirty_ = true;
        }
    }
}

void CacheRuntimeQueue::reorder_if_dirty() {
    if (!dirty_) return;
    dirty_ = false;
    static const std::vector<int32_t> kNoTokens;
    std::vector<policy::CacheAwareCandidate> candidates;
    candidates.reserve(operations_.size());
    for (size_t i = 0; i < operations_.size(); ++i) {
        const auto& op = operations_[i];
        const auto& tokens = op.prefix_tokens ? *op.prefix_tokens : kNoTokens;
        candidates.push_back({&op.affinity, tokens, i, op.priority, op.submitted, op.sequence});
    }
    const auto order = policy::order_cache_aware_candidates_with_anchor(
        candidates, tick_, cache_aging_weight_, cache_aware_ordering_, std::nullopt);
    if (!policy::is_permutation_of(order, operations_.size())) return;
    std::vector<CacheAwareRuntimeOperation> rebuilt;
    rebuilt.reserve(operations_.size());
    for (auto it = order.rbegin(); it != order.rend(); ++it)
        rebuilt.push_back(std::move(operations_[*it]));
    operations_.swap(rebuilt);
}

std::optional<std::pair<CacheAwareRuntimeOperation, CacheOperationStats>>
CacheRuntimeQueue::pop_next() {
    refresh_affinities();
    reorder_if_dirty();
    if (operations_.empty()) return std::nullopt;
    CacheAwareRuntimeOperation op = std::move(operations_.back());
    operations_.pop_back();
    CacheOperationStats stats;
    stats.matched_tokens = op.affinity.matched_tokens();
    stats.saved_cost = op.affinity.estimated_saved_cost();
    stats.age_turns = sat::sub(tick_, op.submitted);
    for (const auto& m : op.affinity.matches) {
        if (m.matched_tokens != 0) ++stats.stage_hits;
        stats.epoch = std::max(stats.epoch, m.origin);
    }
    stats.urgent = op.urgent();
    stats.stale = op.affinity_changed;
    return std::pair(std::move(op), stats);
}

void CacheRuntimeQueue::clear() {
    operations_.clear();
    dirty_ = false;
}

}  // namespace corvel_serving::frontend::iteration_scheduler
