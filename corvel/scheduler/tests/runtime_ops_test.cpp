#include "scheduler_test_support.hpp"

#include <corvel_serving/frontend/iteration_scheduler/operations/binary_stage.hpp>
#include <corvel_serving/frontend/iteration_scheduler/operations/decisions.hpp>
#include <corvel_serving/frontend/iteration_scheduler/operations/draft_decoding.hpp>
#include <corvel_serving/frontend/iteration_scheduler/operations/embedded_stage0.hpp>
#include <corvel_serving/frontend/iteration_scheduler/operations/local_generation.hpp>
#include <corvel_serving/frontend/iteration_scheduler/operations/multimodal.hpp>

namespace {

using namespace scheduler_test;
namespace ops = its::operations;
using services::RuntimeState;

// A cache that restores and records what the test tells it to and remembers its calls.
class FakeKv : public services::KvStageIntegration {
  public:
    std::optional<uint64_t> exact_restore;     // tokens restored from the exact-state tier
    std::optional<uint64_t> resident_restore;  // tokens restored from the resident prefixes
    bool fail_restore = false;
    std::vector<size_t> recorded_lengths;
    std::vector<std::string> calls;

    uint8_t mode() const override { return 1; }
    services::RuntimeResult<std::optional<services::ExactStateRestore>> restore_exact_state_inner(
        RuntimeState&, const std::string&, std::span<const services::PrefillKvIdentity>, uint64_t,
        bool) override {
        calls.push_back("exact");
        if (fail_restore) return std::unexpected(services::RuntimeError("tier read failed"));
        if (!exact_restore) return std::optional<services::ExactStateRestore>();
        return std::optional<services::ExactStateRestore>(
            services::ExactStateRestore{*exact_restore});
    }
    services::RuntimeResult<std::optional<services::ResidentPrefixRestore>>
    restore_resident_prefix_inner(RuntimeState& rt, const std::string& id,
                                  std::span<const services::PrefillKvIdentity>,
                                  std::span<const int32_t> prompt) override {
        calls.push_back("resident");
        if (!resident_restore) return std::optional<services::ResidentPrefixRestore>();
        // A real restore leaves the session holding the restored prefix.
        auto s = rt.session(id);
        if (!s) return std::unexpected(s.error());
        const size_t n = std::min<size_t>(*resident_restore, prompt.size());
        if (n > 0) {
            if (auto ok = (*s)->prefill_chunk(prompt.subspan(0, n)); !ok)
                return std::unexpected(ok.error());
        }
        rt.add_session_tokens(id, n);
        return std::optional<services::ResidentPrefixRestore>(
            services::ResidentPrefixRestore{*resident_restore});
    }
    services::RuntimeResult<std::optional<services::ResidentPrefixRecord>> record_resident_prefix(
        RuntimeState&, const std::string&, const services::PrefillKvIdentity& identity,
        std::span<const int32_t> tokens) override {
        recorded_lengths.push_back(tokens.size());
        return std::optional<services::ResidentPrefixRecord>(
            services::ResidentPrefixRecord{identity.key, tokens.size()});
    }
    services::RuntimeResult<services::ResidentPrefixEviction> evict_resident_prefix_for_tokens(
        RuntimeState&, const std::string&, uint64_t tokens) override {
        calls.push_back("evict-tokens");
        return services::ResidentPrefixEviction{1, tokens};
    }
    services::RuntimeResult<services::ResidentPrefixEviction>
    evict_resident_prefix_for_decode_batch(RuntimeState&, const std::string&) override {
        calls.push_back("evict-decode");
        return services::ResidentPrefixEviction{0, 0};
    }
    services::BinaryKvLookupResult lookup_binary_prefill(RuntimeState&, const std::string&,
                                                         const services::StageWireMessage&,
                                                         std::span<const int32_t>,
                                                         int32_t) override {
        return {"miss", 0};
    }
    std::expected<services::BinaryPrefixCacheControlResult, services::InferenceError>
    prefix_cache_control(RuntimeState&, const std::string&, const services::StageWireMessage&,
                         std::span<const int32_t>) override {
        return services::BinaryPrefixCacheControlResult{"hit", 4};
    }
    services::BinaryKvRecordResult record_binary_full_prefill(RuntimeState&, const std::string&,
                                                              const services::StageWireMessage&,
                                                              std::span<const int32_t> tokens,
                                                              uint8_t mode) override {
        calls.push_back("record-mode-" + std::to_string(mode));
        return {"recorded", tokens.size()};
    }
    std::expected<services::BinaryKvRecordResult, services::InferenceError>
    record_completed_prefill(RuntimeState&, const std::string&, const services::StageWireMessage&,
                             const std::optional<std::vector<int32_t>>&,
                             std::span<const int32_t> tokens, uint64_t, int32_t,
                             const services::ActivationFrame&) override {
        return services::BinaryKvRecordResult{"recorded", tokens.size()};
    }
};

class RuntimeOperationsTableTest : public ::testing::Test {
  protected:
    void SetUp() override {
        load_standin();
        rt_ = make_runtime(3);
        sched_.emplace(make_scheduler(rt_, 2));
        auto guard = services::lock_runtime(*rt_);
        prompt_ = tokenize(guard->model(), "The quick brown fox");
        greedy_ = reference(guard->model(), prompt_, 6);
    }
    // Opens `id` holding the prompt, as a prefill would leave it.
    void prefill(const std::string& id) {
        auto guard = services::lock_runtime(*rt_);
        auto s = guard->session(id).value();
        ASSERT_TRUE(s->prefill_chunk(prompt_).has_value());
        guard->add_session_tokens(id, prompt_.size());
    }
    std::optional<uint64_t> count(const std::string& id) {
        return services::lock_runtime(*rt_)->session_token_count(id);
    }
    bool open(const std::string& id) { return services::lock_runtime(*rt_)->has_session(id); }

