// The lite engine's micro-kernels. This one source is compiled three times (ZZ_LITE_KERN_BUILD
// 0: baseline, 1: AVX2 with FMA, 2: AVX-512); each build exports only its table accessor (and
// its int8 block), everything else stays local to the build's object so that no instruction of
// one build can reach another through a shared inline function. For the same reason this file
// includes no C++ library header with inline templates.
#include <math.h>
#include <stdint.h>
#include <string.h>

#if ZZ_LITE_KERN_BUILD > 0
#include <immintrin.h>
#endif

#include "kern.hpp"

namespace zizir::vessil {
namespace {

// ---------------------------------------------------------------------------------------------
// Vector layer: V holds KW floats; a panel row (NR = 2 * KW floats) is two vectors.

#if ZZ_LITE_KERN_BUILD == 2
constexpr int KW = 16;
struct V {
    __m512 v;
};
using M = __mmask16;
inline V vload(const float* p) {
    return {_mm512_loadu_ps(p)};
}
inline void vstore(float* p, V a) {
    _mm512_storeu_ps(p, a.v);
}
inline V vset(float x) {
    return {_mm512_set1_ps(x)};
}
inline V vadd(V a, V b) {
    return {_mm512_add_ps(a.v, b.v)};
}
inline V vsub(V a, V b) {
    return {_mm512_sub_ps(a.v, b.v)};
}
inline V vmul(V a, V b) {
    return {_mm512_mul_ps(a.v, b.v)};
}
inline V vdiv(V a, V b) {
    return {_mm512_div_ps(a.v, b.v)};
}
inline V vmax(V a, V b) {
    return {_mm512_max_ps(a.v, b.v)};
}
inline V vmin(V a, V b) {
    return {_mm512_min_ps(a.v, b.v)};
}
// a * b + c, rounded once.
inline V vfma(V a, V b, V c) {
    return {_mm512_fmadd_ps(a.v, b.v, c.v)};
}
inline M vgt(V a, V b) {
    return _mm512_cmp_ps_mask(a.v, b.v, _CMP_GT_OQ);
}
inline M vlt(V a, V b) {
    return _mm512_cmp_ps_mask(a.v, b.v, _CMP_LT_OQ);
}
inline V vsel(M m, V yes, V no) {
    return {_mm512_mask_blend_ps(m, no.v, yes.v)};
}
inline V vabs(V a) {
    return {_mm512_abs_ps(a.v)};
}
inline V vcopysign(V mag, V sign) {
    const __m512 s = _mm512_and_ps(sign.v, _mm512_set1_ps(-0.0f));
    return {_mm512_or_ps(_mm512_abs_ps(mag.v), s)};
}
// trunc(x) as float, via the integer conversion.
inline V vtrunc(V a) {
    return {_mm512_cvtepi32_ps(_mm512_cvttps_epi32(a.v))};
}
// 2^n for integral float n, built in the exponent bits of 1.0.
inline V vpow2(V n) {
    const __m512i e = _mm512_slli_epi32(_mm512_cvttps_epi32(n.v), 23);
    return {_mm512_castsi512_ps(_mm512_add_epi32(e, _mm512_castps_si512(_mm512_set1_ps(1.0f))))};
}
inline float vlane(V a, int i) {
    alignas(64) float t[16];
    _mm512_store_ps(t, a.v);
    return t[i];
}
#elif ZZ_LITE_KERN_BUILD == 1
constexpr int KW = 8;
struct V {
    __m256 v;
};
using M = __m256;
inline V vload(const float* p) {
    return {_mm256_loadu_ps(p)};
}
inline void vstore(float* p, V a) {
    _mm256_storeu_ps(p, a.v);
}
inline V vset(float x) {
    return {_mm256_set1_ps(x)};
}
inline V vadd(V a, V b) {
    return {_mm256_add_ps(a.v, b.v)};
}
inline V vsub(V a, V b) {
    return {_mm256_sub_ps(a.v, b.v)};
}
inline V vmul(V a, V b) {
    return {_mm256_mul_ps(a.v, b.v)};
}
inline V vdiv(V a, V b) {
    return {_mm256_div_ps(a.v, b.v)};
}
inline V vmax(V a, V b) {
    return {_mm256_max_ps(a.v, b.v)};
}
inline V vmin(V a, V b) {
    return {_mm256_min_ps(a.v, b.v)};
}
inline V vfma(V a, V b, V c) {
    return {_mm256_fmadd_ps(a.v, b.v, c.v)};
}
inline M vgt(V a, V b) {
    return _mm256_cmp_ps(a.v, b.v, _CMP_GT_OQ);
}
inline M vlt(V a, V b) {
    return _mm256_cmp_ps(a.v, b.v, _CMP_LT_OQ);
}
inline V vsel(M m, V yes, V no) {
    return {_mm256_blendv_ps(no.v, yes.v, m)};
}
inline V vabs(V a) {
    return {_mm256_andnot_ps(_mm256_set1_ps(-0.0f), a.v)};
}
inline V vcopysign(V mag, V sign) {
    const __m256 s = _mm256_and_ps(sign.v, _mm256_set1_ps(-0.0f));
    return {_mm256_or_ps(vabs(mag).v, s)};
}
inline V vtrunc(V a) {
    return {_mm256_cvtepi32_ps(_mm256_cvttps_epi32(a.v))};
}
inline V vpow2(V n) {
    const __m256i e = _mm256_slli_epi32(_mm256_cvttps_epi32(n.v), 23);
    return {_mm256_castsi256_ps(_mm256_add_epi32(e, _mm256_castps_si256(_mm256_set1_ps(1.0f))))};
}
inline float vlane(V a, int i) {
    alignas(32) float t[8];
    _mm256_store_ps(t, a.v);
    return t[i];
}
#else
constexpr int KW = 1;
struct V {
    float v;
};
using M = bool;
inline V vload(const float* p) {
    return {*p};
}
inline void vstore(float* p, V a) {
    *p = a.v;
}
inline V vset(float x) {
    return {x};
}
inline V vadd(V a, V b) {
    return {a.v + b.v};
}
inline V vsub(V a, V b) {
    return {a.v - b.v};
}
inline V vmul(V a, V b) {
    return {a.v * b.v};
}
inline V vdiv(V a, V b) {
    return {a.v / b.v};
}
// The baseline keeps max/min semantics of the vector builds: the second operand wins on NaN.
inline V vmax(V a, V b) {
    return {a.v > b.v ? a.v : b.v};
}
inline V vmin(V a, V b) {
    return {a.v < b.v ? a.v : b.v};
}
// The baseline rounds the product and the sum separately.
inline V vfma(V a, V b, V c) {
    const float p = a.v * b.v;
    return {p + c.v};
}
inline M vgt(V a, V b) {
    return a.v > b.v;
}
inline M vlt(V a, V b) {
    return a.v < b.v;
}
inline V vsel(M m, V yes, V no) {
    return m ? yes : no;
}
inline V vabs(V a) {
    return {fabsf(a.v)};
}
inline V vcopysign(V mag, V sign) {
    return {copysignf(mag.v, sign.v)};
}
inline V vtrunc(V a) {
    return {static_cast<float>(static_cast<int32_t>(a.v))};
}
inline V vpow2(V n) {
    const int32_t e = static_cast<int32_t>(n.v);
    uint32_t bits = 0x3F800000u;
    bits += static_cast<uint32_t>(e) << 23;
    float r;
    memcpy(&r, &bits, 4);
    return {r};
}
inline float vlane(V a, int) {
    return a.v;
}
#endif

constexpr int NR = 2 * KW;

inline int imin(int a, int b) {
    return a < b ? a : b;
}
inline int imax(int a, int b) {
    return a > b ? a : b;
}

// Activation of a vector: 1 hard-swish y * clamp(y / 6 + 1 / 2, 0, 1), 2 ReLU, else none.
inline V Act(V y, int32_t act) {
    if (act == kActHardSwish) {
        const V g = vfma(y, vset(0.16666667f), vset(0.5f));
        return vmul(y, vmin(vmax(g, vset(0.0f)), vset(1.0f)));
    }
    if (act == kActRelu) return vmax(y, vset(0.0f));
    return y;
}

inline float ActScalar(float y, int32_t act) {
    if (act == kActHardSwish) {
        const float g = y * 0.16666667f + 0.5f;
        const float c = g < 0.0f ? 0.0f : (g > 1.0f ? 1.0f : g);
        return y * c;
    }
    if (act == kActRelu) return y > 0.0f ? y : 0.0f;
    return y;
}

// ---------------------------------------------------------------------------------------------
// Numerical building blocks.

// Cephes single-precision exp, argument clamped at -87.3 so that the result stays normal.
inline V Exp(V x) {
    x = vmax(x, vset(-87.3f));
    const V fx = vfma(x, vset(1.44269504f), vset(0.5f));
    V n = vtrunc(fx);
    n = vsub(n, vsel(vgt(n, fx), vset(1.0f), vset(0.0f)));
    V r = vsub(x, vmul(n, vset(0.693359375f)));
    r = vadd(r, vmul(n, vset(2.1219444e-4f)));
    V p = vfma(vset(1.9875691500e-4f), r, vset(1.3981999507e-3f));
    p = vfma(p, r, vset(8.3334519073e-3f));
    p = vfma(p, r, vset(4.1665795894e-2f));
    p = vfma(p, r, vset(1.6666665459e-1f));
    p = vfma(p, r, vset(0.5f));
    const V y = vfma(vmul(r, r), p, vadd(r, vset(1.0f)));
    return vmul(y, vpow2(n));
}

inline float ExpScalar(float x) {
    return vlane(Exp(vset(x)), 0);
}

// Cephes single-precision log for arguments of at least 1.
#if ZZ_LITE_KERN_BUILD == 0
inline float Log1Plus(float u) {
    uint32_t bits;
    memcpy(&bits, &u, 4);
    const int e = static_cast<int>((bits >> 23) & 0xFF);
    bits = (bits & 0x807FFFFFu) | 0x3F000000u;
    float f;
    memcpy(&f, &bits, 4);
    int k;
    float m;
    if (f >= 0.70710678f) {
        k = e - 126;
        m = f - 1.0f;
    } else {
        k = e - 127;
        m = (f + f) - 1.0f;
    }
    float p = 7.0376836292e-2f * m - 1.1514610310e-1f;
    p = p * m + 1.1676998740e-1f;
    p = p * m - 1.2420140846e-1f;
    p = p * m + 1.4249322787e-1f;
    p = p * m - 1.6668057665e-1f;
    p = p * m + 2.0000714765e-1f;
    p = p * m - 2.4999993993e-1f;
    p = p * m + 3.3333331174e-1f;
    const float m2 = m * m;
    const float m3 = m2 * m;
    float l = m - 0.5f * m2;
    l = l + p * m3;
    l = l + static_cast<float>(k) * 0.69314718f;
    return l;
}
#else
inline V Log1Plus(V u) {
#if ZZ_LITE_KERN_BUILD == 2
    const __m512i bits = _mm512_castps_si512(u.v);
    const __m512i e = _mm512_and_si512(_mm512_srli_epi32(bits, 23), _mm512_set1_epi32(0xFF));
    const __m512i fb = _mm512_or_si512(_mm512_and_si512(bits, _mm512_set1_epi32(0x807FFFFF)),
                                       _mm512_set1_epi32(0x3F000000));
    const V f = {_mm512_castsi512_ps(fb)};
    const V ef = {_mm512_cvtepi32_ps(e)};
#else
    const __m256i bits = _mm256_castps_si256(u.v);
    const __m256i e = _mm256_and_si256(_mm256_srli_epi32(bits, 23), _mm256_set1_epi32(0xFF));
    const __m256i fb = _mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi32(0x807FFFFF)),
                                       _mm256_set1_epi32(0x3F000000));
    const V f = {_mm256_castsi256_ps(fb)};
    const V ef = {_mm256_cvtepi32_ps(e)};
#endif
    const M small = vlt(f, vset(0.70710678f));
    const V k = vsub(ef, vsel(small, vset(127.0f), vset(126.0f)));
    const V m = vsub(vsel(small, vadd(f, f), f), vset(1.0f));
    V p = vfma(vset(7.0376836292e-2f), m, vset(-1.1514610310e-1f));
    p = vfma(p, m, vset(1.1676998740e-1f));
    p = vfma(p, m, vset(-1.2420140846e-1f));
    p = vfma(p, m, vset(1.4249322787e-1f));
    p = vfma(p, m, vset(-1.6668057665e-1f));
    p = vfma(p, m, vset(2.0000714765e-1f));
    p = vfma(p, m, vset(-2.4999993993e-1f));
    p = vfma(p, m, vset(3.3333331174e-1f));
    const V m2 = vmul(m, m);
    V y = vmul(vmul(p, m), m2);
    y = vfma(k, vset(-2.1219444e-4f), y);
    y = vfma(m2, vset(-0.5f), y);
    V l = vadd(m, y);
    l = vfma(k, vset(0.693359375f), l);
    return l;
}
#endif

