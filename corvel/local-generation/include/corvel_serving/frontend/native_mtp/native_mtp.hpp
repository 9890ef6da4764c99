// Drafts of a model's own multi-token-prediction heads and the verification that every path
// sharing proposed tokens uses: the per-request options and the draft cap of models with
// recurrent state, the verifier that keeps a request's pending draft and its figures, the
// classification of one verify window, and the repair of a runtime session after a partly
// rejected span or linear proposal.
#pragma once

#include <corvel_serving/frontend/draft_decoding/config.hpp>
#include <corvel_serving/frontend/services/backend.hpp>

#include <corvel_inference_api/errors.hpp>
#include <corvel_runtime/model.hpp>
#include <corvel_runtime/session.hpp>
#include <support/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace corvel_serving::frontend::native_mtp {

using corvel_inference_api::errors::InferenceError;

struct NativeMtpDecodeOptions {
    std::string ngram_proposer = "none";
    uint64_t max_draft_tokens = 1;
    uint64_t min_draft_tokens = 0;
    uint64_t reject_cooldown_tokens = 0;
    uint64_t suppress_cooldown_draft_limit = 0;
    uint64_t ngram_size = 0;
    uint64_t ngram_max_proposal_tokens = 0;
    uint64_t verify_window_min_tokens = 1;
    uint64_t verify_window_max_tokens = 1;
    bool suppress_cooldown_drafts = false;
    bool ngram_hybrid = false;
    bool ngram_extension_enabled = false;

    static NativeMtpDecodeOptions from_config(const speculative::SpeculativeDecodeConfig& config);
};

// Models with recurrent or hybrid state draft at most one token.
void apply_native_mtp_draft_cap(speculative::SpeculativeDecodeConfig& config,
                                std::optional<corvel_runtime::native::ModelStateKind> kind);

// CORVEL_DFLASH_EARLY_VERDICT: "0", "no", "off" or "false" (blanks trimmed) disable.
bool early_verdict_enabled();

enum class NativeMtpDraftOrigin : uint8_t { InitialSerial = 0, SerialAfterGap = 1, VerifyNext = 2 };
std::string_view origin_name(std::optional<NativeMtpDraftOrigin> origin);  // "ngram" when absent

using RuntimeDraft = corvel_runtime::native_mtp::NativeMtpDraft;

// The runtime's draft when drafting is on, its compute time floored at 0.
std::optional<RuntimeDraft> next_native_mtp_draft(bool enabled, std::optional<RuntimeDraft> draft);

struct NativeMtpStats {
    uint64_t drafted = 0;
    uint64_t accepted = 0;
    uint64_t rejected = 0;
    uint64_t pending = 0;
    uint64_t verifications = 0;
    int64_t proposal_compute_us = 0;
    int64_t verification_compute_us = 0;
    // "rorov_avido.native_mtp.*"; only "enabled" false when nothing was drafted or checked.
    void insert_attrs(support::json::Object& attributes) const;
};

struct DraftCheck {
    enum class Kind : uint8_t { None, Accepted, Rejected } kind = Kind::None;
    int32_t draft = 0;
    int32_t target = 0;
    bool operator==(const DraftCheck&) const = default;
};

struct SpanObservation {
    uint64_t accepted = 0;
    DraftCheck first;
    bool rejected = false;
    bool operator==(const SpanObservation&) const = default;
};

class NativeMtpVerifier {
  public:
    void observe_next_draft(const std::optional<RuntimeDraft>& draft, NativeMtpDraftOrigin origin);
    DraftCheck observe_target_token(int32_t target, int64_t verify_us,
                                    const std::optional<RuntimeDraft>& next,
                                    NativeMtpDraftOrigin next_origin);
    SpanObservation observe_taken_draft_span(std::span<const int32_t> draft,
                                             std::span<const int32_t> target, int64_t verify_us);
    // Takes the pending draft out (nothing pending afterwards).
    std::optional<std::pair<std::vector<int32_t>, NativeMtpDraftOrigin>> take_pending();
    // Puts a draft taken out back unchanged.
    void put_back(std::vector<int32_t> tokens, NativeMtpDraftOrigin origin);
    bool has_pending() const { return origin_.has_value() && !pending_.empty(); }
    const NativeMtpStats& stats() const { return stats_; }

  private:
    std::vector<int32_t> pending_;
    NativeMtpStats stats_;
    std::optional<NativeMtpDraftOrigin> origin_;
};

struct NativeMtpVerifyWindowDecision {
    uint64_t accepted = 0;
    uint64_t committed = 0;
    bool rejected = false;
    bool operator==(const NativeMtpVerifyWindowDecision&) const = default;
};

using EogTest = std::function<std::expected<bool, InferenceError>(int32_t)>;

// `predictions[i]` is the target's token after window position i; the one after the last
// proposal token is the boundary token, committed when every proposal token was accepted.
std::expected<NativeMtpVerifyWindowDecision, InferenceError> classify_native_mtp_verify_window(
    std::span<const int32_t> proposal, std::span<const int32_t> predictions, uint64_t generated,
    uint64_t max_tokens, const EogTest& is_eog);

// What the repairs need of the generation.
struct RepairRequest {
    std::string session_key;
    const services::SamplingConfig* sampling = nullptr;  // only when enabled
    std::optional<std::string> chat_sampling_metadata;
    uint64_t prompt_tokens = 0;
};

// After a native MTP span: retires the span's verify checkpoint (`checkpointed`), or trims the
// session back to base + committed; a failed trim or a session left elsewhere retires the
// session. `verify_tokens` are the span's verified inputs.
std::expected<void, InferenceError> repair_native_mtp_span(
    const services::StageOpenAiBackend& backend, const RepairRequest& request,
    uint64_t base_position, std::span<const int32_t> verify_tokens, uint64_t committed,
    bool checkpointed);

struct RepairTiming {
    uint64_t repair_us = 0;
    uint64_t lock_wait_us = 0;
    uint64_t lock_hold_us = 0;
    uint64_t lock_acquires = 0;
};

struct LinearProposalBranch {
    RepairRequest request;
    uint64_t base_position = 0;
    std::span<const int32_t> verify_tokens;
    uint64_t canonical_position = 0;
    uint64_t position_after_verify = 0;
    uint64_t base_plus_predictions = 0;
};

// After a verified linear proposal: trims the rejected tail ("linear-proposal-repair") or, when
// nothing is left to trim, retires the verify checkpoint ("linear-proposal-retire").
std::expected<RepairTiming, InferenceError> trim_branch_suffix_or_retire(
    const services::StageOpenAiBackend& backend, const LinearProposalBranch& branch);

// Milliseconds as whole microseconds: rounded half away from zero, 0 unless finite and
// positive, saturating.
uint64_t ms_to_us(double ms);

}  // namespace corvel_serving::frontend::native_mtp
