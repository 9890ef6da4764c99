#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform_blas.h"
#include "reference.h"
#include "zizir/kernels/kernels.h"

namespace zizir::detail::kernels {
namespace {

using testing::RandomVector;

// The GEMM's exact order: start value, then the K products added in order of k, each product
// rounded on its own on the portable path and fused into the sum on the vector paths.
std::vector<float> OrderedGemm(const float* A, const float* B, const float* bias, int M, int N,
                               int K) {
    const bool fused = std::string(QueryIsa().name) != "scalar";
    std::vector<float> C(static_cast<std::size_t>(M) * N);
    for (int i = 0; i < M; ++i) {
        for (int n = 0; n < N; ++n) {
            float d = bias ? bias[n] : 0.0f;
            for (int k = 0; k < K; ++k) {
                const float a = A[static_cast<std::size_t>(i) * K + k];
                const float b = B[static_cast<std::size_t>(k) * N + n];
                // The vector row kernels fuse each product into the sum.
                if (fused) {
                    d = std::fma(a, b, d);
                } else {
                    const float p = a * b;
                    d = d + p;
                }
            }
            C[static_cast<std::size_t>(i) * N + n] = d;
        }
    }
    return C;
}

TEST(GemmTest, MatchesReferenceBitForBitOverShapes) {
    struct Case {
        int M, N, K;
        bool bias;
    };
    // Includes column tails (N mod 8), K = 0, and shapes large enough to be split over rows.
    const Case cases[] = {{1, 1, 1, true},       {3, 7, 5, false},    {5, 9, 17, true},
                          {2, 8, 0, true},       {4, 3, 0, false},    {64, 250, 70, true},
                          {33, 1000, 33, false}, {128, 129, 96, true}};
    const std::uint64_t blas_before = platform::SgemmCallCount();
    for (const Case& c : cases) {
        const auto A = RandomVector(static_cast<std::size_t>(c.M) * c.K + 1, 61);
        const auto B = RandomVector(static_cast<std::size_t>(c.K) * c.N + 1, 62);
        const auto bias = RandomVector(static_cast<std::size_t>(c.N), 63);
        const float* b = c.bias ? bias.data() : nullptr;
        std::vector<float> C(static_cast<std::size_t>(c.M) * c.N, -5.0f);
        Gemm(C.data(), A.data(), B.data(), b, c.M, c.N, c.K);
        EXPECT_EQ(C, OrderedGemm(A.data(), B.data(), b, c.M, c.N, c.K)) << c.M << "x" << c.N;
        const auto ref = testing::RefGemm(A.data(), B.data(), b, c.M, c.N, c.K);
        for (std::size_t i = 0; i < C.size(); ++i)
            ASSERT_NEAR(C[i], ref[i], 1e-4);
    }
    EXPECT_EQ(platform::SgemmCallCount(), blas_before) << "Gemm has no BLAS path";
}

TEST(GemmTest, SameResultOnOneThreadAndOnThePool) {
    const int M = 200, N = 300, K = 64;
    const auto A = RandomVector(M * K, 64);
    const auto B = RandomVector(K * N, 65);
    std::vector<float> pooled(M * N), single(M * N);
    Gemm(pooled.data(), A.data(), B.data(), nullptr, M, N, K);
    SetInnerParallelismCap(1);
    Gemm(single.data(), A.data(), B.data(), nullptr, M, N, K);
    SetInnerParallelismCap(0);
    EXPECT_EQ(pooled, single);
}

TEST(GemmTest, EmptyShapesWriteNothing) {
    std::vector<float> C(6, 3.0f);
    const std::vector<float> A(6, 1.0f), B(6, 1.0f);
    Gemm(C.data(), A.data(), B.data(), nullptr, 0, 3, 2);
    Gemm(C.data(), A.data(), B.data(), nullptr, 2, 0, 2);
    GemmAccumulate(C.data(), A.data(), B.data(), 2, 3, 0);
    GemmAccumulate(C.data(), A.data(), B.data(), 0, 3, 2);
    EXPECT_EQ(C, std::vector<float>(6, 3.0f));
}

TEST(GemmTest, AccumulateAddsAndUsesBlasFromItsThreshold) {
    struct Case {
        int M, N, K;
    };
    // 4095 and 4096 multiply-adds straddle the BLAS threshold; the last is split on the pool
    // when BLAS is off.
    const Case cases[] = {{5, 9, 91}, {8, 16, 32}, {3, 5, 7}, {256, 256, 160}};
    for (const Case& c : cases) {
        const std::int64_t work = std::int64_t(c.M) * c.N * c.K;
        const auto A = RandomVector(static_cast<std::size_t>(c.M) * c.K, 66);
        const auto B = RandomVector(static_cast<std::size_t>(c.K) * c.N, 67);
        auto C = RandomVector(static_cast<std::size_t>(c.M) * c.N, 68);
        const auto C0 = C;
        const std::uint64_t before = platform::SgemmCallCount();
        GemmAccumulate(C.data(), A.data(), B.data(), c.M, c.N, c.K);
        const bool blas = std::getenv("ZUZAR_DISABLE_ACCELERATE") == nullptr && work >= 4096;
        EXPECT_EQ(platform::SgemmCallCount() - before, blas ? 1u : 0u) << work;
        const auto prod = testing::RefGemm(A.data(), B.data(), nullptr, c.M, c.N, c.K);
        for (std::size_t i = 0; i < C.size(); ++i)
            ASSERT_NEAR(C[i], C0[i] + prod[i], 1e-4);
    }
}

// ---------------------------------------------------------------------------------------------
// CTC
// ---------------------------------------------------------------------------------------------

// Compares a kernel's CTC output with the double-precision reference. A label may differ only
// where the two scores are equal within rounding; the rest of that sequence is then skipped.
void ExpectCtcMatches(const std::vector<double>& scores, int sequences, int steps, int classes,
                      const std::vector<std::int32_t>& labels, const std::vector<float>& probs,
                      double prob_tolerance) {
    for (int s = 0; s < sequences; ++s) {
        int previous = -1;
        for (int t = 0; t < steps; ++t) {
            const std::size_t r = static_cast<std::size_t>(s) * steps + t;
            const double* row = scores.data() + r * classes;
            int best = 0;
            for (int c = 1; c < classes; ++c) {
                if (row[c] > row[best]) best = c;
            }
            if (labels[r] != best) {
                ASSERT_GE(labels[r], 0);
                ASSERT_LT(labels[r], classes);
                ASSERT_NEAR(row[labels[r]], row[best], 1e-4) << "row " << r;
                break;
            }
            double p = 0.0;
            if (best != 0 && best != previous) {
                double sum = 0.0;
                for (int c = 0; c < classes; ++c)
                    sum += std::exp(row[c] - row[best]);
                p = 1.0 / sum;
            }
            ASSERT_NEAR(probs[r], p, prob_tolerance * (p + 1e-6)) << "row " << r;
            previous = best;
        }
    }
}

std::vector<double> ToDouble(const std::vector<float>& v) {
    return {v.begin(), v.end()};
}

TEST(CtcTest, TopOneMatchesReferenceAndScalarForm) {
    struct Case {
        int sequences, steps, classes;
    };
    // 2 x 40 x 1000 is split over the pool; the others stay on the calling thread.
    const Case cases[] = {{1, 1, 2}, {2, 40, 97}, {2, 40, 1000}, {3, 5, 6}, {5, 7, 33}};
    for (const Case& c : cases) {
        const std::size_t rows = static_cast<std::size_t>(c.sequences) * c.steps;
        auto scores = RandomVector(rows * c.classes, 71, -3.0f, 3.0f);
        // Force blanks, repeats and a blank between repeats in the first sequence.
        for (int t = 0; t < c.steps; ++t) {
            float* row = scores.data() + static_cast<std::size_t>(t) * c.classes;
            const int pick = (t % 4 == 2) ? 0 : 1 % c.classes;
            row[pick] = 10.0f;
        }
        std::vector<std::int32_t> labels(rows, -1), labels_scalar(rows, -1);
        std::vector<float> probs(rows, -1.0f), probs_scalar(rows, -1.0f);
        CtcTop1(labels.data(), probs.data(), scores.data(), rows, c.steps, c.classes);
        CtcTop1Scalar(labels_scalar.data(), probs_scalar.data(), scores.data(), rows, c.steps,
                      c.classes);
        EXPECT_EQ(labels, labels_scalar);
        EXPECT_EQ(probs, probs_scalar);
        ExpectCtcMatches(ToDouble(scores), c.sequences, c.steps, c.classes, labels, probs, 1e-5);
    }
}

TEST(CtcTest, RuleEdgeCases) {
    // Labels 5, 5, 0, 5 within a sequence: emit, repeat, blank, emit again.
    const int classes = 6;
    std::vector<float> scores(4 * classes, 0.0f);
    const int picks[4] = {5, 5, 0, 5};
    for (int t = 0; t < 4; ++t)
        scores[t * classes + picks[t]] = 4.0f;
    std::vector<std::int32_t> labels(4);
    std::vector<float> probs(4);
    CtcTop1(labels.data(), probs.data(), scores.data(), 4, 4, classes);
    EXPECT_EQ(labels, (std::vector<std::int32_t>{5, 5, 0, 5}));
    EXPECT_GT(probs[0], 0.0f);
    EXPECT_EQ(probs[1], 0.0f);
    EXPECT_EQ(probs[2], 0.0f);
    EXPECT_EQ(probs[3], probs[0]);

    // Ties go to the lower class; an all-equal row is blank.
    std::vector<float> tie(8, 1.0f);
    tie[3] = tie[7] = 2.0f;
    std::int32_t label = -1;
    float prob = -1.0f;
    CtcTop1(&label, &prob, tie.data(), 1, 1, 8);
    EXPECT_EQ(label, 3);
    std::vector<float> flat(8, 1.0f);
    CtcTop1(&label, &prob, flat.data(), 1, 1, 8);
    EXPECT_EQ(label, 0);
    EXPECT_EQ(prob, 0.0f);

    // A new sequence starts fresh even with the label of the previous sequence's last step.
    std::vector<float> two(2 * classes, 0.0f);
    two[0 * classes + 2] = 9.0f;
    two[1 * classes + 2] = 9.0f;
    std::vector<std::int32_t> l2(2);
    std::vector<float> p2(2);
    CtcTop1(l2.data(), p2.data(), two.data(), 2, 1, classes);
    EXPECT_GT(p2[1], 0.0f);

    // 10 rows of 4 steps: rows 8 and 9 keep their contents; one class: blanks.
    std::vector<float> ten(10 * classes, 0.5f);
    std::vector<std::int32_t> l10(10, -9);
    std::vector<float> p10(10, -9.0f);
    CtcTop1(l10.data(), p10.data(), ten.data(), 10, 4, classes);
    EXPECT_EQ(l10[8], -9);
    EXPECT_EQ(p10[9], -9.0f);
    EXPECT_EQ(l10[7], 0);
    std::vector<float> single(3, 7.0f);
    std::vector<std::int32_t> l1(3, -9);
    std::vector<float> p1(3, -9.0f);
    CtcTop1Scalar(l1.data(), p1.data(), single.data(), 3, 3, 1);
    EXPECT_EQ(l1, std::vector<std::int32_t>(3, 0));
    EXPECT_EQ(p1, std::vector<float>(3, 0.0f));
    // Invalid arguments write nothing.
    CtcTop1(l1.data(), p1.data(), single.data(), 3, 0, 1);
    CtcTop1(l1.data(), nullptr, single.data(), 3, 1, 1);
    CtcTop1(l10.data(), p10.data(), ten.data(), 3, 4, classes);  // fewer rows than steps
    EXPECT_EQ(l10[0], 0);
}

// Double-precision scores of a * w + bias.
std::vector<double> FusedScores(const std::vector<float>& a, const std::vector<float>& w,
                                const float* bias, int rows, int depth, int vocab) {
    std::vector<double> s(static_cast<std::size_t>(rows) * vocab);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < vocab; ++c) {
            double d = bias ? bias[c] : 0.0;
            for (int k = 0; k < depth; ++k) {
                d += double(a[static_cast<std::size_t>(r) * depth + k])
                     * w[static_cast<std::size_t>(k) * vocab + c];
            }
            s[static_cast<std::size_t>(r) * vocab + c] = d;
        }
    }
    return s;
}

