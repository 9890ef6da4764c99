// One generation inside the engine, and the plan of one iteration.
#pragma once

#include <corvel_scheduler/cache_policy.hpp>

#include <corvel_runtime/types.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvel_scheduler::sequence {

// Sampler settings shared, read-only, by a sequence and every work planned for it.
using SharedSampling = std::shared_ptr<const corvel_runtime::types::SamplingConfig>;

enum class SequenceStatus : uint8_t { Waiting = 0, Running = 1, Finished = 3, Failed = 4 };

struct Sequence {
    std::string id;
    std::vector<int32_t> prompt_tokens;  // never empty once accepted
    std::vector<int32_t> generated_tokens;
    cache_policy::CacheAffinity cache_affinity;
    SharedSampling sampling;
    std::optional<std::string> prefix_key;  // present: counted as a prefix hit at submission
    std::optional<std::chrono::steady_clock::time_point> admitted_at;
    uint64_t priority = 0;
    uint64_t admission_tokens = 0;
    uint64_t processed_tokens = 0;  // tokens already fed (the next position)
    uint64_t submitted_iteration = 0;
    uint64_t arrival = 0;
    uint32_t max_new_tokens = 0;
    SequenceStatus status = SequenceStatus::Waiting;

    static Sequence create(std::string id, std::vector<int32_t> prompt, SharedSampling sampling,
                           uint32_t max_new_tokens);
    // Reserves max(tokens, prompt length) against the memory components.
    Sequence with_admission_tokens(uint64_t tokens) &&;
    // A resumed sequence: its state is present up to, not including, the last generated token.
    Sequence with_prefilled_generation(std::vector<int32_t> generated) &&;

    // Prompt length + generated − 1 once a token was generated, else the prompt length.
    uint64_t target() const;
    bool needs_prefill() const { return processed_tokens < target(); }
    bool decode_ready() const { return !generated_tokens.empty() && processed_tokens >= target(); }
    // Token i of the prompt followed by every generated token but the last.
    int32_t token_at(uint64_t i) const;
};

enum class VozuKind : uint8_t { Prefill = 0, Recompute = 1, Decode = 2 };

// One entry of a plan: the tokens one sequence feeds in this iteration.
struct IterationVozu {
    std::string sequence_id;
    std::vector<int32_t> tokens;
    std::vector<int32_t> positions;
    SharedSampling sampling;
    bool sample = false;
    VozuKind kind = VozuKind::Prefill;
};

struct IterationPlan {
    std::vector<IterationVozu> works;
    uint64_t scheduled_tokens = 0;
    uint64_t admitted = 0;
    uint64_t preempted = 0;  // the engine never preempts
};

// The token sampled for one work; negative ends the sequence.
struct IterationPrediction {
    uint64_t vozu_index = 0;
    int32_t token = 0;
};

}  // namespace corvel_scheduler::sequence
