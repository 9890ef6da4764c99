#include <corvel_serving/frontend/iteration_scheduler/operations/draft_decoding.hpp>

#include <corvel_scheduler/saturating.hpp>
#include <corvel_scheduler/services/text_generation.hpp>

#include <fmt/format.h>

namespace corvel_serving::frontend::iteration_scheduler::operations {

namespace sat = corvel_scheduler::saturating;
using services::openai_backend_error;

RuntimeReply<std::optional<VerifyOutcome>> linear_proposal_verify(const IterationScheduler& s,
                                                                  LinearProposalVerify in) {
    return s.execute_runtime_timed(
        "linear-proposal-verify",
        [in = std::move(in)](RuntimeState& rt) -> Result<std::optional<VerifyOutcome>> {
            const auto count = rt.session_token_count(in.session_id);
            if (!count)
                return std::unexpected(
                    service_unavailable("linear proposal session is not active"));
            if (*count != in.expected_position) return std::optional<VerifyOutcome>();
            auto session = rt.session(in.session_id);
            if (!session) return std::unexpected(openai_backend_error(session.error()));
            auto predictions = (*session)->verify_tokens_sampled(
                in.verify_tokens, in.sampling ? &*in.sampling : nullptr);
            if (!predictions) return std::unexpected(openai_backend_error(predictions.error()));
            rt.add_session_tokens(in.session_id, in.verify_tokens.size());
            auto decision = services::classify_native_mtp_verify_window(
                in.proposal, *predictions, in.generated_tokens, in.token_limit, rt.model());
            if (!decision) return std::unexpected(std::move(decision.error()));
            const auto after = rt.session_token_count(in.session_id);
            if (!after)
                return std::unexpected(service_unavailable("linear proposal session disappeared"));
            return std::optional<VerifyOutcome>(std::in_place, std::move(*predictions), *decision,
                                                *after);
        });
}

RuntimeReply<std::optional<uint64_t>> native_mtp_position(const IterationScheduler& s,
                                                          std::string session_id) {
    return s.execute_runtime_timed(
        "native-mtp-position",
        [id = std::move(session_id)](RuntimeState& rt) -> Result<std::optional<uint64_t>> {
            return rt.session_token_count(id);
        });
}

RuntimeReply<MtpVerifyOutcome> native_mtp_verify(const IterationScheduler& s, NativeMtpVerify in) {
    return s.execute_runtime_timed(
        "native-mtp-verify", [in = std::move(in)](RuntimeState& rt) -> Result<MtpVerifyOutcome> {
            auto verified = rt.verify_tokens_sampled_mtp(in.session_id, in.verify_tokens,
                                                         in.sampling ? &*in.sampling : nullptr,
                                                         in.draft_tokens);
            if (!verified) return std::unexpected(openai_backend_error(verified.error()));
            auto decision = services::classify_native_mtp_verify_window(
                in.proposal, verified->first, in.generated_tokens, in.token_limit, rt.model());
            if (!decision) return std::unexpected(std::move(decision.error()));
            const auto after = rt.session_token_count(in.session_id);
            if (!after)
                return std::unexpected(service_unavailable("native MTP span session disappeared"));
            return MtpVerifyOutcome(std::move(verified->first), std::move(verified->second),
                                    *decision, *after);
        });
}

namespace {

Result<Unit> retire(RuntimeState& rt, const std::string& id, uint64_t base, uint64_t fed) {
    auto ok = rt.retire_verify_checkpoint(id, base, fed);
    if (!ok) return std::unexpected(openai_backend_error(ok.error()));
    return Unit{};
}

struct RepairTexts {
    const char* retired;
    const char* disappeared;
    const char* mismatch;
};

// Trims, re-applies chat sampling when asked, and checks the count against keep_tokens.
Result<Unit> repair(RuntimeState& rt, const std::string& id, uint64_t keep,
                    const std::optional<std::string>& metadata, bool reapply,
                    const SamplingConfig* sampling, uint64_t prompt_tokens,
                    const RepairTexts& texts) {
    if (auto trimmed = rt.trim_session(id, keep); !trimmed) {
        (void)rt.drop_session_timed(id);
        return std::unexpected(
            service_unavailable(std::string(texts.retired) + trimmed.error().alternate()));
    }
    if (metadata && reapply) {
        if (auto problem = services::check_chat_metadata_grammar(*metadata))
            return std::unexpected(service_unavailable(*problem));
        auto session = rt.session(id);
        if (!session) return std::unexpected(openai_backend_error(session.error()));
        if (auto ok = (*session)->configure_chat_sampling(*metadata, prompt_tokens, sampling); !ok)
            return std::unexpected(openai_backend_error(ok.error()));
    }
    const auto count = rt.session_token_count(id);
    if (!count) return std::unexpected(service_unavailable(texts.disappeared));
    if (*count != keep) {
        (void)rt.drop_session_timed(id);
        return std::unexpected(
            service_unavailable(fmt::format(fmt::runtime(texts.mismatch), *count, keep)));
    }
    return Unit{};
}

}  // namespace

RuntimeReply<Unit> verify_retire(const IterationScheduler& s, VerifyRetire which,
                                 std::string session_id, uint64_t base_position,
                                 uint64_t fed_tokens) {
    return s.execute_runtime_timed(
        which == VerifyRetire::EmbeddedVerify ? "embedded-verify-retire" : "linear-proposal-retire",
        [id = std::move(session_id), base_position, fed_tokens](RuntimeState& rt) {
            return retire(rt, id, base_position, fed_tokens);
        });
}

RuntimeReply<Unit> linear_proposal_repair(const IterationScheduler& s, LinearProposalRepair in) {
    return s.execute_runtime_timed(
        "linear-proposal-repair", [in = std::move(in)](RuntimeState& rt) -> Result<Unit> {
            static constexpr RepairTexts kTexts{
                "linear proposal repair failed and the session was retired: ",
                "repaired linear proposal session disappeared",
                "linear proposal repair position mismatch: observed {}, expected {}"};
            return repair(rt, in.session_id, in.keep_tokens, in.chat_metadata,
                          in.keep_tokens < in.verified_end,
                          in.sampling.enabled ? &in.sampling : nullptr, in.prompt_tokens, kTexts);
        });
}

RuntimeReply<Unit> native_mtp_repair(const IterationScheduler& s, NativeMtpRepair in) {
    return s.execute_runtime_timed(
        "native-mtp-repair", [in = std::move(in)](RuntimeState& rt) -> Result<Unit> {
            if (in.retire) return retire(rt, in.session_id, in.base_position, in.fed_tokens);
            static constexpr RepairTexts kTexts{
                "native MTP span repair failed and the session was retired: ",
                "repaired native MTP span session disappeared",
                "native MTP span repair position mismatch: observed {}, expected {}"};
            return repair(rt, in.session_id, in.keep_tokens, in.chat_metadata, true,
                          in.sampling ? &*in.sampling : nullptr, in.prompt_tokens, kTexts);
        });
}

}  // namespace corvel_serving::frontend::iteration_scheduler::operations
