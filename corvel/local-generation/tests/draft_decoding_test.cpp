// The speculative settings' validation order, the history n-gram proposer, verify-window
// classification and the in-flight window FIFO, and the draft block back-off.
#include "test_support.hpp"

#include <corvel_serving/frontend/decode_scheduler.hpp>
#include <corvel_serving/frontend/draft_decoding/ngram.hpp>
#include <corvel_serving/frontend/local_generation/cache_prefill.hpp>
#include <corvel_serving/frontend/native_mtp/composite.hpp>

#include <cmath>
#include <functional>

namespace {

using namespace local_test;
namespace ds = frontend::decode_scheduler;

TEST(SpeculativeConfig, RulesAreCheckedInOrderWithTheirMessages) {
    using Edit = std::function<void(spec::SpeculativeDecodeConfig&)>;
    auto suffix = [](uint64_t lo, uint64_t hi, uint64_t max = 8) {
        return spec::NgramProposerSettings{spec::NgramProposerKind::Suffix, lo, hi, max};
    };
    auto cache = [](uint64_t lo, uint64_t hi) {
        return spec::NgramProposerSettings{spec::NgramProposerKind::Cache, lo, hi, 8};
    };
    const struct {
        const char* name;
        Edit edit;
        const char* error;  // empty: valid
    } cases[] = {
        {"default", [](auto&) {}, ""},
        {"blank requested", [](auto& c) { c.requested_strategy = "   "; },
         "speculative decode strategies must not be empty"},
        {"mtp min over max before ngram rules",
         [&](auto& c) {
             c.native_mtp.min_draft_tokens = 2;
             c.ngram_proposer = suffix(2, 1);
         },
         "native MTP min_draft_tokens must not exceed max_draft_tokens"},
        {"cache max 4", [&](auto& c) { c.ngram_proposer = cache(1, 4); }, ""},
        {"cache max 5", [&](auto& c) { c.ngram_proposer = cache(1, 5); },
         "cache N-gram proposer max_ngram must not exceed llama.cpp limit 4"},
        {"suffix 3..64", [&](auto& c) { c.ngram_proposer = suffix(3, 64); }, ""},
        {"suffix min 2", [&](auto& c) { c.ngram_proposer = suffix(2, 8); },
         "suffix N-gram proposer requires 3 <= min_ngram <= max_ngram <= 64"},
        {"suffix max 65", [&](auto& c) { c.ngram_proposer = suffix(3, 65); },
         "suffix N-gram proposer requires 3 <= min_ngram <= max_ngram <= 64"},
        {"zero proposal", [&](auto& c) { c.ngram_proposer = suffix(3, 8, 0); },
         "N-gram proposer requires 0 < min_ngram <= max_ngram and max_proposal_tokens > 0"},
        {"extension without mtp",
         [&](auto& c) {
             c.ngram_proposer = suffix(3, 8);
             c.ngram_extension = spec::NgramExtensionSettings{0};
         },
         "composite speculation requires native MTP and an extension policy backed by an N-gram "
         "proposer"},
        {"extension of 0",
         [&](auto& c) {
             c.ngram_proposer = suffix(3, 8);
             c.native_mtp.enabled = true;
             c.ngram_extension = spec::NgramExtensionSettings{0};
         },
         "N-gram extension requires max_tokens > 0"},
        {"depth 0", [](auto& c) { c.verify_window.pipeline_depth = 0; },
         "verify window requires 0 < min_tokens <= max_tokens and 0 < pipeline_depth <= 64"},
        {"depth 65", [](auto& c) { c.verify_window.pipeline_depth = 65; },
         "verify window requires 0 < min_tokens <= max_tokens and 0 < pipeline_depth <= 64"},
        {"depth 64", [](auto& c) { c.verify_window.pipeline_depth = 64; }, ""},
        {"fallback depth 1",
         [&](auto& c) {
             c.ngram_proposer = suffix(3, 8);
             c.ngram_fallback_draft = true;
         },
         "ngram_fallback_draft requires verify window pipeline_depth > 1"},
        {"fallback depth 2",
         [&](auto& c) {
             c.ngram_proposer = suffix(3, 8);
             c.ngram_fallback_draft = true;
             c.verify_window.pipeline_depth = 2;
         },
         ""},
        {"threshold 1.0", [](auto& c) { c.draft_acceptance_threshold = 1.0; }, ""},
        {"threshold -0.01", [](auto& c) { c.draft_acceptance_threshold = -0.01; },
         "draft acceptance threshold and split probability must be within 0.0..=1.0"},
        {"threshold NaN", [](auto& c) { c.draft_acceptance_threshold = std::nan(""); },
         "draft acceptance threshold and split probability must be within 0.0..=1.0"},
        {"cache type q8_0", [](auto& c) { c.draft_cache_type_k = "q8_0"; }, ""},
        {"runahead 4096", [](auto& c) { c.verify_window.runahead_max_tokens = 4096; }, ""},
        {"runahead 4097", [](auto& c) { c.verify_window.runahead_max_tokens = 4097; },
         "verify window runahead_max_tokens must not exceed 4096"},
        {"dflash alone",
         [](auto& c) {
             c.effective_strategy = "dflash";
             c.dflash = spec::DFlashProposalConfig{};
         },
         ""},
        {"dflash strategy before conflict",
         [](auto& c) {
             c.dflash = spec::DFlashProposalConfig{0, {}, {}, {}};
             c.native_mtp.enabled = true;
         },
         "a DFlash draft requires effective strategy dflash"},
        {"dflash with mtp before zero max",
         [](auto& c) {
             c.effective_strategy = "dflash";
             c.dflash = spec::DFlashProposalConfig{0, {}, {}, {}};
             c.native_mtp.enabled = true;
         },
         "DFlash speculation cannot be combined with native MTP or N-gram proposals"},
        {"dflash zero max",
         [](auto& c) {
             c.effective_strategy = "dflash";
             c.dflash = spec::DFlashProposalConfig{0, {}, {}, {}};
         },
         "DFlash max_draft_tokens must be positive"},
    };
    for (const auto& c : cases) {
        spec::SpeculativeDecodeConfig config;
        c.edit(config);
        auto r = config.validate();
        if (std::string_view(c.error).empty()) {
            EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error());
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
    }
    // A cache type the draft cannot use is refused with the runtime's own parse message.
    spec::SpeculativeDecodeConfig bf16;
    bf16.draft_cache_type_v = "bf16";
    ASSERT_FALSE(bf16.validate().has_value());
    EXPECT_NE(bf16.validate().error().find("bf16"), std::string::npos);
}

spec::HistoryNgramProposer suffix_proposer(uint64_t lo, uint64_t hi, uint64_t max) {
    spec::SpeculativeDecodeConfig c;
    c.ngram_proposer = spec::NgramProposerSettings{spec::NgramProposerKind::Suffix, lo, hi, max};
    auto p = spec::HistoryNgramProposer::from_config(c);
    EXPECT_TRUE(p.has_value() && p->has_value());
    return std::move(**p);
}

TEST(HistoryNgram, SuffixIndexProposesWhatFollowedTheLongestRecentMatch) {
    enum : int32_t { A = 1, B, C, D, X, P, Q, R, S, T };
    const struct {
        const char* name;
        std::vector<int32_t> history, context;
        size_t max_tokens;
        std::vector<int32_t> expected;
    } cases[] = {
        {"empty", {}, {}, 8, {}},
        // A B C ends at 2 and 7; 7 has no follower; 6 wanted, cut to the 5 that follow.
        {"cut to followers", {A, B, C, D, X, A, B, C}, {}, 8, {D, X, A, B, C}},
        {"context continues history", {P, Q, R, S, T}, {P, Q, R}, 8, {S, T}},
        {"later equal match wins", {A, B, C, D, A, B, C, X, A, B, C}, {}, 1, {X}},
        {"max_tokens zero", {A, B, C, D, A, B, C}, {}, 0, {}},
        {"no repeat", {A, B, C, D, X}, {}, 8, {}},
    };
    for (const auto& c : cases) {
        auto p = suffix_proposer(3, 16, 8);
        auto out = p.propose(c.history, c.context, c.max_tokens);
        ASSERT_TRUE(out.has_value()) << c.name;
        EXPECT_EQ(*out, c.expected) << c.name;
        EXPECT_EQ(p.counters().attempts, 1u) << c.name;
        EXPECT_EQ(p.counters().hits, c.expected.empty() ? 0u : 1u) << c.name;
    }
}

TEST(HistoryNgram, IndexGrowsIncrementallyAndRebuildsOnRewrite) {
    auto p = suffix_proposer(3, 16, 8);
    std::vector<int32_t> h{1, 2, 3, 4, 1, 2, 3};
    ASSERT_EQ(*p.propose(h, {}, 8), (std::vector<int32_t>{4, 1, 2, 3}));
    h.push_back(4);
    ASSERT_EQ(*p.propose(h, {}, 8), (std::vector<int32_t>{1, 2, 3, 4}));
    EXPECT_EQ(p.counters().appended_tokens, 8u);
    EXPECT_EQ(p.counters().rebuilds, 0u);
    // A rewritten earlier token rebuilds the whole index.
    h[0] = 9;
    (void)p.propose(h, {}, 8);
    EXPECT_EQ(p.counters().rebuilds, 1u);
    EXPECT_EQ(p.counters().appended_tokens, 16u);
    // A match shorter than the minimum proposes nothing but is still measured.
    // (The eight-token seed always matches; min_match 10 must reach past it.)
    auto q = suffix_proposer(10, 16, 8);
    EXPECT_TRUE(
        q.propose(std::vector<int32_t>{50, 1, 2, 3, 4, 5, 6, 7, 8, 60, 51, 1, 2, 3, 4, 5, 6, 7, 8},
                  {}, 8)
            ->empty());
    EXPECT_EQ(q.counters().candidates_examined, 1u);
    EXPECT_EQ(q.counters().match_length_sum, 8u);
}

TEST(HistoryNgram, ConfigurationErrorsAndTheNativeCache) {
    const struct {
        spec::NgramProposerSettings settings;
        const char* error;
    } bad[] = {
        {{spec::NgramProposerKind::Cache, 1, 5, 8},
         "cache N-gram proposer requires 0 < ngram_min <= ngram_max <= 4"},
        {{spec::NgramProposerKind::Suffix, 2, 8, 8},
         "suffix N-gram proposer requires 3 <= min_match <= max_window"},
        {{spec::NgramProposerKind::Suffix, 3, 65, 8},
         "suffix N-gram proposer max_window 65 exceeds 64"},
        {{spec::NgramProposerKind::Suffix, 3, 8, 0},
         "suffix N-gram proposer requires max_proposal_tokens > 0"},
    };
    for (const auto& c : bad) {
        spec::SpeculativeDecodeConfig config;
        config.ngram_proposer = c.settings;
        auto p = spec::HistoryNgramProposer::from_config(config);
        ASSERT_FALSE(p.has_value());
        EXPECT_EQ(p.error().message, c.error);
    }
    spec::SpeculativeDecodeConfig none;
    std::optional<spec::HistoryNgramProposer> slot;
    auto empty = spec::propose_configured_ngram_tokens(none, slot, std::vector<int32_t>{1, 2}, 4);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->first.empty());
    EXPECT_EQ(empty->second, "none");

