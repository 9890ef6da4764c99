#include "tarnet_host_runtime/network/target_health.hpp"

#include <gtest/gtest.h>

namespace th = tarnet_host_runtime::network::target_health;
using tarnet_routing::InferenceTarget;
using namespace std::chrono_literals;

namespace {

const th::Clock::time_point t0 = th::Clock::time_point{} + 100h;

TEST(TargetHealth, FailedTargetsCoolDownPerModel) {
    th::TargetHealth h;  // default: 5 s, doubling, at most 120 s
    auto a = InferenceTarget::local(1), b = InferenceTarget::local(2),
         c = InferenceTarget::local(3);
    const std::vector<InferenceTarget> all = {a, b, c};
    h.record_failure("m", b, t0);
    EXPECT_EQ(h.eligible_candidates_inner("m", all, true, t0 + 1s),
              (std::vector<InferenceTarget>{a, c}));
    EXPECT_EQ(h.eligible_candidates_inner("other", all, true, t0 + 1s), all);
    EXPECT_EQ(h.eligible_candidates_inner("m", all, true, t0 + 5s), all);

    // A second failure doubles the cool-down; a success clears it.
    h.record_failure("m", b, t0 + 6s);
    EXPECT_EQ(h.eligible_candidates_inner("m", all, true, t0 + 6s + 9s).size(), 2u);
    EXPECT_EQ(h.eligible_candidates_inner("m", all, true, t0 + 6s + 10s).size(), 3u);
    h.record_failure("m", b, t0 + 20s);
    h.record_success("m", b, t0 + 21s);
    EXPECT_EQ(h.eligible_candidates_inner("m", all, true, t0 + 21s).size(), 3u);
}

TEST(TargetHealth, ShortListsAndBlankModelsPassUnchanged) {
    th::TargetHealth h;
    auto a = InferenceTarget::local(1), b = InferenceTarget::local(2);
    h.record_failure("m", a, t0);
    h.record_failure(" ", a, t0);
    EXPECT_EQ(h.eligible_candidates_inner("m", {a}, true, t0), (std::vector<InferenceTarget>{a}));
    EXPECT_TRUE(h.eligible_candidates_inner("m", {a}, false, t0).empty());
    EXPECT_EQ(h.eligible_candidates_inner(" ", {a, b}, false, t0).size(), 2u);
    EXPECT_EQ(h.eligible_candidates_inner("", {a, b}, false, t0).size(), 2u);
}

TEST(TargetHealth, CopiesShareStateAndCountersReportPenalties) {
    th::TargetHealth h;
    th::TargetHealth copy = h;
    EXPECT_TRUE(copy.same_tracker(h));
    EXPECT_FALSE(th::TargetHealth().same_tracker(h));
    auto a = InferenceTarget::local(1), b = InferenceTarget::local(2);
    copy.record_failure("m1", a, t0);
    copy.record_failure("m2", a, t0);
    copy.record_failure("m2", b, t0);
    h.eligible_candidates_inner("m2", {a, b}, true, t0);
    auto s = h.reputation_stats(t0 + 1s);
    EXPECT_EQ(s.penalized_targets, 2u);
    EXPECT_EQ(s.routes_penalized, 2u);
    EXPECT_EQ(support::json::to_string(s.to_json()),
              R"({"penalized_targets":2,"routes_penalized":2})");
    // Records are pruned once long past their cool-down.
    auto later = h.reputation_stats(t0 + 1h);
    EXPECT_EQ(later.penalized_targets, 0u);
    EXPECT_EQ(later.routes_penalized, 2u);
}

}  // namespace
