#include <corvel_scheduler/engine.hpp>

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace {

using namespace corvel_scheduler;
using config::MemoryComponent;
using config::SchedulerConfig;
using engine::Scheduler;
using sequence::IterationPlan;
using sequence::IterationPrediction;
using sequence::Sequence;
using sequence::VozuKind;

SchedulerConfig base_config(uint64_t kv_cells = 4096, uint64_t max_active = 8) {
    SchedulerConfig c;
    c.memory_components = {{"kv-cells", kv_cells, 0, 1, 0}};
    c.max_active_sequences = max_active;
    c.max_waiting_sequences = 16;
    c.max_batch_tokens = 2048;
    c.max_prefill_chunk_tokens = 256;
    c.max_prefill_sequences = 64;
    c.max_consecutive_prefill_iterations = 1;
    c.cache_aging_weight = 4096;
    c.mixed_prefill_decode = false;
    return c;
}

std::vector<int32_t> prompt(size_t n, int32_t first = 1) {
    std::vector<int32_t> p(n);
    std::iota(p.begin(), p.end(), first);
    return p;
}

Sequence seq(std::string id, size_t prompt_len, uint32_t max_new = 8, uint64_t admission = 0) {
    return Sequence::create(std::move(id), prompt(prompt_len), nullptr, max_new)
        .with_admission_tokens(admission);
}

std::vector<std::string> work_ids(const IterationPlan& p) {
    std::vector<std::string> ids;
    for (const auto& w : p.works)
        ids.push_back(w.sequence_id);
    return ids;
}

// Samples token 7 for every sampling work.
std::vector<IterationPrediction> sample_all(const IterationPlan& p, int32_t token = 7) {
    std::vector<IterationPrediction> out;
    for (size_t i = 0; i < p.works.size(); ++i)
        if (p.works[i].sample) out.push_back({i, token});
    return out;
}

TEST(SchedulerConfig, NormalisesLimits) {
    struct Case {
        const char* name;
        uint64_t max_active, reserved, batch, chunk;
        uint64_t want_active, want_batch, want_chunk;
    };
    const std::vector<Case> cases = {
        {"zero active becomes one", 0, 0, 10, 5, 1, 10, 5},
        {"reserved slots cap the ceiling", 500, 300, 10, 5, 1, 10, 5},
        {"256-slot ceiling", 1000, 6, 10, 5, 250, 10, 5},
        {"chunk clamped to the batch", 4, 0, 100, 300, 4, 100, 100},
        {"zero batch and chunk", 4, 0, 0, 0, 4, 1, 1},
    };
    for (const auto& c : cases) {
        SchedulerConfig in;
        in.max_active_sequences = c.max_active;
        in.reserved_sequence_slots = c.reserved;
        in.max_batch_tokens = c.batch;
        in.max_prefill_chunk_tokens = c.chunk;
        in.max_waiting_sequences = 0;
        in.cache_aging_weight = 0;
        const auto n = in.normalized();
        EXPECT_EQ(n.max_active_sequences, c.want_active) << c.name;
        EXPECT_EQ(n.max_batch_tokens, c.want_batch) << c.name;
        EXPECT_EQ(n.max_prefill_chunk_tokens, c.want_chunk) << c.name;
        EXPECT_EQ(n.max_waiting_sequences, 1u) << c.name;
        EXPECT_EQ(n.cache_aging_weight, 1u) << c.name;
    }
}

TEST(SchedulerEngine, RefusesInvalidDuplicateAndOverflowingSubmissions) {
    auto c = base_config();
    c.max_waiting_sequences = 2;
    Scheduler s(c);
    auto empty = s.submit(Sequence::create("e", {}, nullptr, 4));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().display(), "sequence prompt must contain at least one token");
    ASSERT_TRUE(s.submit(seq("a", 3)));
    auto dup_waiting = s.submit(seq("a", 3));
    ASSERT_FALSE(dup_waiting);
    EXPECT_EQ(dup_waiting.error().display(), "sequence id is already queued or active: a");
    s.plan_iteration();  // "a" becomes active
    EXPECT_FALSE(s.submit(seq("a", 3)));
    ASSERT_TRUE(s.submit(seq("b", 3)));
    ASSERT_TRUE(s.submit(seq("c", 3)));
    auto full = s.submit(seq("d", 3));
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().queue_full());
    EXPECT_EQ(full.error().display(), "scheduler waiting queue is full (2 requests)");
    const auto t = s.complete_iteration({}, {});
    EXPECT_EQ(t.rejected_overload, 1u);  // only the full queue counts
    EXPECT_EQ(t.prefix_misses, 3u);
}

