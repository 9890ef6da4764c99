// Decodes arbitrary bytes as activation frames and as codec rows under the codec the first byte
// picks. Whatever decodes must pass the frame check and the raw transcoding alike, re-encode
// (bit for bit under the exact codecs) and decode again; the binary16 loops must agree with the
// scalar conversion on every value.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "corvel_protocol/binary/activation.hpp"
#include "corvel_protocol/binary/activation_codec.hpp"

namespace {

namespace act = corvel_protocol::binary::activation;
namespace ac = corvel_protocol::binary::activation_codec;
using C = corvel_protocol::config::StageActivationCodec;

bool exact_codec(C c) {
    return c == C::RawF32V1 || c == C::F16RneV1 || c == C::Bf16RneV1;
}

void frames(C codec, std::span<const std::uint8_t> wire) {
    auto frame = act::decode_activation_frame(wire, codec);
    auto checked = act::check_activation_frame(wire, codec);
    auto raw = act::transcode_to_raw_activation_frame(wire, codec);
    if (frame.has_value() != checked.has_value() || frame.has_value() != raw.has_value()) {
        std::abort();
    }
    if (!frame) {
        if (frame.error().message != checked.error().message) std::abort();
        if (frame.error().message != raw.error().message) std::abort();
        return;
    }
    if (checked->token_count != frame->token_count) std::abort();
    auto reencoded_raw = act::encode_raw_activation_frame(*frame);
    if (!reencoded_raw || *reencoded_raw != *raw) std::abort();
    auto again = act::encode_activation_frame(codec, *frame, frame->payload);
    if (exact_codec(codec)) {
        if (!again || *again != std::vector<std::uint8_t>(wire.begin(), wire.end())) std::abort();
    } else if (again) {
        if (!act::decode_activation_frame(*again, codec)) std::abort();
    }
    const C accepted[] = {C::RawF32V1, C::Bf16RneV1, C::F16RneV1, C::S8RowF32RneV1};
    auto best = act::select_lossless_activation_codec(*frame, frame->payload, accepted);
    if (!best) std::abort();
    auto chosen = act::encode_activation_frame(*best, *frame, frame->payload);
    if (!chosen) std::abort();
    auto back = act::decode_activation_frame(*chosen, *best);
    if (!back || back->payload != frame->payload) std::abort();
}

void rows(C codec, std::uint8_t shape, std::span<const std::uint8_t> bytes) {
    const std::uint64_t cols = shape % 40 + 1;
    const std::uint64_t row_bytes = ac::encoded_len(codec, 1, cols).value();
    const std::uint64_t rows = bytes.size() / row_bytes;
    if (rows == 0) return;
    auto wire = bytes.first(rows * row_bytes);
    auto values = ac::decode_activation(codec, rows, cols, wire);
    if (values) {
        auto encoded = ac::encode_activation(codec, rows, cols, *values);
        if (exact_codec(codec)) {
            if (!encoded || *encoded != std::vector<std::uint8_t>(wire.begin(), wire.end())) {
                std::abort();
            }
        } else if (encoded && !ac::decode_activation(codec, rows, cols, *encoded)) {
            std::abort();
        }
        if (codec == C::F16RneV1) {
            for (std::uint64_t i = 0; i < values->size(); ++i) {
                std::uint16_t h;
                std::memcpy(&h, wire.data() + 2 * i, 2);
                float expected = ac::f16_bits_to_f32(h);
                if (std::memcmp(&expected, &(*values)[i], 4) != 0) std::abort();
            }
        }
    }
    // The same bytes as F32 values, encoded with the codec.
    const std::uint64_t count = bytes.size() / 4 / cols * cols;
    if (count == 0) return;
    std::vector<float> floats(count);
    std::memcpy(floats.data(), bytes.data(), count * 4);
    auto encoded = ac::encode_activation(codec, count / cols, cols, floats);
    if (!encoded) return;
    if (codec == C::F16RneV1) {
        for (std::uint64_t i = 0; i < count; ++i) {
            std::uint16_t h;
            std::memcpy(&h, encoded->data() + 2 * i, 2);
            if (h != ac::f32_to_f16_bits(floats[i])) std::abort();
        }
    }
    if (!ac::decode_activation(codec, count / cols, cols, *encoded)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    auto codec = static_cast<C>(data[0] % 7);
    std::span<const std::uint8_t> rest(data + 2, size - 2);
    frames(codec, rest);
    rows(codec, data[1], rest);
    return 0;
}
