// Generation receipts, lifecycle reports, the composite ingress and the commit batcher.
#include <corvel_serving/frontend/generation_commit_batcher.hpp>
#include <corvel_serving/frontend/generation_receipt.hpp>

#include "generation/test_support.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace {

namespace gr = corvel_serving::frontend::generation_receipt;
namespace gcb = corvel_serving::frontend::generation_commit_batcher;
using namespace std::chrono_literals;
using generation_test::RecordingIngress;

class FakeRuntime final : public gr::GenerationReceiptRuntime {
  public:
    corvel_runtime::error::Result<uint64_t> canonical_session_position(
        const std::string& id) override {
        if (id == "broken") return corvel_runtime::error::fail("session broken");
        return 42;
    }
    corvel_runtime::error::Result<std::vector<uint8_t>> export_full_state(
        const std::string&) override {
        return std::vector<uint8_t>{1, 2, 3};
    }
};

gr::FinishedGenerationObservation finished(const gr::GenerationReceiptConfig& config,
                                           gr::GenerationReceiptObservation o,
                                           std::vector<int32_t> prompt, std::string session = "s") {
    return {std::move(o),
            config,
            std::move(session),
            std::make_shared<const std::vector<int32_t>>(std::move(prompt)),
            1,
            2,
            "agent",
            std::nullopt};
}

TEST(GenerationReceipts, DigestAndEmptyGeneration) {
    const std::string tag("corvel-generation-token-ids-v1\0", 31);
    EXPECT_EQ(gr::token_ids_digest({}), support::blake3(tag + std::string(8, '\0')));
    const std::vector<int32_t> ids{1, -1};
    std::string bytes = tag + std::string("\x02\0\0\0\0\0\0\0", 8) + std::string("\x01\0\0\0", 4)
                        + std::string("\xff\xff\xff\xff", 4);
    EXPECT_EQ(gr::token_ids_digest(ids), support::blake3(bytes));

    auto ingress = std::make_shared<RecordingIngress>();
    const auto config = gr::GenerationReceiptConfig::from_lifecycle_ingress(ingress);
    auto o = config.observation(0);
    o.set_model_generation_time(0ns);
    FakeRuntime runtime;
    auto receipt = gr::build_generation_receipt(runtime, finished(config, o, {5, 6}));
    ASSERT_TRUE(receipt.has_value());
    EXPECT_TRUE(receipt->generated_token_ids.empty());
    EXPECT_FALSE(receipt->first_token_time_us);
    EXPECT_EQ(receipt->finish_reason, gr::kFinishLength);
    EXPECT_EQ(receipt->prompt_token_count, 2u);
    EXPECT_EQ(receipt->token_ids_digest, gr::token_ids_digest(std::vector<int32_t>{5, 6}));
    EXPECT_EQ(receipt->canonical_session_position, 42u);
    EXPECT_FALSE(receipt->state_digest);
}

TEST(GenerationReceipts, ObservationLimitsAndOrder) {
    auto ingress = std::make_shared<RecordingIngress>();
    auto config = gr::GenerationReceiptConfig::from_lifecycle_ingress(ingress);
    config.include_state_digest = true;
    auto o = config.observation(2);
    o.record_token(7, 1500ns);
    o.record_token(8, 1500ns);  // the same time is fine
    EXPECT_TRUE(o.valid());
    o.record_token(9, 2000ns);  // one over the limit
    EXPECT_FALSE(o.valid());
    o.record_token(10, 3000ns);
    EXPECT_EQ(config.observation_failures->load(), 1u);
    EXPECT_EQ(o.tokens(), (std::vector<int32_t>{7, 8}));

    auto earlier = config.observation(10);
    earlier.record_token(1, 5us);
    earlier.record_token(2, 4us);
    EXPECT_FALSE(earlier.valid());

    auto ok = config.observation(10);
    ok.record_token(1, 1'000'500ns);
    ok.mark_stop();
    ok.set_model_generation_time(3ms);
    FakeRuntime runtime;
    auto receipt = gr::build_generation_receipt(runtime, finished(config, ok, {}));
    ASSERT_TRUE(receipt.has_value());
    EXPECT_EQ(receipt->token_times_us, std::vector<uint64_t>{1000});
    EXPECT_EQ(receipt->first_token_time_us, 1000u);
    EXPECT_EQ(receipt->model_generation_time_us, 3000u);
    EXPECT_EQ(receipt->finish_reason, gr::kFinishStop);
    ASSERT_TRUE(receipt->state_digest);
    EXPECT_EQ(receipt->state_digest->second, 3u);

    auto untimed = config.observation(1);
    EXPECT_EQ(gr::build_generation_receipt(runtime, finished(config, untimed, {})).error().message,
              "generation receipt is missing model-generation timing");
    auto broken = config.observation(1);
    broken.set_model_generation_time(1ms);
    auto failed = gr::build_generation_receipt(runtime, finished(config, broken, {}, "broken"));
    EXPECT_EQ(failed.error().status, 502);
    EXPECT_EQ(failed.error().message, "session broken");
    gr::deliver_generation_receipt_outcome(config, 1, 2, std::move(failed));
    EXPECT_EQ(ingress->unavailable, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 2}}));
    gr::deliver_generation_receipt_outcome(config, 1, 2, std::move(receipt));
    EXPECT_TRUE(std::holds_alternative<gr::GenerationReceipt>(ingress->seen.back()));
}

