#include <corvel_serving/frontend/linear_proposal.hpp>
#include <corvel_serving/frontend/util.hpp>

#include <fmt/format.h>

namespace corvel_serving::frontend::linear_proposal {

namespace {

using corvel_inference_api::errors::InferenceErrorKind;
using services::RuntimeState;
using Clock = std::chrono::steady_clock;

InferenceError unavailable(std::string_view message) {
    return InferenceError::from_kind(502, InferenceErrorKind::ServiceUnavailable, message);
}

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

bool cancelled(const std::optional<services::CancellationToken>& token) {
    return token && token->is_cancelled();
}

struct Verified {
    std::vector<int32_t> predictions;
    uint64_t position_after = 0;
};

}  // namespace

std::expected<LinearProposalExecution, InferenceError> execute_local_linear_proposal(
    const services::StageOpenAiBackend& backend, const LocalLinearProposalContext& ctx,
    const std::vector<int32_t>& proposal, const TokenSinkFn& sink) {
    if (cancelled(ctx.cancellation)) return std::unexpected(unavailable("request cancelled"));
    LinearProposalExecution exec;
    exec.proposed = proposal;
    const uint64_t n = proposal.size();
    std::vector<int32_t> inputs;
    inputs.reserve(n + 1);
    inputs.push_back(ctx.current_token);
    inputs.insert(inputs.end(), proposal.begin(), proposal.end());

    const auto verify_start = Clock::now();
    auto verified = backend.scheduler->execute_runtime_timed(
        "linear-proposal-verify",
        [&](RuntimeState& state) -> std::expected<Verified, InferenceError> {
            auto s = state.session(ctx.session_key);
            if (!s) return std::unexpected(util::openai_backend_error(s.error()));
            if ((*s)->token_count() != ctx.base_position)
                return std::unexpected(unavailable(fmt::format(
                    "linear proposal verification position mismatch: observed {}, expected {}",
                    (*s)->token_count(), ctx.base_position)));
            auto out = (*s)->verify_tokens_sampled(inputs, ctx.sampling);
            if (!out) return std::unexpected(util::openai_backend_error(out.error()));
            state.add_session_tokens(ctx.session_key, inputs.size());
            return Verified{std::move(*out), (*s)->token_count()};
        });
    if (!verified) return std::unexpected(std::move(verified.error()));
    exec.verify_ms = ms_since(verify_start);
    exec.lock_wait_ms = verified->timing.lock_wait_ms;
    exec.lock_hold_ms = verified->timing.lock_hold_ms;
    exec.predictions = std::move(verified->value.predictions);
    const uint64_t expected = ctx.base_position + n + 1;
    if (verified->value.position_after != expected)
        return std::unexpected(unavailable(
            fmt::format("linear proposal verification position mismatch: observed {}, expected {}",
                        verified->value.position_after, expected)));

    const auto reader = services::lock_runtime(*backend.runtime)->reader();
    auto decision = native_mtp::classify_native_mtp_verify_window(
        proposal, exec.predictions, ctx.decode_token_count, ctx.max_tokens,
        [&](int32_t token) -> std::expected<bool, InferenceError> {
            auto eog = reader.token_is_eog(token);
            if (!eog) return std::unexpected(util::openai_backend_error(eog.error()));
            return *eog;
        });
    if (!decision) return std::unexpected(std::move(decision.error()));
    exec.decision = *decision;

    std::optional<InferenceError> delivery_error;
    for (uint64_t k = 0; k < decision->committed; ++k) {
        if (cancelled(ctx.cancellation)) {
            delivery_error = unavailable("request cancelled");
            break;
        }
        const int32_t token = exec.predictions[k];
        exec.committed.push_back(token);
        auto control = sink(token);
        if (!control) {
            delivery_error = std::move(control.error());
            break;
        }
        if (*control == TokenControl::Stop) {
            exec.stopped = true;
            break;
        }
    }

    exec.canonical_position = ctx.base_position + exec.committed.size();
    native_mtp::LinearProposalBranch branch;
    branch.request = {ctx.session_key, ctx.sampling, ctx.chat_sampling_metadata, ctx.prompt_tokens};
    branch.base_position = ctx.base_position;
    branch.verify_tokens = inputs;
    branch.canonical_position = exec.canonical_position;
    branch.position_after_verify = expected;
    branch.base_plus_predictions = ctx.base_position + exec.predictions.size();
    auto repaired = native_mtp::trim_branch_suffix_or_retire(backend, branch);
    if (!repaired) return std::unexpected(std::move(repaired.error()));
    exec.repair_ms = static_cast<double>(repaired->repair_us) / 1000.0;
    exec.lock_wait_ms += static_cast<double>(repaired->lock_wait_us) / 1000.0;
    exec.lock_hold_ms += static_cast<double>(repaired->lock_hold_us) / 1000.0;
    if (delivery_error) return std::unexpected(std::move(*delivery_error));
    if (exec.committed.empty())
        return std::unexpected(
            unavailable("linear proposal classifier committed no target prediction"));
    return exec;
}

}  // namespace corvel_serving::frontend::linear_proposal
