// Plain reference loops the kernels are checked against, written for clarity (double
// accumulation, bounds tests everywhere) rather than speed.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace zizir::detail::kernels::testing {

inline std::vector<float> RandomVector(std::size_t n, std::uint32_t seed, float lo = -1.0f,
                                       float hi = 1.0f) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v)
        x = dist(gen);
    return v;
}

// Direct convolution with zero padding on all sides, NCHW, one image.
inline std::vector<float> RefConv2d(const std::vector<float>& in, const std::vector<float>& w,
                                    const float* bias, int C_in, int C_out, int H, int W, int OH,
                                    int OW, int KH, int KW, int SH, int SW, int PT, int PL,
                                    bool relu) {
    std::vector<float> out(static_cast<std::size_t>(C_out) * OH * OW);
    for (int o = 0; o < C_out; ++o) {
        for (int y = 0; y < OH; ++y) {
            for (int x = 0; x < OW; ++x) {
                double d = bias ? bias[o] : 0.0;
                for (int c = 0; c < C_in; ++c) {
                    for (int ky = 0; ky < KH; ++ky) {
                        for (int kx = 0; kx < KW; ++kx) {
                            const int iy = y * SH + ky - PT;
                            const int ix = x * SW + kx - PL;
                            if (iy < 0 || iy >= H || ix < 0 || ix >= W) continue;
                            d += static_cast<double>(
                                     w[((static_cast<std::size_t>(o) * C_in + c) * KH + ky) * KW
                                       + kx])
                                 * in[(static_cast<std::size_t>(c) * H + iy) * W + ix];
                        }
                    }
                }
                if (relu && d < 0) d = 0;
                out[(static_cast<std::size_t>(o) * OH + y) * OW + x] = static_cast<float>(d);
            }
        }
    }
    return out;
}

// Depthwise convolution, weight [C][kH][kW].
inline std::vector<float> RefDepthwise(const std::vector<float>& in, const std::vector<float>& w,
                                       const float* bias, int C, int H, int W, int OH, int OW,
                                       int kH, int kW, int sH, int sW, int pT, int pL) {
    std::vector<float> out(static_cast<std::size_t>(C) * OH * OW);
    for (int c = 0; c < C; ++c) {
        for (int y = 0; y < OH; ++y) {
            for (int x = 0; x < OW; ++x) {
                double d = bias ? bias[c] : 0.0;
                for (int ky = 0; ky < kH; ++ky) {
                    for (int kx = 0; kx < kW; ++kx) {
                        const int iy = y * sH - pT + ky;
                        const int ix = x * sW - pL + kx;
                        if (iy < 0 || iy >= H || ix < 0 || ix >= W) continue;
                        d += static_cast<double>(
                                 w[(static_cast<std::size_t>(c) * kH + ky) * kW + kx])
                             * in[(static_cast<std::size_t>(c) * H + iy) * W + ix];
                    }
                }
                out[(static_cast<std::size_t>(c) * OH + y) * OW + x] = static_cast<float>(d);
            }
        }
    }
    return out;
}

// C = A * B + bias, row-major.
inline std::vector<float> RefGemm(const float* A, const float* B, const float* bias, int M, int N,
                                  int K) {
    std::vector<float> C(static_cast<std::size_t>(M) * N);
    for (int i = 0; i < M; ++i) {
        for (int n = 0; n < N; ++n) {
            double d = bias ? bias[n] : 0.0;
            for (int k = 0; k < K; ++k) {
                d += static_cast<double>(A[static_cast<std::size_t>(i) * K + k])
                     * B[static_cast<std::size_t>(k) * N + n];
            }
            C[static_cast<std::size_t>(i) * N + n] = static_cast<float>(d);
        }
    }
    return C;
}

inline double RefGelu(double x) {
    return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0)));
}

// y = x + bp + Wp * GELU(We * x + be) over C planes of HW pixels (biases may be null).
inline std::vector<double> RefExpandGelu(const float* x, const float* We, const float* be,
                                         const float* Wp, const float* bp, int C, int hidden,
                                         std::uint64_t HW) {
    std::vector<double> y(C * HW);
    std::vector<double> a(hidden);
    for (std::uint64_t p = 0; p < HW; ++p) {
        for (int h = 0; h < hidden; ++h) {
            double u = be ? be[h] : 0.0;
            for (int c = 0; c < C; ++c)
                u += double(We[h * C + c]) * x[c * HW + p];
            a[h] = RefGelu(u);
        }
        for (int c = 0; c < C; ++c) {
            double v = x[c * HW + p] + (bp ? bp[c] : 0.0);
            for (int h = 0; h < hidden; ++h)
                v += double(Wp[c * hidden + h]) * a[h];
            y[c * HW + p] = v;
        }
    }
    return y;
}

inline double RefSigmoid(double x) {
    return 1.0 / (1.0 + std::exp(-x));
}

// Greedy CTC reading of a score matrix, in double precision.
inline void RefCtc(const std::vector<float>& scores, int sequences, int steps, int classes,
                   std::vector<std::int32_t>* labels, std::vector<float>* probs) {
    labels->assign(static_cast<std::size_t>(sequences) * steps, -7);
    probs->assign(static_cast<std::size_t>(sequences) * steps, -7.0f);
    for (int s = 0; s < sequences; ++s) {
        int previous = -1;
        for (int t = 0; t < steps; ++t) {
            const std::size_t r = static_cast<std::size_t>(s) * steps + t;
            const float* row = scores.data() + r * classes;
            int best = 0;
            for (int c = 1; c < classes; ++c) {
                if (row[c] > row[best]) best = c;
            }
            double p = 0.0;
            if (best != 0 && best != previous) {
                double sum = 0.0;
                for (int c = 0; c < classes; ++c)
                    sum += std::exp(double(row[c]) - row[best]);
                p = 1.0 / sum;
            }
            (*labels)[r] = best;
            (*probs)[r] = static_cast<float>(p);
            previous = best;
        }
    }
}

}  // namespace zizir::detail::kernels::testing
