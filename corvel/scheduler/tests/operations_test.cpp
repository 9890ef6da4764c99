#include "scheduler_test_support.hpp"

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>

namespace {

using namespace scheduler_test;
using its::IterationScheduler;
using services::RuntimeState;

class RuntimeOperationTest : public ::testing::Test {
  protected:
    void SetUp() override { load_standin(); }
};

TEST_F(RuntimeOperationTest, SettingsFollowTheStageAndTheEnvironment) {
    struct Case {
        const char* name;
        its::SchedulerInputs in;
        bool safe;
        uint64_t capacity, max_active, direct_requests, batch, chunk;
    };
    auto in = [](uint32_t lanes, size_t concurrency, bool continuous) {
        its::SchedulerInputs i;
        i.lane_count = lanes;
        i.context_cells = 2048;
        i.generation_concurrency = concurrency;
        i.continuous_batching = continuous;
        return i;
    };
    std::vector<Case> cases;
    cases.push_back({"one lane", in(1, 1, true), false, 8, 1, 1, 2048, 256});
    cases.push_back({"continuous batching", in(8, 30, true), false, 38, 8, 8, 2048, 256});
    cases.push_back({"one sequence at a time", in(8, 30, false), false, 31, 1, 1, 2048, 256});
    auto safe = in(8, 30, true);
    safe.safe_mode_env = " Yes ";
    cases.push_back({"safe mode", safe, true, 31, 1, 1, 2048, 256});
    auto on = in(8, 1, true);
    on.safe_mode_env = "ON";
    cases.push_back({"safe mode ON", on, true, 8, 1, 1, 2048, 256});
    auto off = in(8, 1, true);
    off.safe_mode_env = "2";
    cases.push_back({"safe mode 2 is off", off, false, 9, 8, 8, 2048, 256});
    auto groups = in(8, 1, true);
    groups.pipeline_decode_groups = 3;
    cases.push_back({"three decode groups", groups, false, 9, 8, 3, 2048, 256});
    auto env_groups = in(8, 1, true);
    env_groups.pipeline_decode_groups = 4;
    env_groups.decode_groups_env = "abc";
    cases.push_back(
        {"invalid groups variable overrides the caller", env_groups, false, 9, 8, 8, 2048, 256});
    auto sixteen = in(8, 1, true);
    sixteen.decode_groups_env = "16";
    cases.push_back({"more groups than lanes", sixteen, false, 9, 8, 1, 2048, 256});
    auto big_batch = in(2, 1, true);
    big_batch.n_batch = 4096;
    big_batch.n_ubatch = 128;
    cases.push_back({"batch capped at 2048", big_batch, false, 8, 2, 2, 2048, 128});
    auto micro = in(2, 1, true);
    micro.micro_batch_stage = true;
    cases.push_back({"a middle stage computes one micro-batch", micro, false, 8, 2, 2, 512, 256});
    auto zero = in(2, 1, true);
    zero.n_batch = 0;
    cases.push_back({"zero batch", zero, false, 8, 2, 2, 1, 1});
    for (const auto& c : cases) {
        const auto s = its::derive_scheduler_settings(c.in);
        EXPECT_EQ(s.safe_mode, c.safe) << c.name;
        EXPECT_EQ(s.command_queue_capacity, c.capacity) << c.name;
        EXPECT_EQ(s.max_active, c.max_active) << c.name;
        EXPECT_EQ(s.max_direct_batch_requests, c.direct_requests) << c.name;
        EXPECT_EQ(s.config.max_batch_tokens, c.batch) << c.name;
        EXPECT_EQ(s.config.max_prefill_chunk_tokens, c.chunk) << c.name;
    }
    EXPECT_EQ(its::decode_groups_from("+3", 4), 3u);
    EXPECT_EQ(its::decode_groups_from("0", 4), 1u);
    EXPECT_EQ(its::decode_groups_from("-2", 4), 1u);
    EXPECT_EQ(its::decode_groups_from(std::nullopt, 0), 1u);
    EXPECT_EQ(its::decode_groups_from(std::nullopt, std::nullopt), 1u);
    EXPECT_FALSE(its::scheduler_safe_mode_from_value(""));
    EXPECT_FALSE(its::scheduler_safe_mode_from_value("off"));
    EXPECT_FALSE(its::scheduler_safe_mode_from_value(std::nullopt));

    auto recurrent = in(4, 1, true);
    recurrent.recurrent_bytes = 1000;
    const auto r = its::derive_scheduler_settings(recurrent);
    ASSERT_EQ(r.config.memory_components.size(), 2u);
    EXPECT_EQ(r.config.memory_components[1].capacity, 8000u);
    EXPECT_EQ(r.config.memory_components[1].per_sequence, 1000u);
    EXPECT_EQ(r.config.max_prefill_sequences, 1u);
    EXPECT_FALSE(r.config.mixed_prefill_decode);
}

TEST_F(RuntimeOperationTest, TimedPlainAndDetachedSubmissions) {
    auto rt = make_runtime(2);
    auto telemetry = services::Telemetry::create(services::TelemetryLevel::Debug);
    auto sched = make_scheduler(rt, 2, telemetry);
    auto timed = sched.execute_runtime_timed(
        "count-sessions",
        [](RuntimeState& s) -> its::Result<size_t> { return s.open_session_count(); });
    ASSERT_TRUE(timed.has_value());
    EXPECT_EQ(timed->value, 0u);
    EXPECT_GE(timed->queue_wait_ms, 0.0);
    EXPECT_GE(timed->runtime_lock_hold_ms, 0.0);

    auto failing = sched.execute_runtime_timed("fail", [](RuntimeState&) -> its::Result<int> {
        return std::unexpected(its::invalid_value("body refused"));
    });
    ASSERT_FALSE(failing.has_value());
    EXPECT_EQ(failing.error().message, "body refused");

    std::atomic<bool> ran{false};
    std::latch release(1);
    ASSERT_TRUE(
        sched.execute_runtime_detached("slow", [&](RuntimeState&) -> its::Result<its::Unit> {
            release.wait();
            ran = true;
            return std::unexpected(its::invalid_value("lost on purpose"));
        }));
    EXPECT_FALSE(ran.load());  // returned before the body ran
    release.count_down();
    auto after = sched.execute_runtime(
        "after", [&](RuntimeState&) -> its::Result<bool> { return ran.load(); });
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(*after);  // operations run in submission order

    bool plain_event = false;
    for (const auto& e : telemetry.drain()) {
        if (e.name != "stage.scheduler_feature_runtime") continue;
        if (e.attributes.at("corvel.scheduler.operation").as_string() != "count-sessions") continue;
        plain_event = true;
        EXPECT_EQ(e.attributes.count("corvel.scheduler.cache_operation_id"), 0u);
        EXPECT_TRUE(e.attributes.contains("corvel.scheduler.operation_ms"));
    }
    EXPECT_TRUE(plain_event);
}

TEST_F(RuntimeOperationTest, FullQueueRefusesWithoutRunningTheBody) {
    // Outlive the scheduler: queued bodies still run when an assertion ends the test early.
    std::atomic<int> ran{0};
    std::latch all_ran(8);
    auto rt = make_runtime(1);
    auto sched = make_scheduler(rt, 1);  // command queue of 8
    WorkerHold hold(sched);
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(
            sched.execute_runtime_detached("fill", [&](RuntimeState&) -> its::Result<its::Unit> {
                ++ran;
                all_ran.count_down();
                return its::Unit{};
            }));
    auto refused = sched.execute_runtime("refused", [&](RuntimeState&) -> its::Result<int> {
        ADD_FAILURE() << "a refused body ran";
        return 0;
    });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().status, 429);
    EXPECT_EQ(refused.error().message, "generation queue is full; retry later");
    EXPECT_EQ(refused.error().retry_after_secs, std::optional<uint64_t>(1));
    hold.release();
    // The held operation's reply comes back before the worker takes the queued ones, so the
    // queue may still be full here; a submission now would rightly be refused too.
    all_ran.wait();
    auto drained = sched.execute_runtime(
        "drained", [&](RuntimeState&) -> its::Result<int> { return ran.load(); });
    ASSERT_TRUE(drained.has_value());
    EXPECT_EQ(*drained, 8);
}

