// Lane-wise approximations shared by the AVX2 and AVX-512 kernels: exponential, tanh, erf,
// the refined reciprocal and quotient, and the two GELU forms, written once over a small lane
// traits type so the 8-lane and 16-lane kernels evaluate exactly the same expressions.
//
// Only the translation units built with the matching instruction-set flags include this header;
// everything lives in an anonymous namespace so no inline body compiled for AVX-512 can be
// picked by the linker for code that runs on a lesser processor.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace zizir::detail::kernels {
namespace {

// Scalar fused multiply-add. std::fma is an inline library function that an unoptimised build
// emits out of line; a copy compiled here with AVX-512 flags could then be the one the linker
// keeps for portable code, so these sources use the builtin instead.
inline float Fmaf(float a, float b, float c) {
    return __builtin_fmaf(a, b, c);
}

#if defined(__AVX2__) && defined(__FMA__)
// Eight lanes of AVX2 with FMA; the reciprocal estimate is the 12-bit one.
struct Lanes8 {
    using V = __m256;
    static constexpr int kWidth = 8;
    static V Load(const float* p) { return _mm256_loadu_ps(p); }
    static void Store(float* p, V v) { _mm256_storeu_ps(p, v); }
    // The first n lanes (1 <= n <= 8); nothing else is touched.
    static void StoreFirst(float* p, V v, int n) {
        const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        _mm256_maskstore_ps(p, _mm256_cmpgt_epi32(_mm256_set1_epi32(n), lane), v);
    }
    // a0 b0 a1 b1 ... a3 b3 and a4 b4 ... a7 b7.
    static void Interleave(V a, V b, V* lo, V* hi) {
        const V l = _mm256_unpacklo_ps(a, b), h = _mm256_unpackhi_ps(a, b);
        *lo = _mm256_permute2f128_ps(l, h, 0x20);
        *hi = _mm256_permute2f128_ps(l, h, 0x31);
    }
    // src[0, 16) to its even and its odd elements.
    static void Deinterleave(const float* src, V* even, V* odd) {
        const V a = _mm256_loadu_ps(src), b = _mm256_loadu_ps(src + 8);
        // Within each 128-bit half: a0 a2 b0 b2 | a4 a6 b4 b6; then the 64-bit quarters reordered.
        *even = _mm256_castpd_ps(_mm256_permute4x64_pd(
            _mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))), 0xd8));
        *odd = _mm256_castpd_ps(_mm256_permute4x64_pd(
            _mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))), 0xd8));
    }
    static V Set(float x) { return _mm256_set1_ps(x); }
    static V Zero() { return _mm256_setzero_ps(); }
    static V Add(V a, V b) { return _mm256_add_ps(a, b); }
    static V Sub(V a, V b) { return _mm256_sub_ps(a, b); }
    static V Mul(V a, V b) { return _mm256_mul_ps(a, b); }
    static V Div(V a, V b) { return _mm256_div_ps(a, b); }
    static V Max(V a, V b) { return _mm256_max_ps(a, b); }
    static V Min(V a, V b) { return _mm256_min_ps(a, b); }
    // a * b + c, a * b - c, c - a * b, each with one rounding.
    static V Fma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
    static V Fms(V a, V b, V c) { return _mm256_fmsub_ps(a, b, c); }
    static V Fnma(V a, V b, V c) { return _mm256_fnmadd_ps(a, b, c); }
    static V RcpEstimate(V a) { return _mm256_rcp_ps(a); }
    static V RoundNearest(V a) {
        return _mm256_round_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    }
    // 2^k for lanes holding whole numbers in the normal exponent range.
    static V Pow2(V k) {
        const __m256i bits = _mm256_add_epi32(_mm256_slli_epi32(_mm256_cvtps_epi32(k), 23),
                                              _mm256_set1_epi32(0x3f800000));
        return _mm256_castsi256_ps(bits);
    }
    static V Abs(V a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
    // 1.0 carrying the sign bit of a.
    static V SignedOne(V a) {
        return _mm256_or_ps(_mm256_and_ps(a, _mm256_set1_ps(-0.0f)), _mm256_set1_ps(1.0f));
    }
    static V Negate(V a) { return _mm256_xor_ps(a, _mm256_set1_ps(-0.0f)); }
};
#endif

