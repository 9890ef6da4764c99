// 1x1 convolution tiles on AVX2: four output channels per pass, eight pixels per vector.
#include "../avx_kernels.h"
#include "../simd_pointwise.h"

namespace zizir::detail::kernels {

namespace {
using L = Lanes8;
}  // namespace

void Avx2PointwiseConv4(float* out, const float* in, const float* W, const float* bias,
                        int first_oc, int end_oc, int Cin, unsigned long pixels,
                        unsigned long first_pixel, unsigned long end_pixel) {
    const unsigned long end = (end_pixel >= 1 && end_pixel <= pixels) ? end_pixel : pixels;
    const unsigned long start = first_pixel < end ? first_pixel : end;
    const PwArgs a{out, in, W, bias, nullptr, Cin, pixels};
    PwRange<L, PwMode::Plain, 4, 3>(a, first_oc, end_oc, start, end, true, true);
}

void Avx2PointwiseConvAdd4(float* out, const float* in, const float* W, const float* bias,
                           const float* residual, int first_oc, int end_oc, int Cin,
                           unsigned long pixels) {
    const PwArgs a{out, in, W, bias, residual, Cin, pixels};
    PwRange<L, PwMode::Add, 4, 1>(a, first_oc, end_oc, 0, pixels, false, true);
}

void Avx2PointwiseConvAddRelu4(float* out, const float* in, const float* W, const float* bias,
                               const float* residual, int first_oc, int end_oc, int Cin,
                               unsigned long pixels) {
    const PwArgs a{out, in, W, bias, residual, Cin, pixels};
    PwRange<L, PwMode::AddRelu, 4, 1>(a, first_oc, end_oc, 0, pixels, false, false);
}

}  // namespace zizir::detail::kernels
