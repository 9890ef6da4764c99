// The local decode loop on the fixture models: every speculative path gives exactly the tokens
// of plain greedy decoding, on a continuation that repeats (proposals accepted) and on one that
// does not (proposals rejected); the entry's receipts, cancellation and teardown; the runtime's
// answers for the draft families it does not have; the loop installed behind the text
// generation flow.
#include "test_support.hpp"

#include <corvel_serving/frontend/generation_flow/text_generation.hpp>

namespace {

using namespace local_test;
namespace lp = frontend::linear_proposal;
namespace dr = frontend::generation::draft_runner;
using lg::InferenceError;

std::string model_path(std::string_view key) {
    return std::string(fixtures()[key].as_string());
}

spec::SpeculativeDecodeConfig ngram_settings(spec::NgramProposerKind kind) {
    spec::SpeculativeDecodeConfig c;
    c.effective_strategy = kind == spec::NgramProposerKind::Cache ? "ngram-cache" : "ngram-suffix";
    c.ngram_proposer = kind == spec::NgramProposerKind::Cache
                           ? spec::NgramProposerSettings{kind, 2, 4, 6}
                           : spec::NgramProposerSettings{kind, 3, 16, 6};
    return c;
}

spec::SpeculativeDecodeConfig draft_settings() {
    spec::SpeculativeDecodeConfig c;
    c.effective_strategy = "draft";
    c.verify_window.max_tokens = 5;
    return c;
}

// Proposes the next tokens of a known continuation (all accepted), or of a wrong one.
class ScriptedIngress : public lp::LinearProposalIngress {
  public:
    ScriptedIngress(std::vector<int32_t> prompt, std::vector<int32_t> continuation, bool wrong)
        : prompt_(std::move(prompt)), continuation_(std::move(continuation)), wrong_(wrong) {}
    std::expected<lp::LinearProposalSourceResponse, InferenceError> propose(
        const lp::LinearProposalRequest& r) override {
        EXPECT_EQ(r.prompt_tokens, prompt_.size());
        EXPECT_EQ(r.position, prompt_.size() + r.generated_tokens);
        seen_ += r.pending_tokens->size();
        EXPECT_EQ(seen_, r.generated_tokens);  // every committed token is shown once
        std::vector<int32_t> tokens;
        for (uint64_t k = r.generated_tokens;
             k < continuation_.size() && tokens.size() < std::min<uint64_t>(3, r.max_tokens); ++k)
            tokens.push_back(wrong_ ? continuation_[k] + 1 : continuation_[k]);
        lp::LinearProposalSourceResponse response;
        if (!tokens.empty())
            response.proposal = lp::LinearProposal{
                *lp::OpaqueProposalDecisionId::create("d" + std::to_string(++asked)), tokens};
        return response;
    }
    std::expected<void, InferenceError> report(const lp::LinearProposalReceipt& r) override {
        reported += 1;
        accepted += r.accepted;
        EXPECT_EQ(r.committed.size(), r.canonical_predictions);
        return {};
    }
    uint64_t report_delivery_failures() override { return 0; }
    std::expected<void, InferenceError> discard(const lp::OpaqueProposalDecisionId&,
                                                lp::LinearProposalDiscardReason) override {
        ++discarded;
        return {};
    }
    uint64_t asked = 0, reported = 0, accepted = 0, discarded = 0;

  private:
    std::vector<int32_t> prompt_, continuation_;
    bool wrong_;
    uint64_t seen_ = 0;
};

struct Case {
    const char* name;
    std::string target;
    std::vector<int32_t> prompt;
    bool repeats;       // proposals are expected to be accepted
    std::string draft;  // draft model for the draft case
};

std::vector<Case> cases() {
    Backend cycle(model_path("cycle"));
    Backend tiny(fixture("f32"));
    return {
        {"repeating", model_path("cycle"), cycle.tokenize(" Hello from"), true,
         model_path("cycle_draft")},
        // The prompt repeats itself, the model does not: proposals from its history and from
        // an unrelated draft model are turned down.
        {"diverging", fixture("f32"),
         tiny.tokenize("The quick brown fox jumps. The quick brown fox jumps."), false,
         model_path("scripted")},
    };
}

TEST(LocalGeneration, EverySpeculativePathGivesThePlainGreedyTokens) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        Backend b(c.target);
        auto plain_engine = lg::LocalGenerationEngine::create({});
        ASSERT_TRUE(plain_engine.has_value());
        auto plain = generate(b, **plain_engine, c.prompt, 48, {});
        ASSERT_TRUE(plain.has_value()) << plain.error().message;
        ASSERT_EQ(plain->tokens.size(), 48u);
        EXPECT_FALSE(plain->outcome.speculation.has_value());

