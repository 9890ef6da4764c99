// The automatic vuvi choice and the default model packs.
#include "tarnet_host_runtime/network/nostr/auto_choice.hpp"

#include <gtest/gtest.h>

#include "tarnet_host_runtime/network/nostr/model_packs.hpp"

namespace {

namespace nn = tarnet_host_runtime::network::nostr;

nn::DiscoveredVuvi vuvi(std::optional<std::string> name, std::uint64_t nodes,
                        std::vector<std::string> serving, std::vector<std::string> wanted,
                        std::uint64_t max_clients = 0, std::uint64_t clients = 0,
                        std::string token = "tok") {
    nn::DiscoveredVuvi v;
    v.listing.invite_token = std::move(token);
    v.listing.name = std::move(name);
    v.listing.node_count = nodes;
    v.listing.serving = std::move(serving);
    v.listing.wanted = std::move(wanted);
    v.listing.max_clients = max_clients;
    v.listing.client_count = clients;
    return v;
}

nn::ModelStore no_catalog() {
    nn::ModelStore s;
    s.scan_local_models = [] { return std::vector<std::string>{}; };
    s.ensure_catalog = [] { return false; };
    s.loaded_models = [] { return std::optional<std::vector<nn::RemoteCatalogModel>>(); };
    return s;
}

nn::ModelStore with_catalog(std::vector<nn::RemoteCatalogModel> models,
                            std::vector<std::string> local = {}) {
    nn::ModelStore s;
    s.scan_local_models = [local] { return local; };
    s.ensure_catalog = [] { return true; };
    s.loaded_models = [models] { return std::optional(models); };
    return s;
}

const std::vector<std::string> kExtras = {"Qwen3-Coder-Next-Q4_K_M", "Qwen3.5-27B-Q4_K_M",
                                          "GLM-4.7-Flash-Q4_K_M",    "Qwen3-8B-Q4_K_M",
                                          "Qwen3-4B-Q4_K_M",         "Qwen3-0.6B-Q4_K_M"};

TEST(AutoChoice, Scores) {
    auto base = vuvi(std::nullopt, 3, {"a", "b"}, {"w"});
    EXPECT_EQ(nn::score_vuvi(base, std::nullopt), 450);
    auto room = base;
    room.listing.max_clients = 10;
    room.listing.client_count = 4;
    EXPECT_EQ(nn::score_vuvi(room, std::nullopt), 456);
    for (std::uint64_t clients : {10u, 12u}) {
        auto full = room;
        full.listing.client_count = clients;
        EXPECT_EQ(nn::score_vuvi(full, std::nullopt), 450 - 1000);
    }
    auto roomy = base;
    roomy.listing.max_clients = 100;
    EXPECT_EQ(nn::score_vuvi(roomy, std::nullopt), 470);
    auto big = base;
    big.listing.node_count = 25;
    auto ten = base;
    ten.listing.node_count = 10;
    EXPECT_EQ(nn::score_vuvi(big, std::nullopt), nn::score_vuvi(ten, std::nullopt));
    EXPECT_EQ(nn::score_vuvi(ten, std::nullopt), 400 + 50 + 20 + 15);
    auto named = base;
    named.listing.name = "TARNET";
    EXPECT_TRUE(nn::is_auto_eligible(named));
    named.listing.name = "private";
    EXPECT_FALSE(nn::is_auto_eligible(named));
    EXPECT_EQ(nn::score_vuvi(named, std::nullopt), 150);
    auto same = base;
    same.listing.vuvi_id = "v1";
    EXPECT_EQ(nn::score_vuvi(same, std::string("v1")), 950);
    EXPECT_EQ(nn::score_vuvi(same, std::string("v2")), 450);
}

TEST(AutoChoice, Decisions) {
    auto store = no_catalog();
    auto a = vuvi(std::nullopt, 3, {"x"}, {}, 0, 0, "A");
    auto b = vuvi(std::nullopt, 3, {"x"}, {}, 0, 0, "B");
    auto full = vuvi(std::nullopt, 9, {"x"}, {}, 2, 2, "FULL");
    auto other = vuvi(std::string("team"), 9, {"x"}, {}, 0, 0, "TEAM");
    auto team_full = vuvi(std::string("TEAM"), 9, {"x"}, {}, 1, 1, "TEAMFULL");
    auto former = vuvi(std::nullopt, 1, {}, {}, 0, 0, "FORMER");
    former.listing.vuvi_id = "last";

    auto d = nn::smart_auto_with({a, full, other, b}, std::nullopt, 4, store, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<nn::AutoJoin>(d));
    auto& join = std::get<nn::AutoJoin>(d).candidates;
    ASSERT_EQ(join.size(), 2u);     // the full one drops out, the named one is not eligible
    EXPECT_EQ(join[0].first, "A");  // equal scores keep discovery order
    EXPECT_EQ(join[1].first, "B");

    auto back = nn::smart_auto_with({a, former}, std::nullopt, 4, store, std::string("last"));
    EXPECT_EQ(std::get<nn::AutoJoin>(back).candidates.front().first, "FORMER");

    auto asked =
        nn::smart_auto_with({team_full, a, other}, std::string("Team"), 4, store, std::nullopt);
    auto& named = std::get<nn::AutoJoin>(asked).candidates;
    ASSERT_EQ(named.size(), 2u);
    EXPECT_EQ(named[0].first, "TEAM");
    EXPECT_EQ(named[1].first, "TEAMFULL");  // kept with its negative score, last

    auto missing = nn::smart_auto_with({a, b}, std::string("nobody"), 4, store, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<nn::AutoStartNew>(missing));
    auto nothing = nn::smart_auto_with({}, std::nullopt, 4, store, std::nullopt);
    auto models = std::get<nn::AutoStartNew>(nothing).models;
    EXPECT_EQ(models.front(), "tarnet/ostrel-multilingual-F16-GGUF");
}

TEST(ModelPacks, ByMemoryWithoutCatalog) {
    auto store = no_catalog();
    auto small = nn::default_models_for_vram(4, store);
    std::vector<std::string> expected = {"tarnet/ostrel-multilingual-F16-GGUF"};
    expected.insert(expected.end(), kExtras.begin(), kExtras.end());
    EXPECT_EQ(small, expected);
    EXPECT_EQ(nn::default_models_for_vram(1.0, store).front(), expected.front());
    EXPECT_EQ(nn::default_models_for_vram(8.0, store).front(), expected.front());
    EXPECT_EQ(nn::default_models_for_vram(8.5, store).front(), "Gemma-4-E4B-it-Q4_K_M");
    EXPECT_EQ(nn::default_models_for_vram(24, store).front(), "Qwen3.5-27B-Q4_K_M");
    auto none = nn::default_models_for_vram(0, store);
    EXPECT_EQ(none.front(), "Qwen3-4B-Q4_K_M");
    EXPECT_EQ(none.size(), 6u);  // the primary choice is also an extra: listed once
    EXPECT_EQ(std::count(none.begin(), none.end(), "Qwen3-4B-Q4_K_M"), 1);
}

TEST(ModelPacks, CatalogSizesAndReferences) {
    auto store = with_catalog({
        {"Qwen3.5-27B-Q4_K_M", "19GB", "hub/qwen35-27b@main/q4.gguf"},
        {"Gemma-4-E4B-it-Q4_K_M", "5.1GB", "hub/gemma4@main/q4.gguf"},
        {"MiniMax-M2.5-Q4_K_M", "154GB", "hub/minimax@main/q4.gguf"},
        {"Qwen3-4B-Q4_K_M", "2.5GB", "hub/qwen3-4b@main/q4.gguf"},
        {"tiny", "0.5GB", "hub/tiny"},
        {"odd", "lots", "hub/odd"},
    });
    // 19 x 1.1 = 20.9 > 24 x 0.85 = 20.4: pack 4 is skipped and pack 5 chosen, as its reference.
    auto l24 = nn::default_models_for_vram(24, store);
    EXPECT_EQ(l24.front(), "hub/gemma4@main/q4.gguf");
    EXPECT_NE(std::find(l24.begin(), l24.end(), "hub/qwen35-27b@main/q4.gguf"), l24.end());
    // 154 x 1.1 = 169.4 <= 170.
    EXPECT_EQ(nn::default_models_for_vram(200, store).front(), "hub/minimax@main/q4.gguf");
    auto zero = nn::default_models_for_vram(0, store);
    EXPECT_EQ(zero.front(), "hub/qwen3-4b@main/q4.gguf");
    EXPECT_EQ(std::count(zero.begin(), zero.end(), "hub/qwen3-4b@main/q4.gguf"), 1);

    auto tiers = nn::model_tiers(store.loaded_models().value());
    ASSERT_EQ(tiers.size(), 4u);  // below 1 GB and unreadable sizes are left out
    EXPECT_EQ(tiers.front().first, "hub/minimax@main/q4.gguf");
    EXPECT_DOUBLE_EQ(tiers.front().second, 154 * 1.1);
    EXPECT_DOUBLE_EQ(nn::parse_gb_suffix_size("12.5GB"), 12.5);
    EXPECT_DOUBLE_EQ(nn::parse_gb_suffix_size("12.5 GB"), 0);
    EXPECT_DOUBLE_EQ(nn::parse_gb_suffix_size("x"), 0);
}

TEST(ModelPacks, FallbackPrefersAFittingLocalModel) {
    // Every pack misses at 9 GB (packs 5 and 6 sum above 7.65 usable) so the tiers decide.
    auto store = with_catalog(
        {
            {"Gemma-4-E4B-it-Q4_K_M", "8GB", "hub/gemma4"},
            {"Qwen3-4B-Q4_K_M", "7.5GB", "hub/qwen3-4b"},
            {"big-local", "6.8GB", "hub/big-local"},
            {"small-local", "3GB", "hub/small-local"},
            {"remote", "6.9GB", "hub/remote"},
        },
        {"hub/small-local", "hub/big-local"});
    EXPECT_EQ(nn::default_models_for_vram(9, store).front(), "hub/big-local");
    auto remote_only = with_catalog({
        {"Gemma-4-E4B-it-Q4_K_M", "8GB", "hub/gemma4"},
        {"Qwen3-4B-Q4_K_M", "7.5GB", "hub/qwen3-4b"},
        {"remote", "6.9GB", "hub/remote"},
    });
    EXPECT_EQ(nn::default_models_for_vram(9, remote_only).front(), "hub/remote");
    auto nothing_fits = with_catalog({
        {"Gemma-4-E4B-it-Q4_K_M", "8GB", "hub/gemma4"},
        {"Qwen3-4B-Q4_K_M", "7.5GB", "hub/qwen3-4b"},
    });
    EXPECT_EQ(nn::default_models_for_vram(9, nothing_fits).front(), "hub/qwen3-4b");
}

}  // namespace
