// What the engine reports after each completed iteration.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace corvel_scheduler::telemetry {

struct IterationTelemetry {
    std::vector<std::pair<std::string, uint64_t>> component_usage;     // units in use
    std::vector<std::pair<std::string, uint64_t>> component_capacity;  // capacity − reserved
    uint64_t iteration = 0;  // iterations completed so far
    uint64_t running = 0;
    uint64_t waiting = 0;
    uint64_t admitted = 0;
    uint64_t preempted = 0;
    uint64_t prefill_tokens = 0;
    uint64_t recompute_tokens = 0;
    uint64_t decode_tokens = 0;
    // Cumulative since the engine was built.
    uint64_t prefix_hits = 0;
    uint64_t prefix_misses = 0;
    uint64_t finished = 0;
    uint64_t failed = 0;
    uint64_t cancelled = 0;
    uint64_t rejected_overload = 0;
};

}  // namespace corvel_scheduler::telemetry
