// Max pooling (2x2 and general) and the 3x2 average pool on AVX2.
#include "../avx_kernels.h"
#include "../simd_pool.h"

namespace zizir::detail::kernels {

namespace {
using L = Lanes8;
}  // namespace

void Avx2MaxPool2x2Same(float* out, const float* in, int first_plane, int end_plane, int H, int W) {
    MaxPoolSameBody<L>(out, in, first_plane, end_plane, H, W);
}

void Avx2MaxPool2x2Valid(float* out, const float* in, int first_plane, int end_plane, int H,
                         int W) {
    MaxPoolValidBody<L>(out, in, first_plane, end_plane, H, W);
}

void Avx2MaxPool(float* out, const float* in, int first_plane, int end_plane, int H, int W, int OH,
                 int OW, int KH, int KW, int SH, int SW, int PT, int PL) {
    MaxPoolBody<L>(out, in, first_plane, end_plane, H, W, OH, OW, KH, KW, SH, SW, PT, PL);
}

void Avx2AveragePool3x2Valid(float* out, const float* in, int first, int end, int H, int W) {
    if (first >= end || H <= 0) return;
    const int Ho = (H - 3) / 3 + 1;
    const int Wo = (W - 2) / 2 + 1;
    const long plane = static_cast<long>(H) * W;
    const long oplane = static_cast<long>(Ho) * Wo;
    const __m256 sixth = _mm256_set1_ps(0.16666667f);
    for (int p = first; p < end; ++p) {
        const float* x = in + p * plane;
        float* o = out + p * oplane;
        for (int y = 0; y < Ho; ++y) {
            const float* r0 = x + static_cast<long>(3 * y) * W;
            const float* r1 = r0 + W;
            const float* r2 = r1 + W;
            float* orow = o + static_cast<long>(y) * Wo;
            int c = 0;
            // The six terms in the scalar order: left then right column of each row, top first.
            for (; 2 * c + 16 <= W && c + 8 <= Wo; c += 8) {
                __m256 e0, o0, e1, o1, e2, o2;
                L::Deinterleave(r0 + 2 * c, &e0, &o0);
                L::Deinterleave(r1 + 2 * c, &e1, &o1);
                L::Deinterleave(r2 + 2 * c, &e2, &o2);
                __m256 sum = _mm256_add_ps(e0, o0);
                sum = _mm256_add_ps(_mm256_add_ps(sum, e1), o1);
                sum = _mm256_add_ps(_mm256_add_ps(sum, e2), o2);
                _mm256_storeu_ps(orow + c, _mm256_mul_ps(sum, sixth));
            }
            for (; c < Wo; ++c) {
                const int c0 = 2 * c;
                const float sum = r0[c0] + r0[c0 + 1] + r1[c0] + r1[c0 + 1] + r2[c0] + r2[c0 + 1];
                orow[c] = sum * 0.16666667f;
            }
        }
    }
}

}  // namespace zizir::detail::kernels