// erf from the erfc formula of Numerical Recipes (fractional error below 1.2e-7).
inline V Erf(V z) {
    const V a = vabs(z);
    const V t = vdiv(vset(1.0f), vfma(vset(0.5f), a, vset(1.0f)));
    V q = vfma(t, vset(0.17087277f), vset(-0.82215223f));
    q = vfma(t, q, vset(1.48851587f));
    q = vfma(t, q, vset(-1.13520398f));
    q = vfma(t, q, vset(0.27886807f));
    q = vfma(t, q, vset(-0.18628806f));
    q = vfma(t, q, vset(0.09678418f));
    q = vfma(t, q, vset(0.37409196f));
    q = vfma(t, q, vset(1.00002368f));
    q = vmul(t, q);
    V g = vadd(vsub(vset(-1.26551223f), vmul(a, a)), q);
    g = vmin(vmax(g, vset(-87.3f)), vset(0.0f));
    const V e = vsub(vset(1.0f), vmul(t, Exp(g)));
    return vcopysign(e, z);
}

// ---------------------------------------------------------------------------------------------
// GEMM micro-kernels over the panel layout.

#if ZZ_LITE_KERN_BUILD == 2
constexpr int kRowBlock = 128;
constexpr int kGroup = 8;
#elif ZZ_LITE_KERN_BUILD == 1
constexpr int kRowBlock = 96;
constexpr int kGroup = 6;
#else
constexpr int kRowBlock = 64;
constexpr int kGroup = 4;
#endif

