#include "tarnet_routing/affinity.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include "support/testing/env.hpp"

namespace tr = tarnet_routing;
namespace af = tarnet_routing::affinity;
namespace json = support::json;

namespace {

json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : json::Value();
}

using support::testing::ScopedEnv;

af::RoutingKeys keys_of(std::string_view body) {
    auto v = parse(body);
    return af::routing_keys(&v, af::kPrefixHintKeys, af::kSessionHintKeys, true);
}

TEST(Hashing, FnvMatchesPublishedVectors) {
    EXPECT_EQ(af::fnv(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(af::fnv("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(af::fnv("foobar"), 0x85944171f73967e8ULL);
    EXPECT_EQ(af::mix(0xFFFFFFFFFFFFFFFFULL, 1), 0xFFFFFFFFFFFFFFE2ULL);  // wraps
}

TEST(Hashing, JsonHashIgnoresObjectKeyOrderButNotArrayOrder) {
    auto h = [](std::string_view t) { return af::hash_json_value(7, parse(t)); };
    EXPECT_EQ(h(R"({"a":1,"b":[1,2]})"), h(R"({"b":[1,2],"a":1})"));
    EXPECT_NE(h(R"({"a":1,"b":[1,2]})"), h(R"({"a":1,"b":[2,1]})"));
    EXPECT_NE(h("1"), h("\"1\""));
    EXPECT_NE(h("1"), h("1.0"));
    EXPECT_NE(h("[]"), h("{}"));
    EXPECT_NE(h("[[1],2]"), h("[[1,2]]"));
    EXPECT_NE(h("null"), h("false"));
    EXPECT_EQ(af::hash_json_value(0, parse("null")), af::mix(0, af::fnv("null")));
    EXPECT_EQ(af::hash_json_value(3, parse("\"x\"")),
              af::mix(af::mix(3, af::fnv("string")), af::fnv("x")));
}

TEST(Keys, SharedScaffoldGivesOnePrefixKey) {
    const std::string tools =
        R"("tools":[{"type":"function","function":{"name":"f","parameters":{}}}])";
    const std::string tools_reordered =
        R"("tools":[{"function":{"parameters":{},"name":"f"},"type":"function"}])";
    auto a = keys_of(
        "{" + tools
        + R"(,"messages":[{"role":"system","content":"sys"},{"role":"user","content":"one"}]})");
    auto b = keys_of(
        "{" + tools
        + R"(,"messages":[{"role":"system","content":"sys"},{"role":"user","content":"two"}]})");
    auto c = keys_of(
        "{" + tools_reordered
        + R"(,"messages":[{"role":"system","content":"sys"},{"role":"user","content":"three"}]})");
    auto d = keys_of(R"({"tools":[2,1],"messages":[{"role":"system","content":"sys"}]})");
    auto e = keys_of(R"({"tools":[1,2],"messages":[{"role":"system","content":"sys"}]})");
    ASSERT_TRUE(a.prefix_key.has_value());
    EXPECT_EQ(a.prefix_key, b.prefix_key);
    EXPECT_EQ(a.prefix_key, c.prefix_key);
    EXPECT_NE(d.prefix_key, e.prefix_key);
    // A system message after the first user turn is not scaffold.
    auto f = keys_of(
        R"({"tools":[1,2],"messages":[{"role":"system","content":"sys"},{"role":"user","content":"u"},{"role":"system","content":"late"}]})");
    EXPECT_EQ(e.prefix_key, f.prefix_key);
}

TEST(Keys, HintsAndFallbacks) {
    struct Case {
        const char* body;
        std::optional<std::uint64_t> session;
        std::optional<std::uint64_t> prefix;
    };
    const std::uint64_t first_user = af::mix(af::mix(0, af::fnv("user")), af::fnv("hello"));
    const std::uint64_t prompt = af::mix(af::mix(0, af::fnv("prompt")), af::fnv("complete me"));
    const Case cases[] = {
        {R"({"prompt_cache_key":"pk","tools":[1]})", std::nullopt, af::fnv("pk")},
        {R"({"prompt_cache_key":5,"messages":[{"role":"user","content":"hello"}]})", std::nullopt,
         first_user},
        {R"({"user":"u1","session_id":"s1"})", af::fnv("u1"), std::nullopt},
        {R"({"user":5,"session_id":"s1"})", af::fnv("s1"), std::nullopt},
        {R"({"messages":[{"role":"user","content":"hello"}]})", std::nullopt, first_user},
        {R"({"messages":[{"role":"assistant","content":"x"},{"role":"user","content":[{"type":"text","text":"hello"}]}]})",
         std::nullopt, af::mix(af::mix(0, af::fnv("user")), af::fnv("hello\n"))},
        {R"({"prompt":"complete me"})", std::nullopt, prompt},
        {R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{}}]}]})",
         std::nullopt, std::nullopt},
        {R"({"tools":null})", std::nullopt,
         af::hash_json_value(af::mix(0, af::fnv("tools")), json::Value())},
        {"{}", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto k = keys_of(c.body);
        EXPECT_EQ(k.session_key, c.session);
        EXPECT_EQ(k.sticky_key, c.session);
        EXPECT_EQ(k.prefix_key, c.prefix);
    }
    EXPECT_EQ(af::routing_keys(nullptr, af::kPrefixHintKeys, af::kSessionHintKeys, true),
              af::RoutingKeys{});
    auto body = parse(R"({"user":"x"})");
    EXPECT_FALSE(af::extract_session_hint_from_body(body, {}).has_value());
}

