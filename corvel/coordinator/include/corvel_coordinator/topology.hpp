// Which nodes serve which contiguous layers of a split model, at which context length and with
// how many parallel lanes.
//
// The free planner enumerates contexts, stage counts, lane counts and node subsets, places layers
// greedily by memory on each subset and keeps the best candidate; `finish_plan` then optionally
// moves the cut points by measured decode speed and attaches a decode-time estimate. The locked
// planner checks an operator-given layout and fits the largest context and lane count to it.
//
// Memory rule everywhere: a layer needs its weights, its share of the KV cache for the context
// and lanes inflated to 100/85 (the rest is compute reserve), and its recurrent state per lane; a
// node takes layers while their summed need stays within its usable bytes. Arithmetic is integer
// only (unsigned 64-bit, saturating, 128-bit products), so every node plans the same from the
// same facts. Pure functions: no I/O, no clocks, no threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvel_coordinator::topology {

using u128 = unsigned __int128;

struct TopologyNode {
    std::optional<std::uint64_t> memory_limit_bytes;       // counts min(limit, memory) when set
    std::optional<std::uint64_t> decode_bytes_per_second;  // measured weight-streaming speed
    std::string node_id;
    std::optional<std::uint32_t> rtt_ms;
    std::uint64_t memory_bytes = 0;
    std::uint64_t reserved_bytes = 0;  // callers pass default_runtime_headroom_bytes(memory)
};

struct TopologyPlanningInput {
    std::optional<std::size_t> parallel_lanes;
    std::vector<std::uint64_t> weight_bytes_by_layer;     // used when it has layer_count entries
    std::vector<std::uint64_t> recurrent_bytes_by_layer;  // per lane; likewise, else all 0
    std::vector<TopologyNode> nodes;
    std::optional<std::uint32_t> requested_context;
    std::optional<std::uint32_t> max_decode_network_ms;
    std::uint64_t model_weight_bytes = 0;
    std::uint64_t kv_bytes_per_token = 0;          // over all layers
    std::uint64_t last_layer_bytes_per_token = 0;  // charged to the stage of the last layer
    std::uint64_t reserved_sequence_ids = 0;
    std::size_t minimum_stages = 0;  // 0 counts as 1
    std::uint32_t native_context = 0;
    std::uint32_t layer_count = 0;
    // Absent keeps the memory placement; true rebalances for the least summed decode time,
    // false for the least time of the slowest stage.
    std::optional<bool> speed_balance;
};

struct UsableNode {
    std::string node_id;
    std::optional<std::uint64_t> decode_bytes_per_second;
    std::optional<std::uint32_t> rtt_ms;
    std::uint64_t usable_bytes = 0;
    friend bool operator==(const UsableNode&, const UsableNode&) = default;
};

struct TopologyStagePlan {
    std::string stage_id;  // "stage-" and the index
    std::string node_id;
    std::uint64_t weight_bytes = 0;
    std::uint32_t stage_index = 0;
    std::uint32_t layer_start = 0;
    std::uint32_t layer_end = 0;  // exclusive
    friend bool operator==(const TopologyStagePlan&, const TopologyStagePlan&) = default;
};

struct StageDecodeEstimate {
    std::string node_id;
    std::uint64_t decode_ns = 0;  // one token on this stage
    std::uint32_t stage_index = 0;
    std::uint32_t layer_start = 0;
    std::uint32_t layer_end = 0;
    friend bool operator==(const StageDecodeEstimate&, const StageDecodeEstimate&) = default;
};

struct ThroughputEstimate {
    std::vector<StageDecodeEstimate> stages;
    std::uint64_t bottleneck_ns = 0;
    friend bool operator==(const ThroughputEstimate&, const ThroughputEstimate&) = default;
};

struct TopologyPlan {
    std::vector<TopologyStagePlan> stages;  // contiguous from layer 0 to layer_count
    std::optional<ThroughputEstimate> throughput;
    std::optional<std::uint32_t> decode_network_ms;
    std::size_t parallel_lanes = 0;
    std::uint32_t context = 0;
    std::optional<bool> within_network_budget;
    friend bool operator==(const TopologyPlan&, const TopologyPlan&) = default;
};

struct CandidatePlan {
    TopologyPlan plan;
    u128 headroom_total_bytes = 0;
    std::uint64_t headroom_min_bytes = 0;
};

// Greater is better: larger smallest headroom, larger total headroom, then the stage node list
// that sorts first (a shorter list on a common prefix).
bool better_candidate(const CandidatePlan& a, const CandidatePlan& b);

struct TopologyPlanError {
    enum class Kind : std::uint8_t {
        MissingNativeContext,
        MissingLayers,
        MissingModelWeights,
        MissingKvBytesPerToken,
        MissingNodes,
        ContextBelowMinimum,
        ContextExceedsNative,
        ZeroParallelLanes,
        NoSequenceIdCapacity,
        ParallelLanesExceedSequenceCapacity,
        NoValidTopology,
        LockedStageCount,
        LockedUnknownNode,
        LockedDuplicateNode,
        LockedNonContiguousRange,
        LockedInvalidRange,
        LockedIncompleteCoverage,
        LockedTopologyDoesNotFit,
    };
    Kind kind = Kind::NoValidTopology;
    // The variant's numbers in the order its text names them, and its node identity.
    std::uint64_t a = 0, b = 0, c = 0;
    std::string node_id;

    std::string message() const;
    friend bool operator==(const TopologyPlanError&, const TopologyPlanError&) = default;
};

template <class T>
using Result = std::expected<T, TopologyPlanError>;

