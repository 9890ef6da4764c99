#include "runtime_test_support.hpp"

#include <corvel_runtime/model.hpp>
#include <corvel_runtime/session.hpp>

#include <support/json.hpp>

namespace {

using namespace corvel_runtime;
using activation::ActivationDesc;
using corvel_runtime_test::fixture;
using native::StageModel;
using session::StageSession;

const char* kPrompt =
    "<|im_start|>user\nWrite the answer in the text.<|im_end|>\n<|im_start|>assistant\n";

const support::json::Value& fixtures() {
    static const support::json::Value v =
        *support::json::parse(support::testing::read_file(fixture("fixtures.json")));
    return v;
}
std::string key_path(std::string_view key) {
    return std::string(fixtures().as_object().find(key)->as_string());
}
std::string format_path(std::string_view format) {
    return std::string(
        fixtures().as_object().find("formats")->as_object().find(format)->as_string());
}
uint64_t n_embd() {
    return fixtures().as_object().find("n_embd")->as_u64();
}

config::RuntimeConfig cfg(uint32_t start = 0, uint32_t end = 4, uint32_t batch = 64) {
    config::RuntimeConfig c;
    c.layer_start = start;
    c.layer_end = end;
    c.ctx_size = 256;
    c.lane_count = 1;
    c.n_batch = batch;
    c.n_ubatch = batch;
    return c;
}

StageModel open(const std::string& path, const config::RuntimeConfig& c = cfg()) {
    auto m = StageModel::open_path_with_optional_event_queue(path, c);
    EXPECT_TRUE(m.has_value()) << m.error().alternate();
    return std::move(*m);
}

StageSession session_of(const StageModel& m) {
    auto s = m.create_session();
    EXPECT_TRUE(s.has_value()) << s.error().alternate();
    return std::move(*s);
}

// Greedy tokens after the prompt.
std::vector<int32_t> greedy(const StageModel& m, const std::vector<int32_t>& prompt, size_t n) {
    auto s = session_of(m);
    EXPECT_TRUE(s.prefill_chunked(prompt).has_value());
    std::vector<int32_t> out{s.sample_current(nullptr).value()};
    while (out.size() < n)
        out.push_back(s.decode_step(out.back()).value());
    return out;
}

class StageSessionTest : public ::testing::Test {
  protected:
    void SetUp() override { corvel_runtime_test::load_standin(); }
};

TEST_F(StageSessionTest, ScriptedModelWritesItsTextAndCountsTokens) {
    auto m = open(key_path("scripted"));
    const auto prompt = m.tokenize(kPrompt, false).value();
    auto s = session_of(m);
    ASSERT_TRUE(s.prefill_chunked(prompt).has_value());
    EXPECT_EQ(s.token_count(), prompt.size());
    std::vector<int32_t> out{s.sample_current(nullptr).value()};
    while (!m.token_is_eog(out.back()).value() && out.size() < 40)
        out.push_back(s.decode_step(out.back()).value());
    ASSERT_TRUE(m.token_is_eog(out.back()).value());
    out.pop_back();
    EXPECT_EQ(m.detokenize_bytes(out).value(), key_path("script_text"));
    EXPECT_EQ(s.token_count(), prompt.size() + out.size());
    EXPECT_EQ(s.native_position().value(), s.token_count());
    EXPECT_GE(s.native_sequence_id().value(), 0);
}

TEST_F(StageSessionTest, ChunkedPrefillFollowsTheBatchSize) {
    auto m = open(format_path("f32"), cfg(0, 4, 4));
    const auto prompt = m.tokenize(kPrompt, false).value();
    auto whole = open(format_path("f32"));
    EXPECT_EQ(greedy(m, prompt, 5), greedy(whole, prompt, 5));
    auto s = session_of(m);
    EXPECT_EQ(s.batch_size().value(), 4u);
    ASSERT_TRUE(s.prefill_chunked(std::span(prompt).first(10)).has_value());
    EXPECT_EQ(s.token_count(), 10u);
    ASSERT_TRUE(s.prefill_chunked({}).has_value());
    EXPECT_EQ(s.token_count(), 10u);
}

TEST_F(StageSessionTest, SampledCallsRefuseBadSamplingBeforeTheRuntime) {
    auto m = open(format_path("f32"));
    auto s = session_of(m);
    const auto prompt = m.tokenize(kPrompt, false).value();
    ASSERT_TRUE(s.prefill_chunk(prompt).has_value());
    types::SamplingConfig bad;
    bad.samplers = {"nope"};
    EXPECT_EQ(s.decode_step_sampled(5, &bad).error().display(),
              "sampling sampler order contains \"nope\"");
    EXPECT_EQ(s.token_count(), prompt.size());
    types::SamplingConfig seeded;
    seeded.enabled = true;
    seeded.seed = 42;
    seeded.temperature = 0.8f;
    auto a = s.sample_current(&seeded).value();
    EXPECT_EQ(s.sample_current(&seeded).value(), a);
}

TEST_F(StageSessionTest, SplitStagesPassFramesAndMatchTheWholeModel) {
    auto whole = open(format_path("q8_0"));
    const auto prompt = whole.tokenize(kPrompt, false).value();
    const auto reference = greedy(whole, prompt, 5);
    auto a = open(format_path("q8_0"), cfg(0, 1));
    auto b = open(format_path("q8_0"), cfg(1, 3));
    auto c = open(format_path("q8_0"), cfg(3, 4));
    auto sa = session_of(a), sb = session_of(b), sc = session_of(c);
    std::vector<int32_t> out;
    std::vector<int32_t> toks = prompt;
    bool first = true;
    while (out.size() < reference.size()) {
        // The first stage gets capacity 0 and must go through the grow-and-repeat path.
        auto f1 = sa.prefill_chunk_frame_with_positions(toks, {}, nullptr, first ? 0 : 1 << 16);
        ASSERT_TRUE(f1.has_value()) << f1.error().alternate();
        EXPECT_EQ(f1->payload.size(), toks.size() * n_embd() * 4);
        EXPECT_EQ(f1->desc.layer_end, 1);
        auto f2 = sb.prefill_chunk_frame_with_positions(toks, {}, &*f1, f1->payload.size());
        ASSERT_TRUE(f2.has_value()) << f2.error().alternate();
        auto r = sc.prefill_chunk_frame_sampled_with_positions(toks, {}, nullptr, &*f2, 0);
        ASSERT_TRUE(r.has_value()) << r.error().alternate();
        out.push_back(r->first);
        toks = {r->first};
        first = false;
    }
    EXPECT_EQ(out, reference);
    EXPECT_EQ(sc.token_count(), prompt.size() + reference.size() - 1);

    auto f = sa.prefill_chunk_frame_with_positions({&out[0], 1}, {}, nullptr, 1 << 16).value();
    f.payload.pop_back();
    const auto before = sb.token_count();
    auto bad = sb.prefill_chunk_frame_with_positions({&out[0], 1}, {}, &f, 1 << 16);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().display(), "activation payload length " + std::to_string(f.payload.size())
                                         + " does not match descriptor payload_bytes "
                                         + std::to_string(f.desc.payload_bytes));
    EXPECT_EQ(sb.token_count(), before);
}

