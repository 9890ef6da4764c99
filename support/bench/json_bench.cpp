// Parse and write throughput of our JSON against Boost.JSON and nlohmann-json on three shapes
// of input: a chat request with long message texts, a large array of numbers, and a deep
// configuration-like object.
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>
#include <nlohmann/json.hpp>

#include "support/json.hpp"

namespace {

namespace sj = support::json;

std::string chat_request() {
    std::mt19937 rng(7);
    const char* words[] = {"the",   "model", "answers",     "with",   "a",   "long",
                           "reply", "about", "caf\xc3\xa9", "tokens", "and", "context",
                           "when",  "asked", "\"quoted\"",  "lines",  "of",  "code"};
    std::string out;
    sj::Writer w(out);
    w.begin_object().member("model", "qwen3-8b-instruct").key("messages").begin_array();
    for (int m = 0; m < 24; ++m) {
        std::string content;
        std::size_t len = 2000 + rng() % 6000;
        while (content.size() < len) {
            content += words[rng() % std::size(words)];
            content += (rng() % 40 == 0) ? "\n" : " ";
        }
        w.begin_object()
            .member("role", m == 0 ? "system" : (m % 2 ? "user" : "assistant"))
            .member("content", content)
            .end_object();
    }
    w.end_array()
        .member("temperature", 0.7)
        .member("top_p", 0.95)
        .member("max_tokens", 1024)
        .member("stream", true)
        .end_object();
    return out;
}

std::string number_array() {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> real(-1e6, 1e6);
    std::string out;
    sj::Writer w(out);
    w.begin_array();
    for (int i = 0; i < 200000; ++i) {
        switch (i % 3) {
            case 0:
                w.value(static_cast<std::uint64_t>(rng() % 100000000));
                break;
            case 1:
                w.value(-static_cast<std::int64_t>(rng() % 1000));
                break;
            default:
                w.value(real(rng));
        }
    }
    w.end_array();
    return out;
}

void config_level(sj::Writer& w, std::mt19937& rng, int depth) {
    w.begin_object();
    for (int i = 0; i < 8; ++i) {
        std::string key = "setting_" + std::to_string(depth) + "_" + std::to_string(i);
        switch ((i + depth) % 5) {
            case 0:
                w.member(key, rng() % 2 == 0);
                break;
            case 1:
                w.member(key, static_cast<std::uint64_t>(rng() % 65536));
                break;
            case 2:
                w.member(key, "/var/lib/node/models/" + std::to_string(rng() % 1000));
                break;
            case 3:
                w.member(key, 0.25 * (rng() % 16));
                break;
            default:
                w.key(key).begin_array().value("a").value("b").value(3).end_array();
        }
    }
    if (depth < 6) {
        for (int c = 0; c < 3; ++c) {
            w.key("section_" + std::to_string(c));
            config_level(w, rng, depth + 1);
        }
    }
    w.end_object();
}

std::string deep_config() {
    std::mt19937 rng(3);
    std::string out;
    sj::Writer w(out, sj::Style::pretty);
    config_level(w, rng, 0);
    return out;
}

const std::string& input(int which) {
    static const std::string inputs[] = {chat_request(), number_array(), deep_config()};
    return inputs[which];
}

void set_bytes(benchmark::State& state, std::size_t n) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void ParseOurs(benchmark::State& state) {
    const std::string& text = input(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto v = sj::parse(text);
        benchmark::DoNotOptimize(v);
    }
    set_bytes(state, text.size());
}

void ParseBoost(benchmark::State& state) {
    const std::string& text = input(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        boost::json::value v = boost::json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    set_bytes(state, text.size());
}

void ParseNlohmann(benchmark::State& state) {
    const std::string& text = input(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto v = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    set_bytes(state, text.size());
}

void WriteOurs(benchmark::State& state) {
    const std::string& text = input(static_cast<int>(state.range(0)));
    auto v = sj::parse(text);
    std::size_t n = 0;
    for (auto _ : state) {
        std::string out = sj::to_string(*v);
        n = out.size();
        benchmark::DoNotOptimize(out);
    }
    set_bytes(state, n);
}

void WriteBoost(benchmark::State& state) {
    const std::string& text = input(static_cast<int>(state.range(0)));
    boost::json::value v = boost::json::parse(text);
    std::size_t n = 0;
    for (auto _ : state) {
        std::string out = boost::json::serialize(v);
        n = out.size();
        benchmark::DoNotOptimize(out);
    }
    set_bytes(state, n);
}

void WriteNlohmann(benchmark::State& state) {
    const std::string& text = input(static_cast<int>(state.range(0)));
    auto v = nlohmann::json::parse(text);
    std::size_t n = 0;
    for (auto _ : state) {
        std::string out = v.dump();
        n = out.size();
        benchmark::DoNotOptimize(out);
    }
    set_bytes(state, n);
}

// Argument: 0 = chat request, 1 = number array, 2 = deep configuration.
#define INPUTS ArgName("input")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)
BENCHMARK(ParseOurs)->INPUTS;
BENCHMARK(ParseBoost)->INPUTS;
BENCHMARK(ParseNlohmann)->INPUTS;
BENCHMARK(WriteOurs)->INPUTS;
BENCHMARK(WriteBoost)->INPUTS;
BENCHMARK(WriteNlohmann)->INPUTS;

}  // namespace

// Defaults suited to a shared, busy machine: repeated runs in random order, reporting the
// aggregates (compare the medians). Flags given on the command line still apply.
int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    std::string reps = "--benchmark_repetitions=12";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    std::string min_time = "--benchmark_min_time=0.1";
    args.insert(args.begin() + 1,
                {reps.data(), interleave.data(), aggregates.data(), min_time.data()});
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
