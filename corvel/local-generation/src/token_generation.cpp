#include <corvel_serving/frontend/local_generation/token_generation.hpp>

#include <corvel_serving/frontend/draft_decoding/ngram.hpp>
#include <corvel_serving/frontend/generation/hooks.hpp>
#include <corvel_serving/frontend/generation_commit_batcher.hpp>
#include <corvel_serving/frontend/generation_flow/paths.hpp>
#include <corvel_serving/frontend/local_generation/cache_prefill.hpp>
#include <corvel_serving/frontend/native_mtp/native_mtp.hpp>
#include <corvel_serving/frontend/util.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "common.hpp"

namespace corvel_serving::frontend::local_generation {

using local_common::sat_add;
using local_common::unavailable;

namespace {

namespace json = support::json;
namespace flow = generation_flow;
using corvel_inference_api::errors::InferenceErrorKind;
using linear_proposal::TokenControl;
using services::DecodeOutcome;
using services::RuntimeState;
using Clock = std::chrono::steady_clock;

// The base of cache-operation deadlines and the chunk of a cache-path prefill, until the
// backend carries its configured values.
constexpr auto kCacheOperationTimeout = std::chrono::seconds(60);
constexpr size_t kPrefillChunkTokens = 256;

bool is_cancelled(const std::optional<services::CancellationToken>& token) {
    return token && token->is_cancelled();
}

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

bool strategy_disabled(std::string_view s) {
    std::string lower(s);
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "disabled";
}

// One decoded token with what the plain step needs beside it.
struct Step {
    int32_t token = 0;
    std::optional<native_mtp::RuntimeDraft> draft;
    std::optional<generation::FirstTokenSignal> signal;
    double lock_wait_ms = 0;
    double lock_hold_ms = 0;
};

// Per-request state of the feature loop.
struct DecodeState {
    uint64_t decode_token_count = 0;
    int32_t current = 0;
    std::vector<int32_t> history;  // prompt tokens, then every committed token
    size_t prompt_count = 0;
    double lock_wait_ms = 0, lock_wait_max_ms = 0, lock_hold_ms = 0, lock_hold_max_ms = 0;
    uint64_t lock_acquires = 0;
    std::optional<DFlashDecodeState> blocks;
    DraftSource source = DraftSource::None;
    std::optional<speculative::HistoryNgramProposer> ngram;
    bool linear = false;
    std::vector<int32_t> linear_history;
    uint64_t capacity = 0;  // most proposal tokens one verification can carry
    native_mtp::NativeMtpDecodeOptions mtp_options;
    native_mtp::NativeMtpVerifier mtp;
    bool mtp_greedy_span = false;
    bool mtp_drafted_before = false;

