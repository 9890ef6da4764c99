#include "corvel_protocol/binary/activation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "frame_fixtures.hpp"

namespace act = corvel_protocol::binary::activation;
using corvel_protocol::config::StageActivationCodec;
using C = StageActivationCodec;
using corvel_protocol::testing::dense_part;
using corvel_protocol::testing::hidden_state;
using corvel_protocol::testing::make_frame;
using support::Bytes;

namespace {

constexpr C kAll[] = {C::RawF32V1,          C::F16RneV1,           C::Bf16RneV1,
                      C::S8RowF32RneV1,     C::Fp8E4m3RowF32RneV1, C::Fp8E4m3Block32E8m0RneV1,
                      C::Fp8E5m2RowF32RneV1};

template <class T>
std::string outcome(const corvel_protocol::binary::Result<T>& r) {
    return r ? std::string("ok") : r.error().message;
}

TEST(ActivationFrames, SmallFrameHasThisLayout) {
    auto f = make_frame({dense_part(7, act::kTypeF32, {3, 2}, 1)}, 2);
    EXPECT_EQ(f.parts[0].byte_strides, (std::array<std::uint64_t, 4>{4, 12, 24, 24}));
    auto wire = act::encode_raw_activation_frame(f);
    ASSERT_TRUE(wire);
    ASSERT_EQ(wire->size(), 220u);
    // Header: version 2 at 0, part count 1 at 24, payload bytes 24 at 28; record type at 68+32.
    EXPECT_EQ((*wire)[0], 2);
    EXPECT_EQ((*wire)[24], 1);
    EXPECT_EQ((*wire)[28], 24);
    EXPECT_EQ((*wire)[36], 0xf0);
    EXPECT_EQ((*wire)[68], 7);
    EXPECT_EQ((*wire)[68 + 36], 2);  // rank
    EXPECT_EQ(std::memcmp(wire->data() + 196, f.payload.data(), 24), 0);
    auto back = act::decode_activation_frame(*wire, C::RawF32V1);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, f);

    EXPECT_EQ(act::encode_activation_frame(C::F16RneV1, f, f.payload)->size(), 196u + 12);
    EXPECT_EQ(act::encode_activation_frame(C::Fp8E4m3RowF32RneV1, f, f.payload)->size(), 196u + 14);
}

TEST(ActivationFrames, EveryCodecRoundTripsAMixedFrameOfRealShapes) {
    // A hidden state of 4096 x 5 tokens, a DFlash-style F16 side part, token ids as I32 and a
    // BF16 part: only the F32 part passes through the codec.
    auto f = make_frame(
        {dense_part(1, act::kTypeF32, {4096, 5}, 1), dense_part(2, act::kTypeF16, {64, 5}, 1),
         dense_part(3, act::kTypeI32, {5}, 0), dense_part(4, act::kTypeBF16, {5, 8}, 0)},
        5);
    for (C c : kAll) {
        SCOPED_TRACE(corvel_protocol::config::codec_name(c));
        auto wire = act::encode_activation_frame(c, f, f.payload);
        ASSERT_TRUE(wire) << wire.error().message;
        std::uint64_t expected = 68 + 4 * 128;
        for (const auto& p : f.parts)
            expected += act::part_wire_bytes(c, p).value();
        EXPECT_EQ(wire->size(), expected);
        auto back = act::decode_activation_frame(*wire, c);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(back->descriptor(), f.descriptor());
        // Non-F32 parts byte for byte; the F32 part exactly only for raw.
        std::uint64_t f32_bytes = f.parts[0].payload_bytes;
        EXPECT_EQ(std::memcmp(back->payload.data() + f32_bytes, f.payload.data() + f32_bytes,
                              f.payload.size() - f32_bytes),
                  0);
        if (c == C::RawF32V1) {
            EXPECT_EQ(back->payload, f.payload);
        }
        // Transcoding to raw equals decoding and encoding raw; checking agrees with decoding.
        auto raw = act::transcode_to_raw_activation_frame(*wire, c);
        ASSERT_TRUE(raw);
        EXPECT_EQ(*raw, act::encode_raw_activation_frame(*back).value());
        auto facts = act::check_activation_frame(*wire, c);
        ASSERT_TRUE(facts);
        EXPECT_EQ(facts->token_count, 5u);
        EXPECT_EQ(facts->producer_stage, 1u);
    }
}

