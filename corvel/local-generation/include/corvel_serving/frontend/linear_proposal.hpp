// Proposals of tokens verified locally: an outside source (a serving plugin) may propose the
// next tokens at a decode boundary. Serving never trusts them: the query screens what comes
// back, the whole run is verified against the target in one pass, the agreeing prefix plus the
// target's own next token is committed, the rejected rows are trimmed, and the source is told
// what happened. The blocks of draft models and history n-grams use the same local execution.
#pragma once

#include <corvel_serving/frontend/native_mtp/native_mtp.hpp>
#include <corvel_serving/frontend/services/backend.hpp>

#include <corvel_inference_api/errors.hpp>
#include <support/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvel_serving::frontend::linear_proposal {

using corvel_inference_api::errors::InferenceError;
using Clock = std::chrono::steady_clock;

// The source's name for one proposal: 1 to 64 bytes, never interpreted.
class OpaqueProposalDecisionId {
  public:
    static std::expected<OpaqueProposalDecisionId, std::string> create(std::string bytes);
    const std::string& bytes() const { return bytes_; }
    bool operator==(const OpaqueProposalDecisionId&) const = default;

  private:
    explicit OpaqueProposalDecisionId(std::string bytes) : bytes_(std::move(bytes)) {}
    std::string bytes_;
};

struct LinearProposal {
    OpaqueProposalDecisionId decision_id;
    std::vector<int32_t> tokens;
};

struct GenerationIdPair {
    uint64_t request_id = 0;
    uint64_t session_id = 0;
};

struct LinearProposalRequest {
    const std::vector<int32_t>* pending_tokens = nullptr;
    GenerationIdPair ids;
    uint64_t prompt_tokens = 0;
    uint64_t position = 0;
    uint64_t generated_tokens = 0;
    uint64_t max_tokens = 0;
    Clock::time_point deadline;
};

enum class LinearProposalSourceOutcome : uint8_t {
    Ready = 0,
    Abstained = 1,
    HostDeadlineExceeded = 2,
    QueueFull = 3,
    DeadlineExceededBeforeDispatch = 4,
    DeadlineExceededInPlugin = 5,
    CandidateReturnedTooLate = 6,
    SourceError = 7,
};
std::string_view outcome_word(LinearProposalSourceOutcome outcome);

struct LinearProposalSourceTelemetry {
    uint64_t queue_wait_us = 0;
    uint64_t callback_us = 0;
    LinearProposalSourceOutcome outcome = LinearProposalSourceOutcome::Ready;
    void insert_telemetry_attrs(support::json::Object& attributes) const;
};

struct LinearProposalSourceResponse {
    std::optional<LinearProposal> proposal;
    std::optional<LinearProposalSourceTelemetry> telemetry;
};

enum class LinearProposalDiscardReason : uint8_t {
    DeadlineExceeded = 0,
    InvalidLength = 1,
    InvalidToken = 2,
    PositionMismatch = 3,
    ExecutionFailed = 4,
};

enum class LinearProposalDisposition : uint8_t { FullAccept = 0, FirstMismatch = 1, Stopped = 2 };
std::string_view disposition_word(LinearProposalDisposition disposition);

struct LinearProposalReceipt {
    std::optional<int32_t> next_token;
    OpaqueProposalDecisionId decision_id;
    std::vector<int32_t> committed;
    std::vector<int32_t> predictions;
    GenerationIdPair ids;
    uint64_t proposed = 0;
    uint64_t verify_rows = 0;
    uint64_t accepted = 0;
    uint64_t generated_after = 0;
    uint64_t canonical_predictions = 0;
    uint64_t base_position = 0;
    uint64_t position_after_verification = 0;
    uint64_t canonical_position = 0;
    uint64_t trimmed_rows = 0;
    uint64_t proposal_us = 0;
    uint64_t verify_us = 0;
    uint64_t repair_us = 0;
    uint64_t total_us = 0;
    uint64_t lock_wait_us = 0;
    uint64_t lock_hold_us = 0;
    uint64_t lock_acquires = 0;
    LinearProposalDisposition disposition = LinearProposalDisposition::Stopped;
    void insert_telemetry_attrs(support::json::Object& attributes) const;
};

// The outside source of proposals; shared by all requests of a model, so thread-safe.
class LinearProposalIngress {
  public:
    virtual ~LinearProposalIngress() = default;
    virtual std::expected<LinearProposalSourceResponse, InferenceError> propose(
        const LinearProposalRequest& request) = 0;
    virtual std::expected<void, InferenceError> report(const LinearProposalReceipt& receipt) = 0;
    virtual uint64_t report_delivery_failures() = 0;
    virtual std::expected<void, InferenceError> discard(const OpaqueProposalDecisionId& id,
                                                        LinearProposalDiscardReason reason) = 0;
};