void Pack(const float* w, int32_t n, int32_t k, float* out) {
    if (n < 1 || k < 1) return;
    const int panels = (n + NR - 1) / NR;
    for (int p = 0; p < panels; ++p) {
        for (int kk = 0; kk < k; ++kk) {
            float* dst = out + (static_cast<int64_t>(p) * k + kk) * NR;
            for (int j = 0; j < NR; ++j) {
                const int row = p * NR + j;
                dst[j] = row < n ? w[static_cast<int64_t>(row) * k + kk] : 0.0f;
            }
        }
    }
}

// One group of G rows against one panel; the 2 * G accumulators stay in registers over k.
template <int G, bool kAcc>
inline void PanelGroup(const float* a, int lda, int k, const float* panel, const float* bias,
                       float* c, int ldc, int32_t act) {
    V c0[G], c1[G];
    for (int g = 0; g < G; ++g) {
        if (kAcc) {
            c0[g] = vload(c + g * ldc);
            c1[g] = vload(c + g * ldc + KW);
        } else {
            c0[g] = vload(bias);
            c1[g] = vload(bias + KW);
        }
    }
    for (int kk = 0; kk < k; ++kk) {
        const V w0 = vload(panel + kk * NR);
        const V w1 = vload(panel + kk * NR + KW);
        for (int g = 0; g < G; ++g) {
            const V x = vset(a[static_cast<int64_t>(g) * lda + kk]);
            c0[g] = vfma(x, w0, c0[g]);
            c1[g] = vfma(x, w1, c1[g]);
        }
    }
    for (int g = 0; g < G; ++g) {
        vstore(c + g * ldc, Act(c0[g], act));
        vstore(c + g * ldc + KW, Act(c1[g], act));
    }
}