    // The runtime's n-gram cache, kept in step with a growing history.
    Backend b(fixture("f32"));  // loads the runtime
    spec::SpeculativeDecodeConfig config;
    config.ngram_proposer = spec::NgramProposerSettings{spec::NgramProposerKind::Cache, 2, 3, 4};
    auto cache = spec::HistoryNgramProposer::from_config(config);
    ASSERT_TRUE(cache.has_value() && cache->has_value());
    std::vector<int32_t> h{5, 6, 7, 8, 5, 6};
    auto first = spec::propose_configured_ngram_tokens(config, *cache, h, 2);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ(first->second, "cache");
    EXPECT_EQ(first->first, (std::vector<int32_t>{7, 8}));
    h.push_back(7);
    auto second = (*cache)->propose(h, {}, 1);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, (std::vector<int32_t>{8}));
    EXPECT_EQ((*cache)->counters().hits, 2u);
}

TEST(VerifyWindow, ClassificationTable) {
    const int32_t eog = 99;
    auto no_stop = [](int32_t) -> std::expected<bool, ds::InferenceError> { return false; };
    auto stop_at = [](int32_t t) {
        return [t](int32_t x) -> std::expected<bool, ds::InferenceError> { return x == t; };
    };
    using O = ds::VerifyWindowOutcome;
    const struct {
        std::vector<int32_t> drafts, reply;
        uint64_t generated, limit;
        double threshold;
        ds::StopPredicate stop;
        ds::VerifyWindowDecision expected;
    } cases[] = {
        {{5, 6, 7}, {5, 6, 9}, 0, 100, 0, no_stop, {2, 3, O::TailReject}},
        {{5, 6, 7}, {5, 8, 7}, 0, 100, 0, no_stop, {1, 2, O::EarlyReject}},
        {{5, 6, 7}, {5, 8, 7}, 0, 100, 0, stop_at(8), {1, 2, O::StopReject}},
        {{5, 6, 7}, {5, 6, 7}, 0, 100, 0, stop_at(6), {2, 2, O::AcceptedStop}},
        {{5, 6, 7}, {5, 6, 7}, 0, 100, 0, stop_at(7), {3, 3, O::FullAccept}},
        {{5, 6, 7}, {5, 6}, 0, 100, 0, no_stop, {2, 2, O::EarlyReject}},
        {{1, 2, 3, 4}, {1, 9, 3, 4}, 0, 100, 0.5, no_stop, {0, 1, O::EarlyReject}},
        {{1, 2, 3, 4}, {1, 9, 3, 4}, 0, 100, 0.25, no_stop, {1, 2, O::EarlyReject}},
        {{5, 6}, {5, 6}, 9, 10, 0, no_stop, {1, 1, O::AcceptedStop}},
        {{}, {}, 0, 100, 0, no_stop, {0, 0, O::FullAccept}},
    };
    for (size_t k = 0; k < std::size(cases); ++k) {
        const auto& c = cases[k];
        auto d = ds::classify_verify_window_with_threshold(c.drafts, c.reply, c.generated,
                                                           c.threshold, c.limit, c.stop);
        ASSERT_TRUE(d.has_value()) << k;
        EXPECT_EQ(*d, c.expected) << "case " << k;
    }
    (void)eog;
    auto empty = ds::classify_verify_window_with_threshold(std::vector<int32_t>{1, 2}, {}, 0, 0,
                                                           100, no_stop);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().message, "verify window returned no tokens for 2 draft tokens");
    EXPECT_EQ(ds::verify_inputs_for_proposals(9, std::vector<int32_t>{1, 2, 3}),
              (std::vector<int32_t>{9, 1, 2}));
    EXPECT_EQ(ds::verify_inputs_for_proposals(9, std::vector<int32_t>{4}),
              (std::vector<int32_t>{9}));
}