TEST_F(StageSessionTest, VerifyKeepsAcceptedTokensAndCountsAllSubmitted) {
    auto m = open(format_path("f32"));
    const auto prompt = m.tokenize(kPrompt, false).value();
    const auto g = greedy(m, prompt, 6);
    const int32_t wrong = g[2] == 9 ? 10 : 9;
    struct Case {
        std::vector<int32_t> draft;
        size_t accepted;
    } cases[] = {{{g[1], g[2], g[3]}, 4}, {{g[1], wrong, g[3], g[4]}, 2}, {{wrong}, 1}};
    for (const auto& c : cases) {
        auto s = session_of(m);
        ASSERT_TRUE(s.prefill_chunk(prompt).has_value());
        std::vector<int32_t> window{g[0]};
        window.insert(window.end(), c.draft.begin(), c.draft.end());
        auto v = s.verify_tokens_sampled(window, nullptr);
        ASSERT_TRUE(v.has_value()) << v.error().alternate();
        ASSERT_EQ(v->size(), c.accepted);
        for (size_t k = 0; k < c.accepted; ++k)
            EXPECT_EQ((*v)[k], g[k + 1]);
        EXPECT_EQ(s.token_count(), prompt.size() + window.size());
        ASSERT_TRUE(s.trim_session(prompt.size() + c.accepted).has_value());
        EXPECT_EQ(s.token_count(), prompt.size() + c.accepted);
        EXPECT_EQ(s.decode_step(v->back()).value(), g[c.accepted + 1]);
        if (c.accepted < window.size()) {
            const auto counts = s.verify_rollback_counts().value();
            EXPECT_GE(counts.first, 1u);
        }
    }
    auto s = session_of(m);
    EXPECT_TRUE(s.verify_tokens_sampled({}, nullptr).value().empty());
    EXPECT_EQ(s.token_count(), 0u);
}