    void fold(double wait, double hold) {
        lock_wait_ms += wait;
        lock_hold_ms += hold;
        if (wait > lock_wait_max_ms) lock_wait_max_ms = wait;
        if (hold > lock_hold_max_ms) lock_hold_max_ms = hold;
        lock_acquires = sat_add(lock_acquires, 1);
    }
    void commit(int32_t token) {
        decode_token_count = sat_add(decode_token_count, 1);
        current = token;
        history.push_back(token);
        if (linear) linear_history.push_back(token);
    }
    std::span<const int32_t> generated() const { return std::span(history).subspan(prompt_count); }
};

enum class StepAnswer : uint8_t { NotTaken, Continue, Finish };

struct PrefillOutcome {
    std::optional<int32_t> first_token;
    bool chat_sampling_configured = false;
};

// The native batch size of the request's session (created when missing).
std::expected<uint32_t, InferenceError> session_batch_size(const StageOpenAiBackend& backend,
                                                           const std::string& session_key,
                                                           std::string_view label) {
    return backend.scheduler->execute_runtime(
        label, [&](RuntimeState& state) -> std::expected<uint32_t, InferenceError> {
            auto s = state.session(session_key);
            if (!s) return std::unexpected(util::openai_backend_error(s.error()));
            auto b = (*s)->batch_size();
            if (!b) return std::unexpected(util::openai_backend_error(b.error()));
            return *b;
        });
}

std::expected<void, InferenceError> configure_chat_sampling(const StageOpenAiBackend& backend,
                                                            const std::string& session_key,
                                                            const std::string& metadata,
                                                            size_t prompt_count,
                                                            const services::SamplingConfig* s) {
    auto r = backend.scheduler->execute_runtime_timed(
        "feature-chat-sampling", [&](RuntimeState& state) -> std::expected<int, InferenceError> {
            if (!json::parse(metadata))
                return std::unexpected(
                    InferenceError::invalid_value("chat sampling metadata is not valid JSON"));
            auto session = state.session(session_key);
            if (!session) return std::unexpected(util::openai_backend_error(session.error()));
            if (auto c = (*session)->configure_chat_sampling(metadata, prompt_count, s); !c)
                return std::unexpected(util::openai_backend_error(c.error()));
            return 0;
        });
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

// Feeds the prompt through the model; samples the first token when the whole prompt fits in
// one batch, otherwise prefills all but its last token in batch-sized chunks and leaves the
// last one to the loop's first plain step.
std::expected<PrefillOutcome, InferenceError> prefill_prompt(const StageOpenAiBackend& backend,
                                                             const LocalGeneration& g,
                                                             const std::string& session_key,
                                                             DecodeOutcome& stats) {
    PrefillOutcome out;
    const size_t n = g.prompt_tokens.size();
    const services::SamplingConfig* sampling = g.sampling.enabled ? &g.sampling : nullptr;
    if (g.sampling.top_logprobs && !g.chat_sampling_metadata)
        if (auto r =
                configure_chat_sampling(backend, session_key, R"({"grammar":""})", n, sampling);
            !r)
            return std::unexpected(std::move(r.error()));
    if (n < 2) return out;
    auto batch = session_batch_size(backend, session_key, "feature-prefill-admission");
    if (!batch) return std::unexpected(std::move(batch.error()));
    const bool whole = g.max_tokens > 0 && n <= *batch && !backend.kv;
    if (whole && g.chat_sampling_metadata) {
        if (auto r = configure_chat_sampling(backend, session_key, *g.chat_sampling_metadata, n,
                                             sampling);
            !r)
            return std::unexpected(std::move(r.error()));
        out.chat_sampling_configured = true;
    }
    const auto start = Clock::now();
    const size_t feed = whole ? n : n - 1;
    // A long prompt is prefilled in chunks under a deadline that grows with it, checking
    // cancellation between chunks.
    const CacheRuntimeContext context(std::to_string(g.ids.request_wire_id),
                                      cache_operation_deadline(kCacheOperationTimeout, n),
                                      g.cancellation ? &*g.cancellation : nullptr);
    auto first = backend.scheduler->execute_runtime_timed(
        whole ? "feature-prefill" : "feature-kv-restore-prefill-record",
        [&](RuntimeState& state) -> std::expected<std::optional<int32_t>, InferenceError> {
            if (!whole) {
                auto r =
                    prefill_cache_chunks(state, session_key, std::span(g.prompt_tokens).first(feed),
                                         kPrefillChunkTokens, context);
                if (!r) return std::unexpected(std::move(r.error()));
                return std::optional<int32_t>();
            }
            auto s = state.session(session_key);
            if (!s) return std::unexpected(util::openai_backend_error(s.error()));
            if (auto r = (*s)->prefill_chunked(std::span(g.prompt_tokens).first(feed)); !r)
                return std::unexpected(util::openai_backend_error(r.error()));
            state.add_session_tokens(session_key, feed);
            auto t = (*s)->sample_current(sampling);
            if (!t) return std::unexpected(util::openai_backend_error(t.error()));
            return std::optional<int32_t>(*t);
        });
    if (!first) return std::unexpected(std::move(first.error()));
    stats.prompt_ms = ms_since(start);
    stats.queue_wait_ms += first->timing.lock_wait_ms;
    stats.suffix_prefill_tokens = static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX));
    out.first_token = first->value;
    auto attributes = services::openai_identity_attrs(backend, backend.mode.label(), g.ids);
    attributes.insert_or_assign("rorov_avido.prompt_token_count", json::Value(uint64_t{n}));
    attributes.insert_or_assign("rorov_avido.prefill_path",
                                json::Value(whole ? "whole_prompt" : "chunked"));
    backend.emit_openai_phase("stage.openai_prefill", start, services::unix_now_ns(),
                              std::move(attributes));
    return out;
}

// The feature loop: decodes until a stop, the token limit or cancellation; each turn first
// tries a linear proposal, then a draft block, and otherwise decodes one token.
class FeatureLoop {
  public:
    FeatureLoop(const StageOpenAiBackend& backend, const LocalGenerationEngine& engine,
                LocalGeneration& g, const std::string& session_key, DecodeOutcome& stats,
                bool& cancelled, const linear_proposal::TokenSinkFn& sink)
        : backend_(backend),
          engine_(engine),
          g_(g),
          key_(session_key),
          stats_(stats),
          cancelled_(cancelled),
          sink_(sink),
          sampling_(g.sampling.enabled ? &g.sampling : nullptr) {}

    std::expected<double, InferenceError> run(std::optional<int32_t> first_token);

  private:
    std::expected<void, InferenceError> start_speculation();
    std::expected<StepAnswer, InferenceError> linear_step();
    std::expected<StepAnswer, InferenceError> block_step();
    std::expected<StepAnswer, InferenceError> native_mtp_span_step();
    std::expected<bool, InferenceError> plain_step();  // true: the sink stopped
    std::expected<std::vector<int32_t>, InferenceError> draft_block(uint64_t size);
    uint64_t remaining() const {
        return state_.decode_token_count >= g_.max_tokens
                   ? 0
                   : g_.max_tokens - state_.decode_token_count;
    }
    uint64_t base_position() const { return state_.prompt_count - 1 + state_.decode_token_count; }
    linear_proposal::LocalLinearProposalContext verify_context() const {
        return {key_,
                sampling_,
                g_.cancellation,
                state_.decode_token_count,
                g_.max_tokens,
                state_.current,
                base_position(),
                g_.chat_sampling_metadata,
                state_.prompt_count};
    }
    double summary();

