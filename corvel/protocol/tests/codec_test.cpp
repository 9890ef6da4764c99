#include "corvel_protocol/binary/codec.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <thread>

#include "frame_fixtures.hpp"

namespace bin = corvel_protocol::binary;
namespace codec = corvel_protocol::binary::codec;
namespace types = corvel_protocol::binary::types;
namespace act = corvel_protocol::binary::activation;
using corvel_protocol::config::StageActivationCodec;
using corvel_protocol::config::StageActivationCodecPolicy;
using C = StageActivationCodec;
using support::Bytes;
using types::StageWireMessage;
using types::WireMessageKind;
using K = WireMessageKind;

// The largest single allocation while a test watches, to show that counts a peer announces are
// refused before storage is taken for them. The replaced operators pair malloc with free, which
// the compiler cannot see once they are inlined into each other.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<bool> g_watch{false};
std::atomic<std::size_t> g_largest{0};
void note(std::size_t n) {
    if (!g_watch.load(std::memory_order_relaxed)) return;
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
    }
}
}  // namespace

void* operator new(std::size_t n) {
    note(n);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

struct Watch {
    Watch() {
        g_largest = 0;
        g_watch = true;
    }
    ~Watch() { g_watch = false; }
    std::size_t largest() const { return g_largest.load(); }
};

constexpr std::uint64_t kBudget = codec::kFrameBudgetBytes;

Bytes write(const StageWireMessage& m) {
    bin::VectorSink sink;
    auto ok = codec::write_stage_message(sink, m);
    EXPECT_TRUE(ok) << ok.error().message;
    return sink.bytes();
}

bin::Result<StageWireMessage> read(
    std::span<const std::uint8_t> bytes, C configured = C::RawF32V1,
    std::optional<StageActivationCodecPolicy> policy = StageActivationCodecPolicy::Fixed,
    std::optional<std::uint64_t> budget = kBudget) {
    bin::MemorySource in(bytes);
    return codec::read_stage_message_inner(in, configured, policy, budget);
}

template <class T>
std::string outcome(const bin::Result<T>& r) {
    return r ? std::string("ok") : r.error().message;
}

void put_i32(Bytes& b, std::size_t at, std::int32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}

// A data message carrying a hidden-state frame from stage 1, encoded with `c`.
StageWireMessage data_message(K kind, std::uint32_t width, std::uint32_t tokens,
                              C c = C::RawF32V1) {
    StageWireMessage m;
    m.kind = kind;
    m.request_id = 41;
    m.session_id = 42;
    m.pos_start = 10;
    m.token_count = static_cast<std::int32_t>(tokens);
    for (std::uint32_t i = 0; i < tokens; ++i)
        m.tokens.push_back(static_cast<std::int32_t>(1000 + i));
    m.state.state_code = 1;
    m.state.source_stage_index = 1;
    m.state.current_token = 7;
    m.state.activation_codec = c;
    auto frame = corvel_protocol::testing::hidden_state(width, tokens);
    m.activation = act::encode_activation_frame(c, frame, frame.payload).value();
    return m;
}

StageWireMessage plain(K kind) {
    StageWireMessage m;
    m.kind = kind;
    m.request_id = 5;
    m.session_id = 6;
    m.state.state_code = 2;
    return m;
}

// One message of every kind, with the blocks its kind may carry.
std::vector<StageWireMessage> one_of_each_kind() {
    std::vector<StageWireMessage> all;
    for (K k : {K::PrefillEmbd, K::DecodeEmbd, K::PrefillFinalEmbd, K::DecodeReplayEmbd,
                K::DecodeReplayFinalEmbd, K::DecodeReadout, K::DecodeLightCtx, K::StateExport,
                K::TryRestorePrefillDecode, K::TrimSession, K::PredictionReturnOpen,
                K::VerifyWindow, K::RetireVerifyWindow, K::DiscardStaleWindows}) {
        all.push_back(data_message(k, 64, 3));
    }
    all.back().tokens = {4, 9};  // a discarded window range
    all.back().positions = {1, 2, 3};
    all.push_back(StageWireMessage::stop_with_identity(7, 9));
    for (K k : {K::ProbePrefill, K::RestorePrefill, K::TryRestorePrefill}) {
        auto m = plain(k);
        m.tokens = {1, 2, 3, 4};
        m.token_count = 4;
        all.push_back(m);
    }
    types::StageSamplingConfig sampling;
    sampling.flags = 3;
    sampling.seed = 99;
    sampling.temperature = 0.7f;
    sampling.logit_bias = {{13, -100.0f}, {7, 2.5f}};
    sampling.dry_sequence_breakers = {"\n", "é"};
    sampling.reasoning_budget = 512;
    sampling.ignore_eos = true;
    all.push_back(
        StageWireMessage::configure_generation(1, 2, 77, sampling, R"({"grammar":"root ::= x"})"));
    auto import = plain(K::StateImport);
    import.state_import_bytes = {1, 2, 3, 4, 5};
    import.token_count = 5;
    all.push_back(import);
    auto readout = data_message(K::PrefillReadout, 64, 2);
    readout.selected_tokens = {5, 0, 32000};
    all.push_back(readout);
    return all;
}

TEST(StageFrameCodec, EveryKindRoundTrips) {
    for (const auto& m : one_of_each_kind()) {
        SCOPED_TRACE(types::name(m.kind));
        Bytes wire = write(m);
        EXPECT_EQ(wire.size(), m.estimated_wire_bytes());
        auto back = read(wire);
        ASSERT_TRUE(back) << back.error().message;
        auto expected = m;
        if (m.sampling) expected.state.flags |= types::flag::kSamplingBlock;
        if (m.chat_sampling_metadata) expected.state.flags |= types::flag::kChatMetadataBlock;
        EXPECT_EQ(*back, expected);
    }
    // Back to back on one stream, each frame's extent follows from its own counts.
    bin::VectorSink sink;
    auto all = one_of_each_kind();
    for (const auto& m : all)
        ASSERT_TRUE(codec::write_stage_message(sink, m));
    bin::MemorySource in(sink.bytes());
    for (const auto& m : all) {
        auto back = codec::read_stage_message_inner(in, C::RawF32V1, std::nullopt, kBudget);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(back->kind, m.kind);
    }
    EXPECT_EQ(in.remaining(), 0u);
}

TEST(StageFrameCodec, FixedPartOfAStopIsEightyBytes) {
    Bytes wire = write(StageWireMessage::stop_with_identity(0x0102, 0x0304));
    ASSERT_EQ(wire.size(), 80u);
    Bytes expected(80, 0);
    auto put = [&](std::size_t at, std::int32_t v) { put_i32(expected, at, v); };
    put(0, 3);
    put(20, 17);
    put(28, 2);
    put(44, -1);
    put(48, -1);
    put(52, -1);
    put(56, 1);
    expected[64] = 0x02;
    expected[65] = 0x01;
    expected[72] = 0x04;
    expected[73] = 0x03;
    EXPECT_EQ(wire, expected);

    // A PredictionReturnOpen without blocks is exactly the 80 bytes the listener buffers.
    auto open = plain(K::PredictionReturnOpen);
    Bytes open_wire = write(open);
    ASSERT_EQ(open_wire.size(), 80u);
    auto back = read(open_wire, C::RawF32V1, std::nullopt, std::nullopt);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, open);
    open.tokens = {1};
    Bytes open_blocks = write(open);
    auto cut = read(std::span(open_blocks).first(80), C::RawF32V1, std::nullopt, std::nullopt);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, bin::ErrorKind::unexpected_eof);
}

