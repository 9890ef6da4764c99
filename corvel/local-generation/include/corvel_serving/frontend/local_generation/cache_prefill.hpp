// Prefill inside a cache operation: chunks with the operation's cancellation and deadline
// checked before each one (a stopped operation releases the request's session at once), the
// operation's deadline from the prompt length, the tokens a post-decode checkpoint covers, and
// the resident KV capacity decision as telemetry attributes.
#pragma once

#include <corvel_serving/frontend/iteration_scheduler/types.hpp>
#include <corvel_serving/frontend/services/runtime_host.hpp>

#include <corvel_inference_api/errors.hpp>
#include <support/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvel_serving::frontend::local_generation {

using corvel_inference_api::errors::InferenceError;
using iteration_scheduler::CacheRuntimeContext;

std::expected<void, InferenceError> prefill_cache_chunks(services::RuntimeState& state,
                                                         const std::string& session_key,
                                                         std::span<const int32_t> tokens,
                                                         size_t chunk_size,
                                                         const CacheRuntimeContext& context);

std::expected<void, InferenceError> ensure_cache_operation_active(
    services::RuntimeState& state, const std::string& session_key,
    const CacheRuntimeContext& context);

// The prompt and every generated token but the last; nothing without generated tokens.
std::optional<std::vector<int32_t>> post_decode_checkpoint_tokens(
    std::span<const int32_t> prompt, std::span<const int32_t> generated);

// now + base + 15.625 ms per prompt token (the extra clamped to 60 s ... 1800 s).
std::chrono::steady_clock::time_point cache_operation_deadline(
    std::chrono::steady_clock::duration base, size_t prompt_tokens,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

struct ResidentCapacityDecision {
    uint64_t capacity_tokens = 0;
    uint64_t active_tokens = 0;
    uint64_t physical_used_tokens = 0;
    uint64_t pinned_tokens = 0;
    uint64_t request_tokens = 0;
    uint64_t inflight_reservations = 0;
    uint64_t inflight_outstanding_tokens = 0;
    uint64_t minimum_free_tokens = 0;
    uint64_t target_free_tokens = 0;
    uint64_t projected_free_tokens = 0;
    uint64_t admission_deficit_tokens = 0;
    uint64_t required_eviction_tokens = 0;
    uint64_t evicted_entries = 0;
    uint64_t evicted_tokens = 0;
    uint64_t physical_evicted_tokens = 0;
    uint64_t predicted_recompute_cost = 0;
    bool enabled = false;
    bool known = false;
    bool admitted = true;
};

void insert_resident_capacity_attrs(support::json::Object& attributes,
                                    const ResidentCapacityDecision& decision);

// The 429 of a refused resident KV capacity admission.
InferenceError resident_capacity_rejected(const ResidentCapacityDecision& decision);

}  // namespace corvel_serving::frontend::local_generation
