// Saturating and checked integer arithmetic of the planners, and the steps the free and the
// locked planner share.
#pragma once

#include <cstdint>
#include <limits>

#include "corvel_coordinator/topology.hpp"

namespace corvel_coordinator::detail {

using topology::u128;

inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_add_overflow(a, b, &out) ? kU64Max : out;
}
inline std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : 0;
}
inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? kU64Max : out;
}
inline std::uint64_t saturate(u128 v) {
    return v > kU64Max ? kU64Max : static_cast<std::uint64_t>(v);
}
inline bool add_checked(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
    return !__builtin_add_overflow(a, b, &out);
}
inline bool mul_checked(u128 a, u128 b, u128& out) {
    return !__builtin_mul_overflow(a, b, &out);
}
inline u128 ceil_div(u128 a, u128 b) {
    return a / b + (a % b != 0);
}

// The model and node rules both planners check first, in this order.
topology::Result<void> validate_planning_input(const topology::TopologyPlanningInput& input);
// The network share of a decode token over the plan's nodes, and whether it is within budget.
void set_network_estimate(const topology::TopologyPlanningInput& input,
                          const std::vector<const topology::UsableNode*>& nodes,
                          topology::TopologyPlan& plan);

}  // namespace corvel_coordinator::detail
