// Stage-0 messages: the builders' checks and headers, prefill chunk policies, prefill frames
// with their acknowledgement windows, and the sampling fingerprint.
#include <corvel_serving/frontend/generation/parsing.hpp>
#include <corvel_serving/frontend/prefill.hpp>
#include <corvel_serving/frontend/sampling_cache_key.hpp>
#include <corvel_serving/frontend/wire_messages.hpp>

#include <corvel_protocol/binary/codec.hpp>

#include "generation/test_support.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <set>

namespace {

using namespace generation_test;
namespace wm = corvel_serving::frontend::wire_messages;
namespace prefill = corvel_serving::frontend::prefill;
namespace codec = corvel_protocol::binary::codec;
using corvel_protocol::binary::types::StageWireMessage;
using corvel_protocol::binary::types::WireMessageKind;
using corvel_protocol::binary::types::WireReplyKind;

constexpr size_t kMax = 2147483647;

std::array<int64_t, 10> words(const StageWireMessage& m) {
    const auto& h = m.state;
    return {h.version,
            h.prompt_index,
            h.state_code,
            h.flags,
            h.checkpoint_generation,
            h.prompt_token_count,
            h.decode_step,
            h.current_token,
            h.source_stage_index,
            static_cast<int64_t>(h.activation_codec)};
}

TEST(WireMessages, PrefillChecksInOrder) {
    const std::vector<int32_t> chunk{5, 6, 7};
    EXPECT_EQ(message_of(wm::embedded_prefill_message({}, kMax + 1, 0, 3, 1, 2)),
              "prefill seq exceeds i32");
    EXPECT_EQ(message_of(wm::embedded_prefill_message({}, 0, 0, kMax + 1, 1, 2)),
              "prefill token count exceeds i32");
    EXPECT_EQ(message_of(wm::embedded_prefill_message({}, 0, 0, 3, 1, 2)),
              "prefill chunk is empty");
    EXPECT_EQ(message_of(wm::embedded_prefill_message(chunk, 0, kMax + 1, 3, 1, 2)),
              "prefill chunk position exceeds i32");
    auto m = wm::embedded_prefill_message(chunk, 4, kMax, 9, 11, 12);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->kind, WireMessageKind::PrefillEmbd);
    EXPECT_EQ(m->pos_start, 2147483647);
    EXPECT_EQ(m->token_count, 3);
    EXPECT_EQ(m->tokens, chunk);
    EXPECT_EQ(words(*m), (std::array<int64_t, 10>{17, 4, 1, 0, 0, 9, -1, 7, -1, 0}));
    EXPECT_EQ(m->request_id, 11u);
    EXPECT_EQ(m->session_id, 12u);
    EXPECT_FALSE(m->sampling);
    EXPECT_EQ(wm::embedded_prefill_message({}, 0, 0, 3, 1, 2).error().status, 502);
}