    services::RuntimeHandle rt_;
    std::optional<its::IterationScheduler> sched_;
    std::vector<int32_t> prompt_, greedy_;
};

TEST_F(RuntimeOperationsTableTest, LocalGenerationOperations) {
    const auto& s = *sched_;
    EXPECT_TRUE(ops::prefill_stats(s, ops::PrefillStatsPoint::Before).has_value());
    auto batch = ops::batch_size_admission(s, ops::BatchSizeAdmission::DFlash, "adm");
    ASSERT_TRUE(batch.has_value()) << batch.error().message;
    EXPECT_GT(batch->value, 0u);
    EXPECT_TRUE(open("adm"));  // asking for the batch size opened the session

    auto no_draft = ops::dflash_propose(s, "adm", 1, 4);
    ASSERT_TRUE(no_draft.has_value());
    EXPECT_FALSE(no_draft->value.has_value());
    auto unknown = ops::dflash_propose(s, "nobody", 1, 4);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().message, "session nobody is not active");

    // With every lane taken, the hook signals come back absent instead of failing.
    ASSERT_TRUE(ops::batch_size_admission(s, ops::BatchSizeAdmission::LinearProposal, "b2"));
    ASSERT_TRUE(ops::batch_size_admission(s, ops::BatchSizeAdmission::FeaturePrefill, "b3"));
    auto signals = ops::generation_hook_signals(s, "lane-less", 8);
    ASSERT_TRUE(signals.has_value());
    EXPECT_FALSE(std::get<1>(signals->value).has_value());
    EXPECT_FALSE(std::get<2>(signals->value).has_value());
    EXPECT_EQ(std::get<0>(signals->value).active_sessions, 3u);

    auto media = ops::embedded_media_prefill(s, "media", "describe", {});
    ASSERT_FALSE(media.has_value());
    EXPECT_EQ(media.error().status, 400);
    EXPECT_EQ(media.error().message, "multimodal request requires a configured projector");
    EXPECT_FALSE(open("media"));

