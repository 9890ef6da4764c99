// Whole-page OCR time of the engine on rendered screenshots, with one thread and with every
// thread, beside the reference runtime (onnxruntime-node, run as a process) doing the same
// model work: the detector on the same input shape, then the classifier and recogniser on the
// same batch shapes the engine used for that page. Engine rows carry "ort_ms" (reference
// model-only median) and "ratio" = engine time / reference time.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zizir/detail/numerics.hpp"
#include "zizir/ocr.hpp"

namespace {

namespace fs = std::filesystem;

struct Page {
    const char* label;
    int width, height, pointsize;
    std::string ppm;
    std::vector<std::string> shapes;  // kind=d0,d1,d2,d3 of every model run, in order
    std::size_t lines = 0;
};

Page g_pages[] = {
    {"page_640x360", 640, 360, 14, {}, {}},
    {"page_1280x720", 1280, 720, 18, {}, {}},
    {"page_1920x1080", 1920, 1080, 22, {}, {}},
};

const char* const kText[] = {
    "Quarterly report: revenue grew 12.4% to $3.2M",
    "Meeting notes - Tuesday 14:30, room B-204",
    "def parse(path): return open(path).read().split()",
    "The quick brown fox jumps over the lazy dog 0123456789",
    "Settings > Privacy > Screen recording permissions",
    "Download complete: archive_2024_final.tar.gz (48.7 MB)",
    "ERROR [worker-3] connection reset by peer, retrying in 5s",
    "Invoice #A-77120 due 2025-03-31, total EUR 1,249.00",
    "git commit -m \"fix off-by-one in the line splitter\"",
    "Unread messages: 17   Calendar: 3 events today",
};
const char* const kFonts[] = {"DejaVu-Sans", "DejaVu-Serif", "DejaVu-Sans-Mono",
                              "DejaVu-Sans-Bold"};

std::string CacheDir() {
    if (const char* c = std::getenv("ZZ_CACHE"); c && *c) return c;
    const char* h = std::getenv("HOME");
    return std::string(h ? h : "") + "/.cache/zivazozud";
}
std::string Asset(const char* f) {
    return CacheDir() + "/ocr-models/assets/" + f;
}
const std::string kDet = Asset("ch_PP-OCRv4_det_infer.onnx");
const std::string kRec = Asset("ch_PP-OCRv4_rec_infer.onnx");
const std::string kCls = Asset("ch_ppocr_mobile_v2.0_cls_infer.onnx");
const std::string kKeys = Asset("ppocr_keys_v1.txt");

// The program's engine settings, with the orientation classifier switched on.
zizir::Options EngineOptions(bool one_thread) {
    zizir::Options o;
    o.backend = zizir::Backend::cpu;
    o.limit_side = 1600;
    o.max_candidates = 3000;
    o.model_type = 1;
    o.use_cls = true;
    o.cls_model = kCls;
    if (one_thread) o.threads = o.worker_threads = o.batch_threads = 1;
    return o;
}

std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

double ReadNumber(const std::string& cmd) {
    double v = -1;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[128] = {0};
        if (std::fgets(buf, sizeof buf, p)) v = std::atof(buf);
        if (::pclose(p) != 0) v = -1;
    }
    return v;
}

bool RenderPage(Page& p, const fs::path& dir) {
    p.ppm = (dir / (std::string(p.label) + ".ppm")).string();
    std::string cmd = "convert -size " + std::to_string(p.width) + "x" + std::to_string(p.height)
                      + " xc:white -fill black";
    const int step = p.pointsize * 2;
    int y = p.pointsize + 8, i = 0;
    while (y + p.pointsize < p.height) {
        const int x = 12 + (i % 3) * p.width / 10;
        cmd += " -font " + std::string(kFonts[i % 4]) + " -pointsize " + std::to_string(p.pointsize)
               + " -annotate +" + std::to_string(x) + "+" + std::to_string(y) + " "
               + Quote(kText[i % 10]);
        y += step;
        ++i;
    }
    cmd += " -depth 8 " + Quote("ppm:" + p.ppm) + " 2>/dev/null";
    return std::system(cmd.c_str()) == 0 && fs::exists(p.ppm);
}

