// The kernel pools driven from several threads at once: parallel loops (nested ones too) and
// pooled kernels started together, with per-thread caps changing. Under ./dev tsan this is a
// race check; everywhere it checks that each caller gets exactly its own work done.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zizir/kernels/kernels.h"

namespace zizir::detail::kernels {
namespace {

TEST(PoolConcurrency, LoopsFromSeveralThreadsEachCoverTheirRangeOnce) {
    constexpr int kCallers = 6, kRounds = 20, kN = 997;
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
        callers.emplace_back([&, t] {
            SetInnerParallelismCap(t % 3);  // 0 (no cap), 1 and 2
            for (int round = 0; round < kRounds; ++round) {
                std::vector<std::atomic<int>> hits(kN);
                ParallelForRange(kN, [&](int b, int e) {
                    for (int i = b; i < e; ++i)
                        hits[static_cast<size_t>(i)].fetch_add(1, std::memory_order_relaxed);
                    // Nested work runs on the worker that asked for it.
                    if (round % 4 == 0) {
                        std::atomic<int> inner{0};
                        ParallelForRange(16, [&](int b2, int e2) { inner += e2 - b2; });
                        if (inner.load() != 16) ++failures;
                    }
                });
                for (const auto& h : hits)
                    if (h.load() != 1) ++failures;
            }
            SetInnerParallelismCap(0);
        });
    }
    for (auto& c : callers)
        c.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(PoolConcurrency, PooledKernelsStartedTogetherGiveTheSerialResults) {
    constexpr int M = 96, N = 80, K = 64;
    std::vector<float> a(M * K), b(K * N), bias(N);
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = static_cast<float>(i % 13) * 0.25f - 1.5f;
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<float>(i % 7) * 0.5f - 1.0f;
    for (size_t i = 0; i < bias.size(); ++i)
        bias[i] = static_cast<float>(i) * 0.125f;
    std::vector<float> gemm_ref(M * N);
    Gemm(gemm_ref.data(), a.data(), b.data(), bias.data(), M, N, K);
    constexpr std::uint64_t kRows = 64, kClasses = 40;
    std::vector<float> logits(kRows * kClasses);
    for (size_t i = 0; i < logits.size(); ++i)
        logits[i] = static_cast<float>((i * 37) % 101) * 0.05f;
    std::vector<std::int32_t> labels_ref(kRows);
    std::vector<float> probs_ref(kRows);
    CtcTop1(labels_ref.data(), probs_ref.data(), logits.data(), kRows, 16, kClasses);
    std::vector<float> act(1 << 16);
    for (size_t i = 0; i < act.size(); ++i)
        act[i] = static_cast<float>(static_cast<int>(i % 401) - 200) * 0.02f;
    std::vector<float> swish_ref(act.size());
    Swish(swish_ref.data(), act.data(), act.size());

    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 6; ++t) {
        callers.emplace_back([&] {
            for (int round = 0; round < 10; ++round) {
                std::vector<float> c(M * N);
                Gemm(c.data(), a.data(), b.data(), bias.data(), M, N, K);
                if (std::memcmp(c.data(), gemm_ref.data(), c.size() * 4) != 0) ++failures;
                std::vector<std::int32_t> labels(kRows);
                std::vector<float> probs(kRows);
                CtcTop1(labels.data(), probs.data(), logits.data(), kRows, 16, kClasses);
                if (labels != labels_ref || probs != probs_ref) ++failures;
                std::vector<float> s(act.size());
                Swish(s.data(), act.data(), act.size());
                if (std::memcmp(s.data(), swish_ref.data(), s.size() * 4) != 0) ++failures;
            }
        });
    }
    for (auto& c : callers)
        c.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace zizir::detail::kernels