TEST(SchedulerEngine, AdmitsUnderActiveAndMemoryLimits) {
    struct Case {
        const char* name;
        uint64_t kv_cells, max_active;
        std::vector<std::pair<std::string, uint64_t>> sequences;  // id, admission tokens
        std::vector<std::string> admitted;                        // in key order
        uint64_t used;
    };
    const std::vector<Case> cases = {
        {"everything fits", 100, 8, {{"a", 10}, {"b", 20}}, {"a", "b"}, 30},
        {"lane limit", 100, 2, {{"a", 10}, {"b", 10}, {"c", 10}}, {"a", "b"}, 20},
        {"exact fit", 30, 8, {{"a", 10}, {"b", 20}}, {"a", "b"}, 30},
        {"a large request does not block smaller ones behind it",
         30,
         8,
         {{"a", 20}, {"b", 20}, {"c", 10}},
         {"a", "c"},
         30},
        {"admission never below the prompt", 4, 8, {{"a", 1}}, {}, 0},
    };
    for (const auto& c : cases) {
        Scheduler s(base_config(c.kv_cells, c.max_active));
        for (const auto& [id, tokens] : c.sequences)
            ASSERT_TRUE(s.submit(seq(id, 5, 8, tokens))) << c.name;
        const auto plan = s.plan_iteration();
        std::vector<std::string> active;
        for (const auto& [id, tokens] : c.sequences)
            if (s.sequence(id) && s.sequence(id)->status == sequence::SequenceStatus::Running)
                active.push_back(id);
        EXPECT_EQ(active, c.admitted) << c.name;
        EXPECT_EQ(plan.admitted, c.admitted.size()) << c.name;
        EXPECT_EQ(s.usage().at(0), c.used) << c.name;
        EXPECT_EQ(s.waiting_count(), c.sequences.size() - c.admitted.size()) << c.name;
    }
}

TEST(SchedulerEngine, RecurrentStateIsChargedPerSequence) {
    auto c = base_config(1000, 8);
    c.memory_components.push_back({"recurrent-state", 250, 50, 0, 100});
    Scheduler s(c);
    for (const char* id : {"a", "b", "c"})
        ASSERT_TRUE(s.submit(seq(id, 4, 4, 10)));
    s.plan_iteration();
    EXPECT_EQ(s.active_count(), 2u);  // 2 × 100 of the 200 units left after the reserve
    EXPECT_EQ(s.usage(), (std::vector<uint64_t>{20, 200}));
    EXPECT_TRUE(s.cancel("a"));
    EXPECT_EQ(s.usage(), (std::vector<uint64_t>{10, 100}));
    s.plan_iteration();
    EXPECT_EQ(s.active_count(), 2u);
}

TEST(SchedulerEngine, FeedsLongPromptsInChunksAndSamplesOnlyTheLast) {
    Scheduler s(base_config());
    ASSERT_TRUE(s.submit(seq("a", 1000, 4)));
    std::vector<size_t> chunks;
    std::vector<bool> samples;
    for (int i = 0; i < 4; ++i) {
        const auto plan = s.plan_iteration();
        ASSERT_EQ(plan.works.size(), 1u);
        const auto& w = plan.works[0];
        EXPECT_EQ(w.kind, VozuKind::Prefill);
        EXPECT_EQ(w.positions.front(), static_cast<int32_t>(256 * i));
        EXPECT_EQ(w.tokens.front(), static_cast<int32_t>(256 * i + 1));
        chunks.push_back(w.tokens.size());
        samples.push_back(w.sample);
        s.complete_iteration(plan, sample_all(plan));
    }
    EXPECT_EQ(chunks, (std::vector<size_t>{256, 256, 256, 232}));
    EXPECT_EQ(samples, (std::vector<bool>{false, false, false, true}));
    const auto decode = s.plan_iteration();
    ASSERT_EQ(decode.works.size(), 1u);
    EXPECT_EQ(decode.works[0].kind, VozuKind::Decode);
    EXPECT_EQ(decode.works[0].tokens, std::vector<int32_t>{7});
    EXPECT_EQ(decode.works[0].positions, std::vector<int32_t>{1000});
}