    auto bad = ops::feature_chat_sampling(s, "fresh", "{not json", 4, std::nullopt);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().status, 502);
    EXPECT_TRUE(bad.error().message.starts_with("chat sampling metadata is not valid JSON: "));
    EXPECT_FALSE(open("fresh"));
    auto not_string = ops::feature_chat_sampling(s, "adm", R"({"grammar": 3})", 4, std::nullopt);
    ASSERT_FALSE(not_string.has_value());
    EXPECT_EQ(not_string.error().message, "chat sampling metadata grammar must be a string");

    ASSERT_TRUE(ops::local_session_drop(s, "b2").has_value());
    auto gone = ops::local_session_drop(s, "b2");
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().status, 502);
    auto ended = ops::openai_embedded_session_stop(s, "b3");
    ASSERT_TRUE(ended.has_value());
    EXPECT_FALSE(open("b3"));
    EXPECT_EQ(services::lock_runtime(*rt_)->parked_session_end_count(), 1u);
    ASSERT_TRUE(ops::complete_session_end_exports(s, ops::SessionEndExports::Embedded));
    EXPECT_TRUE(ops::prefill_stats(s, ops::PrefillStatsPoint::After).has_value());  // runs after it
    EXPECT_EQ(services::lock_runtime(*rt_)->parked_session_end_count(), 0u);

    prefill("mtp");
    const uint64_t before = *count("mtp");
    auto decoded = ops::native_mtp_decode(s, "mtp", greedy_[0], std::nullopt, 4);
    EXPECT_EQ(*count("mtp"), before + (decoded.has_value() ? 1 : 0));
}

TEST_F(RuntimeOperationsTableTest, DecisionOperations) {
    const auto& s = *sched_;
    auto plan = ops::decision_plan(s);
    ASSERT_TRUE(plan.has_value());
    EXPECT_TRUE(plan->value.has_value());  // the whole fixture model scores readouts
    auto read = ops::system_one_read(s, {"{}"});
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().status, 400);
    EXPECT_EQ(read.error().code, std::optional<std::string>("unsupported_model_feature"));

    auto kv = std::make_shared<FakeKv>();
    auto miss = ops::decision_prefix_restore(s, "d", {{"k", 4}}, prompt_, kv);
    ASSERT_TRUE(miss.has_value());
    EXPECT_EQ(miss->value, 0u);
    EXPECT_EQ(kv->calls, (std::vector<std::string>{"exact", "resident"}));
    kv->calls.clear();
    kv->exact_restore = 7;
    EXPECT_EQ(ops::decision_prefix_restore(s, "d", {{"k", 4}}, prompt_, kv)->value, 7u);
    EXPECT_EQ(kv->calls, std::vector<std::string>{"exact"});  // the resident tier is not tried
    kv->fail_restore = true;
    prefill("d");
    auto failed = ops::decision_prefix_restore(s, "d", {{"k", 4}}, prompt_, kv);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "cache restore transaction rolled back for session d");
    EXPECT_FALSE(open("d"));  // the dirty session was rolled back

    auto drop_missing = ops::decision_session_drop(s, ops::DecisionDrop::SessionDrop, "none");
    ASSERT_FALSE(drop_missing.has_value());
    EXPECT_EQ(drop_missing.error().status, 502);
}

