// Prefill and decode throughput of the stand-in runtime on the fixture model, through the
// binding as the serving runtime calls it.
#include <benchmark/benchmark.h>
#include <corvel_ffi/dynamic.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace dyn = corvel_ffi::dynamic;

const char* kFormats[] = {"f32", "f16", "q8_0", "q4_0"};

struct Fixture {
    corvel_model* model = nullptr;
    std::vector<int32_t> prompt;
};

Fixture open_fixture(int format) {
    static bool loaded = [] {
        auto r = dyn::load_runtime_bundle(CORVEL_BENCH_BUNDLE);
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().c_str());
            std::abort();
        }
        return true;
    }();
    (void)loaded;
    Fixture f;
    corvel_runtime_config cfg{};
    cfg.ctx_size = 512;
    cfg.lane_count = 1;
    cfg.n_batch = 512;
    cfg.n_ubatch = 512;
    cfg.cache_type_k = cfg.cache_type_v = CORVEL_TYPE_F16;
    const std::string path =
        std::string(CORVEL_BENCH_FIXTURES) + "/tiny-" + kFormats[format] + ".gguf";
    corvel_error* e = nullptr;
    const corvel_status st = dyn::corvel_model_open(path.c_str(), &cfg, &f.model, &e);
    if (!corvel_ffi::check(st, e)) std::abort();
    for (int k = 0; k < 128; ++k)
        f.prompt.push_back(32 + (k * 7) % 200);
    return f;
}

corvel_session* new_session(corvel_model* m) {
    corvel_session* s = nullptr;
    corvel_error* e = nullptr;
    const corvel_status st = dyn::corvel_session_create(m, &s, &e);
    if (!corvel_ffi::check(st, e)) std::abort();
    return s;
}

void BM_Prefill(benchmark::State& state) {
    Fixture f = open_fixture(static_cast<int>(state.range(0)));
    state.SetLabel(kFormats[state.range(0)]);
    for (auto _ : state) {
        corvel_session* s = new_session(f.model);
        uint64_t unused = 0;
        corvel_error* e = nullptr;
        const corvel_status st = dyn::corvel_prefill_chunk(
            s, f.prompt.data(), f.prompt.size(), nullptr, nullptr, nullptr, 0, &unused, &e);
        if (!corvel_ffi::check(st, e)) std::abort();
        dyn::corvel_session_free(s, nullptr);
    }
    state.counters["tokens_per_s"] = benchmark::Counter(
        static_cast<double>(f.prompt.size()) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
    dyn::corvel_model_free(f.model, nullptr);
}
BENCHMARK(BM_Prefill)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
    Fixture f = open_fixture(static_cast<int>(state.range(0)));
    state.SetLabel(kFormats[state.range(0)]);
    corvel_session* s = new_session(f.model);
    uint64_t unused = 0;
    corvel_error* e = nullptr;
    const std::vector<int32_t> start(f.prompt.begin(), f.prompt.begin() + 32);
    int32_t token = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (dyn::corvel_session_position(s) >= 480) {
            dyn::corvel_trim_session(s, 32, &e);
            corvel_ffi::release_error(e);
            e = nullptr;
        }
        if (dyn::corvel_session_position(s) == 0) {
            const corvel_status st = dyn::corvel_prefill_chunk(
                s, start.data(), start.size(), nullptr, nullptr, nullptr, 0, &unused, &e);
            if (!corvel_ffi::check(st, e)) std::abort();
        }
        state.ResumeTiming();
        const corvel_status st = dyn::corvel_decode_step_sampled(
            s, token, nullptr, nullptr, nullptr, nullptr, 0, &unused, &token, &e);
        if (!corvel_ffi::check(st, e)) std::abort();
        e = nullptr;
    }
    state.counters["tokens_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    dyn::corvel_session_free(s, nullptr);
    dyn::corvel_model_free(f.model, nullptr);
}
BENCHMARK(BM_Decode)->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
