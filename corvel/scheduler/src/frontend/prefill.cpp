#include <corvel_serving/frontend/prefill.hpp>
#include <corvel_serving/frontend/util.hpp>

#include <corvel_protocol/binary/codec.hpp>

#include <support/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace corvel_serving::frontend::prefill {

using corvel_inference_api::errors::InferenceErrorKind;
using corvel_protocol::binary::types::WireReplyKind;
namespace codec = corvel_protocol::binary::codec;

namespace {

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// An unsigned machine word in decimal with an optional leading "+".
std::expected<size_t, std::string> read_size(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    size_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::unexpected(std::string("invalid digit found in string"));
        const auto digit = static_cast<size_t>(c - '0');
        if (n > (std::numeric_limits<size_t>::max() - digit) / 10)
            return std::unexpected(std::string("number too large to fit in target type"));
        n = n * 10 + digit;
    }
    return n;
}

double ms_since(std::chrono::steady_clock::time_point start) {
    const auto d = std::chrono::steady_clock::now() - start;
    return std::chrono::duration<double, std::milli>(d).count();
}

InferenceError unavailable(std::string message) {
    return InferenceError::from_kind(502, InferenceErrorKind::ServiceUnavailable, message);
}

uint64_t add_sat(uint64_t a, uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

}  // namespace

