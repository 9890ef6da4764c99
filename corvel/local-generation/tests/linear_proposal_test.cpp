// The linear proposal query's screening of what a source returns, the decision id and the
// configuration checks, and the receipts of local executions on the fixture model.
#include "test_support.hpp"

#include <corvel_serving/frontend/linear_proposal.hpp>

#include <thread>

namespace {

using namespace local_test;
namespace lp = frontend::linear_proposal;
using lg::InferenceError;

class FixedSource : public lp::LinearProposalIngress {
  public:
    std::optional<std::vector<int32_t>> tokens;
    std::chrono::milliseconds delay{0};
    bool fail_discard = false;
    std::vector<lp::LinearProposalDiscardReason> discards;
    uint64_t asked = 0, seen_max = 0;

    std::expected<lp::LinearProposalSourceResponse, InferenceError> propose(
        const lp::LinearProposalRequest& r) override {
        ++asked;
        seen_max = r.max_tokens;
        std::this_thread::sleep_for(delay);
        lp::LinearProposalSourceResponse out;
        out.telemetry =
            lp::LinearProposalSourceTelemetry{1, 2, lp::LinearProposalSourceOutcome::Ready};
        if (tokens)
            out.proposal = lp::LinearProposal{*lp::OpaqueProposalDecisionId::create("id"), *tokens};
        return out;
    }
    std::expected<void, InferenceError> report(const lp::LinearProposalReceipt&) override {
        return {};
    }
    uint64_t report_delivery_failures() override { return 0; }
    std::expected<void, InferenceError> discard(const lp::OpaqueProposalDecisionId&,
                                                lp::LinearProposalDiscardReason reason) override {
        discards.push_back(reason);
        if (fail_discard) return std::unexpected(InferenceError::invalid_value("discard broke"));
        return {};
    }
};

lp::LinearProposalQuery query(uint64_t budget = 100, uint64_t cap = 8) {
    lp::LinearProposalQuery q;
    q.prompt_tokens = 10;
    q.generated_tokens = 2;
    q.position = 12;
    q.remaining_budget = budget;
    q.proposal_cap = cap;
    return q;
}

TEST(LinearProposals, QueryScreensWhatTheSourceReturns) {
    using R = lp::LinearProposalDiscardReason;
    const uint64_t vocab = 100;
    const struct {
        const char* name;
        std::optional<std::vector<int32_t>> tokens;
        uint64_t budget;
        int outcome;  // index of the variant
        std::vector<R> discards;
    } cases[] = {
        {"budget 1: not asked", std::vector<int32_t>{1}, 1, 0, {}},
        {"nothing offered", std::nullopt, 100, 1, {}},
        {"exactly the cap", std::vector<int32_t>(8, 5), 100, 3, {}},
        {"one over the cap", std::vector<int32_t>(9, 5), 100, 1, {R::InvalidLength}},
        {"empty", std::vector<int32_t>{}, 100, 1, {R::InvalidLength}},
        {"negative id", std::vector<int32_t>{5, -1}, 100, 1, {R::InvalidToken}},
        {"outside the vocabulary", std::vector<int32_t>{5, 100}, 100, 1, {R::InvalidToken}},
    };
    for (const auto& c : cases) {
        auto source = std::make_shared<FixedSource>();
        source->tokens = c.tokens;
        auto config =
            *lp::LinearProposalIngressConfig::create(source, std::chrono::seconds(5), 4096);
        auto out = lp::query_linear_proposal(config, query(c.budget), vocab);
        ASSERT_TRUE(out.has_value()) << c.name;
        EXPECT_EQ(static_cast<int>(out->index()), c.outcome) << c.name;
        EXPECT_EQ(source->discards, c.discards) << c.name;
        EXPECT_EQ(source->asked, c.outcome == 0 ? 0u : 1u) << c.name;
    }
    // The request's cap is the smallest of the caller's, the budget less one and the config's.
    auto source = std::make_shared<FixedSource>();
    auto config = *lp::LinearProposalIngressConfig::create(source, std::chrono::seconds(5), 4096);
    (void)lp::query_linear_proposal(config, query(100, 8), vocab);
    EXPECT_EQ(source->seen_max, 8u);
    (void)lp::query_linear_proposal(config, query(5, 8), vocab);
    EXPECT_EQ(source->seen_max, 4u);
    // A query off the decode boundary never reaches the source.
    auto off = query();
    off.position = 11;
    EXPECT_EQ(lp::query_linear_proposal(config, off, vocab).error().message,
              "linear proposal query does not match the authoritative prompt/decode boundary");
    // A late offer is discarded; a failing discard fails the query.
    auto slow = std::make_shared<FixedSource>();
    slow->tokens = std::vector<int32_t>{1, 2};
    slow->delay = std::chrono::milliseconds(20);
    auto tight = *lp::LinearProposalIngressConfig::create(slow, std::chrono::milliseconds(1), 4096);
    auto late = lp::query_linear_proposal(tight, query(), vocab);
    ASSERT_TRUE(late.has_value());
    EXPECT_TRUE(std::holds_alternative<lp::Late>(*late));
    EXPECT_EQ(slow->discards, (std::vector<R>{R::DeadlineExceeded}));
    slow->fail_discard = true;
    EXPECT_EQ(lp::query_linear_proposal(tight, query(), vocab).error().message, "discard broke");

    EXPECT_EQ(lp::LinearProposalIngressConfig::create(source, {}, 1).error(),
              "linear proposal deadline must be greater than zero");
    EXPECT_EQ(lp::LinearProposalIngressConfig::create(source, std::chrono::seconds(1), 0).error(),
              "linear proposal maximum token count must be greater than zero");
    EXPECT_TRUE(lp::OpaqueProposalDecisionId::create(std::string(64, 'x')).has_value());
    EXPECT_EQ(lp::OpaqueProposalDecisionId::create(std::string(65, 'x')).error(),
              "linear proposal decision ID has 65 bytes; maximum is 64");
    EXPECT_EQ(lp::OpaqueProposalDecisionId::create("").error(),
              "linear proposal decision ID must not be empty");
}

TEST(LinearProposals, ReceiptsOfLocalExecutions) {
    Backend b(fixture("f32"));
    const auto prompt = b.tokenize("The quick brown fox jumps over");
    // The model's own greedy continuation, to propose right and wrong tokens from.
    std::vector<int32_t> truth;
    auto run = [&](const std::string& key) {
        return b.backend.scheduler->execute_runtime(
            "test-prefill",
            [&](svc::RuntimeState& state) -> std::expected<int32_t, InferenceError> {
                auto s = *state.session(key);
                EXPECT_TRUE(s->prefill_chunked(std::span(prompt).first(prompt.size() - 1)));
                state.add_session_tokens(key, prompt.size() - 1);
                return 0;
            });
    };
    {
        ASSERT_TRUE(run("truth"));
        auto guard = svc::lock_runtime(*b.backend.runtime);
        auto s = *guard->session("truth");
        int32_t t = prompt.back();
        for (int k = 0; k < 6; ++k) {
            t = *s->decode_step(t);
            truth.push_back(t);
        }
    }
    struct Case {
        const char* name;
        std::vector<int32_t> proposal;
        size_t stop_after;  // the sink stops on this committed token (0: never)
        lp::LinearProposalDisposition disposition;
        size_t committed, trimmed;
    };
    std::vector<int32_t> wrong_first = {truth[0] + 1, truth[1], truth[2]};
    const Case cases[] = {
        {"full accept",
         {truth[0], truth[1], truth[2]},
         0,
         lp::LinearProposalDisposition::FullAccept,
         4,
         0},
        {"first mismatch", wrong_first, 0, lp::LinearProposalDisposition::FirstMismatch, 1, 3},
        {"sink stops",
         {truth[0], truth[1], truth[2]},
         2,
         lp::LinearProposalDisposition::Stopped,
         2,
         2},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string key = "exec-" + std::to_string(n++);
        ASSERT_TRUE(run(key));
        lp::LocalLinearProposalContext ctx;
        ctx.session_key = key;
        ctx.max_tokens = 100;
        ctx.current_token = prompt.back();
        ctx.base_position = prompt.size() - 1;
        ctx.prompt_tokens = prompt.size();
        size_t delivered = 0;
        auto exec = lp::execute_local_linear_proposal(
            b.backend, ctx, c.proposal,
            [&](int32_t) -> std::expected<lp::TokenControl, InferenceError> {
                return ++delivered == c.stop_after ? lp::TokenControl::Stop
                                                   : lp::TokenControl::Continue;
            });
        ASSERT_TRUE(exec.has_value() && exec->has_value()) << c.name;
        lp::QueriedLinearProposal queried{{*lp::OpaqueProposalDecisionId::create("x"), c.proposal},
                                          7,
                                          std::nullopt,
                                          std::chrono::steady_clock::now()};
        auto r = lp::linear_proposal_receipt(queried, ctx, {1, 2}, **exec);
        ASSERT_TRUE(r.has_value()) << c.name;
        EXPECT_EQ(r->disposition, c.disposition) << c.name;
        EXPECT_EQ(r->committed.size(), c.committed) << c.name;
        EXPECT_EQ(r->trimmed_rows, c.trimmed) << c.name;
        EXPECT_EQ(r->committed,
                  std::vector<int32_t>(truth.begin(),
                                       truth.begin() + static_cast<ptrdiff_t>(c.committed)))
            << c.name;
        EXPECT_EQ(*svc::lock_runtime(*b.backend.runtime)->session_token_count(key),
                  ctx.base_position + c.committed)
            << c.name;
        json::Object a;
        r->insert_telemetry_attrs(a);
        EXPECT_EQ(a.size(), 17u);
    }
    // A session elsewhere than the proposal expects: no result, runtime untouched.
    ASSERT_TRUE(run("moved"));
    lp::LocalLinearProposalContext ctx;
    ctx.session_key = "moved";
    ctx.max_tokens = 100;
    ctx.base_position = prompt.size();
    auto none = lp::execute_local_linear_proposal(
        b.backend, ctx, {truth[0]}, [](int32_t) -> std::expected<lp::TokenControl, InferenceError> {
            return lp::TokenControl::Continue;
        });
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    ctx.session_key = "never-opened";
    EXPECT_EQ(lp::execute_local_linear_proposal(
                  b.backend, ctx, {1},
                  [](int32_t) -> std::expected<lp::TokenControl, InferenceError> {
                      return lp::TokenControl::Continue;
                  })
                  .error()
                  .message,
              "linear proposal session is not active");

    // A failed execution is discarded with "execution failed", the execution's error kept.
    FixedSource source;
    source.fail_discard = true;
    auto failed = lp::execute_linear_proposal_with_terminal_discard(
        source, *lp::OpaqueProposalDecisionId::create("y"),
        []() -> std::expected<int, InferenceError> {
            return std::unexpected(InferenceError::invalid_value("boom"));
        });
    EXPECT_EQ(failed.error().message, "boom");
    EXPECT_EQ(source.discards, (std::vector<lp::LinearProposalDiscardReason>{
                                   lp::LinearProposalDiscardReason::ExecutionFailed}));
}

}  // namespace
