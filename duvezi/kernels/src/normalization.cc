// Layer normalisation, plane means and the squeeze-excitation gate.
#include <cmath>
#include <cstdint>
#include <vector>

#include "internal.h"
#include "isa_tables.h"
#include "zizir/kernels/kernels.h"

namespace zizir::detail::kernels {

namespace {

void LayerNormRow(float* out, const float* x, const float* gamma, const float* beta,
                  std::uint64_t cols, float epsilon) {
    const float n = static_cast<float>(cols);
    float sum = 0.0f;
    for (std::uint64_t i = 0; i < cols; ++i)
        sum += x[i];
    const float mean = sum / n;
    float sq = 0.0f;
    for (std::uint64_t i = 0; i < cols; ++i) {
        const float d = x[i] - mean;
        sq += d * d;
    }
    const float var = sq / n;
    const float d = std::sqrt(var + epsilon);
    static const bool simd = !internal::EnvSet("ZUZAR_DISABLE_LAYERNORM_SIMD");
    if (const VectorKernels* v = ChosenVectorKernelsFor(cols); simd && v != nullptr) {
        v->layer_norm_affine(out, x, gamma, beta, cols, mean, d);
        return;
    }
    const float inv = 1.0f / d;
    for (std::uint64_t i = 0; i < cols; ++i)
        out[i] = (x[i] - mean) * gamma[i] * inv + beta[i];
}

}  // namespace

void LayerNorm(float* out, const float* in, const float* gamma, const float* beta,
               std::uint64_t rows, std::uint64_t cols, float epsilon) {
    if (!out || !in || !gamma || !beta || rows == 0 || cols == 0) return;
    auto run = [&](std::uint64_t r0, std::uint64_t r1) {
        for (std::uint64_t r = r0; r < r1; ++r) {
            LayerNormRow(out + r * cols, in + r * cols, gamma, beta, cols, epsilon);
        }
    };
    if (rows >= 2 && rows * cols >= 65536 && rows <= 0x7fffffffu) {
        internal::ParallelFor(static_cast<int>(rows), [&](int b, int e) { run(b, e); });
    } else {
        run(0, rows);
    }
}

void SpatialMean(float* out, const float* in, std::uint64_t planes, std::uint64_t plane) {
    if (plane == 0) return;
    if (out != nullptr && in != nullptr && planes > 0) {
        if (const VectorKernels* v = ChosenVectorKernels()) {
            v->spatial_mean(out, in, planes, plane);
            return;
        }
    }
    const float inv = 1.0f / static_cast<float>(plane);
    for (std::uint64_t p = 0; p < planes; ++p) {
        const float* x = in + p * plane;
        float sum = 0.0f;
        for (std::uint64_t i = 0; i < plane; ++i)
            sum += x[i];
        out[p] = sum * inv;
    }
}

void SqueezeExcitationGateInplace(float* data, const float* w1, const float* b1, const float* w2,
                                  const float* b2, int N, int C, int Cr, std::uint64_t pixels,
                                  float alpha, float beta, bool residual) {
    if (pixels == 0 || Cr <= 0 || C <= 0 || N <= 0 || !data || !w1 || !b1 || !w2 || !b2) return;
    const std::size_t planes = static_cast<std::size_t>(N) * static_cast<std::size_t>(C);
    std::vector<float> gates(planes, 0.0f);
    std::vector<float> hidden(static_cast<std::size_t>(Cr), 0.0f);
    SpatialMean(gates.data(), data, planes, pixels);
    for (int n = 0; n < N; ++n) {
        float* g = gates.data() + static_cast<std::size_t>(n) * C;
        for (int r = 0; r < Cr; ++r) {
            float v = b1[r];
            for (int c = 0; c < C; ++c)
                v += w1[static_cast<std::size_t>(r) * C + c] * g[c];
            hidden[r] = v > 0.0f ? v : 0.0f;
        }
        for (int c = 0; c < C; ++c) {
            float v = b2[c];
            for (int r = 0; r < Cr; ++r)
                v += w2[static_cast<std::size_t>(c) * Cr + r] * hidden[r];
            float gate = alpha * v + beta;
            gate = gate < 1.0f ? gate : 1.0f;
            gate = gate > 0.0f ? gate : 0.0f;
            g[c] = gate;
        }
    }
    for (std::size_t q = 0; q < planes; ++q) {
        const float factor = residual ? gates[q] + 1.0f : gates[q];
        float* row = data + q * pixels;
        for (std::uint64_t i = 0; i < pixels; ++i)
            row[i] *= factor;
    }
}

}  // namespace zizir::detail::kernels