std::expected<std::optional<PrefillChunkSchedule>, ParseError> PrefillChunkSchedule::parse(
    std::optional<std::string_view> text) {
    if (!text) return std::optional<PrefillChunkSchedule>{};
    const std::string_view trimmed = support::trim_unicode_white_space(*text);
    if (trimmed.empty()) return std::optional<PrefillChunkSchedule>{};
    PrefillChunkSchedule schedule;
    size_t from = 0;
    for (;;) {
        const size_t comma = trimmed.find(',', from);
        const std::string_view piece = support::trim_unicode_white_space(trimmed.substr(
            from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
        if (piece.empty()) return std::unexpected(ParseError("empty chunk size in schedule"));
        auto size = read_size(piece);
        if (!size)
            return std::unexpected(
                ParseError(fmt::format("invalid chunk size '{}'", piece)).with_cause(size.error()));
        if (*size == 0) return std::unexpected(ParseError("chunk sizes must be greater than zero"));
        schedule.sizes.push_back(*size);
        if (comma == std::string_view::npos) break;
        from = comma + 1;
    }
    return std::optional<PrefillChunkSchedule>(std::move(schedule));
}

std::string PrefillChunkSchedule::label() const {
    std::string out;
    for (size_t i = 0; i < sizes.size(); ++i) {
        if (i > 0) out += ',';
        out += std::to_string(sizes[i]);
    }
    return out;
}

std::expected<PrefillChunkPolicy, ParseError> PrefillChunkPolicy::parse(
    std::string_view policy, std::string_view schedule_option, std::string_view policy_option,
    std::optional<std::string_view> schedule_text, size_t chunk_size, size_t start, size_t step,
    size_t max, double target_ms) {
    if (chunk_size == 0)
        return std::unexpected(ParseError("prefill chunk size must be greater than zero"));
    const std::string name = lower_ascii(support::trim_unicode_white_space(policy));
    auto schedule = [&]() -> std::expected<std::optional<PrefillChunkSchedule>, ParseError> {
        auto parsed = PrefillChunkSchedule::parse(schedule_text);
        if (!parsed)
            return std::unexpected(
                parsed.error().context(fmt::format("invalid {} value", schedule_option)));
        return parsed;
    };
    PrefillChunkPolicy out;
    out.chunk_size = chunk_size;
    if (name == "fixed" || name == "schedule") {
        auto parsed = schedule();
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        if (!*parsed) {
            if (name == "schedule")
                return std::unexpected(
                    ParseError(fmt::format("{} requires {}", policy_option, schedule_option)));
            out.kind = Kind::Fixed;
            return out;
        }
        out.kind = Kind::Schedule;
        out.schedule = std::move(*parsed);
        return out;
    }
    if (name == "adaptive" || name == "adaptive-ramp") {
        if (start == 0 || step == 0 || start > max || !std::isfinite(target_ms) || !(target_ms > 0))
            return std::unexpected(ParseError(fmt::format(
                "{} adaptive-ramp requires positive start/step/max/target-ms with start <= max",
                policy_option)));
        out.kind = Kind::AdaptiveRamp;
        out.start = start;
        out.step = step;
        out.max = max;
        out.target_ms = target_ms;
        return out;
    }
    return std::unexpected(ParseError(fmt::format(
        "invalid {} '{}'; expected fixed, schedule, or adaptive-ramp", policy_option, name)));
}

std::string_view PrefillChunkPolicy::label() const {
    switch (kind) {
        case Kind::Fixed:
            return "fixed";
        case Kind::Schedule:
            return "schedule";
        case Kind::AdaptiveRamp:
            return "adaptive-ramp";
    }
    return "fixed";
}

std::expected<PrefillDrainOutcome, InferenceError> drain_one_embedded_prefill_reply(
    corvel_protocol::binary::ByteSource& connection, uint64_t& in_flight,
    StageReplyStats& reply_stats) {
    PrefillDrainOutcome out;
    if (in_flight == 0) return out;
    const auto start = std::chrono::steady_clock::now();
    auto reply = codec::recv_reply(connection);
    const double wait = ms_since(start);
    if (!reply) return std::unexpected(util::openai_io_error(reply.error()));
    if (reply->kind != WireReplyKind::Ack)
        return std::unexpected(
            unavailable(fmt::format("expected deferred prefill ACK from downstream, got {}",
                                    corvel_protocol::binary::types::name(reply->kind))));
    reply_stats.merge(reply->stats);
    --in_flight;
    out.acks = 1;
    out.total_wait_ms = wait;
    out.max_wait_ms = wait;
    return out;
}

std::expected<PrefillDrainOutcome, InferenceError> drain_embedded_prefill_replies(
    corvel_protocol::binary::ByteSource& connection, uint64_t& in_flight,
    StageReplyStats& reply_stats) {
    PrefillDrainOutcome out;
    while (in_flight > 0) {
        auto one = drain_one_embedded_prefill_reply(connection, in_flight, reply_stats);
        if (!one) return std::unexpected(std::move(one.error()));
        out.acks = add_sat(out.acks, one->acks);
        out.total_wait_ms += one->total_wait_ms;
        out.max_wait_ms = std::max(out.max_wait_ms, one->max_wait_ms);
    }
    return out;
}

std::expected<PrefillSendOutcome, InferenceError> send_prefill_frames(
    corvel_protocol::binary::ByteSource& connection, std::span<const StageWireMessage> messages,
    size_t window, PrefillPipelineState& state, StageReplyStats& reply_stats,
    const PrefillSender& sender) {
    PrefillSendOutcome out;
    for (const StageWireMessage& message : messages) {
        out.activation_bytes = add_sat(out.activation_bytes, message.activation.size());
        if (window == 0) {
            const auto send_start = std::chrono::steady_clock::now();
            if (auto sent = sender(message); !sent) return std::unexpected(std::move(sent.error()));
            out.send_ms += ms_since(send_start);
            const auto wait_start = std::chrono::steady_clock::now();
            auto reply = codec::recv_reply(connection);
            const double wait = ms_since(wait_start);
            if (!reply) return std::unexpected(util::openai_io_error(reply.error()));
            if (reply->kind != WireReplyKind::Ack)
                return std::unexpected(
                    unavailable(fmt::format("expected prefill ACK from downstream, got {}",
                                            corvel_protocol::binary::types::name(reply->kind))));
            reply_stats.merge(reply->stats);
            out.ack_wait_ms += wait;
            continue;
        }
        while (state.in_flight >= window) {
            state.window_waits = add_sat(state.window_waits, 1);
            auto drained =
                drain_one_embedded_prefill_reply(connection, state.in_flight, reply_stats);
            if (!drained) return std::unexpected(std::move(drained.error()));
            out.ack_wait_ms += drained->total_wait_ms;
            state.deferred_acks = add_sat(state.deferred_acks, drained->acks);
            out.drained_acks = add_sat(out.drained_acks, drained->acks);
            out.window_drains = add_sat(out.window_drains, 1);
        }
        const auto send_start = std::chrono::steady_clock::now();
        if (auto sent = sender(message); !sent) return std::unexpected(std::move(sent.error()));
        out.send_ms += ms_since(send_start);
        ++state.in_flight;
        state.peak_in_flight = std::max(state.peak_in_flight, state.in_flight);
    }
    return out;
}

}  // namespace corvel_serving::frontend::prefill
