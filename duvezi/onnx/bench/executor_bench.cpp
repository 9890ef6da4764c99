// Per-model run time of the executor beside the reference runtime (onnxruntime-node), measured
// the same way on both sides: each side is a child process pinned with taskset to the same
// cores and given the same thread count (the executor's kernel pool through
// "ZUZAR_BENCH_THREADS", the reference through intraOpNumThreads), and the two alternate for
// several rounds. What is timed: one model run from an input tensor to the output tensors on
// each side (session.run on the reference side); no image pre- or post-processing. The
// recogniser and the classifier run at batch 8, as the page pipeline batches its crops.
// Each executor row reports the median of the round medians, "ort_ms" the reference's, and
// "ratio" = executor time / reference time (below 1: the executor is faster).
// Thread counts: 1 and 4 by default, "ZZ_BENCH_THREAD_COUNTS" (e.g. "1,2,8") overrides; the
// cores are the first allowed CPUs of this process, so run it under taskset to choose them.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "pinned_children.h"
#include "zizir/kernels/kernels.h"
#include "zizir/vuri_rezi.h"

namespace {

using namespace zizir::detail;
using namespace zizir::bench;

struct ModelSpec {
    const char* label;
    const char* file;
    std::vector<std::int64_t> shape;
};

const ModelSpec kModels[] = {
    {"det_1x3x544x960", "ch_PP-OCRv4_det_infer.onnx", {1, 3, 544, 960}},
    {"rec_8x3x48x320", "ch_PP-OCRv4_rec_infer.onnx", {8, 3, 48, 320}},
    {"cls_8x3x48x192", "ch_ppocr_mobile_v2.0_cls_infer.onnx", {8, 3, 48, 192}},
};
constexpr int kRounds = 3;
constexpr int kRunsPerRound = 7;

std::string CacheDir() {
    if (const char* c = std::getenv("ZZ_CACHE"); c && *c) return c;
    const char* h = std::getenv("HOME");
    return std::string(h ? h : "") + "/.cache/zivazozud";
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

std::string ShapeText(const ModelSpec& m) {
    std::string shape;
    for (std::size_t i = 0; i < m.shape.size(); ++i) {
        if (i) shape += ',';
        shape += std::to_string(m.shape[i]);
    }
    return shape;
}

std::string SelfPath() {
    char self[4096] = {0};
    const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
    return len > 0 ? std::string(self, static_cast<std::size_t>(len)) : std::string();
}

// Child: the median milliseconds of `runs` executor runs after one warm-up run.
int ChildMain(const ModelSpec& m, int runs) {
    try {
        VuriRezi exec(CacheDir() + "/ocr-models/assets/" + m.file, static_cast<zizir::Backend>(0));
        const Tensor input = Input(m);
        std::vector<double> t;
        for (int i = 0; i <= runs; ++i) {
            std::unordered_map<std::string, Tensor> feeds;
            feeds.emplace("x", input);
            const auto t0 = std::chrono::steady_clock::now();
            auto out = exec.Run(std::move(feeds));
            benchmark::DoNotOptimize(out);
            if (i > 0) {
                t.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count());
            }
        }
        std::printf("%f\n", Median(t));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}

void BM_Model(benchmark::State& state, const ModelSpec* m, int threads) {
    const std::string model = CacheDir() + "/ocr-models/assets/" + m->file;
    const std::string ort = CacheDir() + "/onnxruntime-node/node_modules/onnxruntime-node";
    if (!std::filesystem::exists(model)) {
        state.SkipWithError("OCR models not in the cache (run ./dev setup)");
        return;
    }
    const std::string cores = CoreList(threads);
    if (cores.empty()) {
        state.SkipWithError("fewer allowed CPUs than threads");
        return;
    }
    const Tensor input = Input(*m);
    const std::string in_file = (std::filesystem::temp_directory_path()
                                 / (std::string("zz-ort-bench-") + m->label + ".bin"))
                                    .string();
    {
        std::ofstream out(in_file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(input.data.data()),
                  static_cast<std::streamsize>(input.data.size() * 4));
    }
    const std::string pin = "taskset -c " + cores + " ";
    const std::string ours_cmd = pin + "env ZUZAR_BENCH_THREADS=" + std::to_string(threads) + " "
                                 + Quote(SelfPath()) + " --zz-model-child " + m->label + " "
                                 + std::to_string(kRunsPerRound);
    const bool have_ort =
        std::filesystem::exists(ort) && std::system("node --version >/dev/null 2>&1") == 0;
    const std::string ort_cmd = pin + "node " + Quote(ZZ_ONNX_BENCH_SCRIPT) + " " + Quote(ort) + " "
                                + Quote(model) + " " + std::to_string(threads) + " unused --time "
                                + std::to_string(kRunsPerRound) + " "
                                + Quote("x=" + ShapeText(*m) + "=" + in_file);
    std::vector<double> ours, ref;
    for (int r = 0; r < kRounds; ++r) {
        ours.push_back(ReadNumber(ours_cmd));
        if (have_ort) ref.push_back(ReadNumber(ort_cmd));
    }
    std::filesystem::remove(in_file);
    const double ours_ms = Median(ours);
    if (ours_ms <= 0) {
        state.SkipWithError("executor child failed");
        return;
    }
    for (auto _ : state)
        state.SetIterationTime(ours_ms / 1000.0);
    const double ref_ms = Median(ref);
    if (ref_ms > 0) {
        state.counters["ort_ms"] = ref_ms;
        state.counters["ratio"] = ours_ms / ref_ms;
    }
}

int Register() {
    for (const auto& m : kModels) {
        for (int t : ThreadCounts()) {
            const std::string name =
                std::string("Executor/") + m.label + "/threads:" + std::to_string(t);
            benchmark::RegisterBenchmark(name.c_str(), BM_Model, &m, t)
                ->UseManualTime()
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--zz-model-child") == 0) {
        for (const auto& m : kModels) {
            if (std::strcmp(m.label, argv[2]) == 0) return ChildMain(m, std::atoi(argv[3]));
        }
        return 1;
    }
    Register();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
