// Fused depthwise and pointwise convolution rows on AVX-512.
#include "../avx_kernels.h"
#include "../simd_dwpw.h"

namespace zizir::detail::kernels {

void Avx512DepthwisePointwise5x5Rows(float* out, const float* in, const float* wd, const float* bd,
                                     const float* wp, const float* bp, int C, int OC, int H, int W,
                                     int act, bool approx, int row_begin, int row_end) {
    DepthwisePointwiseRowsBody<Lanes16, 5>(out, in, wd, bd, wp, bp, C, OC, H, W, act, approx,
                                           row_begin, row_end);
}

void Avx512DepthwisePointwise3x3Rows(float* out, const float* in, const float* wd, const float* bd,
                                     const float* wp, const float* bp, int C, int OC, int H, int W,
                                     int act, bool approx, int row_begin, int row_end) {
    DepthwisePointwiseRowsBody<Lanes16, 3>(out, in, wd, bd, wp, bp, C, OC, H, W, act, approx,
                                           row_begin, row_end);
}

}  // namespace zizir::detail::kernels
