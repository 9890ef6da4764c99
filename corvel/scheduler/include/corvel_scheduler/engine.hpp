// The pure planning core of a model's iteration scheduler: admission against memory budgets and
// an active-sequence limit, the split of each iteration's token budget between decode steps and
// prompt chunks, and the end of sequences. No threads, locks or runtime handles: the scheduler
// worker owns one engine and calls it from its thread.
#pragma once

#include <corvel_scheduler/config.hpp>
#include <corvel_scheduler/sequence.hpp>
#include <corvel_scheduler/telemetry.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace corvel_scheduler::engine {

struct QueueFull {
    uint64_t capacity = 0;
};
struct DuplicateSequence {
    std::string id;
};
struct EmptyPrompt {};

// Why a submission was refused.
struct AdmissionError {
    std::variant<QueueFull, DuplicateSequence, EmptyPrompt> reason;
    bool queue_full() const { return std::holds_alternative<QueueFull>(reason); }
    std::string display() const;
};

class Scheduler {
  public:
    explicit Scheduler(config::SchedulerConfig config);

    const config::SchedulerConfig& config() const { return config_; }

    // Queues a sequence; it is consumed either way.
    std::expected<void, AdmissionError> submit(sequence::Sequence seq);
    // True when an active or waiting sequence with that id was removed.
    bool cancel(const std::string& id);
    sequence::IterationPlan plan_iteration();
    // Called after the plan ran and before complete_iteration.
    void observe_iteration_duration(const sequence::IterationPlan& plan,
                                    std::chrono::nanoseconds elapsed);
    telemetry::IterationTelemetry complete_iteration(
        const sequence::IterationPlan& plan,
        const std::vector<sequence::IterationPrediction>& predictions);
    // The active sequence, else the waiting one, else null.
    const sequence::Sequence* sequence(const std::string& id) const;

    size_t active_count() const { return active_.size(); }
    size_t waiting_count() const { return waiting_.size(); }
    bool mixed_prefill_allowed() const { return mixed_prefill_allowed_; }
    const std::vector<uint64_t>& usage() const { return usage_; }

  private:
    uint64_t demand(const sequence::Sequence& s, size_t component) const;
    void remove_active(const std::string& id);
    void reorder_waiting();
    void admit_waiting(sequence::IterationPlan& plan);
    void add_prompt_chunk(sequence::Sequence& s, uint64_t& budget, sequence::IterationPlan& plan);
    void add_decode(sequence::Sequence& s, uint64_t& budget, sequence::IterationPlan& plan);

    config::SchedulerConfig config_;
    std::deque<sequence::Sequence> waiting_;
    std::map<std::string, sequence::Sequence> active_;
    std::vector<uint64_t> usage_;
    bool waiting_dirty_ = false;
    uint64_t iteration_ = 0;
    uint64_t next_arrival_ = 0;
    uint64_t decode_rotation_ = 0;
    uint64_t consecutive_prefill_iterations_ = 0;
    std::map<uint64_t, double> decode_duration_us_;
    bool mixed_prefill_allowed_ = true;
    uint64_t completed_iterations_ = 0;
    uint64_t finished_ = 0;
    uint64_t failed_ = 0;
    uint64_t cancelled_ = 0;
    uint64_t rejected_overload_ = 0;
    uint64_t prefix_hits_ = 0;
    uint64_t prefix_misses_ = 0;
};

}  // namespace corvel_scheduler::engine
