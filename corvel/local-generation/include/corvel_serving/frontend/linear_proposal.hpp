// Proposals of tokens verified locally: an outside source (a serving plugin) may propose the
// next tokens at a decode boundary; they, and the blocks of draft models and history n-grams,
// are verified in one target pass, the agreeing prefix plus the target's own next token is
// committed, and the session is trimmed back to what was committed.
#pragma once

#include <corvel_serving/frontend/native_mtp/native_mtp.hpp>
#include <corvel_serving/frontend/services/backend.hpp>

#include <corvel_inference_api/errors.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvel_serving::frontend::linear_proposal {

using corvel_inference_api::errors::InferenceError;

struct LinearProposalRequest {
    uint64_t request_id = 0;
    uint64_t position = 0;  // tokens the target holds before the current token
    uint64_t prompt_tokens = 0;
    uint64_t generated_tokens = 0;    // committed so far
    std::vector<int32_t> new_tokens;  // committed since the source was last asked
    uint64_t max_tokens = 0;
    std::chrono::steady_clock::time_point deadline;
};

struct LinearProposal {
    std::string decision_id;
    std::vector<int32_t> tokens;
};

struct LinearProposalReceipt {
    std::string decision_id;
    std::vector<int32_t> proposed;
    std::vector<int32_t> committed;
    uint64_t accepted = 0;
};

enum class LinearProposalDiscardReason : uint8_t {
    Cancelled = 1,
    Stopped = 2,
    PositionMismatch = 3,
    ExecutionFailed = 4,
};

// The outside source of proposals, implemented by the native serving plugin host.
class LinearProposalIngress {
  public:
    virtual ~LinearProposalIngress() = default;
    // Nothing when the source has no proposal for this boundary.
    virtual std::expected<std::optional<LinearProposal>, InferenceError> propose(
        const LinearProposalRequest& request) = 0;
    virtual std::expected<void, InferenceError> report(const LinearProposalReceipt& receipt) = 0;
    virtual std::expected<void, InferenceError> discard(const std::string& decision_id,
                                                        LinearProposalDiscardReason reason) = 0;
};

struct LinearProposalIngressConfig {
    std::shared_ptr<LinearProposalIngress> ingress;
    uint64_t max_tokens = 4096;
    std::chrono::milliseconds deadline{50};
};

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
    uint64_t canonical_position = 0;
    double verify_ms = 0;
    double repair_ms = 0;
    double lock_wait_ms = 0;
    double lock_hold_ms = 0;
};

// Verifies the current token and `proposal` in one target pass ("linear-proposal-verify"),
// delivers the committed tokens to `sink` (the agreeing prefix and the target's own next
// token, never past an end-of-generation token or the token limit) and trims the session back
// to the canonical position. The repair's error wins over a delivery error.
std::expected<LinearProposalExecution, InferenceError> execute_local_linear_proposal(
    const services::StageOpenAiBackend& backend, const LocalLinearProposalContext& context,
    const std::vector<int32_t>& proposal, const TokenSinkFn& sink);

}  // namespace corvel_serving::frontend::linear_proposal