TEST_F(StageSessionTest, PositionsResetAndLimits) {
    auto m = open(format_path("f32"));
    const auto prompt = m.tokenize(kPrompt, false).value();
    auto s = session_of(m);
    ASSERT_TRUE(s.prefill_chunk(prompt).has_value());
    EXPECT_EQ(s.set_position(2147483648ull).error().display(), "session position exceeds i32");
    EXPECT_EQ(s.token_count(), prompt.size());
    ASSERT_TRUE(s.set_position(3).has_value());
    EXPECT_EQ(s.token_count(), 3u);
    EXPECT_EQ(s.native_position().value(), 3u);
    auto beyond = s.set_position(prompt.size() + 50);
    ASSERT_FALSE(beyond.has_value());
    EXPECT_EQ(s.token_count(), 3u);
    ASSERT_TRUE(s.reset().has_value());
    EXPECT_EQ(s.token_count(), 0u);
    EXPECT_EQ(s.native_position().value(), 0u);
    EXPECT_EQ(s.embed(prompt, 0).error().display(),
              "embedding dimensions must be greater than zero");
    EXPECT_EQ(s.rerank(std::string("a\0b", 3), "d").error().display(),
              "rerank query contains an interior NUL byte");
    EXPECT_EQ(s.configure_chat_sampling(std::string("{\0}", 3), 0, nullptr).error().display(),
              "chat sampling metadata contains an interior NUL byte");
}

TEST_F(StageSessionTest, LogprobsWhenRequestedAndNoneOtherwise) {
    auto m = open(format_path("f32"));
    const auto prompt = m.tokenize(kPrompt, false).value();
    auto s = session_of(m);
    ASSERT_TRUE(s.prefill_chunk(prompt).has_value());
    EXPECT_TRUE(s.take_token_logprobs().value().empty());
    types::SamplingConfig with;
    with.top_logprobs = 3;
    const auto tok = s.sample_current(&with).value();
    auto lp = s.take_token_logprobs();
    ASSERT_TRUE(lp.has_value()) << lp.error().display();
    ASSERT_EQ(lp->size(), 1u);
    EXPECT_EQ((*lp)[0].token, tok);
    EXPECT_LE((*lp)[0].logprob, 0.0f);
    EXPECT_EQ((*lp)[0].top_logprobs.size(), 3u);
    EXPECT_TRUE(s.take_token_logprobs().value().empty());
}

TEST_F(StageSessionTest, EmbeddingsSetTheTokenCount) {
    auto m = open(key_path("embedding"));
    const auto ids = m.tokenize("some text to embed", true).value();
    auto s = session_of(m);
    auto small = s.embed(ids, 8);
    ASSERT_FALSE(small.has_value());
    auto e = s.embed(ids, n_embd());
    ASSERT_TRUE(e.has_value()) << e.error().alternate();
    EXPECT_EQ(e->size(), n_embd());
    EXPECT_EQ(s.token_count(), ids.size());
}

