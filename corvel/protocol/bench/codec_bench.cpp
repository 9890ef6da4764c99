// Throughput of the activation codecs and the binary stage frame codec on the frame two stages
// of a 4096-wide model exchange for a 512-token prefill chunk (8 MiB of F32), next to memcpy of
// the same bytes in the same run. Bytes per second count the decoded F32 payload.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "corvel_protocol/binary/activation.hpp"
#include "corvel_protocol/binary/activation_codec.hpp"
#include "corvel_protocol/binary/codec.hpp"

namespace {

namespace bin = corvel_protocol::binary;
namespace act = bin::activation;
namespace ac = bin::activation_codec;
namespace codec = bin::codec;
namespace types = bin::types;
using C = corvel_protocol::config::StageActivationCodec;

constexpr std::uint32_t kWidth = 4096;
constexpr std::uint32_t kTokens = 512;
constexpr std::uint64_t kPayload = std::uint64_t{kWidth} * kTokens * 4;

const C kCodecs[] = {C::RawF32V1,          C::F16RneV1,           C::Bf16RneV1,
                     C::S8RowF32RneV1,     C::Fp8E4m3RowF32RneV1, C::Fp8E4m3Block32E8m0RneV1,
                     C::Fp8E5m2RowF32RneV1};

// Hidden states: small values with outlier channels. With `bf16_exact` every value is a
// bfloat16, the case where the automatic lossless policy sends half the bytes.
act::StageActivationFrame hidden_state(bool bf16_exact) {
    act::StageActivationFrame f;
    f.producer_stage = 1;
    f.layer_start = 0;
    f.layer_end = 16;
    f.token_count = kTokens;
    f.sequence_count = 1;
    act::StageActivationPartDesc p;
    p.identity.fill(1);
    p.rank = 2;
    p.token_axis = 1;
    p.dimensions = {kWidth, kTokens, 1, 1};
    p.byte_strides = {4, 4ull * kWidth, kPayload, kPayload};
    p.payload_bytes = kPayload;
    f.parts = {p};
    f.payload_bytes = kPayload;
    f.payload.resize(kPayload);
    std::mt19937 rng(5);
    std::normal_distribution<float> normal(0.0f, 0.05f);
    for (std::uint64_t i = 0; i < kPayload / 4; ++i) {
        float v = normal(rng);
        if (i % 4096 == 7) v *= 300.0f;
        if (bf16_exact) {
            std::uint32_t b;
            std::memcpy(&b, &v, 4);
            b &= 0xFFFF0000u;
            std::memcpy(&v, &b, 4);
        }
        std::memcpy(f.payload.data() + 4 * i, &v, 4);
    }
    return f;
}

const act::StageActivationFrame& frame() {
    static const auto f = hidden_state(false);
    return f;
}

// A socket-like sink into a buffer reused across iterations.
class BufferSink final : public bin::ByteSink {
  public:
    explicit BufferSink(std::size_t capacity) : buffer_(capacity) {}
    std::expected<void, support::IoError> write_all(std::span<const std::uint8_t> b) override {
        std::memcpy(buffer_.data() + size_, b.data(), b.size());
        size_ += b.size();
        return {};
    }
    void reset() { size_ = 0; }
    std::span<const std::uint8_t> bytes() const { return {buffer_.data(), size_}; }

