#include "corvel_coordinator/topology.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "arith.hpp"
#include "support/propagate.hpp"

namespace corvel_coordinator::topology {

using detail::ceil_div;
using detail::kU32Max;
using detail::kU64Max;
using Kind = TopologyPlanError::Kind;

namespace {

constexpr std::uint32_t kContextLadder[] = {512,   1024,  2048,  4096,  8192,
                                            16384, 32768, 65536, 131072};
constexpr std::uint32_t kMinimumContextCap = 65536;
constexpr std::uint64_t kSequenceIds = 256;
constexpr std::uint64_t kSequenceIdsPerLane = 3;

std::unexpected<TopologyPlanError> fail(Kind kind, std::uint64_t a = 0, std::uint64_t b = 0) {
    return std::unexpected(TopologyPlanError{kind, a, b, 0, {}});
}

// The walk of one subset: the longest run of layers per node, leaving one for each later node.
std::optional<CandidatePlan> fit_candidate(const TopologyPlanningInput& input,
                                           const std::vector<std::uint64_t>& weights,
                                           const std::vector<std::uint64_t>& need,
                                           const std::vector<const UsableNode*>& subset,
                                           std::uint32_t context, std::size_t lanes) {
    const std::uint32_t layers = input.layer_count;
    const std::size_t k = subset.size();
    if (k > layers) return std::nullopt;
    CandidatePlan c;
    c.headroom_min_bytes = kU64Max;
    std::uint32_t start = 0;
    for (std::size_t j = 0; j < k; ++j) {
        const UsableNode& node = *subset[j];
        std::uint64_t remaining = layers - start;
        std::uint64_t later = k - j - 1;
        std::uint64_t cap = remaining > later ? remaining - later : 0;
        std::uint64_t run = 0, required = 0, weight = 0;
        while (run < cap) {
            std::uint64_t next = detail::sat_add(required, need[start + run]);
            if (next > node.usable_bytes) break;
            required = next;
            weight = detail::sat_add(weight, weights[start + run]);
            ++run;
        }
        if (run == 0) return std::nullopt;
        std::uint64_t headroom = node.usable_bytes - required;
        c.headroom_min_bytes = std::min(c.headroom_min_bytes, headroom);
        c.headroom_total_bytes += headroom;
        c.plan.stages.push_back({fmt::format("stage-{}", j), node.node_id, weight,
                                 static_cast<std::uint32_t>(j), start,
                                 static_cast<std::uint32_t>(start + run)});
        start += static_cast<std::uint32_t>(run);
    }
    if (start != layers) return std::nullopt;
    detail::set_network_estimate(input, subset, c.plan);
    c.plan.parallel_lanes = lanes;
    c.plan.context = context;
    return c;
}

bool within_budget(const TopologyPlanningInput& input, const TopologyPlan& plan) {
    return !input.max_decode_network_ms || !plan.decode_network_ms
           || *plan.decode_network_ms <= *input.max_decode_network_ms;
}

// Across (context, stage count, lanes) when round trips are known: strictly better only.
bool better_overall(const TopologyPlanningInput& input, const CandidatePlan& a,
                    const CandidatePlan& b) {
    bool a_in = within_budget(input, a.plan), b_in = within_budget(input, b.plan);
    if (a_in != b_in) return a_in;
    std::uint32_t a_ms = a.plan.decode_network_ms.value_or(0);
    std::uint32_t b_ms = b.plan.decode_network_ms.value_or(0);
    if (a_ms != b_ms) return a_ms < b_ms;
    if (a.plan.context != b.plan.context) return a.plan.context > b.plan.context;
    if (a.plan.parallel_lanes != b.plan.parallel_lanes) {
        return a.plan.parallel_lanes > b.plan.parallel_lanes;
    }
    return better_candidate(a, b);
}

}  // namespace

std::string TopologyPlanError::message() const {
    switch (kind) {
        case Kind::MissingNativeContext:
            return "topology planning requires native GGUF context length";
        case Kind::MissingLayers:
            return "topology planning requires at least one model layer";
        case Kind::MissingModelWeights:
            return "topology planning requires model weight bytes";
        case Kind::MissingKvBytesPerToken:
            return "topology planning requires KV bytes per token";
        case Kind::MissingNodes:
            return "topology planning requires at least one node";
        case Kind::ContextBelowMinimum:
            return fmt::format("requested context {} is below minimum valid context {}", a, b);
        case Kind::ContextExceedsNative:
            return fmt::format("requested context {} exceeds native context {}", a, b);
        case Kind::ZeroParallelLanes:
            return "requested parallel lanes must be greater than zero";
        case Kind::NoSequenceIdCapacity:
            return "no native sequence IDs remain after reservations";
        case Kind::ParallelLanesExceedSequenceCapacity:
            return fmt::format("requested parallel lanes {} exceed sequence-id capacity {}", a, b);
        case Kind::NoValidTopology:
            return fmt::format("no topology can distribute all layers and keep context >= {}", a);
        case Kind::LockedStageCount:
            return fmt::format("locked topology must contain at least {} stages; found {}", a, b);
        case Kind::LockedUnknownNode:
            return fmt::format("locked topology references unknown node {}", node_id);
        case Kind::LockedDuplicateNode:
            return fmt::format("locked topology assigns node {} more than once", node_id);
        case Kind::LockedNonContiguousRange:
            return fmt::format("locked topology stage {} must start at layer {}; found {}", a, b,
                               c);
        case Kind::LockedInvalidRange:
            return fmt::format("locked topology stage {} has empty or reversed range {}..{}", a, b,
                               c);
        case Kind::LockedIncompleteCoverage:
            return fmt::format("locked topology ends at layer {}; model has {} layers", a, b);
        case Kind::LockedTopologyDoesNotFit:
            return fmt::format("locked topology cannot fit context >= {}", a);
    }
    return "topology planning failed";
}

bool better_candidate(const CandidatePlan& a, const CandidatePlan& b) {
    if (a.headroom_min_bytes != b.headroom_min_bytes) {
        return a.headroom_min_bytes > b.headroom_min_bytes;
    }
    if (a.headroom_total_bytes != b.headroom_total_bytes) {
        return a.headroom_total_bytes > b.headroom_total_bytes;
    }
    const auto& x = a.plan.stages;
    const auto& y = b.plan.stages;
    for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
        if (x[i].node_id != y[i].node_id) return x[i].node_id < y[i].node_id;
    }
    return x.size() < y.size();
}