    const StageOpenAiBackend& backend_;
    const LocalGenerationEngine& engine_;
    LocalGeneration& g_;
    const std::string& key_;
    DecodeOutcome& stats_;
    bool& cancelled_;
    const linear_proposal::TokenSinkFn& sink_;
    const services::SamplingConfig* sampling_;
    DecodeState state_;
    bool hooks_ = false;
    uint64_t vocab_ = 0;
    generation::GenerationHookState hook_state_;
    std::optional<generation::FirstTokenSignal> signal_;
    Clock::time_point start_ = Clock::now();
    uint64_t start_unix_ns_ = services::unix_now_ns();
};

std::expected<void, InferenceError> FeatureLoop::start_speculation() {
    const auto& spec = g_.speculative;
    const bool greedy = greedy_sampling(g_.sampling);
    state_.mtp_options = native_mtp::NativeMtpDecodeOptions::from_config(spec);
    state_.mtp_greedy_span = g_.native_mtp && greedy && !hooks_;
    const bool eligible = greedy && !hooks_ && !g_.sampling.top_logprobs
                          && !strategy_disabled(spec.effective_strategy);
    if (!eligible) return {};
    const auto& options = engine_.options();
    const bool want_linear = options.linear_proposals && options.linear_proposals->ingress();
    if (want_linear) {
        auto vocab = services::lock_runtime(*backend_.runtime)->model().vocabulary_size();
        if (!vocab) return std::unexpected(util::openai_backend_error(vocab.error()));
        vocab_ = *vocab;
    }
    const bool want_draft = options.draft_runner != nullptr;
    const bool want_ngram = spec.ngram_proposer.has_value() && !spec.native_mtp.enabled;
    if (!want_linear && !want_draft && !want_ngram) return {};
    auto batch = session_batch_size(backend_, key_, "linear-proposal-admission");
    if (!batch) return std::unexpected(std::move(batch.error()));
    state_.capacity = *batch > 0 ? *batch - 1 : 0;
    if (state_.capacity == 0) return {};
    state_.linear = want_linear;
    if (want_linear) {
        const auto generated = state_.generated();
        state_.linear_history.assign(generated.begin(), generated.end());
    }
    if (want_draft) {
        state_.source = DraftSource::DraftModel;
        state_.blocks.emplace();
        state_.blocks->max_block = spec.verify_window.max_tokens;
        // Drafting pays only when the draft is much cheaper than the target: the block size
        // follows measured acceptance and cost, per draft model.
        state_.blocks->adaptive = AdaptiveBlocks::for_key(options.draft_runner->key());
        state_.blocks->stats.adaptive_enabled = state_.blocks->adaptive.has_value();
    } else if (want_ngram) {
        auto proposer = speculative::HistoryNgramProposer::from_config(spec);
        if (!proposer) return std::unexpected(std::move(proposer.error()));
        state_.ngram = std::move(*proposer);
        state_.source = DraftSource::Ngram;
        state_.blocks.emplace();
        state_.blocks->max_block = spec.ngram_proposer->max_proposal_tokens;
    }
    if (state_.blocks) {
        state_.blocks->max_block = std::min(state_.blocks->max_block, state_.capacity);
        state_.blocks->stats.window_start = state_.blocks->max_block;
        state_.blocks->stats.window_max = state_.blocks->max_block;
    }
    return {};
}

std::expected<std::vector<int32_t>, InferenceError> FeatureLoop::draft_block(uint64_t size) {
    if (state_.source == DraftSource::DraftModel)
        return engine_.options().draft_runner->propose(key_, state_.history, size);
    return state_.ngram->propose(state_.history, {}, size);
}

std::expected<StepAnswer, InferenceError> FeatureLoop::linear_step() {
    namespace lp = linear_proposal;
    const auto& config = *engine_.options().linear_proposals;
    auto& ingress = *config.ingress();
    if (is_cancelled(g_.cancellation)) return std::unexpected(unavailable("request cancelled"));
    const lp::GenerationIdPair ids{g_.ids.request_wire_id, g_.ids.session_wire_id};
    lp::LinearProposalQuery query;
    query.pending_tokens = state_.linear_history;
    query.ids = ids;
    query.prompt_tokens = state_.prompt_count;
    query.generated_tokens = state_.decode_token_count;
    query.position = state_.prompt_count + state_.decode_token_count;
    query.remaining_budget = remaining();
    query.proposal_cap = state_.capacity;
    auto outcome = lp::query_linear_proposal(config, std::move(query), vocab_);
    if (!outcome) {
        // The source failed: this request goes on without it.
        state_.linear = false;
        auto a = services::openai_identity_attrs(backend_, backend_.mode.label(), g_.ids);
        a.insert_or_assign("rorov_avido.linear_proposal.error",
                           json::Value(outcome.error().message));
        backend_.telemetry.emit("stage.openai_linear_proposal_disabled", std::move(a));
        return StepAnswer::NotTaken;
    }
    if (std::holds_alternative<lp::NotRequested>(*outcome)) return StepAnswer::NotTaken;
    // The source was asked and answered: what it has seen is no longer pending.
    state_.linear_history.clear();
    const bool detailed = backend_.telemetry.level() == services::TelemetryLevel::Debug;
    if (const auto* none = std::get_if<lp::NoProposal>(&*outcome)) {
        lp::emit_linear_proposal_source_telemetry(backend_, none->telemetry, detailed);
        return StepAnswer::NotTaken;
    }
    if (const auto* late = std::get_if<lp::Late>(&*outcome)) {
        lp::emit_linear_proposal_source_telemetry(backend_, late->telemetry, detailed);
        return StepAnswer::NotTaken;
    }
    auto& queried = std::get<lp::QueriedLinearProposal>(*outcome);
    lp::emit_linear_proposal_source_telemetry(backend_, queried.telemetry, detailed);
    if (is_cancelled(g_.cancellation)) {
        (void)ingress.discard(queried.proposal.decision_id,
                              lp::LinearProposalDiscardReason::ExecutionFailed);
        return std::unexpected(unavailable("request cancelled"));
    }
    const auto context = verify_context();
    auto receipt = lp::execute_linear_proposal_with_terminal_discard(
        ingress, queried.proposal.decision_id,
        [&]() -> std::expected<std::optional<lp::LinearProposalReceipt>, InferenceError> {
            auto exec = lp::execute_local_linear_proposal(backend_, context,
                                                          queried.proposal.tokens, sink_);
            if (!exec) return std::unexpected(std::move(exec.error()));
            if (!*exec) return std::optional<lp::LinearProposalReceipt>();
            state_.fold((*exec)->lock_wait_ms, (*exec)->lock_hold_ms);
            auto r = lp::linear_proposal_receipt(queried, context, ids, **exec);
            if (!r) return std::unexpected(std::move(r.error()));
            return std::optional(std::move(*r));
        });
    if (!receipt) return std::unexpected(std::move(receipt.error()));
    if (!*receipt) {
        if (auto d = ingress.discard(queried.proposal.decision_id,
                                     lp::LinearProposalDiscardReason::PositionMismatch);
            !d)
            backend_.telemetry.emit(
                "stage.openai_linear_proposal_discard_failed",
                services::openai_identity_attrs(backend_, backend_.mode.label(), g_.ids));
        return StepAnswer::NotTaken;
    }
    const auto& r = **receipt;
    if (r.committed.empty())
        return std::unexpected(unavailable("linear proposal receipt committed no tokens"));
    if (state_.decode_token_count > UINT64_MAX - r.committed.size())
        return std::unexpected(unavailable("linear proposal decode count overflow"));
    for (int32_t t : r.committed)
        state_.commit(t);
    if (detailed) {
        auto a = services::openai_identity_attrs(backend_, backend_.mode.label(), g_.ids);
        r.insert_telemetry_attrs(a);
        backend_.telemetry.emit_debug("stage.openai_linear_proposal", std::move(a));
    }
    if (auto reported = ingress.report(r); !reported)
        backend_.telemetry.emit(
            "stage.openai_linear_proposal_report_failed",
            services::openai_identity_attrs(backend_, backend_.mode.label(), g_.ids));
    return r.disposition == lp::LinearProposalDisposition::Stopped || remaining() == 0
               ? StepAnswer::Finish
               : StepAnswer::Continue;
}

std::expected<StepAnswer, InferenceError> FeatureLoop::block_step() {
    auto& blocks = *state_.blocks;
    const uint64_t size = blocks.next_block(remaining() > 0 ? remaining() - 1 : 0);
    if (size == 0) return StepAnswer::NotTaken;
    const auto propose_start = Clock::now();
    auto proposal = draft_block(size);
    if (!proposal) return std::unexpected(std::move(proposal.error()));
    const double propose_ms = ms_since(propose_start);
    blocks.stats.draft_propose_ms += propose_ms;
    if (proposal->empty()) {
        blocks.after_window(0);
        return StepAnswer::NotTaken;
    }
    if (proposal->size() > size) proposal->resize(size);
    auto verified = linear_proposal::execute_local_linear_proposal(backend_, verify_context(),
                                                                   *proposal, sink_);
    if (!verified) return std::unexpected(std::move(verified.error()));
    if (!*verified) return StepAnswer::NotTaken;
    auto* exec = &**verified;
    const uint64_t drafted = proposal->size();
    const uint64_t accepted = blocks.record_window(
        drafted, exec->decision.accepted, exec->decision.rejected, exec->stopped, exec->verify_ms,
        exec->lock_wait_ms, exec->lock_hold_ms);
    blocks.stats.window_final = size;
    blocks.after_window(accepted);
    if (blocks.adaptive)
        blocks.adaptive->record(drafted + 1, drafted, accepted,
                                (exec->verify_ms + exec->repair_ms) * 1000.0, propose_ms * 1000.0);
    state_.fold(exec->lock_wait_ms, exec->lock_hold_ms);
    for (int32_t t : exec->committed)
        state_.commit(t);
    return exec->stopped || remaining() == 0 ? StepAnswer::Finish : StepAnswer::Continue;
}

std::expected<StepAnswer, InferenceError> FeatureLoop::native_mtp_span_step() {
    auto taken = state_.mtp.take_pending();
    if (!taken) return StepAnswer::NotTaken;
    auto [pending, origin] = std::move(*taken);
    std::vector<int32_t> drafted = pending;
    const uint64_t room = remaining() > 0 ? remaining() - 1 : 0;
    drafted.resize(
        std::min<size_t>({drafted.size(), static_cast<size_t>(state_.mtp_options.max_draft_tokens),
                          static_cast<size_t>(room)}));
    if (!g_.native_mtp || hooks_ || !state_.mtp_greedy_span || remaining() < 2
        || drafted.size() < std::max<uint64_t>(state_.mtp_options.min_draft_tokens, 1)) {
        state_.mtp.put_back(std::move(pending), origin);
        return StepAnswer::NotTaken;
    }
    auto position = backend_.scheduler->execute_runtime(
        "native-mtp-position",
        [&](RuntimeState& state) -> std::expected<std::optional<uint64_t>, InferenceError> {
            return state.session_token_count(key_);
        });
    if (!position) return std::unexpected(std::move(position.error()));
    if (!*position) return std::unexpected(unavailable("native MTP span session is not active"));
    const uint64_t base = **position;
    const uint64_t n = drafted.size();
    std::vector<int32_t> verify{state_.current};
    verify.insert(verify.end(), drafted.begin(), drafted.end());
    const auto verify_start = Clock::now();
    struct Verified {
        std::vector<int32_t> predictions;
        std::optional<native_mtp::RuntimeDraft> next;
        native_mtp::NativeMtpVerifyWindowDecision decision;
        uint64_t position_after = 0;
    };
    const auto reader = services::lock_runtime(*backend_.runtime)->reader();
    auto verified = backend_.scheduler->execute_runtime_timed(
        "native-mtp-verify", [&](RuntimeState& state) -> std::expected<Verified, InferenceError> {
            auto s = state.session(key_);
            if (!s) return std::unexpected(util::openai_backend_error(s.error()));
            auto out = (*s)->verify_tokens_sampled_mtp(
                verify, sampling_, static_cast<size_t>(state_.mtp_options.max_draft_tokens));
            if (!out) return std::unexpected(util::openai_backend_error(out.error()));
            state.add_session_tokens(key_, verify.size());
            auto decision = native_mtp::classify_native_mtp_verify_window(
                drafted, out->first, state_.decode_token_count, g_.max_tokens,
                [&](int32_t t) -> std::expected<bool, InferenceError> {
                    auto eog = reader.token_is_eog(t);
                    if (!eog) return std::unexpected(util::openai_backend_error(eog.error()));
                    return *eog;
                });
            if (!decision) return std::unexpected(std::move(decision.error()));
            return Verified{std::move(out->first), std::move(out->second), *decision,
                            (*s)->token_count()};
        });
    if (!verified) return std::unexpected(std::move(verified.error()));
    state_.fold(verified->timing.lock_wait_ms, verified->timing.lock_hold_ms);
    auto& v = verified->value;
    if (base > UINT64_MAX - n - 1)
        return std::unexpected(unavailable("native MTP span position overflow"));
    if (v.position_after != base + n + 1)
        return std::unexpected(unavailable(
            fmt::format("native MTP span verification position mismatch: observed {}, expected {}",
                        v.position_after, base + n + 1)));
    const auto verify_us = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - verify_start).count());
    const auto span = state_.mtp.observe_taken_draft_span(
        drafted, v.predictions, static_cast<int64_t>(std::min<uint64_t>(verify_us, INT64_MAX)));
    const bool full_accept = v.decision.accepted == n;
    const native_mtp::RepairRequest repair{key_, sampling_, g_.chat_sampling_metadata,
                                           state_.prompt_count};
    const uint64_t c = std::min<uint64_t>(v.decision.committed, v.predictions.size());
    std::vector<int32_t> committed;
    bool stopped = false;
    for (uint64_t k = 0; k < c; ++k) {
        if (is_cancelled(g_.cancellation)) break;  // the next turn ends the loop as cancelled
        committed.push_back(v.predictions[k]);
        auto control = sink_(v.predictions[k]);
        if (!control) {
            auto repaired = native_mtp::repair_native_mtp_span(backend_, repair, base, verify,
                                                               committed.size(), false);
            if (!repaired) return std::unexpected(std::move(repaired.error()));
            return std::unexpected(std::move(control.error()));
        }
        if (*control == TokenControl::Stop) {
            stopped = true;
            break;
        }
    }
    if (committed.size() == v.decision.committed && !stopped && v.next)
        state_.mtp.observe_next_draft(v.next, origin);
    const bool checkpointed = full_accept && !v.decision.rejected && !stopped;
    if (auto r = native_mtp::repair_native_mtp_span(backend_, repair, base, verify,
                                                    committed.size(), checkpointed);
        !r)
        return std::unexpected(std::move(r.error()));
    if (committed.empty())
        return std::unexpected(unavailable("native MTP span committed no target token"));
    for (int32_t t : committed)
        state_.commit(t);
    if (backend_.telemetry.level() == services::TelemetryLevel::Debug) {
        auto a = services::openai_identity_attrs(backend_, backend_.mode.label(), g_.ids);
        a.insert_or_assign("rorov_avido.native_mtp.span_draft_tokens", json::Value(n));
        a.insert_or_assign("rorov_avido.native_mtp.span_accepted_tokens",
                           json::Value(span.accepted));
        a.insert_or_assign("rorov_avido.native_mtp.span_committed_tokens",
                           json::Value(uint64_t{committed.size()}));
        a.insert_or_assign("rorov_avido.native_mtp.span_saved_forwards",
                           json::Value(uint64_t{committed.size() - 1}));
        a.insert_or_assign("rorov_avido.native_mtp.span_full_accept", json::Value(checkpointed));
        a.insert_or_assign("rorov_avido.native_mtp.span_verification_us", json::Value(verify_us));
        backend_.telemetry.emit_debug("stage.openai_native_mtp_span", std::move(a));
    }
    return stopped || remaining() == 0 ? StepAnswer::Finish : StepAnswer::Continue;
}