TEST_F(RuntimeOperationTest, CrashedBodyIsContainedAndTheRuntimeIsReset) {
    auto rt = make_runtime(2);
    auto telemetry = services::Telemetry::create(services::TelemetryLevel::On);
    auto sched = make_scheduler(rt, 2, telemetry);
    auto opened = sched.execute_runtime(
        "open", [](RuntimeState& s) -> its::Result<bool> { return s.session("kept").has_value(); });
    ASSERT_TRUE(opened.has_value() && *opened);
    auto crashed = sched.execute_runtime("crash", [](RuntimeState&) -> its::Result<int> {
        throw std::runtime_error("native state corrupted");
    });
    ASSERT_FALSE(crashed.has_value());
    EXPECT_EQ(crashed.error().message,
              "iteration scheduler stopped: receiving on a closed channel");
    // The next holder of the lock sees the reset state.
    auto after = sched.execute_runtime("after", [](RuntimeState& s) -> its::Result<std::string> {
        if (s.open_session_count() != 0) return std::string("sessions survived the reset");
        auto again = s.session("kept");
        return again ? std::string("reopened") : again.error().display();
    });
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(*after, "session kept was reset after a runtime panic; retry the request");
    bool contained = false;
    for (const auto& e : telemetry.drain())
        contained = contained || e.name == "stage.scheduler_worker_panic";
    EXPECT_TRUE(contained);
    // A new generation is served normally.
    std::vector<int32_t> prompt;
    {
        auto guard = services::lock_runtime(*rt);
        prompt = tokenize(guard->model(), "one two");
    }
    Collector c;
    auto gen =
        sched.generate("after-crash", prompt, nullptr, std::nullopt, nullptr, 3, c.callback());
    ASSERT_TRUE(gen.has_value()) << gen.error().message;
    EXPECT_EQ(c.tokens.size(), 3u);
}

