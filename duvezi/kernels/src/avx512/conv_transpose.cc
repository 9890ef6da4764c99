// The 2x2 stride-2 transposed convolution on AVX-512: tiles of four output channels by the four
// kernel taps; and the detector head's two chained transposed convolutions (16 -> 16 -> 1) fused
// per input pixel, so that the 16-channel intermediate map never reaches memory.
#include <immintrin.h>

#include "../avx_kernels.h"
#include "../internal.h"
#include "../simd_transpose.h"

namespace zizir::detail::kernels {

namespace {
using L = Lanes16;

// Everything the chain's rows read, built once per call on the caller's stack.
struct ChainPack {
    const float* in;
    float* out;
    int H, W;
    __m512 w1[16][4];  // [input channel][tap a * 2 + b]: the 16 intermediate channels
    __m512 w2[4];      // [tap c * 2 + d]: the 16 intermediate channels of the one output
    __m512 b1;
    float b2;
};

// Output row 4y + 2a + c, column 4x + 2b + d holds lane 8a + 4b + 2c + d: this puts lanes in
// row-major order of the 4 x 4 block of one input pixel.
constexpr int kBlockOrder[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

void ChainRows(void* context, int begin, int end) {
    const ChainPack& p = *static_cast<const ChainPack*>(context);
    if (begin >= end || p.W < 1) return;
    const long plane = static_cast<long>(p.H) * p.W;
    const long ow = 4L * p.W;
    const __m512i order = _mm512_loadu_si512(kBlockOrder);
    const __m512 zero = _mm512_setzero_ps();
    alignas(64) float v[16];
    alignas(64) float block[16];
    for (int y = begin; y < end; ++y) {
        const float* row = p.in + static_cast<long>(y) * p.W;
        float* o = p.out + 4L * y * ow;
        for (int x = 0; x < p.W; ++x) {
            __m512 mid[4] = {p.b1, p.b1, p.b1, p.b1};
            for (int i = 0; i < 16; ++i) {
                const __m512 xv = _mm512_set1_ps(row[i * plane + x]);
                for (int k = 0; k < 4; ++k)
                    mid[k] = _mm512_fmadd_ps(xv, p.w1[i][k], mid[k]);
            }
            for (int k = 0; k < 4; ++k) {
                mid[k] = _mm512_max_ps(mid[k], zero);
                for (int k2 = 0; k2 < 4; ++k2)
                    v[4 * k + k2] = p.b2 + _mm512_reduce_add_ps(_mm512_mul_ps(mid[k], p.w2[k2]));
            }
            const __m512 s = SigmoidLanes<L>(_mm512_load_ps(v));
            _mm512_store_ps(block, _mm512_permutexvar_ps(order, s));
            for (int r = 0; r < 4; ++r)
                _mm_storeu_ps(o + r * ow + 4L * x, _mm_load_ps(block + 4 * r));
        }
    }
}

}  // namespace

void Avx512ConvTranspose2x2(float* out, const float* in, const float* weight, const float* bias,
                            int first_out_channel, int end_out_channel, int Cin, int Cout, int H,
                            int W, int first_row, int end_row, bool relu) {
    ConvTranspose2x2Body<L>(out, in, weight, bias, first_out_channel, end_out_channel, Cin, Cout, H,
                            W, first_row, end_row, relu);
}

void Avx512ConvTranspose2x2Chain16x16x1(float* out, const float* in, const float* w1,
                                        const float* b1, const float* w2, const float* b2, int H,
                                        int W) {
    if (!out || !in || !w1 || !w2 || H < 1 || W < 1) return;
    ChainPack p;
    p.in = in;
    p.out = out;
    p.H = H;
    p.W = W;
    // w1 is [input][intermediate][a][b]; a vector gathers the 16 intermediate channels.
    for (int i = 0; i < 16; ++i) {
        for (int k = 0; k < 4; ++k) {
            alignas(64) float lanes[16];
            for (int m = 0; m < 16; ++m)
                lanes[m] = w1[(i * 16 + m) * 4 + k];
            p.w1[i][k] = _mm512_load_ps(lanes);
        }
    }
    // w2 is [intermediate][output 0][c][d].
    for (int k = 0; k < 4; ++k) {
        alignas(64) float lanes[16];
        for (int m = 0; m < 16; ++m)
            lanes[m] = w2[m * 4 + k];
        p.w2[k] = _mm512_load_ps(lanes);
    }
    p.b1 = b1 != nullptr ? _mm512_loadu_ps(b1) : _mm512_setzero_ps();
    p.b2 = b2 != nullptr ? b2[0] : 0.0f;
    if (H < 2 || static_cast<long>(H) * W < 3907) {
        ChainRows(&p, 0, H);
    } else {
        internal::RunParallel(H, ChainRows, &p);
    }
}

}  // namespace zizir::detail::kernels
