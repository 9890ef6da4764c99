// Stage 0's prefill of a split model: how big the prompt chunks it sends downstream are, and
// sending a chunk's prefill messages with their acknowledgements collected one by one or
// through a bounded window of unacknowledged messages.
#pragma once

#include <corvel_inference_api/errors.hpp>
#include <corvel_protocol/binary/stream.hpp>
#include <corvel_protocol/binary/types.hpp>
#include <corvel_runtime/error.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvel_serving::frontend::prefill {

using corvel_inference_api::errors::InferenceError;
using corvel_protocol::binary::types::StageReplyStats;
using corvel_protocol::binary::types::StageWireMessage;
using ParseError = corvel_runtime::error::Error;

struct PrefillChunkSchedule {
    std::vector<size_t> sizes;  // never empty, each at least 1

    // No text, or only white space: no schedule.
    static std::expected<std::optional<PrefillChunkSchedule>, ParseError> parse(
        std::optional<std::string_view> text);
    // The sizes in decimal joined by ",".
    [[nodiscard]] std::string label() const;
    bool operator==(const PrefillChunkSchedule&) const = default;
};

struct PrefillChunkPolicy {
    enum class Kind : uint8_t { Fixed, Schedule, AdaptiveRamp };
    Kind kind = Kind::Fixed;
    size_t chunk_size = 1;
    std::optional<PrefillChunkSchedule> schedule;  // Schedule
    size_t start = 0, step = 0, max = 0;           // AdaptiveRamp
    double target_ms = 0;                          // AdaptiveRamp

    // The option names are used only in messages.
    static std::expected<PrefillChunkPolicy, ParseError> parse(
        std::string_view policy, std::string_view schedule_option, std::string_view policy_option,
        std::optional<std::string_view> schedule_text, size_t chunk_size, size_t start, size_t step,
        size_t max, double target_ms);
    // "fixed", "schedule" or "adaptive-ramp".
    [[nodiscard]] std::string_view label() const;
    bool operator==(const PrefillChunkPolicy&) const = default;
};

// ---- prefill frames -------------------------------------------------------------------------

struct PrefillPipelineState {
    uint64_t in_flight = 0;
    uint64_t peak_in_flight = 0;
    uint64_t window_waits = 0;
    uint64_t deferred_acks = 0;
};

struct PrefillSendOutcome {
    uint64_t activation_bytes = 0;
    double send_ms = 0;
    double ack_wait_ms = 0;
    uint64_t window_drains = 0;
    uint64_t drained_acks = 0;
};

struct PrefillDrainOutcome {
    uint64_t acks = 0;
    double total_wait_ms = 0;
    double max_wait_ms = 0;
};

// Writes one message downstream, reporting a failure as an inference error.
using PrefillSender = std::function<std::expected<void, InferenceError>(const StageWireMessage&)>;

// Window 0: each message waits for its acknowledgement. Window W: at most W unacknowledged
// messages; those of the last W stay owed for the drains below.
std::expected<PrefillSendOutcome, InferenceError> send_prefill_frames(
    corvel_protocol::binary::ByteSource& connection, std::span<const StageWireMessage> messages,
    size_t window, PrefillPipelineState& state, StageReplyStats& reply_stats,
    const PrefillSender& sender);
std::expected<PrefillDrainOutcome, InferenceError> drain_one_embedded_prefill_reply(
    corvel_protocol::binary::ByteSource& connection, uint64_t& in_flight,
    StageReplyStats& reply_stats);
std::expected<PrefillDrainOutcome, InferenceError> drain_embedded_prefill_replies(
    corvel_protocol::binary::ByteSource& connection, uint64_t& in_flight,
    StageReplyStats& reply_stats);

}  // namespace corvel_serving::frontend::prefill