TEST_F(RuntimeOperationTest, CacheAwareOperationsRunInCacheOrderAndHonourDeadlines) {
    auto rt = make_runtime(2);
    auto telemetry = services::Telemetry::create(services::TelemetryLevel::Debug);
    auto sched = make_scheduler(rt, 16, telemetry);
    using Clock = std::chrono::steady_clock;
    const auto far = Clock::now() + std::chrono::seconds(60);
    // Hold the worker so the cache operations queue up together.
    WorkerHold hold(sched);
    std::mutex order_lock;
    std::vector<std::string> order;
    auto request = [&](std::string id, std::vector<int32_t> tokens, uint64_t matched) {
        its::CacheRequest r;
        r.operation_id = std::move(id);
        r.deadline = far;
        r.prefix_tokens = std::make_shared<const std::vector<int32_t>>(std::move(tokens));
        r.affinity_provider = std::make_shared<
            const std::function<its::CacheAffinity()>>([matched] {
            return corvel_scheduler::cache_policy::CacheAffinity::from_stage({matched, 1, 0, 3, 0});
        });
        return r;
    };
    std::vector<std::thread> callers;
    std::vector<std::pair<std::string, uint64_t>> ops = {{"a", 0}, {"b", 500}, {"c", 0}};
    std::latch queued(static_cast<ptrdiff_t>(ops.size()));
    for (const auto& [id, matched] : ops) {
        callers.emplace_back([&, id, matched, handle = sched] {
            auto r = request(id, {1, 2, 3}, matched);
            queued.count_down();
            auto out = handle.execute_cache_aware_runtime_timed(
                "feature-kv-restore-prefill-record", r,
                [&, id](RuntimeState&,
                        const its::CacheRuntimeContext& ctx) -> its::Result<its::Unit> {
                    EXPECT_TRUE(ctx.ensure_active().has_value());
                    std::lock_guard lk(order_lock);
                    order.push_back(id);
                    return its::Unit{};
                });
            EXPECT_TRUE(out.has_value());
        });
    }
    queued.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // An operation whose deadline already passed answers 504 and never runs.
    auto late = request("late", {9}, 0);
    late.deadline = Clock::now() - std::chrono::milliseconds(1);
    auto expired = sched.execute_cache_aware_runtime_timed(
        "feature-kv-restore-prefill-record", late,
        [](RuntimeState&, const its::CacheRuntimeContext&) -> its::Result<its::Unit> {
            ADD_FAILURE() << "an expired operation ran";
            return its::Unit{};
        });
    ASSERT_FALSE(expired.has_value());
    EXPECT_EQ(expired.error().status, 504);
    EXPECT_EQ(expired.error().message, "cache runtime operation late exceeded its deadline");
    // A cancelled caller returns 499 while its operation still waits.
    corvel_inference_api::backend::CancellationToken cancel;
    auto cancelled_request = request("gone", {8}, 0);
    cancelled_request.cancellation = &cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        cancel.cancel();
    });
    auto gone = sched.execute_cache_aware_runtime_timed(
        "feature-kv-restore-prefill-record", cancelled_request,
        [](RuntimeState&, const its::CacheRuntimeContext&) -> its::Result<its::Unit> {
            ADD_FAILURE() << "a cancelled operation ran";
            return its::Unit{};
        });
    canceller.join();
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().status, 499);
    EXPECT_EQ(gone.error().message, "cache runtime operation gone was cancelled");
    hold.release();
    for (auto& t : callers)
        t.join();
    // A last operation runs after the abandoned ones were popped and answered.
    auto sentinel = sched.execute_cache_aware_runtime_timed(
        "feature-kv-restore-prefill-record", request("sentinel", {7}, 0),
        [](RuntimeState&, const its::CacheRuntimeContext&) -> its::Result<its::Unit> {
            return its::Unit{};
        });
    ASSERT_TRUE(sentinel.has_value());
    // The known cache match goes first.
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0], "b");
    bool reported_cancel = false, reported_match = false;
    for (const auto& e : telemetry.drain()) {
        if (e.name != "stage.scheduler_feature_runtime") continue;
        const auto* id = e.attributes.contains("corvel.scheduler.cache_operation_id")
                             ? &e.attributes.at("corvel.scheduler.cache_operation_id")
                             : nullptr;
        if (id == nullptr) continue;
        if (id->as_string() == "gone")
            reported_cancel = e.attributes.at("corvel.scheduler.cache_operation_state").as_string()
                              == "cancelled";
        if (id->as_string() == "b") {
            reported_match =
                e.attributes.at("corvel.scheduler.cache_matched_tokens").as_u64() == 500
                && e.attributes.at("corvel.scheduler.cache_epoch").as_u64() == 3
                && e.attributes.at("corvel.scheduler.cache_stage_hits").as_u64() == 1;
        }
    }
    EXPECT_TRUE(reported_cancel);
    EXPECT_TRUE(reported_match);
}