TEST(CtcTest, FusedGemmMatchesReferenceOnEveryPath) {
    struct Case {
        int sequences, steps, depth, vocab;
        bool bias;
    };
    const Case cases[] = {
        {2, 3, 8, 50, true},       // under 4096 multiply-adds: portable tiles
        {4, 20, 64, 300, false},   // BLAS blocks, or tiles over the pool
        {1, 16, 64, 4096, true},   // BLAS blocks, or the vocabulary split
        {2, 16, 64, 2047, false},  // just below the packed threshold
        {2, 16, 64, 2048, true},   // at the packed threshold
        {1, 5, 16, 1025, true},    // a one-column last block
        {3, 4, 16, 1, true},       // one class
        {1, 33, 400, 1100, true},  // 32-row tiles
    };
    for (const char* tile_rows : {static_cast<const char*>(nullptr), "1", "16", "3"}) {
        if (tile_rows) {
            setenv("ZUZAR_FUSED_TERMINAL_CTC_TILE_ROWS", tile_rows, 1);
        } else {
            unsetenv("ZUZAR_FUSED_TERMINAL_CTC_TILE_ROWS");
        }
        for (const Case& c : cases) {
            const int rows = c.sequences * c.steps;
            const auto a = RandomVector(static_cast<std::size_t>(rows) * c.depth, 81);
            auto w = RandomVector(static_cast<std::size_t>(c.depth) * c.vocab, 82);
            const auto bias = RandomVector(static_cast<std::size_t>(c.vocab), 83);
            const float* b = c.bias ? bias.data() : nullptr;
            std::vector<std::int32_t> labels(rows, -1);
            std::vector<float> probs(rows, -1.0f);
            GemmCtcTop1(labels.data(), probs.data(), a.data(), w.data(), b, rows, c.depth, c.vocab,
                        c.steps);
            ExpectCtcMatches(FusedScores(a, w, b, rows, c.depth, c.vocab), c.sequences, c.steps,
                             c.vocab, labels, probs, 2e-4);
        }
    }
    unsetenv("ZUZAR_FUSED_TERMINAL_CTC_TILE_ROWS");
}