std::expected<bool, InferenceError> FeatureLoop::plain_step() {
    const uint64_t step_index = state_.decode_token_count;
    const auto phase_start = Clock::now();
    const uint64_t phase_unix = services::unix_now_ns();
    const bool mtp = g_.native_mtp;
    const int32_t input = state_.current;
    auto decoded = backend_.scheduler->execute_runtime_timed(
        mtp ? "native-mtp-decode" : "feature-decode-step",
        [&](RuntimeState& state) -> std::expected<Step, InferenceError> {
            auto s = state.session(key_);
            if (!s) return std::unexpected(util::openai_backend_error(s.error()));
            Step step;
            if (mtp) {
                const size_t cap =
                    std::max<uint64_t>(g_.speculative.native_mtp.max_draft_tokens, 1);
                auto t = (*s)->decode_step_sampled_mtp(input, sampling_, cap);
                if (!t) return std::unexpected(util::openai_backend_error(t.error()));
                step.token = t->first;
                step.draft = std::move(t->second);
            } else {
                auto t = (*s)->decode_step_sampled(input, sampling_);
                if (!t) return std::unexpected(util::openai_backend_error(t.error()));
                step.token = *t;
            }
            state.add_session_tokens(key_, 1);
            if (hooks_) {
                auto sig = (*s)->last_token_signal();
                if (!sig) return std::unexpected(util::openai_backend_error(sig.error()));
                step.signal = generation::FirstTokenSignal{sig->entropy, sig->top_margin};
            }
            return step;
        });
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    state_.fold(decoded->timing.lock_wait_ms, decoded->timing.lock_hold_ms);
    stats_.queue_wait_ms += decoded->timing.lock_wait_ms;
    const int32_t token = decoded->value.token;
    std::string_view verification = "none";
    if (mtp) {
        // A draft shorter than the minimum is dropped; the pending one is checked against the
        // token just decoded.
        auto draft = native_mtp::next_native_mtp_draft(true, std::move(decoded->value.draft));
        if (draft
            && draft->tokens.size() < std::max<uint64_t>(state_.mtp_options.min_draft_tokens, 1))
            draft.reset();
        const auto origin = state_.mtp_drafted_before
                                ? native_mtp::NativeMtpDraftOrigin::SerialAfterGap
                                : native_mtp::NativeMtpDraftOrigin::InitialSerial;
        if (draft) state_.mtp_drafted_before = true;
        const auto check = state_.mtp.observe_target_token(token, 0, draft, origin);
        verification = check.kind == native_mtp::DraftCheck::Kind::Accepted   ? "accepted"
                       : check.kind == native_mtp::DraftCheck::Kind::Rejected ? "rejected"
                                                                              : "none";
    }
    if (hooks_) {
        const std::optional<support::async::Handle> async =
            backend_.async.valid() ? std::optional(backend_.async) : std::nullopt;
        auto hooked = generation::maybe_run_generation_hooks(backend_, key_, g_.request, async,
                                                             state_.decode_token_count, hook_state_,
                                                             decoded->value.signal, std::nullopt);
        if (!hooked) return std::unexpected(std::move(hooked.error()));
        if (*hooked) {
            // Injected text replaces the sampled token, which is neither counted nor delivered.
            state_.current = **hooked;
            return false;
        }
    }
    state_.commit(token);
    if (backend_.telemetry.level() == services::TelemetryLevel::Debug) {
        auto a = services::openai_identity_attrs(backend_, backend_.mode.label(), g_.ids);
        a.insert_or_assign("rorov_avido.decode_step", json::Value(step_index));
        a.insert_or_assign("rorov_avido.decode_token_phase",
                           json::Value(step_index == 0  ? "cold"
                                       : step_index < 8 ? "warmup"
                                                        : "steady"));
        a.insert_or_assign("rorov_avido.decode_batch_size", json::Value(uint64_t{1}));
        a.insert_or_assign("rorov_avido.runtime_lock_wait_ms",
                           json::Value(decoded->timing.lock_wait_ms));
        a.insert_or_assign("rorov_avido.runtime_lock_hold_ms",
                           json::Value(decoded->timing.lock_hold_ms));
        a.insert_or_assign("rorov_avido.predicted_token", json::Value(int64_t{token}));
        if (mtp) a.insert_or_assign("rorov_avido.native_mtp.verification", json::Value("none"));
        a.insert_or_assign("rorov_avido.message_kind", json::Value("DecodeToken"));
        backend_.emit_openai_phase("stage.openai_decode_token", phase_start, phase_unix,
                                   std::move(a));
    }
    auto control = sink_(token);
    if (!control) return std::unexpected(std::move(control.error()));
    return *control == TokenControl::Stop;
}

