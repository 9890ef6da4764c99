#include <corvel_serving/frontend/linear_proposal.hpp>
#include <corvel_serving/frontend/util.hpp>

#include <corvel_events/diagnostics.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "common.hpp"

namespace corvel_serving::frontend::linear_proposal {

using local_common::sat_add;
using local_common::unavailable;

namespace {

namespace json = support::json;
using corvel_inference_api::errors::InferenceErrorKind;
using services::RuntimeState;

uint64_t micros_since(Clock::time_point t) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count();
    return us > 0 ? static_cast<uint64_t>(us) : 0;
}

bool cancelled(const std::optional<services::CancellationToken>& token) {
    return token && token->is_cancelled();
}

struct Verified {
    std::vector<int32_t> predictions;
    native_mtp::NativeMtpVerifyWindowDecision decision;
    uint64_t position_after = 0;
};

}  // namespace

std::expected<OpaqueProposalDecisionId, std::string> OpaqueProposalDecisionId::create(
    std::string bytes) {
    if (bytes.empty())
        return std::unexpected(std::string("linear proposal decision ID must not be empty"));
    if (bytes.size() > 64)
        return std::unexpected(
            fmt::format("linear proposal decision ID has {} bytes; maximum is 64", bytes.size()));
    return OpaqueProposalDecisionId(std::move(bytes));
}

std::string_view outcome_word(LinearProposalSourceOutcome o) {
    switch (o) {
        case LinearProposalSourceOutcome::Ready:
            return "ready";
        case LinearProposalSourceOutcome::Abstained:
            return "abstained";
        case LinearProposalSourceOutcome::HostDeadlineExceeded:
            return "host_deadline_exceeded";
        case LinearProposalSourceOutcome::QueueFull:
            return "queue_full";
        case LinearProposalSourceOutcome::DeadlineExceededBeforeDispatch:
            return "deadline_exceeded_before_dispatch";
        case LinearProposalSourceOutcome::DeadlineExceededInPlugin:
            return "deadline_exceeded_in_plugin";
        case LinearProposalSourceOutcome::CandidateReturnedTooLate:
            return "candidate_returned_too_late";
        case LinearProposalSourceOutcome::SourceError:
            return "source_error";
    }
    return "source_error";
}

std::string_view disposition_word(LinearProposalDisposition d) {
    switch (d) {
        case LinearProposalDisposition::FullAccept:
            return "full_accept";
        case LinearProposalDisposition::FirstMismatch:
            return "first_mismatch";
        case LinearProposalDisposition::Stopped:
            return "stopped";
    }
    return "stopped";
}

void LinearProposalSourceTelemetry::insert_telemetry_attrs(json::Object& a) const {
    a.insert_or_assign("rorov_avido.linear_proposal.source_queue_wait_us",
                       json::Value(queue_wait_us));
    a.insert_or_assign("rorov_avido.linear_proposal.source_callback_us", json::Value(callback_us));
    a.insert_or_assign("rorov_avido.linear_proposal.source_outcome",
                       json::Value(std::string(outcome_word(outcome))));
}

void LinearProposalReceipt::insert_telemetry_attrs(json::Object& a) const {
    a.insert_or_assign("rorov_avido.linear_proposal.disposition",
                       json::Value(std::string(disposition_word(disposition))));
    const std::pair<const char*, uint64_t> figures[] = {
        {"rorov_avido.linear_proposal.proposed", proposed},
        {"rorov_avido.linear_proposal.verify_rows", verify_rows},
        {"rorov_avido.linear_proposal.accepted", accepted},
        {"rorov_avido.linear_proposal.committed", committed.size()},
        {"rorov_avido.linear_proposal.canonical_predictions", canonical_predictions},
        {"rorov_avido.linear_proposal.base_position", base_position},
        {"rorov_avido.linear_proposal.position_after_verification", position_after_verification},
        {"rorov_avido.linear_proposal.canonical_position", canonical_position},
        {"rorov_avido.linear_proposal.trimmed_rows", trimmed_rows},
        {"rorov_avido.linear_proposal.proposal_us", proposal_us},
        {"rorov_avido.linear_proposal.verify_us", verify_us},
        {"rorov_avido.linear_proposal.repair_us", repair_us},
        {"rorov_avido.linear_proposal.total_us", total_us},
        {"rorov_avido.linear_proposal.runtime_lock_wait_us", lock_wait_us},
        {"rorov_avido.linear_proposal.runtime_lock_hold_us", lock_hold_us},
        {"rorov_avido.linear_proposal.runtime_lock_acquires", lock_acquires},
    };
    for (const auto& [key, value] : figures)
        a.insert_or_assign(key, json::Value(value));
}

std::expected<LinearProposalIngressConfig, std::string> LinearProposalIngressConfig::create(
    std::shared_ptr<LinearProposalIngress> ingress, Clock::duration deadline, uint64_t max_tokens) {
    if (deadline <= Clock::duration::zero())
        return std::unexpected(std::string("linear proposal deadline must be greater than zero"));
    if (max_tokens == 0)
        return std::unexpected(
            std::string("linear proposal maximum token count must be greater than zero"));
    LinearProposalIngressConfig c;
    c.ingress_ = std::move(ingress);
    c.deadline_ = deadline;
    c.max_tokens_ = max_tokens;
    return c;
}

