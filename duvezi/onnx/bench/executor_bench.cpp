// Per-model run time of the executor beside the reference runtime (onnxruntime-node, run as
// a process), with one thread and with every thread. Each executor row carries the
// reference median as "ort_ms" and "speedup" = reference time / executor time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "zizir/kernels/kernels.h"
#include "zizir/vuri_rezi.h"

namespace {

using namespace zizir::detail;

struct ModelSpec {
    const char* label;
    const char* file;
    std::vector<std::int64_t> shape;
};

const ModelSpec kModels[] = {
    {"det_1x3x640x640", "ch_PP-OCRv4_det_infer.onnx", {1, 3, 640, 640}},
    {"rec_1x3x48x320", "ch_PP-OCRv4_rec_infer.onnx", {1, 3, 48, 320}},
    {"cls_1x3x48x192", "ch_ppocr_mobile_v2.0_cls_infer.onnx", {1, 3, 48, 192}},
};

std::string CacheDir() {
    if (const char* c = std::getenv("ZZ_CACHE"); c && *c) return c;
    const char* h = std::getenv("HOME");
    return std::string(h ? h : "") + "/.cache/zivazozud";
}

int AllThreads() {
    return std::max(1, kernels::RequestedParallelism());
}

Tensor Input(const ModelSpec& m) {
    std::size_t n = 1;
    for (auto d : m.shape)
        n *= static_cast<std::size_t>(d);
    FloatBuffer v(n);
    std::uint32_t s = 12345;
    for (auto& x : v) {
        s = s * 1664525u + 1013904223u;
        x = static_cast<float>(s >> 8) / static_cast<float>(1u << 23) - 1.0f;
    }
    return Tensor(m.shape, std::move(v));
}

// Median milliseconds of the reference runtime for a model and thread count; < 0 on failure.
double ReferenceMs(const ModelSpec& m, int threads) {
    static std::map<std::pair<std::string, int>, double> cache;
    const auto key = std::make_pair(std::string(m.label), threads);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    const Tensor input = Input(m);
    const std::string in_file =
        (std::filesystem::temp_directory_path() / (std::string("zz-ort-bench-") + m.label + ".bin"))
            .string();
    {
        std::ofstream out(in_file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(input.data.data()),
                  static_cast<std::streamsize>(input.data.size() * 4));
    }
    std::string shape;
    for (std::size_t i = 0; i < m.shape.size(); ++i) {
        if (i) shape += ',';
        shape += std::to_string(m.shape[i]);
    }
    const std::string cmd = std::string("node '") + ZZ_ONNX_BENCH_SCRIPT + "' '" + CacheDir()
                            + "/onnxruntime-node/node_modules/onnxruntime-node' '" + CacheDir()
                            + "/ocr-models/assets/" + m.file + "' " + std::to_string(threads)
                            + " unused --time 15 'x=" + shape + "=" + in_file + "'";
    double ms = -1;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[128] = {0};
        if (std::fgets(buf, sizeof buf, p)) ms = std::atof(buf);
        ::pclose(p);
    }
    cache[key] = ms;
    return ms;
}

void BM_Executor(benchmark::State& state, const ModelSpec* m, bool one_thread) {
    const std::string path = CacheDir() + "/ocr-models/assets/" + m->file;
    if (!std::filesystem::exists(path)) {
        state.SkipWithError("OCR models not in the cache (run ./dev setup)");
        return;
    }
    kernels::SetInnerParallelismCap(one_thread ? 1 : 0);
    VuriRezi exec(path, static_cast<zizir::Backend>(0));
    const Tensor input = Input(*m);
    {
        std::unordered_map<std::string, Tensor> feeds;
        feeds.emplace("x", input);
        exec.Run(std::move(feeds));  // warm-up: pools, packed weights
    }
    double total_ms = 0;
    for (auto _ : state) {
        std::unordered_map<std::string, Tensor> feeds;
        feeds.emplace("x", input);
        const auto t0 = std::chrono::steady_clock::now();
        auto out = exec.Run(std::move(feeds));
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count();
        benchmark::DoNotOptimize(out);
    }
    kernels::SetInnerParallelismCap(0);
    const double ours_ms =
        state.iterations() ? total_ms / static_cast<double>(state.iterations()) : 0;
    const double ref = ReferenceMs(*m, one_thread ? 1 : AllThreads());
    if (ref > 0 && ours_ms > 0) {
        state.counters["ort_ms"] = ref;
        state.counters["speedup"] = ref / ours_ms;
    }
}

void BM_OnnxRuntime(benchmark::State& state, const ModelSpec* m, bool one_thread) {
    const double ref = ReferenceMs(*m, one_thread ? 1 : AllThreads());
    if (ref <= 0) {
        state.SkipWithError("reference runtime unavailable (run ./dev setup)");
        return;
    }
    for (auto _ : state)
        state.SetIterationTime(ref / 1000.0);
}

int Register() {
    for (const auto& m : kModels) {
        for (bool one : {true, false}) {
            const std::string suffix = std::string(m.label) + (one ? "/threads:1" : "/threads:all");
            benchmark::RegisterBenchmark(("OnnxRuntime/" + suffix).c_str(), BM_OnnxRuntime, &m, one)
                ->UseManualTime()
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("Executor/" + suffix).c_str(), BM_Executor, &m, one)
                ->MinTime(2.0)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
    return 0;
}

const int registered = Register();

}  // namespace

BENCHMARK_MAIN();