double FeatureLoop::summary() {
    auto a = services::openai_identity_attrs(backend_, backend_.mode.label(), g_.ids);
    a.insert_or_assign("rorov_avido.decode_token_count", json::Value(state_.decode_token_count));
    a.insert_or_assign("rorov_avido.runtime_lock_wait_ms", json::Value(state_.lock_wait_ms));
    a.insert_or_assign("rorov_avido.runtime_lock_wait_max_ms",
                       json::Value(state_.lock_wait_max_ms));
    a.insert_or_assign("rorov_avido.runtime_lock_hold_ms", json::Value(state_.lock_hold_ms));
    a.insert_or_assign("rorov_avido.runtime_lock_hold_max_ms",
                       json::Value(state_.lock_hold_max_ms));
    a.insert_or_assign("rorov_avido.runtime_lock_acquires", json::Value(state_.lock_acquires));
    g_.speculative.insert_telemetry_attrs(a);
    stats_.decode_ms = ms_since(start_);
    if (state_.blocks) {
        state_.blocks->stats.insert_attrs(a);
        stats_.speculation = state_.blocks->stats.to_generated();
    }
    if (g_.native_mtp) {
        auto figures = state_.mtp.stats();
        if (auto pending = state_.mtp.take_pending()) figures.pending = pending->first.size();
        figures.insert_attrs(a);
        generation::NativeMtpDecodeTelemetry mtp;
        mtp.drafted = figures.drafted;
        mtp.accepted = figures.accepted;
        stats_.native_mtp = std::move(mtp);
    }
    return backend_.emit_openai_summary("stage.openai_decode", start_unix_ns_, start_,
                                        std::move(a));
}

