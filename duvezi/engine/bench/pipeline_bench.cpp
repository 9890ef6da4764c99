// Costs of the pipeline steps that run once per frame outside the models.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "zizir/detail/geometry.hpp"
#include "zizir/detail/numerics.hpp"

namespace {

using namespace zizir;

// A 960 x 544 probability map with 40 text-line blobs, as a screen of text gives.
std::vector<float> TextMap(int H, int W) {
    std::vector<float> m(static_cast<std::size_t>(H) * W, 0.02f);
    for (int line = 0; line < 40; ++line) {
        const int y0 = 8 + line * 13, x0 = 20 + (line * 37) % 200, len = 200 + (line * 53) % 500;
        for (int y = y0; y < y0 + 8 && y < H; ++y)
            for (int x = x0; x < x0 + len && x < W; ++x)
                m[static_cast<std::size_t>(y) * W + x] = 0.9f;
    }
    return m;
}

void BM_DBPost(benchmark::State& state) {
    const int H = 544, W = 960;
    const auto map = TextMap(H, W);
    Options o;
    for (auto _ : state) {
        auto boxes = detail::DBPost({1, 1, H, W}, map.data(), 1920, 1088, o, 0);
        benchmark::DoNotOptimize(boxes);
    }
}
BENCHMARK(BM_DBPost)->Unit(benchmark::kMillisecond);

void BM_Argsort(benchmark::State& state) {
    const auto isa = static_cast<detail::ArgsortIsa>(state.range(0));
    if (static_cast<int>(isa) > static_cast<int>(detail::DetectArgsortIsa())) {
        state.SkipWithError("instruction set not available");
        return;
    }
    std::mt19937_64 rng(1);
    std::vector<double> keys(4096);
    for (auto& k : keys)
        k = static_cast<double>(rng() % 1000) / 7.0;
    std::vector<std::uint64_t> out(keys.size());
    for (auto _ : state) {
        detail::NumpyArgsort(keys.data(), keys.size(), out.data(), isa);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_Argsort)->Arg(0)->Arg(1)->Arg(2);

void BM_DetectorInput(benchmark::State& state) {
    Image img;
    img.width = 1920;
    img.height = 1080;
    img.pixels.assign(static_cast<std::size_t>(img.width) * img.height * 3, 128);
    Options o;
    o.limit_side = 1600;
    const auto [W, H] = detail::DetInputSize(img.width, img.height, o);
    std::vector<float> t(static_cast<std::size_t>(3) * W * H);
    for (auto _ : state) {
        detail::WriteDetInput(t.data(), img, W, H, o);
        benchmark::DoNotOptimize(t.data());
    }
}
BENCHMARK(BM_DetectorInput)->Unit(benchmark::kMillisecond);

void BM_RotateCrop(benchmark::State& state) {
    std::vector<std::uint8_t> img(static_cast<std::size_t>(1200) * 800 * 3, 90);
    const float quad[8] = {100.5f, 200.2f, 700.4f, 210.0f, 699.0f, 250.0f, 99.7f, 240.1f};
    std::vector<std::uint8_t> out;
    std::int32_t w = 0, h = 0;
    for (auto _ : state) {
        detail::cvc::RotateCropImage(img.data(), 1200, 800, quad, out, w, h);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_RotateCrop)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