TEST(StageFrameCodec, WriterChecksTheWholeMessageFirst) {
    using Change = std::function<void(StageWireMessage&)>;
    struct Case {
        Change change;
        std::string expected;
        bin::ErrorKind kind = bin::ErrorKind::invalid_input;
    };
    const std::vector<Case> cases = {
        {[](auto& m) {
             m.kind = K::PrefillReadout;
             m.pos_start = -1;
         },
         "invalid causal readout message"},
        {[](auto& m) {
             m.kind = K::PrefillReadout;
             m.selected_tokens = {-1};
         },
         "invalid selected-token readout"},
        {[](auto& m) { m.selected_tokens = {1}; }, "selected tokens require a readout message"},
        {[](auto& m) { m.tokens.resize(1'048'577); }, "too many tokens"},
        {[](auto& m) { m.positions.resize(1'048'577); }, "too many position sideband values"},
        {[](auto& m) { m.state.source_stage_index = -1; },
         "activationless stage message contains activation payload"},
        {[](auto& m) { m.chat_sampling_metadata = std::string(8'388'609, 'x'); },
         "chat sampling metadata is too large"},
        {[](auto& m) {
             m.sampling.emplace();
             m.sampling->samplers[2] = std::string(65, 's');
         },
         "sampling string exceeds maximum length", bin::ErrorKind::invalid_data},
        {[](auto& m) { m.token_count = 2; },
         "activation frame token count does not match stage message", bin::ErrorKind::invalid_data},
        {[](auto& m) { m.state.source_stage_index = 0; },
         "activation frame producer does not match stage message", bin::ErrorKind::invalid_data},
        {[](auto& m) { m.activation.clear(); }, "failed to fill whole buffer",
         bin::ErrorKind::unexpected_eof},
        {[](auto& m) { m.state.activation_codec = C::F16RneV1; },
         "activation frame wire byte count mismatch", bin::ErrorKind::invalid_data},
        {[](auto& m) {
             m.kind = K::StateImport;
             m.activation.clear();
             m.state_import_bytes = {1, 2};
         },
         "state import raw byte count mismatch"},
    };
    for (const auto& c : cases) {
        auto m = data_message(K::PrefillEmbd, 16, 3);
        c.change(m);
        bin::VectorSink sink;
        auto r = codec::write_stage_message(sink, m);
        ASSERT_FALSE(r) << c.expected;
        EXPECT_EQ(r.error().message, c.expected);
        EXPECT_EQ(r.error().kind, c.kind) << c.expected;
        EXPECT_TRUE(sink.bytes().empty()) << c.expected;
    }
    // The estimate may reach the budget exactly, and not one byte more.
    auto big = plain(K::StateImport);
    big.state_import_bytes.resize(kBudget - 80);
    big.token_count = static_cast<std::int32_t>(big.state_import_bytes.size());
    bin::VectorSink sink;
    ASSERT_TRUE(codec::write_stage_message(sink, big));
    EXPECT_EQ(sink.bytes().size(), kBudget);
    big.state_import_bytes.push_back(0);
    big.token_count += 1;
    bin::VectorSink refused;
    EXPECT_EQ(outcome(codec::write_stage_message(refused, big)),
              "stage message exceeds frame budget");
    EXPECT_TRUE(refused.bytes().empty());
}