std::expected<double, InferenceError> FeatureLoop::run(std::optional<int32_t> first_token) {
    state_.prompt_count = g_.prompt_tokens.size();
    state_.history = g_.prompt_tokens;
    state_.current = g_.prompt_tokens.back();
    hooks_ = backend_.hooks && g_.request && services::chat_corvel_hooks_enabled(*g_.request);
    bool stop = false;
    if (first_token) {
        if (is_cancelled(g_.cancellation)) return std::unexpected(unavailable("request cancelled"));
        state_.commit(*first_token);
        auto control = sink_(*first_token);
        if (!control) return std::unexpected(std::move(control.error()));
        stop = *control == TokenControl::Stop;
    } else if (state_.prompt_count < 2 && g_.max_tokens > 0) {
        // Nothing was prefilled: the single prompt token is the first decode input.
    }
    if (auto r = start_speculation(); !r) return std::unexpected(std::move(r.error()));
    while (!stop) {
        if (state_.decode_token_count >= g_.max_tokens) break;
        if (is_cancelled(g_.cancellation)) {
            cancelled_ = true;
            break;
        }
        StepAnswer answer = StepAnswer::NotTaken;
        if (state_.linear && state_.decode_token_count > 0) {
            auto a = linear_step();
            if (!a) return std::unexpected(std::move(a.error()));
            answer = *a;
        }
        if (answer == StepAnswer::NotTaken && state_.mtp.has_pending()) {
            auto a = native_mtp_span_step();
            if (!a) return std::unexpected(std::move(a.error()));
            answer = *a;
        }
        if (answer == StepAnswer::NotTaken && state_.blocks && state_.decode_token_count > 0) {
            auto a = block_step();
            if (!a) return std::unexpected(std::move(a.error()));
            answer = *a;
        }
        if (answer == StepAnswer::Finish) break;
        if (answer == StepAnswer::Continue) continue;
        auto stopped = plain_step();
        if (!stopped) return std::unexpected(std::move(stopped.error()));
        stop = *stopped;
    }
    return summary();
}

}  // namespace