std::vector<UsableNode> usable_nodes(const std::vector<TopologyNode>& nodes) {
    std::vector<UsableNode> out;
    out.reserve(nodes.size());
    for (const auto& n : nodes) {
        std::uint64_t memory =
            n.memory_limit_bytes ? std::min(*n.memory_limit_bytes, n.memory_bytes) : n.memory_bytes;
        out.push_back({n.node_id, n.decode_bytes_per_second, n.rtt_ms,
                       detail::sat_sub(memory, n.reserved_bytes)});
    }
    std::ranges::stable_sort(out, [](const UsableNode& a, const UsableNode& b) {
        if (a.usable_bytes != b.usable_bytes) return a.usable_bytes > b.usable_bytes;
        return a.node_id < b.node_id;
    });
    return out;
}

std::uint32_t minimum_valid_context(std::uint32_t native_context) {
    return native_context == 0 ? 1 : std::min(native_context, kMinimumContextCap);
}

Result<std::vector<std::uint32_t>> context_candidates(std::uint32_t native, std::uint32_t minimum,
                                                      std::optional<std::uint32_t> requested) {
    if (requested) {
        if (native < *requested) return fail(Kind::ContextExceedsNative, *requested, native);
        return std::vector<std::uint32_t>{*requested};
    }
    std::vector<std::uint32_t> out;
    for (std::uint32_t v : kContextLadder) {
        if (v >= minimum && v <= native) out.push_back(v);
    }
    out.push_back(native);
    std::ranges::sort(out, std::greater<>());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

Result<std::vector<std::size_t>> parallel_lane_candidates(std::optional<std::size_t> requested,
                                                          std::uint32_t context,
                                                          std::uint64_t reserved) {
    std::uint64_t free = reserved > kSequenceIds ? 0 : kSequenceIds - reserved;
    if (free < kSequenceIdsPerLane) return fail(Kind::NoSequenceIdCapacity);
    std::uint64_t capacity = free / kSequenceIdsPerLane;
    if (requested) {
        if (*requested == 0) return fail(Kind::ZeroParallelLanes);
        if (*requested > capacity) {
            return fail(Kind::ParallelLanesExceedSequenceCapacity, *requested, capacity);
        }
        return std::vector<std::size_t>{*requested};
    }
    std::uint64_t top = context < 4096 ? 1 : std::min<std::uint64_t>(context / 4096, capacity);
    std::vector<std::size_t> out;
    for (std::uint64_t n = top; n >= 1; --n)
        out.push_back(n);
    return out;
}

std::vector<std::uint64_t> layer_weight_bytes(const TopologyPlanningInput& input) {
    if (input.weight_bytes_by_layer.size() == input.layer_count) return input.weight_bytes_by_layer;
    if (input.layer_count == 0) return {};
    auto each = static_cast<std::uint64_t>(ceil_div(input.model_weight_bytes, input.layer_count));
    return std::vector<std::uint64_t>(input.layer_count, each);
}

std::optional<std::vector<std::uint64_t>> input_layer_required_bytes(
    const TopologyPlanningInput& input, std::uint32_t context, std::size_t lanes) {
    const std::uint32_t layers = input.layer_count;
    if (layers == 0) return std::vector<std::uint64_t>{};
    auto weights = layer_weight_bytes(input);
    const bool has_recurrent = input.recurrent_bytes_by_layer.size() == layers;
    auto kv_layer = static_cast<std::uint64_t>(ceil_div(input.kv_bytes_per_token, layers));
    std::vector<std::uint64_t> need(layers);
    for (std::uint32_t i = 0; i < layers; ++i) {
        auto n = capacity::layer_required_bytes(
            weights[i], kv_layer, has_recurrent ? input.recurrent_bytes_by_layer[i] : 0, context,
            lanes);
        if (!n) return std::nullopt;
        need[i] = *n;
    }
    if (input.last_layer_bytes_per_token != 0) {
        auto last =
            capacity::context_scaled_kv_bytes(input.last_layer_bytes_per_token, context, lanes);
        if (!last || !detail::add_checked(need.back(), *last, need.back())) return std::nullopt;
    }
    return need;
}

void visit_node_subsets(const std::vector<UsableNode>& nodes, std::size_t size, std::size_t start,
                        std::vector<const UsableNode*>& current,
                        const std::function<void(const std::vector<const UsableNode*>&)>& visitor) {
    if (current.size() == size) {
        visitor(current);
        return;
    }
    std::size_t missing = size - current.size();
    if (nodes.size() < start || nodes.size() - start < missing) return;
    for (std::size_t i = start; i + missing <= nodes.size(); ++i) {
        current.push_back(&nodes[i]);
        visit_node_subsets(nodes, size, i + 1, current, visitor);
        current.pop_back();
    }
}

Result<TopologyPlan> plan_topology_with_required_stage0(const TopologyPlanningInput& input,
                                                        const std::optional<std::string>& stage0) {
    ZZ_RETURN_IF_ERROR(detail::validate_planning_input(input));
    const std::uint32_t minimum = std::min(input.native_context, kMinimumContextCap);
    ZZ_ASSIGN_OR_RETURN(auto contexts,
                        context_candidates(input.native_context, minimum, input.requested_context));
    const auto usable = usable_nodes(input.nodes);
    const bool latency_known =
        std::ranges::any_of(usable, [](const UsableNode& n) { return n.rtt_ms.has_value(); });
    const std::size_t fewest = std::max<std::size_t>(input.minimum_stages, 1);
    const std::size_t most = std::min<std::size_t>(input.layer_count, usable.size());
    if (input.reserved_sequence_ids > kSequenceIds - kSequenceIdsPerLane) {
        return fail(Kind::NoSequenceIdCapacity);
    }
    const auto weights = layer_weight_bytes(input);

    std::optional<CandidatePlan> best;
    for (std::uint32_t context : contexts) {
        ZZ_ASSIGN_OR_RETURN(auto lanes, parallel_lane_candidates(input.parallel_lanes, context,
                                                                 input.reserved_sequence_ids));
        for (std::size_t k = fewest; k <= most; ++k) {
            for (std::size_t lane_count : lanes) {
                auto need = input_layer_required_bytes(input, context, lane_count);
                if (!need) continue;
                std::optional<CandidatePlan> kept;
                std::vector<const UsableNode*> current;
                visit_node_subsets(usable, k, 0, current, [&](const auto& subset) {
                    auto c = fit_candidate(input, weights, *need, subset, context, lane_count);
                    if (!c) return;
                    if (stage0 && c->plan.stages.front().node_id != *stage0) return;
                    if (!kept) {
                        kept = std::move(c);
                        return;
                    }
                    std::uint32_t ms = c->plan.decode_network_ms.value_or(0);
                    std::uint32_t kept_ms = kept->plan.decode_network_ms.value_or(0);
                    if (ms < kept_ms || (ms == kept_ms && better_candidate(*c, *kept))) {
                        kept = std::move(c);
                    }
                });
                if (!kept) continue;
                if (!latency_known) return std::move(kept->plan);
                if (!best || better_overall(input, *kept, *best)) best = std::move(kept);
            }
        }
    }
    if (!best) return fail(Kind::NoValidTopology, minimum);
    return std::move(best->plan);
}

TopologyPlan finish_plan(const TopologyPlanningInput& input, TopologyPlan plan) {
    if (input.speed_balance) {
        if (auto balanced = rebalance_topology(input, plan)) plan = std::move(*balanced);
    }
    plan.throughput = estimate_plan_throughput(input, plan);
    return plan;
}

Result<TopologyPlan> plan_topology(const TopologyPlanningInput& input) {
    auto plan = plan_topology_with_required_stage0(input, std::nullopt);
    if (!plan) return plan;
    return finish_plan(input, std::move(*plan));
}

Result<TopologyPlan> plan_topology_with_stage0(const TopologyPlanningInput& input,
                                               const std::string& stage0_node_id) {
    auto plan = plan_topology_with_required_stage0(input, stage0_node_id);
    if (!plan) return plan;
    return finish_plan(input, std::move(*plan));
}

}  // namespace corvel_coordinator::topology