        struct Path {
            std::string name;
            lg::LocalGenerationOptions options;
            spec::SpeculativeDecodeConfig settings;
            std::shared_ptr<ScriptedIngress> ingress;
        };
        std::vector<Path> paths;
        for (auto kind : {spec::NgramProposerKind::Suffix, spec::NgramProposerKind::Cache}) {
            lg::LocalGenerationOptions o;
            o.speculative = ngram_settings(kind);
            paths.push_back({std::string("ngram-") + std::string(spec::ngram_proposer_label(kind)),
                             o, o.speculative, nullptr});
        }
        {
            lg::LocalGenerationOptions o;
            o.speculative = draft_settings();
            auto runner = frontend::generation::draft_runner::DraftRunner::open(
                c.draft, runtime_config(), b.vocab());
            ASSERT_TRUE(runner.has_value()) << runner.error().message;
            o.draft_runner = *runner;
            paths.push_back({"draft-model", o, o.speculative, nullptr});
        }
        {
            lg::LocalGenerationOptions o;
            o.speculative.effective_strategy = "linear";
            auto ingress = std::make_shared<ScriptedIngress>(c.prompt, plain->tokens, !c.repeats);
            o.linear_proposals =
                *lp::LinearProposalIngressConfig::create(ingress, std::chrono::seconds(5), 4096);
            paths.push_back({"linear", o, o.speculative, ingress});
        }
        for (auto& p : paths) {
            SCOPED_TRACE(p.name);
            auto engine = lg::LocalGenerationEngine::create(p.options);
            ASSERT_TRUE(engine.has_value()) << engine.error().message;
            auto out = generate(b, **engine, c.prompt, 48, p.settings);
            ASSERT_TRUE(out.has_value()) << out.error().message;
            EXPECT_EQ(out->tokens, plain->tokens);
            if (p.ingress) {
                EXPECT_GT(p.ingress->reported, 0u);
                if (c.repeats)
                    EXPECT_GT(p.ingress->accepted, 0u);
                else
                    EXPECT_EQ(p.ingress->accepted, 0u);
                continue;
            }
            ASSERT_TRUE(out->outcome.speculation.has_value());
            const auto& s = *out->outcome.speculation;
            EXPECT_GT(s.windows, 0u);
            if (c.repeats) {
                // Nearly every drafted token is the target's own: far fewer passes than tokens.
                EXPECT_GT(s.accepted_tokens * 10, s.proposed_tokens * 8);
                EXPECT_LT(s.windows, 24u);
            } else {
                EXPECT_LT(s.accepted_tokens, s.proposed_tokens);
                EXPECT_GT(s.timings.find("speculative_rejected_n")->as_u64(), 0u);
            }
        }
        // The runtime's heads never draft here: native MTP decodes plainly, same tokens.
        spec::SpeculativeDecodeConfig mtp;
        mtp.effective_strategy = "native-mtp";
        mtp.native_mtp.enabled = true;
        mtp.native_mtp.max_draft_tokens = 3;
        auto mtp_engine = lg::LocalGenerationEngine::create({mtp, nullptr, std::nullopt});
        ASSERT_TRUE(mtp_engine.has_value());
        auto out = generate(b, **mtp_engine, c.prompt, 48, mtp, true);
        ASSERT_TRUE(out.has_value()) << out.error().message;
        EXPECT_EQ(out->tokens, plain->tokens);
        ASSERT_TRUE(out->outcome.native_mtp.has_value());
        EXPECT_EQ(out->outcome.native_mtp->drafted, 0u);
    }
}

