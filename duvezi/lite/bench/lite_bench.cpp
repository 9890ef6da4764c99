// Speed of the lite engine: the matrix kernel of each build, the detector on a page-sized
// input, and whole pages (one at a time and as a pipelined batch) in the synthetic band font.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "band_font.hpp"
#include "det_net.hpp"
#include "kern.hpp"
#include "zizir/vessil/lite.hpp"

namespace zizir::vessil {
namespace {

void BM_Gemm(benchmark::State& state) {
    const KernTable* tables[] = {KernScalar(), KernAvx2(), KernAvx512()};
    const bool usable[] = {true, cpu::Avx2Fma(), cpu::Avx512Kern()};
    const auto which = static_cast<std::size_t>(state.range(0));
    if (!usable[which]) {
        state.SkipWithError("processor lacks this build");
        return;
    }
    const KernTable* k = tables[which];
    const int m = 256, kk = 256, n = 256;
    const auto a = lite_test::Random(static_cast<std::size_t>(m) * kk, 1);
    const auto w = lite_test::Random(static_cast<std::size_t>(n) * kk, 2);
    std::vector<float> packed(static_cast<std::size_t>(n) * kk), bias(n, 0.0f),
        c(static_cast<std::size_t>(m) * n);
    k->pack(w.data(), n, kk, packed.data());
    for (auto _ : state) {
        k->gemm(a.data(), m, kk, kk, packed.data(), bias.data(), n, c.data(), n, kActHardSwish);
        benchmark::DoNotOptimize(c.data());
    }
    state.SetLabel(k->name);
    state.counters["GFLOP/s"] =
        benchmark::Counter(2.0 * m * kk * n * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_Gemm)->Arg(0)->Arg(1)->Arg(2);

void BM_Detector(benchmark::State& state) {
    DetNet net(lite_test::Fixture("lite/det.onnx"), static_cast<std::int32_t>(state.range(0)));
    const auto img = lite_test::Random(512 * 384, 3, 0.0f, 1.0f);
    std::vector<float> out;
    std::int32_t c = 0, oh = 0, ow = 0;
    for (auto _ : state) {
        net.Run(img.data(), 384, 512, out, c, oh, ow);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(net.kern()->name);
}
BENCHMARK(BM_Detector)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// A page of twenty lines in two columns, 512 pixels on its long side like the fixture expects.
lite_test::Page MakePage() {
    lite_test::Page p(512, 512);
    const std::u32string words[] = {U"hello older", U"a red hero", U"road adore", U"lead hare"};
    for (int r = 0; r < 10; ++r) {
        lite_test::Draw(p, 30, 20 + 48 * r, words[r % 4]);
        lite_test::Draw(p, 280, 20 + 48 * r, words[(r + 1) % 4]);
    }
    return p;
}

void BM_Page(benchmark::State& state) {
    LiteEngine engine(lite_test::Fixture("lite"), static_cast<std::int32_t>(state.range(0)));
    const lite_test::Page p = MakePage();
    std::size_t lines = 0;
    for (auto _ : state) {
        lines = engine.Run(p.rgb.data(), p.w, p.h, 3).size();
        benchmark::DoNotOptimize(lines);
    }
    state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_Page)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PageBatch(benchmark::State& state) {
    LiteEngine engine(lite_test::Fixture("lite"), 4);
    const lite_test::Page p = MakePage();
    const std::vector<LiteEngine::BatchImage> batch(4, {p.rgb.data(), p.w, p.h});
    for (auto _ : state)
        benchmark::DoNotOptimize(engine.RunBatch(batch).size());
    state.counters["pages/s"] = benchmark::Counter(4.0 * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PageBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zizir::vessil

BENCHMARK_MAIN();