namespace corvel_coordinator::detail {

topology::Result<void> validate_planning_input(const topology::TopologyPlanningInput& input) {
    using topology::TopologyPlanError;
    using Kind = TopologyPlanError::Kind;
    auto fail = [](TopologyPlanError::Kind kind) {
        return std::unexpected(TopologyPlanError{kind, 0, 0, 0, {}});
    };
    if (input.native_context == 0) return fail(Kind::MissingNativeContext);
    if (input.layer_count == 0) return fail(Kind::MissingLayers);
    if (input.model_weight_bytes == 0) return fail(Kind::MissingModelWeights);
    // A model whose every layer keeps recurrent state may have no KV cache at all.
    bool recurrent_only =
        input.recurrent_bytes_by_layer.size() == input.layer_count
        && std::ranges::all_of(input.recurrent_bytes_by_layer, [](auto b) { return b != 0; });
    if (!recurrent_only && input.kv_bytes_per_token == 0) return fail(Kind::MissingKvBytesPerToken);
    if (input.nodes.empty()) return fail(Kind::MissingNodes);
    return {};
}

void set_network_estimate(const topology::TopologyPlanningInput& input,
                          const std::vector<const topology::UsableNode*>& nodes,
                          topology::TopologyPlan& plan) {
    std::vector<topology::UsableNode> copies;
    for (const auto* n : nodes)
        copies.push_back(*n);
    plan.decode_network_ms = topology::estimate_decode_network_ms_per_token(copies);
    if (input.max_decode_network_ms && plan.decode_network_ms) {
        plan.within_network_budget = *plan.decode_network_ms <= *input.max_decode_network_ms;
    }
}

}  // namespace corvel_coordinator::detail