TEST(StageFrameCodec, ReaderRefusesBadFramesWithTheirTexts) {
    // Offsets of the fixed part.
    constexpr std::size_t kind = 0, token_count = 8, tokens = 12, positions = 16, version = 20,
                          flags = 32, source = 52, codec_word = 56, payload = 60;
    using Change = std::function<void(Bytes&)>;
    auto base = [] { return write(data_message(K::DecodeEmbd, 16, 1)); };
    const std::vector<std::pair<Change, std::string>> cases = {
        {[&](Bytes& b) { put_i32(b, kind, 10); }, "unknown stage message kind"},
        {[&](Bytes& b) { put_i32(b, kind, 25); }, "unknown stage message kind"},
        {[&](Bytes& b) { put_i32(b, codec_word, 0); }, "unknown stage activation codec"},
        {[&](Bytes& b) {
             put_i32(b, codec_word, 8);
             put_i32(b, version, 16);
         },
         "unknown stage activation codec"},
        {[&](Bytes& b) { put_i32(b, version, 16); }, "unsupported stage state version"},
        {[&](Bytes& b) { put_i32(b, payload, -1); }, "negative activation payload byte count"},
        {[&](Bytes& b) { put_i32(b, payload, 536'870'913); },
         "activation payload byte count exceeds maximum"},
        {[&](Bytes& b) { put_i32(b, source, -1); },
         "activationless stage message contains activation payload"},
        {[&](Bytes& b) { put_i32(b, codec_word, 3); }, "stage activation codec mismatch"},
        {[&](Bytes& b) { put_i32(b, tokens, -1); }, "negative wire count"},
        {[&](Bytes& b) { put_i32(b, positions, 1'048'577); },
         "position sideband count exceeds maximum"},
        {[&](Bytes& b) { put_i32(b, tokens, 1'048'577); }, "token sideband count exceeds maximum"},
        {[&](Bytes& b) { put_i32(b, token_count, 2); },
         "activation frame token count does not match stage message"},
        {[&](Bytes& b) { put_i32(b, source, 4); },
         "activation frame producer does not match stage message"},
        {[&](Bytes& b) { put_i32(b, flags, 1 << 5); },
         "chat sampling metadata length exceeds maximum"},
    };
    for (const auto& [change, expected] : cases) {
        Bytes b = base();
        change(b);
        if (expected == "chat sampling metadata length exceeds maximum") {
            Bytes len(4);
            put_i32(len, 0, 67'108'864);
            b.insert(b.begin() + 80, len.begin(), len.end());
            EXPECT_EQ(outcome(read(b, C::RawF32V1, {}, std::nullopt)), expected);
            EXPECT_EQ(outcome(read(b)), "chat sampling metadata length exceeds frame budget");
            continue;
        }
        auto r = read(b);
        ASSERT_FALSE(r) << expected;
        EXPECT_EQ(r.error().message, expected);
        EXPECT_EQ(r.error().kind, bin::ErrorKind::invalid_data);
    }

    // Metadata and sampling strings must be UTF-8; counts are bounded.
    auto configure = StageWireMessage::configure_generation(1, 1, 1, types::StageSamplingConfig{},
                                                            std::string("ab"));
    Bytes meta = write(configure);
    meta[meta.size() - 1] = 0xff;
    EXPECT_EQ(outcome(read(meta)), "chat sampling metadata is not UTF-8");
    Bytes strings = write(configure);
    // Sampling block at 80; the breaker list follows the first 44 bytes, 32 more and the bias
    // list (empty): its count at 80 + 44 + 24 + 8 = 156, the first entry's text at 164.
    strings[164] = 0xc3;
    EXPECT_EQ(outcome(read(strings)), "sampling string is not UTF-8");
    Bytes breakers = write(configure);
    put_i32(breakers, 156, 9);
    EXPECT_EQ(outcome(read(breakers)), "sampling string count exceeds maximum");
    Bytes long_string = write(configure);
    put_i32(long_string, 160, 65);
    EXPECT_EQ(outcome(read(long_string)), "sampling string exceeds maximum length");
    Bytes biases = write(configure);
    put_i32(biases, 80 + 40, 257);
    EXPECT_EQ(outcome(read(biases)), "logit bias count exceeds maximum");

    // A readout with a sampling flag, or with a bad selected-token block.
    auto readout = data_message(K::PrefillReadout, 16, 2);
    readout.selected_tokens = {3};
    Bytes r1 = write(readout);
    put_i32(r1, 12, 1);  // one sideband token for a token count of two
    EXPECT_EQ(outcome(read(r1)), "invalid causal readout message");
    Bytes r2 = write(readout);
    put_i32(r2, 80, 257);
    EXPECT_EQ(outcome(read(r2)), "invalid readout count");
    Bytes r3 = write(readout);
    put_i32(r3, 84, -3);
    EXPECT_EQ(outcome(read(r3)), "negative readout token");

    // StateImport bounds.
    auto import = plain(K::StateImport);
    import.state_import_bytes = {1, 2, 3};
    import.token_count = 3;
    Bytes s1 = write(import);
    put_i32(s1, token_count, 536'870'913);
    EXPECT_EQ(outcome(read(s1)), "state import byte count exceeds maximum");
    put_i32(s1, token_count, 67'108'800);
    EXPECT_EQ(outcome(read(s1)), "state import byte count exceeds frame budget");
    put_i32(s1, token_count, -3);
    EXPECT_EQ(outcome(read(s1)), "negative wire count");

    // Sidebands that fit their maximum but not the budget.
    Bytes sides = base();
    put_i32(sides, tokens, 1'048'576);
    put_i32(sides, positions, 1'048'576);
    auto big = read(sides, C::RawF32V1, std::nullopt, 8'000'000);
    EXPECT_EQ(outcome(big), "sideband value count exceeds frame budget");
}