bool greedy_sampling(const services::SamplingConfig& s) {
    if (!s.enabled) return true;
    return s.temperature <= 0.0f && s.repeat_penalty == 1.0f && s.presence_penalty == 0.0f
           && s.frequency_penalty == 0.0f && s.logit_bias.empty() && s.dry.multiplier == 0.0f;
}

std::expected<std::shared_ptr<LocalGenerationEngine>, InferenceError> LocalGenerationEngine::create(
    LocalGenerationOptions options) {
    if (auto v = options.speculative.validate(); !v)
        return std::unexpected(InferenceError::invalid_value(v.error()));
    if (auto attached = generation::draft_runner::attach_dflash_draft(options.speculative);
        !attached)
        return std::unexpected(std::move(attached.error()));
    return std::shared_ptr<LocalGenerationEngine>(new LocalGenerationEngine(std::move(options)));
}

services::SpeculativeDecodeConfig LocalGenerationEngine::flow_settings() const {
    const auto& s = options_.speculative;
    services::SpeculativeDecodeConfig out;
    out.strategy = s.effective_strategy;
    out.native_mtp = s.native_mtp.enabled;
    if (s.ngram_proposer) out.history_ngram = static_cast<uint32_t>(s.ngram_proposer->min_ngram);
    if (options_.draft_runner || options_.linear_proposals || s.ngram_proposer)
        out.proposal_length = static_cast<uint32_t>(
            s.ngram_proposer ? s.ngram_proposer->max_proposal_tokens : s.verify_window.max_tokens);
    return out;
}

speculative::SpeculativeDecodeConfig LocalGenerationEngine::settings_for(
    const services::SpeculativeDecodeConfig& requested) const {
    auto out = options_.speculative;
    const bool off = !requested.native_mtp && !requested.history_ngram && !requested.dflash
                     && !requested.proposal_length;
    if (off) {
        out.effective_strategy = "disabled";
        out.ngram_proposer.reset();
        out.ngram_extension.reset();
        out.native_mtp.enabled = false;
        out.dflash.reset();
    }
    return out;
}

void install_local_generation(StageOpenAiBackend& backend,
                              std::shared_ptr<LocalGenerationEngine> engine) {
    backend.speculative = engine->flow_settings();
    backend.native_mtp = engine->options().speculative.native_mtp.enabled;
    backend.local_decode_loop = std::move(engine);
}

bool uses_scheduler_builtin_driver(const StageOpenAiBackend& backend,
                                   const LocalGenerationEngine& engine, const LocalGeneration& g) {
    const auto& o = engine.options();
    const bool eligible = strategy_disabled(g.speculative.effective_strategy) && !o.linear_proposals
                          && !backend.kv && g.max_tokens > 0 && !o.draft_runner && !g.native_mtp
                          && !backend.hooks && !g.sampling.top_logprobs;
    if (backend.telemetry.level() == services::TelemetryLevel::Debug) {
        auto a = services::openai_identity_attrs(backend, backend.mode.label(), g.ids);
        a.insert_or_assign("corvel.scheduler.eligible", json::Value(eligible));
        a.insert_or_assign("corvel.scheduler.runtime_owner", json::Value("iteration-worker"));
        a.insert_or_assign("corvel.scheduler.generation_driver",
                           json::Value(eligible ? "built-in" : "feature"));
        a.insert_or_assign("corvel.scheduler.kv_enabled", json::Value(backend.kv != nullptr));
        a.insert_or_assign("corvel.scheduler.linear_proposal_enabled",
                           json::Value(o.linear_proposals.has_value()));
        a.insert_or_assign("corvel.scheduler.draft_enabled",
                           json::Value(o.draft_runner != nullptr));
        a.insert_or_assign("corvel.scheduler.native_mtp_enabled", json::Value(g.native_mtp));
        a.insert_or_assign("corvel.scheduler.speculative_strategy",
                           json::Value(g.speculative.effective_strategy));
        a.insert_or_assign("corvel.scheduler.hooks_enabled", json::Value(backend.hooks != nullptr));
        backend.telemetry.emit("stage.scheduler_route", std::move(a));
    }
    return eligible;
}