TEST(CtcTest, FusedGemmRepeatAcrossStepsAndGuards) {
    // Every step has the same dominant class: only the first step of each sequence emits.
    const int steps = 12, depth = 4, vocab = 9, rows = 2 * steps;
    std::vector<float> a(static_cast<std::size_t>(rows) * depth, 1.0f);
    std::vector<float> w(static_cast<std::size_t>(depth) * vocab, 0.0f);
    for (int k = 0; k < depth; ++k)
        w[static_cast<std::size_t>(k) * vocab + 4] = 1.0f;
    std::vector<std::int32_t> labels(rows, -1);
    std::vector<float> probs(rows, -1.0f);
    GemmCtcTop1(labels.data(), probs.data(), a.data(), w.data(), nullptr, rows, depth, vocab,
                steps);
    for (int r = 0; r < rows; ++r) {
        EXPECT_EQ(labels[r], 4);
        if (r % steps == 0) {
            EXPECT_NEAR(probs[r], 1.0 / (1.0 + 8.0 * std::exp(-4.0)), 1e-6);
        } else {
            EXPECT_EQ(probs[r], 0.0f);
        }
    }
    std::vector<std::int32_t> untouched(rows, -1);
    GemmCtcTop1(untouched.data(), probs.data(), a.data(), w.data(), nullptr, rows - 1, depth, vocab,
                steps);
    GemmCtcTop1(untouched.data(), probs.data(), a.data(), nullptr, nullptr, rows, depth, vocab,
                steps);
    GemmCtcTop1(untouched.data(), probs.data(), a.data(), w.data(), nullptr, rows, 0, vocab, steps);
    EXPECT_EQ(untouched, std::vector<std::int32_t>(rows, -1));
}

