#include "tarnet_routing/cache_inventory.hpp"

#include <blake3.h>
#include <gtest/gtest.h>

namespace tr = tarnet_routing;
namespace ci = tarnet_routing::cache_inventory;
namespace ca = tarnet_routing::cache_aware;
using namespace std::chrono_literals;

namespace {

const ci::Clock::time_point t0 = ci::Clock::time_point{} + 1000h;
const std::array<std::uint8_t, 32> salt_a = [] {
    std::array<std::uint8_t, 32> s{};
    s.fill(1);
    return s;
}();

TEST(CacheInventory, RecordsOnlyRealHitsAndTracksChanges) {
    ci::CacheInventory inv;
    inv.record_l1_hit_with_cost("m", 1, 0, 10, 5, 5, t0);
    EXPECT_EQ(inv.size(), 0u);
    EXPECT_EQ(inv.epoch(), 0u);

    inv.record_l1_hit_with_cost("m", 1, 300, 100, 20, 0, t0);
    EXPECT_EQ(inv.epoch(), 1u);
    inv.record_l1_hit_with_cost("m", 2, 300, 100, 20, 0, t0 + 1s);
    EXPECT_EQ(inv.epoch(), 2u);
    // Same values again: no change, but the entry becomes the newest.
    inv.record_l1_hit_with_cost("m", 1, 300, 100, 20, 0, t0 + 2s);
    EXPECT_EQ(inv.epoch(), 2u);
    auto ad = inv.advertisement(salt_a, 5000, t0 + 2s);
    ASSERT_EQ(ad.entries.size(), 2u);
    EXPECT_EQ(ad.entries[0].prefix_digest, ci::prefix_digest(salt_a, "m", 1));
    EXPECT_EQ(ad.entries[1].prefix_digest, ci::prefix_digest(salt_a, "m", 2));
    // A changed value, or a changed model cost, is a change.
    inv.record_l1_hit_with_cost("m", 1, 301, 100, 20, 0, t0 + 3s);
    EXPECT_EQ(inv.epoch(), 3u);
    inv.observe_prefill_cost("m", 50);
    EXPECT_EQ(inv.epoch(), 3u);  // costs alone never change the epoch
    inv.record_l1_hit_with_cost("m", 1, 301, 100, 20, 0, t0 + 4s);
    EXPECT_EQ(inv.epoch(), 4u);
    auto local = inv.probe_local("m", 1, t0 + 4s);
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(local->prefill_micros_per_token, 50u);
    EXPECT_EQ(local->prefix_digest, (std::array<std::uint8_t, 16>{}));

    EXPECT_TRUE(inv.invalidate("m", 1));
    EXPECT_EQ(inv.epoch(), 5u);
    EXPECT_FALSE(inv.invalidate("m", 1));
    EXPECT_EQ(inv.epoch(), 5u);
}

TEST(CacheInventory, ExpiresAfterTheTimeToLiveAndEvictsBeyondCapacity) {
    ci::CacheInventory inv;
    inv.record_l1_hit_with_cost("m", 1, 10, 1, 0, 0, t0);
    EXPECT_TRUE(inv.probe_local("m", 1, t0 + 120s).has_value());
    const auto e = inv.epoch();
    EXPECT_FALSE(inv.probe_local("m", 1, t0 + 120s + 1ms).has_value());
    EXPECT_EQ(inv.epoch(), e + 1);

    ci::CacheInventory big;
    for (std::uint64_t i = 0; i < 128; ++i)
        big.record_l1_hit_with_cost("m", i, 10, 1, 0, 0, t0);
    const auto before = big.epoch();
    big.record_l1_hit_with_cost("m", 1000, 10, 1, 0, 0, t0);  // 129th key
    EXPECT_EQ(big.size(), 128u);
    EXPECT_EQ(big.epoch(), before + 1);  // the new record only; eviction is silent
    EXPECT_FALSE(big.probe_local("m", 0, t0).has_value());
    EXPECT_TRUE(big.probe_local("m", 1, t0).has_value());
}

TEST(CacheInventory, PrefillCostIsSmoothedAndBoundedInModels) {
    ci::CacheInventory inv;
    inv.observe_prefill_cost("m", 100);
    inv.observe_prefill_cost("m", 200);
    EXPECT_EQ(inv.prefill_cost("m"), 125u);
    inv.observe_prefill_cost("m", 0);
    EXPECT_EQ(inv.prefill_cost("m"), 125u);
    inv.observe_prefill_cost("sat", UINT64_MAX);
    inv.observe_prefill_cost("sat", UINT64_MAX);
    EXPECT_EQ(inv.prefill_cost("sat"), UINT64_MAX / 4);
    for (int i = 0; i < 126; ++i)
        inv.observe_prefill_cost("x" + std::to_string(i), 1);
    inv.observe_prefill_cost("late", 9);
    EXPECT_FALSE(inv.prefill_cost("late").has_value());
    inv.observe_prefill_cost("m", 125);
    EXPECT_EQ(inv.prefill_cost("m"), 125u);
}

TEST(Advertisement, ProbesOnlyFreshAdvertsAndMatchingDigests) {
    ci::CacheInventory inv;
    inv.record_l1_hit_with_cost("m", 7, 300, 100, 20, 0, t0);
    const std::uint64_t gen = 1'000'000;
    auto ad = inv.advertisement(salt_a, gen, t0);
    EXPECT_EQ(ad.ttl_ms, 120000u);
    struct Case {
        std::uint64_t now;
        bool found;
    };
    const Case cases[] = {
        {gen, true},          {gen - 30000, true},   {gen - 30001, false},
        {gen + 120000, true}, {gen + 120001, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now);
        EXPECT_EQ(ad.probe("m", 7, c.now).has_value(), c.found);
    }
    EXPECT_FALSE(ad.probe("m", 8, gen).has_value());
    EXPECT_FALSE(ad.probe("other", 7, gen).has_value());
    auto salt_b = salt_a;
    salt_b[0] = 2;
    EXPECT_NE(ci::prefix_digest(salt_a, "m", 7), ci::prefix_digest(salt_b, "m", 7));
    EXPECT_NE(ci::prefix_digest(salt_a, "m", 7), ci::prefix_digest(salt_a, "m", 8));
}

TEST(Advertisement, SameCacheStateIgnoresGenerationTime) {
    ci::CacheInventory inv;
    inv.record_l1_hit_with_cost("m", 7, 300, 100, 20, 0, t0);
    auto a = inv.advertisement(salt_a, 1, t0);
    auto b = inv.advertisement(salt_a, 999, t0);
    EXPECT_TRUE(a.has_same_cache_state(b));
    auto salt_b = salt_a;
    salt_b[5] = 9;
    EXPECT_FALSE(a.has_same_cache_state(inv.advertisement(salt_b, 1, t0)));
    inv.record_l1_hit_with_cost("m", 8, 300, 100, 20, 0, t0);
    EXPECT_FALSE(a.has_same_cache_state(inv.advertisement(salt_a, 1, t0)));
}

// Recomputes the advert digest with the reference BLAKE3 library: keyed by the hash of the
// salt, over the 27-byte label, the model, a zero byte and the prefix hash little-endian.
TEST(Advertisement, DigestMatchesTheReferenceConstruction) {
    const std::string model = "llama";
    const std::uint64_t prefix = 0x0102030405060708ULL;
    std::uint8_t key[32];
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, salt_a.data(), salt_a.size());
    blake3_hasher_finalize(&h, key, 32);
    blake3_hasher k;
    blake3_hasher_init_keyed(&k, key);
    blake3_hasher_update(&k, "vuvi-cache-affinity-dgst-1", 27);  // includes the zero byte
    blake3_hasher_update(&k, model.data(), model.size());
    const std::uint8_t tail[9] = {0, 8, 7, 6, 5, 4, 3, 2, 1};
    blake3_hasher_update(&k, tail, sizeof tail);
    std::array<std::uint8_t, 16> expected{};
    blake3_hasher_finalize(&k, expected.data(), expected.size());
    EXPECT_EQ(ci::prefix_digest(salt_a, model, prefix), expected);
}

