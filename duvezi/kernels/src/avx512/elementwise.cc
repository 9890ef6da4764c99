// Element-wise and activation kernels on sixteen AVX-512 lanes.
#include <immintrin.h>

#include "../avx_kernels.h"
#include "../simd_elementwise.h"

namespace zizir::detail::kernels {

namespace {
using L = Lanes16;
}  // namespace

void Avx512WidenU8ToFloat(float* dst, const unsigned char* src, unsigned long n) {
    unsigned long i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        _mm512_storeu_ps(dst + i, _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(bytes)));
    }
    for (; i < n; ++i)
        dst[i] = static_cast<float>(src[i]);
}

void Avx512Relu(float* dst, const float* src, unsigned long n) {
    ReluBody<L>(dst, src, n);
}
void Avx512Square(float* dst, const float* src, unsigned long n) {
    SquareBody<L>(dst, src, n);
}
void Avx512ScaleShift(float* dst, const float* src, unsigned long n, float scale, float shift) {
    ScaleShiftBody<L>(dst, src, n, scale, shift);
}
void Avx512Axpy(float* y, const float* x, float a, unsigned long n) {
    AxpyBody<L>(y, x, a, n);
}
void Avx512HardSwish(float* dst, const float* src, unsigned long n) {
    HardSwishBody<L>(dst, src, n);
}
void Avx512HardSigmoid(float* dst, const float* src, unsigned long n, float alpha, float beta) {
    HardSigmoidBody<L>(dst, src, n, alpha, beta);
}
void Avx512Clip(float* dst, const float* src, unsigned long n, float lo, float hi) {
    ClipBody<L>(dst, src, n, lo, hi);
}
void Avx512Gelu(float* dst, const float* src, unsigned long n) {
    GeluBody<L>(dst, src, n);
}
void Avx512BatchNormGelu(float* dst, const float* src, unsigned long n, float scale, float shift) {
    BatchNormGeluBody<L>(dst, src, n, scale, shift);
}
void Avx512Sigmoid(float* dst, const float* src, unsigned long n) {
    SigmoidBody<L>(dst, src, n);
}
void Avx512ExactGelu(float* dst, const float* src, unsigned long n) {
    ExactGeluBody<L>(dst, src, n);
}
void Avx512Binary(float* dst, const float* a, const float* b, unsigned long n, BinaryOp op) {
    BinaryBody<L>(dst, a, b, n, op);
}
void Avx512BinaryScalar(float* dst, const float* src, unsigned long n, float s, BinaryOp op,
                        bool scalar_first) {
    BinaryScalarBody<L>(dst, src, n, s, op, scalar_first);
}

}  // namespace zizir::detail::kernels