TEST(WireMessages, OtherBuilders) {
    auto stale = wm::discard_stale_windows_message(1, 2, 5, 5);
    ASSERT_TRUE(stale.has_value());
    EXPECT_EQ(stale->tokens, (std::vector<int32_t>{5, 5}));
    EXPECT_EQ(words(*stale), (std::array<int64_t, 10>{17, 0, 2, 0, 0, 0, -1, -1, -1, 0}));
    EXPECT_EQ(message_of(wm::discard_stale_windows_message(1, 2, 6, 5)),
              "stale window discard range must be non-empty");

    auto empty = wm::embedded_prefix_cache_message(WireMessageKind::TryRestorePrefill, {}, 1, 2);
    EXPECT_EQ(empty->token_count, 0);
    EXPECT_TRUE(empty->tokens.empty());
    EXPECT_EQ(words(*empty), (std::array<int64_t, 10>{17, 0, 1, 0, 0, 0, -1, -1, -1, 0}));
    const std::vector<int32_t> prefix{1, 2, 3};
    EXPECT_EQ(wm::embedded_prefix_cache_message(WireMessageKind::DecodeLightCtx, prefix, 1, 2)
                  ->state.flags,
              2u);
    EXPECT_EQ(
        wm::embedded_prefix_cache_message(WireMessageKind::DecodeReplayFinalEmbd, prefix, 1, 2)
            ->state.state_code,
        3);

    auto zero = wm::embedded_verify_window_message(std::nullopt, prefix, 1, 2, 10, 20, 3, 0, 7);
    EXPECT_EQ((zero->state.flags >> 8) & 0x1f, 16u);
    EXPECT_EQ(zero->state.flags & (1u << 13), 0u);
    EXPECT_EQ(words(*zero)[1], 7);
    EXPECT_EQ(words(*zero)[7], 1);
    auto twenty = wm::embedded_verify_window_message(std::nullopt, prefix, 1, 2, 10, 20, 3, 20, 7);
    EXPECT_EQ((twenty->state.flags >> 8) & 0x1f, 31u);
    EXPECT_NE(twenty->state.flags & (1u << 13), 0u);
    EXPECT_EQ(
        message_of(wm::embedded_verify_window_message(std::nullopt, {}, 1, 2, 10, 20, 3, 0, 7)),
        "verify window requires at least one token");
    EXPECT_EQ(message_of(wm::embedded_verify_window_message(std::nullopt, prefix, 1, 2, 10, 20,
                                                            kMax + 1, 0, 7)),
              "decode step exceeds i32");

    auto restore = wm::embedded_restore_prefill_decode_message(std::nullopt, prefix, 1, 2, 3, 3, 0,
                                                               "{}", 0, 99);
    EXPECT_EQ(restore->tokens, (std::vector<int32_t>{1, 2, 3, 99}));
    EXPECT_EQ(restore->token_count, 1);
    EXPECT_EQ(restore->kind, WireMessageKind::TryRestorePrefillDecode);
    EXPECT_EQ(restore->chat_sampling_metadata, "{}");

    auto config = wm::generation_config_message(1, 2, 12, std::nullopt, "meta");
    EXPECT_EQ(config->kind, WireMessageKind::ConfigureGeneration);
    EXPECT_EQ(words(*config), (std::array<int64_t, 10>{17, 0, 1, 0, 0, 12, -1, -1, -1, 0}));
    EXPECT_EQ(config->chat_sampling_metadata, "meta");
    EXPECT_EQ(message_of(wm::generation_config_message(1, 2, kMax + 1, std::nullopt, std::nullopt)),
              "prompt token count exceeds i32");

    auto mm = wm::multimodal_prefill_message({1}, {4}, std::nullopt, 1, 2, 8, 4, 1, true);
    EXPECT_EQ(mm->kind, WireMessageKind::PrefillFinalEmbd);
    EXPECT_EQ(words(*mm), (std::array<int64_t, 10>{17, 0, 1, 1, 0, 8, -1, -1, -1, 0}));
    EXPECT_EQ(message_of(wm::multimodal_prefill_message({1}, {4}, std::nullopt, 1, 2, 8, kMax + 1,
                                                        1, false)),
              "multimodal prefill position exceeds i32");

    auto decode = wm::embedded_decode_message(std::nullopt, 1, 2, 5, 40, 6, 2, 77);
    EXPECT_EQ(decode->tokens, std::vector<int32_t>{77});
    EXPECT_EQ(words(*decode), (std::array<int64_t, 10>{17, 0, 2, 18 << 8, 0, 5, 6, 77, -1, 0}));
}

TEST(WireMessages, ReusableDecodeMessage) {
    auto r = wm::ReusableDecodeMessage::create(std::nullopt, 1, 2, 50, 100, 1, 0);
    ASSERT_TRUE(r.has_value());
    const std::vector<int32_t> tokens{8, 9};
    auto m = r->update_with_tokens(5, 9, tokens);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ((*m)->pos_start, 105);
    EXPECT_EQ((*m)->state.decode_step, 5);
    EXPECT_EQ((*m)->state.current_token, 9);
    EXPECT_EQ((*m)->tokens, tokens);
    EXPECT_EQ((*m)->token_count, 1);

    auto near = wm::ReusableDecodeMessage::create(std::nullopt, 1, 2, 50, kMax - 1, 1, 0);
    EXPECT_EQ(message_of(near->update_with_tokens(5, 9, tokens)), "decode position exceeds i32");
    EXPECT_EQ(message_of(near->update_with_tokens(std::numeric_limits<size_t>::max(), 9, tokens)),
              "decode position overflow");
    EXPECT_EQ(message_of(wm::ReusableDecodeMessage::create(std::nullopt, 1, 2, kMax + 1, 0, 1, 0)),
              "prompt token count exceeds i32");
}