TEST_F(RuntimeOperationsTableTest, SpeculativeVerifyRepairAndRetire) {
    const auto& s = *sched_;
    ops::LinearProposalVerify v;
    v.session_id = "spec";
    v.verify_tokens = {greedy_[0], greedy_[1], greedy_[2], greedy_[3]};
    v.proposal = {greedy_[1], greedy_[2], greedy_[3]};
    v.generated_tokens = 1;
    v.token_limit = 100;
    auto inactive = ops::linear_proposal_verify(s, v);
    ASSERT_FALSE(inactive.has_value());
    EXPECT_EQ(inactive.error().message, "linear proposal session is not active");
    EXPECT_FALSE(open("spec"));
    prefill("spec");
    v.expected_position = prompt_.size() + 5;  // stale
    auto stale = ops::linear_proposal_verify(s, v);
    ASSERT_TRUE(stale.has_value());
    EXPECT_FALSE(stale->value.has_value());
    EXPECT_EQ(*count("spec"), prompt_.size());
    v.expected_position = prompt_.size();
    auto verified = ops::linear_proposal_verify(s, v);
    ASSERT_TRUE(verified.has_value()) << verified.error().message;
    ASSERT_TRUE(verified->value.has_value());
    const auto& [predictions, decision, after] = *verified->value;
    EXPECT_EQ(predictions.front(), greedy_[1]);
    EXPECT_EQ(decision.accepted_tokens, 3u);
    EXPECT_EQ(decision.commit_tokens, 4u);
    EXPECT_FALSE(decision.rejected);
    EXPECT_EQ(after, prompt_.size() + 4);

    EXPECT_FALSE(ops::native_mtp_position(s, "nobody")->value.has_value());
    EXPECT_EQ(ops::native_mtp_position(s, "spec")->value, std::optional<uint64_t>(after));

    // Repair keeps two of the four fed tokens; invalid metadata fails after the trim.
    ops::LinearProposalRepair r;
    r.session_id = "spec";
    r.chat_metadata = "not json";
    r.keep_tokens = prompt_.size() + 2;
    r.verified_end = prompt_.size() + 4;
    auto repaired = ops::linear_proposal_repair(s, r);
    ASSERT_FALSE(repaired.has_value());
    EXPECT_TRUE(repaired.error().message.starts_with("chat sampling metadata is not valid JSON"));
    EXPECT_EQ(*count("spec"), prompt_.size() + 2);
    r.chat_metadata.reset();
    r.keep_tokens = prompt_.size() + 1;
    EXPECT_TRUE(ops::linear_proposal_repair(s, r).has_value());
    EXPECT_EQ(*count("spec"), prompt_.size() + 1);
    // A trim that cannot happen retires the whole session.
    r.keep_tokens = prompt_.size() + 50;
    auto broken = ops::linear_proposal_repair(s, r);
    ASSERT_FALSE(broken.has_value());
    EXPECT_TRUE(broken.error().message.starts_with(
        "linear proposal repair failed and the session was retired: "));
    EXPECT_FALSE(count("spec").has_value());

    for (auto which : {ops::VerifyRetire::EmbeddedVerify, ops::VerifyRetire::LinearProposal}) {
        auto retired = ops::verify_retire(s, which, "ghost", 3, 4);
        ASSERT_FALSE(retired.has_value());
        EXPECT_EQ(retired.error().message, "session ghost is not active");
    }
    ops::NativeMtpRepair m;
    m.session_id = "ghost";
    m.retire = true;
    EXPECT_EQ(ops::native_mtp_repair(s, m).error().message, "session ghost is not active");
}

