#include "scheduler_test_support.hpp"

#include <atomic>
#include <latch>
#include <optional>
#include <thread>

namespace {

using namespace scheduler_test;
using its::IterationScheduler;
using services::TokenControl;

class IterationSchedulerTest : public ::testing::Test {
  protected:
    void SetUp() override { load_standin(); }
};

std::vector<std::string> prompt_texts(size_t n) {
    const std::vector<std::string> base = {"The quick brown fox",
                                           "Hello from the tiny model!",
                                           "one two",
                                           "Numbers like 1234",
                                           "A small model is a fast model",
                                           "We write the weights",
                                           "the answer is",
                                           "User: what"};
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i)
        out.push_back(base[i % base.size()] + std::string(i / base.size(), '!'));
    return out;
}

TEST_F(IterationSchedulerTest, ConcurrentGenerationsMatchSoloGreedyOutputInFewerNativeCalls) {
    constexpr size_t kGenerations = 32, kTokens = 16;
    auto rt = make_runtime(kGenerations, 1024);
    const Prompts p(rt, prompt_texts(kGenerations), kTokens);
    const auto& prompts = p.tokens;
    const auto& expected = p.expected;
    auto sched = make_scheduler(rt, kGenerations);
    std::shared_ptr<services::StageComputeMeter> meter;
    {
        auto guard = services::lock_runtime(*rt);
        meter = guard->compute_meter();
    }
    std::vector<Collector> got(kGenerations);
    std::vector<its::Result<its::GenerationTimings>> results(kGenerations);
    std::latch start(kGenerations);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kGenerations; ++i) {
        threads.emplace_back([&, i, handle = sched] {
            start.arrive_and_wait();
            results[i] = handle.generate("gen-" + std::to_string(i), prompts[i], nullptr,
                                         std::nullopt, nullptr, kTokens, got[i].callback());
        });
    }
    for (auto& t : threads)
        t.join();
    for (size_t i = 0; i < kGenerations; ++i) {
        ASSERT_TRUE(results[i].has_value()) << i << ": " << results[i].error().message;
        EXPECT_EQ(got[i].tokens, expected[i]) << "generation " << i;
        EXPECT_GE(results[i]->first_token_ms, 0.0);
    }
    const auto snap = meter->snapshot();
    EXPECT_LT(snap.compute_runs, kGenerations * kTokens);  // decode steps shared native calls
    EXPECT_EQ(snap.decode_tokens, kGenerations * (kTokens - 1));
    auto guard = services::lock_runtime(*rt);
    EXPECT_EQ(guard->open_session_count(), 0u);  // finished generations gave their lanes back
}

