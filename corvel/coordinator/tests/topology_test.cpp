#include "corvel_coordinator/topology.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "planning_fixtures.hpp"

namespace topo = corvel_coordinator::topology;
namespace cap = corvel_coordinator::topology::capacity;
using corvel_coordinator::testing::kGiB;
using corvel_coordinator::testing::model;
using corvel_coordinator::testing::node;
using corvel_coordinator::testing::Range;
using corvel_coordinator::testing::ranges_of;
using topo::TopologyPlanningInput;

namespace {

// The free planner over a table of models and nodes. Per layer a 1 GiB model of 1 KiB of KV per
// token needs 1 GiB + ceil(1024 x context x lanes x 100 / 85) bytes: 1,078,676,300 at 4,096
// tokens and one lane.
TEST(TopologyPlanner, TableOfTopologies) {
    struct Row {
        std::string name;
        std::function<TopologyPlanningInput()> input;
        std::optional<std::string> stage0;
        std::vector<Range> stages;  // empty: an error is expected
        std::uint32_t context = 0;
        std::size_t lanes = 0;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"one node holds the model",
         [] {
             return model(32, kGiB, 32 * 1024, 4096, {node("a", 40 * kGiB), node("b", 24 * kGiB)});
         },
         {},
         {{"a", 0, 32}},
         4096,
         1},
        {"largest node first, as many layers as fit",
         [] {
             return model(32, kGiB, 32 * 1024, 4096,
                          {node("c", 8 * kGiB), node("a", 20 * kGiB), node("b", 16 * kGiB)});
         },
         {},
         {{"a", 0, 19}, {"b", 19, 32}},
         4096,
         1},
        {"minimum stages keeps a layer for each later stage",
         [] {
             auto in = model(32, kGiB, 32 * 1024, 4096,
                             {node("a", 20 * kGiB), node("b", 16 * kGiB), node("c", 8 * kGiB)});
             in.minimum_stages = 3;
             return in;
         },
         {},
         {{"a", 0, 19}, {"b", 19, 31}, {"c", 31, 32}},
         4096,
         1},
        {"a single node cannot make two stages",
         [] {
             auto in = model(32, kGiB, 32 * 1024, 4096, {node("a", 64 * kGiB)});
             in.minimum_stages = 2;
             return in;
         },
         {},
         {},
         0,
         0,
         "no topology can distribute all layers and keep context >= 4096"},
        {"two nodes and two stages: the larger leaves one layer",
         [] {
             auto in =
                 model(32, kGiB, 32 * 1024, 4096, {node("a", 64 * kGiB), node("b", 2 * kGiB)});
             in.minimum_stages = 2;
             return in;
         },
         {},
         {{"a", 0, 31}, {"b", 31, 32}},
         4096,
         1},
        {"equal nodes are ordered by identity",
         [] {
             return model(24, kGiB, 24 * 1024, 4096, {node("b", 16 * kGiB), node("a", 16 * kGiB)});
         },
         {},
         {{"a", 0, 15}, {"b", 15, 24}},
         4096,
         1},
        {"the required stage 0 must sort first in its subset",
         [] {
             return model(22, kGiB, 22 * 1024, 4096,
                          {node("a", 20 * kGiB), node("b", 16 * kGiB), node("c", 8 * kGiB)});
         },
         "b",
         {{"b", 0, 15}, {"c", 15, 22}},
         4096,
         1},
        {"a required stage 0 that is never the largest",
         [] {
             return model(22, kGiB, 22 * 1024, 4096, {node("a", 20 * kGiB), node("b", 16 * kGiB)});
         },
         "b",
         {},
         0,
         0,
         "no topology can distribute all layers and keep context >= 4096"},
        {"the most lanes that fit",
         [] {
             // 16,384 tokens allow four lanes; 34 GiB fits 32 layers at three lanes only.
             return model(32, kGiB, 32 * 1024, 16384, {node("a", 34 * kGiB)});
         },
         {},
         {{"a", 0, 32}},
         16384,
         3},
        {"within the network budget, the fewest milliseconds beat a larger context",
         [] {
             auto in = model(4, kGiB, 4 * 1024, 131072,
                             {node("n1", 2'400'000'000, {}, 10), node("n2", 2'400'000'000, {}, 10),
                              node("n3", 3'800'000'000, {}, 15)});
             in.max_decode_network_ms = 33;
             return in;
         },
         {},
         {{"n1", 0, 2}, {"n2", 2, 4}},
         65536,
         1},
        {"a requested context below the smallest candidate is planned",
         [] {
             auto in = model(32, kGiB, 32 * 1024, 32768, {node("a", 40 * kGiB)});
             in.requested_context = 1000;
             return in;
         },
         {},
         {{"a", 0, 32}},
         1000,
         1},
        {"a requested context beyond the model",
         [] {
             auto in = model(32, kGiB, 32 * 1024, 32768, {node("a", 40 * kGiB)});
             in.requested_context = 40000;
             return in;
         },
         {},
         {},
         0,
         0,
         "requested context 40000 exceeds native context 32768"},
        {"a native context that does not fit",
         [] { return model(32, kGiB, 32 * 1024, 40000, {node("a", 33 * kGiB)}); },
         {},
         {},
         0,
         0,
         "no topology can distribute all layers and keep context >= 40000"},
        {"reserved sequence ids leave no lane",
         [] {
             auto in = model(32, kGiB, 32 * 1024, 4096, {node("a", 40 * kGiB)});
             in.reserved_sequence_ids = 254;
             return in;
         },
         {},
         {},
         0,
         0,
         "no native sequence IDs remain after reservations"},
        {"more lanes than sequence ids",
         [] {
             auto in = model(32, kGiB, 32 * 1024, 4096, {node("a", 40 * kGiB)});
             in.parallel_lanes = 86;
             return in;
         },
         {},
         {},
         0,
         0,
         "requested parallel lanes 86 exceed sequence-id capacity 85"},
        {"zero lanes",
         [] {
             auto in = model(32, kGiB, 32 * 1024, 4096, {node("a", 40 * kGiB)});
             in.parallel_lanes = 0;
             return in;
         },
         {},
         {},
         0,
         0,
         "requested parallel lanes must be greater than zero"},
        {"no native context",
         [] { return model(32, kGiB, 1, 0, {node("a", kGiB)}); },
         {},
         {},
         0,
         0,
         "topology planning requires native GGUF context length"},
        {"no layers",
         [] { return model(0, kGiB, 1, 4096, {node("a", kGiB)}); },
         {},
         {},
         0,
         0,
         "topology planning requires at least one model layer"},
        {"no KV bytes",
         [] { return model(4, kGiB, 0, 4096, {node("a", kGiB)}); },
         {},
         {},
         0,
         0,
         "topology planning requires KV bytes per token"},
        {"a recurrent model needs no KV bytes",
         [] {
             auto in = model(4, kGiB, 0, 4096, {node("a", 8 * kGiB)});
             in.recurrent_bytes_by_layer = {1, 1, 1, 1};
             return in;
         },
         {},
         {{"a", 0, 4}},
         4096,
         1},
        {"no nodes",
         [] { return model(4, kGiB, 4096, 4096, {}); },
         {},
         {},
         0,
         0,
         "topology planning requires at least one node"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto input = row.input();
        auto plan = row.stage0 ? topo::plan_topology_with_stage0(input, *row.stage0)
                               : topo::plan_topology(input);
        if (row.stages.empty()) {
            ASSERT_FALSE(plan);
            EXPECT_EQ(plan.error().message(), row.error);
            continue;
        }
        ASSERT_TRUE(plan) << plan.error().message();
        EXPECT_EQ(ranges_of(*plan), row.stages);
        EXPECT_EQ(plan->context, row.context);
        EXPECT_EQ(plan->parallel_lanes, row.lanes);
        for (std::size_t i = 0; i < plan->stages.size(); ++i) {
            EXPECT_EQ(plan->stages[i].stage_id, "stage-" + std::to_string(i));
            EXPECT_EQ(plan->stages[i].stage_index, i);
            EXPECT_EQ(plan->stages[i].weight_bytes,
                      kGiB * (plan->stages[i].layer_end - plan->stages[i].layer_start));
        }
    }
}

TEST(TopologyPlanner, NetworkFiguresOfTheChosenPlan) {
    auto input = model(4, kGiB, 4 * 1024, 131072,
                       {node("n1", 2'400'000'000, {}, 10), node("n2", 2'400'000'000, {}, 10),
                        node("n3", 3'800'000'000, {}, 15)});
    input.max_decode_network_ms = 33;
    auto plan = topo::plan_topology(input);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->decode_network_ms, 20u);
    EXPECT_EQ(plan->within_network_budget, true);
    EXPECT_FALSE(plan->throughput);  // no node measured its speed

    // Without round trips the first (context, stage count, lanes) that fits is taken.
    input.nodes = {node("n1", 2'400'000'000), node("n2", 2'400'000'000), node("n3", 3'800'000'000)};
    auto first = topo::plan_topology(input);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->context, 131072u);
    EXPECT_EQ(ranges_of(*first), (std::vector<Range>{{"n3", 0, 3}, {"n1", 3, 4}}));
    EXPECT_FALSE(first->decode_network_ms);
    EXPECT_FALSE(first->within_network_budget);
}

TEST(TopologyPlanner, CandidatesAndCapacityHelpers) {
    using V32 = std::vector<std::uint32_t>;
    EXPECT_EQ(topo::context_candidates(40000, 40000, {}).value(), V32{40000});
    EXPECT_EQ(topo::context_candidates(131072, 65536, {}).value(), (V32{131072, 65536}));
    EXPECT_EQ(topo::context_candidates(262144, 65536, {}).value(), (V32{262144, 131072, 65536}));
    EXPECT_EQ(topo::context_candidates(32768, 32768, 1000).value(), V32{1000});
    EXPECT_EQ(topo::minimum_valid_context(0), 1u);
    EXPECT_EQ(topo::minimum_valid_context(4096), 4096u);
    EXPECT_EQ(topo::minimum_valid_context(200000), 65536u);

    using VS = std::vector<std::size_t>;
    EXPECT_EQ(topo::parallel_lane_candidates({}, 4095, 0).value(), VS{1});
    auto many = topo::parallel_lane_candidates({}, 131072, 0).value();
    ASSERT_EQ(many.size(), 32u);
    EXPECT_EQ(many.front(), 32u);
    EXPECT_EQ(many.back(), 1u);
    EXPECT_EQ(topo::parallel_lane_candidates({}, 1 << 20, 253).value(), VS{1});
    EXPECT_EQ(topo::parallel_lane_candidates(85, 4096, 0).value(), VS{85});
    EXPECT_EQ(topo::parallel_lane_candidates({}, 4096, 254).error().message(),
              "no native sequence IDs remain after reservations");

    struct Headroom {
        std::uint64_t capacity, kept;
    };
    for (auto h : {Headroom{0, 0}, Headroom{1, 1}, Headroom{5, 2}, Headroom{2 * kGiB, kGiB},
                   Headroom{10 * kGiB, kGiB}, Headroom{20 * kGiB, 2 * kGiB},
                   Headroom{16'000'000'000, 1'600'000'000}}) {
        EXPECT_EQ(cap::default_runtime_headroom_bytes(h.capacity), h.kept) << h.capacity;
    }
    EXPECT_EQ(cap::context_scaled_kv_bytes(1, 85, 1), 100u);
    EXPECT_EQ(cap::context_scaled_kv_bytes(1, 1, 1), 2u);
    EXPECT_EQ(cap::context_scaled_kv_bytes(UINT64_MAX, 1, 1), std::nullopt);
    EXPECT_EQ(cap::context_scaled_kv_bytes(UINT64_MAX, UINT32_MAX, UINT64_MAX), std::nullopt);
    EXPECT_EQ(cap::diagnostic_candidate_bytes_per_layer(10, UINT64_MAX, 1, 1), UINT64_MAX);

    std::vector<std::uint64_t> w = {10, 20, 30};
    std::vector<std::uint64_t> r = {1, 1, 1};
    // Weight, plus ceil(85 x 100 / 85) = 100 of KV, plus two lanes of one recurrent byte.
    EXPECT_EQ(cap::required_stage_bytes(w, r, 85, 1, 1, 0, 3), 60u + 300 + 3);
    EXPECT_EQ(cap::required_stage_bytes(w, r, 85, 1, 2, 1, 2), 20u + 200 + 2);
    EXPECT_EQ(cap::required_stage_bytes(w, r, 85, 1, 1, 2, 1), std::nullopt);
    EXPECT_EQ(cap::required_stage_bytes(w, r, 85, 1, 1, 0, 4), std::nullopt);
    EXPECT_EQ(cap::repriced_stage_weight_bytes(w, 0, 3, 1, 9), 50u);
    EXPECT_EQ(cap::repriced_stage_weight_bytes({}, 100, 3, 1, 3), 66u);  // floor(100 / 3) each
    EXPECT_EQ(cap::repriced_stage_weight_bytes({}, 100, 3, 3, 1), 0u);

    // The even split of layer weights rounds up, the last layer carries its own charge.
    auto in = model(3, 0, 85 * 3, 4096, {node("a", kGiB)});
    in.model_weight_bytes = 100;
    EXPECT_EQ(topo::layer_weight_bytes(in), (std::vector<std::uint64_t>{34, 34, 34}));
    in.last_layer_bytes_per_token = 85;
    auto need = topo::input_layer_required_bytes(in, 1, 1);
    EXPECT_EQ(need, (std::vector<std::uint64_t>{134, 134, 234}));
    in.kv_bytes_per_token = UINT64_MAX;
    EXPECT_EQ(topo::input_layer_required_bytes(in, 1 << 30, 1), std::nullopt);
}

TEST(TopologyPlanner, SubsetsComeInPositionOrder) {
    std::vector<topo::UsableNode> nodes = {
        {"a", {}, {}, 4}, {"b", {}, {}, 3}, {"c", {}, {}, 2}, {"d", {}, {}, 1}};
    std::vector<std::string> seen;
    std::vector<const topo::UsableNode*> current;
    topo::visit_node_subsets(nodes, 2, 0, current, [&](const auto& subset) {
        seen.push_back(subset[0]->node_id + subset[1]->node_id);
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"ab", "ac", "ad", "bc", "bd", "cd"}));

    auto usable = topo::usable_nodes({node("x", 10), node("b", 20), node("a", 20)});
    std::vector<std::string> order;
    for (const auto& u : usable)
        order.push_back(u.node_id);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "x"}));
    topo::TopologyNode limited = node("l", 100);
    limited.memory_limit_bytes = 40;
    limited.reserved_bytes = 50;
    EXPECT_EQ(topo::usable_nodes({limited})[0].usable_bytes, 0u);
}

// Speed balancing: cut points move, nodes and order stay.
TEST(StageBalancing, MovesCutsByMeasuredSpeed) {
    const std::vector<std::uint64_t> thirty(30, 1'000'000'000);
    const std::vector<std::uint64_t> ample_need(30, 1);
    std::vector<topo::TopologyStagePlan> stages = {{"stage-0", "fast", 0, 0, 0, 15},
                                                   {"stage-1", "slow", 0, 1, 15, 30}};
    std::vector<topo::UsableNode> nodes = {{"fast", 2'000'000'000, {}, 1'000},
                                           {"slow", 1'000'000'000, {}, 1'000}};
    auto slowest = topo::balance_stages(stages, nodes, thirty, ample_need, false);
    ASSERT_TRUE(slowest);
    EXPECT_EQ((*slowest)[0].layer_end, 20u);
    EXPECT_EQ((*slowest)[1].layer_start, 20u);
    EXPECT_EQ((*slowest)[0].weight_bytes, 20'000'000'000u);
    auto total = topo::balance_stages(stages, nodes, thirty, ample_need, true);
    ASSERT_TRUE(total);
    EXPECT_EQ((*total)[0].layer_end, 29u);

    // Equal speeds over 31 layers: ties give earlier stages more layers.
    const std::vector<std::uint64_t> odd(31, 1'000'000'000);
    nodes[0].decode_bytes_per_second = 1'000'000'000;
    for (bool goal : {false, true}) {
        auto even =
            topo::balance_stages(stages, nodes, odd, std::vector<std::uint64_t>(31, 1), goal);
        ASSERT_TRUE(even);
        EXPECT_EQ((*even)[0].layer_end, 16u);
    }
    // Memory bounds the cut: the slow node holds at most 5 layers.
    nodes[0].decode_bytes_per_second = 2'000'000'000;
    nodes[1].usable_bytes = 5;
    auto bounded = topo::balance_stages(stages, nodes, thirty, ample_need, false);
    ASSERT_TRUE(bounded);
    EXPECT_EQ((*bounded)[0].layer_end, 25u);
    nodes[0].usable_bytes = 5;
    EXPECT_FALSE(topo::balance_stages(stages, nodes, thirty, ample_need, false));
    nodes[0].decode_bytes_per_second.reset();
    EXPECT_FALSE(topo::balance_stages(stages, nodes, thirty, ample_need, false));
    EXPECT_FALSE(topo::balance_stages({}, nodes, thirty, ample_need, false));
}

TEST(StageBalancing, PlansAreRebalancedOnlyWhenTheCutsMove) {
    // Memory puts 19 layers on "a" and 13 on "b"; "b" decodes twice as fast and has room for 15.
    auto input = model(32, kGiB, 32 * 1024, 4096,
                       {node("a", 20 * kGiB, 1'000'000'000), node("b", 16 * kGiB, 2'000'000'000)});
    auto memory_only = topo::plan_topology(input);
    ASSERT_TRUE(memory_only);
    EXPECT_EQ(ranges_of(*memory_only), (std::vector<Range>{{"a", 0, 19}, {"b", 19, 32}}));
    ASSERT_TRUE(memory_only->throughput);
    EXPECT_EQ(memory_only->throughput->bottleneck_ns, 19 * kGiB);

    input.speed_balance = false;
    auto balanced = topo::plan_topology(input);
    ASSERT_TRUE(balanced);
    EXPECT_EQ(ranges_of(*balanced), (std::vector<Range>{{"a", 0, 17}, {"b", 17, 32}}));
    ASSERT_TRUE(balanced->throughput);
    EXPECT_EQ(balanced->throughput->bottleneck_ns, 17 * kGiB);
    EXPECT_EQ(balanced->throughput->stages[1].decode_ns, 15 * kGiB / 2);
    EXPECT_EQ(balanced->context, memory_only->context);

    // With the speeds the other way round, memory already gives the best cut.
    input.nodes = {node("a", 20 * kGiB, 2'000'000'000), node("b", 16 * kGiB, 1'000'000'000)};
    auto plan = topo::plan_topology_with_required_stage0(input, std::nullopt).value();
    EXPECT_FALSE(topo::rebalance_topology(input, plan));
    auto kept = topo::finish_plan(input, plan);
    EXPECT_EQ(ranges_of(kept), (std::vector<Range>{{"a", 0, 19}, {"b", 19, 32}}));
    EXPECT_TRUE(kept.throughput);

    // One node without a measured speed: no balancing and no estimate.
    input.nodes[1].decode_bytes_per_second.reset();
    auto unmeasured = topo::plan_topology(input);
    ASSERT_TRUE(unmeasured);
    EXPECT_EQ(ranges_of(*unmeasured), (std::vector<Range>{{"a", 0, 19}, {"b", 19, 32}}));
    EXPECT_FALSE(unmeasured->throughput);
}

TEST(StageBalancing, EstimatesIdleTimeAndNetworkShare) {
    topo::ThroughputEstimate e{{{"a", 100, 0, 0, 1}, {"b", 50, 1, 1, 2}, {"c", 0, 2, 2, 3}}, 100};
    EXPECT_EQ(topo::idle_basis_points(e), (std::vector<std::uint32_t>{0, 5000, 10000}));
    EXPECT_EQ(topo::idle_basis_points({{{"a", 0, 0, 0, 1}}, 0}), (std::vector<std::uint32_t>{0}));

    std::vector<topo::UsableNode> rtts = {{"a", {}, 5, 0}, {"b", {}, {}, 0}, {"c", {}, 12, 0}};
    EXPECT_EQ(topo::estimate_decode_network_ms_per_token(rtts), 36u);
    for (auto& n : rtts)
        n.rtt_ms.reset();
    EXPECT_EQ(topo::estimate_decode_network_ms_per_token(rtts), std::nullopt);
    std::vector<topo::UsableNode> far = {{"a", {}, UINT32_MAX, 0}, {"b", {}, 7, 0}};
    EXPECT_EQ(topo::estimate_decode_network_ms_per_token(far), UINT32_MAX);

    auto empty = topo::estimate_throughput({}, {}, {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->bottleneck_ns, 0u);
    EXPECT_FALSE(topo::estimate_throughput({{"stage-0", "a", 0, 0, 0, 1}}, {}, {1}));
}

}  // namespace