TEST(PrefillChunkPolicy, Parse) {
    using K = prefill::PrefillChunkPolicy::Kind;
    auto parse = [](std::string_view policy, std::optional<std::string_view> schedule,
                    size_t chunk = 256, size_t start = 16, size_t max = 512, double target = 50) {
        return prefill::PrefillChunkPolicy::parse(policy, "--prefill-chunk-schedule",
                                                  "--prefill-chunk-policy", schedule, chunk, start,
                                                  16, max, target);
    };
    auto adaptive = parse(" Adaptive ", std::nullopt);
    ASSERT_TRUE(adaptive.has_value());
    EXPECT_EQ(adaptive->kind, K::AdaptiveRamp);
    EXPECT_EQ(adaptive->label(), "adaptive-ramp");
    const std::string ramp_error =
        "--prefill-chunk-policy adaptive-ramp requires positive start/step/max/target-ms with "
        "start <= max";
    EXPECT_EQ(parse("adaptive", std::nullopt, 256, 600).error().display(), ramp_error);
    for (double target : {0.0, -1.0, double(INFINITY), double(NAN)})
        EXPECT_EQ(parse("adaptive-ramp", std::nullopt, 256, 16, 512, target).error().display(),
                  ramp_error);
    EXPECT_EQ(parse("adaptive", std::nullopt, 256, 16, 512, 5e-324)->kind, K::AdaptiveRamp);

    EXPECT_EQ(parse("FIXED", std::nullopt)->kind, K::Fixed);
    EXPECT_EQ(parse("fixed", "  ")->kind, K::Fixed);
    auto scheduled = parse("fixed", "32,64");
    EXPECT_EQ(scheduled->kind, K::Schedule);
    EXPECT_EQ(scheduled->schedule->sizes, (std::vector<size_t>{32, 64}));
    EXPECT_EQ(parse("schedule", std::nullopt).error().display(),
              "--prefill-chunk-policy requires --prefill-chunk-schedule");
    EXPECT_EQ(parse("schedule", "8", 0).error().display(),
              "prefill chunk size must be greater than zero");
    EXPECT_EQ(parse("", std::nullopt).error().display(),
              "invalid --prefill-chunk-policy ''; expected fixed, schedule, or adaptive-ramp");
    EXPECT_EQ(parse(" Ramp ", std::nullopt).error().display(),
              "invalid --prefill-chunk-policy 'ramp'; expected fixed, schedule, or adaptive-ramp");

    auto plus = prefill::PrefillChunkSchedule::parse("+8 , 16,32");
    EXPECT_EQ((*plus)->sizes, (std::vector<size_t>{8, 16, 32}));
    EXPECT_EQ((*plus)->label(), "8,16,32");
    const struct {
        const char* text;
        const char* top;
        std::vector<std::string> causes;
    } errors[] = {
        {"8,-16", "invalid chunk size '-16'", {"invalid digit found in string"}},
        {"8,0", "chunk sizes must be greater than zero", {}},
        {"8,x1", "invalid chunk size 'x1'", {"invalid digit found in string"}},
        {"8,,16", "empty chunk size in schedule", {}},
        {"8,", "empty chunk size in schedule", {}},
        {"99999999999999999999999",
         "invalid chunk size '99999999999999999999999'",
         {"number too large to fit in target type"}},
    };
    for (const auto& e : errors) {
        auto r = prefill::PrefillChunkSchedule::parse(e.text);
        ASSERT_FALSE(r.has_value()) << e.text;
        EXPECT_EQ(r.error().display(), e.top);
        EXPECT_EQ(r.error().causes(), e.causes);
    }
    auto chained = parse("schedule", "8,0");
    EXPECT_EQ(chained.error().alternate(),
              "invalid --prefill-chunk-schedule value: chunk sizes must be greater than zero");
}

