#include <corvel_serving/frontend/generation_commit_batcher.hpp>
#include <corvel_serving/frontend/generation_flow/paths.hpp>
#include <corvel_serving/frontend/request.hpp>
#include <corvel_serving/frontend/util.hpp>
#include <corvel_serving/frontend/wire_messages.hpp>

#include <corvel_protocol/binary/codec.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

namespace corvel_serving::frontend::generation_flow {

namespace json = support::json;
namespace codec = corvel_protocol::binary::codec;
using corvel_inference_api::errors::InferenceErrorKind;
using corvel_protocol::binary::types::WireReplyKind;
using Clock = std::chrono::steady_clock;

namespace {

InferenceError downstream_error(std::string message) {
    return InferenceError::from_kind(502, InferenceErrorKind::ServiceUnavailable,
                                     std::move(message));
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

constexpr uint64_t kGraphReuseEvery = 256;

struct Forwarded {
    uint64_t encoded_bytes = 0;
    double encode_ms = 0;
    double write_ms = 0;
};

// Puts the frame into the message and writes it under the lane's wire condition.
std::expected<Forwarded, InferenceError> forward_frame(
    const SplitMultimodalRequest& request, wire_messages::StageWireMessage message,
    const services::StageActivationFrame& frame) {
    auto forwarded =
        services::forwarded_stage_message_timed(request.forwarding, std::move(message), frame);
    if (!forwarded) return std::unexpected(util::openai_backend_error(forwarded.error()));
    const auto write_start = Clock::now();
    if (auto w = services::write_stage_message_conditioned(*request.connection, forwarded->message,
                                                           request.wire);
        !w)
        return std::unexpected(util::openai_io_error(w.error()));
    return Forwarded{forwarded->encoded_bytes, forwarded->encode_ms, ms_since(write_start)};
}

}  // namespace

std::expected<void, InferenceError> generate_split_multimodal_text(
    const StageOpenAiBackend& backend, SplitMultimodalRequest request,
    services::TextGenerationCollector& collector,
    generation_receipt::GenerationLifecycleState& lifecycle, MultimodalOutcome& out) {
    const auto& ids = *request.ids;
    const auto& prompt = *request.prompt;
    const std::string& session = request.session_id;
    auto& connection = *request.connection;
    constexpr std::string_view label = "embedded-stage0";
    auto& scheduler = *backend.scheduler;

    // 1-3: the projector and stage 0's layers over text and media, one frame per chunk.
    const uint64_t start_unix_ns = services::unix_now_ns();
    const auto start = Clock::now();
    struct Prefilled {
        services::MediaPrefillFrame frame;
        services::RuntimeSessionStats before, after;
    };
    auto prefilled = scheduler.execute_runtime_timed(
        "embedded-media-prefill",
        [&](services::RuntimeState& state) -> std::expected<Prefilled, InferenceError> {
            if (!state.has_multimodal_projector())
                return std::unexpected(InferenceError::invalid_value(
                    "multimodal request requires a configured projector"));
            Prefilled p;
            p.before = state.session_stats();
            auto frame = state.prefill_media_frame(session, prompt.prompt, prompt.media);
            if (!frame) return std::unexpected(util::openai_media_error(frame.error()));
            p.frame = std::move(*frame);
            p.after = state.session_stats();
            return p;
        });
    if (!prefilled) return std::unexpected(std::move(prefilled.error()));
    auto& media = prefilled->value.frame;
    {
        auto a = media_prefill_attrs(backend, label, ids, media.prompt_tokens, media.position,
                                     prompt.media.size(), prefilled->timing,
                                     prefilled->value.before, prefilled->value.after);
        a.insert_or_assign("rorov_avido.output_activation_bytes",
                           json::Value(media.output_activation_bytes));
        backend.emit_openai_phase("stage.openai_media_prefill", start, start_unix_ns, std::move(a));
    }

    // 4: token limit, reasoning budget, the wire's sampling settings, the receipt observation.
    out.prompt_tokens = static_cast<uint32_t>(
        std::min<uint64_t>(media.prompt_tokens, std::numeric_limits<uint32_t>::max()));
    auto limit = request.token_limit.resolve(media.position, backend.context_size);
    if (!limit) return std::unexpected(std::move(limit.error()));
    request.sampling.resolve_reasoning_budget(*limit);
    const auto wire_sampling = request::wire_sampling_config(request.sampling);
    out.observation.reset();
    if (backend.receipts) out.observation.emplace(backend.receipts->observation(*limit));

    // 5, 6: configure the downstream generation.
    {
        auto configure = wire_messages::generation_config_message(
            ids.request_wire_id, ids.session_wire_id, media.prompt_tokens, wire_sampling,
            prompt.metadata ? std::optional<std::string_view>(*prompt.metadata) : std::nullopt);
        if (!configure) return std::unexpected(std::move(configure.error()));
        request.wire.apply(configure->estimated_wire_bytes());
        if (auto w = codec::write_stage_message(connection, *configure); !w)
            return std::unexpected(util::openai_io_error(w.error()));
        auto reply = codec::recv_reply(connection);
        if (!reply) return std::unexpected(util::openai_io_error(reply.error()));
        if (reply->kind != WireReplyKind::Ack)
            return std::unexpected(downstream_error(
                fmt::format("expected multimodal generation config ACK from downstream, got {}",
                            corvel_protocol::binary::types::name(reply->kind))));
    }

    // 7-9: every media chunk downstream as its own prefill message.
    if (media.chunks.empty())
        return std::unexpected(
            downstream_error("multimodal prefill produced no activation chunks"));
    const uint64_t forward_unix_ns = services::unix_now_ns();
    const auto forward_start = Clock::now();
    std::optional<codec::StageReply> held;
    uint64_t running = 0, forwarded_bytes = 0;
    double encode_ms = 0, write_ms = 0, wait_ms = 0;
    for (size_t i = 0; i < media.chunks.size(); ++i) {
        auto& chunk = media.chunks[i];
        const bool last = i + 1 == media.chunks.size();
        auto message = wire_messages::multimodal_prefill_message(
            chunk.tokens, chunk.positions, last ? wire_sampling : std::nullopt, ids.request_wire_id,
            ids.session_wire_id, media.prompt_tokens, running, chunk.token_count, last);
        if (!message) return std::unexpected(std::move(message.error()));
        auto forwarded = forward_frame(request, std::move(*message), chunk.frame);
        if (!forwarded) return std::unexpected(std::move(forwarded.error()));
        const double wrote = forwarded->write_ms;
        const auto wait_start = Clock::now();
        auto reply = codec::recv_reply(connection);
        if (!reply) return std::unexpected(util::openai_io_error(reply.error()));
        const double waited = ms_since(wait_start);
        const WireReplyKind expected = last ? WireReplyKind::PredictedToken : WireReplyKind::Ack;
        if (reply->kind != expected)
            return std::unexpected(downstream_error(
                fmt::format("expected multimodal prefill {} reply from downstream chunk {}, got {}",
                            corvel_protocol::binary::types::name(expected), i,
                            corvel_protocol::binary::types::name(reply->kind))));
        if (last) held = std::move(*reply);
        if (chunk.token_count > std::numeric_limits<uint64_t>::max() - running)
            return std::unexpected(downstream_error("multimodal prefill token offset overflow"));
        running += chunk.token_count;
        forwarded_bytes += forwarded->encoded_bytes;
        encode_ms += forwarded->encode_ms;
        write_ms += wrote;
        wait_ms += waited;
    }
    if (!held)
        return std::unexpected(downstream_error("multimodal prefill produced no predicted token"));
    {
        auto a = services::openai_identity_attrs(backend, label, ids);
        a.insert_or_assign("rorov_avido.forward_activation_bytes", json::Value(forwarded_bytes));
        a.insert_or_assign("rorov_avido.activation_encode_ms", json::Value(encode_ms));
        a.insert_or_assign("rorov_avido.forward_write_ms", json::Value(write_ms));
        a.insert_or_assign("rorov_avido.downstream_wait_ms", json::Value(wait_ms));
        backend.emit_openai_phase("stage.openai_media_prefill_forward", forward_start,
                                  forward_unix_ns, std::move(a));
    }

    // 10, 11: the decode, from the first token the last stage predicted.
    const uint64_t decode_unix_ns = services::unix_now_ns();
    const auto decode_start = Clock::now();
    generation_commit_batcher::GenerationCommitBatcher batcher(
        backend.receipts && backend.lifecycle ? &*backend.lifecycle : nullptr, ids.request_wire_id,
        ids.session_wire_id);
    int32_t current = held->predicted_token;
    auto decode = wire_messages::ReusableDecodeMessage::create(
        wire_sampling, ids.request_wire_id, ids.session_wire_id, media.prompt_tokens,
        media.prompt_tokens, 1, 0);
    if (!decode) return std::unexpected(std::move(decode.error()));
    const services::SamplingConfig* sampler =
        request.sampling.enabled ? &request.sampling : nullptr;

    // 12: one token per pass through the pipeline.
    uint64_t decoded = 0, steps_run = 0, output_bytes = 0, forward_bytes = 0;
    uint32_t batch_max = 1;
    double lock_wait = 0, lock_hold = 0, batch_wait = 0, compute_sum = 0, write_sum = 0,
           wait_sum = 0;
    const uint32_t token_limit = *limit;
    for (uint64_t step = 0; token_limit > 0; ++step) {
        if (request.cancellation && request.cancellation->is_cancelled()) {
            out.cancelled = true;
            decoded = step;
            break;
        }
        auto ended = commit_multimodal_token(current, step, token_limit, ids, out.observation,
                                             batcher, lifecycle, collector);
        if (!ended) return std::unexpected(std::move(ended.error()));
        if (*ended) {
            decoded = **ended;
            break;
        }
        const int32_t tokens[1] = {current};
        auto message = decode->update_with_tokens(step, current, tokens);
        if (!message) return std::unexpected(std::move(message.error()));
        const int32_t position = (*message)->pos_start;
        if (position < 0)
            return std::unexpected(downstream_error("negative authoritative decode position"));

        const auto compute_start = Clock::now();
        auto iteration = scheduler.execute_frame_iteration(session, static_cast<uint64_t>(position),
                                                           {current}, sampler);
        if (!iteration) return std::unexpected(std::move(iteration.error()));
        const double compute_ms = ms_since(compute_start);
        if (iteration->realigned) {
            auto a = services::openai_identity_attrs(backend, label, ids);
            a.insert_or_assign("rorov_avido.session_auto_align_before_tokens",
                               json::Value(iteration->realigned->first));
            a.insert_or_assign("rorov_avido.session_auto_align_after_tokens",
                               json::Value(iteration->realigned->second));
            backend.telemetry.emit_debug("stage.openai_session_auto_align", std::move(a));
        }

        auto forwarded = forward_frame(request, decode->message(), iteration->frame);
        if (!forwarded) return std::unexpected(std::move(forwarded.error()));
        const double wrote = forwarded->write_ms;
        const auto wait_start = Clock::now();
        auto reply = services::receive_embedded_stage_reply_one_of(
            connection, request.direct_predictions, {WireReplyKind::PredictedToken});
        if (!reply) return std::unexpected(std::move(reply.error()));
        const double waited = ms_since(wait_start);
        current = reply->predicted_token;

        if (step % kGraphReuseEvery == 0) {
            const auto stats = services::lock_runtime(*backend.runtime)->session_stats();
            if (stats.evaluated_graphs != 0)
                std::fprintf(stderr, "%s\n",
                             fmt::format("GRAPH-REUSE n_reused={} n_eval={} reuse_rate={:.4f}",
                                         stats.reused_graphs, stats.evaluated_graphs,
                                         static_cast<double>(stats.reused_graphs)
                                             / static_cast<double>(stats.evaluated_graphs))
                                 .c_str());
        }
        if (backend.telemetry.debug()) {
            auto a = services::openai_identity_attrs(backend, label, ids);
            a.insert_or_assign("rorov_avido.decode_step", json::Value(step));
            a.insert_or_assign("rorov_avido.stage0_compute_ms", json::Value(compute_ms));
            a.insert_or_assign("rorov_avido.forward_write_ms", json::Value(wrote));
            a.insert_or_assign("rorov_avido.downstream_wait_ms", json::Value(waited));
            a.insert_or_assign("rorov_avido.decode_batch_size",
                               json::Value(uint64_t{iteration->decode_batch_size}));
            a.insert_or_assign("rorov_avido.decode_batch_wait_ms",
                               json::Value(iteration->decode_batch_wait_ms));
            a.insert_or_assign("rorov_avido.predicted_token", json::Value(int64_t{current}));
            a.insert_or_assign("rorov_avido.message_kind", json::Value("DecodeEmbd"));
            backend.emit_openai_phase("stage.openai_decode_token", compute_start,
                                      services::unix_now_ns(), std::move(a));
        }
        ++steps_run;
        lock_wait += iteration->timing.lock_wait_ms;
        lock_hold += iteration->timing.lock_hold_ms;
        batch_wait += iteration->decode_batch_wait_ms;
        compute_sum += compute_ms;
        write_sum += wrote;
        wait_sum += waited;
        output_bytes += iteration->frame.payload.size();
        forward_bytes += forwarded->encoded_bytes;
        batch_max = std::max(batch_max, iteration->decode_batch_size);
    }

    // 13: flush, summary, decode time.
    batcher.flush();
    auto a = services::openai_identity_attrs(backend, label, ids);
    a.insert_or_assign("rorov_avido.decode_token_count", json::Value(decoded));
    a.insert_or_assign("rorov_avido.stage0_compute_ms", json::Value(compute_sum));
    a.insert_or_assign("rorov_avido.runtime_lock_wait_ms", json::Value(lock_wait));
    a.insert_or_assign("rorov_avido.runtime_lock_hold_ms", json::Value(lock_hold));
    a.insert_or_assign("rorov_avido.runtime_lock_acquires", json::Value(steps_run));
    a.insert_or_assign("rorov_avido.decode_batch_size_max", json::Value(uint64_t{batch_max}));
    a.insert_or_assign("rorov_avido.decode_batch_wait_ms", json::Value(batch_wait));
    a.insert_or_assign("rorov_avido.forward_write_ms", json::Value(write_sum));
    a.insert_or_assign("rorov_avido.downstream_wait_ms", json::Value(wait_sum));
    a.insert_or_assign("rorov_avido.output_activation_bytes", json::Value(output_bytes));
    a.insert_or_assign("rorov_avido.forward_activation_bytes", json::Value(forward_bytes));
    backend.emit_openai_summary("stage.openai_decode", decode_unix_ns, decode_start, std::move(a));
    out.decode_time =
        std::chrono::duration_cast<generation_receipt::GenerationTime>(Clock::now() - decode_start);
    return {};
}

}  // namespace corvel_serving::frontend::generation_flow