TEST(StageFrameCodec, AnnouncedSizesAreRefusedBeforeTheyAreAllocated) {
    Bytes b = write(data_message(K::DecodeEmbd, 16, 1));
    put_i32(b, 60, 67'108'800);  // 80 + 67,108,800 is above the budget
    {
        Watch watch;
        EXPECT_EQ(outcome(read(b)), "activation payload byte count exceeds frame budget");
        EXPECT_LT(watch.largest(), 4096u);
    }
    // Without a budget the reader takes what arrives, not what is announced.
    put_i32(b, 60, 536'870'912);
    {
        Watch watch;
        auto r = read(b, C::RawF32V1, std::nullopt, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, bin::ErrorKind::unexpected_eof);
        EXPECT_LE(watch.largest(), 1u << 20);
    }
    auto import = plain(K::StateImport);
    import.state_import_bytes = {1};
    import.token_count = 1;
    Bytes s = write(import);
    put_i32(s, 8, 536'870'912);
    {
        Watch watch;
        EXPECT_EQ(outcome(read(s, C::RawF32V1, std::nullopt, std::nullopt)),
                  "failed to fill whole buffer");
        EXPECT_LE(watch.largest(), 1u << 20);
    }
}

TEST(StageFrameCodec, AFrameAtTheBudgetIsReadOnlyWithoutOne) {
    // One F32 part whose raw frame makes the payload count 67,108,800.
    const std::uint32_t width = (67'108'800 - 68 - 128) / 4;
    auto m = data_message(K::PrefillEmbd, 16, 1);
    act::StageActivationFrame f;
    f.parts = {corvel_protocol::testing::dense_part(1, act::kTypeF32, {width, 1}, 1)};
    f.payload_bytes = f.parts[0].payload_bytes;
    f.token_count = 1;
    f.sequence_count = 1;
    f.producer_stage = 1;
    f.payload.resize(f.payload_bytes);
    m.activation = act::encode_raw_activation_frame(f).value();
    f.payload = {};
    ASSERT_EQ(m.activation.size(), 67'108'800u);
    // Too big for the writer's budget as a whole; written by hand.
    Bytes b = write(data_message(K::PrefillEmbd, 16, 1));
    b.resize(80 + 4);  // the fixed part and the one token
    put_i32(b, 60, 67'108'800);
    b.insert(b.end(), m.activation.begin(), m.activation.end());
    EXPECT_EQ(outcome(read(b)), "activation payload byte count exceeds frame budget");
    auto r = read(b, C::RawF32V1, std::nullopt, std::nullopt);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->activation, m.activation);
}