TEST(PrefillChunkPolicy, TelemetryAttributes) {
    namespace parsing = corvel_serving::frontend::generation::parsing;
    auto fixed =
        *prefill::PrefillChunkPolicy::parse("fixed", "s", "p", std::nullopt, 128, 0, 0, 0, 0);
    json::Object a;
    parsing::attrs_insert_prefill_chunk_policy(a, fixed, std::numeric_limits<size_t>::max(), 0);
    EXPECT_EQ(
        json::to_string(json::Value(a)),
        R"({"rorov_avido.prefill_chunk_policy":"fixed","rorov_avido.prefill_chunk_size":128})");
    auto sched = *prefill::PrefillChunkPolicy::parse("schedule", "s", "p", "4,8", 128, 0, 0, 0, 0);
    json::Object b;
    parsing::attrs_insert_prefill_chunk_policy(b, sched, 4, 8);
    EXPECT_EQ(b.find("rorov_avido.prefill_chunk_schedule")->as_string(), "4,8");
    EXPECT_EQ(b.find("rorov_avido.prefill_min_chunk_size")->as_u64(), 4u);
    EXPECT_EQ(b.find("rorov_avido.prefill_max_chunk_size")->as_u64(), 8u);
    auto ramp = *prefill::PrefillChunkPolicy::parse("adaptive", "s", "p", std::nullopt, 128, 16, 16,
                                                    512, 50);
    json::Object c;
    parsing::attrs_insert_prefill_chunk_policy(c, ramp, std::numeric_limits<size_t>::max(), 0);
    EXPECT_EQ(c.size(), 6u);
    EXPECT_EQ(c.find("rorov_avido.prefill_adaptive_target_ms")->as_double(), 50.0);
}

// A downstream whose replies are written in advance; the sender records what was sent.
struct Downstream {
    corvel_protocol::binary::VectorSink replies;
    std::vector<StageWireMessage> sent;
    prefill::PrefillSender sender() {
        return [this](const StageWireMessage& m) -> std::expected<void, InferenceError> {
            sent.push_back(m);
            return {};
        };
    }
    void reply(WireReplyKind kind, int64_t compute_us = 0) {
        codec::StageReply r;
        r.kind = kind;
        r.predicted_token = kind == WireReplyKind::Ack ? -1 : 3;
        r.stats.words[corvel_protocol::binary::types::StageReplyStats::compute_us] = compute_us;
        ASSERT_TRUE(codec::send_reply_message(replies, r).has_value());
    }
};

std::vector<StageWireMessage> chunks(size_t n) {
    std::vector<StageWireMessage> out;
    for (size_t i = 0; i < n; ++i) {
        auto m = *wm::embedded_prefill_message(std::vector<int32_t>{int32_t(i)}, i, i, n, 1, 2);
        m.activation.assign(10, 0);
        out.push_back(std::move(m));
    }
    return out;
}

TEST(PrefillFrames, WindowedSendsAndDrains) {
    Downstream d;
    for (int i = 0; i < 5; ++i)
        d.reply(WireReplyKind::Ack, 1);
    corvel_protocol::binary::MemorySource source(d.replies.bytes());
    prefill::PrefillPipelineState state;
    corvel_protocol::binary::types::StageReplyStats stats;
    const auto messages = chunks(5);
    auto out = prefill::send_prefill_frames(source, messages, 2, state, stats, d.sender());
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(d.sent.size(), 5u);
    EXPECT_EQ(state.in_flight, 2u);
    EXPECT_EQ(state.peak_in_flight, 2u);
    EXPECT_EQ(state.window_waits, 3u);
    EXPECT_EQ(out->window_drains, 3u);
    EXPECT_EQ(out->drained_acks, 3u);
    EXPECT_EQ(out->activation_bytes, 50u);
    auto drained = prefill::drain_embedded_prefill_replies(source, state.in_flight, stats);
    EXPECT_EQ(drained->acks, 2u);
    EXPECT_EQ(state.in_flight, 0u);
    EXPECT_EQ(stats.words[corvel_protocol::binary::types::StageReplyStats::compute_us], 5);
    EXPECT_EQ(source.remaining(), 0u);
    EXPECT_EQ(prefill::drain_embedded_prefill_replies(source, state.in_flight, stats)->acks, 0u);
}

TEST(PrefillFrames, SynchronousRefusesAWrongReply) {
    Downstream d;
    d.reply(WireReplyKind::Ack);
    d.reply(WireReplyKind::PredictedToken);
    corvel_protocol::binary::MemorySource source(d.replies.bytes());
    prefill::PrefillPipelineState state;
    corvel_protocol::binary::types::StageReplyStats stats;
    const auto messages = chunks(3);
    auto out = prefill::send_prefill_frames(source, messages, 0, state, stats, d.sender());
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message, "expected prefill ACK from downstream, got PredictedToken");
    EXPECT_EQ(out.error().status, 502);
    EXPECT_EQ(d.sent.size(), 2u);
    EXPECT_EQ(state.in_flight, 0u);

    corvel_protocol::binary::MemorySource closed(std::span<const uint8_t>{});
    uint64_t owed = 1;
    auto eof = prefill::drain_one_embedded_prefill_reply(closed, owed, stats);
    EXPECT_EQ(eof.error().message, "failed to fill whole buffer");
    EXPECT_EQ(owed, 1u);
}

