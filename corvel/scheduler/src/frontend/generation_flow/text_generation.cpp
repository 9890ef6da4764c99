#include <corvel_serving/frontend/generation/hooks.hpp>
#include <corvel_serving/frontend/generation_commit_batcher.hpp>
#include <corvel_serving/frontend/generation_flow/paths.hpp>
#include <corvel_serving/frontend/generation_flow/text_generation.hpp>
#include <corvel_serving/frontend/util.hpp>

#include <corvel_protocol/binary/codec.hpp>

#include <fmt/format.h>

#include <chrono>

namespace corvel_serving::frontend::generation_flow::text_generation {

using generation_flow::gated_speculative;
using generation_flow::generate_encoder_decoder_tokens;
using generation_flow::record_speculation_outcome;
using generation_flow::speculation_off;

namespace json = support::json;
using corvel_inference_api::errors::InferenceErrorKind;
using services::CollectorControl;
using services::DecodeOutcome;
using services::ModelWorkload;
using services::RuntimeState;

namespace {

InferenceError cancelled() {
    return InferenceError::from_kind(502, InferenceErrorKind::ServiceUnavailable,
                                     "request cancelled");
}

InferenceError unsupported(std::string_view message) {
    return InferenceError::from_kind(400, InferenceErrorKind::UnsupportedModelFeature, message);
}

bool is_cancelled(const std::optional<CancellationToken>& token) {
    return token && token->is_cancelled();
}

std::string_view workload_name(ModelWorkload w) {
    switch (w) {
        case ModelWorkload::CausalGeneration:
            return "CausalGeneration";
        case ModelWorkload::Embedding:
            return "Embedding";
        case ModelWorkload::Rerank:
            return "Rerank";
        case ModelWorkload::EncoderDecoder:
            return "EncoderDecoder";
    }
    return "unknown";
}

double ms_between(std::chrono::steady_clock::time_point a,
                  std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// The history tokens, or nothing (with a debug event) when they do not tokenize.
std::optional<std::vector<int32_t>> history_prefix_tokens(const StageOpenAiBackend& backend,
                                                          const std::string& history,
                                                          const InferenceGenerationIds& ids) {
    auto tokens = prompting::tokenize_with_options(*backend.runtime, history, true);
    if (tokens) return std::move(*tokens);
    auto attributes = services::openai_identity_attrs(backend, backend.mode.label(), ids);
    attributes.insert_or_assign("corvel.kv.decision",
                                json::Value("recurrent_prefix_candidate_skipped"));
    attributes.insert_or_assign("corvel.kv.error_class", json::Value("tokenize_error"));
    backend.telemetry.emit_debug("stage.openai_kv_record_decision", std::move(attributes));
    return std::nullopt;
}

generation::GeneratedTokenLogprob token_logprob(const services::StageModelReader& reader,
                                                int32_t token, float logprob) {
    generation::GeneratedTokenLogprob out;
    const int32_t ids[1] = {token};
    if (auto text = reader.detokenize_bytes(ids)) {
        out.bytes.assign(text->begin(), text->end());
        out.text = std::move(*text);
    }
    out.logprob = logprob;
    return out;
}

// The request's stop strings and the template's extra stops.
std::vector<std::string> stop_strings(const TextGenerationInput& input) {
    return util::generation_stop_values(
        input.stop, input.prompt.metadata ? std::optional<std::string_view>(*input.prompt.metadata)
                                          : std::nullopt);
}

// The collector of a generation; `emulation`: tell it whether tools are emulated (the
// encoder-decoder path refuses tool calls and does not).
std::expected<services::TextGenerationCollector, InferenceError> make_collector(
    const StageOpenAiBackend& backend, TextGenerationInput& input, std::vector<std::string> stops,
    bool emulation) {
    const auto reader = services::lock_runtime(*backend.runtime)->reader();
    auto collector = services::TextGenerationCollector::create(reader, std::move(stops),
                                                               std::move(input.on_text));
    if (!collector) return collector;
    if (emulation)
        collector->set_tool_emulation(
            services::emulation_generation_active(input.request, input.prompt.metadata));
    collector->set_ignore_eos(input.sampling.ignore_eos);
    return collector;
}

}  // namespace

std::expected<DecodeOutcome, InferenceError> generate_local_tokens(
    const StageOpenAiBackend& backend, LocalTokensRequest request,
    services::TextGenerationCollector& collector) {
    if (backend.local_decode_loop)
        return backend.local_decode_loop->generate(backend, std::move(request), collector);
    if (!backend.scheduler)
        return std::unexpected(InferenceError::from_kind(
            502, InferenceErrorKind::ServiceUnavailable, "the backend has no scheduler worker"));
    auto& scheduler = *backend.scheduler;
    const std::string session = request.ids.session_id;
    const bool want_logprobs = request.sampling.top_logprobs.has_value();
    const auto reader = services::lock_runtime(*backend.runtime)->reader();
    DecodeOutcome outcome;
    std::vector<generation::GeneratedTokenLogprob> logprobs;

    struct Step {
        int32_t token = 0;
        std::vector<corvel_runtime::session::TokenLogprobs> logprobs;
        std::optional<generation::FirstTokenSignal> signal;
    };
    const bool hooks =
        backend.hooks && request.request && services::chat_corvel_hooks_enabled(*request.request);
    const std::optional<support::async::Handle> async =
        backend.async.valid() ? std::optional(backend.async) : std::nullopt;
    generation::GenerationHookState hook_state;
    const SamplingConfig* sampling = request.sampling.enabled ? &request.sampling : nullptr;

    // Lifecycle reports and the receipt observation of this generation.
    const auto prompt_ids = std::make_shared<const std::vector<int32_t>>(request.prompt_tokens);
    generation_receipt::GenerationLifecycleState lifecycle(
        backend.lifecycle, request.ids.request_wire_id, request.ids.session_wire_id,
        request.ids.agent_session, request.ids.request_id, request.prompt_tokens);
    std::optional<generation_receipt::GenerationReceiptObservation> observation;
    if (backend.receipts) {
        observation.emplace(backend.receipts->observation(request.token_limit));
        backend.receipts->begin({prompt_ids, request.ids.request_wire_id,
                                 request.ids.session_wire_id, request.ids.agent_session,
                                 request.ids.request_id});
    }
    // Committed tokens go to the receipt ingress in batches (the lifecycle sees each one).
    std::optional<generation_receipt::GenerationLifecycleConfig> receipt_commits;
    if (backend.receipts)
        receipt_commits.emplace(generation_receipt::GenerationLifecycleConfig{
            backend.receipts->ingress, backend.receipts->delivery_failures});
    // Declared after the configuration it points to, so that it is flushed first.
    std::optional<generation_commit_batcher::GenerationCommitBatcher> batcher;
    batcher.emplace(receipt_commits ? &*receipt_commits : nullptr, request.ids.request_wire_id,
                    request.ids.session_wire_id);
    bool was_cancelled = false;

    auto take_logprobs = [&](services::StageSession& s,
                             Step& step) -> std::expected<void, InferenceError> {
        if (!want_logprobs) return {};
        auto lp = s.take_token_logprobs();
        if (!lp) return std::unexpected(util::openai_backend_error(lp.error()));
        step.logprobs = std::move(*lp);
        return {};
    };
    auto record_logprobs = [&](const Step& step) {
        for (const auto& entry : step.logprobs) {
            auto item = token_logprob(reader, entry.token, entry.logprob);
            for (const auto& [id, lp] : entry.top_logprobs) {
                auto top = token_logprob(reader, id, lp);
                item.top.push_back({std::move(top.text), std::move(top.bytes), top.logprob});
            }
            logprobs.push_back(std::move(item));
        }
    };

    auto run = [&]() -> std::expected<void, InferenceError> {
        const auto prefill_start = std::chrono::steady_clock::now();
        auto first = scheduler.execute_runtime_timed(
            "openai-local-prefill",
            [&](RuntimeState& state) -> std::expected<Step, InferenceError> {
                auto s = state.session(session);
                if (!s) return std::unexpected(util::openai_backend_error(s.error()));
                if (auto r = (*s)->prefill_chunked(request.prompt_tokens); !r)
                    return std::unexpected(util::openai_backend_error(r.error()));
                state.add_session_tokens(session, request.prompt_tokens.size());
                auto t = (*s)->sample_current(sampling);
                if (!t) return std::unexpected(util::openai_backend_error(t.error()));
                Step step{*t, {}, {}};
                if (auto r = take_logprobs(**s, step); !r) return std::unexpected(r.error());
                if (hooks) {
                    auto signal = (*s)->last_token_signal();
                    if (!signal) return std::unexpected(util::openai_backend_error(signal.error()));
                    step.signal = generation::FirstTokenSignal{signal->entropy, signal->top_margin};
                }
                return step;
            });
        if (!first) return std::unexpected(std::move(first.error()));
        outcome.prompt_ms = ms_between(prefill_start, std::chrono::steady_clock::now());
        outcome.queue_wait_ms += first->timing.lock_wait_ms;
        outcome.suffix_prefill_tokens = static_cast<uint32_t>(request.prompt_tokens.size());

        const auto decode_start = std::chrono::steady_clock::now();
        Step step = std::move(first->value);
        uint32_t generated = 0;
        while (request.token_limit > 0) {
            if (is_cancelled(request.cancellation)) {
                was_cancelled = true;
                return std::unexpected(cancelled());
            }
            // Hook text replaces the sampled token: the model continues after the injected
            // text, fed from its last token.
            std::optional<int32_t> injected;
            if (hooks) {
                auto hooked = generation::maybe_run_generation_hooks(
                    backend, session, request.request, async, generated, hook_state, step.signal,
                    std::nullopt);
                if (!hooked) return std::unexpected(std::move(hooked.error()));
                injected = *hooked;
            }
            if (!injected) {
                const auto now = request.ids.since_created();
                auto control = collector.push_token(step.token);
                if (!control) return std::unexpected(std::move(control.error()));
                if (*control == CollectorControl::Stop
                    && collector.completion_tokens() == generated) {
                    // The end-of-generation token: nothing is committed.
                    if (observation) observation->mark_stop();
                    lifecycle.mark_stop();
                    break;
                }
                if (observation) observation->record_token(step.token, now);
                batcher->commit(step.token, now);
                lifecycle.commit(step.token, now);
                record_logprobs(step);
                ++generated;
                if (*control == CollectorControl::Stop) {
                    if (observation) observation->mark_stop();
                    lifecycle.mark_stop();
                    break;
                }
                if (generated >= request.token_limit) break;
            }
            auto next = scheduler.execute_runtime_timed(
                "openai-local-decode",
                [&, token = injected.value_or(step.token)](
                    RuntimeState& state) -> std::expected<Step, InferenceError> {
                    auto s = state.session(session);
                    if (!s) return std::unexpected(util::openai_backend_error(s.error()));
                    auto t = (*s)->decode_step_sampled(token, sampling);
                    if (!t) return std::unexpected(util::openai_backend_error(t.error()));
                    state.add_session_tokens(session, 1);
                    Step out{*t, {}, {}};
                    if (auto r = take_logprobs(**s, out); !r) return std::unexpected(r.error());
                    return out;
                });
            if (!next) return std::unexpected(std::move(next.error()));
            outcome.queue_wait_ms += next->timing.lock_wait_ms;
            step = std::move(next->value);
        }
        outcome.decode_ms = ms_between(decode_start, std::chrono::steady_clock::now());
        return {};
    };
    auto result = run();
    batcher.reset();  // submits what is still pending
    // Receipt, lifecycle, then the session, on every way out; none of them hides the result.
    generation_flow::finalize_generation_receipt(
        backend,
        {std::move(observation),
         std::chrono::duration_cast<generation_receipt::GenerationTime>(
             std::chrono::duration<double, std::milli>(outcome.decode_ms)),
         session, prompt_ids, request.ids.request_wire_id, request.ids.session_wire_id,
         request.ids.agent_session, was_cancelled, request.ids.request_id},
        result.has_value());
    if (was_cancelled && lifecycle.finish_reason() == generation_receipt::kFinishUnset)
        lifecycle.mark_cancelled();
    lifecycle.finish(result.has_value());
    generation_flow::cleanup_local_generation_session(backend, session, request.ids);
    if (!result) return std::unexpected(std::move(result.error()));
    if (want_logprobs) {
        // The end-of-generation token is not part of the text.
        logprobs.resize(std::min<size_t>(logprobs.size(), collector.completion_tokens()));
        outcome.logprobs = std::move(logprobs);
    }
    return outcome;
}

namespace {

// M2 and M3: the prompt's token ids for a configured receipt and lifecycle.
struct MediaPromptIds {
    generation_receipt::SharedTokens receipt;
    std::vector<int32_t> lifecycle;
};

std::expected<MediaPromptIds, InferenceError> media_prompt_ids(const StageOpenAiBackend& backend,
                                                               const std::string& prompt) {
    MediaPromptIds out;
    if (backend.receipts) {
        auto ids = prompting::tokenize_with_options(*backend.runtime, prompt, true);
        if (!ids) return std::unexpected(std::move(ids.error()));
        out.receipt = std::make_shared<const std::vector<int32_t>>(std::move(*ids));
    }
    if (backend.lifecycle) {
        auto ids = prompting::tokenize_with_options(*backend.runtime, prompt, true);
        if (!ids) return std::unexpected(std::move(ids.error()));
        out.lifecycle = std::move(*ids);
    }
    return out;
}

// S8: the downstream generation ends with a stop its stage acknowledges.
std::expected<void, InferenceError> stop_downstream_generation(
    services::StageConnection& connection, const InferenceGenerationIds& ids) {
    namespace codec = corvel_protocol::binary::codec;
    using corvel_protocol::binary::types::StageWireMessage;
    const auto stop =
        StageWireMessage::stop_with_identity(ids.request_wire_id, ids.session_wire_id);
    if (auto w = codec::write_stage_message(connection, stop); !w)
        return std::unexpected(util::openai_io_error(w.error()));
    auto reply = codec::recv_reply(connection);
    if (!reply) return std::unexpected(util::openai_io_error(reply.error()));
    if (reply->kind != corvel_protocol::binary::types::WireReplyKind::Ack)
        return std::unexpected(
            util::openai_io_error(corvel_protocol::binary::invalid_data(fmt::format(
                "expected stop ACK, got {}", corvel_protocol::binary::types::name(reply->kind)))));
    return {};
}

// S9: ends the stage-0 session; a failure to end it is not the generation's.
void end_stage_zero_session(const StageOpenAiBackend& backend, const std::string& session_id,
                            const InferenceGenerationIds& ids) {
    auto& scheduler = *backend.scheduler;
    auto ended = scheduler.execute_runtime_timed(
        "openai-embedded-session-stop",
        [&](RuntimeState& state) -> std::expected<services::SessionDropStats, InferenceError> {
            auto dropped = state.end_session_timed(session_id);
            if (!dropped) return std::unexpected(util::openai_backend_error(dropped.error()));
            return std::move(*dropped);
        });
    if (!ended) return;
    (void)scheduler.execute_runtime_detached(
        "openai-embedded-session-end-exports",
        [](RuntimeState& state) -> std::expected<void, InferenceError> {
            state.complete_parked_session_ends();
            return {};
        });
    auto a = services::openai_identity_attrs(backend, "embedded-stage0", ids);
    a.insert_or_assign("rorov_avido.runtime_lock_wait_ms", json::Value(ended->timing.lock_wait_ms));
    a.insert_or_assign("rorov_avido.session_reset_ms", json::Value(ended->value.reset_ms));
    a.insert_or_assign("rorov_avido.session_reset", json::Value(ended->value.session_reset));
    a.insert_or_assign("rorov_avido.lane_discarded", json::Value(ended->value.lane_discarded));
    if (ended->value.discard_reason)
        a.insert_or_assign("rorov_avido.lane_discard_reason",
                           json::Value(*ended->value.discard_reason));
    StageOpenAiBackend::insert_runtime_session_stats(a, "rorov_avido.runtime_sessions_after",
                                                     ended->value.after);
    backend.telemetry.emit_debug("stage.openai_session_stop", std::move(a));
}

// S1-S11: media across the stages of a split model, over a lane to the next stage.
std::expected<GeneratedText, InferenceError> generate_split_media_text(
    const StageOpenAiBackend& backend, TextGenerationInput input) {
    const auto& mode = *backend.mode.stage_zero;
    if (!mode.lanes)
        return std::unexpected(
            InferenceError::from_kind(502, InferenceErrorKind::ServiceUnavailable,
                                      "embedded stage 0 has no downstream lane pool"));
    std::shared_ptr<services::PredictionReceiver> direct;
    if (mode.prediction_hub) {
        auto registered = mode.prediction_hub->register_generation(input.ids.request_wire_id,
                                                                   input.ids.session_wire_id);
        if (!registered) return std::unexpected(util::openai_backend_error(registered.error()));
        direct = std::move(*registered);
    }
    auto collector = make_collector(backend, input, stop_strings(input), true);
    if (!collector) return std::unexpected(std::move(collector.error()));
    const std::string session_id = std::to_string(input.ids.session_wire_id);

    auto prompt_ids = media_prompt_ids(backend, input.prompt.prompt);
    if (!prompt_ids) return std::unexpected(std::move(prompt_ids.error()));
    auto lane = mode.lanes->checkout(input.ids);
    if (!lane) return std::unexpected(std::move(lane.error()));

    generation_receipt::GenerationLifecycleState lifecycle(
        backend.lifecycle, input.ids.request_wire_id, input.ids.session_wire_id,
        input.ids.agent_session, input.ids.request_id, prompt_ids->lifecycle);
    if (backend.receipts && prompt_ids->receipt)
        backend.receipts->begin({prompt_ids->receipt, input.ids.request_wire_id,
                                 input.ids.session_wire_id, input.ids.agent_session,
                                 input.ids.request_id});

    generation_flow::MultimodalOutcome outcome;
    generation_flow::SplitMultimodalRequest body;
    body.session_id = session_id;
    body.prompt = &input.prompt;
    body.sampling = input.sampling;
    body.ids = &input.ids;
    body.token_limit = input.token_limit;
    body.cancellation = input.cancellation;
    body.forwarding = mode.forwarding;
    body.wire = mode.wire;
    body.direct_predictions = direct.get();
    body.connection = lane->connection.get();
    auto result = generation_flow::generate_split_multimodal_text(backend, std::move(body),
                                                                  *collector, lifecycle, outcome);

    // S7: lifecycle and receipt.
    if (outcome.cancelled && lifecycle.has_ingress()
        && lifecycle.finish_reason() == generation_receipt::kFinishUnset)
        lifecycle.mark_cancelled();
    const bool completed = result.has_value();
    lifecycle.finish(completed);
    generation_flow::finalize_generation_receipt(
        backend,
        {std::move(outcome.observation), outcome.decode_time, session_id,
         prompt_ids->receipt ? prompt_ids->receipt : std::make_shared<const std::vector<int32_t>>(),
         input.ids.request_wire_id, input.ids.session_wire_id, input.ids.agent_session,
         outcome.cancelled, input.ids.request_id},
        completed);

    // S8-S10: stop downstream, end the stage-0 session, give the lane back or replace it.
    auto stopped = stop_downstream_generation(*lane->connection, input.ids);
    end_stage_zero_session(backend, session_id, input.ids);
    if (result && stopped) {
        mode.lanes->return_lane(std::move(*lane));
    } else {
        const uint64_t lane_id = lane->id;
        lane->connection.reset();
        mode.lanes->replace_lane(lane_id);
    }

    // S11.
    if (!result) return std::unexpected(std::move(result.error()));
    if (!stopped) return std::unexpected(std::move(stopped.error()));
    return std::move(*collector).finish(outcome.prompt_tokens, services::DecodeOutcome{});
}

// M1-M3 and the local multimodal path (L1-L7).
std::expected<GeneratedText, InferenceError> generate_media_text(const StageOpenAiBackend& backend,
                                                                 TextGenerationInput input) {
    if (backend.mode.stage_zero && backend.mode.stage_zero->stage.downstream)
        return generate_split_media_text(backend, std::move(input));
    auto prompt_ids = media_prompt_ids(backend, input.prompt.prompt);
    if (!prompt_ids) return std::unexpected(std::move(prompt_ids.error()));
    generation_receipt::SharedTokens receipt_ids = prompt_ids->receipt;
    std::vector<int32_t> lifecycle_ids = std::move(prompt_ids->lifecycle);
    // L1: the limit here only checks that the prompt fits; the body resolves the real one from
    // the position its prefill reaches.
    auto limit = input.token_limit.resolve(lifecycle_ids.size(), backend.context_size);
    if (!limit) return std::unexpected(std::move(limit.error()));
    input.sampling.resolve_reasoning_budget(*limit);
    generation_receipt::GenerationLifecycleState lifecycle(
        backend.lifecycle, input.ids.request_wire_id, input.ids.session_wire_id,
        input.ids.agent_session, input.ids.request_id, lifecycle_ids);

    // L3: stops, emulation flag, collector.
    auto collector = make_collector(backend, input, stop_strings(input), true);
    if (!collector) return std::unexpected(std::move(collector.error()));
    const auto& own_window = backend.mode.stage_zero
                                 ? backend.mode.stage_zero->stage.generation_signal_window
                                 : backend.stage.generation_signal_window;

    // L4: the body under the session cleanup guard.
    const std::string session_id = input.ids.session_id;
    generation_flow::MultimodalOutcome outcome;
    generation_flow::MultimodalRequest body_request;
    body_request.session_id = session_id;
    body_request.prompt = &input.prompt;
    body_request.sampling = input.sampling;
    body_request.signal_window = own_window.value_or(16);
    body_request.ids = &input.ids;
    body_request.token_limit = input.token_limit;
    body_request.request = input.request;
    body_request.cancellation = input.cancellation;
    body_request.prompt_token_ids = receipt_ids;
    auto [result, guard] = generation_flow::LocalSessionCleanupGuard::run(
        generation_flow::LocalSessionCleanupGuard(backend, session_id, input.ids), [&] {
            return generation_flow::generate_multimodal_text(backend, std::move(body_request),
                                                             *collector, lifecycle, outcome);
        });

    // L5, L6: finish receipt and lifecycle, then end the session.
    if (outcome.cancelled && lifecycle.has_ingress()
        && lifecycle.finish_reason() == generation_receipt::kFinishUnset)
        lifecycle.mark_cancelled();
    const bool completed = result.has_value();
    if (outcome.receipt_begun)
        generation_flow::finalize_generation_receipt(
            backend,
            {std::move(outcome.observation), outcome.decode_time, session_id, receipt_ids,
             input.ids.request_wire_id, input.ids.session_wire_id, input.ids.agent_session,
             outcome.cancelled, input.ids.request_id},
            completed);
    lifecycle.finish(completed);
    guard.cleanup();
    if (!result) return std::unexpected(std::move(result.error()));
    return std::move(*collector).finish(outcome.prompt_tokens, services::DecodeOutcome{});
}

}  // namespace

std::expected<GeneratedText, InferenceError> generate_text(const StageOpenAiBackend& backend,
                                                           TextGenerationInput input) {
    const uint64_t start_unix_ns = services::unix_now_ns();
    const auto start = std::chrono::steady_clock::now();
    if (is_cancelled(input.cancellation)) return std::unexpected(cancelled());
    if (input.prompt.prompt.empty())
        return std::unexpected(
            InferenceError::invalid_value("request prompt/messages produced no text"));
    const bool logprobs = input.sampling.top_logprobs.has_value();
    if (!input.prompt.media.empty()) {
        if (logprobs)
            return std::unexpected(
                unsupported("logprobs are not implemented yet for requests with media"));
        return generate_media_text(backend, std::move(input));
    }

    // T1, T2: stop strings, prompt tokens and the token limit.
    auto stops = stop_strings(input);
    PreparedTextPrompt prepared;
    if (input.prepared_tokens) {
        prepared = std::move(*input.prepared_tokens);
    } else {
        auto p = prompting::prepare_text_prompt(backend, input.prompt.prompt, input.token_limit,
                                                input.ids);
        if (!p) return std::unexpected(std::move(p.error()));
        prepared = std::move(*p);
    }
    const auto prompt_count = static_cast<uint32_t>(prepared.tokens.size());

    // T3: only generative models serve chat and completions.
    auto workload = backend.model_workload();
    if (!workload) return std::unexpected(workload.error());
    if (*workload == ModelWorkload::EncoderDecoder) {
        if (logprobs)
            return std::unexpected(
                unsupported("logprobs are not implemented yet for encoder-decoder models"));
        // E1, E2: tool calls are refused on this path, so the collector is not told of them.
        auto collector = make_collector(backend, input, std::move(stops), false);
        if (!collector) return std::unexpected(std::move(collector.error()));
        auto outcome = generate_encoder_decoder_tokens(
            backend, prepared.tokens, prepared.token_limit, input.sampling, input.request,
            input.cancellation, input.ids, *collector);
        if (!outcome) return std::unexpected(std::move(outcome.error()));
        return std::move(*collector).finish(prompt_count, *outcome);
    }
    if (*workload != ModelWorkload::CausalGeneration)
        return std::unexpected(unsupported(
            fmt::format("model workload is {}; chat and completion endpoints require a generative "
                        "model",
                        workload_name(*workload))));

    // T4, T5: reasoning budget and the reusable history prefix.
    input.sampling.resolve_reasoning_budget(prepared.token_limit);
    std::optional<std::vector<int32_t>> reusable_prefix;
    if (input.prompt.history_prompt) {
        auto history = history_prefix_tokens(backend, *input.prompt.history_prompt, input.ids);
        if (history && !history->empty() && history->size() <= prepared.tokens.size()
            && std::equal(history->begin(), history->end(), prepared.tokens.begin()))
            reusable_prefix = std::move(history);
    }
    if (is_cancelled(input.cancellation)) return std::unexpected(cancelled());

    // T7: admission phase.
    const auto mode_label = backend.mode.label();
    {
        auto attributes = services::openai_identity_attrs(backend, mode_label, input.ids);
        attributes.insert_or_assign("rorov_avido.prompt_token_count",
                                    json::Value(uint64_t{prompt_count}));
        attributes.insert_or_assign("rorov_avido.max_tokens",
                                    json::Value(uint64_t{prepared.token_limit}));
        attributes.insert_or_assign("rorov_avido.kv_reserved_tokens",
                                    json::Value(input.reserved_tokens));
        attributes.insert_or_assign("rorov_avido.kv_active_reserved_tokens",
                                    json::Value(input.active_reserved_tokens));
        attributes.insert_or_assign("rorov_avido.kv_capacity_tokens",
                                    json::Value(backend.kv_capacity_tokens));
        backend.emit_openai_phase("stage.openai_generation_token_admit",
                                  std::chrono::steady_clock::now(), services::unix_now_ns(),
                                  std::move(attributes));
    }

    // T8: resident KV capacity, held until the generation returns.
    std::shared_ptr<void> reservation;
    if (backend.kv) {
        auto reserved = backend.kv->reserve_resident_capacity(input.ids.session_id, prompt_count);
        if (!reserved) return std::unexpected(util::openai_backend_error(reserved.error()));
        reservation = std::move(*reserved);
    }

    // T9: the collector.
    auto collector = make_collector(backend, input, std::move(stops), true);
    if (!collector) return std::unexpected(std::move(collector.error()));

    // T10-T12: speculation settings.
    const bool speculation_allowed = !backend.gate || backend.gate->open.load();
    auto speculative = gated_speculative(backend);
    if (backend.runahead)
        if (auto after = backend.runahead->settings_after_search(speculative))
            speculative = std::move(*after);
    if (logprobs) {
        speculative = speculation_off(speculative);
        if (!backend.mode.local())
            return std::unexpected(
                unsupported("logprobs are not implemented yet for split (multi-stage) serving"));
    }

    const std::string speculative_strategy = speculative.strategy;

    // T13-T15: decode on the backend's path.
    std::expected<DecodeOutcome, InferenceError> outcome;
    if (backend.mode.local()) {
        LocalTokensRequest local;
        local.request = input.request;
        local.prompt_tokens = prepared.tokens;
        local.sampling = input.sampling;
        local.native_mtp = backend.native_mtp && speculative.native_mtp;
        local.speculative = std::move(speculative);
        local.ids = input.ids;
        local.reusable_prefix = std::move(reusable_prefix);
        local.prompt_metadata = input.prompt.metadata;
        local.cancellation = input.cancellation;
        local.token_limit = prepared.token_limit;
        outcome = generate_local_tokens(backend, std::move(local), *collector);
    } else {
        if (!backend.stage_zero_engine)
            return std::unexpected(
                InferenceError::from_kind(502, InferenceErrorKind::ServiceUnavailable,
                                          "embedded stage 0 has no generation pipeline"));
        services::EmbeddedStageZeroRequest stage0;
        stage0.prompt_tokens = prepared.tokens;
        stage0.reusable_prefix = std::move(reusable_prefix);
        stage0.prompt_metadata = input.prompt.metadata;
        stage0.sampling = input.sampling;
        stage0.native_mtp = backend.mode.stage_zero->native_mtp && speculative.native_mtp;
        stage0.speculative = std::move(speculative);
        stage0.request = input.request;
        stage0.cancellation = input.cancellation;
        stage0.ids = input.ids;
        stage0.token_limit = prepared.token_limit;
        outcome = backend.stage_zero_engine->generate(backend, std::move(stage0), *collector);
    }
    if (!outcome) return std::unexpected(std::move(outcome.error()));

    // T16, T17: the text and its summary.
    auto generated = std::move(*collector).finish(prompt_count, *outcome);
    if (!generated) return std::unexpected(std::move(generated.error()));
    auto attributes = services::openai_identity_attrs(backend, mode_label, input.ids);
    attributes.insert_or_assign("rorov_avido.prompt_token_count",
                                json::Value(uint64_t{generated->prompt_tokens}));
    attributes.insert_or_assign("rorov_avido.completion_token_count",
                                json::Value(uint64_t{generated->completion_tokens}));
    attributes.insert_or_assign("corvel.kv.status", json::Value(generated->kv_status));
    attributes.insert_or_assign("corvel.kv.cached_prompt_tokens",
                                json::Value(uint64_t{generated->cached_prompt_tokens}));
    attributes.insert_or_assign("corvel.kv.matched_prefix_tokens",
                                json::Value(uint64_t{generated->matched_prefix_tokens}));
    attributes.insert_or_assign("corvel.kv.suffix_prefill_tokens",
                                json::Value(uint64_t{generated->suffix_prefill_tokens}));
    attributes.insert_or_assign("corvel.kv.hit_kind",
                                json::Value(generated->kv_hit_kind.value_or("none")));
    attributes.insert_or_assign("rorov_avido.detokenize_ms", json::Value(generated->detokenize_ms));
    attributes.insert_or_assign("rorov_avido.text_emit_ms", json::Value(generated->text_emit_ms));
    attributes.insert_or_assign("rorov_avido.eog_check_ms", json::Value(generated->eog_check_ms));
    const double total_ms = backend.emit_openai_summary(
        "stage.openai_generation_summary", start_unix_ns, start, std::move(attributes));

    // T18, T19: the speculation governors, and statistics for an installed observer.
    record_speculation_outcome(backend, *generated, speculation_allowed && !logprobs);
    if (auto observer = services::generation_stats_observer())
        observer->observe(backend.generation_stats(*generated, speculative_strategy,
                                                   speculation_allowed && !logprobs, total_ms));
    return generated;
}

}  // namespace corvel_serving::frontend::generation_flow::text_generation
