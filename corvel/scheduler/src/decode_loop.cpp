#include <corvel_scheduler/saturating.hpp>
#include <corvel_scheduler/services/decode_loop.hpp>
#include <corvel_scheduler/services/text_generation.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace corvel_scheduler::services {

using corvel_inference_api::errors::InferenceErrorKind;

std::expected<NativeMtpVerifyWindowDecision, InferenceError> classify_native_mtp_verify_window(
    std::span<const int32_t> proposal, std::span<const int32_t> predictions,
    uint64_t generated_tokens, uint64_t token_limit, const EogTest& is_eog) {
    auto fail = [](std::string message) {
        return std::unexpected(
            InferenceError::from_kind(502, InferenceErrorKind::ServiceUnavailable, message));
    };
    for (uint64_t i = 0; i < proposal.size(); ++i) {
        if (i >= predictions.size())
            return fail(fmt::format(
                "native MTP verify window ended before a decision: got {} predictions after "
                "accepting {} proposal tokens",
                predictions.size(), i));
        if (predictions[i] != proposal[i]) return NativeMtpVerifyWindowDecision{i, i + 1, true};
        auto eog = is_eog(predictions[i]);
        if (!eog) return std::unexpected(openai_backend_error(eog.error()));
        if (*eog) return NativeMtpVerifyWindowDecision{i + 1, i + 1, false};
        if (saturating::add(saturating::add(i, generated_tokens), 1) >= token_limit)
            return NativeMtpVerifyWindowDecision{i + 1, i + 1, false};
    }
    if (predictions.size() > proposal.size()) {
        const uint64_t room = saturating::sub(token_limit, generated_tokens);
        return NativeMtpVerifyWindowDecision{proposal.size(),
                                             std::min<uint64_t>(room, proposal.size() + 1), false};
    }
    return fail(fmt::format(
        "native MTP verify window omitted the boundary token after accepting every proposal "
        "token: got {} expected {}",
        predictions.size(), proposal.size() + 1));
}

std::expected<NativeMtpVerifyWindowDecision, InferenceError> classify_native_mtp_verify_window(
    std::span<const int32_t> proposal, std::span<const int32_t> predictions,
    uint64_t generated_tokens, uint64_t token_limit, const StageModel& model) {
    return classify_native_mtp_verify_window(proposal, predictions, generated_tokens, token_limit,
                                             [&](int32_t t) { return model.token_is_eog(t); });
}

}  // namespace corvel_scheduler::services