TEST(VerifyWindow, SchedulerKeepsFifoDepthAndBudget) {
    ds::VerifyWindowScheduler two(2, 0);
    EXPECT_EQ(two.open(10, 0, 3)->id, 1);
    EXPECT_EQ(two.open(13, 3, 3)->id, 2);
    EXPECT_EQ(two.open(16, 6, 3).error().message, "verify window pipeline depth exceeded");
    EXPECT_EQ(two.complete_next(2).error().message,
              "verify window reply out of order: got 2, expected 1");
    EXPECT_EQ(two.complete_next(1)->start_position, 10u);
    EXPECT_EQ(two.stats().opened, 2u);
    EXPECT_EQ(two.stats().max_in_flight, 2u);

    ds::VerifyWindowScheduler budget(64, 8);
    ASSERT_TRUE(budget.open(0, 0, 10).has_value());  // nothing in flight: admitted
    EXPECT_EQ(budget.open(0, 0, 1).error().message, "verify window pipeline depth exceeded");
    ASSERT_TRUE(budget.complete_next(1).has_value());
    ASSERT_TRUE(budget.open(0, 0, 6).has_value());
    EXPECT_EQ(budget.open(0, 0, 3).error().message,
              "verify window run-ahead token budget exceeded");
    ASSERT_TRUE(budget.open(0, 0, 2).has_value());
    EXPECT_EQ(budget.open(0, 0, 1).error().message, "verify window pipeline depth exceeded");

    ds::VerifyWindowScheduler idle(1, 0);
    EXPECT_EQ(idle.complete_next(1).error().message,
              "verify window reply arrived with no in-flight window");
    json::Object timings;
    idle.stats().insert_response_timings(timings);
    EXPECT_EQ(timings.size(), 27u);
    EXPECT_EQ(timings.find("verify_window_occupancy_parallel_fraction")->as_double(), 0.0);
}

