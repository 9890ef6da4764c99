#include "corvel_protocol/binary/activation.hpp"

#include <algorithm>
#include <cstring>

#include "corvel_protocol/binary/activation_codec.hpp"
#include "le.hpp"
#include "support/propagate.hpp"

namespace corvel_protocol::binary::activation {

using Codec = StageActivationCodec;

namespace {

using le::load_u32;
using le::load_u64;
void put_u32(std::uint8_t*& p, std::uint32_t v) {
    std::memcpy(p, &v, 4);
    p += 4;
}
void put_u64(std::uint8_t*& p, std::uint64_t v) {
    std::memcpy(p, &v, 8);
    p += 8;
}

std::optional<std::uint64_t> element_size(std::uint32_t ggml_type) {
    switch (ggml_type) {
        case kTypeF32:
        case kTypeI32:
            return 4;
        case kTypeF16:
        case kTypeBF16:
            return 2;
        default:
            return std::nullopt;
    }
}

bool is_fp8(Codec c) {
    return c == Codec::Fp8E4m3RowF32RneV1 || c == Codec::Fp8E4m3Block32E8m0RneV1
           || c == Codec::Fp8E5m2RowF32RneV1;
}

struct Matrix {
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
};

// How a codec sees an F32 part: `cols` = dimension 0, one contiguous row per run of it.
Result<Matrix> f32_matrix(Codec codec, const StageActivationPartDesc& part) {
    if (is_fp8(codec) && part.token_axis == 0) {
        return std::unexpected(
            invalid_data("FP8 activation codecs need the token axis outside the first dimension"));
    }
    if (part.dimensions[0] < 0) {
        return std::unexpected(invalid_data("activation part first dimension exceeds usize"));
    }
    auto cols = static_cast<std::uint64_t>(part.dimensions[0]);
    std::uint64_t values = part.payload_bytes / 4;
    if (cols == 0 || values % cols != 0) {
        return std::unexpected(invalid_data("activation part shape is invalid"));
    }
    return Matrix{values / cols, cols};
}

// 68 + 128 x parts + the data of every part under `codec`.
Result<std::uint64_t> frame_wire_bytes(Codec codec, const StageActivationDescriptor& d) {
    std::uint64_t total = kHeaderBytes + kPartRecordBytes * d.parts.size();
    for (const auto& part : d.parts) {
        ZZ_ASSIGN_OR_RETURN(std::uint64_t bytes, part_wire_bytes(codec, part));
        if (__builtin_add_overflow(total, bytes, &total)) {
            return std::unexpected(invalid_data("activation frame wire size overflow"));
        }
    }
    if (total > kMaxWireBytes) {
        return std::unexpected(invalid_data("activation frame wire byte count exceeds maximum"));
    }
    return total;
}

void write_layout(const StageActivationDescriptor& d, std::uint8_t* p) {
    put_u32(p, d.version);
    put_u32(p, d.producer_stage);
    put_u32(p, d.layer_start);
    put_u32(p, d.layer_end);
    put_u32(p, d.token_count);
    put_u32(p, d.sequence_count);
    put_u32(p, static_cast<std::uint32_t>(d.parts.size()));
    put_u64(p, d.payload_bytes);
    std::memcpy(p, d.frontier_identity.data(), 32);
    p += 32;
    for (const auto& part : d.parts) {
        std::memcpy(p, part.identity.data(), 32);
        p += 32;
        put_u32(p, part.ggml_type);
        put_u32(p, part.rank);
        put_u32(p, static_cast<std::uint32_t>(part.token_axis));
        put_u32(p, part.flags);
        for (auto dim : part.dimensions)
            put_u64(p, static_cast<std::uint64_t>(dim));
        for (auto stride : part.byte_strides)
            put_u64(p, stride);
        put_u64(p, part.payload_offset);
        put_u64(p, part.payload_bytes);
    }
}

// Steps 1 to 6 of decoding: the layout, the descriptor rules and the exact wire length.
Result<StageActivationDescriptor> parse_layout(std::span<const std::uint8_t> wire, Codec codec) {
    if (wire.size() < 28) return std::unexpected(unexpected_eof());
    const std::uint8_t* p = wire.data();
    std::uint32_t count = load_u32(p + 24);
    if (count < 1 || count > kMaxParts) {
        return std::unexpected(invalid_data("activation frame part count is invalid"));
    }
    if (wire.size() < kHeaderBytes) return std::unexpected(unexpected_eof());
    StageActivationDescriptor d;
    d.version = load_u32(p);
    d.producer_stage = load_u32(p + 4);
    d.layer_start = load_u32(p + 8);
    d.layer_end = load_u32(p + 12);
    d.token_count = load_u32(p + 16);
    d.sequence_count = load_u32(p + 20);
    d.payload_bytes = load_u64(p + 28);
    std::memcpy(d.frontier_identity.data(), p + 36, 32);
    d.parts.resize(count);
    std::size_t at = kHeaderBytes;
    for (auto& part : d.parts) {
        if (wire.size() - at < kPartRecordBytes) return std::unexpected(unexpected_eof());
        const std::uint8_t* r = p + at;
        std::memcpy(part.identity.data(), r, 32);
        part.ggml_type = load_u32(r + 32);
        part.rank = load_u32(r + 36);
        part.token_axis = static_cast<std::int32_t>(load_u32(r + 40));
        part.flags = load_u32(r + 44);
        for (std::size_t i = 0; i < 4; ++i) {
            part.dimensions[i] = static_cast<std::int64_t>(load_u64(r + 48 + 8 * i));
            part.byte_strides[i] = load_u64(r + 80 + 8 * i);
        }
        part.payload_offset = load_u64(r + 112);
        part.payload_bytes = load_u64(r + 120);
        at += kPartRecordBytes;
    }
    ZZ_RETURN_IF_ERROR(validate_descriptor(d, std::nullopt));
    ZZ_ASSIGN_OR_RETURN(std::uint64_t total, frame_wire_bytes(codec, d));
    if (total != wire.size()) {
        return std::unexpected(invalid_data("activation frame wire byte count mismatch"));
    }
    return d;
}

// Step 7 of decoding: every part's data, from the data section of `wire`, to its place in the
// decoded payload that starts at `payload`.
Status decode_parts(const StageActivationDescriptor& d, std::span<const std::uint8_t> wire,
                    Codec codec, std::uint8_t* payload) {
    std::uint64_t at = kHeaderBytes + kPartRecordBytes * d.parts.size();
    for (const auto& part : d.parts) {
        std::uint8_t* target = payload + part.payload_offset;
        if (part.ggml_type != kTypeF32) {
            std::memcpy(target, wire.data() + at, part.payload_bytes);
            at += part.payload_bytes;
            continue;
        }
        ZZ_ASSIGN_OR_RETURN(Matrix m, f32_matrix(codec, part));
        ZZ_ASSIGN_OR_RETURN(std::uint64_t bytes,
                            activation_codec::encoded_len(codec, m.rows, m.cols));
        ZZ_RETURN_IF_ERROR(activation_codec::decode_activation_into(
            codec, m.rows, m.cols, wire.subspan(at, bytes), std::span(target, part.payload_bytes)));
        at += bytes;
    }
    return {};
}

}  // namespace

Result<std::uint32_t> validate_descriptor(const StageActivationDescriptor& d,
                                          std::optional<std::uint64_t> expected_payload_len) {
    if (d.version != kFrameVersion) {
        return std::unexpected(invalid_data("unsupported activation frame version"));
    }
    if (d.parts.empty() || d.parts.size() > kMaxParts) {
        return std::unexpected(invalid_data("activation frame part count is invalid"));
    }
    if (d.payload_bytes > kMaxPayloadBytes) {
        return std::unexpected(
            invalid_data("decoded activation payload byte count exceeds maximum"));
    }
    if (expected_payload_len && *expected_payload_len != d.payload_bytes) {
        return std::unexpected(invalid_data("activation payload byte count mismatch"));
    }
    std::uint64_t total = 0;
    for (std::size_t index = 0; index < d.parts.size(); ++index) {
        const auto& part = d.parts[index];
        if (part.flags > 1) {
            return std::unexpected(invalid_data("activation part has unsupported flags"));
        }
        for (std::size_t earlier = 0; earlier < index; ++earlier) {
            if (d.parts[earlier].identity == part.identity) {
                return std::unexpected(
                    invalid_data("activation frame has duplicate part identities"));
            }
        }
        if (part.token_axis < 0) {
            return std::unexpected(invalid_data("activation part has a negative token axis"));
        }
        if (part.rank < 1 || part.rank > 4
            || static_cast<std::uint32_t>(part.token_axis) >= part.rank) {
            return std::unexpected(invalid_data("activation part shape is invalid"));
        }
        for (std::size_t i = part.rank; i < 4; ++i) {
            if (static_cast<std::uint64_t>(part.dimensions[i]) > 1) {
                return std::unexpected(
                    invalid_data("activation part has an extent beyond its rank"));
            }
        }
        if (part.dimensions[static_cast<std::size_t>(part.token_axis)]
            != static_cast<std::int64_t>(d.token_count)) {
            return std::unexpected(
                invalid_data("activation part token dimension does not match frame"));
        }
        auto esize = element_size(part.ggml_type);
        if (!esize) {
            return std::unexpected(invalid_data("activation part has unsupported ggml type"));
        }
        std::uint64_t elements = 1;
        std::uint64_t stride = *esize;
        for (std::size_t i = 0; i < part.rank; ++i) {
            if (part.dimensions[i] <= 0) {
                return std::unexpected(invalid_data("activation part dimension is not positive"));
            }
            if (part.byte_strides[i] != stride) {
                return std::unexpected(invalid_data("activation part is not densely packed"));
            }
            auto dim = static_cast<std::uint64_t>(part.dimensions[i]);
            if (__builtin_mul_overflow(elements, dim, &elements)) {
                return std::unexpected(invalid_data("activation part element count overflow"));
            }
            if (__builtin_mul_overflow(stride, dim, &stride)) {
                return std::unexpected(invalid_data("activation part stride overflow"));
            }
        }
        std::uint64_t bytes = 0;
        if (__builtin_mul_overflow(elements, *esize, &bytes)) {
            return std::unexpected(invalid_data("activation part byte count overflow"));
        }
        if (part.payload_offset != total || part.payload_bytes != bytes) {
            return std::unexpected(invalid_data("activation part payload layout is inconsistent"));
        }
        if (__builtin_add_overflow(total, bytes, &total)) {
            return std::unexpected(invalid_data("activation payload byte count overflow"));
        }
    }
    if (total != d.payload_bytes) {
        return std::unexpected(invalid_data("activation descriptor payload size mismatch"));
    }
    return d.token_count;
}

Result<std::uint64_t> part_wire_bytes(Codec codec, const StageActivationPartDesc& part) {
    if (part.ggml_type != kTypeF32) return part.payload_bytes;
    ZZ_ASSIGN_OR_RETURN(Matrix m, f32_matrix(codec, part));
    return activation_codec::encoded_len(codec, m.rows, m.cols);
}

Result<support::Bytes> encode_activation_frame(Codec codec, const StageActivationDescriptor& d,
                                               std::span<const std::uint8_t> payload) {
    ZZ_RETURN_IF_ERROR(validate_descriptor(d, payload.size()));
    ZZ_ASSIGN_OR_RETURN(std::uint64_t total, frame_wire_bytes(codec, d));
    support::Bytes out(total);
    write_layout(d, out.data());
    std::uint64_t at = kHeaderBytes + kPartRecordBytes * d.parts.size();
    for (const auto& part : d.parts) {
        auto source = payload.subspan(part.payload_offset, part.payload_bytes);
        if (part.ggml_type != kTypeF32) {
            if (!source.empty()) std::memcpy(out.data() + at, source.data(), source.size());
            at += source.size();
            continue;
        }
        ZZ_ASSIGN_OR_RETURN(Matrix m, f32_matrix(codec, part));
        ZZ_ASSIGN_OR_RETURN(std::uint64_t bytes,
                            activation_codec::encoded_len(codec, m.rows, m.cols));
        ZZ_RETURN_IF_ERROR(activation_codec::encode_activation_into(
            codec, m.rows, m.cols, source, std::span(out.data() + at, bytes)));
        at += bytes;
    }
    return out;
}

Result<support::Bytes> encode_raw_activation_frame(const StageActivationFrame& frame) {
    return encode_activation_frame(Codec::RawF32V1, frame, frame.payload);
}

Result<StageActivationFrame> decode_activation_frame(std::span<const std::uint8_t> wire,
                                                     Codec codec) {
    ZZ_ASSIGN_OR_RETURN(StageActivationDescriptor d, parse_layout(wire, codec));
    StageActivationFrame frame;
    frame.payload.resize(d.payload_bytes);
    ZZ_RETURN_IF_ERROR(decode_parts(d, wire, codec, frame.payload.data()));
    static_cast<StageActivationDescriptor&>(frame) = std::move(d);
    ZZ_RETURN_IF_ERROR(validate_descriptor(frame, frame.payload.size()));
    return frame;
}

Result<FrameFacts> check_activation_frame(std::span<const std::uint8_t> wire, Codec codec) {
    ZZ_ASSIGN_OR_RETURN(StageActivationDescriptor d, parse_layout(wire, codec));
    if (codec != Codec::RawF32V1) {
        // Decoded a few rows at a time, so that checking never holds the decoded frame.
        constexpr std::uint64_t kScratchValues = 16384;
        std::vector<std::uint8_t> scratch;
        std::uint64_t at = kHeaderBytes + kPartRecordBytes * d.parts.size();
        for (const auto& part : d.parts) {
            if (part.ggml_type != kTypeF32) {
                at += part.payload_bytes;
                continue;
            }
            ZZ_ASSIGN_OR_RETURN(Matrix m, f32_matrix(codec, part));
            ZZ_ASSIGN_OR_RETURN(std::uint64_t row_bytes,
                                activation_codec::encoded_len(codec, 1, m.cols));
            std::uint64_t step = std::max<std::uint64_t>(1, kScratchValues / m.cols);
            scratch.resize(std::min(step, m.rows) * m.cols * 4);
            for (std::uint64_t row = 0; row < m.rows; row += step) {
                std::uint64_t rows = std::min(step, m.rows - row);
                ZZ_RETURN_IF_ERROR(activation_codec::decode_activation_into(
                    codec, rows, m.cols, wire.subspan(at, rows * row_bytes),
                    std::span(scratch.data(), rows * m.cols * 4)));
                at += rows * row_bytes;
            }
        }
    }
    return FrameFacts{d.token_count, d.producer_stage};
}

Result<support::Bytes> transcode_to_raw_activation_frame(std::span<const std::uint8_t> wire,
                                                         Codec codec, FrameFacts* facts) {
    ZZ_ASSIGN_OR_RETURN(StageActivationDescriptor d, parse_layout(wire, codec));
    const std::uint64_t layout = kHeaderBytes + kPartRecordBytes * d.parts.size();
    support::Bytes out(layout + d.payload_bytes);
    std::memcpy(out.data(), wire.data(), layout);
    ZZ_RETURN_IF_ERROR(decode_parts(d, wire, codec, out.data() + layout));
    if (facts) *facts = FrameFacts{d.token_count, d.producer_stage};
    return out;
}

Result<Codec> select_lossless_activation_codec(const StageActivationDescriptor& d,
                                               std::span<const std::uint8_t> payload,
                                               std::span<const Codec> accepted) {
    ZZ_RETURN_IF_ERROR(validate_descriptor(d, payload.size()));
    auto accepts = [&](Codec c) { return std::ranges::find(accepted, c) != accepted.end(); };
    if (!accepts(Codec::RawF32V1)) {
        return std::unexpected(
            invalid_data("lossless activation selection requires RawF32 fallback"));
    }
    ZZ_ASSIGN_OR_RETURN(std::uint64_t best_size, frame_wire_bytes(Codec::RawF32V1, d));
    Codec best = Codec::RawF32V1;
    for (Codec candidate :
         {Codec::Bf16RneV1, Codec::F16RneV1, Codec::S8RowF32RneV1, Codec::RawF32V1}) {
        if (!accepts(candidate)) continue;
        // A candidate that cannot be strictly smaller never wins: it is not tested at all. Shape
        // errors of the parts already came out of the raw size above.
        auto size = frame_wire_bytes(candidate, d);
        if (size && *size >= best_size) continue;
        bool lossless = true;
        for (const auto& part : d.parts) {
            if (part.ggml_type != kTypeF32) continue;
            ZZ_ASSIGN_OR_RETURN(Matrix m, f32_matrix(candidate, part));
            if (!activation_codec::round_trips_exactly(
                    candidate, m.rows, m.cols,
                    payload.subspan(part.payload_offset, part.payload_bytes))) {
                lossless = false;
                break;
            }
        }
        if (!lossless) continue;
        if (!size) return std::unexpected(std::move(size.error()));
        best = candidate;
        best_size = *size;
    }
    return best;
}

}  // namespace corvel_protocol::binary::activation