std::expected<LinearProposalQueryOutcome, InferenceError> query_linear_proposal(
    const LinearProposalIngressConfig& config, LinearProposalQuery query, uint64_t vocab_size) {
    if (query.prompt_tokens == 0
        || query.position != sat_add(query.prompt_tokens, query.generated_tokens))
        return std::unexpected(unavailable(
            "linear proposal query does not match the authoritative prompt/decode boundary"));
    const uint64_t cap =
        std::min({query.proposal_cap, query.remaining_budget > 0 ? query.remaining_budget - 1 : 0,
                  config.max_tokens()});
    if (cap == 0) return NotRequested{};
    const auto queried_at = Clock::now();
    if (queried_at > Clock::time_point::max() - config.deadline())
        return std::unexpected(unavailable("linear proposal deadline overflow"));
    const auto deadline = queried_at + config.deadline();
    const auto asked = Clock::now();
    LinearProposalRequest request{&query.pending_tokens,
                                  query.ids,
                                  query.prompt_tokens,
                                  query.position,
                                  query.generated_tokens,
                                  cap,
                                  deadline};
    auto response = config.ingress()->propose(request);
    const uint64_t proposal_us = micros_since(asked);
    if (!response) return std::unexpected(unavailable(response.error().message));
    if (!response->proposal) return NoProposal{response->telemetry};
    auto& proposal = *response->proposal;
    auto discard = [&](LinearProposalDiscardReason reason) -> std::expected<void, InferenceError> {
        if (auto d = config.ingress()->discard(proposal.decision_id, reason); !d)
            return std::unexpected(unavailable(d.error().message));
        return {};
    };
    if (Clock::now() > deadline) {
        if (auto d = discard(LinearProposalDiscardReason::DeadlineExceeded); !d)
            return std::unexpected(std::move(d.error()));
        return Late{proposal_us, response->telemetry};
    }
    if (proposal.tokens.empty() || proposal.tokens.size() > cap) {
        if (auto d = discard(LinearProposalDiscardReason::InvalidLength); !d)
            return std::unexpected(std::move(d.error()));
        return NoProposal{response->telemetry};
    }
    // Ids outside the vocabulary would fail the verification, and with it the request.
    if (std::any_of(proposal.tokens.begin(), proposal.tokens.end(),
                    [&](int32_t t) { return t < 0 || static_cast<uint64_t>(t) >= vocab_size; })) {
        if (auto d = discard(LinearProposalDiscardReason::InvalidToken); !d)
            return std::unexpected(std::move(d.error()));
        return NoProposal{response->telemetry};
    }
    return QueriedLinearProposal{std::move(proposal), proposal_us, response->telemetry, queried_at};
}

std::expected<std::optional<LinearProposalExecution>, InferenceError> execute_local_linear_proposal(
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
    if (cancelled(ctx.cancellation)) return std::unexpected(unavailable("request cancelled"));

    const auto start = Clock::now();
    const auto reader = services::lock_runtime(*backend.runtime)->reader();
    auto verified = backend.scheduler->execute_runtime_timed(
        "linear-proposal-verify",
        [&](RuntimeState& state) -> std::expected<std::optional<Verified>, InferenceError> {
            const auto count = state.session_token_count(ctx.session_key);
            if (!count)
                return std::unexpected(unavailable("linear proposal session is not active"));
            if (*count != ctx.base_position) return std::optional<Verified>();
            auto s = state.session(ctx.session_key);
            if (!s) return std::unexpected(util::openai_backend_error(s.error()));
            auto out = (*s)->verify_tokens_sampled(inputs, ctx.sampling);
            if (!out) return std::unexpected(util::openai_backend_error(out.error()));
            state.add_session_tokens(ctx.session_key, inputs.size());
            auto decision = native_mtp::classify_native_mtp_verify_window(
                proposal, *out, ctx.decode_token_count, ctx.max_tokens,
                [&](int32_t token) -> std::expected<bool, InferenceError> {
                    auto eog = reader.token_is_eog(token);
                    if (!eog) return std::unexpected(util::openai_backend_error(eog.error()));
                    return *eog;
                });
            if (!decision) return std::unexpected(std::move(decision.error()));
            const auto after = state.session_token_count(ctx.session_key);
            if (!after) return std::unexpected(unavailable("linear proposal session disappeared"));
            return std::optional(Verified{std::move(*out), *decision, *after});
        });
    if (!verified) return std::unexpected(std::move(verified.error()));
    if (!verified->value) return std::optional<LinearProposalExecution>();
    auto& v = *verified->value;
    exec.lock_wait_ms = verified->timing.lock_wait_ms;
    exec.lock_hold_ms = verified->timing.lock_hold_ms;
    exec.lock_acquires = 1;
    exec.predictions = std::move(v.predictions);
    exec.decision = v.decision;
    exec.position_after_verification = v.position_after;
    if (ctx.base_position > UINT64_MAX - (n + 1))
        return std::unexpected(unavailable("linear proposal position overflow"));
    const uint64_t expected = ctx.base_position + n + 1;
    if (v.position_after != expected)
        return std::unexpected(unavailable(
            fmt::format("linear proposal verification position mismatch: observed {}, expected {}",
                        v.position_after, expected)));
    exec.verify_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

    std::optional<InferenceError> delivery_error;
    const uint64_t to_commit = std::min<uint64_t>(exec.decision.committed, exec.predictions.size());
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
    if (ctx.base_position > UINT64_MAX - exec.committed.size())
        return std::unexpected(unavailable("linear proposal canonical position overflow"));
    exec.canonical_position = ctx.base_position + exec.committed.size();

    // The repair runs whatever the delivery did; its own error wins.
    native_mtp::LinearProposalBranch branch;
    branch.request = {ctx.session_key, ctx.sampling, ctx.chat_sampling_metadata, ctx.prompt_tokens};
    branch.base_position = ctx.base_position;
    branch.verify_tokens = inputs;
    branch.canonical_position = exec.canonical_position;
    branch.position_after_verify = v.position_after;
    branch.base_plus_predictions = sat_add(ctx.base_position, exec.predictions.size());
    auto repaired = native_mtp::trim_branch_suffix_or_retire(backend, branch);
    if (!repaired) return std::unexpected(std::move(repaired.error()));
    if (delivery_error) return std::unexpected(std::move(*delivery_error));
    exec.repair_ms = static_cast<double>(repaired->repair_us) / 1000.0;
    exec.lock_wait_ms += static_cast<double>(repaired->lock_wait_us) / 1000.0;
    exec.lock_hold_ms += static_cast<double>(repaired->lock_hold_us) / 1000.0;
    exec.lock_acquires = sat_add(exec.lock_acquires, repaired->lock_acquires);
    if (exec.committed.empty())
        return std::unexpected(
            unavailable("linear proposal classifier committed no target prediction"));
    return std::optional(std::move(exec));
}

