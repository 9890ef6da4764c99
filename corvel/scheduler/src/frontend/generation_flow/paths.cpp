#include <corvel_serving/frontend/generation/hooks.hpp>
#include <corvel_serving/frontend/generation/parsing.hpp>
#include <corvel_serving/frontend/generation_commit_batcher.hpp>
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

namespace {

// The runtime state as the receipt builder reads it.
struct ReceiptRuntime final : generation_receipt::GenerationReceiptRuntime {
    explicit ReceiptRuntime(services::RuntimeState& s) : state(s) {}
    corvel_runtime::error::Result<uint64_t> canonical_session_position(
        const std::string& id) override {
        return state.canonical_session_position(id);
    }
    corvel_runtime::error::Result<std::vector<uint8_t>> export_full_state(
        const std::string& id) override {
        return state.export_full_state(id);
    }
    services::RuntimeState& state;
};

}  // namespace

void finalize_generation_receipt(const StageOpenAiBackend& backend,
                                 LocalGenerationReceiptDelivery d, bool completed) {
    if (!backend.receipts) return;
    const auto& config = *backend.receipts;
    if (d.observation) {
        if (d.cancelled) d.observation->mark_cancelled();
        if (d.decode_time) d.observation->set_model_generation_time(*d.decode_time);
    }
    if (completed && d.observation && d.observation->valid()) {
        generation_receipt::FinishedGenerationObservation finished{std::move(*d.observation),
                                                                   config,
                                                                   d.session_id,
                                                                   d.prompt_token_ids,
                                                                   d.request_wire_id,
                                                                   d.session_wire_id,
                                                                   d.agent_session,
                                                                   d.request_id};
        auto outcome = [&] {
            auto guard = services::lock_runtime(*backend.runtime);
            ReceiptRuntime runtime(*guard);
            return generation_receipt::build_generation_receipt(runtime, std::move(finished));
        }();
        generation_receipt::deliver_generation_receipt_outcome(
            config, d.request_wire_id, d.session_wire_id, std::move(outcome));
        return;
    }
    if (completed && !d.observation) return;
    config.submit(generation_receipt::Aborted{d.request_wire_id, d.session_wire_id});
}

services::Attributes media_prefill_attrs(const StageOpenAiBackend& backend,
                                         std::string_view mode_label,
                                         const services::InferenceGenerationIds& ids,
                                         uint64_t prompt_tokens, uint64_t position,
                                         size_t media_items, const services::RuntimeTiming& timing,
                                         const services::RuntimeSessionStats& before,
                                         const services::RuntimeSessionStats& after) {
    auto a = services::openai_identity_attrs(backend, mode_label, ids);
    a.insert_or_assign("rorov_avido.prefill_token_count", json::Value(prompt_tokens));
    a.insert_or_assign("rorov_avido.prefill_position", json::Value(position));
    a.insert_or_assign("rorov_avido.media_item_count", json::Value(uint64_t{media_items}));
    a.insert_or_assign("rorov_avido.runtime_lock_wait_ms", json::Value(timing.lock_wait_ms));
    a.insert_or_assign("rorov_avido.runtime_lock_hold_ms", json::Value(timing.lock_hold_ms));
    a.insert_or_assign("rorov_avido.runtime_lock_acquires", json::Value(uint64_t{1}));
    StageOpenAiBackend::insert_runtime_session_stats(a, "rorov_avido.runtime_sessions_before",
                                                     before);
    StageOpenAiBackend::insert_runtime_session_stats(a, "rorov_avido.runtime_sessions_after",
                                                     after);
    return a;
}

std::expected<std::optional<uint64_t>, InferenceError> commit_multimodal_token(
    int32_t token, uint64_t step, uint32_t token_limit, const services::InferenceGenerationIds& ids,
    std::optional<generation_receipt::GenerationReceiptObservation>& observation,
    generation_commit_batcher::GenerationCommitBatcher& batcher,
    generation_receipt::GenerationLifecycleState& lifecycle,
    services::TextGenerationCollector& collector) {
    const auto now = ids.since_created();
    if (observation) observation->record_token(token, now);
    batcher.commit(token, now);
    lifecycle.commit(token, now);
    auto control = collector.push_token(token);
    if (!control) return std::unexpected(std::move(control.error()));
    if (*control == services::CollectorControl::Stop) {
        if (observation) observation->mark_stop();
        lifecycle.mark_stop();
        return step + 1;
    }
    if (step + 1 == token_limit) return uint64_t{token_limit};
    return std::nullopt;
}