TEST(Keys, PrefixOnlyFlagAcceptsOneAndTrueInAnyCase) {
    struct Case {
        const char* value;
        bool enabled;
    };
    const Case cases[] = {{"1", true},    {"true", true}, {"TRUE", true}, {"True", true},
                          {"yes", false}, {"0", false},   {"", false},    {nullptr, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        ScopedEnv env("TARNET_PREFIX_ONLY", c.value);
        EXPECT_EQ(af::prefix_only_enabled(), c.enabled);
    }
}

TEST(Router, ReadsDisableFlagsFromTheEnvironment) {
    {
        ScopedEnv p("TARNET_DISABLE_PREFIX_AFFINITY", "");
        ScopedEnv s("TARNET_DISABLE_STICKY_ROUTING", nullptr);
        auto r = af::AffinityRouter::from_env();
        EXPECT_FALSE(r.config().prefix_enabled);
        EXPECT_TRUE(r.config().sticky_enabled);
    }
    ScopedEnv p("TARNET_DISABLE_PREFIX_AFFINITY", nullptr);
    ScopedEnv s("TARNET_DISABLE_STICKY_ROUTING", "0");
    auto r = af::AffinityRouter::from_env();
    EXPECT_TRUE(r.config().prefix_enabled);
    EXPECT_FALSE(r.config().sticky_enabled);
}

std::vector<tr::InferenceTarget> locals(int n) {
    std::vector<tr::InferenceTarget> out;
    for (int i = 0; i < n; ++i)
        out.push_back(tr::InferenceTarget::local(static_cast<std::uint16_t>(9000 + i)));
    return out;
}

TEST(SelectModelTarget, PrefersCacheThenSessionThenRotation) {
    ScopedEnv env("TARNET_PREFIX_ONLY", nullptr);
    const auto cands = locals(3);
    tr::ModelTargets mt;
    auto router = af::AffinityRouter::with_config(true, true);

    // A cached candidate wins and counts a hit.
    af::RoutingKeys k{af::fnv("s"), 42, af::fnv("s")};
    auto c = af::select_model_target_from_keys(mt, cands, k, router, cands[2]);
    EXPECT_EQ(c.target, cands[2]);
    EXPECT_EQ(c.cache_target, cands[2]);
    EXPECT_TRUE(c.affinity_used);
    EXPECT_EQ(c.prefix_key, 42u);

    // A cached target outside the candidates is a miss; the session decides.
    c = af::select_model_target_from_keys(mt, cands, k, router, tr::InferenceTarget::local(1));
    EXPECT_EQ(c.target, cands[af::fnv("s") % 3]);
    EXPECT_FALSE(c.cache_target.has_value());
    EXPECT_TRUE(c.affinity_used);

    // The same session always lands on the same candidate.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(af::select_model_target_from_keys(mt, cands, k, router, std::nullopt).target,
                  cands[af::fnv("s") % 3]);

    // No keys: rotation by the shared counter, affinity not used.
    af::RoutingKeys none;
    c = af::select_model_target_from_keys(mt, cands, none, router, std::nullopt);
    EXPECT_EQ(c.target, cands[0]);
    EXPECT_FALSE(c.affinity_used);
    c = af::select_model_target_from_keys(mt, cands, none, router, std::nullopt);
    EXPECT_EQ(c.target, cands[1]);

    auto s = router.stats_snapshot();
    EXPECT_EQ(s.prefix_lookups, 5u);
    EXPECT_EQ(s.prefix_hits, 1u);
    EXPECT_EQ(s.prefix_routes, 1u);
    EXPECT_EQ(s.prefix_misses, 4u);
    EXPECT_EQ(s.session_routes, 4u);
    EXPECT_EQ(s.sticky_routes, 0u);
    EXPECT_EQ(s.prefix_entries + s.prefix_stale + s.learned + s.evicted, 0u);

    EXPECT_TRUE(
        af::select_model_target_from_keys(mt, {}, k, router, std::nullopt).target.is_none());
}