TEST(LocalGeneration, SpeculationRespectsTheLimitAndEndOfGeneration) {
    Backend b(model_path("scripted"));
    const int32_t trigger = static_cast<int32_t>(fixtures()["script_trigger"].as_u64());
    std::vector<int32_t> prompt = b.tokenize("User: hi");
    prompt.push_back(trigger);
    auto plain = generate(b, **lg::LocalGenerationEngine::create({}), prompt, 64, {});
    ASSERT_TRUE(plain.has_value());
    ASSERT_TRUE(b.is_eog(plain->tokens.back()));  // the script ends with end-of-generation
    lg::LocalGenerationOptions o;
    o.speculative = draft_settings();
    o.draft_runner = *frontend::generation::draft_runner::DraftRunner::open(
        model_path("scripted"), runtime_config(), b.vocab());
    auto engine = *lg::LocalGenerationEngine::create(o);
    for (uint32_t limit : {1u, 2u, 3u, 7u, 64u}) {
        auto out = generate(b, *engine, prompt, limit, o.speculative);
        ASSERT_TRUE(out.has_value()) << out.error().message;
        std::vector<int32_t> expected(
            plain->tokens.begin(),
            plain->tokens.begin() + std::min<size_t>(limit, plain->tokens.size()));
        EXPECT_EQ(out->tokens, expected) << "limit " << limit;
    }
    EXPECT_EQ(o.draft_runner->open_sessions(), 0u);  // every request's draft session ended
}

TEST(LocalGeneration, PromptsLongerThanABatchArePrefilledInChunks) {
    // With a batch of 8 the prompt goes through the chunked cache-operation path and the loop
    // decodes its last token itself; the speculative verify windows also fit the batch.
    Backend whole(model_path("cycle"));
    Backend chunked(model_path("cycle"), 512, 8);
    const auto prompt = whole.tokenize("The quick brown fox jumps over the lazy dog. Hello from");
    ASSERT_GT(prompt.size(), 8u);
    auto plain = generate(whole, **lg::LocalGenerationEngine::create({}), prompt, 24, {});
    ASSERT_TRUE(plain.has_value());
    lg::LocalGenerationOptions o;
    o.speculative = ngram_settings(spec::NgramProposerKind::Suffix);
    auto out = generate(chunked, **lg::LocalGenerationEngine::create(o), prompt, 24, o.speculative);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->tokens, plain->tokens);
    EXPECT_GT(out->outcome.speculation->accepted_tokens, 0u);
}

TEST(LocalGeneration, CancellationAndTeardown) {
    Backend b(fixture("f32"));
    auto engine = *lg::LocalGenerationEngine::create({});
    auto prompt = b.tokenize("The quick brown fox");
    // Already cancelled: "request cancelled" (502) and no session left behind.
    lg::LocalGeneration g;
    g.prompt_tokens = prompt;
    g.ids.session_id = "cancelled-early";
    g.max_tokens = 8;
    svc::CancellationToken token;
    token.cancel();
    g.cancellation = token;
    auto early = lg::generate_local_tokens(
        b.backend, *engine, g, [](int32_t) -> std::expected<lp::TokenControl, InferenceError> {
            ADD_FAILURE() << "no token may be delivered";
            return lp::TokenControl::Continue;
        });
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error().status, 502);
    EXPECT_EQ(early.error().message, "request cancelled");

    // Cancelled mid-generation: ends normally with what was delivered.
    svc::CancellationToken later;
    g.cancellation = later;
    g.ids.session_id = "cancelled-later";
    g.max_tokens = 32;
    size_t delivered = 0;
    auto mid = lg::generate_local_tokens(
        b.backend, *engine, g, [&](int32_t) -> std::expected<lp::TokenControl, InferenceError> {
            if (++delivered == 3) later.cancel();
            return lp::TokenControl::Continue;
        });
    ASSERT_TRUE(mid.has_value()) << mid.error().message;
    EXPECT_EQ(delivered, 3u);

    // A failing callback fails the generation with its own error.
    g.cancellation.reset();
    g.ids.session_id = "failing-sink";
    auto failed = lg::generate_local_tokens(
        b.backend, *engine, g, [](int32_t) -> std::expected<lp::TokenControl, InferenceError> {
            return std::unexpected(InferenceError::invalid_value("sink broke"));
        });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "sink broke");
    // Every way out dropped its session.
    auto runtime = svc::lock_runtime(*b.backend.runtime);
    for (auto id : {"cancelled-early", "cancelled-later", "failing-sink"})
        EXPECT_FALSE(runtime->has_session(id)) << id;
}

