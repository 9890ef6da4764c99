#include <gtest/gtest.h>

#include <corvel_runtime/types.hpp>

#include <cmath>
#include <cstring>

namespace {

using corvel_runtime::types::DrySamplingConfig;
using corvel_runtime::types::LogitBias;
using corvel_runtime::types::ReasoningBudget;
using corvel_runtime::types::SamplingConfig;

TEST(SamplingConfig, DefaultRecord) {
    const auto raw = SamplingConfig{}.as_raw();
    ASSERT_TRUE(raw.has_value()) << raw.error().display();
    EXPECT_EQ(raw->revision, 4u);
    EXPECT_EQ(raw->flags, 0u);
    ASSERT_EQ(raw->sampler_count, 9u);
    for (uint32_t i = 0; i < 9; ++i)
        EXPECT_EQ(raw->samplers[i], i + 1);
    for (uint32_t i = 9; i < 16; ++i)
        EXPECT_EQ(raw->samplers[i], 0u);
    EXPECT_EQ(raw->dry_breaker_count, 4u);
    EXPECT_STREQ(raw->dry_breakers[0], "\n");
    EXPECT_STREQ(raw->dry_breakers[2], "\"");
    EXPECT_EQ(raw->logit_bias_count, 0u);
    EXPECT_EQ(raw->reasoning_budget, -1);
    EXPECT_EQ(raw->top_logprobs, 0u);
    EXPECT_EQ(raw->penalty_last_n, 64);
    EXPECT_FLOAT_EQ(raw->dry_base, 1.75f);
    EXPECT_FLOAT_EQ(raw->top_n_sigma, -1.0f);
    EXPECT_FLOAT_EQ(raw->mirostat_entropy, 5.0f);
}

TEST(SamplingConfig, FieldsLandAtTheirOffsets) {
    SamplingConfig c;
    c.enabled = true;
    c.ignore_eos = true;
    c.seed = 77;
    c.top_k = 40;
    c.temperature = 0.5f;
    c.logit_bias = {{5, -1.5f}, {9, 2.0f}};
    c.dry.multiplier = 0.8f;
    c.xtc_threshold = 0.3f;
    const auto raw = c.as_raw().value();
    const auto* bytes = reinterpret_cast<const uint8_t*>(&raw);
    const auto u32 = [&](size_t off) {
        uint32_t v;
        std::memcpy(&v, bytes + off, 4);
        return v;
    };
    const auto f32 = [&](size_t off) {
        float v;
        std::memcpy(&v, bytes + off, 4);
        return v;
    };
    EXPECT_EQ(u32(4), 3u);
    EXPECT_EQ(u32(8), 77u);
    EXPECT_EQ(u32(12), 40u);
    EXPECT_FLOAT_EQ(f32(20), 0.5f);
    EXPECT_EQ(u32(40), 2u);
    EXPECT_FLOAT_EQ(f32(64), 0.8f);
    EXPECT_FLOAT_EQ(f32(84), 0.3f);
    EXPECT_EQ(u32(168), 1u);
    EXPECT_EQ(u32(304), 5u);
    EXPECT_FLOAT_EQ(f32(308), -1.5f);
    EXPECT_EQ(u32(312), 9u);
    EXPECT_EQ(u32(320), 0u);
}

struct LimitCase {
    const char* name;
    void (*edit)(SamplingConfig&);
    const char* error;  // null: converts
};

TEST(SamplingConfig, NativeLimits) {
    const LimitCase cases[] = {
        {"16 samplers", [](SamplingConfig& c) { c.samplers.assign(16, "top_k"); }, nullptr},
        {"17 samplers", [](SamplingConfig& c) { c.samplers.assign(17, "top_k"); },
         "sampling sampler order exceeds the native limit"},
        {"256 biases",
         [](SamplingConfig& c) {
             c.logit_bias.assign(256, LogitBias{1, 1});
         },
         nullptr},
        {"257 biases",
         [](SamplingConfig& c) {
             c.logit_bias.assign(257, LogitBias{1, 1});
         },
         "sampling logit_bias exceeds the native limit"},
        {"8 breakers of 15 bytes",
         [](SamplingConfig& c) { c.dry.sequence_breakers.assign(8, std::string(15, 'x')); },
         nullptr},
        {"9 breakers", [](SamplingConfig& c) { c.dry.sequence_breakers.assign(9, "x"); },
         "sampling DRY sequence breakers exceed the native count limit"},
        {"16-byte breaker",
         [](SamplingConfig& c) { c.dry.sequence_breakers = {std::string(16, 'x')}; },
         "sampling DRY sequence breaker exceeds the native byte limit"},
        {"top_logprobs 20", [](SamplingConfig& c) { c.top_logprobs = 20; }, nullptr},
        {"top_logprobs 21", [](SamplingConfig& c) { c.top_logprobs = 21; },
         "sampling top_logprobs exceeds the native limit of 20"},
        {"window -2", [](SamplingConfig& c) { c.penalty_last_n = -2; },
         "sampling penalty windows must be greater than or equal to -1"},
        {"dry window -2", [](SamplingConfig& c) { c.dry.penalty_last_n = -2; },
         "sampling penalty windows must be greater than or equal to -1"},
        {"window check comes first",
         [](SamplingConfig& c) {
             c.penalty_last_n = -5;
             c.samplers.assign(17, "x");
         },
         "sampling penalty windows must be greater than or equal to -1"},
        {"case differs", [](SamplingConfig& c) { c.samplers = {"Top_K"}; },
         "sampling sampler order contains \"Top_K\""},
        {"unresolved cap",
         [](SamplingConfig& c) { c.reasoning_budget = ReasoningBudget::capped(9); },
         "reasoning budget must be resolved against the output limit before sampling"},
    };
    for (const auto& c : cases) {
        SamplingConfig cfg;
        c.edit(cfg);
        auto r = cfg.as_raw();
        if (c.error) {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().display(), c.error) << c.name;
        } else {
            EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
        }
    }
}

