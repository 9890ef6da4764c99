// The binary stage messages stage 0 sends downstream, built from stage-0 state. Every count and
// position the wire carries as a signed 32-bit integer is checked before the message exists;
// the builders never send and never attach activation payloads.
#pragma once

#include <corvel_inference_api/errors.hpp>
#include <corvel_protocol/binary/types.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvel_serving::frontend::wire_messages {

using corvel_inference_api::errors::InferenceError;
using corvel_protocol::binary::types::StageSamplingConfig;
using corvel_protocol::binary::types::StageWireMessage;
using corvel_protocol::binary::types::WireMessageKind;

template <class T>
using Result = std::expected<T, InferenceError>;

Result<StageWireMessage> embedded_prefill_message(std::span<const int32_t> tokens, size_t sequence,
                                                  size_t chunk_position, size_t prompt_token_count,
                                                  uint64_t request_wire_id,
                                                  uint64_t session_wire_id);
Result<StageWireMessage> multimodal_prefill_message(
    std::vector<int32_t> tokens, std::vector<int32_t> positions,
    std::optional<StageSamplingConfig> sampling, uint64_t request_wire_id, uint64_t session_wire_id,
    size_t prompt_token_count, size_t position, size_t token_count, bool final);
Result<StageWireMessage> generation_config_message(uint64_t request_wire_id,
                                                   uint64_t session_wire_id,
                                                   size_t prompt_token_count,
                                                   std::optional<StageSamplingConfig> sampling,
                                                   std::optional<std::string_view> chat_metadata);
Result<StageWireMessage> discard_stale_windows_message(uint64_t request_wire_id,
                                                       uint64_t session_wire_id, int32_t first,
                                                       int32_t last);
Result<StageWireMessage> embedded_prefix_cache_message(WireMessageKind kind,
                                                       std::span<const int32_t> prefix,
                                                       uint64_t request_wire_id,
                                                       uint64_t session_wire_id);
Result<StageWireMessage> embedded_verify_window_message(
    std::optional<StageSamplingConfig> sampling, std::span<const int32_t> window,
    uint64_t request_wire_id, uint64_t session_wire_id, size_t prompt_token_count, size_t position,
    size_t decode_step, uint32_t native_mtp_draft_count, int32_t sequence);
Result<StageWireMessage> embedded_restore_prefill_decode_message(
    std::optional<StageSamplingConfig> sampling, std::span<const int32_t> prefix,
    uint64_t request_wire_id, uint64_t session_wire_id, size_t prompt_token_count, size_t position,
    size_t decode_step, std::optional<std::string_view> chat_metadata,
    uint32_t native_mtp_draft_count, int32_t current_token);
Result<StageWireMessage> embedded_decode_message(std::optional<StageSamplingConfig> sampling,
                                                 uint64_t request_wire_id, uint64_t session_wire_id,
                                                 size_t prompt_token_count, size_t position,
                                                 size_t decode_step,
                                                 uint32_t native_mtp_draft_count,
                                                 int32_t current_token);

// A decode message built once per generation and rewritten in place for every step.
class ReusableDecodeMessage {
  public:
    static Result<ReusableDecodeMessage> create(std::optional<StageSamplingConfig> sampling,
                                                uint64_t request_wire_id, uint64_t session_wire_id,
                                                size_t prompt_token_count, size_t position,
                                                size_t token_capacity,
                                                uint32_t native_mtp_draft_count);
    // Rewrites the message for decode step `step`; the token count field stays 1.
    Result<const StageWireMessage*> update_with_tokens(size_t step, int32_t current_token,
                                                       std::span<const int32_t> tokens);
    const StageWireMessage& message() const { return message_; }
    StageWireMessage& message() { return message_; }
    size_t base_position() const { return base_position_; }

  private:
    StageWireMessage message_;
    size_t base_position_ = 0;
};

}  // namespace corvel_serving::frontend::wire_messages
