#include <corvel_serving/frontend/generation/admission_queue.hpp>

#include <corvel_scheduler/saturating.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace corvel_serving::frontend::generation {

namespace sat = corvel_scheduler::saturating;
namespace policy = corvel_scheduler::cache_policy;
using corvel_inference_api::errors::InferenceErrorKind;
using Clock = std::chrono::steady_clock;

namespace {
constexpr uint64_t kStarvationAdmissions = 32;

// Every refusal of admission is one a client may retry after a second.
InferenceError rate_limited(std::string_view message) {
    auto e = InferenceError::from_kind(429, InferenceErrorKind::RateLimitExceeded, message);
    e.retry_after_secs = 1;
    return e;
}
}  // namespace

InferenceError generation_queue_timeout_error(uint64_t timeout_secs) {
    return rate_limited(
        fmt::format("timed out waiting for an execution lane after {} seconds", timeout_secs));
}

size_t default_generation_queue_capacity(size_t concurrency) {
    const uint64_t eight = sat::mul(concurrency, 8);
    return static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(eight, 16), 256));
}

GenerationQueueReservation::~GenerationQueueReservation() {
    if (slots_) slots_->fetch_sub(1);
}

Result<std::optional<GenerationAdmissionResources>> try_acquire_generation_resources(
    const support::async::Semaphore& lanes, const std::shared_ptr<GenerationTokenBudget>& budget,
    uint64_t prompt_tokens, uint32_t max_tokens) {
    auto permit = lanes.try_acquire();
    if (!permit) {
        if (permit.error() == support::async::AsyncError::closed)
            return std::unexpected(rate_limited("all execution lanes are busy"));
        return std::optional<GenerationAdmissionResources>();
    }
    auto tokens = GenerationTokenBudget::try_reserve(budget, prompt_tokens, max_tokens);
    if (!tokens) return std::unexpected(std::move(tokens.error()));  // the permit goes back
    if (!*tokens) return std::optional<GenerationAdmissionResources>();
    return std::optional<GenerationAdmissionResources>(
        GenerationAdmissionResources{std::move(*permit), std::move(**tokens)});
}

std::shared_ptr<GenerationAdmissionQueue> GenerationAdmissionQueue::create() {
    return std::make_shared<GenerationAdmissionQueue>();
}

size_t GenerationAdmissionQueue::waiting() {
    std::lock_guard lk(state_lock_);
    return state_.waiters.size();
}

uint64_t GenerationAdmissionQueue::admitted() {
    std::lock_guard lk(state_lock_);
    return state_.admitted;
}

Result<ClaimOrLease> GenerationAdmissionQueue::claim_or_enqueue(
    const std::shared_ptr<GenerationAdmissionQueue>& queue, const support::async::Semaphore& lanes,
    const std::shared_ptr<GenerationTokenBudget>& budget, uint64_t prompt_tokens,
    uint32_t max_tokens, GenerationAdmissionScheduling scheduling,
    const std::shared_ptr<std::atomic<uint64_t>>& slots, size_t capacity) {
    if (auto fits = budget->can_reserve_now(prompt_tokens, max_tokens); !fits)
        return std::unexpected(std::move(fits.error()));
    uint64_t id = 0;
    {
        std::lock_guard lk(queue->state_lock_);
        // A newcomer never takes resources ahead of a waiting generation.
        if (queue->state_.waiters.empty()) {
            auto claimed =
                try_acquire_generation_resources(lanes, budget, prompt_tokens, max_tokens);
            if (!claimed) return std::unexpected(std::move(claimed.error()));
            if (*claimed) return ClaimOrLease(std::move(**claimed));
        }
        uint64_t current = slots->load();
        for (;;) {
            if (current >= capacity)
                return std::unexpected(rate_limited("generation queue is full; retry later"));
            if (slots->compare_exchange_weak(current, current + 1)) break;
        }
        id = queue->state_.next_id;
        queue->state_.next_id = sat::add(id, 1);
        queue->state_.selected.reset();  // a newcomer forces a fresh choice
        queue->state_.waiters.emplace(
            id, GenerationAdmissionWaiter{std::move(scheduling), prompt_tokens, max_tokens,
                                          queue->state_.admitted, id});
    }
    queue->notify_->wake_all();
    return ClaimOrLease(std::in_place_type<GenerationAdmissionQueueLease>, queue, budget,
                        prompt_tokens, max_tokens, id, GenerationQueueReservation(slots));
}