TEST(Salt, RotatesEveryFiveMinutes) {
    std::array<std::uint8_t, 32> node{};
    node.fill(7);
    EXPECT_EQ(ci::rotating_salt(node, 0), ci::rotating_salt(node, 299999));
    EXPECT_NE(ci::rotating_salt(node, 299999), ci::rotating_salt(node, 300000));
    auto other = node;
    other[31] = 0;
    EXPECT_NE(ci::rotating_salt(node, 0), ci::rotating_salt(other, 0));
}

ci::CacheAffinityEntry entry(std::uint32_t m, std::uint32_t s, std::uint64_t restore,
                             std::uint64_t queue, std::uint64_t cost) {
    ci::CacheAffinityEntry e;
    e.model_name = "m";
    e.matched_tokens = m;
    e.suffix_prefill_tokens = s;
    e.restore_micros = restore;
    e.queue_delay_micros = queue;
    e.prefill_micros_per_token = cost;
    return e;
}

TEST(SelectCacheTarget, PicksTheLowestEstimateThatBeatsAFullPrefill) {
    auto A = tr::InferenceTarget::local(1), B = tr::InferenceTarget::local(2),
         C = tr::InferenceTarget::local(3);
    struct Case {
        const char* name;
        std::vector<tr::InferenceTarget> targets;
        std::vector<ca::TargetCacheEvidence> evidence;
        std::optional<tr::InferenceTarget> expected;
        std::uint64_t estimate;
    };
    const Case cases[] = {
        {"qualifies", {A}, {{entry(300, 100, 20000, 0, 100), A}}, A, 30000},
        {"below minimum", {A}, {{entry(255, 100, 0, 0, 100), A}}, std::nullopt, 0},
        {"restore too slow", {A}, {{entry(300, 100, 30000, 0, 100), A}}, std::nullopt, 0},
        {"default cost", {A}, {{entry(300, 0, 0, 0, 0), A}}, A, 0},
        {"lowest wins",
         {A, B},
         {{entry(300, 100, 5000, 0, 100), A}, {entry(300, 100, 1000, 0, 100), B}},
         B,
         11000},
        {"tie: more matched",
         {A, B},
         {{entry(300, 100, 0, 0, 100), A}, {entry(400, 100, 0, 0, 100), B}},
         B,
         10000},
        {"tie: earlier",
         {B, A},
         {{entry(300, 100, 0, 0, 100), A}, {entry(300, 100, 0, 0, 100), B}},
         B,
         10000},
        {"no evidence", {C}, {{entry(300, 100, 0, 0, 100), A}}, std::nullopt, 0},
        {"none", {}, {}, std::nullopt, 0},
        {"saturates", {A}, {{entry(300, 100, UINT64_MAX, 5, UINT64_MAX), A}}, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto choice = ca::select_cache_target(c.targets, c.evidence, 1000, 256);
        ASSERT_EQ(choice.has_value(), c.expected.has_value());
        if (choice) {
            EXPECT_EQ(choice->target, *c.expected);
            EXPECT_EQ(choice->estimated_micros, c.estimate);
        }
    }
}

}  // namespace