template <bool kAcc>
void GemmImpl(const float* a, int32_t m, int32_t k, int32_t lda, const float* packed,
              const float* bias, int32_t n, float* c, int32_t ldc, int32_t act) {
    if (m < 1 || n < NR) return;
    const int panels = n / NR;
    for (int r0 = 0; r0 < m; r0 += kRowBlock) {
        const int rows = imin(kRowBlock, m - r0);
        for (int p = 0; p < panels; ++p) {
            const float* panel = packed + static_cast<int64_t>(p) * k * NR;
            const float* pb = kAcc ? nullptr : bias + p * NR;
            int i = 0;
            auto at = [&](int row) { return a + static_cast<int64_t>(r0 + row) * lda; };
            auto ct = [&](int row) { return c + static_cast<int64_t>(r0 + row) * ldc + p * NR; };
            for (; i + kGroup <= rows; i += kGroup)
                PanelGroup<kGroup, kAcc>(at(i), lda, k, panel, pb, ct(i), ldc, act);
            if (!kAcc) {
                if (kGroup > 4 && i + 4 <= rows) {
                    PanelGroup<4, kAcc>(at(i), lda, k, panel, pb, ct(i), ldc, act);
                    i += 4;
                }
                if (i + 2 <= rows) {
                    PanelGroup<2, kAcc>(at(i), lda, k, panel, pb, ct(i), ldc, act);
                    i += 2;
                }
            }
            for (; i < rows; ++i)
                PanelGroup<1, kAcc>(at(i), lda, k, panel, pb, ct(i), ldc, act);
        }
    }
}

void Gemm(const float* a, int32_t m, int32_t k, int32_t lda, const float* packed, const float* bias,
          int32_t n, float* c, int32_t ldc, int32_t act) {
    GemmImpl<false>(a, m, k, lda, packed, bias, n, c, ldc, act);
}

void GemmAcc(const float* a, int32_t m, int32_t k, int32_t lda, const float* packed, int32_t n,
             float* c, int32_t ldc, int32_t act) {
    GemmImpl<true>(a, m, k, lda, packed, nullptr, n, c, ldc, act);
}

// Three sources summed into one group's accumulators; H selects the half panel (KW columns).
template <int G, bool kHalf>
inline void Panel3Group(const float* const* a3, int64_t row_off, int k, const float* const* p3,
                        int64_t panel_off, const float* bias, float* c, int ldc, int lda,
                        int32_t act) {
    V c0[G], c1[G];
    for (int g = 0; g < G; ++g) {
        c0[g] = vload(bias);
        if (!kHalf) c1[g] = vload(bias + KW);
    }
    for (int t = 0; t < 3; ++t) {
        const float* a = a3[t] + row_off;
        const float* panel = p3[t] + panel_off;
        for (int kk = 0; kk < k; ++kk) {
            const V w0 = vload(panel + kk * NR);
            const V w1 = kHalf ? w0 : vload(panel + kk * NR + KW);
            for (int g = 0; g < G; ++g) {
                const V x = vset(a[static_cast<int64_t>(g) * lda + kk]);
                c0[g] = vfma(x, w0, c0[g]);
                if (!kHalf) c1[g] = vfma(x, w1, c1[g]);
            }
        }
    }
    for (int g = 0; g < G; ++g) {
        vstore(c + g * ldc, Act(c0[g], act));
        if (!kHalf) vstore(c + g * ldc + KW, Act(c1[g], act));
    }
}

