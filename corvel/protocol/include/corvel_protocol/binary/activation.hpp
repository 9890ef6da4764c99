// The activation frame a pipeline stage hands to the next: a descriptor of one to sixteen dense
// tensor parts plus their bytes, its wire layout, encoding with a chosen codec, decoding, and
// the choice of the smallest lossless codec. The codec is not recorded inside the frame: the
// message that carries it names the codec.
//
// Wire layout (little-endian): a 68-byte header (version, producer stage, layer start, layer
// end, token count, sequence count, part count, payload bytes as u64, the 32-byte frontier
// identity), one 128-byte record per part (identity, type, rank, token axis, flags, four
// dimensions, four byte strides, payload offset, payload bytes), then the encoded data of every
// part in order with nothing between. Records describe the decoded payload, not the data.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "corvel_protocol/binary/error.hpp"
#include "corvel_protocol/config.hpp"
#include "support/encoding.hpp"

namespace corvel_protocol::binary::activation {

using config::StageActivationCodec;
using Identity = std::array<std::uint8_t, 32>;

inline constexpr std::uint32_t kFrameVersion = 2;
inline constexpr std::size_t kMaxParts = 16;
inline constexpr std::size_t kHeaderBytes = 68;
inline constexpr std::size_t kPartRecordBytes = 128;
// Largest decoded payload and largest whole frame on the wire.
inline constexpr std::uint64_t kMaxPayloadBytes = 536'870'912;
inline constexpr std::uint64_t kMaxWireBytes = 536'870'912;

// ggml element types a frame may carry; only F32 parts pass through a codec.
inline constexpr std::uint32_t kTypeF32 = 0;
inline constexpr std::uint32_t kTypeF16 = 1;
inline constexpr std::uint32_t kTypeI32 = 26;
inline constexpr std::uint32_t kTypeBF16 = 30;

struct StageActivationPartDesc {
    Identity identity{};                       // unique within a frame
    std::array<std::int64_t, 4> dimensions{};  // innermost first; dimension 0 is contiguous
    std::array<std::uint64_t, 4> byte_strides{};
    std::uint64_t payload_offset = 0;  // within the decoded payload
    std::uint64_t payload_bytes = 0;
    std::uint32_t ggml_type = kTypeF32;
    std::uint32_t rank = 0;  // 1 to 4
    std::int32_t token_axis = 0;
    std::uint32_t flags = 0;  // 0 or 1, carried
    friend bool operator==(const StageActivationPartDesc&,
                           const StageActivationPartDesc&) = default;
};

// Everything of a frame but its payload.
struct StageActivationDescriptor {
    std::vector<StageActivationPartDesc> parts;  // in payload order
    std::uint64_t payload_bytes = 0;
    Identity frontier_identity{};
    std::uint32_t version = kFrameVersion;
    std::uint32_t producer_stage = 0;
    std::uint32_t layer_start = 0;
    std::uint32_t layer_end = 0;  // the consumer's first layer
    std::uint32_t token_count = 0;
    std::uint32_t sequence_count = 0;  // 1 with tokens, 0 for an empty frame; carried
    friend bool operator==(const StageActivationDescriptor&,
                           const StageActivationDescriptor&) = default;
};

struct StageActivationFrame : StageActivationDescriptor {
    support::Bytes payload;  // every part at its payload_offset; F32 as little-endian floats
    const StageActivationDescriptor& descriptor() const { return *this; }
    friend bool operator==(const StageActivationFrame&, const StageActivationFrame&) = default;
};

// Checks the descriptor (and, when given, that the payload has exactly `payload_bytes` bytes);
// yields the token count.
Result<std::uint32_t> validate_descriptor(const StageActivationDescriptor& descriptor,
                                          std::optional<std::uint64_t> expected_payload_len);

// Bytes a part occupies in the data section under `codec`.
Result<std::uint64_t> part_wire_bytes(StageActivationCodec codec,
                                      const StageActivationPartDesc& part);

Result<support::Bytes> encode_activation_frame(StageActivationCodec codec,
                                               const StageActivationDescriptor& descriptor,
                                               std::span<const std::uint8_t> payload);
Result<support::Bytes> encode_raw_activation_frame(const StageActivationFrame& frame);
Result<StageActivationFrame> decode_activation_frame(std::span<const std::uint8_t> wire,
                                                     StageActivationCodec codec);

// What a carrying message checks a frame against.
struct FrameFacts {
    std::uint32_t token_count = 0;
    std::uint32_t producer_stage = 0;
};
// Every rule of decode_activation_frame, without keeping the decoded payload: F32 parts are
// decoded piecewise into a small scratch buffer, and a RawF32V1 frame's data is not touched.
Result<FrameFacts> check_activation_frame(std::span<const std::uint8_t> wire,
                                          StageActivationCodec codec);
// Decoding and re-encoding as RawF32V1 in one pass: the result equals
// encode_raw_activation_frame(decode_activation_frame(wire, codec)), whose header and part
// records are those of `wire` and whose data section is the decoded payload.
Result<support::Bytes> transcode_to_raw_activation_frame(std::span<const std::uint8_t> wire,
                                                         StageActivationCodec codec,
                                                         FrameFacts* facts = nullptr);

// The smallest codec among `accepted` that gives back exactly the payload (RawF32V1 must be
// accepted: "lossless activation selection requires RawF32 fallback"). Candidates in order
// Bf16RneV1, F16RneV1, S8RowF32RneV1, RawF32V1; a later one wins only when strictly smaller.
Result<StageActivationCodec> select_lossless_activation_codec(
    const StageActivationDescriptor& descriptor, std::span<const std::uint8_t> payload,
    std::span<const StageActivationCodec> accepted);

}  // namespace corvel_protocol::binary::activation