TEST_F(RuntimeOperationTest, DirectIterationsShareOneNativeCallAndAlignSessions) {
    auto rt = make_runtime(4);
    std::vector<std::vector<int32_t>> prompts, expected;
    {
        auto guard = services::lock_runtime(*rt);
        for (const char* t : {"The quick brown fox", "one two", "the answer is"}) {
            prompts.push_back(tokenize(guard->model(), t));
            expected.push_back(reference(guard->model(), prompts.back(), 4));
        }
    }
    auto sched = make_scheduler(rt, 4);  // command queue of 8
    // Three callers drive their own sessions: prefill, then three decode steps each. Their first
    // decode steps are queued behind a held worker, so at least two reach it together however
    // slowly the callers run: the queue has room for two, and the caller refused for the third
    // place lets the worker go.
    std::vector<std::vector<int32_t>> got(3);
    std::vector<uint64_t> largest_batch(3, 0);
    std::latch prefilled(3), go(1), queued(1);
    std::atomic<bool> queued_signalled{false};
    auto signal_queued = [&] {
        if (!queued_signalled.exchange(true)) queued.count_down();
    };
    std::vector<std::thread> threads;
    for (size_t i = 0; i < 3; ++i) {
        threads.emplace_back([&, i, handle = sched] {
            const std::string id = "direct-" + std::to_string(i);
            auto first = handle.execute_iteration(id, prompts[i], {}, nullptr, true, false);
            prefilled.count_down();
            if (!first) {
                ADD_FAILURE() << first.error().message;
                signal_queued();
                return;
            }
            go.wait();
            got[i].push_back(first->sampled_token);
            for (int step = 0; step < 3; ++step) {
                const std::vector<int32_t> tok{got[i].back()};
                auto next = handle.execute_iteration(id, tok, {}, nullptr, true, true);
                while (step == 0 && !next && next.error().status == 429) {
                    signal_queued();
                    std::this_thread::yield();
                    next = handle.execute_iteration(id, tok, {}, nullptr, true, true);
                }
                if (!next) signal_queued();  // a failed caller must not leave the worker held
                ASSERT_TRUE(next.has_value()) << next.error().message;
                got[i].push_back(next->sampled_token);
                largest_batch[i] = std::max(largest_batch[i], next->batch_size);
            }
        });
    }
    prefilled.wait();
    {
        WorkerHold hold(sched);
        for (int i = 0; i < 6; ++i)
            EXPECT_TRUE(sched.execute_runtime_detached(
                "fill", [](RuntimeState&) -> its::Result<its::Unit> { return its::Unit{}; }));
        go.count_down();
        queued.wait();
    }
    for (auto& t : threads)
        t.join();
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(got[i], expected[i]) << i;
    EXPECT_GT(*std::max_element(largest_batch.begin(), largest_batch.end()), 1u);

    // A prefix length below the session's count trims it first and reports both counts.
    const std::vector<int32_t> again{expected[0][0]};
    its::DirectIterationChannel channel;
    auto aligned =
        sched.execute_direct_iteration(channel, "direct-0", prompts[0].size(), again, {}, nullptr,
                                       std::nullopt, true, true, std::nullopt, nullptr);
    ASSERT_TRUE(aligned.has_value()) << aligned.error().message;
    ASSERT_TRUE(aligned->session_align.has_value());
    EXPECT_EQ(aligned->session_align->before, prompts[0].size() + 3);
    EXPECT_EQ(aligned->session_align->after, prompts[0].size());
    EXPECT_EQ(aligned->sampled_token, expected[0][1]);  // the same step again
}