// All m rows of one panel: groups of the first size while they fill, then smaller ones.
template <int G, bool kHalf>
inline int Gemm3Rows(const float* const* a3, int i, int32_t m, int32_t k, int32_t lda,
                     const float* const* p3, int p, const float* bias, float* c, int32_t ldc,
                     int32_t act) {
    const int64_t panel_off = static_cast<int64_t>(p) * k * NR;
    for (; i + G <= m; i += G)
        Panel3Group<G, kHalf>(a3, static_cast<int64_t>(i) * lda, k, p3, panel_off, bias + p * NR,
                              c + static_cast<int64_t>(i) * ldc + p * NR, ldc, lda, act);
    return i;
}

template <bool kHalf>
void Gemm3Panel(const float* const* a3, int32_t m, int32_t k, int32_t lda, const float* const* p3,
                int p, const float* bias, float* c, int32_t ldc, int32_t act) {
    int i = Gemm3Rows<kGroup, kHalf>(a3, 0, m, k, lda, p3, p, bias, c, ldc, act);
    if (kGroup > 4) i = Gemm3Rows<4, kHalf>(a3, i, m, k, lda, p3, p, bias, c, ldc, act);
    i = Gemm3Rows<2, kHalf>(a3, i, m, k, lda, p3, p, bias, c, ldc, act);
    Gemm3Rows<1, kHalf>(a3, i, m, k, lda, p3, p, bias, c, ldc, act);
}

void Gemm3(const float* const* a3, int32_t m, int32_t k, int32_t lda, const float* const* packed3,
           const float* bias, int32_t n, float* c, int32_t ldc, int32_t act) {
    if (m < 1) return;
    const int panels = n / NR;
    for (int p = 0; p < panels; ++p)
        Gemm3Panel<false>(a3, m, k, lda, packed3, p, bias, c, ldc, act);
    if (n % NR >= NR / 2) Gemm3Panel<true>(a3, m, k, lda, packed3, panels, bias, c, ldc, act);
}

// Four output channels in one 4-lane accumulator, in every build.
struct V4 {
#if ZZ_LITE_KERN_BUILD > 0
    __m128 v;
#else
    float v[4];
#endif
};
inline V4 V4Load(const float* p) {
#if ZZ_LITE_KERN_BUILD > 0
    return {_mm_loadu_ps(p)};
#else
    return {{p[0], p[1], p[2], p[3]}};
#endif
}
inline V4 V4Fma(float a, V4 w, V4 c) {
#if ZZ_LITE_KERN_BUILD > 0
    return {_mm_fmadd_ps(_mm_set1_ps(a), w.v, c.v)};
#else
    V4 r;
    for (int j = 0; j < 4; ++j) {
        const float p = a * w.v[j];
        r.v[j] = p + c.v[j];
    }
    return r;
#endif
}
inline void V4Store(float* out, V4 c, int n, int32_t act) {
    float t[4];
#if ZZ_LITE_KERN_BUILD > 0
    _mm_storeu_ps(t, c.v);
#else
    for (int j = 0; j < 4; ++j)
        t[j] = c.v[j];
#endif
    for (int j = 0; j < n; ++j)
        out[j] = ActScalar(t[j], act);
}

void GemmN4(const float* a, int32_t m, int32_t k, int32_t lda, const float* narrow,
            const float* bias4, int32_t n, float* c, int32_t ldc, int32_t act) {
    if (m < 1 || n < 1) return;
    const int cols = imin(n, 4);
    const V4 b = V4Load(bias4);
    int i = 0;
    for (; i + 8 <= m; i += 8) {
        V4 acc[8];
        for (int g = 0; g < 8; ++g)
            acc[g] = b;
        for (int kk = 0; kk < k; ++kk) {
            const V4 w = V4Load(narrow + kk * 4);
            for (int g = 0; g < 8; ++g)
                acc[g] = V4Fma(a[static_cast<int64_t>(i + g) * lda + kk], w, acc[g]);
        }
        for (int g = 0; g < 8; ++g)
            V4Store(c + static_cast<int64_t>(i + g) * ldc, acc[g], cols, act);
    }
    for (; i < m; ++i) {
        V4 acc = b;
        for (int kk = 0; kk < k; ++kk)
            acc = V4Fma(a[static_cast<int64_t>(i) * lda + kk], V4Load(narrow + kk * 4), acc);
        V4Store(c + static_cast<int64_t>(i) * ldc, acc, cols, act);
    }
}

// ---------------------------------------------------------------------------------------------
// Depthwise convolutions.

void Dw9(const float* in, int32_t t_count, int32_t c_count, const float* w, const float* bias,
         float* out) {
    if (t_count < 1 || c_count < 1) return;
    const int cv = (c_count / KW) * KW;
    for (int t = 0; t < t_count; ++t) {
        const int j0 = imax(0, 4 - t), j1 = imin(9, t_count + 4 - t);
        float* o = out + static_cast<int64_t>(t) * c_count;
        for (int c = 0; c < cv; c += KW) {
            V y = vload(bias + c);
            for (int j = j0; j < j1; ++j)
                y = vfma(vload(in + static_cast<int64_t>(t + j - 4) * c_count + c),
                         vload(w + j * c_count + c), y);
            vstore(o + c, y);
        }
        for (int c = cv; c < c_count; ++c) {
            float y = bias[c];
            for (int j = j0; j < j1; ++j) {
                const float p =
                    in[static_cast<int64_t>(t + j - 4) * c_count + c] * w[j * c_count + c];
                y = y + p;
            }
            o[c] = y;
        }
    }
}