  private:
    std::vector<std::uint8_t> buffer_;
    std::size_t size_ = 0;
};

void set_rate(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

void BM_Memcpy(benchmark::State& state) {
    std::vector<std::uint8_t> out(kPayload);
    for (auto _ : state) {
        std::memcpy(out.data(), frame().payload.data(), kPayload);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    set_rate(state);
}
BENCHMARK(BM_Memcpy);

void BM_CodecEncode(benchmark::State& state) {
    C c = kCodecs[state.range(0)];
    std::vector<std::uint8_t> out(ac::encoded_len(c, kTokens, kWidth).value());
    for (auto _ : state) {
        auto ok = ac::encode_activation_into(c, kTokens, kWidth, frame().payload, out);
        if (!ok) state.SkipWithError(ok.error().message.c_str());
        benchmark::DoNotOptimize(out.data());
    }
    set_rate(state);
    state.SetLabel(std::string(corvel_protocol::config::codec_name(c)));
}
BENCHMARK(BM_CodecEncode)->DenseRange(0, 6);

void BM_CodecDecode(benchmark::State& state) {
    C c = kCodecs[state.range(0)];
    std::vector<std::uint8_t> wire(ac::encoded_len(c, kTokens, kWidth).value());
    (void)ac::encode_activation_into(c, kTokens, kWidth, frame().payload, wire);
    std::vector<std::uint8_t> out(kPayload);
    for (auto _ : state) {
        auto ok = ac::decode_activation_into(c, kTokens, kWidth, wire, out);
        if (!ok) state.SkipWithError(ok.error().message.c_str());
        benchmark::DoNotOptimize(out.data());
    }
    set_rate(state);
    state.SetLabel(std::string(corvel_protocol::config::codec_name(c)));
}
BENCHMARK(BM_CodecDecode)->DenseRange(0, 6);

types::StageWireMessage prefill_message(C c, const act::StageActivationFrame& f) {
    types::StageWireMessage m;
    m.kind = types::WireMessageKind::PrefillEmbd;
    m.token_count = kTokens;
    m.tokens.assign(kTokens, 17);
    m.state.state_code = 1;
    m.state.source_stage_index = 1;
    m.state.activation_codec = c;
    m.activation = act::encode_activation_frame(c, f, f.payload).value();
    return m;
}

void BM_FrameEncode(benchmark::State& state) {
    C c = kCodecs[state.range(0)];
    for (auto _ : state) {
        auto wire = act::encode_activation_frame(c, frame(), frame().payload);
        if (!wire) state.SkipWithError(wire.error().message.c_str());
        benchmark::DoNotOptimize(wire->data());
    }
    set_rate(state);
    state.SetLabel(std::string(corvel_protocol::config::codec_name(c)));
}
BENCHMARK(BM_FrameEncode)->DenseRange(0, 6);

void BM_FrameDecode(benchmark::State& state) {
    C c = kCodecs[state.range(0)];
    auto wire = act::encode_activation_frame(c, frame(), frame().payload).value();
    for (auto _ : state) {
        auto f = act::decode_activation_frame(wire, c);
        if (!f) state.SkipWithError(f.error().message.c_str());
        benchmark::DoNotOptimize(f->payload.data());
    }
    set_rate(state);
    state.SetLabel(std::string(corvel_protocol::config::codec_name(c)));
}
BENCHMARK(BM_FrameDecode)->DenseRange(0, 6);

// Writing the message that carries an encoded frame: checked whole, then written.
void BM_MessageWrite(benchmark::State& state) {
    C c = kCodecs[state.range(0)];
    auto m = prefill_message(c, frame());
    BufferSink sink(m.estimated_wire_bytes());
    for (auto _ : state) {
        sink.reset();
        auto ok = codec::write_stage_message(sink, m);
        if (!ok) state.SkipWithError(ok.error().message.c_str());
        benchmark::DoNotOptimize(sink.bytes().data());
    }
    set_rate(state);
    state.SetLabel(std::string(corvel_protocol::config::codec_name(c)));
}
BENCHMARK(BM_MessageWrite)->DenseRange(0, 6);

// Reading it with the stage's frame budget; the frame comes out raw.
void BM_MessageRead(benchmark::State& state) {
    C c = kCodecs[state.range(0)];
    auto m = prefill_message(c, frame());
    BufferSink sink(m.estimated_wire_bytes());
    (void)codec::write_stage_message(sink, m);
    for (auto _ : state) {
        bin::MemorySource in(sink.bytes());
        auto read = codec::read_stage_message_inner(in, c, std::nullopt, codec::kFrameBudgetBytes);
        if (!read) state.SkipWithError(read.error().message.c_str());
        benchmark::DoNotOptimize(read->activation.data());
    }
    set_rate(state);
    state.SetLabel(std::string(corvel_protocol::config::codec_name(c)));
}
BENCHMARK(BM_MessageRead)->DenseRange(0, 6);

// The automatic lossless policy end to end: choose the codec, encode, write; then read.
void BM_LosslessPolicyWrite(benchmark::State& state) {
    static const auto exact = hidden_state(true);
    const C accepted[] = {C::RawF32V1, C::Bf16RneV1, C::F16RneV1};
    auto m = prefill_message(C::RawF32V1, exact);
    BufferSink sink(m.estimated_wire_bytes());
    for (auto _ : state) {
        C chosen = act::select_lossless_activation_codec(exact, exact.payload, accepted).value();
        m.state.activation_codec = chosen;
        m.activation = act::encode_activation_frame(chosen, exact, exact.payload).value();
        sink.reset();
        (void)codec::write_stage_message(sink, m);
        benchmark::DoNotOptimize(sink.bytes().data());
    }
    set_rate(state);
    state.SetLabel(std::string(corvel_protocol::config::codec_name(m.state.activation_codec)));
}
BENCHMARK(BM_LosslessPolicyWrite);

}  // namespace

BENCHMARK_MAIN();