std::expected<LinearProposalReceipt, InferenceError> linear_proposal_receipt(
    const QueriedLinearProposal& queried, const LocalLinearProposalContext& ctx,
    GenerationIdPair ids, const LinearProposalExecution& exec) {
    LinearProposalReceipt r{std::nullopt, queried.proposal.decision_id, exec.committed,
                            exec.predictions, ids};
    const uint64_t n = exec.proposed.size();
    const uint64_t c = exec.committed.size();
    if (exec.stopped) {
        r.disposition = LinearProposalDisposition::Stopped;
    } else if (exec.decision.rejected) {
        r.disposition = LinearProposalDisposition::FirstMismatch;
        r.next_token = exec.committed.back();
    } else if (exec.decision.accepted == n && c == n + 1) {
        r.disposition = LinearProposalDisposition::FullAccept;
        r.next_token = exec.committed.back();
    } else {
        r.disposition = LinearProposalDisposition::Stopped;
    }
    r.proposed = n;
    r.verify_rows = n + 1;
    r.accepted = std::min<uint64_t>(c, exec.decision.accepted);
    if (ctx.decode_token_count > UINT64_MAX - c)
        return std::unexpected(unavailable("linear proposal generated-token count overflow"));
    r.generated_after = ctx.decode_token_count + c;
    r.canonical_predictions = c;
    r.base_position = ctx.base_position;
    r.position_after_verification = exec.position_after_verification;
    r.canonical_position = exec.canonical_position;
    r.trimmed_rows = exec.position_after_verification > exec.canonical_position
                         ? exec.position_after_verification - exec.canonical_position
                         : 0;
    r.proposal_us = queried.proposal_us;
    r.verify_us = native_mtp::ms_to_us(exec.verify_ms);
    r.repair_us = native_mtp::ms_to_us(exec.repair_ms);
    r.total_us = micros_since(queried.queried_at);
    r.lock_wait_us = native_mtp::ms_to_us(exec.lock_wait_ms);
    r.lock_hold_us = native_mtp::ms_to_us(exec.lock_hold_ms);
    r.lock_acquires = exec.lock_acquires;
    return r;
}

void warn_terminal_discard_failed() {
    (void)corvel_events::diagnostics::emit(corvel_events::diagnostics::Warning{
        "linear proposal terminal discard failed; preserving the primary execution error",
        std::nullopt});
}

void emit_linear_proposal_source_telemetry(const services::StageOpenAiBackend& backend,
                                           const std::optional<LinearProposalSourceTelemetry>& t,
                                           bool detailed) {
    if (!t) return;
    json::Object a;
    t->insert_telemetry_attrs(a);
    const bool routine = t->outcome == LinearProposalSourceOutcome::Ready
                         || t->outcome == LinearProposalSourceOutcome::Abstained;
    if (!routine)
        backend.telemetry.emit("stage.openai_linear_proposal_source", std::move(a));
    else if (detailed)
        backend.telemetry.emit_debug("stage.openai_linear_proposal_source", std::move(a));
}

}  // namespace corvel_serving::frontend::linear_proposal