std::expected<DecodeOutcome, InferenceError> generate_local_tokens(
    const StageOpenAiBackend& backend, const LocalGenerationEngine& engine, LocalGeneration g,
    const linear_proposal::TokenSinkFn& on_token) {
    if (!backend.scheduler)
        return std::unexpected(unavailable("the backend has no scheduler worker"));
    const std::string session_key = g.ids.session_id;
    const auto prompt_ids = std::make_shared<const std::vector<int32_t>>(g.prompt_tokens);
    generation_receipt::GenerationLifecycleState lifecycle(
        backend.lifecycle, g.ids.request_wire_id, g.ids.session_wire_id, g.ids.agent_session,
        g.ids.request_id, g.prompt_tokens);
    std::optional<generation_receipt::GenerationReceiptObservation> observation;
    if (backend.receipts) {
        observation.emplace(backend.receipts->observation(g.max_tokens));
        backend.receipts->begin({prompt_ids, g.ids.request_wire_id, g.ids.session_wire_id,
                                 g.ids.agent_session, g.ids.request_id});
    }
    // Committed tokens go to the receipt ingress in batches (the lifecycle sees each one).
    std::optional<generation_receipt::GenerationLifecycleConfig> receipt_commits;
    if (backend.receipts)
        receipt_commits.emplace(generation_receipt::GenerationLifecycleConfig{
            backend.receipts->ingress, backend.receipts->delivery_failures});
    // Declared after the configuration it points to, so that it is flushed first.
    std::optional<generation_commit_batcher::GenerationCommitBatcher> batcher;
    batcher.emplace(receipt_commits ? &*receipt_commits : nullptr, g.ids.request_wire_id,
                    g.ids.session_wire_id);
    bool cancelled = false;
    DecodeOutcome stats;

    // Every committed token is recorded for the receipt and the lifecycle before the caller
    // sees it.
    const linear_proposal::TokenSinkFn sink =
        [&](int32_t token) -> std::expected<TokenControl, InferenceError> {
        if (observation) observation->record_token(token, g.ids.since_created());
        batcher->commit(token, g.ids.since_created());
        lifecycle.commit(token, g.ids.since_created());
        auto control = on_token(token);
        if (!control) return control;
        if (*control == TokenControl::Stop) {
            if (observation) observation->mark_stop();
            lifecycle.mark_stop();
        }
        return control;
    };

    auto run = [&]() -> std::expected<void, InferenceError> {
        if (is_cancelled(g.cancellation)) return std::unexpected(unavailable("request cancelled"));
        (void)uses_scheduler_builtin_driver(backend, engine, g);
        auto prefill = prefill_prompt(backend, g, session_key, stats);
        if (!prefill) return std::unexpected(std::move(prefill.error()));
        if (g.chat_sampling_metadata && !prefill->chat_sampling_configured)
            if (auto r = configure_chat_sampling(backend, session_key, *g.chat_sampling_metadata,
                                                 g.prompt_tokens.size(),
                                                 g.sampling.enabled ? &g.sampling : nullptr);
                !r)
                return std::unexpected(std::move(r.error()));
        FeatureLoop loop(backend, engine, g, session_key, stats, cancelled, sink);
        auto decoded = loop.run(prefill->first_token);
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        if (g.sampling.top_logprobs) {
            auto lp = backend.scheduler->execute_runtime(
                "take-token-logprobs",
                [&](RuntimeState& state)
                    -> std::expected<std::vector<corvel_runtime::session::TokenLogprobs>,
                                     InferenceError> {
                    auto s = state.session(session_key);
                    if (!s) return std::unexpected(util::openai_backend_error(s.error()));
                    auto taken = (*s)->take_token_logprobs();
                    if (!taken) return std::unexpected(util::openai_backend_error(taken.error()));
                    return std::move(*taken);
                });
            if (!lp) return std::unexpected(std::move(lp.error()));
            const auto reader = services::lock_runtime(*backend.runtime)->reader();
            std::vector<generation::GeneratedTokenLogprob> list;
            auto item = [&](int32_t id, float logprob) {
                generation::GeneratedTokenLogprob out;
                const int32_t ids[1] = {id};
                if (auto text = reader.detokenize_bytes(ids)) {
                    out.bytes.assign(text->begin(), text->end());
                    out.text = std::move(*text);
                }
                out.logprob = logprob;
                return out;
            };
            for (const auto& entry : *lp) {
                bool finite = std::isfinite(entry.logprob);
                auto e = item(entry.token, entry.logprob);
                for (const auto& [id, value] : entry.top_logprobs) {
                    finite = finite && std::isfinite(value);
                    auto top = item(id, value);
                    e.top.push_back({std::move(top.text), std::move(top.bytes), top.logprob});
                }
                if (!finite)
                    return std::unexpected(unavailable(
                        "a sampled token's raw logits were unavailable, so its logprobs cannot "
                        "be reported"));
                list.push_back(std::move(e));
            }
            stats.logprobs = std::move(list);
        }
        return {};
    };
    auto result = run();
    batcher.reset();  // submits what is still pending
    // Receipt and lifecycle strictly before the session goes: building the receipt reads it.
    flow::finalize_generation_receipt(
        backend,
        {std::move(observation),
         std::chrono::duration_cast<generation_receipt::GenerationTime>(
             std::chrono::duration<double, std::milli>(stats.prompt_ms + stats.decode_ms)),
         session_key, prompt_ids, g.ids.request_wire_id, g.ids.session_wire_id, g.ids.agent_session,
         cancelled, g.ids.request_id},
        result.has_value());
    if (cancelled && lifecycle.finish_reason() == generation_receipt::kFinishUnset)
        lifecycle.mark_cancelled();
    lifecycle.finish(result.has_value());
    if (engine.options().draft_runner) engine.options().draft_runner->end(session_key);
    flow::cleanup_local_generation_session(backend, session_key, g.ids);
    if (!result) return std::unexpected(std::move(result.error()));
    return stats;
}

std::expected<DecodeOutcome, InferenceError> LocalGenerationEngine::generate(
    const StageOpenAiBackend& backend, generation_flow::text_generation::LocalTokensRequest request,
    services::TextGenerationCollector& collector) {
    LocalGeneration g;
    g.prompt_tokens = std::move(request.prompt_tokens);
    g.sampling = std::move(request.sampling);
    g.speculative = settings_for(request.speculative);
    g.ids = std::move(request.ids);
    g.prefix_hint_tokens = std::move(request.reusable_prefix);
    g.chat_sampling_metadata = std::move(request.prompt_metadata);
    g.cancellation = std::move(request.cancellation);
    g.request = std::move(request.request);
    g.max_tokens = request.token_limit;
    g.native_mtp = request.native_mtp && g.speculative.native_mtp.enabled;
    if (g.prompt_tokens.empty())
        return std::unexpected(InferenceError::invalid_value("the prompt has no tokens"));
    const bool want_logprobs = g.sampling.top_logprobs.has_value();
    auto outcome = generate_local_tokens(
        backend, *this, std::move(g),
        [&](int32_t token) -> std::expected<TokenControl, InferenceError> {
            auto control = collector.push_token(token);
            if (!control) return std::unexpected(std::move(control.error()));
            return *control == services::CollectorControl::Stop ? TokenControl::Stop
                                                                : TokenControl::Continue;
        });
    if (outcome && want_logprobs && outcome->logprobs)
        // The end-of-generation token is not part of the text.
        outcome->logprobs->resize(
            std::min<size_t>(outcome->logprobs->size(), collector.completion_tokens()));
    return outcome;
}

}  // namespace corvel_serving::frontend::local_generation
