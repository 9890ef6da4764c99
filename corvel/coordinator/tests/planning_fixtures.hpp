// Models and nodes for the planner tests.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "corvel_coordinator/topology.hpp"

namespace corvel_coordinator::testing {

inline constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// A node whose usable bytes are `usable` (nothing reserved).
inline topology::TopologyNode node(std::string id, std::uint64_t usable,
                                   std::optional<std::uint64_t> speed = {},
                                   std::optional<std::uint32_t> rtt = {}) {
    topology::TopologyNode n;
    n.node_id = std::move(id);
    n.memory_bytes = usable;
    n.decode_bytes_per_second = speed;
    n.rtt_ms = rtt;
    return n;
}

// `layers` layers of `layer_bytes` each, `kv_per_token` KV bytes per token over all of them.
inline topology::TopologyPlanningInput model(std::uint32_t layers, std::uint64_t layer_bytes,
                                             std::uint64_t kv_per_token, std::uint32_t native,
                                             std::vector<topology::TopologyNode> nodes) {
    topology::TopologyPlanningInput in;
    in.layer_count = layers;
    in.model_weight_bytes = layer_bytes * layers;
    in.kv_bytes_per_token = kv_per_token;
    in.native_context = native;
    in.nodes = std::move(nodes);
    return in;
}

struct Range {
    std::string node;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    friend bool operator==(const Range&, const Range&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Range& r) {
        return os << r.node << "[" << r.start << "," << r.end << ")";
    }
};

inline std::vector<Range> ranges_of(const topology::TopologyPlan& plan) {
    std::vector<Range> out;
    for (const auto& s : plan.stages)
        out.push_back({s.node_id, s.layer_start, s.layer_end});
    return out;
}

}  // namespace corvel_coordinator::testing
