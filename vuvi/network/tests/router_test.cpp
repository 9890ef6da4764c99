#include "tarnet_host_runtime/network/router.hpp"

#include <gtest/gtest.h>

#include <map>

namespace rt = tarnet_host_runtime::network::router;
namespace cap = corvel_model_artifact::capabilities;
using tarnet_types::router::Category;
using tarnet_types::router::RequestClassification;
using Level = cap::CapabilityLevel;

namespace {

rt::RoutingCandidate cand(std::string name, std::optional<double> params = std::nullopt) {
    rt::RoutingCandidate c;
    c.name = std::move(name);
    c.params_b = params;
    return c;
}

TEST(SmallModel, NameAndParameterRules) {
    struct Case {
        const char* name;
        std::optional<double> params;
        bool small;
    };
    const Case cases[] = {
        {"model-7b", std::nullopt, true},
        {"Model3-8B", std::nullopt, true},
        {"model-3.2-3b-instruct", std::nullopt, true},
        {"7b", std::nullopt, true},
        {"model-8x7b", std::nullopt, false},
        {"model-70b", std::nullopt, false},
        {"model-4-E4B", std::nullopt, false},
        {"model-1.5b", std::nullopt, false},
        {"model-7b1", std::nullopt, false},
        {"model-0b", std::nullopt, false},
        {"plain", std::nullopt, false},
        {"model-70b", 7.0, true},
        {"model-7b", 10.0, false},
        {"model-7b", std::numeric_limits<double>::quiet_NaN(), false},
        {"x", std::numeric_limits<double>::infinity(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rt::is_small_parameter_model(cand(c.name, c.params)), c.small);
    }
}

TEST(WeightedPick, IsReproducibleAndFollowsThroughputWeights) {
    std::vector<rt::RoutingCandidate> cs = {cand("a"), cand("b"), cand("c")};
    cs[0].throughput_samples = 2;  // too few samples: weight 25 whatever it measured
    cs[0].tokens_per_second = 500;
    cs[1].throughput_samples = 3;  // clamped to 100
    cs[1].tokens_per_second = 500;
    cs[2].throughput_samples = 3;  // clamped to 5
    cs[2].tokens_per_second = 1;
    EXPECT_EQ(rt::pick_weighted(cs, 0), rt::pick_weighted(cs, 0));
    EXPECT_EQ(rt::pick_weighted({}, 0), "");

    std::map<std::string, int> counts;
    const int n = 30000;
    for (int seed = 0; seed < n; ++seed)
        ++counts[rt::pick_weighted(cs, static_cast<std::uint64_t>(seed) * 7919)];
    // 15 % uniform exploration, the rest in proportion to 25 : 100 : 5.
    auto expect_share = [&](const char* name, double weight) {
        double expected = 0.15 / 3 + 0.85 * weight / 130.0;
        EXPECT_NEAR(counts[name] / static_cast<double>(n), expected, 0.015) << name;
    };
    expect_share("a", 25);
    expect_share("b", 100);
    expect_share("c", 5);
}

TEST(ClassifiedPick, NarrowsByNeedAndPrefersLargeModels) {
    RequestClassification chat;
    EXPECT_FALSE(rt::pick_model_classified(chat, {}).has_value());
    EXPECT_EQ(rt::pick_model_classified(chat, {cand("only-3b")}), "only-3b");

    // Tools needed, nobody declares tool use: all candidates stay.
    RequestClassification tools;
    tools.needs_tools = true;
    std::vector<rt::RoutingCandidate> no_tools = {cand("x-70b"), cand("y-32b")};
    std::map<std::string, int> seen;
    for (std::uint64_t s = 0; s < 200; ++s)
        ++seen[*rt::pick_model_classified_with_seed(tools, no_tools, s * 104729)];
    EXPECT_EQ(seen.size(), 2u);

    // Reasoning: the only reasoning model wins although it is small.
    RequestClassification reasoning;
    reasoning.category = Category::Reasoning;
    std::vector<rt::RoutingCandidate> cs = {cand("r-7b"), cand("big-70b"), cand("big2-70b")};
    cs[0].capabilities.reasoning = Level::Likely;
    for (std::uint64_t s = 0; s < 200; ++s)
        EXPECT_EQ(rt::pick_model_classified_with_seed(reasoning, cs, s * 7), "r-7b");

    // Large beats small whenever a large one remains.
    std::vector<rt::RoutingCandidate> sizes = {cand("m", 3.0), cand("n", 32.0)};
    for (std::uint64_t s = 0; s < 200; ++s)
        EXPECT_EQ(rt::pick_model_classified_with_seed(chat, sizes, s * 31), "n");

    // Image requests prefer vision; tool needs take precedence over the category.
    RequestClassification image;
    image.category = Category::Image;
    std::vector<rt::RoutingCandidate> vis = {cand("v-70b"), cand("t-70b")};
    vis[0].capabilities.vision = Level::Supported;
    vis[1].capabilities.tool_use = Level::Supported;
    for (std::uint64_t s = 0; s < 100; ++s)
        EXPECT_EQ(rt::pick_model_classified_with_seed(image, vis, s), "v-70b");
    image.needs_tools = true;
    for (std::uint64_t s = 0; s < 100; ++s)
        EXPECT_EQ(rt::pick_model_classified_with_seed(image, vis, s), "t-70b");
    // The clock-seeded form picks among the narrowed candidates too.
    EXPECT_EQ(rt::pick_model_classified(image, vis), "t-70b");
}

TEST(MediaFilter, KeepsOnlySupportedReaders) {
    std::vector<rt::RoutingCandidate> cs = {cand("likely"), cand("vision"), cand("audio")};
    cs[0].capabilities.vision = Level::Likely;
    cs[1].capabilities.vision = Level::Supported;
    cs[2].capabilities.audio = Level::Supported;
    auto names = [](const std::optional<std::vector<rt::RoutingCandidate>>& r) {
        std::vector<std::string> out;
        if (r)
            for (const auto& c : *r)
                out.push_back(c.name);
        return out;
    };
    using tarnet_types::router::MediaRequirements;
    EXPECT_EQ(
        names(rt::filter_media_compatible_candidates(cs, MediaRequirements{true, true, false})),
        (std::vector<std::string>{"vision"}));
    EXPECT_EQ(
        names(rt::filter_media_compatible_candidates(cs, MediaRequirements{true, false, true})),
        (std::vector<std::string>{"audio"}));
    EXPECT_FALSE(rt::filter_media_compatible_candidates(cs, MediaRequirements{true, true, true})
                     .has_value());
    EXPECT_EQ(
        names(rt::filter_media_compatible_candidates(cs, MediaRequirements{true, false, false}))
            .size(),
        3u);
    std::vector<rt::RoutingCandidate> likely_only = {cs[0]};
    EXPECT_FALSE(
        rt::filter_media_compatible_candidates(likely_only, MediaRequirements{true, true, false})
            .has_value());
    EXPECT_TRUE(rt::filter_media_compatible_candidates({}, MediaRequirements{})->empty());
}

}  // namespace
