#include <corvel_serving/frontend/generation/admission.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <latch>
#include <limits>
#include <thread>

namespace {

using namespace corvel_serving::frontend::generation;
using corvel_serving::frontend::admission::GenerationTokenBudget;
using Clock = std::chrono::steady_clock;

TEST(GenerationTokenBudget, ReservesPromptPlusBoundedGeneration) {
    auto budget = GenerationTokenBudget::create(4096);
    EXPECT_EQ(GenerationTokenBudget::required(3500, 1000), 4012u);
    EXPECT_EQ(GenerationTokenBudget::required(100, 0), 100u);
    EXPECT_EQ(GenerationTokenBudget::required(100, 512), 612u);
    EXPECT_EQ(GenerationTokenBudget::required(100, 4'294'967'295u), 612u);
    auto fits = GenerationTokenBudget::try_reserve(budget, 3500, 1000);
    ASSERT_TRUE(fits.has_value() && fits->has_value());
    fits->reset();
    auto too_big = GenerationTokenBudget::try_reserve(budget, 3600, 1000);
    ASSERT_FALSE(too_big.has_value());
    EXPECT_EQ(too_big.error().status, 400);
    EXPECT_EQ(too_big.error().code, std::optional<std::string>("context_length_exceeded"));
    EXPECT_EQ(too_big.error().message,
              "request requires 4112 KV tokens but the runtime pool holds 4096");
    auto huge = budget->can_reserve_now(std::numeric_limits<uint64_t>::max() - 3, 512);
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(huge.error().status, 400);

    auto held = GenerationTokenBudget::try_reserve(budget, 3000, 0);
    ASSERT_TRUE(held && *held);
    EXPECT_EQ((*held)->reserved_after(), 3000u);
    auto no_room = GenerationTokenBudget::try_reserve(budget, 1097, 0);
    ASSERT_TRUE(no_room.has_value());
    EXPECT_FALSE(no_room->has_value());  // fits the pool, not the free tokens: wait
    EXPECT_FALSE(*budget->can_reserve_now(1097, 0));
    auto exact = GenerationTokenBudget::try_reserve(budget, 1096, 0);
    ASSERT_TRUE(exact && *exact);
    EXPECT_EQ(budget->reserved(), 4096u);

    // Dropping a reservation returns its tokens and wakes every registered waiter.
    auto a = std::make_shared<corvel_serving::frontend::admission::Waker>();
    auto b = std::make_shared<corvel_serving::frontend::admission::Waker>();
    auto ra = corvel_serving::frontend::admission::Notifier::register_waker(budget->notify(), a);
    auto rb = corvel_serving::frontend::admission::Notifier::register_waker(budget->notify(), b);
    exact->reset();
    EXPECT_EQ(budget->reserved(), 3000u);
    EXPECT_TRUE(a->wait_until(Clock::now()));
    EXPECT_TRUE(b->wait_until(Clock::now()));

    budget->state_lock().poison_for_test();
    auto poisoned = GenerationTokenBudget::try_reserve(budget, 1, 0);
    ASSERT_FALSE(poisoned.has_value());
    EXPECT_EQ(poisoned.error().status, 502);
    EXPECT_EQ(poisoned.error().message, "generation token budget lock poisoned");
}

TEST(GenerationServiceEstimator, LearnsRatesAndPredictsWaits) {
    std::deque<double> one_to_twenty;
    for (int i = 1; i <= 20; ++i)
        one_to_twenty.push_back(i);
    EXPECT_EQ(conservative_ms_per_token(std::nullopt, one_to_twenty), 19.0);
    EXPECT_EQ(conservative_ms_per_token(7.0, {5.0}), 7.0);
    EXPECT_EQ(conservative_ms_per_token(std::nullopt, {}), std::nullopt);

    auto e = GenerationServiceEstimator::create(2);
    EXPECT_EQ(e->predicted_wait_ms(), std::nullopt);
    {
        // Before any rate is known every queued generation is reserved.
        auto r = e->reserve_queued(1, 1, std::chrono::seconds(1));
        EXPECT_TRUE(std::holds_alternative<GenerationQueuedVozuReservation>(r));
    }
    e->observe_completed(0, 10, 5.0, 200.0);  // no prompt tokens: only the decode rate learns
    e->observe_completed(10, 0, std::numeric_limits<double>::quiet_NaN(), 0.0);
    EXPECT_EQ(e->estimated_prefill_ms(100), std::nullopt);
    e->observe_completed(1000, 0, 500.0, 0.0);
    EXPECT_EQ(e->estimated_prefill_ms(100), 50.0);
    // Prefill 0.5 ms, decode 20 ms per token; active 2000 + 512, queued 1000 + 256, 2 lanes.
    auto active = e->start_active(2000, 512);
    auto queued = e->reserve_queued(1000, 256, std::chrono::nanoseconds(0));
    ASSERT_TRUE(std::holds_alternative<GenerationQueuedVozuReservation>(queued));
    EXPECT_DOUBLE_EQ(*e->predicted_wait_ms(), 8430.0);
    auto refused = e->reserve_queued(1, 1, std::chrono::seconds(5));
    ASSERT_TRUE(std::holds_alternative<double>(refused));
    const auto err =
        generation_predicted_wait_error(std::chrono::seconds(5), std::get<double>(refused));
    EXPECT_EQ(err.status, 429);
    EXPECT_EQ(err.message,
              "predicted generation wait 8.430 seconds exceeds the 5.000-second admission timeout");
    auto promoted = e->promote(std::move(std::get<GenerationQueuedVozuReservation>(queued)));
    auto c = e->counters();
    EXPECT_EQ(c.active_prompt, 3000u);
    EXPECT_EQ(c.queued_prompt, 0u);
    { auto dropped = std::move(promoted); }
    c = e->counters();
    EXPECT_EQ(c.active_prompt, 2000u);
}

TEST(GenerationTokenLimit, ResolvesAgainstTheContextWindow) {
    using K = GenerationTokenLimit::Kind;
    auto limit = [](K kind, uint32_t n) { return GenerationTokenLimit{kind, n}; };
    EXPECT_EQ(*limit(K::MaxTokens, 100).resolve(4096, 4096), 0u);
    EXPECT_EQ(*limit(K::MaxCompletionTokens, 100).resolve(10, 4096), 100u);
    EXPECT_EQ(*limit(K::MaxTokens, 5000).resolve(96, 4096), 4000u);
    EXPECT_EQ(*limit(K::UntilContextFull, 0).resolve(100, 1ull << 40), 4'294'967'295u);
    auto over = limit(K::MaxTokens, 1).resolve(4097, 4096);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().status, 400);
    EXPECT_EQ(over.error().message, "requested prompt tokens (4097) exceed context window (4096)");
}

TEST(GenerationAdmissionQueue, DefaultCapacity) {
    const std::vector<std::pair<size_t, size_t>> cases = {
        {0, 16}, {2, 16}, {3, 24}, {31, 248}, {32, 256}, {1000, 256}, {size_t(1) << 62, 256}};
    for (auto [concurrency, capacity] : cases)
        EXPECT_EQ(default_generation_queue_capacity(concurrency), capacity) << concurrency;
}

struct QueueRig {
    support::async::Semaphore lanes{1};
    std::shared_ptr<GenerationTokenBudget> budget = GenerationTokenBudget::create(10'000);
    std::shared_ptr<GenerationAdmissionQueue> queue = GenerationAdmissionQueue::create();
    std::shared_ptr<std::atomic<uint64_t>> slots = std::make_shared<std::atomic<uint64_t>>(0);

    Result<ClaimOrLease> claim(uint64_t prompt = 10, size_t capacity = 16,
                               std::vector<int32_t> tokens = {}) {
        GenerationAdmissionScheduling s;
        s.tokens = std::make_shared<const std::vector<int32_t>>(std::move(tokens));
        return GenerationAdmissionQueue::claim_or_enqueue(queue, lanes, budget, prompt, 0, s, slots,
                                                          capacity);
    }
};

TEST(GenerationAdmissionQueue, ClaimsAtOnceQueuesBehindWaitersAndBoundsTheQueue) {
    QueueRig rig;
    auto first = rig.claim();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(std::holds_alternative<GenerationAdmissionResources>(*first));
    EXPECT_EQ(rig.slots->load(), 0u);  // claimed resources never own a slot
    std::vector<GenerationAdmissionQueueLease> leases;
    for (int i = 0; i < 16; ++i) {
        auto r = rig.claim();
        ASSERT_TRUE(r.has_value());
        leases.push_back(std::move(std::get<GenerationAdmissionQueueLease>(*r)));
    }
    auto full = rig.claim();
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().status, 429);
    EXPECT_EQ(full.error().message, "generation queue is full; retry later");
    leases.pop_back();
    EXPECT_TRUE(rig.claim().has_value());  // the 17th fits again once one lease is gone
    // A lane comes back, yet a newcomer queues behind the waiters.
    std::get<GenerationAdmissionResources>(*first).lane.release();
    auto newcomer = rig.claim();
    ASSERT_TRUE(newcomer.has_value());
    EXPECT_TRUE(std::holds_alternative<GenerationAdmissionQueueLease>(*newcomer));
}

TEST(GenerationAdmissionQueue, SelectedWaiterIsAdmittedWhenALaneReturns) {
    QueueRig rig;
    auto holder = rig.claim();
    ASSERT_TRUE(holder.has_value());
    auto lease_result = rig.claim();
    ASSERT_TRUE(lease_result.has_value());
    auto lease = std::move(std::get<GenerationAdmissionQueueLease>(*lease_result));
    std::latch waiting(1);
    Result<GenerationAdmissionResources> admitted = std::unexpected(InferenceError{});
    std::thread waiter([&] {
        waiting.count_down();
        admitted = GenerationAdmissionQueueLease::acquire(std::move(lease), rig.lanes, std::nullopt,
                                                          std::chrono::nanoseconds(0), nullptr);
    });
    waiting.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::get<GenerationAdmissionResources>(*holder).lane.release();  // returns the lane
    rig.queue->notify()->wake_all();
    waiter.join();
    ASSERT_TRUE(admitted.has_value()) << admitted.error().message;
    EXPECT_EQ(rig.queue->waiting(), 0u);
    EXPECT_EQ(rig.queue->admitted(), 1u);
    EXPECT_EQ(rig.slots->load(), 0u);
}

TEST(GenerationAdmissionQueue, DeadlineAndCancellationEndTheWait) {
    QueueRig rig;
    auto holder = rig.claim();
    ASSERT_TRUE(holder.has_value());
    auto timed = rig.claim();
    auto lease = std::move(std::get<GenerationAdmissionQueueLease>(*timed));
    auto r = GenerationAdmissionQueueLease::acquire(std::move(lease), rig.lanes,
                                                    Clock::now() + std::chrono::milliseconds(30),
                                                    std::chrono::seconds(3), nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, 429);
    EXPECT_EQ(r.error().message, "timed out waiting for an execution lane after 3 seconds");
    EXPECT_EQ(rig.queue->waiting(), 0u);  // the waiter left with its lease

    auto cancelled = rig.claim();
    auto lease2 = std::move(std::get<GenerationAdmissionQueueLease>(*cancelled));
    corvel_inference_api::backend::CancellationToken token;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        token.cancel();
    });
    auto c = GenerationAdmissionQueueLease::acquire(std::move(lease2), rig.lanes, std::nullopt,
                                                    std::chrono::nanoseconds(0), &token);
    canceller.join();
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().status, 499);
    EXPECT_EQ(c.error().message, "request cancelled");
    EXPECT_EQ(rig.slots->load(), 0u);
}

