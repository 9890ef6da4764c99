// Throughput of each kernel family on one thread (argument 1: inner-parallelism cap of 1) and on
// the whole pool (argument 0: no cap). Compute-bound kernels report GFLOP/s ("GFLOPS"),
// memory-bound ones GB/s of compulsory traffic ("GBps"); "Copy" gives the machine's achievable
// memory bandwidth for comparison.
//
// Every benchmark runs the dispatchers, so the instruction set is the process's: run the binary
// with ZUZAR_FORCE_ISA=scalar (portable kernels), ZUZAR_FORCE_ISA=avx2 (AVX2 kernels) and
// without it (AVX-512 where the host has it), and with ZUZAR_DISABLE_ACCELERATE=1 to keep the
// platform BLAS out of the 1x1, accumulate and CTC products. The label names the kernel set.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "zizir/kernels/kernels.h"

namespace k = zizir::detail::kernels;

namespace {

std::vector<float> Random(std::size_t n, std::uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v)
        x = dist(gen);
    return v;
}

// Sets the calling thread's cap from the benchmark argument and restores it at scope end.
struct ThreadScope {
    explicit ThreadScope(const benchmark::State& state) {
        k::SetInnerParallelismCap(static_cast<int>(state.range(0)));
    }
    ~ThreadScope() { k::SetInnerParallelismCap(0); }
};

void Report(benchmark::State& state, double flops, double bytes) {
    state.SetLabel(k::QueryIsa().name);
    if (flops > 0) {
        state.counters["GFLOPS"] =
            benchmark::Counter(flops / 1e9, benchmark::Counter::kIsIterationInvariantRate);
    }
    if (bytes > 0) {
        state.counters["GBps"] =
            benchmark::Counter(bytes / 1e9, benchmark::Counter::kIsIterationInvariantRate);
    }
}

void Threads(benchmark::internal::Benchmark* b) {
    b->ArgName("cap")->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
}

void BM_Copy(benchmark::State& state) {
    ThreadScope scope(state);
    const std::size_t n = 1 << 24;
    std::vector<float> a(n, 1.0f), b(n);
    for (auto _ : state) {
        k::ParallelForRange(64, [&](int i0, int i1) {
            const std::size_t lo = n / 64 * i0, hi = n / 64 * i1;
            std::memcpy(b.data() + lo, a.data() + lo, (hi - lo) * sizeof(float));
        });
        benchmark::DoNotOptimize(b.data());
    }
    Report(state, 0, 2.0 * n * sizeof(float));
}
BENCHMARK(BM_Copy)->Apply(Threads);

void BM_BinaryAdd(benchmark::State& state) {
    ThreadScope scope(state);
    const std::size_t n = 1 << 22;
    auto a = Random(n, 1), b = Random(n, 2);
    std::vector<float> out(n);
    for (auto _ : state)
        k::Binary(out.data(), a.data(), b.data(), n, k::BinaryOp::Add);
    Report(state, double(n), 3.0 * n * sizeof(float));
}
BENCHMARK(BM_BinaryAdd)->Apply(Threads);

void BM_BroadcastChannelMul(benchmark::State& state) {
    ThreadScope scope(state);
    const int C = 64;
    const std::size_t hw = 160 * 160, n = C * hw;
    auto a = Random(n, 3), b = Random(C, 4);
    for (auto _ : state) {
        k::BinaryBroadcastRightInplace(a.data(), b.data(), n, hw, C, k::BinaryOp::Mul);
    }
    Report(state, double(n), 2.0 * n * sizeof(float));
}
BENCHMARK(BM_BroadcastChannelMul)->Apply(Threads);

