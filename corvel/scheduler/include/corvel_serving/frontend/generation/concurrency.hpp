// Adaptive generation concurrency: the lane semaphore the admission queue hands out, its limit,
// and the controller that probes one lane higher when there is headroom, commits a probe that
// paid off, rolls back one that did not, and backs off when cost per token grew or a generation
// failed. Lanes that must disappear while generations hold them retire when they come back.
#pragma once

#include <corvel_serving/frontend/generation/admission_queue.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace corvel_serving::frontend::generation {

struct PermitRetirement {
    std::mutex lock;
    uint64_t pending = 0;
};

struct GenerationConcurrencyWindow {
    std::deque<double> latencies_ms;
    std::deque<double> hardware_ms_per_token;
    std::optional<std::chrono::steady_clock::time_point> started_at;
    uint64_t requests = 0;
    uint64_t tokens = 0;
    void reset();
};

struct GenerationConcurrencyMeasurement {
    double throughput = 0;  // tokens per second
    double p95_latency_ms = 0;
    double p95_hardware_ms_per_token = 0;
};

struct AdaptiveGenerationConcurrencyState {
    std::optional<GenerationConcurrencyMeasurement> baseline;
    bool trial = false;
    uint64_t trial_from = 0;
    GenerationConcurrencyMeasurement trial_baseline;
    GenerationConcurrencyWindow window;
    std::optional<std::chrono::steady_clock::time_point> last_saturated_at;
    uint64_t floor = 1;
    uint64_t committed = 1;
    uint64_t cooldown = 0;
    uint64_t observed = 0;
    uint64_t saturated = 0;
};

struct GenerationConcurrencyObservation {
    std::chrono::steady_clock::time_point started_at;
    uint64_t tokens = 0;
    uint64_t hardware_tokens = 0;
    double elapsed_ms = 0;
    bool saturated = false;
    bool lanes_exhausted = false;
};

struct GenerationConcurrencyDecision {
    std::optional<double> throughput_tokens_per_second;
    std::optional<double> p95_latency_ms;
    std::optional<double> p95_hardware_ms_per_token;
    std::optional<double> throughput_improvement;
    std::optional<double> p95_latency_ratio;
    std::optional<double> hardware_pressure_ratio;
    std::optional<uint64_t> observed_requests;
    std::optional<uint64_t> saturated_requests;
    std::string_view action;
    std::string_view reason;
    uint64_t previous = 0;
    uint64_t current = 0;
};

// A running generation's lane; dropping it returns the lane or retires it.
class GenerationConcurrencyPermit {
  public:
    GenerationConcurrencyPermit(std::shared_ptr<PermitRetirement> retirement,
                                std::shared_ptr<GenerationAdmissionQueue> queue,
                                support::async::Permit lane)
        : retirement_(std::move(retirement)), queue_(std::move(queue)), lane_(std::move(lane)) {}
    GenerationConcurrencyPermit(GenerationConcurrencyPermit&& o) noexcept
        : retirement_(std::move(o.retirement_)),
          queue_(std::move(o.queue_)),
          lane_(std::exchange(o.lane_, std::nullopt)) {}
    GenerationConcurrencyPermit& operator=(GenerationConcurrencyPermit&&) = delete;
    ~GenerationConcurrencyPermit();

  private:
    std::shared_ptr<PermitRetirement> retirement_;
    std::shared_ptr<GenerationAdmissionQueue> queue_;
    std::optional<support::async::Permit> lane_;
};

class GenerationConcurrencyController {
  public:
    static constexpr uint64_t kWindowRequests = 16;
    static std::shared_ptr<GenerationConcurrencyController> create(size_t max_concurrency,
                                                                   bool adaptive,
                                                                   size_t min_concurrency);

    std::optional<GenerationConcurrencyDecision> observe_completed(
        const GenerationConcurrencyObservation& observation);
    std::optional<GenerationConcurrencyDecision> observe_failed();

    GenerationConcurrencyPermit permit(support::async::Permit lane) const {
        return GenerationConcurrencyPermit(retirement_, queue_, std::move(lane));
    }
    const support::async::Semaphore& lanes() const { return lanes_; }
    const std::shared_ptr<GenerationAdmissionQueue>& queue() const { return queue_; }
    uint64_t ceiling() const { return ceiling_; }
    uint64_t limit() const { return limit_.load(); }
    bool adaptive() const { return adaptive_.has_value(); }
    uint64_t pending_retirements();
    uint64_t count_queued() { return queued_total_.fetch_add(1) + 1; }
    uint64_t queued_total() const { return queued_total_.load(); }
    // A crash while deciding leaves the controller without further decisions.
    void poison_for_test() { adaptive_lock_.poison_for_test(); }

  private:
    GenerationConcurrencyController(uint64_t ceiling, uint64_t limit, bool adaptive);
    void reduce_limit(uint64_t from, uint64_t to);
    GenerationConcurrencyDecision evaluate_committed_window(
        AdaptiveGenerationConcurrencyState& s, const GenerationConcurrencyMeasurement& m);
    GenerationConcurrencyDecision evaluate_trial(AdaptiveGenerationConcurrencyState& s,
                                                 uint64_t trial_from,
                                                 const GenerationConcurrencyMeasurement& baseline,
                                                 const GenerationConcurrencyMeasurement& m);

    support::async::Semaphore lanes_;
    std::shared_ptr<PermitRetirement> retirement_ = std::make_shared<PermitRetirement>();
    std::shared_ptr<GenerationAdmissionQueue> queue_ = GenerationAdmissionQueue::create();
    uint64_t ceiling_;
    std::atomic<uint64_t> limit_;
    std::atomic<uint64_t> queued_total_{0};
    admission::PoisonableMutex adaptive_lock_;
    std::optional<AdaptiveGenerationConcurrencyState> adaptive_;
};

// Nearest-rank 95th percentile; absent for an empty ring.
std::optional<double> p95(const std::deque<double>& ring);

}  // namespace corvel_serving::frontend::generation
