// Matrix products and CTC top-1 against plain loops.
#include <algorithm>
#include <cstdlib>

#include "gpu_test_util.h"

namespace zizir::detail::testing {
namespace {

std::vector<float> GemmRef(const std::vector<float>& a, const std::vector<float>& b,
                           const std::vector<float>* bias, int rows, int depth, int cols, int lda) {
    std::vector<float> out(static_cast<std::size_t>(rows) * cols);
    for (int r = 0; r < rows; ++r)
        for (int n = 0; n < cols; ++n) {
            double s = bias != nullptr ? (*bias)[n] : 0.0;
            for (int k = 0; k < depth; ++k)
                s += static_cast<double>(lda == 0 ? a[r * depth + k] : a[k * lda + r])
                     * b[k * cols + n];
            out[static_cast<std::size_t>(r) * cols + n] = static_cast<float>(s);
        }
    return out;
}

class MatrixTest : public GpuTest {};

TEST_F(MatrixTest, GemmTiledPlainSwishTransposedAndWithoutBias) {
    struct Case {
        int rows, depth, cols, lda;
        bool bias, swish;
    };
    for (const Case c : {Case{8, 16, 128, 0, true, false}, Case{13, 37, 300, 0, true, false},
                         Case{5, 7, 127, 0, false, false}, Case{9, 20, 131, 0, true, true},
                         Case{6, 11, 9, 6, true, false}, Case{10, 33, 140, 12, false, false}}) {
        const std::size_t a_extent = c.lda == 0
                                         ? static_cast<std::size_t>(c.rows) * c.depth
                                         : static_cast<std::size_t>(c.rows)
                                               + static_cast<std::size_t>(c.lda) * (c.depth - 1);
        auto a = Random(a_extent, 200 + c.rows), b = Random(c.depth * c.cols, 201),
             bias = Random(c.cols, 202);
        auto sa = Put(a), sb = Put(b, true), sbias = Put(bias, true);
        auto out = Make(static_cast<std::size_t>(c.rows) * c.cols);
        ASSERT_TRUE(arena.Gemm(sa, sb, c.bias ? &sbias : nullptr, out, c.rows, c.depth, c.cols,
                               c.swish, c.lda));
        auto want = GemmRef(a, b, c.bias ? &bias : nullptr, c.rows, c.depth, c.cols, c.lda);
        if (c.swish)
            for (auto& v : want)
                v = v * (1.0f / (1.0f + std::exp(-v)));
        EXPECT_TRUE(Near(Get(out, want.size()), want, 5e-5f, 5e-5f))
            << c.rows << "x" << c.depth << "x" << c.cols << " lda " << c.lda;
        for (auto* s : {&sa, &sb, &sbias, &out})
            arena.Release(*s);
    }
    auto a = Put(Random(4, 1));
    auto o = Make(4);
    EXPECT_FALSE(arena.Gemm(a, a, nullptr, o, 2, 2, 2, false, -1)) << "negative lda";
}

TEST_F(MatrixTest, BatchedGemmRowElementAndTileVariants) {
    const std::size_t batches = 3;
    const int rows = 9, depth = 17, cols = 35;
    auto a = Random(batches * rows * depth, 210), b = Random(batches * depth * cols, 211);
    auto sa = Put(a), sb = Put(b), out = Make(batches * rows * cols);
    std::vector<float> want;
    for (std::size_t m = 0; m < batches; ++m) {
        std::vector<float> am(a.begin() + m * rows * depth, a.begin() + (m + 1) * rows * depth);
        std::vector<float> bm(b.begin() + m * depth * cols, b.begin() + (m + 1) * depth * cols);
        auto part = GemmRef(am, bm, nullptr, rows, depth, cols, 0);
        want.insert(want.end(), part.begin(), part.end());
    }
    struct Variant {
        const char* name;
        std::vector<const char*> env;
    };
    for (const Variant& v :
         {Variant{"row", {}}, Variant{"element", {"ZUZAR_DISABLE_VULKAN_BATCHED_GEMM_ROW"}},
          Variant{"tile", {"ZUZAR_ENABLE_VULKAN_BATCHED_GEMM_TILE"}}}) {
        for (const char* e : v.env)
            setenv(e, "", 1);
        ASSERT_TRUE(arena.BatchedGemm(sa, sb, out, batches, rows, depth, cols)) << v.name;
        EXPECT_TRUE(Near(Get(out, want.size()), want, 5e-5f, 5e-5f)) << v.name;
        for (const char* e : v.env)
            unsetenv(e);
    }
}

// Row-wise arg-max (lowest index on ties) and its softmax probability.
void Top1Ref(const std::vector<float>& logits, std::size_t rows, int classes,
             std::vector<int>& labels, std::vector<float>& probs) {
    labels.assign(rows, 0);
    probs.assign(rows, 0);
    for (std::size_t r = 0; r < rows; ++r) {
        const float* row = &logits[r * classes];
        int best = 0;
        for (int c = 1; c < classes; ++c)
            if (row[c] > row[best]) best = c;
        double s = 0;
        for (int c = 0; c < classes; ++c)
            s += std::exp(static_cast<double>(row[c] - row[best]));
        labels[r] = best;
        probs[r] = static_cast<float>(1.0 / s);
    }
}

TEST_F(MatrixTest, GemmCtcTop1FindsTheWinningClassAndItsProbability) {
    const int rows = 5, depth = 12, classes = 301;
    auto a = Random(rows * depth, 220), b = Random(depth * classes, 221),
         bias = Random(classes, 222);
    // Row 0 ties classes 5 and 300 (identical weight columns): the lower index wins.
    for (int k = 0; k < depth; ++k)
        b[k * classes + 300] = b[k * classes + 5] = 3.0f;
    bias[300] = bias[5];
    auto sa = Put(a), sb = Put(b), sbias = Put(bias);
    auto labels = Make(rows), scores = Make(rows);
    ASSERT_TRUE(arena.GemmCtcTop1(sa, sb, &sbias, labels, scores, rows, depth, classes));
    const auto logits = GemmRef(a, b, &bias, rows, depth, classes, 0);
    std::vector<int> want_labels;
    std::vector<float> want_probs;
    Top1Ref(logits, rows, classes, want_labels, want_probs);
    auto got_labels = Get(labels, rows), got_scores = Get(scores, rows);
    for (int r = 0; r < rows; ++r) {
        EXPECT_EQ(static_cast<int>(got_labels[r]), want_labels[r]) << r;
        EXPECT_NEAR(got_scores[r], want_probs[r], 1e-5f) << r;
    }
    // Equal logits: class 0 with probability 1 / classes.
    auto zeros = Put(std::vector<float>(depth * classes, 0.0f));
    ASSERT_TRUE(arena.GemmCtcTop1(sa, zeros, nullptr, labels, scores, rows, depth, classes));
    EXPECT_EQ(Get(labels, 1)[0], 0.0f);
    EXPECT_NEAR(Get(scores, 1)[0], 1.0f / classes, 1e-7f);
}

TEST_F(MatrixTest, CtcTop1CooperativeAndPlainFormsAgree) {
    const int batches = 3, steps = 7;
    for (int classes : {1, 6, 300, 700}) {
        const std::size_t rows = static_cast<std::size_t>(batches) * steps;
        auto logits = Random(rows * classes, 230 + classes, -5, 5);
        if (classes > 17) logits[17] = logits[5] = 9.0f;  // a tie in row 0
        auto sl = Put(logits);
        std::vector<int> want_labels;
        std::vector<float> want_probs;
        Top1Ref(logits, rows, classes, want_labels, want_probs);
        for (bool plain : {false, true}) {
            if (plain) setenv("ZUZAR_DISABLE_GPU_CTC_COOPERATIVE", "", 1);
            for (bool softmax : {false, true}) {
                std::vector<int> labels(rows);
                std::vector<float> scores(rows);
                ASSERT_TRUE(arena.CtcTop1(sl, labels.data(), scores.data(), batches, steps, classes,
                                          softmax));
                EXPECT_EQ(labels, want_labels) << classes << " plain " << plain;
                for (std::size_t r = 0; r < rows; ++r) {
                    const float want =
                        softmax ? want_probs[r] : logits[r * classes + want_labels[r]];
                    EXPECT_NEAR(scores[r], want, softmax ? 1e-5f : 0.0f) << r;
                }
            }
            unsetenv("ZUZAR_DISABLE_GPU_CTC_COOPERATIVE");
        }
        auto short_labels = Make(rows - 1), scores = Make(rows);
        EXPECT_FALSE(arena.CtcTop1Into(sl, short_labels, scores, batches, steps, classes, true));
        arena.Release(sl);
    }
}

}  // namespace
}  // namespace zizir::detail::testing