TEST(GenerationAdmissionQueue, SelectionIsCacheAwareAndGuardsAgainstStarvation) {
    QueueRig rig;
    auto holder = rig.claim();
    ASSERT_TRUE(holder.has_value());
    // Three waiters: the prefix shared by two of them is chosen first; after it, the arrival
    // order decides.
    std::vector<std::optional<GenerationAdmissionQueueLease>> leases;
    for (auto tokens : std::vector<std::vector<int32_t>>{{1, 2, 3}, {9, 9}, {1, 2, 4}}) {
        auto r = rig.claim(10, 16, tokens);
        leases.emplace_back(std::move(std::get<GenerationAdmissionQueueLease>(*r)));
    }
    auto selected = rig.queue->selected_waiter(*rig.budget);
    ASSERT_TRUE(selected.has_value() && selected->has_value());
    EXPECT_EQ(**selected, leases[0]->id());
    rig.queue->complete_selection(leases[0]->id());
    selected = rig.queue->selected_waiter(*rig.budget);
    EXPECT_EQ(**selected, leases[1]->id());
    EXPECT_EQ(**rig.queue->selected_waiter(*rig.budget), leases[1]->id());  // the choice stays
    // Dropping the selected waiter's lease clears the selection.
    leases[1].reset();
    selected = rig.queue->selected_waiter(*rig.budget);
    EXPECT_EQ(**selected, leases[2]->id());

    // A waiter whose tokens do not fit now is passed over until 32 others were admitted after
    // it arrived; then nobody is selected while its tokens still do not fit.
    QueueRig tight;
    tight.budget = GenerationTokenBudget::create(1000);
    auto big_holder = GenerationTokenBudget::try_reserve(tight.budget, 600, 0);
    auto lane_holder = tight.claim(1);
    auto big = std::move(std::get<GenerationAdmissionQueueLease>(*tight.claim(500, 64)));
    for (int i = 0; i < 32; ++i) {
        auto small = std::move(std::get<GenerationAdmissionQueueLease>(*tight.claim(1, 64)));
        auto pick = tight.queue->selected_waiter(*tight.budget);
        ASSERT_TRUE(pick && *pick);
        EXPECT_EQ(**pick, small.id());
        tight.queue->complete_selection(small.id());
    }
    auto starved = tight.queue->selected_waiter(*tight.budget);
    ASSERT_TRUE(starved.has_value());
    EXPECT_FALSE(starved->has_value());  // the oldest does not fit, so nobody goes
    auto another = std::move(std::get<GenerationAdmissionQueueLease>(*tight.claim(1, 64)));
    EXPECT_FALSE(tight.queue->selected_waiter(*tight.budget)->has_value());
    big_holder->reset();
    auto now_fits = tight.queue->selected_waiter(*tight.budget);
    EXPECT_EQ(**now_fits, big.id());
}