TEST(CtcTest, FusedGemmSeesWeightsRewrittenInPlace) {
    // The block-pack cache keys on address and shape plus three probe values; rewriting the
    // first weight (a probe position) must not serve the stale packing.
    const int steps = 8, depth = 8, vocab = 1500;
    auto a = RandomVector(steps * depth, 91, 0.0f, 1.0f);
    std::vector<float> w(static_cast<std::size_t>(depth) * vocab, 0.0f);
    w[0 * vocab + 700] = 5.0f;
    std::vector<std::int32_t> labels(steps);
    std::vector<float> probs(steps);
    for (int r = 0; r < steps; ++r)
        a[static_cast<std::size_t>(r) * depth] = 1.0f;
    GemmCtcTop1(labels.data(), probs.data(), a.data(), w.data(), nullptr, steps, depth, vocab,
                steps);
    EXPECT_EQ(labels[0], 700);
    w[0] = 9.0f;  // flat position 0: class 0 of depth row 0 now wins
    GemmCtcTop1(labels.data(), probs.data(), a.data(), w.data(), nullptr, steps, depth, vocab,
                steps);
    EXPECT_EQ(labels[0], 0);
}

TEST(CtcTest, FusedGemmBlockBoundaries) {
    // With zero inputs the scores are the bias itself on every path, so the winners are exact.
    struct Case {
        int vocab;
        std::vector<int> peaks;
        int expected;
    };
    const Case cases[] = {
        {1025, {1024}, 1024},      // the one-column last block
        {2100, {5, 2048 + 7}, 5},  // equal maxima in blocks 0 and 2: the lower class
        {2100, {1023}, 1023},      // the last column of a block
        {3000, {9, 5}, 5},         // equal maxima inside one block
        {4096, {4095}, 4095},      // the last column of the last split
    };
    const int steps = 4, depth = 2;
    for (const Case& c : cases) {
        const std::vector<float> a(steps * depth, 0.0f);
        const std::vector<float> w(static_cast<std::size_t>(depth) * c.vocab, 0.25f);
        std::vector<float> bias(c.vocab, 0.0f);
        for (int p : c.peaks)
            bias[p] = 3.0f;
        std::vector<std::int32_t> labels(steps, -1);
        std::vector<float> probs(steps, -1.0f);
        GemmCtcTop1(labels.data(), probs.data(), a.data(), w.data(), bias.data(), steps, depth,
                    c.vocab, steps);
        double sum = 0;
        for (float b : bias)
            sum += std::exp(double(b) - 3.0);
        EXPECT_EQ(labels[0], c.expected) << c.vocab;
        EXPECT_NEAR(probs[0], 1.0 / sum, 1e-6) << c.vocab;
        EXPECT_EQ(labels[3], c.expected);
        EXPECT_EQ(probs[3], 0.0f) << "a repeated label does not emit";
    }
}