TEST(StageFrameCodec, CodecPolicyDecidesWhichFramesAreAccepted) {
    // Messages without a frame pass whatever valid codec word they carry.
    for (C c : {C::RawF32V1, C::Fp8E5m2RowF32RneV1}) {
        auto m = plain(K::DecodeEmbd);
        m.state.activation_codec = c;
        EXPECT_EQ(outcome(read(write(m))), "ok");
    }
    // With a frame expected, the codec word is checked even when the payload is empty.
    Bytes empty_payload = write(plain(K::DecodeEmbd));
    put_i32(empty_payload, 52, 0);
    put_i32(empty_payload, 56, 3);
    EXPECT_EQ(outcome(read(empty_payload)), "stage activation codec mismatch");

    const C all[] = {C::RawF32V1,          C::F16RneV1,           C::Bf16RneV1,
                     C::S8RowF32RneV1,     C::Fp8E4m3RowF32RneV1, C::Fp8E4m3Block32E8m0RneV1,
                     C::Fp8E5m2RowF32RneV1};
    for (C c : all) {
        Bytes wire = write(data_message(K::DecodeEmbd, 64, 2, c));
        bool lossless = c == C::RawF32V1 || c == C::F16RneV1 || c == C::Bf16RneV1;
        EXPECT_EQ(outcome(read(wire, C::RawF32V1, StageActivationCodecPolicy::AutoLosslessV1)),
                  lossless ? "ok" : "stage activation codec mismatch");
        EXPECT_EQ(outcome(read(wire, C::F16RneV1, StageActivationCodecPolicy::AutoLosslessV1)),
                  "stage activation codec mismatch");
        EXPECT_EQ(outcome(read(wire, c, StageActivationCodecPolicy::Fixed)), "ok");
        auto any = read(wire, C::RawF32V1, std::nullopt);
        ASSERT_TRUE(any) << any.error().message;
        // Whatever arrived is kept as a raw frame; the header still names the codec sent.
        EXPECT_EQ(any->state.activation_codec, c);
        auto raw = act::decode_activation_frame(any->activation, C::RawF32V1);
        ASSERT_TRUE(raw) << raw.error().message;
        auto sent =
            act::decode_activation_frame(data_message(K::DecodeEmbd, 64, 2, c).activation, c);
        EXPECT_EQ(raw->payload, sent->payload);
    }
}

