// What the scheduler needs of the local decode loop: the decision of one native
// multi-token-prediction verify window.
#pragma once

#include <corvel_scheduler/services/runtime_host.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <span>

namespace corvel_scheduler::services {

struct NativeMtpVerifyWindowDecision {
    uint64_t accepted_tokens = 0;  // proposal tokens accepted
    uint64_t commit_tokens = 0;    // predicted tokens to commit
    bool rejected = false;         // a proposal token differed from its prediction
    friend bool operator==(const NativeMtpVerifyWindowDecision&,
                           const NativeMtpVerifyWindowDecision&) = default;
};

using EogTest = std::function<RuntimeResult<bool>(int32_t)>;

std::expected<NativeMtpVerifyWindowDecision, InferenceError> classify_native_mtp_verify_window(
    std::span<const int32_t> proposal, std::span<const int32_t> predictions,
    uint64_t generated_tokens, uint64_t token_limit, const EogTest& is_eog);
std::expected<NativeMtpVerifyWindowDecision, InferenceError> classify_native_mtp_verify_window(
    std::span<const int32_t> proposal, std::span<const int32_t> predictions,
    uint64_t generated_tokens, uint64_t token_limit, const StageModel& model);

}  // namespace corvel_scheduler::services
