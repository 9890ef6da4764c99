#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "arith.hpp"
#include "corvel_coordinator/topology.hpp"
#include "support/propagate.hpp"

namespace corvel_coordinator::topology {

using Kind = TopologyPlanError::Kind;

Result<TopologyPlan> plan_locked_topology(const TopologyPlanningInput& input,
                                          const std::vector<LockedTopologyStage>& stages) {
    auto error = [](Kind kind, std::uint64_t a = 0, std::uint64_t b = 0, std::uint64_t c = 0,
                    std::string node = {}) {
        return std::unexpected(TopologyPlanError{kind, a, b, c, std::move(node)});
    };
    ZZ_RETURN_IF_ERROR(detail::validate_planning_input(input));

    const std::size_t fewest = std::max<std::size_t>(input.minimum_stages, 1);
    if (stages.size() < fewest) return error(Kind::LockedStageCount, fewest, stages.size());
    std::uint32_t expected = 0;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < stages.size(); ++i) {
        const auto& s = stages[i];
        if (s.layer_start >= s.layer_end) {
            return error(Kind::LockedInvalidRange, i, s.layer_start, s.layer_end);
        }
        if (s.layer_start != expected) {
            return error(Kind::LockedNonContiguousRange, i, expected, s.layer_start);
        }
        if (!seen.insert(s.node_id).second) {
            return error(Kind::LockedDuplicateNode, 0, 0, 0, s.node_id);
        }
        expected = s.layer_end;
    }
    if (expected != input.layer_count) {
        return error(Kind::LockedIncompleteCoverage, expected, input.layer_count);
    }

    const std::uint32_t minimum = std::min<std::uint32_t>(input.native_context, 65536);
    ZZ_ASSIGN_OR_RETURN(auto contexts,
                        context_candidates(input.native_context, minimum, input.requested_context));
    const auto usable = usable_nodes(input.nodes);
    std::vector<const UsableNode*> mapped;
    for (const auto& s : stages) {
        auto it = std::ranges::find(usable, s.node_id, &UsableNode::node_id);
        if (it == usable.end()) return error(Kind::LockedUnknownNode, 0, 0, 0, s.node_id);
        mapped.push_back(&*it);
    }
    const auto weights = layer_weight_bytes(input);
    for (std::uint32_t context : contexts) {
        ZZ_ASSIGN_OR_RETURN(auto lanes, parallel_lane_candidates(input.parallel_lanes, context,
                                                                 input.reserved_sequence_ids));
        for (std::size_t lane_count : lanes) {
            auto need = input_layer_required_bytes(input, context, lane_count);
            if (!need) continue;
            TopologyPlan plan;
            bool fits = true;
            for (std::size_t i = 0; i < stages.size() && fits; ++i) {
                std::uint64_t required = 0, weight = 0;
                for (std::uint32_t l = stages[i].layer_start; l < stages[i].layer_end; ++l) {
                    required = detail::sat_add(required, (*need)[l]);
                    weight = detail::sat_add(weight, weights[l]);
                }
                if (required > mapped[i]->usable_bytes) {
                    fits = false;
                    break;
                }
                plan.stages.push_back({fmt::format("stage-{}", i), stages[i].node_id, weight,
                                       static_cast<std::uint32_t>(i), stages[i].layer_start,
                                       stages[i].layer_end});
            }
            if (!fits) continue;
            detail::set_network_estimate(input, mapped, plan);
            plan.parallel_lanes = lane_count;
            plan.context = context;
            plan.throughput = estimate_plan_throughput(input, plan);
            return plan;
        }
    }
    return error(Kind::LockedTopologyDoesNotFit, minimum);
}

}  // namespace corvel_coordinator::topology