TEST(StageFrameCodec, BlocksAreCappedAndStateImportLosesItsSidebands) {
    auto configure =
        StageWireMessage::configure_generation(1, 2, 3, types::StageSamplingConfig{}, std::nullopt);
    configure.sampling->logit_bias.resize(300, {1, 0.5f});
    configure.sampling->samplers.resize(20, "x");
    auto back = read(write(configure));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sampling->logit_bias.size(), 256u);
    EXPECT_EQ(back->sampling->samplers.size(), 16u);

    auto import = plain(K::StateImport);
    import.state_import_bytes = {9, 8, 7, 6, 5};
    import.token_count = 5;
    import.tokens = {1, 2};
    import.positions = {3};
    auto imported = read(write(import));
    ASSERT_TRUE(imported);
    EXPECT_EQ(imported->state_import_bytes, import.state_import_bytes);
    EXPECT_TRUE(imported->tokens.empty());
    EXPECT_TRUE(imported->positions.empty());

    // A Stop always travels without sideband values, so the next frame stays in step.
    auto stop = StageWireMessage::stop_with_identity(1, 2);
    stop.tokens = {1, 2, 3};
    EXPECT_EQ(write(stop).size(), 80u);

    // The largest sidebands the protocol allows.
    auto many = plain(K::ProbePrefill);
    many.tokens.assign(1'048'576, 3);
    many.token_count = 1'048'576;
    auto all = read(write(many));
    ASSERT_TRUE(all);
    EXPECT_EQ(all->tokens.size(), 1'048'576u);
}