TEST(GenerationConcurrencyController, StartsWithinItsBounds) {
    struct Case {
        size_t max;
        bool adaptive;
        size_t min;
        uint64_t ceiling, limit;
    };
    for (const auto& c : std::vector<Case>{{8, false, 2, 8, 8},
                                           {8, true, 2, 8, 2},
                                           {8, true, 0, 8, 1},
                                           {4, true, 9, 4, 4},
                                           {0, true, 5, 1, 1}}) {
        auto ctl = GenerationConcurrencyController::create(c.max, c.adaptive, c.min);
        EXPECT_EQ(ctl->ceiling(), c.ceiling);
        EXPECT_EQ(ctl->limit(), c.limit);
        EXPECT_EQ(ctl->lanes().available(), c.limit);
    }
    std::deque<double> ring;
    for (int i = 1; i <= 20; ++i)
        ring.push_back(i);
    EXPECT_EQ(p95(ring), 19.0);
    EXPECT_EQ(p95({4.0}), 4.0);
    EXPECT_EQ(p95({}), std::nullopt);
}

// Feeds windows of 16 saturated completions whose throughput and costs are under the caller's
// control: each completion reports `tokens` over `elapsed_ms`, all started `window_secs` ago.
struct Driver {
    std::shared_ptr<GenerationConcurrencyController> ctl;
    std::optional<GenerationConcurrencyDecision> window(double window_secs, uint64_t tokens,
                                                        double elapsed_ms, double hw_ms_per_token,
                                                        bool saturated = true) {
        std::optional<GenerationConcurrencyDecision> last;
        const auto started = Clock::now()
                             - std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(window_secs));
        for (int i = 0; i < 16; ++i) {
            GenerationConcurrencyObservation o;
            o.started_at = started;
            o.tokens = tokens;
            o.elapsed_ms = elapsed_ms;
            o.hardware_tokens = static_cast<uint64_t>(elapsed_ms / hw_ms_per_token);
            o.saturated = saturated;
            auto d = ctl->observe_completed(o);
            if (i < 15) {
                EXPECT_FALSE(d.has_value()) << "decision before the window filled";
            }
            last = d;
        }
        return last;
    }
};