TEST(DraftBlocks, TwoEmptyWindowsInARowBackOffDoubling) {
    lg::DFlashDecodeState s;
    s.max_block = 6;
    EXPECT_EQ(s.next_block(3), 3u);  // capped by the limit
    // none, none, some, none, none, none: skip 4 after the second, 4 after the fifth, 8 after
    // the sixth.
    std::vector<uint64_t> skips;
    for (uint64_t accepted : {0, 0, 2, 0, 0, 0}) {
        s.after_window(accepted);
        uint64_t skipped = 0;
        while (s.next_block(6) == 0)
            ++skipped;
        skips.push_back(skipped);
    }
    EXPECT_EQ(skips, (std::vector<uint64_t>{0, 4, 0, 0, 4, 8}));
}

}  // namespace

namespace mtp_test {

using namespace local_test;
namespace mtp = frontend::native_mtp;

TEST(NativeMtp, VerifyWindowClassification) {
    auto eog_at = [](int32_t e) {
        return [e](int32_t t) -> std::expected<bool, mtp::InferenceError> { return t == e; };
    };
    const struct {
        std::vector<int32_t> proposal, predictions;
        uint64_t generated, max;
        int32_t eog;
        mtp::NativeMtpVerifyWindowDecision expected;
    } cases[] = {
        {{5, 6, 7}, {5, 6, 9, 4}, 0, 100, -1, {2, 3, true}},  // 9 is the correction
        {{5, 6}, {5, 6, 8}, 0, 100, -1, {2, 3, false}},       // 8 is the boundary token
        {{5, 6}, {5, 6, 8}, 98, 100, -1, {2, 2, false}},
        {{5, 6, 7}, {5, 6, 7, 8}, 0, 100, 5, {1, 1, false}},  // matching end of generation
        {{}, {4}, 0, 100, -1, {0, 1, false}},
        {{}, {4}, 100, 100, -1, {0, 0, false}},
    };
    for (size_t k = 0; k < std::size(cases); ++k) {
        const auto& c = cases[k];
        auto d = mtp::classify_native_mtp_verify_window(c.proposal, c.predictions, c.generated,
                                                        c.max, eog_at(c.eog));
        ASSERT_TRUE(d.has_value()) << k;
        EXPECT_EQ(*d, c.expected) << "case " << k;
    }
    auto short_reply = mtp::classify_native_mtp_verify_window(
        std::vector<int32_t>{5, 6}, std::vector<int32_t>{5}, 0, 100, eog_at(-1));
    EXPECT_EQ(short_reply.error().message,
              "native MTP verify window ended before a decision: got 1 predictions after "
              "accepting 1 proposal tokens");
    auto no_boundary = mtp::classify_native_mtp_verify_window(
        std::vector<int32_t>{5, 6}, std::vector<int32_t>{5, 6}, 0, 100, eog_at(-1));
    EXPECT_EQ(no_boundary.error().message,
              "native MTP verify window omitted the boundary token after accepting every "
              "proposal token: got 2 expected 3");
}

TEST(NativeMtp, OptionsCapAndEarlyVerdict) {
    spec::SpeculativeDecodeConfig c;
    c.native_mtp.max_draft_tokens = 0;
    c.native_mtp.min_draft_tokens = 2;
    c.verify_window.min_tokens = 0;
    auto o = mtp::NativeMtpDecodeOptions::from_config(c);
    EXPECT_EQ(o.max_draft_tokens, 1u);
    EXPECT_EQ(o.min_draft_tokens, 1u);
    EXPECT_EQ(o.verify_window_min_tokens, 1u);
    EXPECT_EQ(o.ngram_proposer, "none");
    EXPECT_FALSE(o.ngram_extension_enabled);

    using Kind = corvel_runtime::native::ModelStateKind;
    spec::SpeculativeDecodeConfig hybrid;
    hybrid.native_mtp = {true, 3, 2};
    mtp::apply_native_mtp_draft_cap(hybrid, Kind::Hybrid);
    EXPECT_EQ(hybrid.native_mtp.max_draft_tokens, 1u);
    EXPECT_EQ(hybrid.native_mtp.min_draft_tokens, 1u);
    spec::SpeculativeDecodeConfig dense;
    dense.native_mtp = {true, 3, 2};
    mtp::apply_native_mtp_draft_cap(dense, Kind::Dense);
    EXPECT_EQ(dense.native_mtp.max_draft_tokens, 3u);

    for (auto [value, enabled] : {std::pair{" off ", false},
                                  {"0", false},
                                  {"OFF", true},
                                  {"False", true},
                                  {"", true},
                                  {"1", true}}) {
        setenv("CORVEL_DFLASH_EARLY_VERDICT", value, 1);
        EXPECT_EQ(mtp::early_verdict_enabled(), enabled) << '"' << value << '"';
    }
    unsetenv("CORVEL_DFLASH_EARLY_VERDICT");
    EXPECT_TRUE(mtp::early_verdict_enabled());
}

TEST(NativeMtp, VerifierChecksPendingDraftsAndSpans) {
    mtp::NativeMtpVerifier v;
    using K = mtp::DraftCheck::Kind;
    // No pending draft: nothing checked, the next draft is still recorded.
    auto none = v.observe_target_token(3, 10, mtp::RuntimeDraft{{7, 8}, 40},
                                       mtp::NativeMtpDraftOrigin::InitialSerial);
    EXPECT_EQ(none.kind, K::None);
    EXPECT_TRUE(v.has_pending());
    EXPECT_EQ(v.stats().drafted, 2u);
    auto hit =
        v.observe_target_token(7, 10, std::nullopt, mtp::NativeMtpDraftOrigin::SerialAfterGap);
    EXPECT_EQ(hit, (mtp::DraftCheck{K::Accepted, 7, 7}));
    EXPECT_FALSE(v.has_pending());
    EXPECT_EQ(v.stats().verifications, 1u);
    EXPECT_EQ(v.stats().proposal_compute_us, 40);

    auto span =
        v.observe_taken_draft_span(std::vector<int32_t>{1, 2, 3}, std::vector<int32_t>{1, 2}, 5);
    EXPECT_EQ(span.accepted, 2u);
    EXPECT_FALSE(span.rejected);
    auto miss =
        v.observe_taken_draft_span(std::vector<int32_t>{1, 2, 3}, std::vector<int32_t>{1, 9, 3}, 5);
    EXPECT_EQ(miss.accepted, 1u);
    EXPECT_TRUE(miss.rejected);
    EXPECT_EQ(miss.first, (mtp::DraftCheck{K::Accepted, 1, 1}));
    EXPECT_EQ(v.stats().accepted, 1u + 2u + 1u);
    EXPECT_EQ(v.stats().rejected, 1u);
    json::Object attrs;
    v.stats().insert_attrs(attrs);
    EXPECT_EQ(attrs.find("rorov_avido.native_mtp.accepted")->as_u64(), 4u);
    EXPECT_DOUBLE_EQ(attrs.find("rorov_avido.native_mtp.accept_rate")->as_double(), 4.0 / 5.0);
    json::Object idle;
    mtp::NativeMtpStats{}.insert_attrs(idle);
    EXPECT_EQ(idle.size(), 1u);
}

TEST(NativeMtp, SpanRepairTrimsToTheCanonicalPositionOrRetiresTheSession) {
    Backend b(fixture("f32"));
    const auto prompt = b.tokenize("The quick brown fox");
    auto prefill = [&](const std::string& key) {
        return b.backend.scheduler->execute_runtime(
            "test-prefill",
            [&](svc::RuntimeState& state) -> std::expected<int, mtp::InferenceError> {
                auto s = state.session(key);
                EXPECT_TRUE(s.has_value());
                EXPECT_TRUE((*s)->prefill_chunked(prompt).has_value());
                state.add_session_tokens(key, prompt.size());
                return 0;
            });
    };
    ASSERT_TRUE(prefill("span").has_value());
    const uint64_t base = prompt.size() - 3;
    const std::vector<int32_t> verify(prompt.end() - 3, prompt.end());
    mtp::RepairRequest request{"span", nullptr, std::nullopt, prompt.size()};
    ASSERT_TRUE(mtp::repair_native_mtp_span(b.backend, request, base, verify, 1, false));
    EXPECT_EQ(*svc::lock_runtime(*b.backend.runtime)->session_token_count("span"), base + 1);
    // Checkpointed: the checkpoint is retired, nothing trimmed.
    ASSERT_TRUE(mtp::repair_native_mtp_span(b.backend, request, base - 1, verify, 2, true));
    EXPECT_EQ(*svc::lock_runtime(*b.backend.runtime)->session_token_count("span"), base + 1);
    // Trimming past the end fails and retires the session.
    auto failed = mtp::repair_native_mtp_span(b.backend, request, base + 10, verify, 1, false);
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().message.find("native MTP span repair failed and the session was "
                                          "retired: "),
              std::string::npos);
    EXPECT_FALSE(svc::lock_runtime(*b.backend.runtime)->has_session("span"));
    EXPECT_EQ(mtp::repair_native_mtp_span(b.backend, request, UINT64_MAX, verify, 1, false)
                  .error()
                  .message,
              "native MTP span canonical position overflow");
}

}  // namespace mtp_test

