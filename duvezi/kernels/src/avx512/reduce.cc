// Arg-max, spatial mean, layer-norm affine and 2x nearest resize-add on AVX-512.
#include "../avx_kernels.h"
#include "../simd_reduce.h"

namespace zizir::detail::kernels {

namespace {
using L = Lanes16;
}  // namespace

int Avx512ArgMax(const float* p, int n) {
    return ArgMaxBody<L>(p, n);
}

float Avx512SoftmaxDenom(const float* x, int n, float max) {
    return SoftmaxDenomBody<L>(x, n, max);
}

void Avx512SpatialMean(float* dst, const float* src, unsigned long channels,
                       unsigned long spatial) {
    SpatialMeanBody<L>(dst, src, channels, spatial);
}

void Avx512LayerNormAffine(float* dst, const float* x, const float* gamma, const float* beta,
                           unsigned long n, float mean, float std) {
    LayerNormAffineBody<L>(dst, x, gamma, beta, n, mean, std);
}

void Avx512NearestResize2xAdd(float* dst, const float* src, const float* skip, int N, int C, int H,
                              int W) {
    NearestResize2xAddBody<L>(dst, src, skip, N, C, H, W);
}

}  // namespace zizir::detail::kernels
