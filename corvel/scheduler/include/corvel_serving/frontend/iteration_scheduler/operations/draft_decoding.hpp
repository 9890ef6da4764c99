// Runtime operations of speculative decoding: verifying a proposed run in one native call,
// then cutting the rejected suffix out of the session or retiring the verify checkpoint.
#pragma once

#include <corvel_serving/frontend/iteration_scheduler/scheduler.hpp>

#include <corvel_scheduler/services/decode_loop.hpp>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace corvel_serving::frontend::iteration_scheduler::operations {

using services::NativeMtpVerifyWindowDecision;

struct LinearProposalVerify {
    std::string session_id;
    std::vector<int32_t> verify_tokens;  // the last committed token and the proposal
    std::vector<int32_t> proposal;
    std::optional<SamplingConfig> sampling;
    uint64_t expected_position = 0;
    uint64_t generated_tokens = 0;
    uint64_t token_limit = 0;
};
using VerifyOutcome = std::tuple<std::vector<int32_t>, NativeMtpVerifyWindowDecision, uint64_t>;
// "linear-proposal-verify": absent when the session moved since the proposal was built.
RuntimeReply<std::optional<VerifyOutcome>> linear_proposal_verify(const IterationScheduler& s,
                                                                  LinearProposalVerify in);
// "native-mtp-position": the session's token count, absent when it has none.
RuntimeReply<std::optional<uint64_t>> native_mtp_position(const IterationScheduler& s,
                                                          std::string session_id);

struct NativeMtpVerify {
    std::string session_id;
    std::vector<int32_t> verify_tokens;
    std::vector<int32_t> proposal;
    std::optional<SamplingConfig> sampling;
    uint64_t draft_tokens = 0;
    uint64_t generated_tokens = 0;
    uint64_t token_limit = 0;
};
using MtpVerifyOutcome = std::tuple<std::vector<int32_t>, std::optional<services::NativeMtpDraft>,
                                    NativeMtpVerifyWindowDecision, uint64_t>;
// "native-mtp-verify"
RuntimeReply<MtpVerifyOutcome> native_mtp_verify(const IterationScheduler& s, NativeMtpVerify in);

// "embedded-verify-retire" and "linear-proposal-retire": retire the verify checkpoint.
enum class VerifyRetire : uint8_t { EmbeddedVerify, LinearProposal };
RuntimeReply<Unit> verify_retire(const IterationScheduler& s, VerifyRetire which,
                                 std::string session_id, uint64_t base_position,
                                 uint64_t fed_tokens);

struct LinearProposalRepair {
    std::string session_id;
    SamplingConfig sampling;  // passed on only when its enabled flag is set
    std::optional<std::string> chat_metadata;
    uint64_t keep_tokens = 0;
    uint64_t verified_end = 0;
    uint64_t prompt_tokens = 0;
};
// "linear-proposal-repair": trim to keep_tokens, re-apply chat sampling when the trim cut into
// the verified run, and check the count.
RuntimeReply<Unit> linear_proposal_repair(const IterationScheduler& s, LinearProposalRepair in);

struct NativeMtpRepair {
    std::string session_id;
    std::optional<std::string> chat_metadata;
    std::optional<SamplingConfig> sampling;
    uint64_t base_position = 0;
    uint64_t fed_tokens = 0;
    uint64_t keep_tokens = 0;
    uint64_t prompt_tokens = 0;
    bool retire = false;
};
// "native-mtp-repair"
RuntimeReply<Unit> native_mtp_repair(const IterationScheduler& s, NativeMtpRepair in);

}  // namespace corvel_serving::frontend::iteration_scheduler::operations