namespace composite_test {

using namespace local_test;
namespace mtp = frontend::native_mtp;

mtp::ContinuationFn returning(std::vector<int32_t> tokens) {
    return [tokens](std::span<const int32_t>, std::span<const int32_t>,
                    size_t n) -> std::expected<std::vector<int32_t>, mtp::InferenceError> {
        return std::vector<int32_t>(
            tokens.begin(), tokens.begin() + static_cast<ptrdiff_t>(std::min(n, tokens.size())));
    };
}

TEST(CompositeProposals, NativeDraftExtendedWithNgramContinuation) {
    const std::vector<int32_t> history{9, 9};
    const struct {
        mtp::CompositeProposalProvider provider;
        std::vector<int32_t> native;
        uint64_t cap, budget;
        std::vector<int32_t> found;
        std::vector<int32_t> tokens;
        uint64_t native_length;
        bool available;
    } cases[] = {
        {{4, false}, {1, 2, 3}, 2, 3, {7}, {1, 2}, 2, false},
        {{4, true}, {1, 2}, 10, 3, {7}, {1, 2}, 2, true},  // one token is not worth a row
        {{4, true}, {1, 2}, 10, 1, {7}, {1, 2, 7}, 2, true},
        {{4, true}, {1, 2}, 10, 3, {7, 8, 9, 10}, {1, 2, 7, 8, 9}, 2, true},
        {{4, true}, {}, 10, 3, {5, 6}, {5, 6}, 0, true},  // a pure n-gram proposal
    };
    for (size_t k = 0; k < std::size(cases); ++k) {
        const auto& c = cases[k];
        auto p = c.provider.propose_with_continuation(c.native, history, c.cap, c.budget,
                                                      returning(c.found));
        ASSERT_TRUE(p.has_value()) << k;
        EXPECT_EQ(p->tokens, c.tokens) << k;
        EXPECT_EQ(p->native_length, c.native_length) << k;
        EXPECT_EQ(p->extension_length, c.tokens.size() - c.native_length) << k;
        EXPECT_EQ(p->ngram_continuation_available, c.available) << k;
    }
    // With the real proposer the native draft is the context the continuation must follow.
    auto proposer = suffix_proposer(3, 16, 8);
    mtp::CompositeProposalProvider provider{4, true};
    auto p = provider.propose_with_ngram_extension(
        std::vector<int32_t>{2, 3}, std::vector<int32_t>{1, 2, 3, 4, 5, 6, 1}, 10, 4, &proposer);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->tokens, (std::vector<int32_t>{2, 3, 4, 5, 6, 1}));
}