TEST_F(RuntimeOperationsTableTest, EmbeddedStageZeroOperations) {
    const auto& s = *sched_;
    prefill("e");
    services::StageWireMessage decode;
    decode.kind = services::WireMessageKind::DecodeEmbd;
    decode.token_count = 1;
    ops::StageExecute ex;
    ex.align = true;
    ex.target_position = prompt_.size();
    ex.message = decode;
    ex.session_id = "e";
    ex.tokens = {greedy_[0]};
    auto plain = ops::embedded_stage_execute(s, ex);
    ASSERT_TRUE(plain.has_value()) << plain.error().message;
    EXPECT_FALSE(plain->value.first.has_value());  // count equal to the target: no trim
    ex.target_position = prompt_.size();           // now one below the count
    auto trimmed = ops::embedded_stage_execute(s, ex);
    ASSERT_TRUE(trimmed.has_value());
    ASSERT_TRUE(trimmed->value.first.has_value());
    EXPECT_EQ(trimmed->value.first->before, prompt_.size() + 1);
    EXPECT_EQ(trimmed->value.first->after, prompt_.size());
    // A whole model exposes no output boundary: forwarding tokens downstream fails, no tokens
    // or no downstream need none.
    ex.align = false;
    ex.has_downstream = true;
    auto no_boundary = ops::embedded_stage_execute(s, ex);
    ASSERT_FALSE(no_boundary.has_value());
    EXPECT_EQ(no_boundary.error().message,
              "loaded stage does not expose an output activation boundary");
    ex.message.token_count = 0;
    EXPECT_TRUE(ops::embedded_stage_execute(s, ex).has_value());

    EXPECT_FALSE(ops::verify_rollback_counts(s, "ghost")->has_value());
    EXPECT_FALSE(open("ghost"));
    ASSERT_TRUE(ops::embedded_token_eog(s, greedy_[0]).has_value());

    auto kv = std::make_shared<FakeKv>();
    EXPECT_TRUE(ops::embedded_prefix_record(s, {}, prompt_, "e", kv)->value.empty());
    auto records = ops::embedded_prefix_record(s, {{"a", 2}, {"b", 1000}}, prompt_, "e", kv);
    ASSERT_TRUE(records.has_value());
    EXPECT_EQ(kv->recorded_lengths, (std::vector<size_t>{2, prompt_.size()}));

    // Lanes are full (e plus two more), so the eviction's activation fails inside the value.
    ASSERT_TRUE(ops::batch_size_admission(s, ops::BatchSizeAdmission::DFlash, "x1"));
    ASSERT_TRUE(ops::batch_size_admission(s, ops::BatchSizeAdmission::DFlash, "x2"));
    auto evict = ops::embedded_prefix_evict(s, std::nullopt, "lane-less", kv);
    ASSERT_TRUE(evict.has_value());
    ASSERT_FALSE(evict->value.has_value());
    EXPECT_EQ(evict->value.error().display(),
              "activate embedded stage-0 session before resident-prefix eviction");
    ASSERT_TRUE(ops::embedded_session_drop(s, "x1", true).has_value());
    ASSERT_TRUE(ops::embedded_split_restore_drop(s, "x2").has_value());

    // Fused restore and decode: nothing restored leaves the session; a partial restore drops it.
    ops::FusedPrefixDecode f;
    f.decode_message = decode;
    f.decode_message.token_count = 1;
    f.session_id = "fused";
    f.identity = {"p", prompt_.size()};
    f.prompt = prompt_;
    f.kv = kv;
    f.decode_token = prompt_.back();
    ASSERT_TRUE(ops::batch_size_admission(s, ops::BatchSizeAdmission::DFlash, "fused"));
    EXPECT_FALSE(ops::embedded_fused_prefix_decode(s, f)->value.has_value());
    EXPECT_TRUE(open("fused"));
    kv->resident_restore = 2;
    EXPECT_FALSE(ops::embedded_fused_prefix_decode(s, f)->value.has_value());
    EXPECT_FALSE(open("fused"));
    kv->resident_restore = prompt_.size();
    f.prompt = prompt_;
    std::vector<int32_t> head(prompt_.begin(), prompt_.end() - 1);
    f.prompt = head;  // the restore holds everything but the last prompt token, fed as decode
    kv->resident_restore = head.size();
    auto fused = ops::embedded_fused_prefix_decode(s, f);
    ASSERT_TRUE(fused.has_value()) << fused.error().message;
    ASSERT_TRUE(fused->value.has_value());
    EXPECT_EQ(fused->value->first, head.size());
}

TEST_F(RuntimeOperationsTableTest, MultimodalOperations) {
    const auto& s = *sched_;
    auto media = ops::openai_media_prefill(s, "m", "look", {}, {}, 4);
    ASSERT_FALSE(media.has_value());
    EXPECT_EQ(media.error().status, 400);
    EXPECT_FALSE(open("m"));
    prefill("m");
    auto decoded = ops::openai_media_decode(s, "m", {}, greedy_[0], 4);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(std::get<0>(decoded->value), greedy_[1]);
    EXPECT_EQ(*count("m"), prompt_.size() + 1);
    auto evicted = ops::openai_proactive_eviction(s, "m", std::make_shared<FakeKv>());
    EXPECT_TRUE(evicted.has_value());
}

