#include <corvel_serving/frontend/wire_messages.hpp>

#include <limits>

namespace corvel_serving::frontend::wire_messages {

using corvel_inference_api::errors::InferenceErrorKind;
using corvel_protocol::binary::types::StageStateHeader;
namespace flag = corvel_protocol::binary::types::flag;

namespace {

constexpr size_t kI32Max = static_cast<size_t>(std::numeric_limits<int32_t>::max());

std::unexpected<InferenceError> fail(std::string_view message) {
    return std::unexpected(
        InferenceError::from_kind(502, InferenceErrorKind::ServiceUnavailable, message));
}

bool fits(size_t value) {
    return value <= kI32Max;
}

// Phase (word 2) and flags (word 3) as the kind implies them.
std::pair<int32_t, uint32_t> phase_and_flags(WireMessageKind kind) {
    switch (kind) {
        case WireMessageKind::PrefillFinalEmbd:
            return {1, flag::kFinal};
        case WireMessageKind::DecodeEmbd:
        case WireMessageKind::Stop:
        case WireMessageKind::DecodeReadout:
        case WireMessageKind::PredictionReturnOpen:
        case WireMessageKind::VerifyWindow:
        case WireMessageKind::DiscardStaleWindows:
            return {2, 0};
        case WireMessageKind::DecodeReplayEmbd:
            return {3, 0};
        case WireMessageKind::DecodeReplayFinalEmbd:
            return {3, flag::kFinal};
        case WireMessageKind::DecodeLightCtx:
            return {4, flag::kLightContext};
        default:
            return {1, 0};
    }
}

StageWireMessage base(WireMessageKind kind, uint64_t request_wire_id, uint64_t session_wire_id) {
    StageWireMessage m;
    m.kind = kind;
    m.request_id = request_wire_id;
    m.session_id = session_wire_id;
    m.state = StageStateHeader{};
    const auto [phase, flags] = phase_and_flags(kind);
    m.state.state_code = phase;
    m.state.flags = flags;
    return m;
}

}  // namespace

Result<StageWireMessage> embedded_prefill_message(std::span<const int32_t> tokens, size_t sequence,
                                                  size_t chunk_position, size_t prompt_token_count,
                                                  uint64_t request_wire_id,
                                                  uint64_t session_wire_id) {
    if (!fits(sequence)) return fail("prefill seq exceeds i32");
    if (!fits(prompt_token_count)) return fail("prefill token count exceeds i32");
    if (tokens.empty()) return fail("prefill chunk is empty");
    if (!fits(chunk_position)) return fail("prefill chunk position exceeds i32");
    if (!fits(tokens.size())) return fail("prefill token count exceeds i32");
    StageWireMessage m = base(WireMessageKind::PrefillEmbd, request_wire_id, session_wire_id);
    m.pos_start = static_cast<int32_t>(chunk_position);
    m.token_count = static_cast<int32_t>(tokens.size());
    m.tokens.assign(tokens.begin(), tokens.end());
    m.state.prompt_index = static_cast<int32_t>(sequence);
    m.state.prompt_token_count = static_cast<int32_t>(prompt_token_count);
    m.state.current_token = tokens.back();
    return m;
}

Result<StageWireMessage> multimodal_prefill_message(
    std::vector<int32_t> tokens, std::vector<int32_t> positions,
    std::optional<StageSamplingConfig> sampling, uint64_t request_wire_id, uint64_t session_wire_id,
    size_t prompt_token_count, size_t position, size_t token_count, bool final) {
    if (!fits(prompt_token_count)) return fail("multimodal prefill token count exceeds i32");
    if (!fits(position)) return fail("multimodal prefill position exceeds i32");
    if (!fits(token_count)) return fail("multimodal prefill token count exceeds i32");
    StageWireMessage m =
        base(final ? WireMessageKind::PrefillFinalEmbd : WireMessageKind::PrefillEmbd,
             request_wire_id, session_wire_id);
    m.pos_start = static_cast<int32_t>(position);
    m.token_count = static_cast<int32_t>(token_count);
    m.tokens = std::move(tokens);
    m.positions = std::move(positions);
    m.sampling = std::move(sampling);
    m.state.prompt_token_count = static_cast<int32_t>(prompt_token_count);
    return m;
}

Result<StageWireMessage> generation_config_message(uint64_t request_wire_id,
                                                   uint64_t session_wire_id,
                                                   size_t prompt_token_count,
                                                   std::optional<StageSamplingConfig> sampling,
                                                   std::optional<std::string_view> chat_metadata) {
    if (!fits(prompt_token_count)) return fail("prompt token count exceeds i32");
    std::optional<std::string> metadata;
    if (chat_metadata) metadata.emplace(*chat_metadata);
    return StageWireMessage::configure_generation(request_wire_id, session_wire_id,
                                                  static_cast<int32_t>(prompt_token_count),
                                                  std::move(sampling), std::move(metadata));
}

Result<StageWireMessage> discard_stale_windows_message(uint64_t request_wire_id,
                                                       uint64_t session_wire_id, int32_t first,
                                                       int32_t last) {
    if (first > last) return fail("stale window discard range must be non-empty");
    StageWireMessage m =
        base(WireMessageKind::DiscardStaleWindows, request_wire_id, session_wire_id);
    m.tokens = {first, last};
    return m;
}

Result<StageWireMessage> embedded_prefix_cache_message(WireMessageKind kind,
                                                       std::span<const int32_t> prefix,
                                                       uint64_t request_wire_id,
                                                       uint64_t session_wire_id) {
    if (!fits(prefix.size())) return fail("prefix token count exceeds i32");
    StageWireMessage m = base(kind, request_wire_id, session_wire_id);
    m.token_count = static_cast<int32_t>(prefix.size());
    m.tokens.assign(prefix.begin(), prefix.end());
    m.state.prompt_token_count = static_cast<int32_t>(prefix.size());
    m.state.current_token = prefix.empty() ? -1 : prefix.back();
    return m;
}

Result<StageWireMessage> embedded_verify_window_message(
    std::optional<StageSamplingConfig> sampling, std::span<const int32_t> window,
    uint64_t request_wire_id, uint64_t session_wire_id, size_t prompt_token_count, size_t position,
    size_t decode_step, uint32_t native_mtp_draft_count, int32_t sequence) {
    StageWireMessage m = base(WireMessageKind::VerifyWindow, request_wire_id, session_wire_id);
    m.state.prompt_index = sequence;
    m.state.set_native_mtp_draft_tokens(native_mtp_draft_count);
    if (native_mtp_draft_count != 0) m.state.flags |= flag::kVerifyKeepsDraft;
    if (window.empty()) return fail("verify window requires at least one token");
    if (!fits(prompt_token_count)) return fail("prompt token count exceeds i32");
    m.state.prompt_token_count = static_cast<int32_t>(prompt_token_count);
    if (!fits(decode_step)) return fail("decode step exceeds i32");
    m.state.decode_step = static_cast<int32_t>(decode_step);
    if (!fits(position)) return fail("verify window position exceeds i32");
    if (!fits(window.size())) return fail("verify window exceeds i32");
    m.state.current_token = window.front();
    m.pos_start = static_cast<int32_t>(position);
    m.token_count = static_cast<int32_t>(window.size());
    m.tokens.assign(window.begin(), window.end());
    m.sampling = std::move(sampling);
    return m;
}

Result<StageWireMessage> embedded_restore_prefill_decode_message(
    std::optional<StageSamplingConfig> sampling, std::span<const int32_t> prefix,
    uint64_t request_wire_id, uint64_t session_wire_id, size_t prompt_token_count, size_t position,
    size_t decode_step, std::optional<std::string_view> chat_metadata,
    uint32_t native_mtp_draft_count, int32_t current_token) {
    StageWireMessage m =
        base(WireMessageKind::TryRestorePrefillDecode, request_wire_id, session_wire_id);
    m.state.set_native_mtp_draft_tokens(native_mtp_draft_count);
    if (!fits(prompt_token_count)) return fail("prompt token count exceeds i32");
    m.state.prompt_token_count = static_cast<int32_t>(prompt_token_count);
    if (!fits(decode_step)) return fail("decode step exceeds i32");
    m.state.decode_step = static_cast<int32_t>(decode_step);
    if (!fits(position)) return fail("decode position exceeds i32");
    m.state.current_token = current_token;
    m.pos_start = static_cast<int32_t>(position);
    m.token_count = 1;
    m.tokens.reserve(prefix.size() + 1);
    m.tokens.assign(prefix.begin(), prefix.end());
    m.tokens.push_back(current_token);
    m.sampling = std::move(sampling);
    if (chat_metadata) m.chat_sampling_metadata.emplace(*chat_metadata);
    return m;
}

Result<StageWireMessage> embedded_decode_message(std::optional<StageSamplingConfig> sampling,
                                                 uint64_t request_wire_id, uint64_t session_wire_id,
                                                 size_t prompt_token_count, size_t position,
                                                 size_t decode_step,
                                                 uint32_t native_mtp_draft_count,
                                                 int32_t current_token) {
    auto reusable =
        ReusableDecodeMessage::create(std::move(sampling), request_wire_id, session_wire_id,
                                      prompt_token_count, position, 1, native_mtp_draft_count);
    if (!reusable) return std::unexpected(std::move(reusable.error()));
    if (!fits(position)) return fail("decode position exceeds i32");
    if (!fits(decode_step)) return fail("decode step exceeds i32");
    StageWireMessage m = std::move(reusable->message());
    m.state.decode_step = static_cast<int32_t>(decode_step);
    m.state.current_token = current_token;
    m.tokens = {current_token};
    return m;
}

Result<ReusableDecodeMessage> ReusableDecodeMessage::create(
    std::optional<StageSamplingConfig> sampling, uint64_t request_wire_id, uint64_t session_wire_id,
    size_t prompt_token_count, size_t position, size_t token_capacity,
    uint32_t native_mtp_draft_count) {
    ReusableDecodeMessage r;
    r.message_ = base(WireMessageKind::DecodeEmbd, request_wire_id, session_wire_id);
    r.message_.state.set_native_mtp_draft_tokens(native_mtp_draft_count);
    if (!fits(prompt_token_count)) return fail("prompt token count exceeds i32");
    r.message_.state.prompt_token_count = static_cast<int32_t>(prompt_token_count);
    if (!fits(position)) return fail("decode position exceeds i32");
    r.message_.tokens.reserve(std::max<size_t>(token_capacity, 1));
    r.message_.pos_start = static_cast<int32_t>(position);
    r.message_.token_count = 1;
    r.message_.sampling = std::move(sampling);
    r.base_position_ = position;
    return r;
}

Result<const StageWireMessage*> ReusableDecodeMessage::update_with_tokens(
    size_t step, int32_t current_token, std::span<const int32_t> tokens) {
    if (step > std::numeric_limits<size_t>::max() - base_position_)
        return fail("decode position overflow");
    const size_t position = base_position_ + step;
    if (!fits(position)) return fail("decode position exceeds i32");
    message_.pos_start = static_cast<int32_t>(position);
    if (!fits(step)) return fail("decode step exceeds i32");
    message_.state.decode_step = static_cast<int32_t>(step);
    message_.state.current_token = current_token;
    message_.tokens.assign(tokens.begin(), tokens.end());
    return &message_;
}

}  // namespace corvel_serving::frontend::wire_messages