TEST(LocalGeneration, DraftFamiliesTheRuntimeLacks) {
    Backend b(fixture("f32"));
    // DFlash: this runtime has no DFlash entry points.
    lg::LocalGenerationOptions dflash;
    dflash.speculative.effective_strategy = "dflash";
    dflash.speculative.dflash = spec::DFlashProposalConfig{4, model_path("cycle"), {}, {}};
    auto refused = lg::LocalGenerationEngine::create(dflash);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(dr::dflash_draft_attach_failed(refused.error()));
    EXPECT_NE(refused.error().message.find("DFlash drafts are not supported by the loaded "
                                           "runtime"),
              std::string::npos);
    // External MTP draft: the runtime's own refusal; a missing file is named.
    auto mtp = dr::attach_native_mtp_draft_model(model_path("cycle_draft"), *b.backend.runtime,
                                                 runtime_config(), std::nullopt, {});
    ASSERT_FALSE(mtp.has_value());
    EXPECT_NE(mtp.error().message.find("multi-token-prediction drafts are not supported"),
              std::string::npos)
        << mtp.error().message;
    EXPECT_EQ(dr::attach_native_mtp_draft_model("/nonexistent.gguf", *b.backend.runtime,
                                                runtime_config(), std::nullopt, {})
                  .error()
                  .message,
              "MTP draft model does not exist: /nonexistent.gguf");
    EXPECT_TRUE(dr::attach_native_mtp_draft_model(std::nullopt, *b.backend.runtime,
                                                  runtime_config(), std::nullopt, {}));
    // A draft whose vocabulary differs could never be verified.
    auto wrong = dr::DraftRunner::open(model_path("cycle"), runtime_config(), 17);
    ASSERT_FALSE(wrong.has_value());
    // Layer counts from the tensors, over all shards of a split model.
    EXPECT_EQ(*dr::model_layer_count(model_path("cycle_draft")), 1u);
    EXPECT_EQ(*dr::model_layer_count(std::string(fixtures()["shards"][0].as_string())), 4u);
    // The draft's configuration: the whole draft, one lane, its own cache types and threads.
    spec::SpeculativeDecodeConfig settings;
    settings.draft_cache_type_k = "q8_0";
    settings.draft_threads = 3;
    auto target = runtime_config();
    target.lane_count = 6;
    target.host_expert_layers = std::pair(10u, 40u);
    auto c = dr::draft_runtime_config(target, 2, settings, dr::DraftKind::Plain, 24);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->layer_end, 24u);
    EXPECT_EQ(c->lane_count, 1u);
    EXPECT_EQ(c->n_gpu_layers, 2);
    EXPECT_EQ(c->n_threads, 3u);
    EXPECT_EQ(c->host_expert_layers, std::pair(10u, 24u));
    EXPECT_EQ(
        dr::draft_runtime_config(target, {}, settings, dr::DraftKind::ExternalMtp, 24)->lane_count,
        6u);
    target.host_expert_layers = std::pair(30u, 40u);
    EXPECT_FALSE(dr::draft_runtime_config(target, {}, settings, dr::DraftKind::Plain, 24)
                     ->host_expert_layers.has_value());
    settings.draft_threads = uint64_t{1} << 33;
    EXPECT_EQ(
        dr::draft_runtime_config(target, {}, settings, dr::DraftKind::Plain, 24).error().message,
        "draft thread count exceeds u32");
    // Opening through the configuration: nothing without a path, a missing file named.
    EXPECT_EQ(*dr::open_draft_runner(std::nullopt, target, {}, {}, b.vocab()), nullptr);
    EXPECT_EQ(dr::open_draft_runner("/nonexistent.gguf", target, {}, {}, b.vocab()).error().message,
              "draft model does not exist: /nonexistent.gguf");
    auto runner =
        dr::open_draft_runner(model_path("cycle_draft"), runtime_config(), {}, {}, b.vocab());
    ASSERT_TRUE(runner.has_value()) << runner.error().message;
    EXPECT_NE(*runner, nullptr);
    // Invalid settings are refused with the validation message.
    lg::LocalGenerationOptions bad;
    bad.speculative.verify_window.pipeline_depth = 0;
    EXPECT_FALSE(lg::LocalGenerationEngine::create(bad).has_value());
}

}  // namespace

