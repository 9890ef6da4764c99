// 1x1 convolution tiles on AVX-512: four, eight or sixteen output channels per pass, sixteen
// pixels per vector. The values are those of the AVX2 tiles (one ascending fused chain per
// output), so the tile width only changes speed.
#include "../avx_kernels.h"
#include "../simd_pointwise.h"

namespace zizir::detail::kernels {

namespace {
using L = Lanes16;
}  // namespace

void Avx512PointwiseConv4(float* out, const float* in, const float* W, const float* bias,
                          int first_oc, int end_oc, int Cin, unsigned long pixels) {
    const PwArgs a{out, in, W, bias, nullptr, Cin, pixels};
    PwRange<L, PwMode::Plain, 4, 4>(a, first_oc, end_oc, 0, pixels, false, true);
}

void Avx512PointwiseConv8(float* out, const float* in, const float* W, const float* bias,
                          int first_oc, int end_oc, int Cin, unsigned long pixels) {
    const PwArgs a{out, in, W, bias, nullptr, Cin, pixels};
    const int split = first_oc + (end_oc - first_oc) / 8 * 8;
    PwRange<L, PwMode::Plain, 8, 2>(a, first_oc, split, 0, pixels, false, true);
    Avx512PointwiseConv4(out, in, W, bias, split, end_oc, Cin, pixels);
}

void Avx512PointwiseConv16Range(float* out, const float* in, const float* W, const float* bias,
                                int first_oc, int end_oc, int Cin, unsigned long pixels,
                                unsigned long first_pixel, unsigned long end_pixel) {
    const unsigned long end = end_pixel < pixels ? end_pixel : pixels;
    const unsigned long start = first_pixel < end ? first_pixel : end;
    const PwArgs a{out, in, W, bias, nullptr, Cin, pixels};
    const int split = first_oc + (end_oc - first_oc) / 16 * 16;
    PwRange<L, PwMode::Plain, 16, 1>(a, first_oc, split, start, end, false, true);
    PwRange<L, PwMode::Plain, 8, 1>(a, split, end_oc, start, end, false, true);
}

void Avx512PointwiseConv16(float* out, const float* in, const float* W, const float* bias,
                           int first_oc, int end_oc, int Cin, unsigned long pixels) {
    Avx512PointwiseConv16Range(out, in, W, bias, first_oc, end_oc, Cin, pixels, 0, pixels);
}

void Avx512PointwiseConvRelu4(float* out, const float* in, const float* W, const float* bias,
                              int first_oc, int end_oc, int Cin, unsigned long pixels) {
    const PwArgs a{out, in, W, bias, nullptr, Cin, pixels};
    PwRange<L, PwMode::Relu, 4, 4>(a, first_oc, end_oc, 0, pixels, false, true);
}

void Avx512PointwiseConvRelu8(float* out, const float* in, const float* W, const float* bias,
                              int first_oc, int end_oc, int Cin, unsigned long pixels) {
    const PwArgs a{out, in, W, bias, nullptr, Cin, pixels};
    const int split = first_oc + (end_oc - first_oc) / 8 * 8;
    PwRange<L, PwMode::Relu, 8, 2>(a, first_oc, split, 0, pixels, false, true);
    Avx512PointwiseConvRelu4(out, in, W, bias, split, end_oc, Cin, pixels);
}

void Avx512PointwiseConvAdd4(float* out, const float* in, const float* W, const float* bias,
                             const float* residual, int first_oc, int end_oc, int Cin,
                             unsigned long pixels) {
    const PwArgs a{out, in, W, bias, residual, Cin, pixels};
    PwRange<L, PwMode::Add, 4, 4>(a, first_oc, end_oc, 0, pixels, false, true);
}

void Avx512PointwiseConvAdd8(float* out, const float* in, const float* W, const float* bias,
                             const float* residual, int first_oc, int end_oc, int Cin,
                             unsigned long pixels) {
    const PwArgs a{out, in, W, bias, residual, Cin, pixels};
    const int split = first_oc + (end_oc - first_oc) / 8 * 8;
    PwRange<L, PwMode::Add, 8, 2>(a, first_oc, split, 0, pixels, false, true);
    Avx512PointwiseConvAdd4(out, in, W, bias, residual, split, end_oc, Cin, pixels);
}

void Avx512PointwiseConvAddRelu4(float* out, const float* in, const float* W, const float* bias,
                                 const float* residual, int first_oc, int end_oc, int Cin,
                                 unsigned long pixels) {
    const PwArgs a{out, in, W, bias, residual, Cin, pixels};
    PwRange<L, PwMode::AddRelu, 4, 4>(a, first_oc, end_oc, 0, pixels, false, false);
}

void Avx512PointwiseConvAddRelu8(float* out, const float* in, const float* W, const float* bias,
                                 const float* residual, int first_oc, int end_oc, int Cin,
                                 unsigned long pixels) {
    Avx512PointwiseConvAddRelu4(out, in, W, bias, residual, first_oc, end_oc, Cin, pixels);
}

}  // namespace zizir::detail::kernels
