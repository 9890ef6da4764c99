// The scheduling engine's configuration: memory budgets, sequence and token limits, and the
// switches of the cache-aware ordering and of mixed prefill/decode iterations.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace corvel_scheduler::config {

// A memory budget checked at admission. A sequence needs per_token × admission tokens +
// per_sequence units of it.
struct MemoryComponent {
    std::string name;
    uint64_t capacity = 0;
    uint64_t reserved = 0;  // units admission must leave free
    uint64_t per_token = 0;
    uint64_t per_sequence = 0;
};

struct SchedulerConfig {
    std::vector<MemoryComponent> memory_components;
    std::chrono::nanoseconds idle_wait{0};  // for the worker; the engine never reads it
    uint64_t max_active_sequences = 1;
    uint64_t reserved_sequence_slots = 0;  // kept back from the 256-slot ceiling
    uint64_t max_waiting_sequences = 1;
    uint64_t max_batch_tokens = 1;
    uint64_t max_prefill_chunk_tokens = 1;
    uint64_t max_prefill_sequences = 1;
    uint64_t max_consecutive_prefill_iterations = 1;
    uint64_t cache_aging_weight = 1;
    bool mixed_prefill_decode = false;
    bool cache_aware_ordering = true;

    // A copy with every limit brought into range (batch tokens before the chunk size clamped
    // to them).
    SchedulerConfig normalized() const;
};

}  // namespace corvel_scheduler::config
