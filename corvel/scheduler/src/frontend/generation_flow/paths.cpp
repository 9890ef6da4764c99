#include <corvel_serving/frontend/generation/parsing.hpp>
#include <corvel_serving/frontend/generation_flow/paths.hpp>
#include <corvel_serving/frontend/util.hpp>

#include <fmt/format.h>

#include <chrono>

namespace corvel_serving::frontend::generation_flow {

namespace json = support::json;
using corvel_inference_api::errors::InferenceErrorKind;
using services::ModelWorkload;

SpeculativeDecodeConfig speculation_off(const SpeculativeDecodeConfig& settings) {
    const SpeculativeDecodeConfig defaults;
    auto out = settings;
    out.dflash = defaults.dflash;
    out.history_ngram = defaults.history_ngram;
    out.native_mtp = defaults.native_mtp;
    out.proposal_length = defaults.proposal_length;
    return out;
}

SpeculativeDecodeConfig gated_speculative(const StageOpenAiBackend& backend) {
    if (!backend.gate || backend.gate->open.load()) return backend.speculative;
    return speculation_off(backend.speculative);
}

void record_speculation_outcome(const StageOpenAiBackend& backend,
                                const generation::GeneratedText& generated, bool speculated) {
    if (generated.decode_ms <= 0 || generated.completion_tokens == 0) return;
    const double rate = generated.completion_tokens * 1000.0 / generated.decode_ms;
    if (backend.runahead) {
        const bool settled =
            !backend.gate || !backend.gate->governor || !backend.gate->governor->is_trialling();
        if (auto decision = backend.runahead->record({rate, speculated, settled})) {
            json::Object a;
            a.insert_or_assign("rorov_avido.spec.runahead_decision", json::Value(*decision));
            backend.telemetry.emit("stage.openai_runahead_search", std::move(a));
        }
    }
    if (backend.gate && backend.gate->governor) {
        const uint64_t proposed =
            generated.speculation ? generated.speculation->proposed_tokens : 0;
        const uint64_t accepted =
            generated.speculation ? generated.speculation->accepted_tokens : 0;
        if (auto decision =
                backend.gate->governor->record({rate, proposed, accepted, speculated})) {
            json::Object a;
            a.insert_or_assign("rorov_avido.spec.gate_decision", json::Value(*decision));
            a.insert_or_assign("rorov_avido.spec.gate_speculating",
                               json::Value(backend.gate->open.load()));
            backend.telemetry.emit("stage.openai_speculation_gate", std::move(a));
        }
    }
}

void cleanup_local_generation_session(const StageOpenAiBackend& backend,
                                      const std::string& session_id,
                                      const services::InferenceGenerationIds& ids) {
    auto end = [&](services::RuntimeState& state)
        -> std::expected<services::SessionDropStats, InferenceError> {
        auto dropped = state.end_session_timed(session_id);
        if (!dropped) return std::unexpected(util::openai_backend_error(dropped.error()));
        return std::move(*dropped);
    };
    auto dropped =
        backend.scheduler ? backend.scheduler->execute_runtime("local-session-drop", end) : [&] {
            auto guard = services::lock_runtime(*backend.runtime);
            return end(*guard);
        }();
    if (!dropped) return;
    auto attributes = services::openai_identity_attrs(backend, backend.mode.label(), ids);
    attributes.insert_or_assign("rorov_avido.session_reset_ms", json::Value(dropped->reset_ms));
    attributes.insert_or_assign("rorov_avido.session_reset", json::Value(dropped->session_reset));
    StageOpenAiBackend::insert_runtime_session_stats(
        attributes, "rorov_avido.runtime_sessions_after", dropped->after);
    backend.telemetry.emit_debug("stage.openai_local_session_drop", std::move(attributes));
}

void LocalSessionCleanupGuard::cleanup() {
    if (backend_ == nullptr) return;
    const auto* backend = std::exchange(backend_, nullptr);
    cleanup_local_generation_session(*backend, *session_id_, *ids_);
}

namespace {

InferenceError unsupported(std::string message) {
    return InferenceError::from_kind(400, InferenceErrorKind::UnsupportedModelFeature, message);
}

bool whole_model(const corvel_protocol::config::StageConfig& s) {
    return s.stage_index == 0 && s.layer_start == 0 && s.layer_end != 0
           && s.resident_tensor_names.empty() && !s.upstream && !s.downstream;
}

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

std::expected<services::DecodeOutcome, InferenceError> generate_encoder_decoder_tokens(
    const StageOpenAiBackend& backend, const std::vector<int32_t>& prompt_tokens,
    uint32_t token_limit, const services::SamplingConfig& sampling,
    const std::optional<services::GenerationRequest>& request,
    const std::optional<services::CancellationToken>& cancellation,
    const services::InferenceGenerationIds& ids, services::TextGenerationCollector& collector) {
    if (!whole_model(backend.stage)
        || (backend.mode.stage_zero && !whole_model(backend.mode.stage_zero->stage)))
        return std::unexpected(
            unsupported("encoder-decoder models currently require an unsplit local runtime"));
    auto workload = backend.model_workload();
    if (!workload) return std::unexpected(workload.error());
    if (*workload != ModelWorkload::EncoderDecoder)
        return std::unexpected(unsupported("the loaded model is not an encoder-decoder model"));
    if (request && generation::parsing::has_active_tools(*request))
        return std::unexpected(
            unsupported("tool calls are not supported by encoder-decoder models"));

    const std::string session_id = ids.session_id;
    const services::SamplingConfig* sampler = sampling.enabled ? &sampling : nullptr;
    auto body = [&]() -> std::expected<services::DecodeOutcome, InferenceError> {
        auto state = services::lock_runtime(*backend.runtime);
        services::DecodeOutcome outcome;
        const auto encode_start = std::chrono::steady_clock::now();
        auto first = state->encode_prompt(session_id, prompt_tokens);
        if (!first) return std::unexpected(util::openai_backend_error(first.error()));
        outcome.prompt_ms = ms_since(encode_start);
        const auto decode_start = std::chrono::steady_clock::now();
        auto decode = [&](int32_t token) -> std::expected<int32_t, InferenceError> {
            auto session = state->session(session_id);
            if (!session) return std::unexpected(util::openai_backend_error(session.error()));
            auto next = (*session)->decode_step_sampled(token, sampler);
            if (!next) return std::unexpected(util::openai_backend_error(next.error()));
            state->add_session_tokens(session_id, 1);
            return *next;
        };
        if (token_limit > 0) {
            auto current = decode(*first);
            if (!current) return std::unexpected(std::move(current.error()));
            for (uint32_t i = 1;; ++i) {
                if (cancellation && cancellation->is_cancelled())
                    return std::unexpected(InferenceError::from_kind(
                        502, InferenceErrorKind::ServiceUnavailable, "request cancelled"));
                auto control = collector.push_token(*current);
                if (!control) return std::unexpected(std::move(control.error()));
                if (*control == services::CollectorControl::Stop || i >= token_limit) break;
                current = decode(*current);
                if (!current) return std::unexpected(std::move(current.error()));
            }
        }
        outcome.decode_ms = ms_since(decode_start);
        return outcome;
    };
    auto [result, guard] =
        LocalSessionCleanupGuard::run(LocalSessionCleanupGuard(backend, session_id, ids), body);
    guard.cleanup();
    return std::move(result);
}

services::InferenceGenerationIds generation_ids(
    services::CacheHints hints, std::optional<std::string_view> agent_session,
    const corvel_inference_api::backend::InferenceRequestContext& context) {
    std::optional<services::RequestIdBytes> request_id;
    if (context.request_id) request_id = context.request_id->bytes();
    return services::InferenceGenerationIds::new_with_trust(std::move(hints), agent_session,
                                                            context.agent_session, request_id)
        .with_execution_scope(context.execution_scope);
}

}  // namespace corvel_serving::frontend::generation_flow
