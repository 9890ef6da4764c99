// The admission sequence a serving backend drives for every generation: claim a lane and KV
// tokens at once or wait in the admission queue (refused up front when the predicted wait is
// beyond the admission timeout), then hold them, with the estimator's active work and the
// concurrency permit, until the generation ends; completed and failed generations feed the
// estimator and the concurrency controller.
#pragma once

#include <corvel_serving/frontend/generation/admission_queue.hpp>
#include <corvel_serving/frontend/generation/concurrency.hpp>
#include <corvel_serving/frontend/generation/service_estimator.hpp>

#include <corvel_scheduler/services/runtime_host.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

namespace corvel_serving::frontend::generation {

struct GenerationAdmissionSettings {
    size_t generation_concurrency = 1;
    bool adaptive = false;
    size_t adaptive_min_concurrency = 1;
    uint64_t context_window = 1;
    std::optional<size_t> queue_capacity;           // default_generation_queue_capacity when absent
    std::chrono::nanoseconds admission_timeout{0};  // zero: no timeout
};

// Everything an admitted generation holds until it ends.
struct GenerationAdmissionPermit {
    admission::GenerationTokenReservation tokens;
    GenerationConcurrencyPermit lane;
    GenerationActiveVozuReservation active;
    std::chrono::steady_clock::time_point admitted_at;
    uint64_t queued_total_at_admission = 0;
    bool waited_in_queue = false;
    bool queue_not_empty = false;
    bool lanes_exhausted = false;
};

class GenerationAdmission {
  public:
    static std::shared_ptr<GenerationAdmission> create(
        const GenerationAdmissionSettings& settings,
        corvel_scheduler::services::Telemetry telemetry);

    Result<GenerationAdmissionPermit> acquire(uint64_t prompt_tokens, uint64_t max_tokens,
                                              GenerationAdmissionScheduling scheduling,
                                              const CancellationToken* cancellation);
    // A finished generation: teaches the estimator and may move the concurrency limit.
    std::optional<GenerationConcurrencyDecision> observe_completed(
        const GenerationAdmissionPermit& permit, uint64_t prompt_tokens, uint64_t generated_tokens,
        uint64_t extra_evaluated_tokens, double prefill_ms, double decode_ms);
    std::optional<GenerationConcurrencyDecision> observe_failed();
    // Stores the new lane count into the estimator and reports the decision.
    void emit_generation_concurrency_decision(const GenerationConcurrencyDecision& decision);

    const std::shared_ptr<GenerationConcurrencyController>& controller() const {
        return controller_;
    }
    const std::shared_ptr<GenerationServiceEstimator>& estimator() const { return estimator_; }
    const std::shared_ptr<admission::GenerationTokenBudget>& budget() const { return budget_; }
    size_t queue_capacity() const { return queue_capacity_; }
    // The admission configuration as the server-start event reports it.
    corvel_scheduler::services::Attributes start_attributes() const;

  private:
    GenerationAdmission() = default;
    GenerationAdmissionSettings settings_;
    std::shared_ptr<GenerationConcurrencyController> controller_;
    std::shared_ptr<GenerationServiceEstimator> estimator_;
    std::shared_ptr<admission::GenerationTokenBudget> budget_;
    std::shared_ptr<std::atomic<uint64_t>> slots_ = std::make_shared<std::atomic<uint64_t>>(0);
    size_t queue_capacity_ = 16;
    corvel_scheduler::services::Telemetry telemetry_;
};

}  // namespace corvel_serving::frontend::generation
