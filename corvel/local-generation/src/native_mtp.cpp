#include <corvel_serving/frontend/native_mtp/native_mtp.hpp>

#include <corvel_serving/frontend/util.hpp>
#include <corvel_serving/grammar_bounds.hpp>

#include <corvel_events/diagnostics.hpp>
#include <support/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common.hpp"

namespace corvel_serving::frontend::native_mtp {

using local_common::sat_add;
using local_common::unavailable;

namespace {

namespace json = support::json;
using corvel_inference_api::errors::InferenceErrorKind;
using corvel_runtime::native::ModelStateKind;
using services::RuntimeState;

int64_t sat_add_i(int64_t a, int64_t b) {
    int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return out;
}

std::string_view kind_name(std::optional<ModelStateKind> kind) {
    if (!kind) return "None";
    switch (*kind) {
        case ModelStateKind::Dense:
            return "Some(Dense)";
        case ModelStateKind::Recurrent:
            return "Some(Recurrent)";
        case ModelStateKind::Hybrid:
            return "Some(Hybrid)";
        case ModelStateKind::Diffusion:
            return "Some(Diffusion)";
    }
    return "None";
}

// Chat sampling is configured again after a repair, since the sampler state followed the
// rejected tokens too.
std::expected<void, InferenceError> reconfigure_chat_sampling(RuntimeState& state,
                                                              const RepairRequest& r) {
    if (auto bad = grammar_bounds::check_chat_metadata_grammar(*r.chat_sampling_metadata))
        return std::unexpected(InferenceError::invalid_value(*bad));
    auto s = state.session(r.session_key);
    if (!s) return std::unexpected(util::openai_backend_error(s.error()));
    if (auto c =
            (*s)->configure_chat_sampling(*r.chat_sampling_metadata, r.prompt_tokens, r.sampling);
        !c)
        return std::unexpected(util::openai_backend_error(c.error()));
    return {};
}

// Trims the session to `canonical`; a failed trim or a session left elsewhere retires it.
std::expected<void, InferenceError> trim_or_retire(RuntimeState& state, const std::string& key,
                                                   uint64_t canonical, std::string_view what) {
    if (auto r = state.trim_session(key, canonical); !r) {
        (void)state.drop_session_timed(key);
        return std::unexpected(unavailable(fmt::format(
            "{} repair failed and the session was retired: {}", what, r.error().display())));
    }
    return {};
}

std::expected<void, InferenceError> check_position(RuntimeState& state, const std::string& key,
                                                   uint64_t canonical, std::string_view what,
                                                   std::string_view gone) {
    const auto count = state.session_token_count(key);
    if (!count) return std::unexpected(unavailable(gone));
    if (*count != canonical) {
        (void)state.drop_session_timed(key);
        return std::unexpected(unavailable(fmt::format(
            "{} repair position mismatch: observed {}, expected {}", what, *count, canonical)));
    }
    return {};
}

}  // namespace

uint64_t ms_to_us(double ms) {
    if (!std::isfinite(ms) || ms <= 0) return 0;
    const double us = std::round(ms * 1000.0);
    return us >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(us);
}

NativeMtpDecodeOptions NativeMtpDecodeOptions::from_config(
    const speculative::SpeculativeDecodeConfig& c) {
    NativeMtpDecodeOptions o;
    if (c.ngram_proposer)
        o.ngram_proposer = speculative::ngram_proposer_label(c.ngram_proposer->kind);
    o.max_draft_tokens = std::max<uint64_t>(c.native_mtp.max_draft_tokens, 1);
    o.min_draft_tokens = std::min(c.native_mtp.min_draft_tokens, o.max_draft_tokens);
    o.reject_cooldown_tokens = c.native_mtp.reject_cooldown_tokens;
    o.suppress_cooldown_draft_limit = c.native_mtp.suppress_cooldown_draft_limit;
    o.ngram_size = c.ngram_proposer ? c.ngram_proposer->min_ngram : 0;
    o.ngram_max_proposal_tokens = c.ngram_extension  ? c.ngram_extension->max_tokens
                                  : c.ngram_proposer ? c.ngram_proposer->max_proposal_tokens
                                                     : 0;
    o.verify_window_min_tokens = std::max<uint64_t>(c.verify_window.min_tokens, 1);
    o.verify_window_max_tokens = std::max<uint64_t>(c.verify_window.max_tokens, 1);
    o.suppress_cooldown_drafts = c.native_mtp.suppress_cooldown_drafts;
    o.ngram_hybrid = c.ngram_proposer && c.ngram_extension;
    o.ngram_extension_enabled =
        c.ngram_proposer && (c.ngram_extension ? true : !c.native_mtp.enabled);
    return o;
}

void apply_native_mtp_draft_cap(speculative::SpeculativeDecodeConfig& config,
                                std::optional<ModelStateKind> kind) {
    if (!kind || (*kind != ModelStateKind::Recurrent && *kind != ModelStateKind::Hybrid)) return;
    const uint64_t old = config.native_mtp.max_draft_tokens;
    const uint64_t capped = old >= 1 ? 1 : 0;
    if (capped == old) return;
    config.native_mtp.max_draft_tokens = capped;
    config.native_mtp.min_draft_tokens = std::min(config.native_mtp.min_draft_tokens, capped);
    if (config.native_mtp.enabled)
        (void)corvel_events::diagnostics::emit(corvel_events::diagnostics::Warning{
            fmt::format("native MTP draft tokens capped from {} to {}: this model has recurrent "
                        "state, and more than one draft token is about 7x slower on hybrid and "
                        "recurrent models until the rollback depth is sized from the "
                        "speculative window (#2318)",
                        old, capped),
            fmt::format("model_state_kind={}", kind_name(kind))});
}

bool early_verdict_enabled() {
    const char* raw = std::getenv("CORVEL_DFLASH_EARLY_VERDICT");
    if (raw == nullptr) return true;
    const auto v = support::trim_ascii_white_space(raw);
    return !(v == "0" || v == "no" || v == "off" || v == "false");
}

std::string_view origin_name(std::optional<NativeMtpDraftOrigin> origin) {
    if (!origin) return "ngram";
    switch (*origin) {
        case NativeMtpDraftOrigin::InitialSerial:
            return "initial_serial";
        case NativeMtpDraftOrigin::SerialAfterGap:
            return "serial_after_gap";
        case NativeMtpDraftOrigin::VerifyNext:
            return "verify_next";
    }
    return "ngram";
}

std::optional<RuntimeDraft> next_native_mtp_draft(bool enabled, std::optional<RuntimeDraft> draft) {
    if (!enabled || !draft) return std::nullopt;
    draft->draft_metric = std::max<int64_t>(draft->draft_metric, 0);
    return draft;
}

void NativeMtpStats::insert_attrs(json::Object& a) const {
    if (drafted == 0 && accepted + rejected == 0) {
        a.insert_or_assign("rorov_avido.native_mtp.enabled", json::Value(false));
        return;
    }
    a.insert_or_assign("rorov_avido.native_mtp.enabled", json::Value(true));
    a.insert_or_assign("rorov_avido.native_mtp.drafted", json::Value(drafted));
    a.insert_or_assign("rorov_avido.native_mtp.accepted", json::Value(accepted));
    a.insert_or_assign("rorov_avido.native_mtp.rejected", json::Value(rejected));
    a.insert_or_assign("rorov_avido.native_mtp.pending", json::Value(pending));
    const uint64_t checked = sat_add(accepted, rejected);
    a.insert_or_assign(
        "rorov_avido.native_mtp.accept_rate",
        json::Value(checked == 0 ? 0.0
                                 : static_cast<double>(accepted) / static_cast<double>(checked)));
    a.insert_or_assign("rorov_avido.native_mtp.proposal_compute_us",
                       json::Value(proposal_compute_us));
    a.insert_or_assign("rorov_avido.native_mtp.verification_compute_us",
                       json::Value(verification_compute_us));
    a.insert_or_assign("rorov_avido.native_mtp.verifications", json::Value(verifications));
}

void NativeMtpVerifier::observe_next_draft(const std::optional<RuntimeDraft>& draft,
                                           NativeMtpDraftOrigin origin) {
    if (!draft) return;
    stats_.drafted = sat_add(stats_.drafted, draft->tokens.size());
    stats_.proposal_compute_us = sat_add_i(stats_.proposal_compute_us, draft->draft_metric);
    pending_ = draft->tokens;
    origin_ = origin;
}

DraftCheck NativeMtpVerifier::observe_target_token(int32_t target, int64_t verify_us,
                                                   const std::optional<RuntimeDraft>& next,
                                                   NativeMtpDraftOrigin next_origin) {
    DraftCheck check;
    const auto origin = std::exchange(origin_, std::nullopt);
    if (origin && !pending_.empty()) {
        stats_.verification_compute_us = sat_add_i(stats_.verification_compute_us, verify_us);
        const int32_t draft = pending_.front();
        stats_.verifications = sat_add(stats_.verifications, 1);
        if (draft == target) {
            stats_.accepted = sat_add(stats_.accepted, 1);
            check = {DraftCheck::Kind::Accepted, draft, target};
        } else {
            stats_.rejected = sat_add(stats_.rejected, 1);
            check = {DraftCheck::Kind::Rejected, draft, target};
        }
    }
    pending_.clear();
    observe_next_draft(next, next_origin);
    return check;
}

SpanObservation NativeMtpVerifier::observe_taken_draft_span(std::span<const int32_t> draft,
                                                            std::span<const int32_t> target,
                                                            int64_t verify_us) {
    if (draft.empty() || target.empty()) return {};
    stats_.verifications = sat_add(stats_.verifications, 1);
    stats_.verification_compute_us = sat_add_i(stats_.verification_compute_us, verify_us);
    if (draft[0] != target[0]) {
        stats_.rejected = sat_add(stats_.rejected, 1);
        return {0, {DraftCheck::Kind::Rejected, draft[0], target[0]}, true};
    }
    stats_.accepted = sat_add(stats_.accepted, 1);
    const DraftCheck first{DraftCheck::Kind::Accepted, draft[0], draft[0]};
    const size_t n = std::min(draft.size(), target.size());
    for (size_t i = 1; i < n; ++i) {
        stats_.verifications = sat_add(stats_.verifications, 1);
        if (draft[i] != target[i]) {
            stats_.rejected = sat_add(stats_.rejected, 1);
            return {i, first, true};
        }
        stats_.accepted = sat_add(stats_.accepted, 1);
    }
    return {n, first, false};
}

std::optional<std::pair<std::vector<int32_t>, NativeMtpDraftOrigin>>
NativeMtpVerifier::take_pending() {
    const auto origin = std::exchange(origin_, std::nullopt);
    if (!origin || pending_.empty()) {
        pending_.clear();
        return std::nullopt;
    }
    return std::pair(std::exchange(pending_, {}), *origin);
}

void NativeMtpVerifier::put_back(std::vector<int32_t> tokens, NativeMtpDraftOrigin origin) {
    pending_ = std::move(tokens);
    origin_ = origin;
}

std::expected<NativeMtpVerifyWindowDecision, InferenceError> classify_native_mtp_verify_window(
    std::span<const int32_t> proposal, std::span<const int32_t> predictions, uint64_t generated,
    uint64_t max_tokens, const EogTest& is_eog) {
    for (uint64_t i = 0; i < proposal.size(); ++i) {
        if (i == predictions.size())
            return std::unexpected(
                unavailable(fmt::format("native MTP verify window ended before a decision: got {} "
                                        "predictions after accepting {} proposal tokens",
                                        predictions.size(), i)));
        if (predictions[i] != proposal[i]) return NativeMtpVerifyWindowDecision{i, i + 1, true};
        auto eog = is_eog(predictions[i]);
        if (!eog) return std::unexpected(std::move(eog.error()));
        if (*eog || generated + i + 1 >= max_tokens)
            return NativeMtpVerifyWindowDecision{i + 1, i + 1, false};
    }
    if (predictions.size() <= proposal.size())
        return std::unexpected(unavailable(
            fmt::format("native MTP verify window omitted the boundary token after accepting "
                        "every proposal token: got {} expected {}",
                        predictions.size(), proposal.size() + 1)));
    const uint64_t room = max_tokens > generated ? max_tokens - generated : 0;
    return NativeMtpVerifyWindowDecision{proposal.size(),
                                         std::min<uint64_t>(room, proposal.size() + 1), false};
}

std::expected<void, InferenceError> repair_native_mtp_span(
    const services::StageOpenAiBackend& backend, const RepairRequest& request,
    uint64_t base_position, std::span<const int32_t> verify_tokens, uint64_t committed,
    bool checkpointed) {
    if (base_position > UINT64_MAX - committed)
        return std::unexpected(unavailable("native MTP span canonical position overflow"));
    const uint64_t canonical = base_position + committed;
    auto r = backend.scheduler->execute_runtime_timed(
        "native-mtp-repair", [&](RuntimeState& state) -> std::expected<int, InferenceError> {
            auto s = state.session(request.session_key);
            if (!s) return std::unexpected(util::openai_backend_error(s.error()));
            if (checkpointed) {
                if (auto c = (*s)->retire_verify_checkpoint(verify_tokens); !c)
                    return std::unexpected(util::openai_backend_error(c.error()));
                return 0;
            }
            if (auto t = trim_or_retire(state, request.session_key, canonical, "native MTP span");
                !t)
                return std::unexpected(std::move(t.error()));
            if (request.chat_sampling_metadata)
                if (auto c = reconfigure_chat_sampling(state, request); !c)
                    return std::unexpected(std::move(c.error()));
            if (auto p = check_position(state, request.session_key, canonical, "native MTP span",
                                        "repaired native MTP span session disappeared");
                !p)
                return std::unexpected(std::move(p.error()));
            return 0;
        });
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

std::expected<RepairTiming, InferenceError> trim_branch_suffix_or_retire(
    const services::StageOpenAiBackend& backend, const LinearProposalBranch& b) {
    const auto start = std::chrono::steady_clock::now();
    const auto& key = b.request.session_key;
    std::expected<services::Timed<int>, InferenceError> r;
    if (b.canonical_position < b.position_after_verify) {
        r = backend.scheduler->execute_runtime_timed(
            "linear-proposal-repair",
            [&](RuntimeState& state) -> std::expected<int, InferenceError> {
                if (auto t = trim_or_retire(state, key, b.canonical_position, "linear proposal");
                    !t)
                    return std::unexpected(std::move(t.error()));
                if (b.request.chat_sampling_metadata
                    && b.canonical_position < b.base_plus_predictions)
                    if (auto c = reconfigure_chat_sampling(state, b.request); !c)
                        return std::unexpected(std::move(c.error()));
                if (auto p = check_position(state, key, b.canonical_position, "linear proposal",
                                            "repaired linear proposal session disappeared");
                    !p)
                    return std::unexpected(std::move(p.error()));
                return 0;
            });
    } else {
        r = backend.scheduler->execute_runtime_timed(
            "linear-proposal-retire",
            [&](RuntimeState& state) -> std::expected<int, InferenceError> {
                auto s = state.session(key);
                if (!s) return std::unexpected(util::openai_backend_error(s.error()));
                if (auto c = (*s)->retire_verify_checkpoint(b.verify_tokens); !c)
                    return std::unexpected(util::openai_backend_error(c.error()));
                return 0;
            });
    }
    if (!r) return std::unexpected(std::move(r.error()));
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    return RepairTiming{static_cast<uint64_t>(std::max<int64_t>(us, 0)),
                        ms_to_us(r->timing.lock_wait_ms), ms_to_us(r->timing.lock_hold_ms), 1};
}

}  // namespace corvel_serving::frontend::native_mtp