TEST(SamplingConfig, AliasesEmptyBreakerAndTopLogprobsFlag) {
    SamplingConfig c;
    c.samplers = {"temp", "typ_p"};
    c.dry.sequence_breakers = {"", "ab"};
    c.top_logprobs = 0;
    const auto raw = c.as_raw().value();
    EXPECT_EQ(raw.samplers[0], 9u);
    EXPECT_EQ(raw.samplers[1], 5u);
    for (char b : raw.dry_breakers[0])
        EXPECT_EQ(b, 0);
    EXPECT_STREQ(raw.dry_breakers[1], "ab");
    EXPECT_EQ(raw.flags & 4u, 4u);
    EXPECT_EQ(raw.top_logprobs, 0u);
    c.top_logprobs = 20;
    EXPECT_EQ(c.as_raw()->top_logprobs, 20u);
}

TEST(SamplingConfig, WindowsOfMinusOneAreWrittenAs64) {
    SamplingConfig c;
    c.penalty_last_n = -1;
    c.dry.penalty_last_n = -1;
    const auto raw = c.as_raw().value();
    EXPECT_EQ(raw.penalty_last_n, 64);
    EXPECT_EQ(raw.dry_penalty_last_n, 64);
}

TEST(SamplingConfig, ReasoningBudgetResolution) {
    const struct {
        ReasoningBudget in;
        uint32_t limit;
        int32_t out;
    } cases[] = {
        {ReasoningBudget::unrestricted(), 100, -1},
        {ReasoningBudget::capped(4096), 1000, 500},
        {ReasoningBudget::capped(4096), 10000, 4096},
        {ReasoningBudget::capped(10), 1, 0},
        {ReasoningBudget::explicit_tokens(4294967295u), 10, 2147483647},
        {ReasoningBudget::explicit_tokens(30), 10, 30},
        {ReasoningBudget::resolved(7), 2, 7},
    };
    for (const auto& c : cases) {
        SamplingConfig cfg;
        cfg.reasoning_budget = c.in;
        cfg.resolve_reasoning_budget(c.limit);
        EXPECT_EQ(cfg.reasoning_budget, ReasoningBudget::resolved(c.out));
        EXPECT_EQ(cfg.as_raw()->reasoning_budget, c.out);
    }
    SamplingConfig exp;
    exp.reasoning_budget = ReasoningBudget::explicit_tokens(4294967295u);
    EXPECT_EQ(exp.as_raw()->reasoning_budget, 2147483647);
}

TEST(SamplingConfig, PenaltyWindowsWithinContext) {
    const struct {
        int32_t window, dry_window;
        size_t ctx;
        int32_t out, dry_out;
    } cases[] = {
        {64, -1, 32, 32, 32},
        {64, -1, 0, 0, 0},
        {16, 128, 100, 16, 100},
        {-3, 8, 100, -3, 8},  // other negatives pass and are refused later
        {64, 64, size_t{1} << 40, 64, 64},
    };
    for (const auto& c : cases) {
        SamplingConfig cfg;
        cfg.penalty_last_n = c.window;
        cfg.dry.penalty_last_n = c.dry_window;
        auto out = std::move(cfg).with_penalty_windows_within(c.ctx);
        EXPECT_EQ(out.penalty_last_n, c.out);
        EXPECT_EQ(out.dry.penalty_last_n, c.dry_out);
    }
}

TEST(SamplingConfig, DryEquality) {
    DrySamplingConfig a, b;
    EXPECT_EQ(a, b);
    b.sequence_breakers.back() = "+";
    EXPECT_NE(a, b);
    b = a;
    b.sequence_breakers.pop_back();
    EXPECT_NE(a, b);
    a.multiplier = b.multiplier = std::nanf("");
    b.sequence_breakers = a.sequence_breakers;
    EXPECT_NE(a, b);
}

}  // namespace
