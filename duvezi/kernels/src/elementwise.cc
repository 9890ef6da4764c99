// Element-wise binary, scalar and broadcast kernels.
//
// The AVX-512 kernel runs when the host allows it, else the AVX2 kernel, else the portable loop.
#include <climits>
#include <cstdint>

#include "internal.h"
#include "isa_tables.h"
#include "zizir/kernels/kernels.h"

namespace zizir::detail::kernels {

namespace {

using internal::EnvSet;
using internal::ForElements;
using internal::ParallelFor;

inline float Apply(float a, float b, BinaryOp op) {
    switch (op) {
        case BinaryOp::Add:
            return a + b;
        case BinaryOp::Sub:
            return a - b;
        case BinaryOp::Mul:
            return a * b;
        case BinaryOp::Div:
            return a / b;
    }
    return a;
}

void BinaryPortable(float* out, const float* a, const float* b, std::uint64_t n, BinaryOp op) {
    switch (op) {
        case BinaryOp::Add:
            for (std::uint64_t i = 0; i < n; ++i)
                out[i] = a[i] + b[i];
            return;
        case BinaryOp::Sub:
            for (std::uint64_t i = 0; i < n; ++i)
                out[i] = a[i] - b[i];
            return;
        case BinaryOp::Mul:
            for (std::uint64_t i = 0; i < n; ++i)
                out[i] = a[i] * b[i];
            return;
        case BinaryOp::Div:
            for (std::uint64_t i = 0; i < n; ++i)
                out[i] = a[i] / b[i];
            return;
    }
}

void BinaryScalarPortable(float* out, const float* in, std::uint64_t n, float s, BinaryOp op,
                          bool scalar_on_left) {
    switch (op) {
        case BinaryOp::Add:
            for (std::uint64_t i = 0; i < n; ++i)
                out[i] = in[i] + s;
            return;
        case BinaryOp::Mul:
            for (std::uint64_t i = 0; i < n; ++i)
                out[i] = in[i] * s;
            return;
        case BinaryOp::Sub:
            if (scalar_on_left) {
                for (std::uint64_t i = 0; i < n; ++i)
                    out[i] = s - in[i];
            } else {
                for (std::uint64_t i = 0; i < n; ++i)
                    out[i] = in[i] - s;
            }
            return;
        case BinaryOp::Div:
            if (scalar_on_left) {
                for (std::uint64_t i = 0; i < n; ++i)
                    out[i] = s / in[i];
            } else {
                const float inv = 1.0f / s;
                for (std::uint64_t i = 0; i < n; ++i)
                    out[i] = in[i] * inv;
            }
            return;
    }
}

}  // namespace

void Binary(float* out, const float* a, const float* b, std::uint64_t n, BinaryOp op) {
    const VectorKernels* v = ChosenVectorKernels();
    ForElements(n, [&](std::uint64_t i0, std::uint64_t i1) {
        if (v != nullptr) {
            v->binary(out + i0, a + i0, b + i0, i1 - i0, op);
        } else {
            BinaryPortable(out + i0, a + i0, b + i0, i1 - i0, op);
        }
    });
}

void BinaryInplace(float* a, const float* b, std::uint64_t n, BinaryOp op) {
    if (a == nullptr || b == nullptr || n == 0) return;
    Binary(a, a, b, n, op);
}

void BinaryScalar(float* out, const float* in, std::uint64_t n, float s, BinaryOp op,
                  bool scalar_on_left) {
    const VectorKernels* v = ChosenVectorKernels();
    ForElements(n, [&](std::uint64_t i0, std::uint64_t i1) {
        if (v != nullptr) {
            v->binary_scalar(out + i0, in + i0, i1 - i0, s, op, scalar_on_left);
        } else {
            BinaryScalarPortable(out + i0, in + i0, i1 - i0, s, op, scalar_on_left);
        }
    });
}

void Clip(float* out, const float* in, std::uint64_t n, float lo, float hi) {
    if (out == nullptr || in == nullptr) return;
    const VectorKernels* v = ChosenVectorKernels();
    ForElements(n, [&](std::uint64_t i0, std::uint64_t i1) {
        if (v != nullptr) {
            v->clip(out + i0, in + i0, i1 - i0, lo, hi);
            return;
        }
        for (std::uint64_t i = i0; i < i1; ++i) {
            const float t = in[i] < lo ? lo : in[i];
            out[i] = hi < t ? hi : t;
        }
    });
}

void BinaryBroadcast(float* out, const float* a, const float* b, std::uint64_t n,
                     std::uint64_t a_repeat, std::uint64_t b_repeat, BinaryOp op) {
    if (a_repeat == 0 || b_repeat == 0) return;
    if (a_repeat == 1 && b_repeat == 1) {
        Binary(out, a, b, n, op);
        return;
    }
    if (a_repeat == 1) {
        for (std::uint64_t g = 0, start = 0; start < n; ++g, start += b_repeat) {
            const std::uint64_t len = n - start < b_repeat ? n - start : b_repeat;
            BinaryScalar(out + start, a + start, len, b[g], op, false);
        }
        return;
    }
    if (b_repeat == 1) {
        for (std::uint64_t g = 0, start = 0; start < n; ++g, start += a_repeat) {
            const std::uint64_t len = n - start < a_repeat ? n - start : a_repeat;
            BinaryScalar(out + start, b + start, len, a[g], op, true);
        }
        return;
    }
    for (std::uint64_t i = 0; i < n; ++i)
        out[i] = Apply(a[i / a_repeat], b[i / b_repeat], op);
}

void BinaryBroadcastRightInplace(float* a, const float* b, std::uint64_t n, std::uint64_t group,
                                 std::uint64_t b_count, BinaryOp op) {
    if (group == 1 && b_count >= n) {
        Binary(a, a, b, n, op);
        return;
    }
    if (b_count == 0 || group == 0 || n == 0) return;
    const std::uint64_t groups = (n + group - 1) / group;
    auto run = [&](std::uint64_t g0, std::uint64_t g1) {
        for (std::uint64_t g = g0; g < g1; ++g) {
            const std::uint64_t start = g * group;
            const std::uint64_t len = n - start < group ? n - start : group;
            BinaryScalar(a + start, a + start, len, b[g % b_count], op, false);
        }
    };
    static const bool parallel = !EnvSet("ZUZAR_DISABLE_AVX512_BROADCAST_PARALLEL");
    if (groups >= 8 && n >= 65536 && parallel && groups <= static_cast<std::uint64_t>(INT_MAX)) {
        ParallelFor(static_cast<int>(groups), [&](int g0, int g1) { run(g0, g1); });
    } else {
        run(0, groups);
    }
}

void ScaleShift(float* out, const float* in, std::uint64_t n, float scale, float shift) {
    const VectorKernels* v = ChosenVectorKernels();
    ForElements(n, [&](std::uint64_t i0, std::uint64_t i1) {
        if (v != nullptr) {
            v->scale_shift(out + i0, in + i0, i1 - i0, scale, shift);
        } else {
            for (std::uint64_t i = i0; i < i1; ++i)
                out[i] = in[i] * scale + shift;
        }
    });
}

void Axpy(float* y, const float* x, float alpha, std::uint64_t n) {
    if (const VectorKernels* v = ChosenVectorKernels()) {
        v->axpy(y, x, alpha, n);
    } else {
        for (std::uint64_t i = 0; i < n; ++i)
            y[i] = y[i] + alpha * x[i];
    }
}

void AddChannelBias(float* data, const float* bias, int N, int C, std::uint64_t HW) {
    if (data == nullptr || bias == nullptr || N <= 0 || C <= 0 || HW == 0) return;
    const std::int64_t planes = static_cast<std::int64_t>(N) * C;
    auto run = [&](std::int64_t p0, std::int64_t p1) {
        for (std::int64_t p = p0; p < p1; ++p) {
            float* plane = data + static_cast<std::uint64_t>(p) * HW;
            BinaryScalar(plane, plane, HW, bias[p % C], BinaryOp::Add, false);
        }
    };
    if (planes >= 2 && static_cast<std::uint64_t>(planes) * HW >= 65536 && planes <= INT_MAX) {
        ParallelFor(static_cast<int>(planes), [&](int p0, int p1) { run(p0, p1); });
    } else {
        run(0, planes);
    }
}

void NearestResize2xAdd(float* out, const float* src, const float* add, int N, int C, int H,
                        int W) {
    if (out == nullptr || src == nullptr || add == nullptr || N <= 0 || C <= 0 || H <= 0
        || W <= 0) {
        return;
    }
    static const bool simd = !EnvSet("ZUZAR_DISABLE_RESIZE2X_ADD_SIMD");
    const VectorKernels* v = ChosenVectorKernels();
    if (simd && v != nullptr) {
        const auto kernel = v->nearest_resize2x_add;
        const std::int64_t count = static_cast<std::int64_t>(N) * C;
        const std::int64_t image = static_cast<std::int64_t>(H) * W;
        if (W >= 64 && H > 15 && count > 15 && count <= INT_MAX) {
            // One plane per index on the pool.
            ParallelFor(static_cast<int>(count), [&](int p0, int p1) {
                for (int p = p0; p < p1; ++p) {
                    kernel(out + p * 4 * image, src + p * image, add + p * 4 * image, 1, 1, H, W);
                }
            });
        } else {
            kernel(out, src, add, N, C, H, W);
        }
        return;
    }
    const std::int64_t planes = static_cast<std::int64_t>(N) * C;
    const std::int64_t hw = static_cast<std::int64_t>(H) * W;
    const std::int64_t ow = 2 * static_cast<std::int64_t>(W);
    for (std::int64_t p = 0; p < planes; ++p) {
        const float* s = src + p * hw;
        const float* ad = add + p * 4 * hw;
        float* o = out + p * 4 * hw;
        for (int y = 0; y < H; ++y) {
            const std::int64_t r0 = (2 * static_cast<std::int64_t>(y)) * ow;
            const std::int64_t r1 = r0 + ow;
            for (int x = 0; x < W; ++x) {
                const float v = s[static_cast<std::int64_t>(y) * W + x];
                const std::int64_t c = 2 * static_cast<std::int64_t>(x);
                o[r0 + c] = ad[r0 + c] + v;
                o[r0 + c + 1] = ad[r0 + c + 1] + v;
                o[r1 + c] = ad[r1 + c] + v;
                o[r1 + c + 1] = ad[r1 + c + 1] + v;
            }
        }
    }
}

void WidenU8ToFloat(float* out, const std::uint8_t* in, std::uint64_t n) {
    if (out == nullptr || in == nullptr || n == 0) return;
    if (const VectorKernels* v = ChosenVectorKernels()) {
        v->widen_u8_to_float(out, in, n);
    } else {
        for (std::uint64_t i = 0; i < n; ++i)
            out[i] = static_cast<float>(in[i]);
    }
}

}  // namespace zizir::detail::kernels