TEST(GenerationConcurrencyController, ProbesCommitsRollsBackAndCoolsDown) {
    Driver d{GenerationConcurrencyController::create(8, true, 2)};
    // tokens per window = 16 × 100 over 1 s → 1600 tokens/s.
    auto probe = d.window(1.0, 100, 100, 1.0);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->action, "probe");
    EXPECT_EQ(probe->reason, "hardware-headroom");
    EXPECT_EQ(probe->current, 3u);
    EXPECT_FALSE(probe->throughput_improvement.has_value());  // no baseline yet
    EXPECT_EQ(probe->observed_requests, std::optional<uint64_t>(16));
    EXPECT_EQ(d.ctl->lanes().available(), 3u);
    // +5 % throughput, latency ratio 1.05, pressure 1.0: commit.
    auto commit = d.window(1.0, 105, 105, 1.0);
    ASSERT_TRUE(commit);
    EXPECT_EQ(commit->action, "commit");
    EXPECT_EQ(commit->previous, 2u);
    EXPECT_EQ(commit->current, 3u);
    // Next committed window probes again; +2 % rolls back as not improved.
    auto probe2 = d.window(1.0, 105, 105, 1.0);
    EXPECT_EQ(probe2->action, "probe");
    EXPECT_EQ(probe2->current, 4u);
    auto rollback = d.window(1.0, 107, 105, 1.0);
    EXPECT_EQ(rollback->action, "rollback");
    EXPECT_EQ(rollback->reason, "retirement-not-improved");
    EXPECT_EQ(rollback->current, 3u);
    EXPECT_EQ(d.ctl->limit(), 3u);
    // Two cooldown windows, then probing is allowed again.
    EXPECT_EQ(d.window(1.0, 100, 100, 1.0)->reason, "reprobe-cooldown");
    EXPECT_EQ(d.window(1.0, 100, 100, 1.0)->reason, "reprobe-cooldown");
    auto probe3 = d.window(1.0, 100, 100, 1.0);
    EXPECT_EQ(probe3->action, "probe");
    // Cost per hardware token up 20 % rolls back even with throughput up 50 %.
    auto pressure = d.window(1.0, 150, 100, 1.2);
    EXPECT_EQ(pressure->action, "rollback");
    EXPECT_EQ(pressure->reason, "hardware-backpressure");
}