std::expected<void, InferenceError> generate_multimodal_text(
    const StageOpenAiBackend& backend, MultimodalRequest request,
    services::TextGenerationCollector& collector,
    generation_receipt::GenerationLifecycleState& lifecycle, MultimodalOutcome& out) {
    const auto& ids = *request.ids;
    const auto& prompt = *request.prompt;
    const std::string& session = request.session_id;
    const auto label = backend.mode.label();
    const services::SamplingConfig* sampler =
        request.sampling.enabled ? &request.sampling : nullptr;
    auto& scheduler = *backend.scheduler;

    struct Signals {
        std::optional<generation::FirstTokenSignal> token;
    };
    auto read_signals = [&](services::StageSession& s) {
        Signals out;
        if (auto signal = s.last_token_signal())
            out.token = generation::FirstTokenSignal{signal->entropy, signal->top_margin};
        return out;
    };

    // 1-4: media prefill.
    const uint64_t start_unix_ns = services::unix_now_ns();
    const auto start = std::chrono::steady_clock::now();
    struct Prefilled {
        services::MediaPrefill prefill;
        Signals signals;
        services::RuntimeSessionStats before, after;
    };
    auto prefilled = scheduler.execute_runtime_timed(
        "openai-media-prefill",
        [&](services::RuntimeState& state) -> std::expected<Prefilled, InferenceError> {
            if (!state.has_multimodal_projector())
                return std::unexpected(InferenceError::invalid_value(
                    "multimodal request requires a configured projector"));
            Prefilled p;
            p.before = state.session_stats();
            auto media = state.prefill_media(session, prompt.prompt, prompt.media, sampler);
            if (!media) return std::unexpected(util::openai_media_error(media.error()));
            p.prefill = *media;
            if (auto s = state.session(session)) p.signals = read_signals(**s);
            p.after = state.session_stats();
            return p;
        });
    if (!prefilled) return std::unexpected(std::move(prefilled.error()));
    backend.emit_openai_phase(
        "stage.openai_media_prefill", start, start_unix_ns,
        media_prefill_attrs(backend, label, ids, prefilled->value.prefill.prompt_tokens,
                            prefilled->value.prefill.position, prompt.media.size(),
                            prefilled->timing, prefilled->value.before, prefilled->value.after));
    out.prompt_tokens = static_cast<uint32_t>(prefilled->value.prefill.prompt_tokens);

    // 5-7: token limit, reasoning budget, receipt observation.
    auto limit =
        request.token_limit.resolve(prefilled->value.prefill.position, backend.context_size);
    if (!limit) return std::unexpected(std::move(limit.error()));
    request.sampling.resolve_reasoning_budget(*limit);
    out.observation.reset();
    if (backend.receipts) out.observation.emplace(backend.receipts->observation(*limit));

    // 8: room for the decode in the resident prefix cache.
    {
        std::string_view status = "disabled";
        std::optional<std::string_view> reason;
        uint64_t evicted = 0;
        std::optional<InferenceError> held;
        if (backend.kv) {
            auto r = scheduler.execute_runtime(
                "openai-proactive-eviction",
                [&](services::RuntimeState& state) -> std::expected<uint64_t, InferenceError> {
                    auto n = backend.kv->evict_resident_prefix_for_decode_batch(state, session);
                    if (!n) return std::unexpected(util::openai_backend_error(n.error()));
                    return *n;
                });
            if (r) {
                evicted = *r;
                status = evicted > 0 ? "evicted" : "noop";
            } else {
                status = "error";
                reason = "scheduler_runtime_error";
                held = InferenceError::from_kind(
                    502, InferenceErrorKind::ServiceUnavailable,
                    "evict resident-prefix KV before multimodal OpenAI decode: "
                        + r.error().message);
            }
        }
        backend.telemetry.emit("stage.openai_kv_record_decision",
                               services::proactive_eviction_attrs(status, reason, evicted));
        if (held) return std::unexpected(std::move(*held));
    }

    // 9, 10: receipt begin and the commit batcher.
    if (backend.receipts && request.prompt_token_ids) {
        backend.receipts->begin({request.prompt_token_ids, ids.request_wire_id, ids.session_wire_id,
                                 ids.agent_session, ids.request_id});
        out.receipt_begun = true;
    }
    const uint64_t decode_unix_ns = services::unix_now_ns();
    const auto decode_start = std::chrono::steady_clock::now();
    generation_commit_batcher::GenerationCommitBatcher batcher(
        backend.receipts && backend.lifecycle ? &*backend.lifecycle : nullptr, ids.request_wire_id,
        ids.session_wire_id);

    // 11: decode loop.
    int32_t current = prefilled->value.prefill.first_token;
    Signals signals = prefilled->value.signals;
    generation::GenerationHookState hooks;
    const std::optional<support::async::Handle> async =
        backend.async.valid() ? std::optional(backend.async) : std::nullopt;
    uint64_t decoded = 0, steps_run = 0;
    double wait_sum = 0, wait_max = 0, hold_sum = 0, hold_max = 0;
    std::optional<services::RuntimeSessionStats> stats_before, stats_after;
    const uint32_t token_limit = *limit;
    for (uint64_t step = 0; token_limit > 0; ++step) {
        if (request.cancellation && request.cancellation->is_cancelled()) {
            out.cancelled = true;
            decoded = step;
            break;
        }
        auto hooked = generation::maybe_run_generation_hooks(
            backend, session, request.request, async, step, hooks, signals.token, std::nullopt);
        while (hooked && *hooked) {
            current = **hooked;
            hooked = generation::maybe_run_generation_hooks(
                backend, session, request.request, async, step, hooks, std::nullopt, std::nullopt);
        }
        if (!hooked) return std::unexpected(std::move(hooked.error()));
        auto ended = commit_multimodal_token(current, step, token_limit, ids, out.observation,
                                             batcher, lifecycle, collector);
        if (!ended) return std::unexpected(std::move(ended.error()));
        if (*ended) {
            decoded = **ended;
            break;
        }
        struct Decoded {
            int32_t token = 0;
            Signals signals;
            services::RuntimeSessionStats before, after;
        };
        const auto op_start = std::chrono::steady_clock::now();
        auto next = scheduler.execute_runtime_timed(
            "openai-media-decode",
            [&](services::RuntimeState& state) -> std::expected<Decoded, InferenceError> {
                Decoded d;
                d.before = state.session_stats();
                auto s = state.session(session);
                if (!s) return std::unexpected(util::openai_backend_error(s.error()));
                auto t = (*s)->decode_step_sampled(current, sampler);
                if (!t) return std::unexpected(util::openai_backend_error(t.error()));
                state.add_session_tokens(session, 1);
                d.token = *t;
                d.signals = read_signals(**s);
                d.after = state.session_stats();
                return d;
            });
        if (!next) return std::unexpected(std::move(next.error()));
        const double compute_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - op_start)
                .count();
        if (backend.telemetry.debug()) {
            auto a = services::openai_identity_attrs(backend, label, ids);
            a.insert_or_assign("rorov_avido.decode_step", json::Value(step + 1));
            a.insert_or_assign("rorov_avido.stage0_compute_ms", json::Value(compute_ms));
            a.insert_or_assign("rorov_avido.runtime_lock_wait_ms",
                               json::Value(next->timing.lock_wait_ms));
            a.insert_or_assign("rorov_avido.runtime_lock_hold_ms",
                               json::Value(next->timing.lock_hold_ms));
            a.insert_or_assign("rorov_avido.predicted_token",
                               json::Value(int64_t{next->value.token}));
            a.insert_or_assign("rorov_avido.message_kind", json::Value("DecodeToken"));
            backend.emit_openai_phase("stage.openai_decode_token", op_start,
                                      services::unix_now_ns(), std::move(a));
        }
        ++steps_run;
        wait_sum += next->timing.lock_wait_ms;
        hold_sum += next->timing.lock_hold_ms;
        // A NaN never replaces a maximum.
        if (next->timing.lock_wait_ms > wait_max) wait_max = next->timing.lock_wait_ms;
        if (next->timing.lock_hold_ms > hold_max) hold_max = next->timing.lock_hold_ms;
        if (!stats_before) stats_before = next->value.before;
        stats_after = next->value.after;
        current = next->value.token;
        signals = next->value.signals;
    }

    // 12: flush, summary, decode time.
    batcher.flush();
    auto a = services::openai_identity_attrs(backend, label, ids);
    a.insert_or_assign("rorov_avido.decode_token_count", json::Value(decoded));
    a.insert_or_assign("rorov_avido.runtime_lock_wait_ms", json::Value(wait_sum));
    a.insert_or_assign("rorov_avido.runtime_lock_wait_max_ms", json::Value(wait_max));
    a.insert_or_assign("rorov_avido.runtime_lock_hold_ms", json::Value(hold_sum));
    a.insert_or_assign("rorov_avido.runtime_lock_hold_max_ms", json::Value(hold_max));
    a.insert_or_assign("rorov_avido.runtime_lock_acquires", json::Value(steps_run));
    if (stats_before) {
        StageOpenAiBackend::insert_runtime_session_stats(a, "rorov_avido.runtime_sessions_before",
                                                         *stats_before);
        StageOpenAiBackend::insert_runtime_session_stats(a, "rorov_avido.runtime_sessions_after",
                                                         *stats_after);
    }
    backend.emit_openai_summary("stage.openai_decode", decode_unix_ns, decode_start, std::move(a));
    out.decode_time = std::chrono::duration_cast<generation_receipt::GenerationTime>(
        std::chrono::steady_clock::now() - decode_start);
    return {};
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