TEST(SelectModelTarget, PrefixOnlyAndDisabledSettings) {
    const auto cands = locals(5);
    tr::ModelTargets mt;
    af::RoutingKeys prefix_only_keys{std::nullopt, 12, std::nullopt};
    {
        ScopedEnv env("TARNET_PREFIX_ONLY", "1");
        auto router = af::AffinityRouter::with_config(true, true);
        auto c =
            af::select_model_target_from_keys(mt, cands, prefix_only_keys, router, std::nullopt);
        EXPECT_EQ(c.target, cands[12 % 5]);
        EXPECT_TRUE(c.affinity_used);
    }
    ScopedEnv env("TARNET_PREFIX_ONLY", nullptr);
    // Prefix affinity off: the cached target is ignored and nothing is counted.
    auto off = af::AffinityRouter::with_config(false, true);
    af::RoutingKeys k{af::fnv("s"), 12, af::fnv("s")};
    auto c = af::select_model_target_from_keys(mt, cands, k, off, cands[4]);
    EXPECT_EQ(c.target, cands[af::fnv("s") % 5]);
    EXPECT_FALSE(c.cache_target.has_value());
    auto s = off.stats_snapshot();
    EXPECT_EQ(s.prefix_lookups, 0u);
    EXPECT_EQ(s.session_routes, 1u);
    // Sticky off: a session key alone falls back to rotation.
    auto no_sticky = af::AffinityRouter::with_config(true, false);
    c = af::select_model_target_from_keys(mt, cands,
                                          af::RoutingKeys{af::fnv("s"), std::nullopt, af::fnv("s")},
                                          no_sticky, std::nullopt);
    EXPECT_FALSE(c.affinity_used);
    // Sticky key without a session key is a sticky route.
    auto router = af::AffinityRouter::with_config(true, true);
    c = af::select_model_target_from_keys(mt, cands, af::RoutingKeys{std::nullopt, std::nullopt, 8},
                                          router, std::nullopt);
    EXPECT_EQ(c.target, cands[8 % 5]);
    EXPECT_EQ(router.stats_snapshot().sticky_routes, 1u);
}

std::vector<tr::EndpointId> peers(int n) {
    std::vector<tr::EndpointId> out;
    for (int i = 0; i < n; ++i) {
        tr::EndpointId id{};
        id[0] = static_cast<std::uint8_t>(i + 1);
        out.push_back(id);
    }
    return out;
}

TEST(RemoteTargets, CachedFrontThenSessionRotation) {
    ScopedEnv env("TARNET_PREFIX_ONLY", nullptr);
    const auto ps = peers(4);
    auto R = [&](int i) { return tr::InferenceTarget::remote(ps[i]); };
    auto router = af::AffinityRouter::with_config(true, true);

    auto plan = af::prepare_remote_targets_from_keys(ps, af::RoutingKeys{5, 9, 5}, router, R(2));
    EXPECT_EQ(plan.targets, (std::vector<tr::InferenceTarget>{R(2), R(0), R(1), R(3)}));
    EXPECT_EQ(plan.cache_target, R(2));
    EXPECT_EQ(plan.prefix_key, 9u);

    plan = af::prepare_remote_targets_from_keys(ps, af::RoutingKeys{5, 9, 5}, router, std::nullopt);
    EXPECT_EQ(plan.targets, (std::vector<tr::InferenceTarget>{R(1), R(2), R(3), R(0)}));
    EXPECT_TRUE(plan.affinity_used);

    plan = af::prepare_remote_targets_from_keys(ps, af::RoutingKeys{}, router, std::nullopt);
    EXPECT_EQ(plan.targets, (std::vector<tr::InferenceTarget>{R(0), R(1), R(2), R(3)}));
    EXPECT_FALSE(plan.affinity_used);

    auto s = router.stats_snapshot();
    EXPECT_EQ(s.prefix_hits, 1u);
    EXPECT_EQ(s.prefix_misses, 0u);  // ordering peers never counts a miss
    EXPECT_EQ(s.session_routes, 1u);

    // With prefix affinity off the cached target is kept as a note but does not lead.
    auto off = af::AffinityRouter::with_config(false, false);
    plan = af::prepare_remote_targets_from_keys(ps, af::RoutingKeys{}, off, R(3));
    EXPECT_EQ(plan.targets.front(), R(0));
    EXPECT_EQ(plan.cache_target, R(3));
    EXPECT_FALSE(plan.affinity_used);
}

TEST(Snapshot, WritesTheStatusObjectInOrder) {
    af::AffinityStatsSnapshot s;
    s.prefix_enabled = true;
    s.stats.prefix_hits = 3;
    s.target_reputation.routes_penalized = 2;
    s.reservation_active = 1;
    EXPECT_EQ(json::to_string(s.to_json()),
              R"({"prefix_enabled":true,"sticky_enabled":false,"prefix_entries":0,)"
              R"("prefix_lookups":0,"prefix_hits":3,"prefix_misses":0,"prefix_stale":0,)"
              R"("prefix_routes":0,"sticky_routes":0,"session_routes":0,"learned":0,"evicted":0,)"
              R"("target_reputation":{"penalized_targets":0,"routes_penalized":2},)"
              R"("reservation_active":1})");
}

}  // namespace