TEST(GenerationConcurrencyController, BacksOffRetiresBusyLanesAndHolds) {
    Driver d{GenerationConcurrencyController::create(4, true, 4)};
    EXPECT_EQ(d.window(1.0, 100, 100, 1.0)->reason, "hard-ceiling-reached");
    // All four lanes busy, then a committed window with 20 % more cost per token: back off.
    std::vector<support::async::Permit> busy;
    for (int i = 0; i < 4; ++i)
        busy.push_back(*d.ctl->lanes().try_acquire());
    auto backoff = d.window(1.0, 100, 100, 1.2);
    EXPECT_EQ(backoff->action, "backoff");
    EXPECT_EQ(backoff->reason, "hardware-backpressure");
    EXPECT_EQ(d.ctl->limit(), 3u);
    EXPECT_EQ(d.ctl->pending_retirements(), 1u);  // nothing was free to forget
    EXPECT_EQ(d.window(1.0, 100, 100, 1.0)->reason, "reprobe-cooldown");
    EXPECT_EQ(d.window(1.0, 100, 100, 1.0)->reason, "reprobe-cooldown");
    EXPECT_EQ(d.window(1.0, 100, 100, 1.0)->reason, "rollback-draining");
    {
        auto first = d.ctl->permit(std::move(busy.back()));
        busy.pop_back();
    }  // retired instead of returned
    EXPECT_EQ(d.ctl->pending_retirements(), 0u);
    EXPECT_EQ(d.ctl->lanes().available(), 0u);
    {
        auto second = d.ctl->permit(std::move(busy.back()));
        busy.pop_back();
    }
    EXPECT_EQ(d.ctl->lanes().available(), 1u);
    // Failures back off above the floor and hold at it.
    auto fail = d.ctl->observe_failed();
    EXPECT_EQ(fail->action, "backoff");
    EXPECT_EQ(fail->reason, "generation-failure");
    Driver floor{GenerationConcurrencyController::create(4, true, 1)};
    EXPECT_EQ(floor.ctl->observe_failed()->reason, "generation-failure-at-minimum");
    EXPECT_FALSE(GenerationConcurrencyController::create(4, false, 1)->observe_failed());
}