TEST(CompositeProposals, BufferAndPipeline) {
    auto proposal = [] { return mtp::CompositeProposal{{4, 5, 6}, 2, 1, true}; };
    mtp::BufferedCompositeProposal kept(proposal());
    EXPECT_FALSE(kept.accept_window(std::vector<int32_t>{4}, 5));
    EXPECT_EQ(std::vector<int32_t>(kept.pending().begin(), kept.pending().end()),
              (std::vector<int32_t>{6}));
    EXPECT_EQ(kept.consumed(), 2u);
    mtp::BufferedCompositeProposal diverged(proposal());
    EXPECT_TRUE(diverged.accept_window(std::vector<int32_t>{4}, 9));
    EXPECT_TRUE(diverged.pending().empty());
    EXPECT_EQ(diverged.consumed(), 1u);
    mtp::BufferedCompositeProposal rejected(proposal());
    rejected.reject_window(1);
    EXPECT_TRUE(rejected.pending().empty());
    EXPECT_EQ(rejected.consumed(), 1u);

    mtp::CompositeProposalPipeline pipe(proposal(), mtp::NativeMtpDraftOrigin::VerifyNext);
    auto first = pipe.next_chunk(0);  // 0 hands out one token
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->tokens, (std::vector<int32_t>{4}));
    EXPECT_TRUE(first->first);
    EXPECT_EQ(first->native_tokens, 1u);
    EXPECT_EQ(pipe.append_ngram_candidates({}), 0u);
    EXPECT_EQ(pipe.append_ngram_candidates(std::vector<int32_t>{7, 8}), 2u);
    auto second = pipe.next_chunk(8);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->tokens, (std::vector<int32_t>{5, 6, 7, 8}));
    EXPECT_EQ(second->native_tokens, 1u);
    EXPECT_FALSE(second->first);
    EXPECT_EQ(pipe.proposal().extension_length, 3u);
    EXPECT_FALSE(pipe.next_chunk(4).has_value());
    pipe.set_next_draft(true, mtp::RuntimeDraft{{1}, 0});
    EXPECT_TRUE(pipe.next_draft().has_value());
    pipe.set_next_draft(false, mtp::RuntimeDraft{{2}, 0});
    EXPECT_FALSE(pipe.next_draft().has_value());
}

}  // namespace composite_test