TEST_F(IterationSchedulerTest, CancellingOneGenerationLeavesTheOthersUntouched) {
    constexpr size_t kGenerations = 6, kTokens = 24;
    auto rt = make_runtime(kGenerations);
    const Prompts p(rt, prompt_texts(kGenerations), kTokens);
    const auto& prompts = p.tokens;
    const auto& expected = p.expected;
    auto sched = make_scheduler(rt, kGenerations);
    corvel_inference_api::backend::CancellationToken cancel;
    std::vector<Collector> got(kGenerations);
    std::vector<its::Result<its::GenerationTimings>> results(kGenerations);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kGenerations; ++i) {
        threads.emplace_back([&, i, handle = sched] {
            std::function<its::Result<TokenControl>(int32_t)> cb = got[i].callback();
            if (i == 2) {
                cb = [&, inner = cb](int32_t t) {
                    if (got[2].tokens.size() == 3) cancel.cancel();
                    return inner(t);
                };
            }
            results[i] = handle.generate("gen-" + std::to_string(i), prompts[i], nullptr,
                                         std::nullopt, i == 2 ? &cancel : nullptr, kTokens, cb);
        });
    }
    for (auto& t : threads)
        t.join();
    for (size_t i = 0; i < kGenerations; ++i) {
        if (i == 2) {
            ASSERT_FALSE(results[i].has_value());
            EXPECT_EQ(results[i].error().status, 502);
            EXPECT_EQ(results[i].error().message, "request cancelled");
            EXPECT_LT(got[i].tokens.size(), kTokens);
            continue;
        }
        ASSERT_TRUE(results[i].has_value()) << results[i].error().message;
        EXPECT_EQ(got[i].tokens, expected[i]) << "generation " << i;
    }
    // The withdrawn generation's session is gone too.
    for (int spin = 0; spin < 200; ++spin) {
        {
            auto guard = services::lock_runtime(*rt);
            if (guard->open_session_count() == 0) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto guard = services::lock_runtime(*rt);
    EXPECT_EQ(guard->open_session_count(), 0u);
}

TEST_F(IterationSchedulerTest, ConsumerStopAndCallbackFailureEndGenerations) {
    auto rt = make_runtime(4);
    std::vector<int32_t> prompt;
    {
        auto guard = services::lock_runtime(*rt);
        prompt = tokenize(guard->model(), "The quick brown fox");
    }
    auto sched = make_scheduler(rt, 4);
    std::vector<int32_t> seen;
    auto stop_on_third = [&](int32_t t) -> its::Result<TokenControl> {
        seen.push_back(t);
        return seen.size() >= 3 ? TokenControl::Stop : TokenControl::Continue;
    };
    auto stopped =
        sched.generate("stop", prompt, nullptr, std::nullopt, nullptr, 64, stop_on_third);
    ASSERT_TRUE(stopped.has_value()) << stopped.error().message;  // Finished, not an error
    EXPECT_GE(seen.size(), 3u);
    EXPECT_LT(seen.size(), 64u);

    auto failing = [](int32_t) -> its::Result<TokenControl> {
        return std::unexpected(its::invalid_value("consumer refused the token"));
    };
    auto failed = sched.generate("fail", prompt, nullptr, std::nullopt, nullptr, 64, failing);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "consumer refused the token");

    // A generation that ends at once reports the whole call as time to first token.
    Collector one;
    auto single = sched.generate("one", prompt, nullptr, std::nullopt, nullptr, 1, one.callback());
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(one.tokens.size(), 1u);
}

TEST_F(IterationSchedulerTest, StopFailsInFlightGenerationsAndLaterSubmissions) {
    auto rt = make_runtime(4);
    std::vector<int32_t> prompt;
    {
        auto guard = services::lock_runtime(*rt);
        prompt = tokenize(guard->model(), "Hello from the tiny model!");
    }
    auto sched = make_scheduler(rt, 4);
    std::atomic<int> started{0};
    std::vector<its::Result<its::GenerationTimings>> results(3);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&, i, handle = sched] {
            auto slow = [&](int32_t) -> its::Result<TokenControl> {
                started.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return TokenControl::Continue;
            };
            results[i] = handle.generate("long-" + std::to_string(i), prompt, nullptr, std::nullopt,
                                         nullptr, 900, slow);
        });
    }
    while (started.load() < 6)
        std::this_thread::yield();
    ASSERT_TRUE(sched.enqueue_command(its::SchedulerCommand(its::StopCommand{})));
    for (auto& t : threads)
        t.join();
    for (const auto& r : results) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().status, 502);
        EXPECT_EQ(r.error().message, "iteration scheduler stopped");
    }
    Collector c;
    auto late = sched.generate("late", prompt, nullptr, std::nullopt, nullptr, 4, c.callback());
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().message, "iteration scheduler stopped");
    auto op = sched.execute_runtime("late-op", [](services::RuntimeState&) -> its::Result<int> {
        ADD_FAILURE() << "ran after the worker stopped";
        return 0;
    });
    ASSERT_FALSE(op.has_value());
    EXPECT_EQ(op.error().message, "iteration scheduler stopped");
    auto guard = services::lock_runtime(*rt);
    EXPECT_EQ(guard->open_session_count(), 0u);  // failed generations dropped their sessions
}