// ---- planning ------------------------------------------------------------------------------

Result<TopologyPlan> plan_topology(const TopologyPlanningInput& input);
Result<TopologyPlan> plan_topology_with_stage0(const TopologyPlanningInput& input,
                                               const std::string& stage0_node_id);
// The candidate search alone: no rebalancing, no throughput estimate.
Result<TopologyPlan> plan_topology_with_required_stage0(
    const TopologyPlanningInput& input, const std::optional<std::string>& stage0_node_id);
TopologyPlan finish_plan(const TopologyPlanningInput& input, TopologyPlan plan);

// ---- helpers the coordinator also uses ---------------------------------------------------------

// Larger usable bytes first, equal ones by node id; stable.
std::vector<UsableNode> usable_nodes(const std::vector<TopologyNode>& nodes);
std::uint32_t minimum_valid_context(std::uint32_t native_context);
Result<std::vector<std::uint32_t>> context_candidates(std::uint32_t native_context,
                                                      std::uint32_t minimum_context,
                                                      std::optional<std::uint32_t> requested);
Result<std::vector<std::size_t>> parallel_lane_candidates(std::optional<std::size_t> requested,
                                                          std::uint32_t context,
                                                          std::uint64_t reserved_sequence_ids);
std::vector<std::uint64_t> layer_weight_bytes(const TopologyPlanningInput& input);
std::optional<std::vector<std::uint64_t>> input_layer_required_bytes(
    const TopologyPlanningInput& input, std::uint32_t context, std::size_t lanes);
// Calls `visitor` once for every subset of `size` nodes, in lexicographic order of positions.
void visit_node_subsets(const std::vector<UsableNode>& nodes, std::size_t size, std::size_t start,
                        std::vector<const UsableNode*>& current,
                        const std::function<void(const std::vector<const UsableNode*>&)>& visitor);

// ---- speed: balancing and estimates ------------------------------------------------------------

std::vector<u128> prefix_sums(const std::vector<std::uint64_t>& values);
// New cut points for the stages (same nodes, same order) by exact dynamic programming.
std::optional<std::vector<TopologyStagePlan>> balance_stages(
    const std::vector<TopologyStagePlan>& stages, const std::vector<UsableNode>& nodes,
    const std::vector<std::uint64_t>& layer_weight_bytes,
    const std::vector<std::uint64_t>& layer_required_bytes, bool minimise_total);
std::optional<ThroughputEstimate> estimate_throughput(
    const std::vector<TopologyStagePlan>& stages, const std::vector<UsableNode>& nodes,
    const std::vector<std::uint64_t>& layer_weight_bytes);
// How idle each stage is against the bottleneck, in basis points.
std::vector<std::uint32_t> idle_basis_points(const ThroughputEstimate& estimate);
// Node count times the slowest measured round trip; none without any measurement.
std::optional<std::uint32_t> estimate_decode_network_ms_per_token(
    const std::vector<UsableNode>& nodes);
std::optional<TopologyPlan> rebalance_topology(const TopologyPlanningInput& input,
                                               const TopologyPlan& plan);
std::optional<ThroughputEstimate> estimate_plan_throughput(const TopologyPlanningInput& input,
                                                           const TopologyPlan& plan);

// ---- an operator's fixed layout ----------------------------------------------------------------

struct LockedTopologyStage {
    std::string node_id;
    std::uint32_t layer_start = 0;
    std::uint32_t layer_end = 0;
};

// The given stages at the largest context, and for it the most lanes, at which every stage fits
// its node. The network budget is only reported; `speed_balance` is ignored.
Result<TopologyPlan> plan_locked_topology(const TopologyPlanningInput& input,
                                          const std::vector<LockedTopologyStage>& stages);

}  // namespace corvel_coordinator::topology

namespace corvel_coordinator::topology::capacity {

// ceil(bytes_per_token x context x lanes x 100 / 85); none when it does not fit 64 bits.
std::optional<std::uint64_t> context_scaled_kv_bytes(std::uint64_t bytes_per_token,
                                                     std::uint64_t context, std::uint64_t lanes);
std::optional<std::uint64_t> layer_required_bytes(std::uint64_t weight_bytes,
                                                  std::uint64_t kv_bytes_per_token,
                                                  std::uint64_t recurrent_bytes,
                                                  std::uint64_t context, std::uint64_t lanes);
// Summed need of layers [layer_start, layer_end), without the last-layer charge.
std::optional<std::uint64_t> required_stage_bytes(
    const std::vector<std::uint64_t>& layer_weights,
    const std::vector<std::uint64_t>& layer_recurrent_bytes,
    std::uint64_t kv_bytes_per_token_per_layer, std::uint64_t context, std::uint64_t lanes,
    std::uint32_t layer_start, std::uint32_t layer_end);
std::uint64_t repriced_stage_weight_bytes(const std::vector<std::uint64_t>& layer_weights,
                                          std::uint64_t model_weight_bytes,
                                          std::uint32_t layer_count, std::uint32_t layer_start,
                                          std::uint32_t layer_end);
// What a node keeps back: half below 2 GiB, 1 GiB up to 10 GiB, a tenth above.
std::uint64_t default_runtime_headroom_bytes(std::uint64_t capacity);
std::uint64_t diagnostic_candidate_bytes_per_layer(std::uint64_t layer_weight_bytes,
                                                   std::uint64_t kv_bytes_per_token_per_layer,
                                                   std::uint64_t context, std::uint64_t lanes);

}  // namespace corvel_coordinator::topology::capacity
