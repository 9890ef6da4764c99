// Element-wise and activation kernels on eight AVX2 lanes.
#include <immintrin.h>

#include "../avx_kernels.h"
#include "../simd_elementwise.h"

namespace zizir::detail::kernels {

namespace {
using L = Lanes8;
}  // namespace

void Avx2WidenU8ToFloat(float* dst, const unsigned char* src, unsigned long n) {
    unsigned long i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i));
        _mm256_storeu_ps(dst + i, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)));
    }
    for (; i < n; ++i)
        dst[i] = static_cast<float>(src[i]);
}

void Avx2Relu(float* dst, const float* src, unsigned long n) {
    ReluBody<L>(dst, src, n);
}
void Avx2Square(float* dst, const float* src, unsigned long n) {
    SquareBody<L>(dst, src, n);
}
void Avx2ScaleShift(float* dst, const float* src, unsigned long n, float scale, float shift) {
    ScaleShiftBody<L>(dst, src, n, scale, shift);
}
void Avx2Axpy(float* y, const float* x, float a, unsigned long n) {
    AxpyBody<L>(y, x, a, n);
}
void Avx2HardSwish(float* dst, const float* src, unsigned long n) {
    HardSwishBody<L>(dst, src, n);
}
void Avx2HardSigmoid(float* dst, const float* src, unsigned long n, float alpha, float beta) {
    HardSigmoidBody<L>(dst, src, n, alpha, beta);
}
void Avx2Clip(float* dst, const float* src, unsigned long n, float lo, float hi) {
    ClipBody<L>(dst, src, n, lo, hi);
}
void Avx2Gelu(float* dst, const float* src, unsigned long n) {
    GeluBody<L>(dst, src, n);
}
void Avx2BatchNormGelu(float* dst, const float* src, unsigned long n, float scale, float shift) {
    BatchNormGeluBody<L>(dst, src, n, scale, shift);
}
void Avx2Sigmoid(float* dst, const float* src, unsigned long n) {
    SigmoidBody<L>(dst, src, n);
}
void Avx2ExactGelu(float* dst, const float* src, unsigned long n) {
    ExactGeluBody<L>(dst, src, n);
}
void Avx2Binary(float* dst, const float* a, const float* b, unsigned long n, BinaryOp op) {
    BinaryBody<L>(dst, a, b, n, op);
}
void Avx2BinaryScalar(float* dst, const float* src, unsigned long n, float s, BinaryOp op,
                      bool scalar_first) {
    BinaryScalarBody<L>(dst, src, n, s, op, scalar_first);
}

}  // namespace zizir::detail::kernels