TEST_F(RuntimeOperationTest, DirectIterationAndReadoutWaveValidation) {
    auto rt = make_runtime(4);
    auto sched = make_scheduler(rt, 2);
    const std::vector<int32_t> none, one{5}, three{1, 2, 3}, too_many(2049, 1);
    const std::vector<int32_t> positions_ok{0, 1, 2, 0, 1, 2}, positions_bad{0, 1, 2, 3};
    struct Case {
        const char* name;
        std::span<const int32_t> tokens, positions;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no tokens", none, {}, "scheduler iteration requires at least one token"},
        {"over the limit",
         too_many,
         {},
         "scheduler iteration exceeds the 2048-token configured iteration limit"},
        {"positions not token-major", three, positions_bad,
         "scheduler iteration positions must be empty or token-major"},
    };
    for (const auto& c : cases) {
        auto r = sched.execute_iteration("v", c.tokens, c.positions, nullptr, false, false);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().status, 400) << c.name;
        EXPECT_EQ(r.error().message, c.message) << c.name;
    }
    // Two position rows per token pass the scheduler's check (the stand-in runtime itself takes
    // one row only); one row runs.
    auto two_rows = sched.execute_iteration("v2", three, positions_ok, nullptr, false, false);
    if (!two_rows) {
        EXPECT_NE(two_rows.error().message,
                  "scheduler iteration positions must be empty or token-major");
    }
    const std::vector<int32_t> one_row{0, 1, 2};
    auto token_major = sched.execute_iteration("v", three, one_row, nullptr, false, false);
    EXPECT_TRUE(token_major.has_value()) << token_major.error().message;

    corvel_inference_api::backend::CancellationToken cancelled;
    cancelled.cancel();
    its::DirectIterationChannel channel;
    auto gone = sched.execute_direct_iteration(channel, "v", std::nullopt, one, {}, nullptr,
                                               std::nullopt, true, true, std::nullopt, &cancelled);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().status, 499);
    EXPECT_EQ(gone.error().message, "request cancelled during scheduler iteration");

    EXPECT_TRUE(sched.execute_readout_wave({})->empty());
    std::vector<int32_t> readout_257(257, 1), readout_neg{-1}, readout_ok(256, 1);
    auto wave = [&](std::span<const int32_t> readouts) {
        std::vector<its::ReadoutIteration> w(1);
        w[0].session_id = "r";
        w[0].tokens = one;
        w[0].readout_tokens = readouts;
        return sched.execute_readout_wave(std::move(w));
    };
    for (auto bad :
         {std::span<const int32_t>(readout_257), std::span<const int32_t>(readout_neg)}) {
        auto r = wave(bad);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "invalid selected-token readout");
    }
    auto ok = wave(readout_ok);
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    ASSERT_EQ(ok->size(), 1u);
    EXPECT_EQ((*ok)[0].readout.size(), 256u);
}

}  // namespace