// Shapes of every model run the engine makes for this page, taken from one run's crops.
void RecordShapes(Page& p, zizir::OCR& ocr, const zizir::Options& o) {
    const zizir::Image img = zizir::LoadPPM(p.ppm);
    const auto results = ocr.Run(img, true, true, true);
    p.lines = results.size();
    const auto [W, H] = zizir::detail::DetInputSize(img.width, img.height, o);
    p.shapes.push_back("det=1,3," + std::to_string(H) + "," + std::to_string(W));
    const std::size_t n = results.size();
    const char* e = std::getenv("ZUZAR_CLS_EXEC_BATCH");
    const int exec = e && std::atoi(e) > 0 ? std::min(std::atoi(e), 256) : 32;
    const std::size_t B = static_cast<std::size_t>(std::max({1, exec, o.cls_batch}));
    for (std::size_t s = 0; s < n; s += B)
        p.shapes.push_back("cls=" + std::to_string(std::min(B, n - s)) + ",3,"
                           + std::to_string(o.cls_height) + "," + std::to_string(o.cls_width));
    std::vector<std::int32_t> ws(n), hs(n);
    for (std::size_t i = 0; i < n; ++i) {
        ws[i] = results[i].crop_width;
        hs[i] = results[i].crop_height;
    }
    zizir::detail::RecPlanSettings settings;
    settings.rec_height = o.rec_height;
    settings.rec_max_width = o.rec_max_width;
    settings.rec_batch = o.rec_batch;
    settings.fast = zizir::detail::RecFastFromEnv(o.rec_fast);
    settings.align = zizir::detail::RecWidthAlignFromEnv();
    const auto plan = zizir::detail::PlanRecognition(ws, hs, settings, nullptr);
    for (const auto& b : plan.batches)
        p.shapes.push_back("rec=" + std::to_string(b.count) + ",3," + std::to_string(o.rec_height)
                           + "," + std::to_string(b.width));
}

int AllThreads() {
    return std::max(1, static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)));
}

// Median milliseconds of the reference runtime for a page; < 0 on failure.
double ReferenceMs(const Page& p, int threads) {
    static std::map<std::pair<std::string, int>, double> cache;
    const auto key = std::make_pair(std::string(p.label), threads);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    std::string cmd = "node " + Quote(ZZ_PAGE_BENCH_SCRIPT) + " "
                      + Quote(CacheDir() + "/onnxruntime-node/node_modules/onnxruntime-node") + " "
                      + Quote(kDet) + " " + Quote(kCls) + " " + Quote(kRec) + " "
                      + std::to_string(threads) + " 9";
    for (const auto& s : p.shapes)
        cmd += " " + s;
    return cache[key] = ReadNumber(cmd);
}

// The one-thread engine runs in a child process whose kernel pool is sized to one thread.
double EngineOneThreadMs(const Page& p) {
    static std::map<std::string, double> cache;
    if (auto it = cache.find(p.label); it != cache.end()) return it->second;
    char self[4096] = {0};
    const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) return -1;
    const std::string cmd =
        "ZUZAR_BENCH_THREADS=1 " + Quote(self) + " --zz-page-child " + Quote(p.ppm) + " 9";
    return cache[p.label] = ReadNumber(cmd);
}

