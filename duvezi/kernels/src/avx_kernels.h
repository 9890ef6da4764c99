// The AVX2 and AVX-512 kernels. Each is built with its own instruction-set flags and trusts its
// arguments; only the dispatchers call them, after HasAvx2() or HasAvx512() said yes.
#pragma once

#include <cstdint>

#include "zizir/kernels/kernels.h"

namespace zizir::detail::kernels {

// Element-wise kernels: whole vector blocks, then the last elements by the scalar formulas.
#define ZZ_ELEMENTWISE_KERNELS(P)                                                                \
    void P##WidenU8ToFloat(float* dst, const unsigned char* src, unsigned long n);               \
    void P##Relu(float* dst, const float* src, unsigned long n);                                 \
    void P##Square(float* dst, const float* src, unsigned long n);                               \
    void P##ScaleShift(float* dst, const float* src, unsigned long n, float scale, float shift); \
    void P##Axpy(float* y, const float* x, float a, unsigned long n);                            \
    void P##HardSwish(float* dst, const float* src, unsigned long n);                            \
    void P##HardSigmoid(float* dst, const float* src, unsigned long n, float alpha, float beta); \
    void P##Gelu(float* dst, const float* src, unsigned long n);                                 \
    void P##BatchNormGelu(float* dst, const float* src, unsigned long n, float scale,            \
                          float shift);                                                          \
    void P##Sigmoid(float* dst, const float* src, unsigned long n);                              \
    void P##ExactGelu(float* dst, const float* src, unsigned long n);                            \
    void P##Binary(float* dst, const float* a, const float* b, unsigned long n, BinaryOp op);    \
    void P##BinaryScalar(float* dst, const float* src, unsigned long n, float s, BinaryOp op,    \
                         bool scalar_first);

ZZ_ELEMENTWISE_KERNELS(Avx2)
ZZ_ELEMENTWISE_KERNELS(Avx512)
#undef ZZ_ELEMENTWISE_KERNELS

}  // namespace zizir::detail::kernels

namespace zizir::detail::kernels {

// 1x1 convolution tiles over the output channels [first_oc, end_oc) of one image: every output
// is bias + sum over ascending input channels with one fused multiply-add each (+ residual,
// then ReLU); only single-pixel planes sum in vector lanes. Avx2PointwiseConv4 covers the
// pixels [first, end) (end 0 or beyond the plane: to the end of the plane).
void Avx2PointwiseConv4(float* out, const float* in, const float* W, const float* bias,
                        int first_oc, int end_oc, int Cin, unsigned long pixels,
                        unsigned long first_pixel, unsigned long end_pixel);
void Avx2PointwiseConvAdd4(float* out, const float* in, const float* W, const float* bias,
                           const float* residual, int first_oc, int end_oc, int Cin,
                           unsigned long pixels);
void Avx2PointwiseConvAddRelu4(float* out, const float* in, const float* W, const float* bias,
                               const float* residual, int first_oc, int end_oc, int Cin,
                               unsigned long pixels);

#define ZZ_PW512(NAME)                                                                      \
    void NAME(float* out, const float* in, const float* W, const float* bias, int first_oc, \
              int end_oc, int Cin, unsigned long pixels);
ZZ_PW512(Avx512PointwiseConv4)
ZZ_PW512(Avx512PointwiseConv8)
ZZ_PW512(Avx512PointwiseConv16)
ZZ_PW512(Avx512PointwiseConvRelu4)
ZZ_PW512(Avx512PointwiseConvRelu8)
#undef ZZ_PW512
#define ZZ_PW512_ADD(NAME)                                                    \
    void NAME(float* out, const float* in, const float* W, const float* bias, \
              const float* residual, int first_oc, int end_oc, int Cin, unsigned long pixels);
ZZ_PW512_ADD(Avx512PointwiseConvAdd4)
ZZ_PW512_ADD(Avx512PointwiseConvAdd8)
ZZ_PW512_ADD(Avx512PointwiseConvAddRelu4)
ZZ_PW512_ADD(Avx512PointwiseConvAddRelu8)
#undef ZZ_PW512_ADD
// Shape rules choosing the AVX-512 tile of the 1x1 convolutions (16, 8 or 4 channels).
bool UseAvx512Pointwise16(int C_out, int C_in, std::uint64_t pixels);
bool UseAvx512Pointwise8(int C_out, int C_in, std::uint64_t pixels);
bool UseAvx512PointwiseRelu8(int C_out, int C_in, std::uint64_t pixels);

// Pixels [first, min(end, pixels)) of the channels [first_oc, end_oc), sixteen at a time.
void Avx512PointwiseConv16Range(float* out, const float* in, const float* W, const float* bias,
                                int first_oc, int end_oc, int Cin, unsigned long pixels,
                                unsigned long first_pixel, unsigned long end_pixel);

}  // namespace zizir::detail::kernels
