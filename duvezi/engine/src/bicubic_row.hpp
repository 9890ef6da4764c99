// Bicubic sampling of one row of crop coordinates, shared by the plain build and the build
// for processors with AVX2 and FMA: both evaluate the same single-precision expressions,
// so their bytes agree.
#pragma once

#include <cstdint>

#include "zizir/detail/numerics.hpp"

namespace zizir::detail::cvc::bicubic {
// Internal linkage, and only builtins and helpers of this file: each including file is
// built for its own instruction set, and no function of it may be shared with another.
namespace {

inline float Fma(float a, float b, float c) {
    return __builtin_fmaf(a, b, c);
}
inline float Floor(float v) {
    return __builtin_floorf(v);
}
inline float Rint(float v) {
    return __builtin_rintf(v);
}
inline float ClampF(float v, float lo, float hi) {
    return v < lo ? lo : (hi < v ? hi : v);
}
inline std::int32_t ClampI(std::int32_t v, std::int32_t lo, std::int32_t hi) {
    return v < lo ? lo : (hi < v ? hi : v);
}
inline std::int32_t MaxI(std::int32_t a, std::int32_t b) {
    return a < b ? b : a;
}

inline void CubicWeights(float t, float c[4]) {
    const float omt = 1.0f - t;
    c[0] = ((omt * omt) * t) * -0.75f;
    c[1] = Fma(t * t, Fma(t, 1.25f, -2.25f), 1.0f);
    c[3] = ((t * t) * omt) * -0.75f;
    c[2] = ((1.0f - c[0]) - c[1]) - c[3];
}

inline void Row(const CubicRow& src, const float* xs, const float* ys, std::int32_t count,
                std::uint8_t* out) {
    const float lim_x = static_cast<float>(MaxI(src.width, 16));
    const float lim_y = static_cast<float>(MaxI(src.height, 16));
    for (std::int32_t i = 0; i < count; ++i) {
        float x = ClampF(xs[i], -lim_x, 2.0f * lim_x);
        float y = ClampF(ys[i], -lim_y, 2.0f * lim_y);
        if (xs[i] != xs[i] || ys[i] != ys[i]) {  // not a number: no defined sample
            x = 0;
            y = 0;
        }
        const float fxf = Floor(x), fyf = Floor(y);
        const auto ix = static_cast<std::int32_t>(fxf), iy = static_cast<std::int32_t>(fyf);
        float cx[4], cy[4];
        CubicWeights(x - fxf, cx);
        CubicWeights(y - fyf, cy);
        std::int32_t cols[4], rws[4];
        for (int k = 0; k < 4; ++k) {
            cols[k] = ClampI(ix - 1 + k, 0, src.width - 1);
            rws[k] = ClampI(iy - 1 + k, 0, src.height - 1);
        }
        for (int ch = 0; ch < 3; ++ch) {
            float a = 0;
            for (int r = 0; r < 4; ++r) {
                const std::uint8_t* row =
                    src.pixels + static_cast<std::size_t>(rws[r]) * src.stride;
                float s = static_cast<float>(row[cols[0] * 3 + ch]) * cx[0];
                s = Fma(static_cast<float>(row[cols[1] * 3 + ch]), cx[1], s);
                s = Fma(static_cast<float>(row[cols[2] * 3 + ch]), cx[2], s);
                s = Fma(static_cast<float>(row[cols[3] * 3 + ch]), cx[3], s);
                a = r == 0 ? Fma(s, cy[0], 0.0f) : Fma(s, cy[r], a);
            }
            out[3 * i + ch] = static_cast<std::uint8_t>(ClampF(Rint(a), 0.0f, 255.0f));
        }
    }
}

}  // namespace
}  // namespace zizir::detail::cvc::bicubic
