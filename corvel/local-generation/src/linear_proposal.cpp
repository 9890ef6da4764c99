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

    // The stop predicate only needs the token limit here: the sink sees end-of-generation
    // tokens and answers stop itself.
    auto decision = decode_scheduler::classify_verify_window_with_threshold(
        proposal, std::span(exec.predictions).first(std::min<size_t>(n, exec.predictions.size())),
        ctx.decode_token_count, ctx.acceptance_threshold, ctx.max_tokens,
        [](int32_t) -> std::expected<bool, InferenceError> { return false; });
    if (!decision) return std::unexpected(std::move(decision.error()));
    exec.decision = *decision;
    uint64_t to_commit = decision->committed;
    // Every draft agreed: the target's own token after the last one comes for free.
    if (decision->outcome == decode_scheduler::VerifyWindowOutcome::FullAccept
        && exec.predictions.size() > n && ctx.decode_token_count + n + 1 <= ctx.max_tokens)
        to_commit = n + 1;
    to_commit = std::min<uint64_t>(to_commit, exec.predictions.size());

    std::optional<InferenceError> delivery_error;
    for (uint64_t k = 0; k < to_commit; ++k) {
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
    if (exec.canonical_position < expected) {
        const auto repair_start = Clock::now();
        auto repaired = backend.scheduler->execute_runtime_timed(
            "linear-proposal-repair",
            [&](RuntimeState& state) -> std::expected<int, InferenceError> {
                if (auto r = state.trim_session(ctx.session_key, exec.canonical_position); !r)
                    return std::unexpected(util::openai_backend_error(r.error()));
                return 0;
            });
        exec.repair_ms = ms_since(repair_start);
        if (!repaired) return std::unexpected(std::move(repaired.error()));
        exec.lock_wait_ms += repaired->timing.lock_wait_ms;
        exec.lock_hold_ms += repaired->timing.lock_hold_ms;
    }
    if (delivery_error) return std::unexpected(std::move(*delivery_error));
    if (exec.committed.empty())
        return std::unexpected(
            unavailable("linear proposal classifier committed no target prediction"));
    return exec;
}

}  // namespace corvel_serving::frontend::linear_proposal