TEST(GenerationConcurrencyController, OnlySaturatedCompletionsFillTheWindow) {
    Driver d{GenerationConcurrencyController::create(8, true, 2)};
    auto hold = d.window(1.0, 100, 100, 1.0, false);
    ASSERT_TRUE(hold);
    EXPECT_EQ(hold->action, "hold");
    EXPECT_EQ(hold->reason, "insufficient-sustained-demand");
    EXPECT_EQ(hold->saturated_requests, std::optional<uint64_t>(0));
    // An observation without tokens empties the window and is not counted.
    GenerationConcurrencyObservation empty;
    empty.started_at = Clock::now();
    EXPECT_FALSE(d.ctl->observe_completed(empty));
    // Outside a probe, "no lane free at admission" alone does not count as saturation.
    GenerationConcurrencyObservation exhausted;
    exhausted.started_at = Clock::now() - std::chrono::seconds(1);
    exhausted.tokens = 100;
    exhausted.hardware_tokens = 100;
    exhausted.elapsed_ms = 100;
    exhausted.lanes_exhausted = true;
    for (int i = 0; i < 15; ++i)
        EXPECT_FALSE(d.ctl->observe_completed(exhausted));
    EXPECT_EQ(d.ctl->observe_completed(exhausted)->reason, "insufficient-sustained-demand");
    d.ctl->poison_for_test();
    EXPECT_FALSE(d.window(1.0, 100, 100, 1.0).has_value());
}

TEST(GenerationAdmission, AdmitsQueuesAndLearnsFromCompletions) {
    GenerationAdmissionSettings s;
    s.generation_concurrency = 1;
    s.context_window = 4096;
    s.admission_timeout = std::chrono::seconds(5);
    auto telemetry = corvel_scheduler::services::Telemetry::create(
        corvel_scheduler::services::TelemetryLevel::On);
    auto admission = GenerationAdmission::create(s, telemetry);
    EXPECT_EQ(admission->queue_capacity(), 16u);
    auto first_result = admission->acquire(100, 50, {}, nullptr);
    ASSERT_TRUE(first_result.has_value()) << first_result.error().message;
    std::optional<GenerationAdmissionPermit> first(std::move(*first_result));
    EXPECT_FALSE(first->waited_in_queue);
    EXPECT_TRUE(first->lanes_exhausted);
    EXPECT_EQ(admission->budget()->reserved(), 150u);

    std::optional<GenerationAdmissionPermit> second;
    std::thread waiter([&] {
        auto r = admission->acquire(200, 10, {}, nullptr);
        ASSERT_TRUE(r.has_value()) << r.error().message;
        second.emplace(std::move(*r));
    });
    // Queued in the admission queue and counted as waiting work by the estimator.
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    while (admission->estimator()->counters().queued_prompt != 200u && Clock::now() < give_up)
        std::this_thread::yield();
    EXPECT_EQ(admission->controller()->queue()->waiting(), 1u);
    EXPECT_EQ(admission->estimator()->counters().queued_prompt, 200u);
    admission->observe_completed(*first, 100, 50, 0, 50.0, 500.0);
    first.reset();  // lane and tokens come back; the waiter is admitted
    waiter.join();
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->waited_in_queue);
    EXPECT_EQ(admission->budget()->reserved(), 210u);
    EXPECT_EQ(admission->estimator()->counters().active_prompt, 200u);
    EXPECT_EQ(admission->controller()->queued_total(), 1u);
    // An oversized request is refused before it waits.
    auto huge = admission->acquire(5000, 0, {}, nullptr);
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(huge.error().status, 400);
}

}  // namespace