void Dw2d(const float* in, int32_t h, int32_t w, int32_t c_count, const float* wt,
          const float* bias, int32_t k, int32_t stride, int32_t pad, float* out, int32_t out_w,
          int32_t first, int32_t end, int32_t act) {
    if (out_w < 1 || c_count < 1 || first >= end) return;
    const int64_t row = static_cast<int64_t>(w) * c_count;
    for (int oy = first; oy < end; ++oy) {
        const int iy0 = oy * stride - pad;
        const int ky0 = imax(0, -iy0), ky1 = imin(k, h - iy0);
        for (int ox = 0; ox < out_w; ++ox) {
            const int ix0 = ox * stride - pad;
            const int kx0 = imax(0, -ix0), kx1 = imin(k, w - ix0);
            float* o = out + (static_cast<int64_t>(oy) * out_w + ox) * c_count;
            // Offsets stay integers until a tap is known to lie inside the input.
            const int64_t base = iy0 * row + static_cast<int64_t>(ix0) * c_count;
            const bool full = ky0 == 0 && kx0 == 0 && ky1 == k && kx1 == k;
            for (int c = 0; c < c_count; c += KW) {
                V y = vload(bias + c);
                if (full && k == 3) {
                    for (int ky = 0; ky < 3; ++ky) {
                        const float* r = in + base + ky * row + c;
                        y = vfma(vload(r), vload(wt + (ky * 3) * c_count + c), y);
                        y = vfma(vload(r + c_count), vload(wt + (ky * 3 + 1) * c_count + c), y);
                        y = vfma(vload(r + 2 * c_count), vload(wt + (ky * 3 + 2) * c_count + c), y);
                    }
                } else if (full && k == 5) {
                    for (int ky = 0; ky < 5; ++ky) {
                        const float* r = in + base + ky * row + c;
                        const float* wr = wt + (ky * 5) * c_count + c;
                        y = vfma(vload(r), vload(wr), y);
                        y = vfma(vload(r + c_count), vload(wr + c_count), y);
                        y = vfma(vload(r + 2 * c_count), vload(wr + 2 * c_count), y);
                        y = vfma(vload(r + 3 * c_count), vload(wr + 3 * c_count), y);
                        y = vfma(vload(r + 4 * c_count), vload(wr + 4 * c_count), y);
                    }
                } else {
                    for (int ky = ky0; ky < ky1; ++ky)
                        for (int kx = kx0; kx < kx1; ++kx)
                            y = vfma(vload(in + base + ky * row + static_cast<int64_t>(kx) * c_count
                                           + c),
                                     vload(wt + (ky * k + kx) * c_count + c), y);
                }
                vstore(o + c, Act(y, act));
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Single-input-channel convolution.

void C1Conv(const float* in, int32_t h, int32_t w, int32_t cout, const float* wt, const float* bias,
            int32_t k, int32_t stride, int32_t pad, float* out, int32_t out_w, int32_t oy0,
            int32_t oy1, int32_t act) {
    if (oy1 <= oy0 || out_w < 1 || cout < 1) return;
    const int taps = k * k;
    float tap[64];
    for (int oy = oy0; oy < oy1; ++oy) {
        const int iy0 = oy * stride - pad;
        const bool rows_in = iy0 >= 0 && iy0 + k <= h;
        for (int ox = 0; ox < out_w; ++ox) {
            const int ix0 = ox * stride - pad;
            float* o = out + (static_cast<int64_t>(oy) * out_w + ox) * cout;
            if (k == 3 && rows_in && ix0 >= 0 && ix0 + 3 <= w) {
                // Interior pixel of the common 3 x 3 case: the nine samples are read directly.
                const float* r0 = in + static_cast<int64_t>(iy0) * w + ix0;
                const float* r1 = r0 + w;
                const float* r2 = r1 + w;
                const float s[9] = {r0[0], r0[1], r0[2], r1[0], r1[1], r1[2], r2[0], r2[1], r2[2]};
                for (int co = 0; co < cout; co += KW) {
                    V y = vload(bias + co);
                    for (int t = 0; t < 9; ++t)
                        y = vfma(vset(s[t]), vload(wt + t * cout + co), y);
                    vstore(o + co, Act(y, act));
                }
                continue;
            }
            for (int dy = 0; dy < k; ++dy) {
                const int iy = iy0 + dy;
                float* dst = tap + dy * k;
                if (iy < 0 || iy >= h) {
                    memset(dst, 0, sizeof(float) * static_cast<unsigned>(k));
                    continue;
                }
                for (int dx = 0; dx < k; ++dx) {
                    const int ix = ix0 + dx;
                    dst[dx] = (ix < 0 || ix >= w) ? 0.0f : in[static_cast<int64_t>(iy) * w + ix];
                }
            }
            for (int co = 0; co < cout; co += KW) {
                V y = vload(bias + co);
                for (int t = 0; t < taps; ++t)
                    y = vfma(vset(tap[t]), vload(wt + t * cout + co), y);
                vstore(o + co, Act(y, act));
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Row kernels.

void RowMax(const float* row, int32_t n, int32_t* index, float* prob) {
    if (n <= 0) {
        *index = 0;
        *prob = 1.0f / 0.0f;
        return;
    }
    float m = -3e38f;
    int best = 0;
#if ZZ_LITE_KERN_BUILD > 0
    // Whole vectors over ceil(n / KW) blocks; the callers pad n to a whole number of them.
    const int blocks = (n + KW - 1) / KW;
    V mv = vset(-3e38f);
    float idx[KW];
    for (int j = 0; j < KW; ++j)
        idx[j] = 0.0f;
    V iv = vload(idx);
    V lane;
    {
        float l[KW];
        for (int j = 0; j < KW; ++j)
            l[j] = static_cast<float>(j);
        lane = vload(l);
    }
    for (int b = 0; b < blocks; ++b) {
        const V x = vload(row + b * KW);
        const M gt = vgt(x, mv);
        mv = vsel(gt, x, mv);
        iv = vsel(gt, vadd(lane, vset(static_cast<float>(b * KW))), iv);
    }
    for (int j = 0; j < KW; ++j) {
        const float v = vlane(mv, j);
        const int i = static_cast<int>(vlane(iv, j));
        if (v > m || (v == m && i < best)) {
            m = v;
            best = i;
        }
    }
    V s = vset(0.0f);
    const V mm = vset(m);
    for (int b = 0; b < blocks; ++b)
        s = vadd(s, Exp(vsub(vload(row + b * KW), mm)));
    float sum = 0.0f;
    for (int j = 0; j < KW; ++j)
        sum += vlane(s, j);
#else
    for (int i = 0; i < n; ++i) {
        if (row[i] > m) {
            m = row[i];
            best = i;
        }
    }
    float sum = 0.0f;
    for (int i = 0; i < n; ++i)
        sum += ExpScalar(row[i] - m);
#endif
    *index = best;
    *prob = 1.0f / sum;
}

void SoftmaxRow(float* x, int32_t n) {
    if (n <= 0) return;
    float m = -1.0f / 0.0f;
    for (int i = 0; i < n; ++i)
        m = x[i] > m ? x[i] : m;
    const int nv = (n / KW) * KW;
    V s = vset(0.0f);
    const V mm = vset(m);
    for (int i = 0; i < nv; i += KW) {
        const V e = Exp(vsub(vload(x + i), mm));
        vstore(x + i, e);
        s = vadd(s, e);
    }
    float sum = 0.0f;
    for (int j = 0; j < KW; ++j)
        sum += vlane(s, j);
    if (nv < n) {
        // The tail goes through one scratch vector whose lanes past the row hold the maximum.
        float t[KW];
        for (int j = 0; j < KW; ++j)
            t[j] = nv + j < n ? x[nv + j] : m;
        const V e = Exp(vsub(vload(t), mm));
        for (int j = 0; nv + j < n; ++j) {
            x[nv + j] = vlane(e, j);
            sum += vlane(e, j);
        }
    }
    const V r = vset(1.0f / sum);
    for (int i = 0; i < nv; i += KW)
        vstore(x + i, vmul(vload(x + i), r));
    for (int i = nv; i < n; ++i)
        x[i] *= vlane(r, 0);
}

void SoftplusMul(float* data, uint64_t count, float s) {
#if ZZ_LITE_KERN_BUILD > 0
    const uint64_t nv = (count / KW) * KW;
    const V sv = vset(s);
    for (uint64_t i = 0; i < nv; i += KW) {
        const V v = vload(data + i);
        const V e = Exp(vsub(vset(0.0f), vabs(v)));
        const V y = vadd(vmax(v, vset(0.0f)), Log1Plus(vadd(vset(1.0f), e)));
        vstore(data + i, vmul(y, sv));
    }
    for (uint64_t i = nv; i < count; ++i) {
        float v = data[i];
        if (!(v > 20.0f) && v == v) v = log1pf(expf(v));
        data[i] = v * s;
    }
#else
    for (uint64_t i = 0; i < count; ++i) {
        const float v = data[i];
        const float e = ExpScalar(-fabsf(v));
        const float y = (v > 0.0f ? v : 0.0f) + Log1Plus(1.0f + e);
        data[i] = y * s;
    }
#endif
}

void GeluRow(float* x, int32_t n) {
    if (n <= 0) return;
#if ZZ_LITE_KERN_BUILD > 0
    const int nv = (n / KW) * KW;
#else
    const int nv = n;
#endif
    for (int i = 0; i < nv; i += KW) {
        const V v = vload(x + i);
        const V e = Erf(vmul(v, vset(0.70710678f)));
        vstore(x + i, vmul(vmul(v, vset(0.5f)), vadd(vset(1.0f), e)));
    }
    for (int i = nv; i < n; ++i) {
        const float v = x[i];
        x[i] = (v * 0.5f) * (1.0f + erff(v * 0.70710678f));
    }
}

// ---------------------------------------------------------------------------------------------

constexpr KernTable kTable = {
#if ZZ_LITE_KERN_BUILD == 2
    "avx512",
#elif ZZ_LITE_KERN_BUILD == 1
    "avx2",
#else
    "scalar",
#endif
    NR,       &Pack,        &Gemm,   &Dw9,     &RowMax,     &Dw2d,    &C1Conv,
    &Gemm3,   &SoftplusMul, &GemmN4, &GemmAcc, &SoftmaxRow, &GeluRow,
};

}  // namespace

#if ZZ_LITE_KERN_BUILD == 2
const KernTable* KernAvx512() {
    return &kTable;
}

// 4-byte unsigned-by-signed dot products, one 512-bit accumulation per activation row; the
// unsigned activations carry +128, taken back through the weight row sums at the end.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void BlockVnni(
    const std::int8_t*, const std::uint8_t* ua, std::int32_t r, const std::int8_t* w,
    std::int32_t kp, const std::int32_t* rowsum, std::int32_t* out) {
    __m512i acc[4];
    for (int i = 0; i < 4; ++i)
        acc[i] = _mm512_setzero_si512();
    for (int l = 0; l + 4 <= kp; l += 4) {
        const __m512i wv = _mm512_loadu_si512(w + (l / 4) * 64);
        for (int i = 0; i < r; ++i) {
            int32_t four;
            memcpy(&four, ua + static_cast<int64_t>(i) * kp + l, 4);
            acc[i] = _mm512_dpbusd_epi32(acc[i], _mm512_set1_epi32(four), wv);
        }
    }
    const __m512i bias = _mm512_slli_epi32(_mm512_loadu_si512(rowsum), 7);
    for (int i = 0; i < r; ++i)
        _mm512_storeu_si512(out + i * 16, _mm512_sub_epi32(acc[i], bias));
}
#elif ZZ_LITE_KERN_BUILD == 1
const KernTable* KernAvx2() {
    return &kTable;
}

// Sign-extended 16-bit products added in pairs, then neighbouring pairs, 8 rows per vector.
void BlockAvx2(const std::int8_t* a, const std::uint8_t*, std::int32_t r, const std::int8_t* w,
               std::int32_t kp, const std::int32_t*, std::int32_t* out) {
    for (int i = 0; i < r; ++i) {
        __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
        const std::int8_t* ai = a + static_cast<int64_t>(i) * kp;
        for (int l = 0; l + 4 <= kp; l += 4) {
            const std::int8_t* blk = w + (l / 4) * 64;
            int32_t four;
            memcpy(&four, ai + l, 4);
            // The four activation bytes, repeated for every row, widened to 16 bits.
            const __m256i av = _mm256_cvtepi8_epi16(_mm_set1_epi32(four));
            const __m256i w0 = _mm256_cvtepi8_epi16(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk)));  // rows 0..3
            const __m256i w1 = _mm256_cvtepi8_epi16(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 16)));  // rows 4..7
            const __m256i w2 = _mm256_cvtepi8_epi16(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 32)));  // rows 8..11
            const __m256i w3 = _mm256_cvtepi8_epi16(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 48)));  // rows 12..15
            // Pairs of products in 32 bits: two lanes per row.
            const __m256i p0 = _mm256_madd_epi16(w0, av);
            const __m256i p1 = _mm256_madd_epi16(w1, av);
            const __m256i p2 = _mm256_madd_epi16(w2, av);
            const __m256i p3 = _mm256_madd_epi16(w3, av);
            // Neighbouring pairs: one sum per row (order fixed below).
            lo = _mm256_add_epi32(lo, _mm256_hadd_epi32(p0, p1));
            hi = _mm256_add_epi32(hi, _mm256_hadd_epi32(p2, p3));
        }
        // hadd interleaves the 128-bit halves: lanes hold rows 0,1,4,5 | 2,3,6,7.
        const __m256i order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * 16),
                            _mm256_permutevar8x32_epi32(lo, order));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * 16 + 8),
                            _mm256_permutevar8x32_epi32(hi, order));
    }
}
#else
const KernTable* KernScalar() {
    return &kTable;
}

void BlockScalar(const std::int8_t* a, const std::uint8_t*, std::int32_t r, const std::int8_t* w,
                 std::int32_t kp, const std::int32_t*, std::int32_t* out) {
    for (int i = 0; i < r; ++i) {
        const std::int8_t* ai = a + static_cast<int64_t>(i) * kp;
        for (int j = 0; j < 16; ++j) {
            int32_t s = 0;
            for (int l = 0; l + 4 <= kp; l += 4) {
                const std::int8_t* wj = w + (l / 4) * 64 + j * 4;
                s += ai[l] * wj[0] + ai[l + 1] * wj[1] + ai[l + 2] * wj[2] + ai[l + 3] * wj[3];
            }
            out[i * 16 + j] = s;
        }
    }
}
#endif

}  // namespace zizir::vessil
