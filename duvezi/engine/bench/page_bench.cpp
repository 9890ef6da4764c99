// Whole-page OCR time of the engine on rendered screenshots beside the reference runtime
// (onnxruntime-node) doing the same model work: the detector on the same input shape, then the
// classifier and recogniser on the same batch shapes the engine used for that page.
// What each side includes: the engine row is a whole page (image pre-processing, the three
// models, detection post-processing, crops and CTC decoding); the reference row is the model
// runs alone (session.run of each), so the ratio overstates the engine's model time.
// Both sides run as child processes pinned with taskset to the same cores with the same thread
// count (1 and 4 by default, "ZZ_BENCH_THREAD_COUNTS" overrides; the cores are the first
// allowed CPUs of this process), alternating for several rounds; each row is the median of the
// round medians. Engine rows carry "ort_ms" and "ratio" = engine time / reference time.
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

#include "pinned_children.h"
#include "zizir/detail/numerics.hpp"
#include "zizir/ocr.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zizir::bench;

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
zizir::Options EngineOptions(int threads) {
    zizir::Options o;
    o.backend = zizir::Backend::cpu;
    o.limit_side = 1600;
    o.max_candidates = 3000;
    o.model_type = 1;
    o.use_cls = true;
    o.cls_model = kCls;
    if (threads > 0) {
        o.threads = threads;
        o.worker_threads = std::min(o.worker_threads, threads);
        o.batch_threads = std::min(o.batch_threads, threads);
    }
    return o;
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

constexpr int kRounds = 3;
constexpr int kRunsPerRound = 5;

std::string ReferenceCommand(const Page& p, int threads) {
    std::string cmd = "node " + Quote(ZZ_PAGE_BENCH_SCRIPT) + " "
                      + Quote(CacheDir() + "/onnxruntime-node/node_modules/onnxruntime-node") + " "
                      + Quote(kDet) + " " + Quote(kCls) + " " + Quote(kRec) + " "
                      + std::to_string(threads) + " " + std::to_string(kRunsPerRound);
    for (const auto& s : p.shapes)
        cmd += " " + s;
    return cmd;
}

std::string EngineCommand(const Page& p, int threads) {
    char self[4096] = {0};
    const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) return {};
    return "env ZUZAR_BENCH_THREADS=" + std::to_string(threads) + " " + Quote(self)
           + " --zz-page-child " + Quote(p.ppm) + " " + std::to_string(threads) + " "
           + std::to_string(kRunsPerRound);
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
    return Median(t);
}

void BM_Page(benchmark::State& state, Page* p, int threads) {
    const std::string cores = CoreList(threads);
    if (cores.empty()) {
        state.SkipWithError("fewer allowed CPUs than threads");
        return;
    }
    const std::string pin = "taskset -c " + cores + " ";
    std::vector<double> ours, ref;
    for (int r = 0; r < kRounds; ++r) {
        ours.push_back(ReadNumber(pin + EngineCommand(*p, threads)));
        ref.push_back(ReadNumber(pin + ReferenceCommand(*p, threads)));
    }
    const double ours_ms = Median(ours);
    if (ours_ms <= 0) {
        state.SkipWithError("engine child failed");
        return;
    }
    for (auto _ : state)
        state.SetIterationTime(ours_ms / 1000.0);
    state.counters["lines"] = static_cast<double>(p->lines);
    state.counters["model_runs"] = static_cast<double>(p->shapes.size());
    const double ref_ms = Median(ref);
    if (ref_ms > 0) {
        state.counters["ort_ms"] = ref_ms;
        state.counters["ratio"] = ours_ms / ref_ms;
    }
}

int ChildMain(const char* ppm, int threads, int runs) {
    try {
        zizir::OCR ocr(kDet, kRec, kKeys, EngineOptions(threads));
        std::printf("%f\n", MedianRunMs(ocr, zizir::LoadPPM(ppm), runs));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--zz-page-child") == 0)
        return ChildMain(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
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
        const zizir::Options o = EngineOptions(0);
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
        for (int t : ThreadCounts()) {
            const std::string name =
                std::string("Page/") + p.label + "/threads:" + std::to_string(t);
            benchmark::RegisterBenchmark(name.c_str(), BM_Page, &p, t)
                ->UseManualTime()
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(dir);
    return 0;
}