void BM_Sigmoid(benchmark::State& state) {
    ThreadScope scope(state);
    const std::size_t n = 1 << 22;
    auto x = Random(n, 5, -6, 6);
    std::vector<float> y(n);
    for (auto _ : state)
        k::Sigmoid(y.data(), x.data(), n);
    Report(state, 0, 2.0 * n * sizeof(float));
    state.counters["Gelem"] =
        benchmark::Counter(n / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Sigmoid)->Apply(Threads);

void BM_ExactGelu(benchmark::State& state) {
    ThreadScope scope(state);
    const std::size_t n = 1 << 22;
    auto x = Random(n, 6, -6, 6);
    std::vector<float> y(n);
    for (auto _ : state)
        k::ExactGelu(y.data(), x.data(), n);
    Report(state, 0, 2.0 * n * sizeof(float));
    state.counters["Gelem"] =
        benchmark::Counter(n / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ExactGelu)->Apply(Threads);

void BM_BatchNormSwish(benchmark::State& state) {
    ThreadScope scope(state);
    const int C = 64;
    const std::size_t hw = 160 * 160, n = C * hw;
    auto x = Random(n, 7), s = Random(C, 8), t = Random(C, 9);
    for (auto _ : state)
        k::BatchNormSwish(x.data(), x.data(), s.data(), t.data(), 1, C, hw);
    Report(state, 0, 2.0 * n * sizeof(float));
}
BENCHMARK(BM_BatchNormSwish)->Apply(Threads);

void BM_LayerNorm(benchmark::State& state) {
    ThreadScope scope(state);
    const std::size_t rows = 4096, cols = 256;
    auto x = Random(rows * cols, 10), g = Random(cols, 11), b = Random(cols, 12);
    std::vector<float> y(rows * cols);
    for (auto _ : state)
        k::LayerNorm(y.data(), x.data(), g.data(), b.data(), rows, cols, 1e-5f);
    Report(state, 0, 2.0 * rows * cols * sizeof(float));
}
BENCHMARK(BM_LayerNorm)->Apply(Threads);

void BM_Softmax(benchmark::State& state) {
    ThreadScope scope(state);
    const std::size_t rows = 320, cols = 6625;
    const auto x0 = Random(rows * cols, 13, -5, 5);
    auto x = x0;
    for (auto _ : state)
        k::SoftmaxRowsInplace(x.data(), rows, cols);
    Report(state, 0, 2.0 * rows * cols * sizeof(float));
}
BENCHMARK(BM_Softmax)->Apply(Threads);

// Gemm (MatMul) beside OpenBLAS's sgemm on the same problem and thread cap (OpenBLAS is kept
// single-threaded, as the kernels run it): 512^3, and the recogniser's last layer (8 lines of
// 40 steps, depth 120, 6625 classes). Arguments: M, N, K, cap.
void GemmShapesCaps(benchmark::internal::Benchmark* b, std::initializer_list<int> caps) {
    b->ArgNames({"M", "N", "K", "cap"});
    for (int cap : caps) {
        b->Args({512, 512, 512, cap});
        b->Args({320, 6625, 120, cap});
    }
    b->UseRealTime()->Unit(benchmark::kMillisecond);
}
void GemmShapes(benchmark::internal::Benchmark* b) {
    GemmShapesCaps(b, {1, 0});
}
void GemmShapesOneThread(benchmark::internal::Benchmark* b) {
    GemmShapesCaps(b, {1});
}

void BM_Gemm(benchmark::State& state) {
    k::SetInnerParallelismCap(static_cast<int>(state.range(3)));
    const int M = static_cast<int>(state.range(0)), N = static_cast<int>(state.range(1));
    const int K = static_cast<int>(state.range(2));
    auto a = Random(std::size_t(M) * K, 14), b = Random(std::size_t(K) * N, 15);
    auto bias = Random(N, 16);
    std::vector<float> c(std::size_t(M) * N);
    for (auto _ : state)
        k::Gemm(c.data(), a.data(), b.data(), bias.data(), M, N, K);
    k::SetInnerParallelismCap(0);
    Report(state, 2.0 * M * N * K, 0);
}
BENCHMARK(BM_Gemm)->Apply(GemmShapes);

void BM_OpenBlasSgemm(benchmark::State& state) {
    openblas_set_num_threads(1);
    const int M = static_cast<int>(state.range(0)), N = static_cast<int>(state.range(1));
    const int K = static_cast<int>(state.range(2));
    auto a = Random(std::size_t(M) * K, 14), b = Random(std::size_t(K) * N, 15);
    std::vector<float> c(std::size_t(M) * N);
    for (auto _ : state) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, M, N, K, 1.0f, a.data(), K, b.data(),
                    N, 0.0f, c.data(), N);
    }
    state.SetLabel("openblas");
    state.counters["GFLOPS"] =
        benchmark::Counter(2.0 * M * N * K / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_OpenBlasSgemm)->Apply(GemmShapesOneThread);

// With the platform BLAS on (the default) this is the BLAS product; the cap does not bind it.
void BM_GemmAccumulate(benchmark::State& state) {
    ThreadScope scope(state);
    const int M = 512, N = 512, K = 512;
    auto a = Random(M * K, 17), b = Random(K * N, 18);
    std::vector<float> c(M * N);
    for (auto _ : state)
        k::GemmAccumulate(c.data(), a.data(), b.data(), M, N, K);
    Report(state, 2.0 * M * N * K, 0);
}
BENCHMARK(BM_GemmAccumulate)->Apply(Threads);

void BM_CtcTop1(benchmark::State& state) {
    ThreadScope scope(state);
    const int steps = 40, classes = 6625, sequences = 8;
    const std::size_t rows = std::size_t(steps) * sequences;
    auto scores = Random(rows * classes, 19, -5, 5);
    std::vector<std::int32_t> labels(rows);
    std::vector<float> probs(rows);
    for (auto _ : state) {
        k::CtcTop1(labels.data(), probs.data(), scores.data(), rows, steps, classes);
    }
    Report(state, 0, double(rows) * classes * sizeof(float));
}
BENCHMARK(BM_CtcTop1)->Apply(Threads);

// The recogniser's last layer: 8 lines of 40 steps, depth 120, 6625 classes.
void BM_GemmCtcTop1(benchmark::State& state) {
    ThreadScope scope(state);
    const int steps = 40, sequences = 8, depth = 120, vocab = 6625, rows = steps * sequences;
    auto a = Random(std::size_t(rows) * depth, 20), w = Random(std::size_t(depth) * vocab, 21);
    auto bias = Random(vocab, 22);
    std::vector<std::int32_t> labels(rows);
    std::vector<float> probs(rows);
    for (auto _ : state) {
        k::GemmCtcTop1(labels.data(), probs.data(), a.data(), w.data(), bias.data(), rows, depth,
                       vocab, steps);
    }
    Report(state, 2.0 * rows * depth * vocab, 0);
}
BENCHMARK(BM_GemmCtcTop1)->Apply(Threads);

void BM_Conv3x3(benchmark::State& state) {
    ThreadScope scope(state);
    const int C = 16, H = 160, W = 160;
    auto in = Random(C * H * W, 23), w = Random(C * C * 9, 24), b = Random(C, 25);
    std::vector<float> out(C * H * W);
    for (auto _ : state) {
        k::Conv2d(out.data(), in.data(), w.data(), b.data(), C, C, H, W, H, W, 3, 3, 1, 1, 1, 1,
                  true);
    }
    Report(state, 2.0 * C * C * 9 * H * W, 0);
}
BENCHMARK(BM_Conv3x3)->Apply(Threads);

void BM_ConvRgbStride2(benchmark::State& state) {
    ThreadScope scope(state);
    const int H = 640, W = 640, C = 16, OH = 320, OW = 320;
    auto in = Random(3 * H * W, 26), w = Random(C * 3 * 9, 27), b = Random(C, 28);
    std::vector<float> out(C * OH * OW);
    for (auto _ : state) {
        k::Conv2d(out.data(), in.data(), w.data(), b.data(), 3, C, H, W, OH, OW, 3, 3, 2, 2, 1, 1,
                  true);
    }
    Report(state, 2.0 * C * 3 * 9 * OH * OW, 0);
}
BENCHMARK(BM_ConvRgbStride2)->Apply(Threads);

void BM_PointwiseConv(benchmark::State& state) {
    ThreadScope scope(state);
    const int C = 64;
    const std::uint64_t hw = 80 * 80;
    auto x = Random(C * hw, 29), w = Random(C * C, 30), b = Random(C, 31);
    std::vector<float> y(C * hw);
    for (auto _ : state)
        k::PointwiseConvRelu(y.data(), x.data(), w.data(), b.data(), C, C, hw);
    Report(state, 2.0 * C * C * hw, 0);
}
BENCHMARK(BM_PointwiseConv)->Apply(Threads);

void BM_DepthwiseConv(benchmark::State& state) {
    ThreadScope scope(state);
    const int C = 64, H = 80, W = 80;
    auto in = Random(C * H * W, 32), w = Random(C * 9, 33), b = Random(C, 34);
    std::vector<float> out(C * H * W);
    for (auto _ : state) {
        k::DepthwiseConv(out.data(), in.data(), w.data(), b.data(), C, H, W, H, W, 3, 3, 1, 1, 1,
                         1);
    }
    Report(state, 2.0 * C * 9 * H * W, 2.0 * C * H * W * sizeof(float));
}
BENCHMARK(BM_DepthwiseConv)->Apply(Threads);

void BM_ExpandGeluProjectAdd(benchmark::State& state) {
    ThreadScope scope(state);
    const int C = 64, hidden = 128;
    const std::uint64_t hw = 40 * 80;
    auto x = Random(C * hw, 35), we = Random(hidden * C, 36), wp = Random(C * hidden, 37);
    std::vector<float> y(C * hw);
    for (auto _ : state) {
        k::ExpandGeluProjectAdd(y.data(), x.data(), we.data(), nullptr, wp.data(), nullptr, C,
                                hidden, hw);
    }
    Report(state, 4.0 * C * hidden * hw, 0);
}
BENCHMARK(BM_ExpandGeluProjectAdd)->Apply(Threads);

void BM_ConvTranspose2x2(benchmark::State& state) {
    ThreadScope scope(state);
    const int Cin = 16, Cout = 16, H = 160, W = 160;
    auto in = Random(Cin * H * W, 38), w = Random(Cin * Cout * 4, 39), b = Random(Cout, 40);
    std::vector<float> out(Cout * 4 * H * W);
    for (auto _ : state) {
        k::ConvTranspose2x2(out.data(), in.data(), w.data(), b.data(), Cin, Cout, H, W, 1);
    }
    Report(state, 2.0 * Cin * Cout * 4 * H * W, 0);
}
BENCHMARK(BM_ConvTranspose2x2)->Apply(Threads);

void BM_ConvTransposeChain(benchmark::State& state) {
    ThreadScope scope(state);
    const int C = 16, H = 160, W = 160;
    auto in = Random(C * H * W, 41), w1 = Random(C * C * 4, 42), w2 = Random(C * 4, 43);
    std::vector<float> out(16 * H * W);
    for (auto _ : state) {
        k::ConvTranspose2x2Chain(out.data(), in.data(), w1.data(), nullptr, w2.data(), nullptr, C,
                                 C, 1, H, W);
    }
    Report(state, 2.0 * (C * C * 4.0 * H * W + C * 16.0 * H * W), 0);
}
BENCHMARK(BM_ConvTransposeChain)->Apply(Threads);

// The depthwise 3x3 and expand-GELU-project block of a recogniser stage; the row-tiled AVX-512
// form runs with "ZUZAR_ENABLE_AVX512_DW_EXPAND_GELU" set, the whole-image form without.
void BM_DepthwiseExpandGelu(benchmark::State& state) {
    ThreadScope scope(state);
    const int C = 64, hidden = 256, H = 12, W = 80;
    auto in = Random(C * H * W, 44), wd = Random(C * 9, 45), bd = Random(C, 46);
    auto we = Random(hidden * C, 47), wp = Random(C * hidden, 48);
    std::vector<float> out(C * H * W);
    for (auto _ : state) {
        k::DepthwiseExpandGeluProjectAdd(out.data(), in.data(), wd.data(), bd.data(), we.data(),
                                         nullptr, wp.data(), nullptr, 1, C, hidden, H, W, 3, 3, 1,
                                         1, 1, 1);
    }
    Report(state, 2.0 * H * W * (C * 9.0 + 2.0 * C * hidden), 0);
}
BENCHMARK(BM_DepthwiseExpandGelu)->Apply(Threads);

// The thread cap (1, or the pool's) by the fused kernel (1) or the layers apart (0).
void ThreadsFusedOrApart(benchmark::internal::Benchmark* b) {
    b->ArgNames({"cap", "fused"})->Args({1, 1})->Args({1, 0})->Args({0, 1})->Args({0, 0});
    b->UseRealTime()->Unit(benchmark::kMillisecond);
}

// The detector stem tail of a 1088 x 1920 page (its 16-channel map of 544 x 960) as one fused
// pass ("fused:1") and as the layers the executor would otherwise run ("fused:0").
void BM_DetStemTail(benchmark::State& state) {
    ThreadScope scope(state);
    const bool fused = state.range(1) != 0;
    const int H = 544, W = 960, OH = 272, OW = 480;
    auto x = Random(std::size_t(16) * H * W, 45), wa = Random(8 * 16 * 4, 46), ba = Random(8, 47),
         wb = Random(16 * 8 * 4, 48), bb = Random(16, 49), wc = Random(16 * 32 * 9, 50),
         bc = Random(16, 51);
    std::vector<float> out(std::size_t(16) * OH * OW), a(std::size_t(8) * H * W),
        b(std::size_t(16) * H * W), pooled(std::size_t(16) * H * W);
    for (auto _ : state) {
        if (fused
            && k::DetStemTail(out.data(), x.data(), wa.data(), ba.data(), wb.data(), bb.data(),
                              wc.data(), bc.data(), H, W, true)) {
            continue;
        }
        k::Conv2d(a.data(), x.data(), wa.data(), ba.data(), 16, 8, H, W, H, W, 2, 2, 1, 1, 0, 0,
                  true);
        k::Conv2d(b.data(), a.data(), wb.data(), bb.data(), 8, 16, H, W, H, W, 2, 2, 1, 1, 0, 0,
                  true);
        k::MaxPool2x2Same(pooled.data(), x.data(), 16, H, W);
        const float* sources[2] = {pooled.data(), b.data()};
        const int channels[2] = {16, 16};
        k::ConcatChannelConv2d(out.data(), sources, channels, 2, wc.data(), bc.data(), 16, H, W, OH,
                               OW, 3, 3, 2, 2, 1, 1, true);
    }
    Report(state, 2.0 * H * W * (16 * 8 * 4 + 8 * 16 * 4) + 2.0 * OH * OW * 16 * 32 * 9, 0);
}
BENCHMARK(BM_DetStemTail)->Apply(ThreadsFusedOrApart);

// A 5x5 depthwise block with its pointwise projection and hard swish at a recogniser-like
// shape, fused per row ("fused:1") and as the two layers apart ("fused:0").
void BM_DepthwisePointwise5x5(benchmark::State& state) {
    ThreadScope scope(state);
    const bool fused = state.range(1) != 0;
    const int N = 8, C = 96, OC = 192, H = 6, W = 80;
    const std::uint64_t hw = std::uint64_t(H) * W;
    auto x = Random(N * C * hw, 52), wd = Random(C * 25, 53), bd = Random(C, 54),
         wp = Random(OC * C, 55), bp = Random(OC, 56);
    std::vector<float> out(N * OC * hw), mid(N * C * hw);
    for (auto _ : state) {
        if (fused
            && k::DepthwisePointwiseConvFused(out.data(), x.data(), wd.data(), bd.data(), wp.data(),
                                              bp.data(), N, C, OC, H, W, 5, 5, 1, 1, 2, 2,
                                              k::kDwPwHardSwish)) {
            continue;
        }
        k::DepthwiseConvBatch(mid.data(), x.data(), wd.data(), bd.data(), N, C, H, W, H, W, 5, 5, 1,
                              1, 2, 2);
        k::PointwiseConvHardSwishBatch(out.data(), mid.data(), wp.data(), bp.data(), N, OC, C, hw);
    }
    Report(state, 2.0 * N * hw * (C * 25.0 + C * OC), 0);
}
BENCHMARK(BM_DepthwisePointwise5x5)->Apply(ThreadsFusedOrApart);

void BM_MaxPool2x2Same(benchmark::State& state) {
    ThreadScope scope(state);
    const int planes = 16, H = 320, W = 320;
    auto in = Random(std::size_t(planes) * H * W, 44);
    std::vector<float> out(in.size());
    for (auto _ : state)
        k::MaxPool2x2Same(out.data(), in.data(), planes, H, W);
    Report(state, 0, 2.0 * in.size() * sizeof(float));
}
BENCHMARK(BM_MaxPool2x2Same)->Apply(Threads);

void BM_DetectorMask(benchmark::State& state) {
    ThreadScope scope(state);
    const int H = 1280, W = 960;
    auto prob = Random(std::size_t(H) * W, 45, 0, 1);
    std::vector<std::uint8_t> mask(prob.size());
    for (auto _ : state)
        k::BuildDetectorMask(mask.data(), prob.data(), H, W, 0.3f, true);
    Report(state, 0, prob.size() * (sizeof(float) + 1.0));
}
BENCHMARK(BM_DetectorMask)->Apply(Threads);

void BM_BilinearRgb(benchmark::State& state) {
    ThreadScope scope(state);
    const int IW = 1920, IH = 1080, DW = 960, DH = 544;
    std::vector<std::uint8_t> img(std::size_t(IW) * IH * 3, 77);
    const float scale[3] = {1 / 255.f, 1 / 255.f, 1 / 255.f}, shift[3] = {0, 0, 0};
    std::vector<float> out(3 * std::size_t(DW) * DH);
    for (auto _ : state) {
        k::WriteBilinearRgbToNchw(out.data(), img.data(), IW, IH, 0, 0, IW, IH, DW, DH, scale,
                                  shift, DW, true);
    }
    Report(state, 0, out.size() * sizeof(float) + img.size());
}
BENCHMARK(BM_BilinearRgb)->Apply(Threads);

}  // namespace

BENCHMARK_MAIN();
