#include "corvel_protocol/binary/types.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "frame_fixtures.hpp"

namespace types = corvel_protocol::binary::types;
using types::StageReplyStats;
using types::StageWireMessage;
using types::WireMessageKind;
using W = StageReplyStats::Word;

namespace {

TEST(StageMessageModel, KindNumbersAndNames) {
    for (std::int32_t n = -1; n <= 26; ++n) {
        auto kind = types::message_kind_from_i32(n);
        bool known = (n >= 1 && n <= 9) || (n >= 13 && n <= 24);
        ASSERT_EQ(kind.has_value(), known) << n;
        if (known) {
            EXPECT_EQ(static_cast<std::int32_t>(*kind), n);
            EXPECT_NE(types::name(*kind), "?");
        } else {
            EXPECT_EQ(kind.error().message, "unknown stage message kind");
        }
    }
    EXPECT_EQ(types::name(WireMessageKind::DecodeLightCtx), "DecodeLightCtx");
    EXPECT_EQ(types::reply_kind_from_i32(4), types::WireReplyKind::TokenScores);
    EXPECT_EQ(types::reply_kind_from_i32(5).error().message, "unknown stage reply kind");
    EXPECT_EQ(types::name(types::WireReplyKind::PredictedTokens), "PredictedTokens");
}

TEST(StageMessageModel, NativeMtpDraftCountKeepsOtherFlags) {
    types::StageStateHeader h;
    h.flags = 0xFFFF'F0FFu & ~(1u << 12);
    h.set_native_mtp_draft_tokens(0);
    EXPECT_EQ(h.flags, 0xFFFF'F0FFu);
    h.set_native_mtp_draft_tokens(40);
    EXPECT_EQ(h.flags, 0xFFFF'FFFFu);
    h.flags = 1;
    h.set_native_mtp_draft_tokens(3);
    EXPECT_EQ(h.flags, 1u | (3u << 8) | (1u << 12));
}

TEST(StageMessageModel, WireSizeEstimate) {
    EXPECT_EQ(StageWireMessage::stop_with_identity(7, 9).estimated_wire_bytes(), 80u);
    auto configure = StageWireMessage::configure_generation(1, 2, 30, types::StageSamplingConfig{},
                                                            std::nullopt);
    EXPECT_EQ(configure.estimated_wire_bytes(), 309u);
    configure.chat_sampling_metadata = "{}";
    configure.sampling->logit_bias.resize(300);
    configure.sampling->samplers.resize(20, "x");
    // Only the first 256 biases and 16 sampler names go on the wire.
    EXPECT_EQ(configure.estimated_wire_bytes(), 309u + 6 + 256 * 8 + 7 * 5);

    StageWireMessage import;
    import.kind = WireMessageKind::StateImport;
    import.state_import_bytes.resize(100);
    import.tokens = {1, 2, 3};
    import.positions = {1};
    import.activation.resize(50);
    EXPECT_EQ(import.estimated_wire_bytes(), 180u);

    StageWireMessage readout;
    readout.kind = WireMessageKind::PrefillReadout;
    readout.tokens = {1, 2};
    readout.selected_tokens = {5, 6, 7};
    readout.activation.resize(10);
    EXPECT_EQ(readout.estimated_wire_bytes(), 80u + 8 + 10 + 4 + 12);

    auto stop = StageWireMessage::stop_with_identity(7, 9);
    EXPECT_EQ(stop.kind, WireMessageKind::Stop);
    EXPECT_EQ(stop.state,
              (types::StageStateHeader{17, 0, 2, 0, 0, 0, -1, -1, -1,
                                       corvel_protocol::config::StageActivationCodec::RawF32V1}));
    EXPECT_EQ(configure.state.prompt_token_count, 30);
    EXPECT_EQ(configure.state.state_code, 1);
}

TEST(StageMessageModel, ReplyStatisticsMergeWordByWord) {
    StageReplyStats a;
    for (std::size_t i = 0; i < StageReplyStats::kWords; ++i)
        a.words[i] = static_cast<std::int64_t>(i + 1);
    a[W::kv_hit_stage_mask] = 0b0101;
    StageReplyStats zero;
    StageReplyStats merged = a;
    merged.merge(zero);
    EXPECT_EQ(merged, a);

    StageReplyStats twice = a;
    twice.merge(a);
    for (W sum : {W::kv_lookup_hits, W::compute_us, W::verify_token_count, W::aux_sum_2,
                  W::prefill_edge_observation_count, W::prefill_compute_observation_count}) {
        EXPECT_EQ(twice[sum], 2 * a[sum]);
    }
    for (W kept : {W::kv_hit_stage_mask, W::verify_max_tokens, W::aux_max_7,
                   W::prefill_edge_total_us_max, W::prefill_edge_detail, W::prefill_compute_us,
                   W::prefill_compute_stage_index, W::prefill_compute_token_count}) {
        EXPECT_EQ(twice[kept], a[kept]);
    }

    StageReplyStats b;
    b[W::kv_hit_stage_mask] = 0b0010;
    b[W::verify_max_tokens] = 1000;
    b[W::aux_max_3] = -5;
    b[W::prefill_edge_total_us_max] = 1000;
    b[W::prefill_edge_stage_index] = 3;
    b[W::prefill_edge_detail] = 77;
    b[W::kv_lookup_hits] = std::numeric_limits<std::int64_t>::max();
    StageReplyStats c = a;
    c.merge(b);
    EXPECT_EQ(c[W::kv_hit_stage_mask], 0b0111);
    EXPECT_EQ(c[W::verify_max_tokens], 1000);
    EXPECT_EQ(c[W::aux_max_3], a[W::aux_max_3]);
    EXPECT_EQ(c[W::prefill_edge_stage_index], 3);
    EXPECT_EQ(c[W::prefill_edge_detail], 77);
    EXPECT_EQ(c[W::kv_lookup_hits], std::numeric_limits<std::int64_t>::min());  // sums wrap

    // The best prefill observation: more tokens wins, then more time.
    StageReplyStats best;
    best.observe_prefill_compute(1, 500, 64);
    StageReplyStats other;
    other.observe_prefill_compute(2, 100, 128);
    best.merge(other);
    EXPECT_EQ(best[W::prefill_compute_stage_index], 2);
    EXPECT_EQ(best[W::prefill_compute_observation_count], 2);
    StageReplyStats slower;
    slower.observe_prefill_compute(3, 900, 128);
    best.merge(slower);
    EXPECT_EQ(best[W::prefill_compute_stage_index], 3);
    StageReplyStats empty_time;
    empty_time.observe_prefill_compute(4, 0, 10'000);
    EXPECT_EQ(empty_time[W::prefill_compute_us], 0);
    EXPECT_EQ(empty_time[W::prefill_compute_observation_count], 1);
    best.merge(empty_time);
    EXPECT_EQ(best[W::prefill_compute_stage_index], 3);
}

TEST(StageMessageModel, ObservationsKeepTheLargestEdge) {
    StageReplyStats s;
    s.observe_prefill_compute(5, 700, 0);  // a count of 0 is taken as 1
    EXPECT_EQ(s[W::prefill_compute_token_count], 1);
    s.observe_prefill_compute(6, 10, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(s[W::prefill_compute_token_count], std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(s[W::prefill_compute_stage_index], 6);

    s.observe_prefill_edge_transport(1, 30, -5, 9);
    EXPECT_EQ(s[W::prefill_edge_write_us_max], 30);
    EXPECT_EQ(s[W::prefill_edge_wait_us_max], 0);
    EXPECT_EQ(s[W::prefill_edge_total_us_max], 30);
    s.observe_prefill_edge_transport(2, 10, 15, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(s[W::prefill_edge_total_us_max], 30);
    EXPECT_EQ(s[W::prefill_edge_stage_index], 1);
    EXPECT_EQ(s[W::prefill_edge_wait_us_max], 15);
    s.observe_prefill_edge_transport(2, 20, 15, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(s[W::prefill_edge_total_us_max], 35);
    EXPECT_EQ(s[W::prefill_edge_detail], std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(s[W::prefill_edge_observation_count], 3);
}

TEST(StageMessageModel, TakingTheActivationFrameEmptiesTheMessage) {
    StageWireMessage m;
    auto none = m.take_activation_frame();
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    auto frame = corvel_protocol::testing::hidden_state(16, 2);
    m.activation = corvel_protocol::binary::activation::encode_raw_activation_frame(frame).value();
    auto taken = m.take_activation_frame();
    ASSERT_TRUE(taken && taken->has_value());
    EXPECT_EQ(**taken, frame);
    EXPECT_TRUE(m.activation.empty());

    m.activation = {1, 2, 3};
    auto broken = m.take_activation_frame();
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, "failed to fill whole buffer");
    EXPECT_TRUE(m.activation.empty());
}

}  // namespace