namespace flow_test {

using namespace local_test;
namespace tg = frontend::generation_flow::text_generation;

std::expected<frontend::generation::GeneratedText, InferenceError> run_flow(
    const svc::StageOpenAiBackend& backend, const std::vector<int32_t>& prompt,
    std::optional<uint32_t> top_logprobs = std::nullopt) {
    tg::TextGenerationInput in;
    in.prompt.prompt = "prompt";
    in.prepared_tokens = frontend::prompting::PreparedTextPrompt{prompt, 40};
    in.token_limit = svc::GenerationTokenLimit::requested(40);
    // Greedy sampling handed to the runtime (it gathers log-probabilities only then).
    in.sampling.enabled = true;
    in.sampling.temperature = 0.0f;
    in.sampling.top_logprobs = top_logprobs;
    in.ids = svc::InferenceGenerationIds::new_with_trust({}, std::nullopt, false, std::nullopt);
    return tg::generate_text(backend, std::move(in));
}

TEST(LocalGenerationFlow, InstalledLoopServesTheTextGenerationFlow) {
    Backend plain(model_path("cycle"));
    Backend speculating(model_path("cycle"));
    lg::LocalGenerationOptions o;
    o.speculative = ngram_settings(spec::NgramProposerKind::Suffix);
    lg::install_local_generation(speculating.backend, *lg::LocalGenerationEngine::create(o));
    EXPECT_EQ(speculating.backend.speculative.strategy, "ngram-suffix");
    const auto prompt = plain.tokenize(" Hello from");

    auto expected = run_flow(plain.backend, prompt);  // the flow's own plain loop
    ASSERT_TRUE(expected.has_value()) << expected.error().message;
    auto got = run_flow(speculating.backend, prompt);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->text, expected->text);
    EXPECT_EQ(got->completion_tokens, 40u);
    const auto timings = got->timings();
    ASSERT_NE(timings.find("speculative_accepted_n"), nullptr);
    // The first pass through the cycle has nothing to match; after it drafts are accepted.
    EXPECT_GT(timings.find("speculative_accepted_n")->as_u64(), 15u);
    EXPECT_EQ(timings.find("speculative_rejected_n")->as_u64(), 0u);

    // Log-probabilities switch speculation off in the flow; one entry per completion token.
    auto with_logprobs = run_flow(speculating.backend, prompt, 2);
    ASSERT_TRUE(with_logprobs.has_value()) << with_logprobs.error().message;
    EXPECT_EQ(with_logprobs->text, expected->text);
    EXPECT_FALSE(with_logprobs->speculation.has_value());
    ASSERT_TRUE(with_logprobs->logprobs.has_value());
    EXPECT_EQ(with_logprobs->logprobs->size(), with_logprobs->completion_tokens);
    for (const auto& lp : *with_logprobs->logprobs)
        EXPECT_EQ(lp.top.size(), 2u);

    // A gate that closed hands the loop a request with speculation off.
    speculating.backend.gate = std::make_shared<svc::SpeculationGate>();
    speculating.backend.gate->open = false;
    auto gated = run_flow(speculating.backend, prompt);
    ASSERT_TRUE(gated.has_value());
    EXPECT_EQ(gated->text, expected->text);
    EXPECT_FALSE(gated->speculation.has_value());
}

}  // namespace flow_test

