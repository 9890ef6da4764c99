// Matrix-product bodies shared by the AVX2 and AVX-512 sources. Every output element is one
// chain: it starts at the bias (or 0, or the current C element when accumulating) and adds
// A[m][k] * B[k][n] for ascending k with one fused multiply-add each, so the tile that computes
// an element never changes its bits, and the AVX2 and AVX-512 kernels agree exactly.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "vector_math.h"

namespace zizir::detail::kernels {
namespace {

// The products of k in [k0, k1) are added for R rows by NB blocks of columns starting at
// column c. The first k block starts from the bias (or C when accumulating), later ones from
// the partial sums stored in C, which continues each element's chain unchanged.
template <class L, bool Accumulate, int R, int NB>
inline void GemmTile(float* C, const float* A, const float* B, const float* bias, int m, int c,
                     int N, int K, int k0, int k1) {
    using V = typename L::V;
    V acc[R][NB];
    for (int r = 0; r < R; ++r) {
        for (int b = 0; b < NB; ++b) {
            const int col = c + b * L::kWidth;
            if (Accumulate || k0 > 0) {
                acc[r][b] = L::Load(C + static_cast<long>(m + r) * N + col);
            } else {
                acc[r][b] = bias != nullptr ? L::Load(bias + col) : L::Zero();
            }
        }
    }
    const float* a = A + static_cast<long>(m) * K;
    for (int k = k0; k < k1; ++k) {
        V bv[NB];
        const float* brow = B + static_cast<long>(k) * N + c;
        for (int b = 0; b < NB; ++b)
            bv[b] = L::Load(brow + b * L::kWidth);
        for (int r = 0; r < R; ++r) {
            const V av = L::Set(a[static_cast<long>(r) * K + k]);
            for (int b = 0; b < NB; ++b)
                acc[r][b] = L::Fma(av, bv[b], acc[r][b]);
        }
    }
    for (int r = 0; r < R; ++r)
        for (int b = 0; b < NB; ++b)
            L::Store(C + static_cast<long>(m + r) * N + c + b * L::kWidth, acc[r][b]);
}

// Columns [c, N) of R rows one at a time, the same chain in scalar code.
template <bool Accumulate, int R>
inline void GemmColumns(float* C, const float* A, const float* B, const float* bias, int m, int c,
                        int N, int K, int k0, int k1) {
    for (int r = 0; r < R; ++r) {
        const float* a = A + static_cast<long>(m + r) * K;
        float* crow = C + static_cast<long>(m + r) * N;
        for (int n = c; n < N; ++n) {
            float s = (Accumulate || k0 > 0) ? crow[n] : (bias != nullptr ? bias[n] : 0.0f);
            for (int k = k0; k < k1; ++k)
                s = Fmaf(a[k], B[static_cast<long>(k) * N + n], s);
            crow[n] = s;
        }
    }
}

// R rows from m: wide blocks of four vectors, single vectors, then single columns.
template <class L, bool Accumulate, int R>
inline void GemmRowGroup(float* C, const float* A, const float* B, const float* bias, int m, int N,
                         int K, int k0, int k1) {
    constexpr int W = L::kWidth;
    int c = 0;
    for (; c + 4 * W <= N; c += 4 * W)
        GemmTile<L, Accumulate, R, 4>(C, A, B, bias, m, c, N, K, k0, k1);
    for (; c + W <= N; c += W)
        GemmTile<L, Accumulate, R, 1>(C, A, B, bias, m, c, N, K, k0, k1);
    GemmColumns<Accumulate, R>(C, A, B, bias, m, c, N, K, k0, k1);
}

// Rows [row_begin, row_end): row tiles of six with two vectors (accumulating, N a multiple of
// two vectors), then pairs, then a last single row.
template <class L, bool Accumulate>
void GemmRowsBody(float* C, const float* A, const float* B, const float* bias, int row_begin,
                  int row_end, int N, int K, bool pairs, bool six) {
    if (row_begin >= row_end || N <= 0) return;
    if (Accumulate && K <= 0) return;
    // Blocks of k keep the rows of B that every row of the range reads in cache; the split
    // only interrupts each element's chain by a store and a reload.
    constexpr int kKBlock = 128;
    for (int k0 = 0; k0 == 0 || k0 < K; k0 += kKBlock) {
        const int k1 = K < k0 + kKBlock ? K : k0 + kKBlock;
        int m = row_begin;
        if constexpr (Accumulate) {
            constexpr int W = L::kWidth;
            if (pairs && six && N % (2 * W) == 0) {
                for (; m + 5 < row_end; m += 6) {
                    for (int c = 0; c + 2 * W <= N; c += 2 * W)
                        GemmTile<L, true, 6, 2>(C, A, B, nullptr, m, c, N, K, k0, k1);
                }
            }
        }
        if (pairs) {
            for (; m + 1 < row_end; m += 2)
                GemmRowGroup<L, Accumulate, 2>(C, A, B, bias, m, N, K, k0, k1);
        }
        for (; m < row_end; ++m)
            GemmRowGroup<L, Accumulate, 1>(C, A, B, bias, m, N, K, k0, k1);
    }
}

// ---------------------------------------------------------------------------------------------
// Packed row kernel: B is copied into panels of two vectors' width (k-major, zero columns past
// N) and A into MR-row slivers (k-major), so the micro-kernel streams both with unit stride and
// keeps MR x 2 vector accumulators in registers. Each accumulator is one element chain in
// ascending k with one fused multiply-add per product; blocks of k store and reload the partial
// sums, so the bits equal those of the unpacked tiles above.
// ---------------------------------------------------------------------------------------------

// Rows of a sliver: twelve with sixteen lanes (24 accumulators of 32 registers), six with eight
// lanes (12 of 16).
template <class L>
constexpr int kPackedRows = L::kWidth == 16 ? 14 : 6;
constexpr int kPackedDepth = 256;    // k per block: a sliver stays in L1
constexpr int kPackedColumns = 512;  // columns per block: the packed B block stays in L2

// Whether the packed kernel pays for its copies on a row range.
inline bool UsePackedGemm(int rows, int N, int K) {
    return rows >= 8 && N >= 16 && K >= 16;
}

template <class L, int MR>
inline void PackedMicroTile(float* C, const float* ap, const float* bp, const float* bias, int m0,
                            int rows, int col, int cols, int N, int kc, bool start) {
    using V = typename L::V;
    constexpr int W = L::kWidth;
    V acc[MR][2];
    for (int r = 0; r < MR; ++r) {
        float* crow = C + static_cast<long>(m0 + r) * N + col;
        for (int h = 0; h < 2; ++h) {
            const int n = cols - h * W;  // valid columns of this half
            if (r >= rows || n <= 0) {
                acc[r][h] = L::Zero();
            } else if (start) {
                if (bias == nullptr) {
                    acc[r][h] = L::Zero();
                } else if (n >= W) {
                    acc[r][h] = L::Load(bias + col + h * W);
                } else {
                    alignas(64) float tmp[W] = {};
                    for (int j = 0; j < n; ++j)
                        tmp[j] = bias[col + h * W + j];
                    acc[r][h] = L::Load(tmp);
                }
            } else if (n >= W) {
                acc[r][h] = L::Load(crow + h * W);
            } else {
                alignas(64) float tmp[W] = {};
                for (int j = 0; j < n; ++j)
                    tmp[j] = crow[h * W + j];
                acc[r][h] = L::Load(tmp);
            }
        }
    }
    for (int k = 0; k < kc; ++k) {
        const V b0 = L::Load(bp + static_cast<long>(k) * 2 * W);
        const V b1 = L::Load(bp + static_cast<long>(k) * 2 * W + W);
        const float* a = ap + static_cast<long>(k) * MR;
        for (int r = 0; r < MR; ++r) {
            const V av = L::Set(a[r]);
            acc[r][0] = L::Fma(av, b0, acc[r][0]);
            acc[r][1] = L::Fma(av, b1, acc[r][1]);
        }
    }
    for (int r = 0; r < rows; ++r) {
        float* crow = C + static_cast<long>(m0 + r) * N + col;
        if (cols >= 2 * W) {
            L::Store(crow, acc[r][0]);
            L::Store(crow + W, acc[r][1]);
        } else if (cols > W) {
            L::Store(crow, acc[r][0]);
            L::StoreFirst(crow + W, acc[r][1], cols - W);
        } else {
            L::StoreFirst(crow, acc[r][0], cols);
        }
    }
}

// Rows [row_begin, row_end) of C = A * B + bias, or C += A * B when Accumulate.
template <class L, bool Accumulate>
void PackedGemmRowsBody(float* C, const float* A, const float* B, const float* bias, int row_begin,
                        int row_end, int N, int K) {
    constexpr int W = L::kWidth;
    constexpr int NR = 2 * W;
    constexpr int MR = kPackedRows<L>;
    thread_local std::vector<float> b_pack;
    thread_local std::vector<float> a_pack;
    const std::size_t b_need = static_cast<std::size_t>(kPackedDepth) * kPackedColumns;
    if (b_pack.size() < b_need) b_pack.resize(b_need);
    if (a_pack.size() < static_cast<std::size_t>(kPackedDepth) * MR)
        a_pack.resize(static_cast<std::size_t>(kPackedDepth) * MR);
    for (int n0 = 0; n0 < N; n0 += kPackedColumns) {
        const int nc = N - n0 < kPackedColumns ? N - n0 : kPackedColumns;
        const int panels = (nc + NR - 1) / NR;
        for (int k0 = 0; k0 == 0 || k0 < K; k0 += kPackedDepth) {
            const int kc = K - k0 < kPackedDepth ? K - k0 : kPackedDepth;
            for (int p = 0; p < panels; ++p) {
                float* dst = b_pack.data() + static_cast<long>(p) * kc * NR;
                const int col = n0 + p * NR;
                const int w = N - col < NR ? N - col : NR;
                for (int k = 0; k < kc; ++k) {
                    const float* src = B + static_cast<long>(k0 + k) * N + col;
                    float* d = dst + static_cast<long>(k) * NR;
                    if (w == NR) {
                        L::Store(d, L::Load(src));
                        L::Store(d + W, L::Load(src + W));
                    } else {
                        for (int j = 0; j < w; ++j)
                            d[j] = src[j];
                        for (int j = w; j < NR; ++j)
                            d[j] = 0.0f;
                    }
                }
            }
            const bool start = !Accumulate && k0 == 0;
            for (int m0 = row_begin; m0 < row_end; m0 += MR) {
                const int rows = row_end - m0 < MR ? row_end - m0 : MR;
                float* ap = a_pack.data();
                for (int k = 0; k < kc; ++k) {
                    for (int r = 0; r < MR; ++r)
                        ap[k * MR + r] =
                            r < rows ? A[static_cast<long>(m0 + r) * K + k0 + k] : 0.0f;
                }
                for (int p = 0; p < panels; ++p) {
                    const int col = n0 + p * NR;
                    const int cols = N - col < NR ? N - col : NR;
                    PackedMicroTile<L, MR>(C, ap, b_pack.data() + static_cast<long>(p) * kc * NR,
                                           bias, m0, rows, col, cols, N, kc, start);
                }
            }
            if (K <= 0) break;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Packed 32-column panels with the CTC top-1 reduction
// ---------------------------------------------------------------------------------------------

constexpr float kLowestFloat = -3.4028235e38f;

// Folds one group of logits (columns col .. col + count - 1) into row r's running triple.
template <class L>
inline void Top1Update(typename L::V x, int col, int count, int r, int* labels, float* maxes,
                       float* sums) {
    constexpr int W = L::kWidth;
    alignas(64) float v[W];
    L::Store(v, x);
    for (int i = count; i < W; ++i)
        v[i] = kLowestFloat;
    float mx = v[0];
    for (int i = 1; i < W; ++i)
        mx = v[i] > mx ? v[i] : mx;
    if (mx > maxes[r]) {
        int lane = 0;
        for (int i = 0; i < W; ++i) {
            if (v[i] == mx) {
                lane = i;
                break;
            }
        }
        sums[r] = sums[r] * expf(maxes[r] - mx);
        maxes[r] = mx;
        labels[r] = col + lane;
    }
    alignas(64) float e[W];
    L::Store(e, PolyExp<L>(L::Sub(L::Load(v), L::Set(maxes[r]))));
    for (int i = count; i < W; ++i)
        e[i] = 0.0f;
    // Pairwise: fold the upper half onto the lower half until one lane is left.
    for (int half = W / 2; half >= 1; half /= 2)
        for (int i = 0; i < half; ++i)
            e[i] = e[i] + e[i + half];
    sums[r] = e[0] + sums[r];
}

// One group of W columns of a panel (count of them valid) for every row.
template <class L>
void Top1Group(const float* A, const float* panel, const float* bias_window, int M, int K, int col,
               int count, int* labels, float* maxes, float* sums) {
    using V = typename L::V;
    const V b = L::Load(bias_window);
    int r = 0;
    for (; r + 8 <= M; r += 8) {
        V acc[8];
        for (int i = 0; i < 8; ++i)
            acc[i] = b;
        const float* a = A + static_cast<long>(r) * K;
        for (int k = 0; k < K; ++k) {
            const V w = L::Load(panel + static_cast<long>(k) * 32);
            for (int i = 0; i < 8; ++i)
                acc[i] = L::Fma(L::Set(a[static_cast<long>(i) * K + k]), w, acc[i]);
        }
        for (int i = 0; i < 8; ++i)
            Top1Update<L>(acc[i], col, count, r + i, labels, maxes, sums);
    }
    for (; r < M; ++r) {
        V acc = b;
        const float* a = A + static_cast<long>(r) * K;
        for (int k = 0; k < K; ++k)
            acc = L::Fma(L::Set(a[k]), L::Load(panel + static_cast<long>(k) * 32), acc);
        Top1Update<L>(acc, col, count, r, labels, maxes, sums);
    }
}

template <class L>
void GemmPacked32Body(float* C, const float* A, const float* Bp, const float* bias, int M, int N,
                      int K, int* labels, float* maxes, float* sums) {
    using V = typename L::V;
    constexpr int W = L::kWidth;
    constexpr int G = 32 / W;  // groups per panel
    if (A == nullptr || Bp == nullptr || M < 1 || N < 1 || K < 1) return;
    const bool top1 = labels != nullptr && maxes != nullptr && sums != nullptr;
    if (!top1 && C == nullptr) return;
    const int panels = (N + 31) / 32;
    if (top1) {
        for (int r = 0; r < M; ++r) {
            labels[r] = 0;
            maxes[r] = kLowestFloat;
            sums[r] = 0.0f;
        }
        for (int p = 0; p < panels; ++p) {
            alignas(64) float window[32];
            for (int j = 0; j < 32; ++j) {
                const int n = 32 * p + j;
                window[j] = (bias != nullptr && n < N) ? bias[n] : 0.0f;
            }
            const float* panel = Bp + static_cast<long>(p) * K * 32;
            for (int g = 0; g < G; ++g) {
                const int col = 32 * p + g * W;
                int count = N - col;
                if (count <= 0) break;
                count = count < W ? count : W;
                Top1Group<L>(A, panel + g * W, window + g * W, M, K, col, count, labels, maxes,
                             sums);
            }
        }
        return;
    }
    int r = 0;
    auto rows = [&](int r0, int R) {
        for (int p = 0; p < panels; ++p) {
            const int w = N - 32 * p < 32 ? N - 32 * p : 32;
            alignas(64) float window[32];
            for (int j = 0; j < 32; ++j)
                window[j] = (bias != nullptr && j < w) ? bias[32 * p + j] : 0.0f;
            V acc[2][G];
            for (int i = 0; i < R; ++i)
                for (int g = 0; g < G; ++g)
                    acc[i][g] = L::Load(window + g * W);
            const float* panel = Bp + static_cast<long>(p) * K * 32;
            for (int k = 0; k < K; ++k) {
                V b[G];
                for (int g = 0; g < G; ++g)
                    b[g] = L::Load(panel + static_cast<long>(k) * 32 + g * W);
                for (int i = 0; i < R; ++i) {
                    const V a = L::Set(A[static_cast<long>(r0 + i) * K + k]);
                    for (int g = 0; g < G; ++g)
                        acc[i][g] = L::Fma(a, b[g], acc[i][g]);
                }
            }
            for (int i = 0; i < R; ++i) {
                float* out = C + static_cast<long>(r0 + i) * N + 32 * p;
                if (w == 32) {
                    for (int g = 0; g < G; ++g)
                        L::Store(out + g * W, acc[i][g]);
                } else {
                    alignas(64) float buffer[32];
                    for (int g = 0; g < G; ++g)
                        L::Store(buffer + g * W, acc[i][g]);
                    for (int j = 0; j < w; ++j)
                        out[j] = buffer[j];
                }
            }
        }
    };
    for (; r + 2 <= M; r += 2)
        rows(r, 2);
    if (r < M) rows(r, 1);
}

}  // namespace
}  // namespace zizir::detail::kernels