TEST(SchedulerEngine, AlternatesPrefillAndDecodeWhenMixingIsOff) {
    Scheduler s(base_config());
    ASSERT_TRUE(s.submit(seq("a", 4, 100)));
    auto p = s.plan_iteration();
    s.complete_iteration(p, sample_all(p));  // "a" is decode-ready now
    ASSERT_TRUE(s.submit(seq("b", 1000, 100)));
    std::vector<VozuKind> kinds;
    for (int i = 0; i < 4; ++i) {
        p = s.plan_iteration();
        ASSERT_EQ(p.works.size(), 1u);
        kinds.push_back(p.works[0].kind);
        s.complete_iteration(p, sample_all(p));
    }
    EXPECT_EQ(kinds, (std::vector<VozuKind>{VozuKind::Prefill, VozuKind::Decode, VozuKind::Prefill,
                                            VozuKind::Decode}));
}

TEST(SchedulerEngine, MixesOnlyAfterTimingDecodesAndStopsWhenMixingIsSlow) {
    auto c = base_config();
    c.mixed_prefill_decode = true;
    Scheduler s(c);
    ASSERT_TRUE(s.submit(seq("a", 4, 100)));
    auto p = s.plan_iteration();
    s.complete_iteration(p, sample_all(p));
    ASSERT_TRUE(s.submit(seq("b", 1000, 100)));
    // No timed decode-only iteration with one decode yet: alternation.
    p = s.plan_iteration();
    EXPECT_EQ(work_ids(p), std::vector<std::string>{"b"});
    s.complete_iteration(p, sample_all(p));
    p = s.plan_iteration();
    ASSERT_EQ(work_ids(p), std::vector<std::string>{"a"});
    s.observe_iteration_duration(p, std::chrono::milliseconds(10));
    s.complete_iteration(p, sample_all(p));
    // Now one decode step has a baseline: decode and prompt chunk share the iteration.
    p = s.plan_iteration();
    ASSERT_EQ(work_ids(p), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(p.works[0].kind, VozuKind::Decode);
    // 7 ms over the 10 ms baseline stays within the allowance min(20 ms, max(8 ms, 20 %)).
    s.observe_iteration_duration(p, std::chrono::milliseconds(17));
    EXPECT_TRUE(s.mixed_prefill_allowed());
    s.complete_iteration(p, sample_all(p));
    p = s.plan_iteration();
    s.observe_iteration_duration(p, std::chrono::microseconds(18'001));
    EXPECT_FALSE(s.mixed_prefill_allowed());
    s.complete_iteration(p, sample_all(p));
    p = s.plan_iteration();
    EXPECT_EQ(p.works.size(), 1u);  // alternating again, for good
}

TEST(SchedulerEngine, CompletesSequencesByPrediction) {
    struct Case {
        const char* name;
        uint32_t max_new;
        std::vector<IterationPrediction> predictions;
        sequence::SequenceStatus after;  // Running means still active
        size_t generated;
    };
    using St = sequence::SequenceStatus;
    const std::vector<Case> cases = {
        {"a token is appended", 4, {{0, 9}}, St::Running, 1},
        {"a negative token finishes without appending", 4, {{0, -1}}, St::Finished, 0},
        {"the token limit finishes with the token", 1, {{0, 9}}, St::Finished, 1},
        {"no token fails", 4, {}, St::Failed, 0},
        {"two tokens for one work fail", 4, {{0, 9}, {0, 9}}, St::Failed, 0},
        {"an out-of-range index is ignored", 4, {{0, 9}, {5, 3}}, St::Running, 1},
    };
    for (const auto& c : cases) {
        Scheduler s(base_config());
        ASSERT_TRUE(s.submit(seq("a", 3, c.max_new)));
        const auto p = s.plan_iteration();
        const auto t = s.complete_iteration(p, c.predictions);
        const auto* a = s.sequence("a");
        if (c.after == St::Running) {
            ASSERT_NE(a, nullptr) << c.name;
            EXPECT_EQ(a->generated_tokens.size(), c.generated) << c.name;
        } else {
            EXPECT_EQ(a, nullptr) << c.name;
            EXPECT_EQ(t.finished, c.after == St::Finished ? 1u : 0u) << c.name;
            EXPECT_EQ(t.failed, c.after == St::Failed ? 1u : 0u) << c.name;
            EXPECT_EQ(s.usage().at(0), 0u) << c.name;  // memory released
        }
        EXPECT_EQ(t.prefill_tokens, 3u) << c.name;
        EXPECT_EQ(t.iteration, 1u) << c.name;
    }
}

TEST(SchedulerEngine, ResumedSequenceDecodesFromItsLastGeneratedToken) {
    Scheduler s(base_config());
    auto resumed = Sequence::create("r", prompt(10), nullptr, 8)
                       .with_admission_tokens(20)
                       .with_prefilled_generation({40, 41, 42});
    EXPECT_EQ(resumed.processed_tokens, 12u);
    ASSERT_TRUE(s.submit(std::move(resumed)));
    const auto p = s.plan_iteration();
    ASSERT_EQ(p.works.size(), 1u);
    EXPECT_EQ(p.works[0].kind, VozuKind::Decode);
    EXPECT_EQ(p.works[0].tokens, std::vector<int32_t>{42});
    EXPECT_EQ(p.works[0].positions, std::vector<int32_t>{12});
}

TEST(SchedulerEngine, CancellationReleasesMemoryAndReordersTheQueue) {
    Scheduler s(base_config(20, 8));
    ASSERT_TRUE(s.submit(seq("a", 5, 8, 15)));
    ASSERT_TRUE(s.submit(seq("b", 5, 8, 10)));
    s.plan_iteration();
    EXPECT_EQ(s.active_count(), 1u);
    EXPECT_EQ(s.usage().at(0), 15u);
    EXPECT_TRUE(s.cancel("a"));
    EXPECT_EQ(s.usage().at(0), 0u);
    EXPECT_FALSE(s.cancel("a"));
    EXPECT_TRUE(s.cancel("b"));  // still waiting
    EXPECT_EQ(s.waiting_count(), 0u);
    const auto t = s.complete_iteration({}, {});
    EXPECT_EQ(t.cancelled, 2u);
}

TEST(SchedulerEngine, WaitingQueueFollowsTheCacheAwareOrder) {
    auto c = base_config(4096, 1);
    Scheduler s(c);
    ASSERT_TRUE(s.submit(seq("first", 2, 1)));
    auto p = s.plan_iteration();  // "first" takes the only lane
    ASSERT_EQ(work_ids(p), std::vector<std::string>{"first"});
    auto share = [](std::string id, std::vector<int32_t> tokens) {
        return Sequence::create(std::move(id), std::move(tokens), nullptr, 1)
            .with_admission_tokens(0);
    };
    ASSERT_TRUE(s.submit(share("x", {5, 6, 1})));
    ASSERT_TRUE(s.submit(share("y", {9, 9})));
    ASSERT_TRUE(s.submit(share("z", {5, 6, 2})));
    std::vector<std::string> order{"first"};
    s.complete_iteration(p, sample_all(p));
    for (int i = 0; i < 3; ++i) {
        p = s.plan_iteration();
        ASSERT_EQ(p.works.size(), 1u);
        order.push_back(p.works[0].sequence_id);
        s.complete_iteration(p, sample_all(p));
    }
    // The two prompts that share a prefix run back to back, ahead of the earlier-arrived "y".
    EXPECT_EQ(order, (std::vector<std::string>{"first", "x", "z", "y"}));
}

}  // namespace