TEST(SamplingFingerprint, ChangesWithEveryOutputChangingSetting) {
    namespace key = corvel_serving::frontend::sampling_cache_key;
    corvel_runtime::types::SamplingConfig s;
    const auto base = key::sampling_semantic_fingerprint(s, std::nullopt);
    EXPECT_EQ(base.size(), 64u);
    EXPECT_EQ(base, key::sampling_semantic_fingerprint(s, std::nullopt));
    // The stream of the default settings, written out by hand.
    support::Sha256 h;
    h.update("corvel-sampling-fingerprint-v3");
    auto field = [&](std::string_view label, std::vector<uint8_t> value) {
        key::update_bytes(h, support::as_bytes(label), value);
    };
    auto f32 = [](float v) {
        const auto u = std::bit_cast<uint32_t>(v);
        return std::vector<uint8_t>{uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16),
                                    uint8_t(u >> 24)};
    };
    auto i32 = [&](int32_t v) { return f32(std::bit_cast<float>(v)); };
    auto u64 = [](uint64_t v) {
        std::vector<uint8_t> out;
        for (int i = 0; i < 8; ++i)
            out.push_back(uint8_t(v >> (8 * i)));
        return out;
    };
    auto text = [](std::string_view t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    field("enabled", {0});
    field("ignore_eos", {0});
    field("reasoning_budget", text("Unrestricted"));
    field("seed", i32(0));
    field("top_logprobs", i32(-1));
    field("temperature", f32(1));
    field("top_p", f32(1));
    field("top_k", i32(0));
    field("min_p", f32(0));
    field("presence_penalty", f32(0));
    field("frequency_penalty", f32(0));
    field("repeat_penalty", f32(1));
    field("penalty_last_n", i32(64));
    field("logit_bias_count", u64(0));
    field("typical_p", f32(1));
    field("top_nsigma", f32(-1));
    field("dynatemp_range", f32(0));
    field("dynatemp_exponent", f32(1));
    field("dry.multiplier", f32(0));
    field("dry.base", f32(1.75f));
    field("dry.allowed_length", i32(2));
    field("dry.penalty_last_n", i32(64));
    field("dry.sequence_breakers_count", u64(4));
    for (int i = 0; i < 4; ++i)
        field("dry.sequence_breakers[" + std::to_string(i) + "]", text(s.dry.sequence_breakers[i]));
    field("xtc.probability", f32(0));
    field("xtc.threshold", f32(0.1f));
    field("mirostat_mode", i32(0));
    field("mirostat_entropy", f32(5));
    field("mirostat_learning_rate", f32(0.1f));
    field("samplers_count", u64(9));
    for (int i = 0; i < 9; ++i)
        field("samplers[" + std::to_string(i) + "]", text(s.samplers[i]));
    field("chat_sampling_metadata_present", {0});
    EXPECT_EQ(base, support::hex_encode(h.finish()));

    std::set<std::string> seen{base};
    auto differs = [&](const corvel_runtime::types::SamplingConfig& c,
                       std::optional<std::string_view> meta = std::nullopt) {
        EXPECT_TRUE(seen.insert(key::sampling_semantic_fingerprint(c, meta)).second);
    };
    auto swapped = s;
    std::swap(swapped.samplers[0], swapped.samplers[1]);
    differs(swapped);
    auto breaker = s;
    breaker.dry.sequence_breakers[0] = "\r";
    differs(breaker);
    auto warm = s;
    warm.temperature = 0.8f;
    differs(warm);
    warm.temperature = 0.8000001f;
    differs(warm);
    auto negative_zero = s;
    negative_zero.min_p = -0.0f;
    differs(negative_zero);
    auto budget = s;
    budget.reasoning_budget = corvel_runtime::types::ReasoningBudget::capped(4096);
    differs(budget);
    differs(s, "");
    differs(s, "{}");
    auto none = s;
    none.top_logprobs = 0;
    differs(none);
    EXPECT_EQ(key::reasoning_budget_debug(corvel_runtime::types::ReasoningBudget::resolved(-1)),
              "Resolved(-1)");
}

}  // namespace
