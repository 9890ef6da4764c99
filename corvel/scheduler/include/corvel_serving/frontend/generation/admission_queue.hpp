// The generation admission queue: a generation runs only while it holds one execution lane and
// a KV token reservation. It takes both at once when they are free and nobody waits; otherwise
// it waits in a bounded queue from which one waiter at a time is selected, cache-aware and with
// a guard against starvation, whenever lanes or tokens come back.
#pragma once

#include <corvel_serving/frontend/admission/token_budget.hpp>

#include <corvel_scheduler/cache_policy.hpp>

#include <corvel_inference_api/backend.hpp>
#include <support/async/sync.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace corvel_serving::frontend::generation {

using admission::GenerationTokenBudget;
using admission::GenerationTokenReservation;
using admission::InferenceError;
using corvel_inference_api::backend::CancellationToken;
using corvel_scheduler::cache_policy::CacheAffinity;

template <class T>
using Result = std::expected<T, InferenceError>;

// What the queue needs to order a waiting generation by cache affinity.
struct GenerationAdmissionScheduling {
    std::shared_ptr<const std::vector<int32_t>> tokens =
        std::make_shared<const std::vector<int32_t>>();
    // Called only while the queue orders its waiters.
    std::shared_ptr<const std::function<CacheAffinity()>> affinity =
        std::make_shared<const std::function<CacheAffinity()>>([] { return CacheAffinity{}; });
};

struct GenerationAdmissionWaiter {
    GenerationAdmissionScheduling scheduling;
    uint64_t prompt_tokens = 0;
    uint32_t max_tokens = 0;
    uint64_t arrival_admitted = 0;
    uint64_t sequence = 0;
};

// One occupied slot of the bounded queue; dropping it frees the slot.
class GenerationQueueReservation {
  public:
    explicit GenerationQueueReservation(std::shared_ptr<std::atomic<uint64_t>> slots)
        : slots_(std::move(slots)) {}
    GenerationQueueReservation(GenerationQueueReservation&& o) noexcept = default;
    GenerationQueueReservation& operator=(GenerationQueueReservation&&) = delete;
    ~GenerationQueueReservation();

  private:
    std::shared_ptr<std::atomic<uint64_t>> slots_;
};

struct GenerationAdmissionResources {
    support::async::Permit lane;
    GenerationTokenReservation tokens;
};

class GenerationAdmissionQueue;

// What a queued generation holds while it waits; dropping it removes the waiter.
class GenerationAdmissionQueueLease {
  public:
    GenerationAdmissionQueueLease(std::shared_ptr<GenerationAdmissionQueue> queue,
                                  std::shared_ptr<GenerationTokenBudget> budget,
                                  uint64_t prompt_tokens, uint32_t max_tokens, uint64_t id,
                                  GenerationQueueReservation slot)
        : queue_(std::move(queue)),
          budget_(std::move(budget)),
          prompt_tokens_(prompt_tokens),
          max_tokens_(max_tokens),
          id_(id),
          slot_(std::move(slot)) {}
    GenerationAdmissionQueueLease(GenerationAdmissionQueueLease&& o) noexcept;
    GenerationAdmissionQueueLease& operator=(GenerationAdmissionQueueLease&&) = delete;
    ~GenerationAdmissionQueueLease();

    uint64_t id() const { return id_; }
    // Waits until this waiter is selected and takes resources, or fails at the deadline
    // (429 "timed out waiting for an execution lane after {} seconds") or on cancellation
    // (499 "request cancelled"). Blocks the calling thread.
    static Result<GenerationAdmissionResources> acquire(
        GenerationAdmissionQueueLease lease, const support::async::Semaphore& lanes,
        std::optional<std::chrono::steady_clock::time_point> deadline,
        std::chrono::nanoseconds timeout, const CancellationToken* cancellation);

  private:
    std::shared_ptr<GenerationAdmissionQueue> queue_;
    std::shared_ptr<GenerationTokenBudget> budget_;
    uint64_t prompt_tokens_ = 0;
    uint32_t max_tokens_ = 0;
    uint64_t id_ = 0;
    std::optional<GenerationQueueReservation> slot_;
};

using ClaimOrLease = std::variant<GenerationAdmissionResources, GenerationAdmissionQueueLease>;

class GenerationAdmissionQueue : public std::enable_shared_from_this<GenerationAdmissionQueue> {
  public:
    static std::shared_ptr<GenerationAdmissionQueue> create();

    // Resources at once when nobody waits and both are free; else a lease on a new waiter;
    // 429 "generation queue is full; retry later" when every slot is taken.
    static Result<ClaimOrLease> claim_or_enqueue(
        const std::shared_ptr<GenerationAdmissionQueue>& queue,
        const support::async::Semaphore& lanes,
        const std::shared_ptr<GenerationTokenBudget>& budget, uint64_t prompt_tokens,
        uint32_t max_tokens, GenerationAdmissionScheduling scheduling,
        const std::shared_ptr<std::atomic<uint64_t>>& slots, size_t capacity);
    // The one waiter currently allowed to take resources, choosing one when none is.
    Result<std::optional<uint64_t>> selected_waiter(GenerationTokenBudget& budget);
    void complete_selection(uint64_t id);

    const std::shared_ptr<admission::Notifier>& notify() const { return notify_; }
    size_t waiting();
    uint64_t admitted();

  private:
    friend class GenerationAdmissionQueueLease;
    struct State {
        std::optional<uint64_t> selected;
        uint64_t admitted = 0;
        uint64_t next_id = 0;
        std::map<uint64_t, GenerationAdmissionWaiter> waiters;
    };
    std::shared_ptr<admission::Notifier> notify_ = std::make_shared<admission::Notifier>();
    std::mutex selection_lock_;
    std::mutex state_lock_;
    State state_;
};

// One lane (without waiting) and the tokens, or nothing when either is not free now.
Result<std::optional<GenerationAdmissionResources>> try_acquire_generation_resources(
    const support::async::Semaphore& lanes, const std::shared_ptr<GenerationTokenBudget>& budget,
    uint64_t prompt_tokens, uint32_t max_tokens);
InferenceError generation_queue_timeout_error(uint64_t timeout_secs);
// min(max(8 × concurrency, 16), 256).
size_t default_generation_queue_capacity(size_t generation_concurrency);

}  // namespace corvel_serving::frontend::generation