namespace blocks_test {

using namespace local_test;

TEST(AdaptiveBlocks, ChooseBlockFallsBackExploresAndBeatsTheBaseline) {
    lg::Acceptance prior;
    lg::BlockCostModel fresh;
    EXPECT_EQ(lg::choose_block(fresh, prior, 8, 0), 8u);
    EXPECT_EQ(lg::choose_block(fresh, prior, 8, 1), 4u);
    EXPECT_EQ(lg::choose_block(fresh, prior, 7, 1), 4u);
    EXPECT_EQ(lg::choose_block(fresh, prior, 0, 0), 0u);
    lg::BlockCostModel same_x;  // no variance of x: the same alternation
    same_x.record_window(3, 100, 0);
    same_x.record_window(3, 120, 0);
    EXPECT_EQ(lg::choose_block(same_x, prior, 6, 1), 3u);

    // Verify batches cost 100 + 10 per token; every draft accepted.
    lg::BlockCostModel fit;
    lg::Acceptance sure;
    sure.accepted_weight.fill(2.0);
    for (int x = 2; x <= 6; ++x)
        fit.record_window(x, 100 + 10 * x, 0);
    const uint64_t pick = lg::choose_block(fit, sure, 5, 0);
    EXPECT_EQ(pick, 5u);                               // longer blocks amortise the fixed cost
    EXPECT_EQ(lg::choose_block(fit, sure, 7, 7), 7u);  // 5 + 2, capped by the limit
    EXPECT_EQ(lg::choose_block(fit, sure, 5, 15), 3u);
    // A plain step faster than any block: no block.
    fit.record_serial(1);
    fit.record_serial(1);
    EXPECT_EQ(lg::choose_block(fit, sure, 5, 0), 0u);
    // One serial sample is no baseline yet.
    lg::BlockCostModel one = fit;
    one.serial_samples = 1.0;
    EXPECT_GT(lg::choose_block(one, sure, 5, 0), 0u);
}

TEST(AdaptiveBlocks, WindowEvidenceProbesAndEnvironment) {
    lg::SharedBlockModel m;
    m.record_window(7, 6, 2, 100, 0);  // positions 0-2 examined, 2 rejected
    EXPECT_NEAR(m.acceptance.attempt_weight[2], 0.97 * 2.0 + 1, 1e-12);
    EXPECT_NEAR(m.acceptance.accepted_weight[2], 0.97 * 1.2, 1e-12);
    EXPECT_NEAR(m.acceptance.accepted_weight[1], 0.97 * 1.2 + 1, 1e-12);
    EXPECT_EQ(m.acceptance.attempt_weight[3], 2.0);
    lg::SharedBlockModel wide;
    wide.record_window(71, 70, 70, 100, 0);
    EXPECT_NEAR(wide.acceptance.attempt_weight[63], 0.97 * 2.0 + 1, 1e-12);

    lg::Acceptance strong;
    strong.attempt_weight[0] = 40;
    strong.accepted_weight[0] = 30;
    strong.cap_confidence();
    EXPECT_DOUBLE_EQ(strong.attempt_weight[0], 4.0);
    EXPECT_DOUBLE_EQ(strong.accepted_weight[0], 3.0);

    // Fifteen refusals are timed plain steps; the sixteenth drafts a probe of min(limit, 2),
    // the next probe the whole limit.
    auto blocks = *lg::AdaptiveBlocks::for_key("test-probe-model");
    for (int x = 2; x <= 6; ++x)
        blocks.costs.record_window(x, 100 + 10 * x, 0);
    blocks.costs.record_serial(1);
    blocks.costs.record_serial(1);
    blocks.recorded_windows = 1;
    auto run = [&] {
        std::vector<uint64_t> out;
        for (int k = 0; k < 16; ++k)
            out.push_back(blocks.decide_block(6));
        return out;
    };
    const auto first = run();
    EXPECT_EQ(std::count(first.begin(), first.end(), 0u), 15);
    EXPECT_EQ(first.back(), 2u);
    EXPECT_EQ(run().back(), 6u);

    setenv("CORVEL_DFLASH_ADAPTIVE", "0", 1);
    EXPECT_FALSE(lg::AdaptiveBlocks::for_key("x").has_value());
    for (auto v : {"00", "false", "off", ""}) {
        setenv("CORVEL_DFLASH_ADAPTIVE", v, 1);
        EXPECT_TRUE(lg::AdaptiveBlocks::for_split("x").has_value()) << v;
    }
    unsetenv("CORVEL_DFLASH_ADAPTIVE");

    // The registry learns across requests under its key; a new request starts from it.
    lg::record_shared("test-shared", 5, 4, 4, 300, 20);
    auto seeded = *lg::AdaptiveBlocks::for_key("test-shared");
    EXPECT_GT(seeded.costs.samples, 0.0);
    EXPECT_GT(seeded.acceptance.rate(0), 0.6);
}

TEST(SpeculativeStats, VerifyDecisionsMoveTheAdaptiveWindow) {
    using O = frontend::decode_scheduler::VerifyWindowOutcome;
    const struct {
        O outcome;
        uint64_t committed, window;
        bool adaptive;
        uint64_t after;
    } cases[] = {
        {O::FullAccept, 5, 4, true, 5},   {O::FullAccept, 9, 8, true, 8},  // at the largest
        {O::TailReject, 4, 4, true, 5},   {O::FullAccept, 5, 4, false, 4},
        {O::EarlyReject, 0, 1, true, 1},  {O::EarlyReject, 4, 6, true, 5},
        {O::EarlyReject, 6, 6, true, 6},  {O::StopReject, 1, 6, true, 6},
        {O::AcceptedStop, 2, 6, true, 6},
    };
    for (size_t k = 0; k < std::size(cases); ++k) {
        spec::InferenceSpeculativeStats s;
        uint64_t window = cases[k].window;
        s.observe_verify_decision({0, cases[k].committed, cases[k].outcome}, window,
                                  cases[k].adaptive, 8);
        EXPECT_EQ(window, cases[k].after) << k;
        EXPECT_EQ(s.window_max_seen, cases[k].window) << k;
    }
    spec::InferenceSpeculativeStats none;
    json::Object attrs, timings;
    none.insert_attrs(attrs);
    none.insert_response_timings(timings);
    EXPECT_EQ(attrs.size(), 1u);
    EXPECT_EQ(timings.size(), 12u);
}

TEST(AdaptiveBlocks, WindowStatisticsByClass) {
    lg::DFlashDecodeState s;
    EXPECT_EQ(s.record_window(4, 4, false, false, 1, 0, 0), 4u);
    EXPECT_EQ(s.record_window(4, 1, true, false, 1, 0, 0), 1u);
    EXPECT_EQ(s.record_window(4, 2, false, true, 1, 0, 0), 2u);
    EXPECT_EQ(s.stats.windows, 3u);
    EXPECT_EQ(s.stats.proposed, 12u);
    EXPECT_EQ(s.stats.accepted, 7u);
    EXPECT_EQ(s.stats.rejected, 5u);
    EXPECT_EQ(s.stats.full_accept_windows, 1u);
    EXPECT_EQ(s.stats.rejected_windows, 1u);
    EXPECT_EQ(s.stats.accepted_stop_windows, 1u);
    json::Object attrs;
    s.stats.insert_attrs(attrs);
    EXPECT_EQ(attrs.find("rorov_avido.spec.accepted")->as_u64(), 7u);
    json::Object timings;
    s.stats.insert_response_timings(timings);
    EXPECT_DOUBLE_EQ(timings.find("speculative_accept_rate")->as_double(), 7.0 / 12.0);
}

}  // namespace blocks_test

