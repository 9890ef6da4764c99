// The AVX2 and AVX-512 matrix-product kernels: row kernels and packed panels bit for bit against
// the ascending fused chain of every element, the CTC top-1 triples against a plain read-out.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "avx_kernels.h"
#include "isa_tables_test_support.h"
#include "reference.h"

namespace zizir::detail::kernels {
namespace {

using testing::RandomVector;

float Chain(float start, const float* a, const float* B, int n, int N, int K) {
    float s = start;
    for (int k = 0; k < K; ++k)
        s = std::fma(a[k], B[static_cast<std::size_t>(k) * N + n], s);
    return s;
}

// 32-column panels of a K x N matrix, zero beyond N.
std::vector<float> Panels(const std::vector<float>& B, int K, int N) {
    const int P = (N + 31) / 32;
    std::vector<float> out(static_cast<std::size_t>(P) * K * 32, 0.0f);
    for (int p = 0; p < P; ++p)
        for (int k = 0; k < K; ++k)
            for (int j = 0; j < 32 && 32 * p + j < N; ++j)
                out[(static_cast<std::size_t>(p) * K + k) * 32 + j] =
                    B[static_cast<std::size_t>(k) * N + 32 * p + j];
    return out;
}

class AvxGemm : public testing::PerIsaTable {};

struct Shape {
    int M, N, K;
};
// Columns around blocks of 8, 16, 32 and 64; row counts around pairs and six-row tiles; depths
// around the blocks of 128 in which the row kernels walk k. The last ones take the packed
// kernel: slivers of 6 and 14 rows with a short last one, panels with 1 to 31 columns left,
// several blocks of 256 in k and of 512 columns.
constexpr Shape kShapes[] = {{7, 70, 300}, {4, 33, 128},   {13, 96, 129}, {1, 1, 1},
                             {3, 7, 5},    {13, 48, 9},    {13, 40, 3},   {7, 70, 0},
                             {5, 129, 17}, {2, 16, 33},    {12, 64, 4},   {9, 192, 2},
                             {6, 200, 7},  {31, 600, 520}, {17, 47, 16},  {16, 20, 300},
                             {30, 1, 40},  {40, 1100, 24}, {11, 16, 257}};

TEST_P(AvxGemm, RowKernelsAreTheFusedChainForTheirRowsOnly) {
    for (const Shape& s : kShapes) {
        const auto A = RandomVector(static_cast<std::size_t>(s.M) * s.K, 1);
        const auto B = RandomVector(static_cast<std::size_t>(s.K) * s.N, 2);
        const auto bias = RandomVector(s.N, 3);
        const auto C0 = RandomVector(static_cast<std::size_t>(s.M) * s.N, 4);
        // A range that leaves the first row (and the last, when there are three or more) alone.
        const int r0 = s.M > 1 ? 1 : 0;
        const int r1 = s.M > 2 ? s.M - 1 : s.M;
        for (const float* b : {bias.data(), static_cast<const float*>(nullptr)}) {
            std::vector<float> C = C0, Cacc = C0;
            k().gemm_rows(C.data(), A.data(), B.data(), b, r0, r1, s.N, s.K);
            k().gemm_accumulate_rows(Cacc.data(), A.data(), B.data(), r0, r1, s.N, s.K);
            for (int m = 0; m < s.M; ++m) {
                for (int n = 0; n < s.N; ++n) {
                    const std::size_t i = static_cast<std::size_t>(m) * s.N + n;
                    const bool inside = m >= r0 && m < r1;
                    const float* a = A.data() + static_cast<std::size_t>(m) * s.K;
                    const float want =
                        inside ? Chain(b ? b[n] : 0.0f, a, B.data(), n, s.N, s.K) : C0[i];
                    const float want_acc = inside ? Chain(C0[i], a, B.data(), n, s.N, s.K) : C0[i];
                    ASSERT_EQ(C[i], want)
                        << s.M << "x" << s.N << "x" << s.K << " " << m << "," << n;
                    ASSERT_EQ(Cacc[i], want_acc) << s.M << "x" << s.N << "x" << s.K << " acc";
                }
            }
        }
    }
}

TEST_P(AvxGemm, PackedPlainModeWritesTheLogits) {
    for (const Shape& s : kShapes) {
        if (s.K < 1) continue;
        const auto A = RandomVector(static_cast<std::size_t>(s.M) * s.K, 5);
        const auto B = RandomVector(static_cast<std::size_t>(s.K) * s.N, 6);
        const auto bias = RandomVector(s.N, 7);
        const auto Bp = Panels(B, s.K, s.N);
        std::vector<float> C(static_cast<std::size_t>(s.M) * s.N + 3, -5.0f);
        k().gemm_packed32(C.data(), A.data(), Bp.data(), bias.data(), s.M, s.N, s.K, nullptr,
                          nullptr, nullptr);
        for (int m = 0; m < s.M; ++m)
            for (int n = 0; n < s.N; ++n)
                ASSERT_EQ(C[static_cast<std::size_t>(m) * s.N + n],
                          Chain(bias[n], A.data() + static_cast<std::size_t>(m) * s.K, B.data(), n,
                                s.N, s.K));
        for (std::size_t i = static_cast<std::size_t>(s.M) * s.N; i < C.size(); ++i)
            EXPECT_EQ(C[i], -5.0f);
    }
}

TEST_P(AvxGemm, PackedTop1MatchesAPlainReadOut) {
    struct Case {
        int M, N, K;
        int duplicate_from, duplicate_to;  // column copied onto a later one (-1: none)
    };
    const Case cases[] = {
        {1, 1, 3, -1, -1},  {5, 37, 8, -1, -1},     {8, 64, 16, 3, 40}, {13, 100, 5, 10, 12},
        {7, 33, 70, 0, 32}, {17, 250, 9, 200, 249}, {3, 16, 1, -1, -1},
    };
    for (const Case& c : cases) {
        const auto A = RandomVector(static_cast<std::size_t>(c.M) * c.K, 8, -2.0f, 2.0f);
        auto B = RandomVector(static_cast<std::size_t>(c.K) * c.N, 9, -2.0f, 2.0f);
        auto bias = RandomVector(c.N, 10);
        if (c.duplicate_from >= 0) {
            // Make the copied column the best everywhere, twice: the lower index must win.
            for (int k = 0; k < c.K; ++k) {
                B[static_cast<std::size_t>(k) * c.N + c.duplicate_from] = 0.0f;
                B[static_cast<std::size_t>(k) * c.N + c.duplicate_to] = 0.0f;
            }
            bias[c.duplicate_from] = bias[c.duplicate_to] = 1000.0f;
        }
        const auto Bp = Panels(B, c.K, c.N);
        std::vector<int> labels(c.M, -1);
        std::vector<float> maxes(c.M), sums(c.M);
        std::vector<float> C(4, 123.0f);
        k().gemm_packed32(C.data(), A.data(), Bp.data(), bias.data(), c.M, c.N, c.K, labels.data(),
                          maxes.data(), sums.data());
        EXPECT_EQ(C, std::vector<float>(4, 123.0f)) << "top-1 mode writes no logits";
        for (int m = 0; m < c.M; ++m) {
            std::vector<float> row(c.N);
            int best = 0;
            for (int n = 0; n < c.N; ++n) {
                row[n] = Chain(bias[n], A.data() + static_cast<std::size_t>(m) * c.K, B.data(), n,
                               c.N, c.K);
                if (row[n] > row[best]) best = n;
            }
            double sum = 0;
            for (int n = 0; n < c.N; ++n)
                sum += std::exp(static_cast<double>(row[n]) - row[best]);
            const std::string what =
                std::to_string(c.M) + "x" + std::to_string(c.N) + " row " + std::to_string(m);
            ASSERT_EQ(labels[m], best) << what;
            if (c.duplicate_from >= 0) {
                ASSERT_EQ(labels[m], c.duplicate_from) << what;
            }
            ASSERT_EQ(maxes[m], row[best]) << what;
            ASSERT_NEAR(sums[m], sum, 1e-4 * sum) << what;
            if (c.N == 1) {
                ASSERT_EQ(sums[m], 1.0f);
            }
        }
    }
}

TEST_P(AvxGemm, PackedSliceLabelsAreRelativeAndEmptyCallsWriteNothing) {
    const int M = 9, N = 100, K = 6;
    const auto A = RandomVector(static_cast<std::size_t>(M) * K, 11);
    const auto B = RandomVector(static_cast<std::size_t>(K) * N, 12);
    const auto bias = RandomVector(N, 13);
    const auto Bp = Panels(B, K, N);
    std::vector<int> full_l(M), slice_l(M);
    std::vector<float> full_m(M), full_s(M), slice_m(M), slice_s(M);
    // Columns 64..99 as a slice of their own.
    k().gemm_packed32(nullptr, A.data(), Bp.data() + 2 * K * 32, bias.data() + 64, M, 36, K,
                      slice_l.data(), slice_m.data(), slice_s.data());
    for (int m = 0; m < M; ++m) {
        int best = 64;
        float bv = -1e30f;
        for (int n = 64; n < N; ++n) {
            const float v = Chain(bias[n], A.data() + m * K, B.data(), n, N, K);
            if (v > bv) {
                bv = v;
                best = n;
            }
        }
        EXPECT_EQ(slice_l[m], best - 64);
        EXPECT_EQ(slice_m[m], bv);
    }
    struct Bad {
        int M, N, K;
        bool null_a, null_b;
    };
    const Bad bad[] = {{0, N, K, false, false},
                       {M, 0, K, false, false},
                       {M, N, 0, false, false},
                       {M, N, K, true, false},
                       {M, N, K, false, true}};
    for (const Bad& b : bad) {
        std::vector<int> l(M, 77);
        std::vector<float> mx(M, 7.0f), sm(M, 7.0f), C(static_cast<std::size_t>(M) * N, 7.0f);
        k().gemm_packed32(C.data(), b.null_a ? nullptr : A.data(), b.null_b ? nullptr : Bp.data(),
                          bias.data(), b.M, b.N, b.K, l.data(), mx.data(), sm.data());
        k().gemm_packed32(C.data(), b.null_a ? nullptr : A.data(), b.null_b ? nullptr : Bp.data(),
                          bias.data(), b.M, b.N, b.K, nullptr, nullptr, nullptr);
        EXPECT_EQ(l, std::vector<int>(M, 77));
        EXPECT_EQ(mx, std::vector<float>(M, 7.0f));
        EXPECT_EQ(C, std::vector<float>(static_cast<std::size_t>(M) * N, 7.0f));
    }
}

ZZ_PER_ISA_TABLE(AvxGemm);

// The column-window tile of the vocabulary-blocked CTC read-out: eight-row tiles and single
// rows, 16-column blocks and single columns, all the same ascending fused chain, and nothing
// written outside the M x Nc tile or for a refused call.
TEST(Avx512GemmPanelLdb, WindowOfAWiderMatrixIsTheFusedChain) {
    if (!testing::HostRunsAvx512()) GTEST_SKIP() << "AVX-512 not available here";
    struct Case {
        int M, Nc, K, ldb, first;
        bool bias;
    };
    const Case cases[] = {{12, 20, 9, 37, 5, true},        {1, 1, 1, 1, 0, true},
                          {8, 16, 64, 16, 0, false},       {9, 33, 70, 100, 40, true},
                          {17, 256, 65, 3000, 2700, true}, {3, 15, 2, 15, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "M " << c.M << " Nc " << c.Nc << " K " << c.K << " ldb " << c.ldb);
        const auto A = RandomVector(static_cast<std::size_t>(c.M) * c.K, 61);
        const auto Bwide = RandomVector(static_cast<std::size_t>(c.K) * c.ldb, 62);
        const auto bias = RandomVector(c.ldb, 63);
        const float* b = c.bias ? bias.data() + c.first : nullptr;
        std::vector<float> C(static_cast<std::size_t>(c.M) * c.Nc + 3, -9.0f);
        Avx512GemmPanelLdb(C.data(), A.data(), Bwide.data() + c.first, b, c.M, c.Nc, c.K, c.ldb);
        for (int m = 0; m < c.M; ++m)
            for (int n = 0; n < c.Nc; ++n) {
                float want = b != nullptr ? b[n] : 0.0f;
                for (int k = 0; k < c.K; ++k)
                    want = std::fma(A[static_cast<std::size_t>(m) * c.K + k],
                                    Bwide[static_cast<std::size_t>(k) * c.ldb + c.first + n], want);
                ASSERT_EQ(C[static_cast<std::size_t>(m) * c.Nc + n], want) << m << ", " << n;
            }
        for (std::size_t i = static_cast<std::size_t>(c.M) * c.Nc; i < C.size(); ++i)
            ASSERT_EQ(C[i], -9.0f);
    }
    const auto A = RandomVector(64, 64), B = RandomVector(64, 65);
    std::vector<float> C(64, -9.0f);
    Avx512GemmPanelLdb(C.data(), A.data(), B.data(), nullptr, 2, 8, 4, 7);  // ldb < Nc
    Avx512GemmPanelLdb(C.data(), nullptr, B.data(), nullptr, 2, 8, 4, 8);   // no A
    Avx512GemmPanelLdb(C.data(), A.data(), nullptr, nullptr, 2, 8, 4, 8);   // no B
    Avx512GemmPanelLdb(nullptr, A.data(), B.data(), nullptr, 2, 8, 4, 8);   // no C
    Avx512GemmPanelLdb(C.data(), A.data(), B.data(), nullptr, 0, 8, 4, 8);  // no rows
    Avx512GemmPanelLdb(C.data(), A.data(), B.data(), nullptr, 2, 0, 4, 8);  // no columns
    Avx512GemmPanelLdb(C.data(), A.data(), B.data(), nullptr, 2, 8, 0, 8);  // no depth
    EXPECT_EQ(C, std::vector<float>(64, -9.0f));
}

}  // namespace
}  // namespace zizir::detail::kernels