class LinearProposalIngressConfig {
  public:
    static std::expected<LinearProposalIngressConfig, std::string> create(
        std::shared_ptr<LinearProposalIngress> ingress, Clock::duration deadline,
        uint64_t max_tokens);
    const std::shared_ptr<LinearProposalIngress>& ingress() const { return ingress_; }
    Clock::duration deadline() const { return deadline_; }
    uint64_t max_tokens() const { return max_tokens_; }

  private:
    LinearProposalIngressConfig() = default;
    std::shared_ptr<LinearProposalIngress> ingress_;
    Clock::duration deadline_{};
    uint64_t max_tokens_ = 0;
};

struct LinearProposalQuery {
    std::vector<int32_t> pending_tokens;
    GenerationIdPair ids;
    uint64_t prompt_tokens = 0;
    uint64_t generated_tokens = 0;
    uint64_t position = 0;
    uint64_t remaining_budget = 0;
    uint64_t proposal_cap = 0;
};

struct QueriedLinearProposal {
    LinearProposal proposal;
    uint64_t proposal_us = 0;
    std::optional<LinearProposalSourceTelemetry> telemetry;
    Clock::time_point queried_at;
};

struct NotRequested {};
struct NoProposal {
    std::optional<LinearProposalSourceTelemetry> telemetry;
};
struct Late {
    uint64_t proposal_us = 0;
    std::optional<LinearProposalSourceTelemetry> telemetry;
};
using LinearProposalQueryOutcome =
    std::variant<NotRequested, NoProposal, Late, QueriedLinearProposal>;

// Asks the source at the decode boundary and screens the answer: late, empty, over-long
// offers and token ids outside the model's vocabulary (`vocab_size`) are discarded.
std::expected<LinearProposalQueryOutcome, InferenceError> query_linear_proposal(
    const LinearProposalIngressConfig& config, LinearProposalQuery query, uint64_t vocab_size);

enum class TokenControl : uint8_t { Continue, Stop };
using TokenSinkFn = std::function<std::expected<TokenControl, InferenceError>(int32_t)>;

// What one local verification needs of the generation.
struct LocalLinearProposalContext {
    std::string session_key;
    const services::SamplingConfig* sampling = nullptr;  // null: the most likely token
    std::optional<services::CancellationToken> cancellation;
    uint64_t decode_token_count = 0;
    uint64_t max_tokens = 0;
    int32_t current_token = 0;
    uint64_t base_position = 0;  // session tokens before the current token
    std::optional<std::string> chat_sampling_metadata;
    uint64_t prompt_tokens = 0;
};

// One local verification of proposed tokens.
struct LinearProposalExecution {
    std::vector<int32_t> proposed;
    std::vector<int32_t> predictions;  // the target's token after each verified input
    std::vector<int32_t> committed;    // passed to the sink, in order
    native_mtp::NativeMtpVerifyWindowDecision decision;
    bool stopped = false;  // the sink answered stop
    uint64_t position_after_verification = 0;
    uint64_t canonical_position = 0;
    double verify_ms = 0;
    double repair_ms = 0;
    double lock_wait_ms = 0;
    double lock_hold_ms = 0;
    uint64_t lock_acquires = 0;
};

// Verifies the current token and `proposal` in one target pass ("linear-proposal-verify"),
// delivers the committed tokens to `sink` (the agreeing prefix and the target's own next
// token, never past an end-of-generation token or the token limit) and trims the session back
// to the canonical position; the repair's error wins over a delivery error. Nothing when the
// session is not where the proposal expects it.
std::expected<std::optional<LinearProposalExecution>, InferenceError> execute_local_linear_proposal(
    const services::StageOpenAiBackend& backend, const LocalLinearProposalContext& context,
    const std::vector<int32_t>& proposal, const TokenSinkFn& sink);

// The receipt of an executed queried proposal.
std::expected<LinearProposalReceipt, InferenceError> linear_proposal_receipt(
    const QueriedLinearProposal& queried, const LocalLinearProposalContext& context,
    GenerationIdPair ids, const LinearProposalExecution& execution);

void warn_terminal_discard_failed();

// Runs `executor`; when it fails, tells the source (reason "execution failed") and returns the
// executor's own error even if that discard fails too.
template <class Executor>
auto execute_linear_proposal_with_terminal_discard(LinearProposalIngress& ingress,
                                                   const OpaqueProposalDecisionId& id,
                                                   Executor&& executor) -> decltype(executor()) {
    auto result = executor();
    if (!result) {
        if (auto d = ingress.discard(id, LinearProposalDiscardReason::ExecutionFailed); !d)
            warn_terminal_discard_failed();
    }
    return result;
}

// "stage.openai_linear_proposal_source": "ready" and "abstained" only in detail at debug level.
void emit_linear_proposal_source_telemetry(const services::StageOpenAiBackend& backend,
                                           const std::optional<LinearProposalSourceTelemetry>& t,
                                           bool detailed);

}  // namespace corvel_serving::frontend::linear_proposal