namespace cache_prefill_test {

using namespace local_test;
namespace its = frontend::iteration_scheduler;

TEST(CachePrefill, ChunksUnderTheOperationContext) {
    Backend b(fixture("f32"));
    std::vector<int32_t> tokens;
    for (int k = 0; k < 300; ++k)
        tokens.push_back(static_cast<int32_t>(40 + k % 50));
    auto guard = svc::lock_runtime(*b.backend.runtime);
    auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
    its::CacheRuntimeContext live("7", far, nullptr);
    ASSERT_TRUE(lg::prefill_cache_chunks(*guard, "chunks", tokens, 128, live).has_value());
    EXPECT_EQ(*guard->session_token_count("chunks"), 300u);
    EXPECT_EQ((*guard->session("chunks"))->token_count(), 300u);
    // Chunk size 0 prefills one token at a time; no tokens only checks the context.
    ASSERT_TRUE(lg::prefill_cache_chunks(*guard, "chunks", std::span(tokens).first(3), 0, live));
    EXPECT_EQ(*guard->session_token_count("chunks"), 303u);
    ASSERT_TRUE(lg::prefill_cache_chunks(*guard, "chunks", {}, 0, live));

    // A passed deadline stops the operation and releases the session.
    its::CacheRuntimeContext expired("8", std::chrono::steady_clock::now(), nullptr);
    auto late = lg::prefill_cache_chunks(*guard, "chunks", tokens, 128, expired);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().status, 504);
    EXPECT_EQ(late.error().message, "cache runtime operation 8 exceeded its deadline");
    EXPECT_FALSE(guard->has_session("chunks"));
    // Cancellation likewise, with 499.
    svc::CancellationToken token;
    token.cancel();
    its::CacheRuntimeContext cancelled("9", far, &token);
    auto gone = lg::ensure_cache_operation_active(*guard, "other", cancelled);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().status, 499);
}

TEST(CachePrefill, CheckpointTokensDeadlineAndCapacityAttributes) {
    const std::vector<int32_t> prompt{1, 2, 3, 4, 5};
    EXPECT_EQ(*lg::post_decode_checkpoint_tokens(prompt, std::vector<int32_t>{6, 7, 8}),
              (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(*lg::post_decode_checkpoint_tokens(prompt, std::vector<int32_t>{6}), prompt);
    EXPECT_FALSE(lg::post_decode_checkpoint_tokens(prompt, {}).has_value());

    using namespace std::chrono;
    const auto now = steady_clock::now();
    EXPECT_EQ(lg::cache_operation_deadline(seconds(10), 100, now), now + seconds(70));
    EXPECT_EQ(lg::cache_operation_deadline(seconds(10), 64 * 100, now), now + seconds(110));
    EXPECT_EQ(lg::cache_operation_deadline(seconds(0), 1'000'000, now), now + seconds(1800));
    EXPECT_EQ(lg::cache_operation_deadline(steady_clock::duration::max(), 1, now),
              now + seconds(1800));

    lg::ResidentCapacityDecision d;
    d.evicted_entries = 2;
    json::Object a;
    lg::insert_resident_capacity_attrs(a, d);
    EXPECT_EQ(a.size(), 17u);
    EXPECT_EQ(a.find("corvel.kv.capacity_status")->as_string(), "disabled");
    d.enabled = d.known = true;
    lg::insert_resident_capacity_attrs(a, d);
    EXPECT_EQ(a.find("corvel.kv.capacity_status")->as_string(), "evicted");
    d.admitted = false;
    d.admission_deficit_tokens = 12;
    lg::insert_resident_capacity_attrs(a, d);
    EXPECT_EQ(a.find("corvel.kv.capacity_status")->as_string(), "rejected");
    const auto error = lg::resident_capacity_rejected(d);
    EXPECT_EQ(error.status, 429);
    EXPECT_EQ(error.message,
              "resident KV capacity admission rejected request: 12 token deficit (capacity=0, "
              "active=0, pinned=0, request=0, minimum_free=0)");
}

}  // namespace cache_prefill_test
