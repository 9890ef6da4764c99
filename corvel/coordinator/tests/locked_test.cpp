#include <gtest/gtest.h>

#include "corvel_coordinator/topology.hpp"
#include "planning_fixtures.hpp"

namespace topo = corvel_coordinator::topology;
using corvel_coordinator::testing::kGiB;
using corvel_coordinator::testing::model;
using corvel_coordinator::testing::node;
using corvel_coordinator::testing::Range;
using corvel_coordinator::testing::ranges_of;
using Locked = std::vector<topo::LockedTopologyStage>;

namespace {

topo::TopologyPlanningInput three_nodes() {
    return model(32, kGiB, 32 * 1024, 16384,
                 {node("a", 20 * kGiB), node("b", 20 * kGiB), node("c", 20 * kGiB)});
}

TEST(LockedTopology, KeepsTheGivenLayoutAtTheLargestFit) {
    auto plan =
        topo::plan_locked_topology(three_nodes(), {{"c", 0, 10}, {"a", 10, 20}, {"b", 20, 32}});
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(ranges_of(*plan), (std::vector<Range>{{"c", 0, 10}, {"a", 10, 20}, {"b", 20, 32}}));
    EXPECT_EQ(plan->context, 16384u);
    EXPECT_EQ(plan->parallel_lanes, 4u);
    EXPECT_EQ(plan->stages[2].stage_id, "stage-2");
    EXPECT_EQ(plan->stages[2].weight_bytes, 12 * kGiB);
    EXPECT_FALSE(plan->throughput);

    // The network budget is reported, not enforced; measured speeds give an estimate.
    auto in = three_nodes();
    in.max_decode_network_ms = 33;
    in.nodes = {node("a", 20 * kGiB, 1'000'000'000, 20), node("b", 20 * kGiB, 2'000'000'000, 20)};
    auto far = topo::plan_locked_topology(in, {{"a", 0, 16}, {"b", 16, 32}});
    ASSERT_TRUE(far);
    EXPECT_EQ(far->decode_network_ms, 40u);
    EXPECT_EQ(far->within_network_budget, false);
    ASSERT_TRUE(far->throughput);
    EXPECT_EQ(far->throughput->bottleneck_ns, 16 * kGiB);

    // Stage 0 fits 16 layers only below 32,768 tokens: smaller contexts are not tried ...
    auto tight =
        model(32, kGiB, 32 * 1024, 32768, {node("a", 17'500'000'000), node("b", 40 * kGiB)});
    auto refused = topo::plan_locked_topology(tight, {{"a", 0, 16}, {"b", 16, 32}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "locked topology cannot fit context >= 32768");
    // ... unless asked for: at 8,192 tokens two lanes fit.
    tight.requested_context = 8192;
    auto asked = topo::plan_locked_topology(tight, {{"a", 0, 16}, {"b", 16, 32}});
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->context, 8192u);
    EXPECT_EQ(asked->parallel_lanes, 2u);
}

TEST(LockedTopology, RefusesBadLayoutsInStageOrder) {
    struct Case {
        Locked stages;
        std::string error;
        std::size_t minimum_stages = 0;
    };
    const std::vector<Case> cases = {
        {{{"a", 0, 10}, {"b", 12, 32}}, "locked topology stage 1 must start at layer 10; found 12"},
        {{{"a", 0, 10}, {"b", 10, 10}},
         "locked topology stage 1 has empty or reversed range 10..10"},
        {{{"a", 0, 10}, {"b", 12, 12}},
         "locked topology stage 1 has empty or reversed range 12..12"},
        {{{"a", 0, 16}, {"b", 16, 30}}, "locked topology ends at layer 30; model has 32 layers"},
        {{{"a", 0, 10}, {"b", 10, 20}, {"a", 20, 32}},
         "locked topology assigns node a more than once"},
        {{{"a", 0, 32}}, "locked topology must contain at least 2 stages; found 1", 2},
        {{{"a", 0, 16}, {"z", 16, 32}}, "locked topology references unknown node z"},
        {{}, "locked topology must contain at least 1 stages; found 0"},
    };
    for (const auto& c : cases) {
        auto in = three_nodes();
        in.minimum_stages = c.minimum_stages;
        auto plan = topo::plan_locked_topology(in, c.stages);
        ASSERT_FALSE(plan) << c.error;
        EXPECT_EQ(plan.error().message(), c.error);
    }
    auto no_nodes = three_nodes();
    no_nodes.nodes.clear();
    EXPECT_EQ(topo::plan_locked_topology(no_nodes, {{"a", 0, 32}}).error().message(),
              "topology planning requires at least one node");
    auto too_much = three_nodes();
    too_much.requested_context = 20000;
    EXPECT_EQ(topo::plan_locked_topology(too_much, {{"a", 0, 32}}).error().message(),
              "requested context 20000 exceeds native context 16384");
}

}  // namespace
