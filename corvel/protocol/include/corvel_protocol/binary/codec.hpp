// The bytes of binary stage messages and replies on a stream, and the ready word.
//
// A message frame has no length prefix: an 80-byte fixed part (kind, position, token count,
// the two sideband counts, the ten state-header words, the activation payload count, request
// and session ids) says which blocks follow (sampling settings, chat sampling metadata, the
// selected tokens of a readout, raw state of a StateImport, sideband values, the activation
// frame). Every integer and float is little-endian.
//
// The reader checks every count against its maximum and, given a byte budget, admits its bytes
// to the budget before it allocates anything the count controls; without a budget, payloads are
// read in growing pieces, so a peer that announces more than it sends never makes the reader
// hold much more than it sent. The writer checks the whole message before it writes any byte.
// A connection on which a read or a write failed is not used again.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "corvel_protocol/binary/activation.hpp"
#include "corvel_protocol/binary/error.hpp"
#include "corvel_protocol/binary/stream.hpp"
#include "corvel_protocol/binary/types.hpp"
#include "corvel_protocol/config.hpp"

namespace corvel_protocol::binary::codec {

using config::StageActivationCodec;
using config::StageActivationCodecPolicy;
using types::StageReplyStats;
using types::StageWireMessage;
using types::WireReplyKind;

inline constexpr std::uint64_t kFixedPartBytes = 80;
inline constexpr std::uint64_t kFrameBudgetBytes = 67'108'864;
inline constexpr std::uint64_t kMaxSidebandValues = 1'048'576;
inline constexpr std::uint64_t kMaxActivationPayloadBytes = 536'870'912;
inline constexpr std::uint64_t kMaxStateImportBytes = 536'870'912;
inline constexpr std::uint64_t kMaxChatMetadataBytes = 8'388'608;
inline constexpr std::uint64_t kSamplingFixedBytes = 112;
inline constexpr std::size_t kMaxLogitBias = 256;
inline constexpr std::size_t kMaxDrySequenceBreakers = 8;
inline constexpr std::size_t kMaxSamplers = 16;
inline constexpr std::size_t kMaxSamplingStringBytes = 64;
inline constexpr std::uint64_t kMaxPredictedTokens = 262'144;
inline constexpr std::uint64_t kReplyStatsBytes = 272;
// Sent little-endian: the bytes "YDRS".
inline constexpr std::uint32_t kReadyWord = 0x53524459;

// ---- messages ----------------------------------------------------------------------------

Status write_stage_message(ByteSink& out, const StageWireMessage& message);

// Reads one frame. `policy` Fixed: a carried frame must use `configured`; AutoLosslessV1:
// `configured` must be RawF32V1 and the frame RawF32V1, F16RneV1 or Bf16RneV1; none: any codec.
// A received frame is kept re-encoded as RawF32V1 (the header keeps the codec that was sent).
Result<StageWireMessage> read_stage_message_inner(ByteSource& in, StageActivationCodec configured,
                                                  std::optional<StageActivationCodecPolicy> policy,
                                                  std::optional<std::uint64_t> budget);

// consumed += bytes (saturating) unless that exceeds the budget, which is `text`.
Status admit_frame_bytes(std::optional<std::uint64_t> budget, std::uint64_t& consumed,
                         std::uint64_t bytes, std::string_view text);

// The frame must cover `token_count` tokens and come from `source_stage_index`.
Status validate_activation_frame_header(std::uint32_t frame_token_count,
                                        std::uint32_t frame_producer_stage,
                                        std::int32_t token_count, std::int32_t source_stage_index);
inline Status validate_activation_frame_header(const activation::StageActivationDescriptor& frame,
                                               std::int32_t token_count,
                                               std::int32_t source_stage_index) {
    return validate_activation_frame_header(frame.token_count, frame.producer_stage, token_count,
                                            source_stage_index);
}

// ---- replies -----------------------------------------------------------------------------

struct StageNativeMtpDraft {
    std::vector<std::int32_t> tokens;  // at most 262,144
    std::uint64_t trailing_value = 0;
    bool draft_flag = false;  // marker 2 when set, 1 when clear
    friend bool operator==(const StageNativeMtpDraft&, const StageNativeMtpDraft&) = default;
};

struct StageReply {
    WireReplyKind kind = WireReplyKind::Ack;
    std::int32_t predicted_token = 0;  // -1 when none; always -1 in TokenScores
    std::vector<std::int32_t> predicted_tokens;
    std::int32_t window_id = 0;
    bool deferred_draft = false;
    std::optional<StageNativeMtpDraft> native_mtp_draft;
    StageReplyStats stats;
    std::vector<float> scores;  // TokenScores only
    friend bool operator==(const StageReply&, const StageReply&) = default;
};

Status send_reply_message(ByteSink& out, const StageReply& reply);
// An Ack without a draft (292 bytes), with zero or the given statistics.
Status send_reply_ack(ByteSink& out);
Status send_reply_ack_with_stats(ByteSink& out, const StageReplyStats& stats);
Result<StageReply> recv_reply(ByteSource& in);

Status write_reply_stats(ByteSink& out, const StageReplyStats& stats);
Result<StageReplyStats> read_reply_stats(ByteSource& in);

// The draft marker and what follows it: `deferred_draft` from bit 8, a draft for 1 or 2.
struct DraftMarker {
    bool deferred_draft = false;
    std::optional<StageNativeMtpDraft> draft;
};
Result<DraftMarker> read_native_mtp_draft(ByteSource& in);

Status send_ready(ByteSink& out);
// "stage ready magic mismatch" for any other four bytes.
Status recv_ready(ByteSource& in);

}  // namespace corvel_protocol::binary::codec

namespace corvel_protocol::binary::readout {

inline constexpr std::size_t kMaxReadoutTokens = 256;

// The selected tokens of a PrefillReadout: a count of at most 256, then non-negative ids.
Status write_tokens(ByteSink& out, const std::vector<std::int32_t>& tokens);
Result<std::vector<std::int32_t>> read_tokens(ByteSource& in);
// The log probabilities of a TokenScores reply: at most 256 finite values, none above 0.
Status write_scores(ByteSink& out, const std::vector<float>& scores);
Result<std::vector<float>> read_scores(ByteSource& in);

// The checks alone, and the block appended to a buffer, for writers that gather a frame first.
Status check_tokens(const std::vector<std::int32_t>& tokens);
Status check_scores(const std::vector<float>& scores);
void append_tokens(support::Bytes& out, const std::vector<std::int32_t>& tokens);
void append_scores(support::Bytes& out, const std::vector<float>& scores);

}  // namespace corvel_protocol::binary::readout