TEST(StageReplies, FramesMarkersAndLimits) {
    bin::VectorSink ack;
    ASSERT_TRUE(codec::send_reply_ack(ack));
    ASSERT_EQ(ack.bytes().size(), 292u);
    bin::MemorySource ack_in(ack.bytes());
    auto a = codec::recv_reply(ack_in);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, codec::StageReply{});

    codec::StageReply reply;
    reply.kind = types::WireReplyKind::PredictedTokens;
    reply.predicted_token = 17;
    reply.predicted_tokens = {1, 2, 3};
    reply.window_id = 4;
    reply.deferred_draft = true;
    reply.native_mtp_draft = codec::StageNativeMtpDraft{{8, 9}, 0xABCDEF, true};
    reply.stats.observe_prefill_compute(1, 10, 20);
    bin::VectorSink sink;
    ASSERT_TRUE(codec::send_reply_message(sink, reply));
    EXPECT_EQ(sink.bytes().size(), 20u + 12 + 4 + 8 + 8 + 272);
    bin::MemorySource in(sink.bytes());
    auto back = codec::recv_reply(in);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, reply);

    // Markers: bit 8 defers, 1 and 2 bring a draft, anything else is refused.
    auto with_marker = [](std::uint32_t marker) {
        Bytes b = {2, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        Bytes m(4);
        std::memcpy(m.data(), &marker, 4);
        b.insert(b.end(), m.begin(), m.end());
        if ((marker & 0xFF) != 0) b.insert(b.end(), 12, 0);  // empty draft and trailing value
        b.insert(b.end(), 272, 0);
        return b;
    };
    for (auto [marker, deferred, draft] :
         {std::tuple{0x101u, true, true}, std::tuple{0x100u, true, false},
          std::tuple{0x2u, false, true}}) {
        Bytes b = with_marker(marker);
        bin::MemorySource src(b);
        auto r = codec::recv_reply(src);
        ASSERT_TRUE(r) << marker;
        EXPECT_EQ(r->deferred_draft, deferred);
        EXPECT_EQ(r->native_mtp_draft.has_value(), draft);
        if (draft) {
            EXPECT_EQ(r->native_mtp_draft->draft_flag, marker == 2);
        }
    }
    for (std::uint32_t marker : {3u, 0x201u}) {
        Bytes b = with_marker(marker);
        bin::MemorySource src(b);
        EXPECT_EQ(outcome(codec::recv_reply(src)), "unknown native MTP draft reply marker");
    }

    // Token scores: -1 as the predicted token, finite values not above zero.
    codec::StageReply scores;
    scores.kind = types::WireReplyKind::TokenScores;
    scores.predicted_token = -1;
    scores.scores.assign(256, 0.0f);
    scores.scores[1] = -0.0f;
    scores.scores[2] = -12.5f;
    bin::VectorSink s;
    ASSERT_TRUE(codec::send_reply_message(s, scores));
    bin::MemorySource s_in(s.bytes());
    EXPECT_EQ(codec::recv_reply(s_in).value(), scores);
    for (float bad :
         {0.5f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
        auto r = scores;
        r.scores[3] = bad;
        bin::VectorSink out;
        EXPECT_EQ(outcome(codec::send_reply_message(out, r)), "invalid readout log probabilities");
        EXPECT_TRUE(out.bytes().empty());
        Bytes wire = s.bytes();
        std::memcpy(wire.data() + 292 + 4 + 12, &bad, 4);
        bin::MemorySource bad_in(wire);
        EXPECT_EQ(outcome(codec::recv_reply(bad_in)), "invalid readout log probability");
    }
    auto zero_token = scores;
    zero_token.predicted_token = 0;
    bin::VectorSink z;
    EXPECT_EQ(outcome(codec::send_reply_message(z, zero_token)),
              "readout reply cannot contain generated tokens");
    Bytes zero_wire = s.bytes();
    zero_wire[4] = 0;
    zero_wire[5] = 0;
    zero_wire[6] = 0;
    zero_wire[7] = 0;
    bin::MemorySource zero_in(zero_wire);
    EXPECT_EQ(outcome(codec::recv_reply(zero_in)), "readout reply contains generated tokens");
    codec::StageReply token;
    token.kind = types::WireReplyKind::PredictedToken;
    token.scores = {-1.0f};
    EXPECT_EQ(outcome(codec::send_reply_message(z, token)), "scores require a readout reply");

    codec::StageReply most;
    most.kind = types::WireReplyKind::PredictedTokens;
    most.predicted_tokens.assign(262'144, 1);
    bin::VectorSink m;
    ASSERT_TRUE(codec::send_reply_message(m, most));
    bin::MemorySource m_in(m.bytes());
    EXPECT_EQ(codec::recv_reply(m_in)->predicted_tokens.size(), 262'144u);
    most.predicted_tokens.push_back(1);
    bin::VectorSink none;
    EXPECT_EQ(outcome(codec::send_reply_message(none, most)), "too many predicted tokens");
    EXPECT_TRUE(none.bytes().empty());
    Bytes over = m.bytes();
    put_i32(over, 8, 262'145);
    bin::MemorySource over_in(over);
    EXPECT_EQ(outcome(codec::recv_reply(over_in)), "predicted token count exceeds maximum");
    put_i32(over, 8, -1);
    bin::MemorySource neg_in(over);
    EXPECT_EQ(outcome(codec::recv_reply(neg_in)), "negative predicted token count");
}

TEST(StageReplies, ReadyWord) {
    Bytes ydrs = {'Y', 'D', 'R', 'S'};
    bin::MemorySource good(ydrs);
    EXPECT_TRUE(codec::recv_ready(good));
    Bytes srdy = {'S', 'R', 'D', 'Y'};
    bin::MemorySource bad(srdy);
    EXPECT_EQ(outcome(codec::recv_ready(bad)), "stage ready magic mismatch");
    bin::VectorSink sink;
    ASSERT_TRUE(codec::send_ready(sink));
    EXPECT_EQ(sink.bytes(), ydrs);
}

// Two stages over a real loopback TCP connection: ready word, messages with frames of real
// widths in several codecs, and acknowledgements with statistics.
TEST(StageFrameCodec, ExchangeOverLoopbackTcp) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

    const std::vector<StageWireMessage> sent = {
        data_message(K::PrefillEmbd, 4096, 16, C::Bf16RneV1),
        data_message(K::DecodeEmbd, 4096, 1, C::RawF32V1),
        StageWireMessage::stop_with_identity(41, 42),
    };
    std::vector<StageWireMessage> received;
    std::string server_error;
    std::thread server([&] {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) {
            server_error = "accept failed";
            return;
        }
        bin::FdStream stream(fd);
        if (!codec::send_ready(stream)) server_error = "ready";
        for (std::size_t i = 0; i < sent.size() && server_error.empty(); ++i) {
            auto m = codec::read_stage_message_inner(stream, C::RawF32V1,
                                                     StageActivationCodecPolicy::AutoLosslessV1,
                                                     codec::kFrameBudgetBytes);
            if (!m) {
                server_error = m.error().message;
                break;
            }
            types::StageReplyStats stats;
            stats[types::StageReplyStats::compute_us] = static_cast<std::int64_t>(i + 1);
            if (!codec::send_reply_ack_with_stats(stream, stats)) server_error = "ack";
            received.push_back(std::move(*m));
        }
        ::close(fd);
    });

    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    bin::FdStream stream(client);
    ASSERT_TRUE(codec::recv_ready(stream));
    types::StageReplyStats total;
    for (const auto& m : sent) {
        ASSERT_TRUE(codec::write_stage_message(stream, m));
        auto ack = codec::recv_reply(stream);
        ASSERT_TRUE(ack) << ack.error().message;
        EXPECT_EQ(ack->kind, types::WireReplyKind::Ack);
        total.merge(ack->stats);
    }
    // The server closed: the next read sees the end of the stream.
    std::uint8_t byte;
    EXPECT_EQ(outcome(bin::read_exact(stream, {&byte, 1})), "failed to fill whole buffer");
    ::close(client);
    server.join();
    ::close(listener);
    ASSERT_EQ(server_error, "");
    EXPECT_EQ(total[types::StageReplyStats::compute_us], 6);
    ASSERT_EQ(received.size(), sent.size());
    EXPECT_EQ(received[0].state.activation_codec, C::Bf16RneV1);
    auto prefill = received[0].take_activation_frame();
    ASSERT_TRUE(prefill && prefill->has_value());
    EXPECT_EQ((*prefill)->token_count, 16u);
    EXPECT_EQ(received[1].activation, sent[1].activation);
    EXPECT_EQ(received[2], sent[2]);
}

}  // namespace