double MedianRunMs(zizir::OCR& ocr, const zizir::Image& img, int runs) {
    ocr.Run(img, true, true, true);
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = ocr.Run(img, true, true, true);
        benchmark::DoNotOptimize(r);
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

void Report(benchmark::State& state, const Page& p, double ours, int threads) {
    state.counters["lines"] = static_cast<double>(p.lines);
    state.counters["model_runs"] = static_cast<double>(p.shapes.size());
    const double ref = ReferenceMs(p, threads);
    if (ref > 0 && ours > 0) {
        state.counters["ort_ms"] = ref;
        state.counters["ratio"] = ours / ref;
    }
}

// Released before main returns: the engine's pools must not be torn down at exit first.
std::unique_ptr<zizir::OCR> g_engine;

void BM_EngineAll(benchmark::State& state, Page* p) {
    if (!g_engine) g_engine = std::make_unique<zizir::OCR>(kDet, kRec, kKeys, EngineOptions(false));
    zizir::OCR& ocr = *g_engine;
    const zizir::Image img = zizir::LoadPPM(p->ppm);
    ocr.Run(img, true, true, true);  // warm-up: pools, packed weights
    double total = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = ocr.Run(img, true, true, true);
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                     .count();
        benchmark::DoNotOptimize(r);
    }
    const double ours = state.iterations() ? total / static_cast<double>(state.iterations()) : 0;
    Report(state, *p, ours, AllThreads());
}

void BM_EngineOne(benchmark::State& state, Page* p) {
    const double ms = EngineOneThreadMs(*p);
    if (ms <= 0) {
        state.SkipWithError("one-thread engine run failed");
        return;
    }
    for (auto _ : state)
        state.SetIterationTime(ms / 1000.0);
    Report(state, *p, ms, 1);
}

void BM_OnnxRuntime(benchmark::State& state, Page* p, int threads) {
    const double ref = ReferenceMs(*p, threads);
    if (ref <= 0) {
        state.SkipWithError("reference runtime failed");
        return;
    }
    for (auto _ : state)
        state.SetIterationTime(ref / 1000.0);
}

int ChildMain(const char* ppm, int runs) {
    try {
        zizir::OCR ocr(kDet, kRec, kKeys, EngineOptions(true));
        std::printf("%f\n", MedianRunMs(ocr, zizir::LoadPPM(ppm), runs));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--zz-page-child") == 0)
        return ChildMain(argv[2], std::atoi(argv[3]));
    for (const auto& f : {kDet, kRec, kCls, kKeys}) {
        if (!fs::exists(f)) {
            std::printf("skipped: OCR model %s not in the cache (run ./dev setup)\n", f.c_str());
            return 0;
        }
    }
    const std::string ort = CacheDir() + "/onnxruntime-node/node_modules/onnxruntime-node";
    if (!fs::exists(ort) || std::system("node --version >/dev/null 2>&1") != 0) {
        std::printf("skipped: onnxruntime-node or node not available (run ./dev setup)\n");
        return 0;
    }
    char tmpl[] = "/tmp/zz-page-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        std::printf("skipped: no temporary folder\n");
        return 0;
    }
    const fs::path dir(tmpl);
    try {
        const zizir::Options o = EngineOptions(false);
        zizir::OCR ocr(kDet, kRec, kKeys, o);
        for (auto& p : g_pages) {
            if (!RenderPage(p, dir)) {
                std::printf("skipped: ImageMagick convert could not render the pages\n");
                fs::remove_all(dir);
                return 0;
            }
            RecordShapes(p, ocr, o);
            std::printf("%s model runs:", p.label);
            for (const auto& s : p.shapes)
                std::printf(" %s", s.c_str());
            std::printf("\n");
        }
    } catch (const std::exception& e) {
        std::printf("skipped: engine could not run (%s)\n", e.what());
        fs::remove_all(dir);
        return 0;
    }
    for (auto& p : g_pages) {
        const std::string l = p.label;
        benchmark::RegisterBenchmark(("Engine/" + l + "/threads:1").c_str(), BM_EngineOne, &p)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("OnnxRuntime/" + l + "/threads:1").c_str(), BM_OnnxRuntime,
                                     &p, 1)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("Engine/" + l + "/threads:all").c_str(), BM_EngineAll, &p)
            ->MinTime(2.0)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("OnnxRuntime/" + l + "/threads:all").c_str(), BM_OnnxRuntime,
                                     &p, AllThreads())
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_engine.reset();
    fs::remove_all(dir);
    return 0;
}