TEST(CtcTest, ConcurrentCallsWithAlternatingWeights) {
    // Two threads alternate between two weight matrices, so the single-entry caches are
    // replaced while the other thread still reads its packing.
    const int steps = 16, depth = 64, vocab = 4096;
    const auto a = RandomVector(steps * depth, 95);
    const auto w1 = RandomVector(static_cast<std::size_t>(depth) * vocab, 96);
    const auto w2 = RandomVector(static_cast<std::size_t>(depth) * vocab, 97);
    std::vector<std::int32_t> expected1(steps), expected2(steps);
    std::vector<float> p1(steps), p2(steps);
    GemmCtcTop1(expected1.data(), p1.data(), a.data(), w1.data(), nullptr, steps, depth, vocab,
                steps);
    GemmCtcTop1(expected2.data(), p2.data(), a.data(), w2.data(), nullptr, steps, depth, vocab,
                steps);
    std::atomic<int> mismatches{0};
    auto worker = [&](int parity) {
        std::vector<std::int32_t> labels(steps);
        std::vector<float> probs(steps);
        for (int i = 0; i < 12; ++i) {
            const bool first = (i + parity) % 2 == 0;
            GemmCtcTop1(labels.data(), probs.data(), a.data(), first ? w1.data() : w2.data(),
                        nullptr, steps, depth, vocab, steps);
            if (labels != (first ? expected1 : expected2)) mismatches.fetch_add(1);
        }
    };
    std::thread t1(worker, 0), t2(worker, 1);
    t1.join();
    t2.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(CtcTest, VocabularyBlockedPathInFreshProcess) {
    // The vocabulary-blocked path is switched on once per process, and only without the BLAS
    // path, so the fused-product cases run again in a child process with those switches.
    // With the packed panels off too, the blocks come from the column-window tile kernel on
    // AVX-512 hosts (the packed path would otherwise go first).
    if (std::getenv("ZZ_KERNELS_CHILD") != nullptr) GTEST_SKIP() << "already the child";
    for (const char* extra : {"", "ZUZAR_DISABLE_CTC_PACKED_B=1 "}) {
        const std::string command =
            std::string(
                "ZZ_KERNELS_CHILD=1 ZUZAR_DISABLE_ACCELERATE=1 ZUZAR_ENABLE_CTC_VOCAB_BLOCK=1 ")
            + extra + "/proc/self/exe --gtest_filter='CtcTest.FusedGemm*' > /dev/null 2>&1";
        // /proc/self/exe of the shell would be the shell; resolve this binary first.
        char self[4096] = {};
        const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
        ASSERT_GT(len, 0);
        std::string resolved = command;
        resolved.replace(resolved.find("/proc/self/exe"), 14, self);
        EXPECT_EQ(std::system(resolved.c_str()), 0) << extra;
    }
}

TEST(CtcCaches, PanelLayoutAndSharing) {
    const int depth = 3, vocab = 33;
    std::vector<float> w(depth * vocab);
    for (std::size_t i = 0; i < w.size(); ++i)
        w[i] = static_cast<float>(i + 1);
    auto packed = PackedCtcB32(w.data(), depth, vocab);
    ASSERT_EQ(packed->size(), 2u * depth * 32);
    for (int k = 0; k < depth; ++k) {
        for (int j = 0; j < 32; ++j)
            EXPECT_EQ((*packed)[k * 32 + j], w[k * vocab + j]);
        EXPECT_EQ((*packed)[(depth + k) * 32 + 0], w[k * vocab + 32]);
        for (int j = 1; j < 32; ++j)
            EXPECT_EQ((*packed)[(depth + k) * 32 + j], 0.0f);
    }
    // Same address, shape and contents: the same packing.
    EXPECT_EQ(PackedCtcB32(w.data(), depth, vocab).get(), packed.get());
    // Contents rewritten in place (or a new matrix in freed memory): a fresh packing.
    w[0] = -1.0f;
    auto rewritten = PackedCtcB32(w.data(), depth, vocab);
    EXPECT_NE(rewritten.get(), packed.get());
    EXPECT_EQ((*rewritten)[0], -1.0f);
    // Another shape at the same address repacks; the old data stays valid for its holder.
    auto repacked = PackedCtcB32(w.data(), 1, 64);
    EXPECT_NE(repacked.get(), packed.get());
    EXPECT_EQ((*repacked)[0], -1.0f);
    EXPECT_EQ((*packed)[0], 1.0f);

    std::vector<float> other(64 * 64, 2.0f);
    std::shared_ptr<const std::vector<float>> first, second;
    std::thread t1([&] { first = PackedCtcB32(other.data(), 64, 64); });
    std::thread t2([&] { second = PackedCtcB32(other.data(), 64, 64); });
    t1.join();
    t2.join();
    EXPECT_EQ(first.get(), second.get());
}

}  // namespace
}  // namespace zizir::detail::kernels
