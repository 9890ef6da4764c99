// Batch normalisation folded to a per-channel scale and shift, with fused activations.
#include <cmath>
#include <cstdint>

#include "internal.h"
#include "isa_tables.h"
#include "zizir/kernels/kernels.h"

namespace zizir::detail::kernels {

namespace {

using internal::EnvSet;

// Runs row(r, channel) over the N*C rows, on the pool when the tensor is large enough.
template <class Row>
void ForEachRow(int N, int C, std::uint64_t plane, Row&& row) {
    const int rows = N * C;
    auto run = [&](int r0, int r1) {
        for (int r = r0; r < r1; ++r)
            row(r, r % C);
    };
    if (rows < 2 || static_cast<std::uint64_t>(rows) * plane < 65536) {
        run(0, rows);
    } else {
        internal::ParallelFor(rows, run);
    }
}

inline float SwishValue(float a) {
    return a / (1.0f + std::exp(-a));
}

}  // namespace

void BatchNormAffine(float* out, const float* in, const float* scale, const float* shift, int n,
                     int c, std::uint64_t hw) {
    if (!out || !in || !scale || !shift || n <= 0 || c <= 0 || hw == 0) return;
    ForEachRow(n, c, hw, [&](int r, int ch) {
        const float s = scale[ch];
        const float t = shift[ch];
        const std::uint64_t base = static_cast<std::uint64_t>(r) * hw;
        ScaleShift(out + base, in + base, hw, s, t);
    });
}

void BatchNormGelu(float* out, const float* in, const float* scale, const float* shift, int n,
                   int c, std::uint64_t hw) {
    if (!out || !in || !scale || !shift || n <= 0 || c <= 0 || hw == 0) return;
    ForEachRow(n, c, hw, [&](int r, int ch) {
        const float s = scale[ch];
        const float t = shift[ch];
        const std::uint64_t base = static_cast<std::uint64_t>(r) * hw;
        // The switches are read per row, as the fused form is chosen per row.
        const VectorKernels* v = ChosenVectorKernels();
        const bool approximate = EnvSet("ZUZAR_APPROX_GELU") && hw >= 65536
                                 && !EnvSet("ZUZAR_DISABLE_FUSED_BN_GELU") && v != nullptr;
        if (approximate) {
            v->batch_norm_gelu(out + base, in + base, hw, s, t);
        } else {
            for (std::uint64_t i = 0; i < hw; ++i) {
                out[base + i] = internal::ExactGeluValue(in[base + i] * s + t);
            }
        }
    });
}

void BatchNormSwish(float* out, const float* in, const float* scale, const float* shift, int n,
                    int c, std::uint64_t hw) {
    if (!out || !in || !scale || !shift || n <= 0 || c <= 0 || hw == 0) return;
    ForEachRow(n, c, hw, [&](int r, int ch) {
        const float s = scale[ch];
        const float t = shift[ch];
        const std::uint64_t base = static_cast<std::uint64_t>(r) * hw;
        for (std::uint64_t i = 0; i < hw; ++i)
            out[base + i] = SwishValue(in[base + i] * s + t);
    });
}

void BatchNormSwishBinary(float* out, const float* in, const float* scale, const float* shift,
                          const float* other, int n, int c, std::uint64_t hw, BinaryOp op) {
    if (!out || !in || !scale || !shift || !other || n <= 0 || c <= 0 || hw == 0) return;
    ForEachRow(n, c, hw, [&](int r, int ch) {
        const float s = scale[ch];
        const float t = shift[ch];
        const std::uint64_t base = static_cast<std::uint64_t>(r) * hw;
        for (std::uint64_t i = 0; i < hw; ++i) {
            const float sw = SwishValue(in[base + i] * s + t);
            const float o = other[base + i];
            float y = sw;
            switch (op) {
                case BinaryOp::Add:
                    y = sw + o;
                    break;
                case BinaryOp::Sub:
                    y = sw - o;
                    break;
                case BinaryOp::Mul:
                    y = o * sw;
                    break;
                case BinaryOp::Div:
                    y = sw / o;
                    break;
            }
            out[base + i] = y;
        }
    });
}

}  // namespace zizir::detail::kernels
