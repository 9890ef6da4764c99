#include <algorithm>
#include <limits>

#include "arith.hpp"
#include "corvel_coordinator/topology.hpp"

namespace corvel_coordinator::topology {

using detail::ceil_div;
using detail::kU32Max;
using detail::kU64Max;

namespace {

constexpr u128 kNanosPerSecond = 1'000'000'000;
constexpr u128 kU128Max = ~u128{0};

const UsableNode* find_node(const std::vector<UsableNode>& nodes, const std::string& id) {
    for (const auto& n : nodes) {
        if (n.node_id == id) return &n;
    }
    return nullptr;
}

// Decoding one token streams the stage's weights once.
u128 stage_time_ns(u128 weight_bytes, std::uint64_t speed) {
    return ceil_div(weight_bytes * kNanosPerSecond, speed);
}

struct Cost {
    u128 primary = kU128Max;
    u128 secondary = kU128Max;
    bool reachable = false;
};

bool not_above(const Cost& a, const Cost& b) {
    return a.primary != b.primary ? a.primary < b.primary : a.secondary <= b.secondary;
}

u128 sat_add128(u128 a, u128 b) {
    u128 out = 0;
    return __builtin_add_overflow(a, b, &out) ? kU128Max : out;
}

}  // namespace

std::vector<u128> prefix_sums(const std::vector<std::uint64_t>& values) {
    std::vector<u128> out(values.size() + 1, 0);
    for (std::size_t i = 0; i < values.size(); ++i)
        out[i + 1] = out[i] + values[i];
    return out;
}

std::optional<std::vector<TopologyStagePlan>> balance_stages(
    const std::vector<TopologyStagePlan>& stages, const std::vector<UsableNode>& nodes,
    const std::vector<std::uint64_t>& weights, const std::vector<std::uint64_t>& need,
    bool minimise_total) {
    const std::size_t n = stages.size();
    const std::size_t layers = weights.size();
    if (n == 0 || n > layers || weights.size() != need.size()) return std::nullopt;
    std::vector<std::uint64_t> speed(n), capacity(n);
    for (std::size_t m = 0; m < n; ++m) {
        const UsableNode* node = find_node(nodes, stages[m].node_id);
        if (!node || !node->decode_bytes_per_second || *node->decode_bytes_per_second == 0) {
            return std::nullopt;
        }
        speed[m] = *node->decode_bytes_per_second;
        capacity[m] = node->usable_bytes;
    }
    const auto wp = prefix_sums(weights);
    const auto np = prefix_sums(need);
    auto allowed = [&](std::size_t m, std::size_t s, std::size_t e) {
        u128 bytes = np[e] - np[s];
        return bytes <= kU64Max && bytes <= capacity[m];
    };
    auto extend = [&](const Cost& prefix, u128 t) {
        Cost c{0, 0, true};
        if (minimise_total) {
            c.primary = sat_add128(prefix.primary, t);
            c.secondary = std::max(prefix.secondary, t);
        } else {
            c.primary = std::max(prefix.primary, t);
        }
        return c;
    };

    // table[m][e]: the best cost of stages 0..m with stage m ending at layer e.
    std::vector<std::vector<Cost>> table(n, std::vector<Cost>(layers + 1));
    std::vector<std::vector<std::size_t>> start_of(n, std::vector<std::size_t>(layers + 1, 0));
    for (std::size_t e = 1; e + n - 1 <= layers; ++e) {
        if (!allowed(0, 0, e)) continue;
        u128 t = stage_time_ns(wp[e], speed[0]);
        table[0][e] = Cost{t, minimise_total ? t : 0, true};
    }
    for (std::size_t m = 1; m < n; ++m) {
        for (std::size_t e = m + 1; e + (n - 1 - m) <= layers; ++e) {
            Cost kept;
            for (std::size_t s = m; s < e; ++s) {
                const Cost& prefix = table[m - 1][s];
                if (!prefix.reachable || !allowed(m, s, e)) continue;
                Cost c = extend(prefix, stage_time_ns(wp[e] - wp[s], speed[m]));
                if (!kept.reachable || not_above(c, kept)) {
                    kept = c;
                    start_of[m][e] = s;
                }
            }
            table[m][e] = kept;
        }
    }
    if (!table[n - 1][layers].reachable) return std::nullopt;
    std::vector<std::size_t> cuts(n + 1);
    cuts[n] = layers;
    for (std::size_t m = n - 1; m > 0; --m)
        cuts[m] = start_of[m][cuts[m + 1]];
    cuts[0] = 0;
    std::vector<TopologyStagePlan> out;
    for (std::size_t m = 0; m < n; ++m) {
        TopologyStagePlan s = stages[m];
        s.layer_start = static_cast<std::uint32_t>(cuts[m]);
        s.layer_end = static_cast<std::uint32_t>(cuts[m + 1]);
        s.weight_bytes = detail::saturate(wp[cuts[m + 1]] - wp[cuts[m]]);
        out.push_back(std::move(s));
    }
    return out;
}

std::optional<ThroughputEstimate> estimate_throughput(const std::vector<TopologyStagePlan>& stages,
                                                      const std::vector<UsableNode>& nodes,
                                                      const std::vector<std::uint64_t>& weights) {
    ThroughputEstimate estimate;
    for (const auto& stage : stages) {
        const UsableNode* node = find_node(nodes, stage.node_id);
        if (!node || !node->decode_bytes_per_second || *node->decode_bytes_per_second == 0) {
            return std::nullopt;
        }
        if (stage.layer_start > stage.layer_end || stage.layer_end > weights.size()) {
            return std::nullopt;
        }
        std::uint64_t w = 0;
        for (std::uint32_t i = stage.layer_start; i < stage.layer_end; ++i)
            w = detail::sat_add(w, weights[i]);
        std::uint64_t ns = detail::saturate(stage_time_ns(w, *node->decode_bytes_per_second));
        estimate.stages.push_back(
            {stage.node_id, ns, stage.stage_index, stage.layer_start, stage.layer_end});
        estimate.bottleneck_ns = std::max(estimate.bottleneck_ns, ns);
    }
    return estimate;
}

std::vector<std::uint32_t> idle_basis_points(const ThroughputEstimate& estimate) {
    const u128 b = std::max<std::uint64_t>(estimate.bottleneck_ns, 1);
    std::vector<std::uint32_t> out;
    for (const auto& s : estimate.stages) {
        u128 idle = detail::sat_sub(estimate.bottleneck_ns, s.decode_ns);
        out.push_back(static_cast<std::uint32_t>(idle * 10'000 / b));
    }
    return out;
}

std::optional<std::uint32_t> estimate_decode_network_ms_per_token(
    const std::vector<UsableNode>& nodes) {
    std::optional<std::uint32_t> slowest;
    for (const auto& n : nodes) {
        if (n.rtt_ms) slowest = std::max(slowest.value_or(0), *n.rtt_ms);
    }
    if (!slowest) return std::nullopt;
    u128 total = u128{nodes.size()} * *slowest;
    return total > kU32Max ? kU32Max : static_cast<std::uint32_t>(total);
}

std::optional<TopologyPlan> rebalance_topology(const TopologyPlanningInput& input,
                                               const TopologyPlan& plan) {
    const auto usable = usable_nodes(input.nodes);
    const auto weights = layer_weight_bytes(input);
    auto need = input_layer_required_bytes(input, plan.context, plan.parallel_lanes);
    if (!need) return std::nullopt;
    auto stages =
        balance_stages(plan.stages, usable, weights, *need, input.speed_balance.value_or(false));
    if (!stages) return std::nullopt;
    bool unchanged = stages->size() == plan.stages.size();
    for (std::size_t i = 0; unchanged && i < stages->size(); ++i)
        unchanged = (*stages)[i].layer_end == plan.stages[i].layer_end;
    if (unchanged) return std::nullopt;
    TopologyPlan out;
    out.throughput = estimate_throughput(*stages, usable, weights);
    out.stages = std::move(*stages);
    out.decode_network_ms = plan.decode_network_ms;
    out.parallel_lanes = plan.parallel_lanes;
    out.context = plan.context;
    out.within_network_budget = plan.within_network_budget;
    return out;
}

std::optional<ThroughputEstimate> estimate_plan_throughput(const TopologyPlanningInput& input,
                                                           const TopologyPlan& plan) {
    return estimate_throughput(plan.stages, usable_nodes(input.nodes), layer_weight_bytes(input));
}

}  // namespace corvel_coordinator::topology
