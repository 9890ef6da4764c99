// Encode and decode throughput of the protobuf codec on two shapes: a gossip-like frame of
// many small messages with strings and optional fields, and a packed numeric payload.
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/protobuf.hpp"
#include "support_testing/codec_messages.hpp"

namespace {

namespace pb = support::protobuf;
using support_testing::codec::All;
using support_testing::codec::Inner;

// About two hundred records the size of a peer announcement.
All many_small() {
    std::mt19937 rng(11);
    All m;
    for (int i = 0; i < 200; ++i) {
        Inner in;
        in.a = static_cast<std::int32_t>(rng() % 100000);
        in.s = "model-" + std::to_string(rng() % 1000) + "-instruct-q4_k_m";
        for (int c = 0; c < 4; ++c)
            in.children.push_back(Inner{c, "child", {}});
        m.r_inner.push_back(std::move(in));
        m.r_str.push_back("peer-" + std::to_string(i));
    }
    m.str = "gossip";
    m.opt_i32 = 1;
    m.m_si = {{"a", 1}, {"b", 2}, {"c", 3}};
    return m;
}

All packed_numbers() {
    std::mt19937 rng(12);
    All m;
    for (int i = 0; i < 100000; ++i) {
        m.r_i32.push_back(static_cast<std::int32_t>(rng() % 1000000) - 500000);
        m.r_s64.push_back(static_cast<std::int64_t>(rng()) - (1ll << 31));
        m.r_f32.push_back(static_cast<std::uint32_t>(rng()));
        m.r_db.push_back(static_cast<double>(rng()) / 3.0);
    }
    return m;
}

void encode(benchmark::State& state, const All& m) {
    std::size_t bytes = pb::encoded_len(m);
    for (auto _ : state) {
        auto out = pb::encode(m);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void decode(benchmark::State& state, const All& m) {
    auto bytes = pb::encode(m);
    for (auto _ : state) {
        auto back = pb::decode<All>(bytes);
        if (!back) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(back);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_EncodeManySmall(benchmark::State& s) {
    static const All m = many_small();
    encode(s, m);
}
void BM_DecodeManySmall(benchmark::State& s) {
    static const All m = many_small();
    decode(s, m);
}
void BM_EncodePacked(benchmark::State& s) {
    static const All m = packed_numbers();
    encode(s, m);
}
void BM_DecodePacked(benchmark::State& s) {
    static const All m = packed_numbers();
    decode(s, m);
}

BENCHMARK(BM_EncodeManySmall);
BENCHMARK(BM_DecodeManySmall);
BENCHMARK(BM_EncodePacked);
BENCHMARK(BM_DecodePacked);

}  // namespace

BENCHMARK_MAIN();