TEST_F(IterationSchedulerTest, LastHandleDropStopsTheWorkerAndFailsPendingWork) {
    auto rt = make_runtime(2);
    std::vector<int32_t> prompt;
    {
        auto guard = services::lock_runtime(*rt);
        prompt = tokenize(guard->model(), "one two");
    }
    auto [tx, rx] = its::aio::unbounded_channel<its::SchedulerEvent>();
    // The first token stays unanswered but alive: a dropped answer sender would end the
    // generation as a consumer stop before the handle's drop could stop the worker.
    std::optional<its::SchedulerEvent> first_token;
    {
        auto sched = make_scheduler(rt, 2);
        {
            auto clone = sched;  // dropping one of two handles leaves the worker running
        }
        its::ScheduledRequest r;
        r.events = std::move(tx);
        r.request_id = "orphan";
        r.prompt_tokens = prompt;
        r.max_tokens = 100000;
        ASSERT_TRUE(sched.enqueue_command(its::SchedulerCommand(its::SubmitCommand{std::move(r)})));
        auto first = rx.blocking_recv(std::chrono::seconds(30));
        ASSERT_TRUE(first.has_value());
        ASSERT_TRUE(std::holds_alternative<its::TokenEvent>(*first));
        first_token = std::move(*first);
    }  // the last handle: Stop, then join
    bool failed = false;
    for (;;) {
        auto e = rx.try_recv();
        if (!e) break;
        if (auto* err = std::get_if<its::ErrorEvent>(&*e)) {
            EXPECT_EQ(err->error.message, "iteration scheduler stopped");
            failed = true;
        }
    }
    EXPECT_TRUE(failed);
}

TEST_F(IterationSchedulerTest, ResumedGenerationKeepsItsSessionAndCountsTokens) {
    auto rt = make_runtime(2);
    std::vector<int32_t> prompt, expected;
    {
        auto guard = services::lock_runtime(*rt);
        prompt = tokenize(guard->model(), "A small model is a fast model");
        expected = reference(guard->model(), prompt, 10);
    }
    auto sched = make_scheduler(rt, 2);
    // The caller prefills the prompt and the first five tokens on its own session.
    std::vector<int32_t> generated(expected.begin(), expected.begin() + 5);
    {
        auto guard = services::lock_runtime(*rt);
        auto s = guard->session("resume").value();
        std::vector<int32_t> fed = prompt;
        fed.insert(fed.end(), generated.begin(), generated.end() - 1);
        ASSERT_TRUE(s->prefill_chunk(fed).has_value());
        guard->add_session_tokens("resume", fed.size());
    }
    uint64_t count = 5;
    int32_t last = generated.back();
    std::vector<int32_t> tokens = generated;
    std::function<its::Result<TokenControl>(int32_t)> cb =
        [](int32_t) -> its::Result<TokenControl> { return TokenControl::Continue; };
    auto r = sched.resume_generation("resume", prompt, generated, nullptr, nullptr, 10,
                                     its::ResumeProgress{count, last, tokens, cb});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->first_token_ms, 0.0);
    EXPECT_EQ(tokens, expected);
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(last, expected.back());
    auto guard = services::lock_runtime(*rt);
    EXPECT_TRUE(guard->has_session("resume"));  // the caller's session stays open
}

TEST_F(IterationSchedulerTest, CancelCommandDropsSessionsUnlessKept) {
    auto rt = make_runtime(3);
    auto sched = make_scheduler(rt, 2);
    {
        auto guard = services::lock_runtime(*rt);
        ASSERT_TRUE(guard->session("unknown").has_value());
    }
    // An id the worker does not know still has its runtime session dropped.
    ASSERT_TRUE(sched.enqueue_command(its::SchedulerCommand(its::CancelCommand{"unknown"})));
    auto open = sched.execute_runtime("probe", [](services::RuntimeState& s) -> its::Result<bool> {
        return s.has_session("unknown");
    });
    ASSERT_TRUE(open.has_value());
    EXPECT_FALSE(*open);
}

}  // namespace