TEST(NativeMtpDraft, RecordConversion) {
    struct Case {
        int32_t reported;
        uint8_t flag;
        int32_t count;
        std::optional<size_t> tokens;
    } cases[] = {{1, 1, 3, 3},
                 {1, 1, 12, 8},
                 {1, 1, 0, std::nullopt},
                 {0, 1, 3, std::nullopt},
                 {2, 1, 3, std::nullopt},
                 {1, 0, 3, std::nullopt}};
    for (const auto& c : cases) {
        corvel_native_mtp_draft raw{};
        raw.reported = c.reported;
        raw.has_draft = c.flag;
        raw.count = c.count;
        for (int i = 0; i < 8; ++i)
            raw.tokens[i] = 100 + i;
        raw.draft_metric = -7;
        const auto d = native_mtp::draft_from_raw(raw);
        ASSERT_EQ(d.has_value(), c.tokens.has_value());
        if (d) {
            EXPECT_EQ(d->tokens.size(), *c.tokens);
            EXPECT_EQ(d->tokens.front(), 100);
            EXPECT_EQ(d->draft_metric, -7);
        }
    }
}

}  // namespace

namespace {

TEST_F(StageSessionTest, SignalsCellsAndUnsupportedFamilies) {
    auto m = open(format_path("f32"));
    const auto prompt = m.tokenize(kPrompt, false).value();
    auto s = session_of(m);
    EXPECT_FALSE(s.last_token_signal().has_value());  // nothing sampled yet
    ASSERT_TRUE(s.prefill_chunk(prompt).has_value());
    EXPECT_EQ(s.memory_used_cells().value(), prompt.size());
    auto first = s.sample_current(nullptr).value();
    auto next = s.decode_step(first).value();
    const auto signal = s.last_token_signal();
    ASSERT_TRUE(signal.has_value()) << signal.error().display();
    EXPECT_EQ(signal->token, next);
    const auto window = s.signal_window(4);
    ASSERT_TRUE(window.has_value()) << window.error().display();
    EXPECT_EQ(window->window, 4u);
    EXPECT_TRUE(s.retire_verify_checkpoint({&next, 1}).has_value());
    const auto counts = s.verify_rollback_counts().value();
    EXPECT_EQ(counts.first, 0u);

    const auto before = s.token_count();
    auto rerank = s.rerank("q", "d");
    ASSERT_FALSE(rerank.has_value());
    EXPECT_EQ(rerank.error().native()->status, CORVEL_UNSUPPORTED);
    EXPECT_FALSE(s.encode_prompt(prompt).has_value());
    EXPECT_EQ(s.token_count(), before);

    // Without native drafts the multi-token step still decodes one token.
    auto mtp = s.decode_step_sampled_mtp(next, nullptr, 20);
    ASSERT_TRUE(mtp.has_value()) << mtp.error().alternate();
    EXPECT_FALSE(mtp->second.has_value());
    EXPECT_EQ(s.token_count(), before + 1);
}

TEST_F(StageSessionTest, FirstStageCopiesItsOutputFrame) {
    auto a = open(format_path("f32"), cfg(0, 2));
    auto s = session_of(a);
    const std::vector<int32_t> toks{5, 6, 7};
    auto frame = s.prefill_chunk_frame_with_positions(toks, {}, nullptr, 0);
    ASSERT_TRUE(frame.has_value()) << frame.error().alternate();
    auto copy = s.copy_output_activation_frame_raw(2, 0);
    ASSERT_TRUE(copy.has_value()) << copy.error().alternate();
    EXPECT_EQ(copy->payload.size(), 2 * n_embd() * 4);
    const auto desc = ActivationDesc::from_raw(copy->desc);
    EXPECT_EQ(desc.token_count, 2u);
    // The copy holds the last two token rows of the frame just produced.
    EXPECT_TRUE(
        std::equal(copy->payload.begin(), copy->payload.end(),
                   frame->payload.end() - static_cast<std::ptrdiff_t>(copy->payload.size())));
    EXPECT_EQ(s.token_count(), 3u);
}

}  // namespace