TEST(ActivationFrames, DescriptorRulesInOrder) {
    using Change = std::function<void(act::StageActivationFrame&)>;
    const std::vector<std::pair<Change, std::string>> cases = {
        {[](auto&) {}, "ok"},
        {[](auto& f) { f.version = 1; }, "unsupported activation frame version"},
        {[](auto& f) { f.parts.clear(); }, "activation frame part count is invalid"},
        {[](auto& f) { f.parts.resize(17, f.parts[0]); }, "activation frame part count is invalid"},
        {[](auto& f) { f.payload_bytes = 536'870'913; },
         "decoded activation payload byte count exceeds maximum"},
        {[](auto& f) { f.parts[0].flags = 2; }, "activation part has unsupported flags"},
        {[](auto& f) { f.parts[1].identity = f.parts[0].identity; },
         "activation frame has duplicate part identities"},
        {[](auto& f) { f.parts[0].token_axis = -1; }, "activation part has a negative token axis"},
        {[](auto& f) { f.parts[0].token_axis = 2; }, "activation part shape is invalid"},
        {[](auto& f) { f.parts[0].rank = 5; }, "activation part shape is invalid"},
        {[](auto& f) { f.parts[0].dimensions[2] = 2; },
         "activation part has an extent beyond its rank"},
        {[](auto& f) { f.parts[0].dimensions[3] = -1; },
         "activation part has an extent beyond its rank"},
        {[](auto& f) { f.parts[0].dimensions[2] = 0; }, "ok"},
        {[](auto& f) { f.token_count = 3; },
         "activation part token dimension does not match frame"},
        {[](auto& f) { f.parts[1].ggml_type = 8; }, "activation part has unsupported ggml type"},
        {[](auto& f) {
             f.parts[0].dimensions[0] = 0;
             f.parts[0].dimensions[1] = 2;
         },
         "activation part dimension is not positive"},
        {[](auto& f) { f.parts[0].byte_strides[1] = 8; }, "activation part is not densely packed"},
        {[](auto& f) { f.parts[1].payload_offset += 4; },
         "activation part payload layout is inconsistent"},
        {[](auto& f) { f.payload_bytes += 4; }, "activation descriptor payload size mismatch"},
    };
    for (const auto& [change, expected] : cases) {
        auto f = make_frame(
            {dense_part(1, act::kTypeF32, {4, 2}, 1), dense_part(2, act::kTypeI32, {2}, 0)}, 2);
        change(f);
        EXPECT_EQ(outcome(act::validate_descriptor(f, std::nullopt)), expected);
    }
    auto f = make_frame({dense_part(1, act::kTypeF32, {4, 2}, 1)}, 2);
    EXPECT_EQ(outcome(act::validate_descriptor(f, 31)), "activation payload byte count mismatch");
    EXPECT_EQ(outcome(act::encode_activation_frame(C::RawF32V1, f, Bytes(31))),
              "activation payload byte count mismatch");
}

TEST(ActivationFrames, WireFramesAreCheckedBeforeUse) {
    auto f = hidden_state(64, 3);
    Bytes wire = act::encode_raw_activation_frame(f).value();

    Bytes longer = wire;
    longer.push_back(0);
    EXPECT_EQ(outcome(act::decode_activation_frame(longer, C::RawF32V1)),
              "activation frame wire byte count mismatch");
    Bytes shorter(wire.begin(), wire.end() - 1);
    EXPECT_EQ(outcome(act::decode_activation_frame(shorter, C::RawF32V1)),
              "activation frame wire byte count mismatch");
    for (std::size_t cut : {0ul, 27ul, 67ul, 100ul, 195ul}) {
        auto r = act::decode_activation_frame(std::span(wire).first(cut), C::RawF32V1);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, corvel_protocol::binary::ErrorKind::unexpected_eof);
        EXPECT_EQ(r.error().message, "failed to fill whole buffer");
    }
    // The part count is read first: 0 or 17 parts fail as soon as 28 bytes are there.
    for (std::uint8_t parts : {0, 17}) {
        Bytes bad(wire.begin(), wire.begin() + 28);
        bad[24] = parts;
        EXPECT_EQ(outcome(act::decode_activation_frame(bad, C::RawF32V1)),
                  "activation frame part count is invalid");
    }
    // Bytes of a frame encoded with another codec do not pass as raw.
    Bytes f16 = act::encode_activation_frame(C::F16RneV1, f, f.payload).value();
    EXPECT_EQ(outcome(act::decode_activation_frame(f16, C::RawF32V1)),
              "activation frame wire byte count mismatch");
    // A codec error inside the data is found by checking as well as by decoding.
    Bytes s8 = act::encode_activation_frame(C::S8RowF32RneV1, f, f.payload).value();
    s8[68 + 128 + 4 + 64 + 4 + 5] = 0x80;  // second row, sixth value: the reserved -128
    EXPECT_EQ(outcome(act::decode_activation_frame(s8, C::S8RowF32RneV1)),
              "S8 activation payload contains reserved -128 value");
    EXPECT_EQ(outcome(act::check_activation_frame(s8, C::S8RowF32RneV1)),
              "S8 activation payload contains reserved -128 value");
    EXPECT_EQ(outcome(act::transcode_to_raw_activation_frame(s8, C::S8RowF32RneV1)),
              "S8 activation payload contains reserved -128 value");
}