TEST_F(RuntimeOperationsTableTest, BinaryStageServerOperations) {
    const auto& s = *sched_;
    auto telemetry = services::Telemetry::create(services::TelemetryLevel::On);
    services::StageConfig config;
    config.stage_id = "stage-1";
    prefill("b");
    auto trimmed = ops::binary_session_trim(s, "b", -4);
    ASSERT_TRUE(trimmed.has_value()) << trimmed.error().message;
    EXPECT_EQ(*count("b"), 0u);
    auto retire = ops::binary_verify_retire(s, "ghost", 1, 1);
    ASSERT_FALSE(retire.has_value());
    EXPECT_EQ(retire.error().message, "session ghost is not active");

    prefill("x");
    services::StageWireMessage decode;
    decode.kind = services::WireMessageKind::DecodeEmbd;
    decode.token_count = 1;
    ops::BinaryStageExecute ex;
    ex.session_id = "x";
    ex.message = decode;
    ex.tokens = {greedy_[0]};
    ex.decode_kind = true;
    std::shared_ptr<services::StageComputeMeter> meter =
        services::lock_runtime(*rt_)->compute_meter();
    const auto decodes = meter->snapshot().decode_tokens;
    auto executed = ops::binary_stage_execute(s, ex);
    ASSERT_TRUE(executed.has_value()) << executed.error().message;
    EXPECT_EQ(meter->snapshot().decode_tokens, decodes + 1);
    EXPECT_FALSE(std::get<2>(executed->value).has_value());  // no statistics asked for
    EXPECT_EQ(std::get<5>(executed->value).execution.first_token, greedy_[1]);
    EXPECT_EQ(std::get<0>(executed->value).kind, services::WireMessageKind::DecodeEmbd);

    ops::BinaryRestorePrefillDecode rpd;
    rpd.decode_message = decode;
    rpd.session_id = "never";
    rpd.chat_metadata = "{oops";
    auto refused = ops::binary_restore_prefill_decode(s, rpd);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().message.starts_with("chat sampling metadata is not valid JSON"));
    EXPECT_FALSE(open("never"));

    auto kv = std::make_shared<FakeKv>();
    auto stop = ops::binary_session_stop(s, config, "x", {}, std::nullopt, telemetry, kv);
    ASSERT_TRUE(stop.has_value());
    EXPECT_FALSE(stop->value.first.has_value());
    EXPECT_TRUE(kv->calls.empty());
    auto stop_missing =
        ops::binary_session_stop(s, config, "x", {}, std::vector<int32_t>{1, 2}, telemetry, kv);
    ASSERT_FALSE(stop_missing.has_value());  // ending fails; the record was still made
    EXPECT_EQ(kv->calls, std::vector<std::string>{"record-mode-0"});
    EXPECT_TRUE(ops::binary_full_prefill_record(s, config, "b", {}, {1, 2, 3}, telemetry, kv));
    EXPECT_EQ(kv->calls.back(), "record-mode-1");
    EXPECT_EQ(ops::binary_prefix_control(s, ops::PrefixControl::RestorePrefix, config, "b", {}, {},
                                         telemetry, kv)
                  ->status,
              "hit");

    // Orphans: released leases are skipped silently; one failing reclaim yields one text.
    prefill("o1");
    auto shared = std::make_shared<services::SharedPrefillTokens>();
    shared->tokens["o1"] = {1, 2};
    std::map<std::string, services::SessionLease> tracked;
    tracked["o1"] = services::SessionLease();
    tracked["o2-missing"] = services::SessionLease();
    services::SessionLease released;
    released.release();
    tracked["o3-released"] = released;
    telemetry.drain();
    auto cleanup = ops::binary_orphan_cleanup(s, config, telemetry, tracked, shared);
    ASSERT_TRUE(cleanup.has_value());
    ASSERT_EQ(cleanup->value.size(), 1u);
    EXPECT_EQ(cleanup->value[0], "o2-missing: session o2-missing is not active");
    EXPECT_FALSE(open("o1"));
    EXPECT_TRUE(shared->tokens.empty());
    size_t reclaimed = 0;
    for (const auto& e : telemetry.drain())
        reclaimed += e.name == "stage.binary_session_orphan_reclaimed";
    EXPECT_EQ(reclaimed, 1u);

    auto draft = ops::dflash_deferred_draft(s, "b", {});
    ASSERT_TRUE(draft.has_value());
    ASSERT_TRUE(draft->value.first.has_value());
    EXPECT_FALSE(draft->value.first->has_value());
}

}  // namespace