Result<std::optional<uint64_t>> GenerationAdmissionQueue::selected_waiter(
    GenerationTokenBudget& budget) {
    std::lock_guard selection(selection_lock_);
    std::vector<std::pair<uint64_t, GenerationAdmissionWaiter>> waiters;
    uint64_t now_admitted = 0;
    {
        std::lock_guard lk(state_lock_);
        if (state_.selected) return state_.selected;
        waiters.assign(state_.waiters.begin(), state_.waiters.end());
        now_admitted = state_.admitted;
    }
    if (waiters.empty()) return std::optional<uint64_t>();
    const auto oldest =
        std::min_element(waiters.begin(), waiters.end(), [](const auto& a, const auto& b) {
            return std::pair(a.second.arrival_admitted, a.second.sequence)
                   < std::pair(b.second.arrival_admitted, b.second.sequence);
        });
    std::optional<uint64_t> chosen;
    if (sat::sub(now_admitted, oldest->second.arrival_admitted) >= kStarvationAdmissions) {
        // The oldest has watched 32 others being admitted: nobody else goes first.
        auto fits = budget.can_reserve_now(oldest->second.prompt_tokens, oldest->second.max_tokens);
        if (!fits) return std::unexpected(std::move(fits.error()));
        if (!*fits) return std::optional<uint64_t>();
        std::lock_guard lk(state_lock_);
        if (state_.selected) return state_.selected;
        if (!state_.waiters.contains(oldest->first)) return std::optional<uint64_t>();
        state_.selected = oldest->first;
        return state_.selected;
    }
    std::vector<const GenerationAdmissionWaiter*> fitting;
    for (const auto& [id, w] : waiters) {
        auto fits = budget.can_reserve_now(w.prompt_tokens, w.max_tokens);
        if (!fits) return std::unexpected(std::move(fits.error()));
        if (*fits) fitting.push_back(&w);
    }
    std::vector<CacheAffinity> affinities;
    affinities.reserve(fitting.size());
    for (const auto* w : fitting)
        affinities.push_back((*w->scheduling.affinity)());
    std::vector<policy::CacheAwareCandidate> candidates;
    for (size_t i = 0; i < fitting.size(); ++i)
        candidates.push_back({&affinities[i], *fitting[i]->scheduling.tokens, i, 0,
                              fitting[i]->arrival_admitted, fitting[i]->sequence});
    const auto order = policy::order_cache_aware_candidates_with_anchor(candidates, now_admitted,
                                                                        4096, true, std::nullopt);
    if (!order.empty() && order.front() < fitting.size()) chosen = fitting[order.front()]->sequence;
    std::lock_guard lk(state_lock_);
    if (!state_.selected && chosen && state_.waiters.contains(*chosen)) state_.selected = chosen;
    return state_.selected;
}

void GenerationAdmissionQueue::complete_selection(uint64_t id) {
    std::lock_guard lk(state_lock_);
    if (state_.waiters.erase(id) > 0) state_.admitted = sat::add(state_.admitted, 1);
    if (state_.selected == id) state_.selected.reset();
}

GenerationAdmissionQueueLease::GenerationAdmissionQueueLease(
    GenerationAdmissionQueueLease&& o) noexcept
    : queue_(std::move(o.queue_)),
      budget_(std::move(o.budget_)),
      prompt_tokens_(o.prompt_tokens_),
      max_tokens_(o.max_tokens_),
      id_(o.id_),
      slot_(std::exchange(o.slot_, std::nullopt)) {}

GenerationAdmissionQueueLease::~GenerationAdmissionQueueLease() {
    if (!slot_ || !queue_) return;
    bool removed = false;
    {
        std::lock_guard lk(queue_->state_lock_);
        removed = queue_->state_.waiters.erase(id_) > 0;
        if (queue_->state_.selected == id_) queue_->state_.selected.reset();
    }
    if (removed) queue_->notify_->wake_all();
    slot_.reset();
}

Result<GenerationAdmissionResources> GenerationAdmissionQueueLease::acquire(
    GenerationAdmissionQueueLease lease, const support::async::Semaphore& lanes,
    std::optional<Clock::time_point> deadline, std::chrono::nanoseconds timeout,
    const CancellationToken* cancellation) {
    const uint64_t timeout_secs =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
    // Registered before any check, so no wake-up between a check and the wait is lost.
    auto waker = std::make_shared<admission::Waker>();
    auto queue_reg = admission::Notifier::register_waker(lease.queue_->notify_, waker);
    auto budget_reg = admission::Notifier::register_waker(lease.budget_->notify(), waker);
    std::optional<CancellationToken::Registration> cancel_reg;
    if (cancellation != nullptr)
        cancel_reg.emplace(cancellation->on_cancel([waker] { waker->fire(); }));
    for (;;) {
        if (deadline && Clock::now() >= *deadline)
            return std::unexpected(generation_queue_timeout_error(timeout_secs));
        if (cancellation != nullptr && cancellation->is_cancelled())
            return std::unexpected(InferenceError::from_kind(
                499, InferenceErrorKind::RequestCancelled, "request cancelled"));
        auto selected = lease.queue_->selected_waiter(*lease.budget_);
        if (!selected) return std::unexpected(std::move(selected.error()));
        if (*selected == lease.id_) {
            auto claimed = try_acquire_generation_resources(
                lanes, lease.budget_, lease.prompt_tokens_, lease.max_tokens_);
            if (!claimed) return std::unexpected(std::move(claimed.error()));
            if (*claimed) {
                lease.queue_->complete_selection(lease.id_);
                lease.slot_.reset();
                lease.queue_->notify_->wake_all();
                return std::move(**claimed);
            }
        }
        waker->wait_until(deadline);
    }
}

}  // namespace corvel_serving::frontend::generation