#if defined(__AVX512F__)
// Sixteen lanes of AVX-512; the reciprocal estimate is the 14-bit one.
struct Lanes16 {
    using V = __m512;
    static constexpr int kWidth = 16;
    static V Load(const float* p) { return _mm512_loadu_ps(p); }
    static void Store(float* p, V v) { _mm512_storeu_ps(p, v); }
    // The first n lanes (1 <= n <= 16); nothing else is touched.
    static void StoreFirst(float* p, V v, int n) {
        _mm512_mask_storeu_ps(p, static_cast<__mmask16>((1u << n) - 1u), v);
    }
    // a0 b0 a1 b1 ... a7 b7 and a8 b8 ... a15 b15.
    static void Interleave(V a, V b, V* lo, V* hi) {
        const __m512i li =
            _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
        const __m512i hi_index =
            _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
        *lo = _mm512_permutex2var_ps(a, li, b);
        *hi = _mm512_permutex2var_ps(a, hi_index, b);
    }
    // src[0, 32) to its even and its odd elements.
    static void Deinterleave(const float* src, V* even, V* odd) {
        const V a = _mm512_loadu_ps(src), b = _mm512_loadu_ps(src + 16);
        const __m512i ei =
            _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
        const __m512i oi =
            _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
        *even = _mm512_permutex2var_ps(a, ei, b);
        *odd = _mm512_permutex2var_ps(a, oi, b);
    }
    static V Set(float x) { return _mm512_set1_ps(x); }
    static V Zero() { return _mm512_setzero_ps(); }
    static V Add(V a, V b) { return _mm512_add_ps(a, b); }
    static V Sub(V a, V b) { return _mm512_sub_ps(a, b); }
    static V Mul(V a, V b) { return _mm512_mul_ps(a, b); }
    static V Div(V a, V b) { return _mm512_div_ps(a, b); }
    static V Max(V a, V b) { return _mm512_max_ps(a, b); }
    static V Min(V a, V b) { return _mm512_min_ps(a, b); }
    static V Fma(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
    static V Fms(V a, V b, V c) { return _mm512_fmsub_ps(a, b, c); }
    static V Fnma(V a, V b, V c) { return _mm512_fnmadd_ps(a, b, c); }
    static V RcpEstimate(V a) { return _mm512_rcp14_ps(a); }
    static V RoundNearest(V a) {
        return _mm512_roundscale_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    }
    static V Pow2(V k) {
        const __m512i bits = _mm512_add_epi32(_mm512_slli_epi32(_mm512_cvtps_epi32(k), 23),
                                              _mm512_set1_epi32(0x3f800000));
        return _mm512_castsi512_ps(bits);
    }
    static V Abs(V a) {
        return _mm512_castsi512_ps(
            _mm512_and_si512(_mm512_castps_si512(a), _mm512_set1_epi32(0x7fffffff)));
    }
    static V SignedOne(V a) {
        const __m512i sign = _mm512_and_si512(_mm512_castps_si512(a),
                                              _mm512_set1_epi32(static_cast<int>(0x80000000u)));
        return _mm512_castsi512_ps(_mm512_or_si512(sign, _mm512_set1_epi32(0x3f800000)));
    }
    static V Negate(V a) {
        return _mm512_castsi512_ps(_mm512_xor_si512(
            _mm512_castps_si512(a), _mm512_set1_epi32(static_cast<int>(0x80000000u))));
    }
};
#endif

// 1/b: the estimate refined by one Newton step.
template <class L>
inline typename L::V RefinedReciprocal(typename L::V b) {
    const auto one = L::Set(1.0f);
    const auto r = L::RcpEstimate(b);
    const auto e = L::Fms(b, r, one);
    return L::Fnma(r, e, r);
}

// a/b: the estimate of 1/b with one Newton step that folds in the numerator.
template <class L>
inline typename L::V RefinedDivide(typename L::V a, typename L::V b) {
    const auto r = L::RcpEstimate(b);
    const auto q0 = L::Mul(a, r);
    const auto e = L::Fms(b, q0, a);
    return L::Fnma(r, e, q0);
}

// e^y split into the polynomial part p and the power of two s (e^y = p * s), so callers can
// fuse the final product into a following addition. y is clamped to [-87, 87].
template <class L>
inline void PolyExpParts(typename L::V y, typename L::V* p, typename L::V* s) {
    y = L::Max(y, L::Set(-87.0f));
    y = L::Min(y, L::Set(87.0f));
    const auto k = L::RoundNearest(L::Mul(y, L::Set(1.442695f)));
    const auto r = L::Fnma(k, L::Set(0.6931472f), y);
    auto q = L::Fma(r, L::Set(0.041666668f), L::Set(0.16666667f));
    q = L::Fma(r, q, L::Set(0.5f));
    q = L::Fma(r, q, L::Set(1.0f));
    q = L::Fma(r, q, L::Set(1.0f));
    *p = q;
    *s = L::Pow2(k);
}

template <class L>
inline typename L::V PolyExp(typename L::V y) {
    typename L::V p, s;
    PolyExpParts<L>(y, &p, &s);
    return L::Mul(p, s);
}

// tanh(u) by the rational form clamped to [-1, 1]. Arguments beyond +-9 are first brought to
// +-9, where the rational form already exceeds 1 and is clamped, so the result is unchanged
// while u * u can no longer overflow into an infinite quotient for huge inputs.
template <class L>
inline typename L::V PadeTanh(typename L::V u) {
    u = L::Min(L::Max(u, L::Set(-9.0f)), L::Set(9.0f));
    const auto s = L::Mul(u, u);
    const auto num = L::Mul(L::Add(s, L::Set(27.0f)), u);
    const auto den = L::Fma(L::Set(9.0f), s, L::Set(27.0f));
    auto t = RefinedDivide<L>(num, den);
    t = L::Min(t, L::Set(1.0f));
    return L::Max(t, L::Set(-1.0f));
}

// -erf(z) from the Chebyshev fit erfc(a) ~ t * exp(-a^2 + P(t)), t = 1 / (1 + a / 2).
template <class L>
inline typename L::V PolyErf(typename L::V z) {
    const auto a = L::Abs(z);
    const auto t = RefinedReciprocal<L>(L::Fma(L::Set(0.5f), a, L::Set(1.0f)));
    auto P = L::Fma(L::Set(0.17087276f), t, L::Set(-0.82215226f));
    P = L::Fma(P, t, L::Set(1.4885159f));
    P = L::Fma(P, t, L::Set(-1.135204f));
    P = L::Fma(P, t, L::Set(0.27886808f));
    P = L::Fma(P, t, L::Set(-0.18628806f));
    P = L::Fma(P, t, L::Set(0.09678418f));
    P = L::Fma(P, t, L::Set(0.37409195f));
    P = L::Fma(P, t, L::Set(1.0000237f));
    P = L::Fma(P, t, L::Set(-1.2655122f));
    typename L::V p, s;
    PolyExpParts<L>(L::Sub(P, L::Mul(z, z)), &p, &s);
    const auto E = L::Mul(L::Mul(t, s), p);
    const auto sg = L::SignedOne(z);
    return L::Fms(sg, E, sg);
}

// 0.5 x (1 + tanh(0.7978846 (x + 0.044715 x^3))).
template <class L>
inline typename L::V GeluTanh(typename L::V x) {
    const auto x3 = L::Mul(L::Mul(x, x), x);
    const auto u = L::Mul(L::Set(0.7978846f), L::Fma(L::Set(0.044715f), x3, x));
    const auto t = PadeTanh<L>(u);
    const auto h = L::Mul(L::Set(0.5f), x);
    return L::Fma(t, h, h);
}

// 0.5 x (1 + erf(x / sqrt 2)).
template <class L>
inline typename L::V GeluErf(typename L::V x) {
    const auto m = PolyErf<L>(L::Mul(x, L::Set(0.70710677f)));
    const auto h = L::Mul(L::Set(0.5f), x);
    return L::Fnma(h, m, h);
}

// 1 / (1 + e^-x) with the exponential's last product fused into the addition of 1.
template <class L>
inline typename L::V SigmoidLanes(typename L::V x) {
    typename L::V p, s;
    PolyExpParts<L>(L::Negate(x), &p, &s);
    return RefinedReciprocal<L>(L::Fma(p, s, L::Set(1.0f)));
}

}  // namespace
}  // namespace zizir::detail::kernels