TEST(ActivationFrames, Fp8CodecsNeedTheTokenAxisOutsideTheRows) {
    auto f = make_frame({dense_part(1, act::kTypeF32, {3, 4}, 0)}, 3);
    for (C c : kAll) {
        bool fp8 = c == C::Fp8E4m3RowF32RneV1 || c == C::Fp8E4m3Block32E8m0RneV1
                   || c == C::Fp8E5m2RowF32RneV1;
        EXPECT_EQ(
            outcome(act::encode_activation_frame(c, f, f.payload)),
            fp8 ? "FP8 activation codecs need the token axis outside the first dimension" : "ok");
    }
    // Parts that are not F32 pass every codec whatever their token axis.
    auto other = make_frame({dense_part(1, act::kTypeF16, {3, 4}, 0)}, 3);
    for (C c : kAll) {
        auto wire = act::encode_activation_frame(c, other, other.payload);
        ASSERT_TRUE(wire);
        EXPECT_EQ(act::decode_activation_frame(*wire, c)->payload, other.payload);
    }
}

TEST(ActivationFrames, LosslessSelectionPicksTheSmallestExactCodec) {
    const std::vector<C> transport = {C::RawF32V1, C::Bf16RneV1, C::F16RneV1};
    auto integers = hidden_state(4096, 4, true);
    EXPECT_EQ(act::select_lossless_activation_codec(integers, integers.payload, transport),
              C::Bf16RneV1);
    const std::vector<C> no_bf16 = {C::RawF32V1, C::F16RneV1};
    EXPECT_EQ(act::select_lossless_activation_codec(integers, integers.payload, no_bf16),
              C::F16RneV1);

    // Integer rows that each hold 127: every row scale is 1.0, so S8 is exact and smaller.
    auto s8_exact = integers;
    for (std::uint32_t t = 0; t < 4; ++t) {
        float v = 127;
        std::memcpy(s8_exact.payload.data() + 4 * 4096 * t, &v, 4);
    }
    const std::vector<C> with_s8 = {C::RawF32V1, C::Bf16RneV1, C::F16RneV1, C::S8RowF32RneV1};
    EXPECT_EQ(act::select_lossless_activation_codec(s8_exact, s8_exact.payload, with_s8),
              C::S8RowF32RneV1);

    // Real activations need all 32 bits; 1e30 makes F16 fail but does not fail the choice.
    auto real = hidden_state(4096, 4);
    EXPECT_EQ(act::select_lossless_activation_codec(real, real.payload, with_s8), C::RawF32V1);
    auto huge = hidden_state(64, 2, true);
    float big = 1e30f;
    std::memcpy(huge.payload.data(), &big, 4);
    EXPECT_EQ(act::select_lossless_activation_codec(huge, huge.payload, no_bf16), C::RawF32V1);

    const std::vector<C> no_raw = {C::Bf16RneV1};
    EXPECT_EQ(outcome(act::select_lossless_activation_codec(integers, integers.payload, no_raw)),
              "lossless activation selection requires RawF32 fallback");
    EXPECT_EQ(outcome(act::select_lossless_activation_codec(integers, Bytes(3), transport)),
              "activation payload byte count mismatch");
}

}  // namespace
