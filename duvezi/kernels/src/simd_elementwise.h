// Element-wise kernel bodies shared by the AVX2 and AVX-512 sources: whole blocks of the lane
// width, then the remaining elements one by one with the scalar formulas. Included only by
// translation units built with the matching instruction-set flags.
#pragma once

#include <cmath>
#include <cstdint>

#include "vector_math.h"
#include "zizir/kernels/kernels.h"

namespace zizir::detail::kernels {
namespace {

using Count = unsigned long;

template <class L>
void ReluBody(float* dst, const float* src, Count n) {
    const auto zero = L::Zero();
    Count i = 0;
    for (; i + L::kWidth <= n; i += L::kWidth)
        L::Store(dst + i, L::Max(zero, L::Load(src + i)));
    // Same operand order as the blocks: a zero input (also -0) is returned as it is.
    for (; i < n; ++i)
        dst[i] = 0.0f > src[i] ? 0.0f : src[i];
}

// min(max(x, lo), hi) with std::max/std::min operand rules: NaN passes through, an inverted
// pair of bounds gives hi, and a zero equal to a bound keeps its own sign.
template <class L>
void ClipBody(float* dst, const float* src, Count n, float lo, float hi) {
    const auto vlo = L::Set(lo), vhi = L::Set(hi);
    Count i = 0;
    for (; i + L::kWidth <= n; i += L::kWidth)
        L::Store(dst + i, L::Min(vhi, L::Max(vlo, L::Load(src + i))));
    for (; i < n; ++i) {
        const float t = src[i] < lo ? lo : src[i];
        dst[i] = hi < t ? hi : t;
    }
}

template <class L>
void SquareBody(float* dst, const float* src, Count n) {
    Count i = 0;
    for (; i + L::kWidth <= n; i += L::kWidth) {
        const auto x = L::Load(src + i);
        L::Store(dst + i, L::Mul(x, x));
    }
    for (; i < n; ++i)
        dst[i] = src[i] * src[i];
}

template <class L>
void ScaleShiftBody(float* dst, const float* src, Count n, float scale, float shift) {
    const auto vs = L::Set(scale), vb = L::Set(shift);
    Count i = 0;
    for (; i + L::kWidth <= n; i += L::kWidth)
        L::Store(dst + i, L::Fma(L::Load(src + i), vs, vb));
    for (; i < n; ++i)
        dst[i] = Fmaf(src[i], scale, shift);
}

template <class L>
void AxpyBody(float* y, const float* x, float a, Count n) {
    const auto va = L::Set(a);
    Count i = 0;
    for (; i + L::kWidth <= n; i += L::kWidth)
        L::Store(y + i, L::Fma(va, L::Load(x + i), L::Load(y + i)));
    for (; i < n; ++i)
        y[i] = Fmaf(a, x[i], y[i]);
}

template <class L>
void HardSwishBody(float* dst, const float* src, Count n) {
    const auto k = L::Set(0.16666667f), half = L::Set(0.5f), zero = L::Zero(), one = L::Set(1.0f);
    Count i = 0;
    for (; i + L::kWidth <= n; i += L::kWidth) {
        const auto x = L::Load(src + i);
        auto g = L::Fma(x, k, half);
        g = L::Min(L::Max(g, zero), one);
        L::Store(dst + i, L::Mul(g, x));
    }
    for (; i < n; ++i) {
        const float x = src[i];
        float g = Fmaf(x, 0.16666667f, 0.5f);
        g = g < 1.0f ? g : 1.0f;
        g = g > 0.0f ? g : 0.0f;
        dst[i] = g * x;
    }
}

template <class L>
void HardSigmoidBody(float* dst, const float* src, Count n, float alpha, float beta) {
    const auto va = L::Set(alpha), vb = L::Set(beta), zero = L::Zero(), one = L::Set(1.0f);
    Count i = 0;
    for (; i + L::kWidth <= n; i += L::kWidth) {
        const auto g = L::Fma(L::Load(src + i), va, vb);
        L::Store(dst + i, L::Min(L::Max(g, zero), one));
    }
    for (; i < n; ++i) {
        float g = Fmaf(src[i], alpha, beta);
        g = g < 1.0f ? g : 1.0f;
        dst[i] = g > 0.0f ? g : 0.0f;
    }
}

// Scalar tanh-form GELU with a true division, the same clamps as the lanes.
inline float ScalarGeluTanh(float x) {
    float u = 0.7978846f * Fmaf(0.044715f, (x * x) * x, x);
    u = u < -9.0f ? -9.0f : (u > 9.0f ? 9.0f : u);
    const float s = u * u;
    float t = ((s + 27.0f) * u) / Fmaf(9.0f, s, 27.0f);
    t = t < 1.0f ? t : 1.0f;
    t = t > -1.0f ? t : -1.0f;
    const float h = 0.5f * x;
    return Fmaf(t, h, h);
}

template <class L>
void GeluBody(float* dst, const float* src, Count n) {
    Count i = 0;
    for (; i + L::kWidth <= n; i += L::kWidth)
        L::Store(dst + i, GeluTanh<L>(L::Load(src + i)));
    for (; i < n; ++i)
        dst[i] = ScalarGeluTanh(src[i]);
}

template <class L>
void BatchNormGeluBody(float* dst, const float* src, Count n, float scale, float shift) {
    const auto vs = L::Set(scale), vb = L::Set(shift);
    Count i = 0;
    for (; i + L::kWidth <= n; i += L::kWidth)
        L::Store(dst + i, GeluTanh<L>(L::Fma(L::Load(src + i), vs, vb)));
    for (; i < n; ++i)
        dst[i] = ScalarGeluTanh(Fmaf(src[i], scale, shift));
}

template <class L>
void SigmoidBody(float* dst, const float* src, Count n) {
    Count i = 0;
    for (; i + L::kWidth <= n; i += L::kWidth)
        L::Store(dst + i, SigmoidLanes<L>(L::Load(src + i)));
    for (; i < n; ++i)
        dst[i] = 1.0f / (1.0f + expf(-src[i]));
}

template <class L>
void ExactGeluBody(float* dst, const float* src, Count n) {
    Count i = 0;
    for (; i + 2 * L::kWidth <= n; i += 2 * L::kWidth) {
        const auto a = GeluErf<L>(L::Load(src + i));
        const auto b = GeluErf<L>(L::Load(src + i + L::kWidth));
        L::Store(dst + i, a);
        L::Store(dst + i + L::kWidth, b);
    }
    for (; i + L::kWidth <= n; i += L::kWidth)
        L::Store(dst + i, GeluErf<L>(L::Load(src + i)));
    for (; i < n; ++i) {
        const float h = 0.5f * src[i];
        dst[i] = Fmaf(erff(src[i] * 0.70710677f), h, h);
    }
}

template <class L, class VOp, class SOp>
inline void BinaryLoop(float* dst, const float* a, const float* b, Count n, VOp vop, SOp sop) {
    Count i = 0;
    for (; i + L::kWidth <= n; i += L::kWidth)
        L::Store(dst + i, vop(L::Load(a + i), L::Load(b + i)));
    for (; i < n; ++i)
        dst[i] = sop(a[i], b[i]);
}

template <class L>
void BinaryBody(float* dst, const float* a, const float* b, Count n, BinaryOp op) {
    using V = typename L::V;
    switch (op) {
        case BinaryOp::Add:
            BinaryLoop<L>(dst, a, b, n, L::Add, [](float x, float y) { return x + y; });
            return;
        case BinaryOp::Sub:
            BinaryLoop<L>(dst, a, b, n, L::Sub, [](float x, float y) { return x - y; });
            return;
        case BinaryOp::Mul:
            BinaryLoop<L>(dst, a, b, n, L::Mul, [](float x, float y) { return x * y; });
            return;
        case BinaryOp::Div:
            // Correctly rounded in the lanes as in the tail: equal operands give equal
            // quotients wherever they fall and whatever the lane width.
            BinaryLoop<L>(
                dst, a, b, n, [](V x, V y) { return L::Div(x, y); },
                [](float x, float y) { return x / y; });
            return;
    }
}

template <class L, class VOp, class SOp>
inline void ScalarLoop(float* dst, const float* src, Count n, VOp vop, SOp sop) {
    Count i = 0;
    for (; i + L::kWidth <= n; i += L::kWidth)
        L::Store(dst + i, vop(L::Load(src + i)));
    for (; i < n; ++i)
        dst[i] = sop(src[i]);
}

template <class L>
void BinaryScalarBody(float* dst, const float* src, Count n, float s, BinaryOp op,
                      bool scalar_first) {
    using V = typename L::V;
    const V vs = L::Set(s);
    switch (op) {
        case BinaryOp::Add:
            if (scalar_first) {
                ScalarLoop<L>(
                    dst, src, n, [&](V x) { return L::Add(vs, x); },
                    [&](float x) { return s + x; });
            } else {
                ScalarLoop<L>(
                    dst, src, n, [&](V x) { return L::Add(x, vs); },
                    [&](float x) { return x + s; });
            }
            return;
        case BinaryOp::Sub:
            if (scalar_first) {
                ScalarLoop<L>(
                    dst, src, n, [&](V x) { return L::Sub(vs, x); },
                    [&](float x) { return s - x; });
            } else {
                ScalarLoop<L>(
                    dst, src, n, [&](V x) { return L::Sub(x, vs); },
                    [&](float x) { return x - s; });
            }
            return;
        case BinaryOp::Mul:
            if (scalar_first) {
                ScalarLoop<L>(
                    dst, src, n, [&](V x) { return L::Mul(vs, x); },
                    [&](float x) { return s * x; });
            } else {
                ScalarLoop<L>(
                    dst, src, n, [&](V x) { return L::Mul(x, vs); },
                    [&](float x) { return x * s; });
            }
            return;
        case BinaryOp::Div:
            if (scalar_first) {
                ScalarLoop<L>(
                    dst, src, n, [&](V x) { return L::Div(vs, x); },
                    [&](float x) { return s / x; });
            } else {
                // One reciprocal for lanes and tail alike, so each quotient is x * (1/s)
                // whether x lands in a vector block or in the last few elements.
                const float inv = 1.0f / s;
                const V w = L::Set(inv);
                ScalarLoop<L>(
                    dst, src, n, [&](V x) { return L::Mul(x, w); },
                    [&](float x) { return x * inv; });
            }
            return;
    }
}

}  // namespace
}  // namespace zizir::detail::kernels
