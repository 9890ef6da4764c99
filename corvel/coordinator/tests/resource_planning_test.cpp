#include "corvel_coordinator/resource_planning.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace rp = corvel_coordinator::resource_planning;
using rp::PlanningSource;
using rp::RuntimeResourceRequest;
using rp::ValueSource;

namespace {

// Facts a model's metadata gives; the KV bytes per token answer for every pair of cache types.
class Meta final : public rp::GgufCompactMeta {
  public:
    Meta(std::uint32_t native, std::optional<std::uint64_t> kv, std::uint64_t plane = 0)
        : native_(native), kv_(kv), plane_(plane) {}
    std::uint32_t native_context_length() const override { return native_; }
    std::uint64_t recurrent_plane_bytes_per_native_sequence() const override { return plane_; }
    std::optional<std::uint64_t> kv_cache_bytes_per_token(rp::GgufKvCacheQuant k,
                                                          rp::GgufKvCacheQuant v) const override {
        last_k = k;
        last_v = v;
        return kv_;
    }
    mutable rp::GgufKvCacheQuant last_k, last_v;

  private:
    std::uint32_t native_;
    std::optional<std::uint64_t> kv_;
    std::uint64_t plane_;
};

RuntimeResourceRequest request(std::uint64_t vram, std::uint64_t model,
                               std::shared_ptr<const rp::GgufCompactMeta> meta = nullptr) {
    RuntimeResourceRequest r;
    r.vram_bytes = vram;
    r.model_bytes = model;
    r.model_metadata = std::move(meta);
    return r;
}

TEST(RuntimeResourcePlanning, StaticEstimate) {
    auto plan = rp::plan_runtime_resources(request(10'000'000'000, 4'000'000'000));
    EXPECT_EQ(plan.kv_budget_bytes, 5'100'000'000u);
    EXPECT_EQ(plan.compute_charge_bytes, 900'000'000u);
    EXPECT_EQ(plan.context_length, 16384u);
    EXPECT_EQ(plan.planning_source, PlanningSource::StaticEstimate);
    EXPECT_EQ(rp::text(plan.planning_source), "static_estimate");
    EXPECT_EQ(plan.slots, 4u);
    EXPECT_EQ(plan.slots_source, ValueSource::Auto);
    EXPECT_EQ(plan.context_source, ValueSource::Auto);
    EXPECT_FALSE(plan.measured_fit);

    struct Row {
        std::uint64_t available;
        std::uint32_t native;
        std::optional<std::uint64_t> kv;
        std::uint32_t context;
    };
    // available bytes are what is left after a 1,000,000,000-byte model.
    const std::vector<Row> rows = {
        {30'000'000'000, 0, {}, 65536},       {29'999'999'999, 0, {}, 32768},
        {12'000'000'000, 0, {}, 32768},       {3'000'000'000, 0, {}, 8192},
        {2'999'999'999, 0, {}, 4096},         {30'000'000'000, 200'000, {}, 65536},
        {30'000'000'000, 40'000, {}, 40'000}, {6'000'000'000, 300'000, 0, 131072},
        {6'000'000'000, 32768, 128, 32768},   {6'000'000'000, 400, 1'000'000'000, 400},
    };
    for (const auto& row : rows) {
        std::shared_ptr<const rp::GgufCompactMeta> meta;
        if (row.native != 0) meta = std::make_shared<Meta>(row.native, row.kv);
        auto p =
            rp::plan_runtime_resources(request(row.available + 1'000'000'000, 1'000'000'000, meta));
        EXPECT_EQ(p.context_length, row.context) << row.available << " " << row.native;
        EXPECT_EQ(p.planned_kv_bytes, p.kv_bytes_per_token * p.context_length * p.slots);
    }
}

TEST(RuntimeResourcePlanning, KvBudgetPicksTheLadderStep) {
    // 128 bytes per token, 4 slots: 5,100,000,000 bytes hold 9,960,937 tokens, capped at 32,768;
    // 3,000,000 bytes hold 5,859, which is the 4,096 step.
    auto meta = std::make_shared<Meta>(32768, 128);
    auto big = rp::plan_runtime_resources(request(10'000'000'000, 4'000'000'000, meta));
    EXPECT_EQ(big.context_length, 32768u);
    auto small = request(0, 0, meta);
    small.vram_bytes = 3'529'412;  // 85% of it is 3,000,000
    auto p = rp::plan_runtime_resources(small);
    EXPECT_EQ(p.kv_budget_bytes, 3'000'000u);
    EXPECT_EQ(p.context_length, 4096u);
    EXPECT_EQ(p.planned_kv_bytes, 128u * 4096 * 4);

    EXPECT_EQ(rp::context_ladder(5859, 512), 4096u);
    EXPECT_EQ(rp::context_ladder(1'000'000, 512), 131072u);
    EXPECT_EQ(rp::context_ladder(1023, 512), 512u);
    EXPECT_EQ(rp::context_ladder(300, 256), 300u);
    EXPECT_EQ(rp::context_ladder(100, 256), 256u);
}

TEST(RuntimeResourcePlanning, OverridesAndFractions) {
    auto meta = std::make_shared<Meta>(32768, 1001);
    auto r = request(10'000'000'000, 4'000'000'000, meta);
    r.slots = 0;
    r.context_length = 100'000;
    r.cache_type_k = {8};
    r.cache_type_v = {2};
    auto p = rp::plan_runtime_resources(r);
    EXPECT_EQ(p.slots, 1u);
    EXPECT_EQ(p.slots_source, ValueSource::Override);
    EXPECT_EQ(p.context_length, 100'000u);  // even above the native context
    EXPECT_EQ(p.context_source, ValueSource::Override);
    EXPECT_EQ(p.planning_source, PlanningSource::ExplicitOverride);
    EXPECT_EQ(meta->last_k, (rp::GgufKvCacheQuant{8}));
    EXPECT_EQ(meta->last_v, (rp::GgufKvCacheQuant{2}));

    for (auto [fraction, expected] :
         {std::pair{0.5, 501ull}, std::pair{0.0, 1001ull}, std::pair{1.0, 1001ull},
          std::pair{-3.0, 1001ull}, std::pair{7.0, 1001ull}, std::pair{std::nan(""), 1001ull}}) {
        r.kv_fraction = fraction;
        EXPECT_EQ(rp::plan_runtime_resources(r).kv_bytes_per_token, expected) << fraction;
    }
}

TEST(RuntimeResourcePlanning, DraftModelCharges) {
    auto meta = std::make_shared<Meta>(32768, 100, 1'000'000);
    auto r = request(20'000'000'000, 4'000'000'000, meta);
    rp::DraftResourceNeeds draft{500'000'000, 28, 10'000'000, 16};
    auto p = rp::plan_runtime_resources_with_draft(r, draft);
    // 1,000,000 x (16 - 2) x (2 x 4 slots) of recurrent state for the draft window.
    EXPECT_EQ(p.speculative_bytes, 500'000'000u + 10'000'000 + 112'000'000);
    EXPECT_EQ(p.kv_bytes_per_token, 128u);
    EXPECT_EQ(p.kv_budget_bytes, (20'000'000'000u - 4'000'000'000 - 622'000'000) * 85 / 100);
    draft.window = 2;
    EXPECT_EQ(rp::plan_runtime_resources_with_draft(r, draft).speculative_bytes, 510'000'000u);
    // Nothing left for the KV cache: the minimum context is still named.
    auto full = request(1'000, 4'000'000'000, meta);
    auto none = rp::plan_runtime_resources_with_draft(full, draft);
    EXPECT_EQ(none.kv_budget_bytes, 0u);
    EXPECT_EQ(none.context_length, 512u);
}

TEST(RuntimeResourcePlanning, MeasuredFootprint) {
    auto meta = std::make_shared<Meta>(32768, 100);
    auto r = request(14'000'000'000, 4'000'000'000, meta);
    r.slots = 2;
    // 400 MB of buffers and 2 GB of KV measured at 8,192 tokens and 4 slots.
    r.measured_footprint = rp::MeasuredFootprint{400'000'000, 2'000'000'000, 8192, 4};
    auto p = rp::plan_runtime_resources(r);
    EXPECT_EQ(p.planning_source, PlanningSource::MeasuredFootprint);
    EXPECT_EQ(p.compute_charge_bytes, 200'000'000u);
    EXPECT_EQ(p.kv_budget_bytes, 8'800'000'000u - 200'000'000);
    EXPECT_EQ(p.kv_bytes_per_token, 61036u);  // ceil(2e9 / 32768)
    // 8.6e9 / 61036 / 2 = 70,450 tokens per slot, capped at the native 32,768.
    EXPECT_EQ(p.context_length, 32768u);
    EXPECT_EQ(p.measured_fit, true);

    r.vram_bytes = 4'100'000'000;  // 100 MB left: not even the minimum context
    auto tight = rp::plan_runtime_resources(r);
    EXPECT_EQ(tight.context_length, 512u);
    EXPECT_EQ(tight.measured_fit, false);
    EXPECT_EQ(tight.kv_budget_bytes, 0u);

    // A footprint without slots is no measurement; nor is one without metadata.
    r.measured_footprint->measured_slots = 0;
    EXPECT_EQ(rp::plan_runtime_resources(r).planning_source, PlanningSource::StaticEstimate);
}

}  // namespace