TEST(GenerationLifecycle, ReportsStartCommitsAndOneEnd) {
    auto ingress = std::make_shared<RecordingIngress>();
    const auto config = gr::GenerationLifecycleConfig::from_ingress(ingress);
    const std::vector<int32_t> prompt{1, 2, 3};
    {
        gr::GenerationLifecycleState state(config, 10, 20, "agent", std::nullopt, prompt);
        state.commit(5, 2ms);
        state.commit(6, 3ms);
        state.mark_stop();
        state.finish(true);
        state.finish(true);  // a second finish reports nothing
    }
    ASSERT_EQ(ingress->seen.size(), 4u);
    const auto& start = std::get<gr::GenerationStart>(ingress->seen[0]);
    EXPECT_EQ(*start.prompt_token_ids, prompt);
    EXPECT_EQ(std::get<gr::TokensCommitted>(ingress->seen[2]).committed, 2u);
    const auto& done = std::get<gr::Finished>(ingress->seen[3]);
    EXPECT_EQ(done.first_commit_us, 2000u);
    EXPECT_EQ(done.last_commit_us, 3000u);
    EXPECT_EQ(done.prompt_token_count, 3u);
    EXPECT_EQ(done.committed, 2u);
    EXPECT_EQ(done.finish_reason, gr::kFinishStop);

    ingress->seen.clear();
    { gr::GenerationLifecycleState dropped(config, 10, 20, std::nullopt, std::nullopt, prompt); }
    ASSERT_EQ(ingress->seen.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<gr::Aborted>(ingress->seen[1]));

    ingress->seen.clear();
    {
        gr::GenerationLifecycleState cancelled(config, 1, 2, std::nullopt, std::nullopt, prompt);
        cancelled.mark_cancelled();
        cancelled.mark_stop();  // a stop after a cancellation wins: it was decided first
        cancelled.finish(true);
    }
    EXPECT_EQ(std::get<gr::Finished>(ingress->seen.back()).finish_reason, gr::kFinishStop);

    auto refusing = std::make_shared<RecordingIngress>(true);
    const auto counted = gr::GenerationLifecycleConfig::from_ingress(refusing);
    {
        gr::GenerationLifecycleState s(counted, 1, 2, std::nullopt, std::nullopt, prompt);
        s.commit(1, 1ms);
    }
    EXPECT_EQ(counted.delivery_failures->load(), 3u);  // start, commit, abort
    gr::GenerationLifecycleState none(std::nullopt, 1, 2, "agent", std::nullopt, prompt);
    none.commit(1, 1ms);
    EXPECT_FALSE(none.has_ingress());
}

TEST(GenerationLifecycle, CompositeIngressTriesEveryMember) {
    auto a = std::make_shared<RecordingIngress>();
    auto b = std::make_shared<RecordingIngress>(true);
    auto c = std::make_shared<RecordingIngress>();
    gr::CompositeGenerationLifecycleIngress composite({a, b, c});
    auto r = composite.try_submit(gr::Aborted{1, 2});
    EXPECT_EQ(r.error(), "full");
    EXPECT_EQ(c->seen.size(), 1u);
    EXPECT_EQ(composite.delivery_failures(), 7u);
    composite.receipt_unavailable(3, 4);
    EXPECT_EQ(c->unavailable.size(), 1u);
    EXPECT_TRUE(gr::CompositeGenerationLifecycleIngress({}).try_submit(gr::Aborted{}).has_value());
}

std::vector<std::vector<int32_t>> batches(const RecordingIngress& ingress) {
    std::vector<std::vector<int32_t>> out;
    for (const auto& o : ingress.seen)
        out.push_back(std::get<gr::TokensCommitted>(o).tokens);
    return out;
}

TEST(CommitBatcher, BatchesByAgeAndCount) {
    auto ingress = std::make_shared<RecordingIngress>();
    const auto config = gr::GenerationLifecycleConfig::from_ingress(ingress);
    {
        gcb::GenerationCommitBatcher b(&config, 1, 2);
        b.commit(1, 0ms);
        b.commit(2, 10ms);
        b.commit(3, 20ms);
        EXPECT_EQ(batches(*ingress).size(), 1u);
        b.flush();
        EXPECT_EQ(std::get<gr::TokensCommitted>(ingress->seen.back()).committed, 3u);
        b.commit(4, std::chrono::microseconds(99'900));
        EXPECT_EQ(batches(*ingress).size(), 2u);  // 99.9 ms after the last flush by commit
        b.commit(5, 100ms);
        EXPECT_EQ(batches(*ingress).back(), (std::vector<int32_t>{4, 5}));
        b.flush();
    }
    EXPECT_EQ(batches(*ingress).size(), 3u);  // the drop after a flush submits nothing

    ingress->seen.clear();
    {
        gcb::GenerationCommitBatcher b(&config, 1, 2);
        b.commit(0, 0ms);
        for (int i = 1; i <= 300; ++i)
            b.commit(i, std::chrono::microseconds(i * 100));
        EXPECT_EQ(batches(*ingress).size(), 2u);
        EXPECT_EQ(batches(*ingress)[1].size(), 256u);
    }
    EXPECT_EQ(batches(*ingress).back().size(), 44u);

    auto refusing = std::make_shared<RecordingIngress>(true);
    const auto counted = gr::GenerationLifecycleConfig::from_ingress(refusing);
    {
        gcb::GenerationCommitBatcher b(&counted, 1, 2);
        b.commit(1, 0ms);
        b.commit(2, 200ms);
    }
    EXPECT_EQ(counted.delivery_failures->load(), 2u);
    gcb::GenerationCommitBatcher none(nullptr, 1, 2);
    none.commit(1, 0ms);
    none.flush();
}

}  // namespace