namespace lifecycle_test {

using namespace local_test;
namespace gr = frontend::generation_receipt;
namespace lp = frontend::linear_proposal;

class Recording : public gr::GenerationLifecycleIngress {
  public:
    std::vector<gr::GenerationLifecycleObservation> seen;
    std::expected<void, std::string> try_submit(gr::GenerationLifecycleObservation o) override {
        seen.push_back(std::move(o));
        return {};
    }
    uint64_t delivery_failures() const override { return 0; }
    void receipt_unavailable(uint64_t, uint64_t) override {}
    std::vector<int32_t> committed() const {
        std::vector<int32_t> out;
        for (const auto& o : seen)
            if (const auto* c = std::get_if<gr::TokensCommitted>(&o))
                out.insert(out.end(), c->tokens.begin(), c->tokens.end());
        return out;
    }
    template <class T>
    const T* last() const {
        for (auto it = seen.rbegin(); it != seen.rend(); ++it)
            if (const auto* t = std::get_if<T>(&*it)) return t;
        return nullptr;
    }
};

TEST(LocalGenerationLifecycle, EverySpeculatedTokenIsCommittedOnceInOrder) {
    Backend b(std::string(fixtures()["cycle"].as_string()));
    auto ingress = std::make_shared<Recording>();
    b.backend.lifecycle = gr::GenerationLifecycleConfig::from_ingress(ingress);
    lg::LocalGenerationOptions o;
    o.speculative.effective_strategy = "ngram-suffix";
    o.speculative.ngram_proposer =
        spec::NgramProposerSettings{spec::NgramProposerKind::Suffix, 3, 16, 6};
    auto engine = *lg::LocalGenerationEngine::create(o);
    const auto prompt = b.tokenize(" Hello from");

    auto receipts = std::make_shared<Recording>();
    b.backend.receipts = gr::GenerationReceiptConfig::from_lifecycle_ingress(receipts);
    auto out = generate(b, *engine, prompt, 30, o.speculative);
    ASSERT_TRUE(out.has_value());
    ASSERT_GT(out->outcome.speculation->accepted_tokens, 0u);
    EXPECT_EQ(ingress->committed(), out->tokens);
    // The receipt ingress gets the same tokens in batches, then the receipt.
    EXPECT_EQ(receipts->committed(), out->tokens);
    ASSERT_NE(receipts->last<gr::GenerationReceipt>(), nullptr);
    EXPECT_EQ(receipts->last<gr::GenerationReceipt>()->generated_token_ids, out->tokens);
    b.backend.receipts.reset();
    ASSERT_NE(ingress->last<gr::Finished>(), nullptr);
    EXPECT_EQ(ingress->last<gr::Finished>()->committed, 30u);
    EXPECT_NE(ingress->last<gr::Finished>()->finish_reason, gr::kFinishStop);

    // The callback's stop inside a verified window: the lifecycle finishes with "stop" after
    // exactly the delivered tokens.
    ingress->seen.clear();
    lg::LocalGeneration g;
    g.prompt_tokens = prompt;
    g.speculative = o.speculative;
    g.ids.session_id = "stopping";
    g.max_tokens = 30;
    size_t delivered = 0;
    auto stopped = lg::generate_local_tokens(
        b.backend, *engine, g, [&](int32_t) -> std::expected<lp::TokenControl, lg::InferenceError> {
            return ++delivered == 17 ? lp::TokenControl::Stop : lp::TokenControl::Continue;
        });
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(delivered, 17u);
    EXPECT_EQ(ingress->committed().size(), 17u);
    ASSERT_NE(ingress->last<gr::Finished>(), nullptr);
    EXPECT_EQ(ingress->last<gr::Finished>()->finish_reason, gr::kFinishStop);

    // Cancelled before decoding: a failure is reported, nothing committed.
    ingress->seen.clear();
    svc::CancellationToken token;
    token.cancel();
    g.cancellation = token;
    g.ids.session_id = "cancelled";
    EXPECT_FALSE(lg::generate_local_tokens(
                     b.backend, *engine, g,
                     [](int32_t) -> std::expected<lp::TokenControl, lg::InferenceError> {
                         return lp::TokenControl::Continue;
                     })
                     .has_value());
    EXPECT_NE(ingress->last<gr::Aborted>(), nullptr);
    EXPECT_TRUE(ingress->committed().empty());
}

}  // namespace lifecycle_test
