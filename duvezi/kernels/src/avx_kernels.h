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
    void P##Clip(float* dst, const float* src, unsigned long n, float lo, float hi);             \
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

namespace zizir::detail::kernels {

// Rows [row_begin, row_end) of C = A * B + bias (or C += A * B); every element is one chain of
// fused multiply-adds over ascending k.
void Avx2GemmRows(float* C, const float* A, const float* B, const float* bias, int row_begin,
                  int row_end, int N, int K);
void Avx2GemmAccumulateRows(float* C, const float* A, const float* B, int row_begin, int row_end,
                            int N, int K);
void Avx512GemmRows(float* C, const float* A, const float* B, const float* bias, int row_begin,
                    int row_end, int N, int K);
void Avx512GemmAccumulateRows(float* C, const float* A, const float* B, int row_begin, int row_end,
                              int N, int K);

// A (M x K) times the 32-column panel form of a K x N matrix (plus bias). With labels, maxes
// and sums all given, each row is reduced to its first best column, that logit and the sum of
// exp(logit - best) without storing logits; otherwise the logits go to C (M x N).
void Avx2GemmPacked32(float* C, const float* A, const float* Bp, const float* bias, int M, int N,
                      int K, int* labels, float* maxes, float* sums);
void Avx512GemmPacked32(float* C, const float* A, const float* Bp, const float* bias, int M, int N,
                        int K, int* labels, float* maxes, float* sums);
// A dense M x Nc tile C = A * B + bias (AVX-512 only) where B is a window of Nc columns of a
// wider matrix whose rows are ldb floats apart: C[m * Nc + n] = bias[n] (0 without) + the
// ascending fused chain of A[m * K + k] * B[k * ldb + n]. Writes nothing when a pointer is null,
// M, Nc or K is below 1, or ldb < Nc.
void Avx512GemmPanelLdb(float* C, const float* A, const float* B, const float* bias, int M, int Nc,
                        int K, int ldb);

}  // namespace zizir::detail::kernels

namespace zizir::detail::kernels {

// Depthwise convolution of the channels [first, end): stride 1 (any padding; the dispatcher
// sends square kernels of 3, 5, 7 and 9), 3x3 with stride 2 by 1 and padding 1 (OW <= W), and
// every other shape (strides, kernel sizes and paddings free) through a zero-bordered copy of
// each channel split by column phase.
// Taps are added in row-major kernel order with one fused multiply-add each.
#define ZZ_DW_KERNELS(P)                                                                        \
    void P##DepthwiseConv(float* out, const float* in, const float* weights, const float* bias, \
                          int first_channel, int end_channel, int H, int W, int OH, int OW,     \
                          int KH, int KW, int PT, int PL);                                      \
    void P##Depthwise3x3Stride2x1(float* out, const float* in, const float* weights,            \
                                  const float* bias, int first_channel, int end_channel, int H, \
                                  int W, int OH, int OW);                                       \
    void P##DepthwiseConvPadded(float* out, const float* in, const float* weights,              \
                                const float* bias, int first_channel, int end_channel, int H,   \
                                int W, int OH, int OW, int KH, int KW, int SH, int SW, int PT,  \
                                int PL);
ZZ_DW_KERNELS(Avx2)
ZZ_DW_KERNELS(Avx512)
#undef ZZ_DW_KERNELS
// Whether the AVX-512 stride-1 depthwise kernel ends the interior columns of an interior row
// with one masked block (the same values as column by column): on unless
// "ZUZAR_DISABLE_AVX512_MASK_TAIL" is set, read once per process.
bool Avx512MaskTailEnabled();

}  // namespace zizir::detail::kernels

namespace zizir::detail::kernels {

// 3x3 convolutions of one image (weights OIHW) over the output channels [oc_begin, oc_end) and
// the rows [row_begin, row_end) (negative end: all rows); accumulate adds to the stored output
// before ReLU. Channels beyond the last full tile are computed only by whole-image,
// non-accumulating calls.
#define ZZ_CONV3_TILE(NAME)                                                                       \
    void NAME(float* out, const float* in, const float* weights, const float* bias, int oc_begin, \
              int oc_end, int C, int H, int W, int OH, int OW, int pad_top, int pad_left,         \
              bool relu, int row_begin, int row_end, bool accumulate);
ZZ_CONV3_TILE(Avx2Conv3x3Stride1x4)
ZZ_CONV3_TILE(Avx2Conv3x3Stride2x4)
ZZ_CONV3_TILE(Avx2Conv3x3Stride2x8)
#undef ZZ_CONV3_TILE
void Avx2Conv3x3Stride2(float* out, const float* in, const float* weights, const float* bias,
                        int oc_begin, int oc_end, int C, int H, int W, int OH, int OW, int pad_top,
                        int pad_left, bool relu);

}  // namespace zizir::detail::kernels

namespace zizir::detail::kernels {

// Direct convolution of one image on zero-bordered input planes split by column phase: input
// channel c, phase p, padded row r, position t at planes[c * channel_size + p * phase_size +
// r * pitch + t]. Weights packed per group of DirectConvChannels output channels:
// wpack[((group * C_in + c) * KH * KW + tap) * channels + j], zero past C_out.
struct PhaseGeometry {
    int C_in, C_out, H, W, OH, OW, KH, KW, SH, SW, PT, PL;
    int rows;   // padded rows read: (OH - 1) * SH + KH
    int pitch;  // floats per phase row, room for whole vector blocks past OW
    long phase_size, channel_size;
    int groups;  // channel groups
};
constexpr int DirectConvChannels(int width) {
    return width == 16 ? 8 : 4;
}
constexpr int DirectConvBlocks(int width) {
    return width == 16 ? 3 : 3;
}
#define ZZ_DIRECT_CONV_KERNELS(P)                                                                \
    /* Copies input channels [c0, c1) of in into their phase planes (borders already zero). */   \
    void P##PhaseSplit(float* planes, const float* in, int c0, int c1, const PhaseGeometry& g);  \
    /* Items [item_begin, item_end) of the (output row, channel group) grid, bias, then ReLU. */ \
    void P##DirectConvItems(float* out, const float* planes, const float* wpack,                 \
                            const float* bias, const PhaseGeometry& g, int item_begin,           \
                            int item_end, bool relu);
ZZ_DIRECT_CONV_KERNELS(Avx2)
ZZ_DIRECT_CONV_KERNELS(Avx512)
#undef ZZ_DIRECT_CONV_KERNELS

// 2x2 stride-2 transposed convolution (weights [Cin][Cout][2][2]) of one image: output channels
// [first_out_channel, end_out_channel), the output rows of input rows [first_row, end_row),
// bias, then ReLU when relu is set.
#define ZZ_TRANSPOSE_KERNELS(P)                                                                    \
    void P##ConvTranspose2x2(float* out, const float* in, const float* weight, const float* bias,  \
                             int first_out_channel, int end_out_channel, int Cin, int Cout, int H, \
                             int W, int first_row, int end_row, bool relu);
ZZ_TRANSPOSE_KERNELS(Avx2)
ZZ_TRANSPOSE_KERNELS(Avx512)
#undef ZZ_TRANSPOSE_KERNELS
// Both layers of a 16 -> 16 -> 1 chain of 2x2 stride-2 transposed convolutions (weights w1
// [16][16][2][2], w2 [16][1][2][2], biases or null) of one 16 x H x W image into 1 x 4H x 4W:
// ReLU after the first, the sigmoid (polynomial exponential, refined reciprocal) after the
// second; each input pixel's 64 intermediate values stay in registers. Rows spread over the
// pool from 3907 input pixels on (AVX-512 only).
void Avx512ConvTranspose2x2Chain16x16x1(float* out, const float* in, const float* w1,
                                        const float* b1, const float* w2, const float* b2, int H,
                                        int W);

}  // namespace zizir::detail::kernels

namespace zizir::detail::kernels {

// Image input writers (AVX2 only, used on AVX-512 hosts too): output rows [row_begin, row_end)
// of three planes, plane k from byte 2 - k of each pixel, value * multiplier[k] + addend[k].
// The identity writer copies the region at its size (row_end < 0: to the last row); the
// bilinear writer resizes it with the column tables of its caller.
void Avx2WriteIdentityRgbToNchw(float* out, const unsigned char* rgb, int width, int height,
                                int src_stride, int crop_x, int crop_y, const float* multiplier,
                                const float* addend, int out_stride, int row_begin, int row_end);
void Avx2WriteBilinearRgbToNchw(float* out, const unsigned char* rgb, int src_stride, int crop_x,
                                int crop_y, int crop_w, int crop_h, int dst_w, int dst_h,
                                int out_stride, const int* x0_index, const int* x1_index,
                                const float* x_frac, const float* multiplier, const float* addend,
                                int row_begin, int row_end);
// The portable form of one output row of the bilinear writer.
void WriteBilinearRgbRowScalar(float* out, const std::uint8_t* src, int image_width, int crop_x,
                               int crop_y, int crop_height, int dst_width, int dst_height,
                               int out_width, const int* x0, const int* x1, const float* fx,
                               const float* scale, const float* shift, int row);

}  // namespace zizir::detail::kernels

namespace zizir::detail::kernels {

#define ZZ_REDUCE_KERNELS(P)                                                                   \
    /* Index of the first maximum of p[0, n); -1 for a null pointer or n <= 0. */              \
    int P##ArgMax(const float* p, int n);                                                      \
    /* Sum of exp(x[i] - max) over x[0, n); 0 for a null pointer or n <= 0. */                 \
    float P##SoftmaxDenom(const float* x, int n, float max);                                   \
    /* dst[c] = (sum of plane c) * (1 / spatial). */                                           \
    void P##SpatialMean(float* dst, const float* src, unsigned long channels,                  \
                        unsigned long spatial);                                                \
    /* dst[i] = gamma[i] * ((x[i] - mean) * (1 / std)) + beta[i]. */                           \
    void P##LayerNormAffine(float* dst, const float* x, const float* gamma, const float* beta, \
                            unsigned long n, float mean, float std);                           \
    /* dst = 2x nearest upsample of src + skip, planes of 2H x 2W. */                          \
    void P##NearestResize2xAdd(float* dst, const float* src, const float* skip, int N, int C,  \
                               int H, int W);
ZZ_REDUCE_KERNELS(Avx2)
ZZ_REDUCE_KERNELS(Avx512)
#undef ZZ_REDUCE_KERNELS

}  // namespace zizir::detail::kernels

namespace zizir::detail::kernels {

// 2x2 stride-1 maximum of the planes [first_plane, end_plane): Same keeps H x W (window clipped
// at the bottom and right), Valid gives (H - 1) x (W - 1); MaxPool takes any window, stride and
// top and left padding (taps outside the image left out).
#define ZZ_POOL_KERNELS(P)                                                                      \
    void P##MaxPool2x2Same(float* out, const float* in, int first_plane, int end_plane, int H,  \
                           int W);                                                              \
    void P##MaxPool2x2Valid(float* out, const float* in, int first_plane, int end_plane, int H, \
                            int W);                                                             \
    void P##MaxPool(float* out, const float* in, int first_plane, int end_plane, int H, int W,  \
                    int OH, int OW, int KH, int KW, int SH, int SW, int PT, int PL);
ZZ_POOL_KERNELS(Avx2)
// 3x2 average pooling at stride 3 by 2 without padding (AVX2 only): the six terms summed in
// the portable order, times 0.16666667; planes [first, end); H >= 3.
void Avx2AveragePool3x2Valid(float* out, const float* in, int first, int end, int H, int W);
ZZ_POOL_KERNELS(Avx512)
#undef ZZ_POOL_KERNELS

}  // namespace zizir::detail::kernels

namespace zizir::detail::kernels {

// mask[i] = prob[i] > threshold (1 or 0) for the rows [row_begin, row_end) of width W.
void Avx2ThresholdRows(unsigned char* mask, const float* prob, int W, int row_begin, int row_end,
                       float threshold);
void Avx512ThresholdRows(unsigned char* mask, const float* prob, int W, int row_begin, int row_end,
                         float threshold);
// The 2x2 dilation in two passes over rows [row_begin, row_end) (AVX2 only): dst[y][x] =
// src[y][x - 1] | src[y][x] (column 0 copied), then dst[y][x] = src[y - 1][x] | src[y][x] (row 0
// copied). dst and src are different buffers.
void Avx2HorizontalOrLeft(unsigned char* dst, const unsigned char* src, int W, int row_begin,
                          int row_end);
void Avx2VerticalOr(unsigned char* dst, const unsigned char* src, int W, int row_begin,
                    int row_end);

}  // namespace zizir::detail::kernels

namespace zizir::detail::kernels {

// Output rows [row_begin, row_end) of the detector stem tail from its 16-channel input x of
// H x W: ReLU(2x2 conv 16 -> 8) = A, ReLU(2x2 conv 8 -> 16) of A = B, the 2x2 max pool P of x
// (all padded only at the bottom and right), then the 3x3 stride-2 pad-1 convolution of P | B
// (weights wc [16][32][3][3], bias bc or null) into 16 x OH x OW, ReLU when relu.
#define ZZ_DET_STEM_KERNELS(P)                                                                  \
    void P##DetStemTailRows(float* out, const float* in, const float* wa, const float* ba,      \
                            const float* wb, const float* bb, const float* wc, const float* bc, \
                            int H, int W, int OH, int OW, int row_begin, int row_end, bool relu);
ZZ_DET_STEM_KERNELS(Avx2)
ZZ_DET_STEM_KERNELS(Avx512)
#undef ZZ_DET_STEM_KERNELS

}  // namespace zizir::detail::kernels

namespace zizir::detail::kernels {

// Rows [row_begin, row_end) (end clamped to H, negative end = H) of one image of
// act(Wp * depthwise_KxK(in) + bp): depthwise stride 1, padding K / 2, weights wd [C][K][K],
// bias bd or null; pointwise weights wp [OC][C], bias bp or null; act 1 ReLU, 2 HardSwish,
// 3 GELU (the tanh form when approx), anything else none.
#define ZZ_DWPW_KERNELS(P)                                                                       \
    void P##DepthwisePointwise5x5Rows(float* out, const float* in, const float* wd,              \
                                      const float* bd, const float* wp, const float* bp, int C,  \
                                      int OC, int H, int W, int act, bool approx, int row_begin, \
                                      int row_end);                                              \
    void P##DepthwisePointwise3x3Rows(float* out, const float* in, const float* wd,              \
                                      const float* bd, const float* wp, const float* bp, int C,  \
                                      int OC, int H, int W, int act, bool approx, int row_begin, \
                                      int row_end);
ZZ_DWPW_KERNELS(Avx2)
ZZ_DWPW_KERNELS(Avx512)
#undef ZZ_DWPW_KERNELS

}  // namespace zizir::detail::kernels

namespace zizir::detail::kernels {

// The expand-GELU-project-add block (out = in + b2 + W2 * GELU(W1 * in + b1), the error-function
// GELU) for the pixels [begin, end) of every one of C planes of `pixels` floats (AVX-512 only).
// Writes nothing else; an invalid range writes nothing. out may be in.
void Avx512ExpandGeluProjectAdd(float* out, const float* in, const float* W1, const float* b1,
                                const float* W2, const float* b2, int C, int hidden,
                                unsigned long pixels, unsigned long begin, unsigned long end);
// Output rows [row_begin, row_end) (negative or too large end: H; negative begin: 0) of one
// image of d + b2 + W2 * GELU(W1 * d + b1), d the 3x3 stride-1 pad-1 depthwise convolution of
// in (weights Wd [C][3][3], bias bd or null). One row of d is held per thread at a time.
void Avx512DepthwiseExpandGeluProjectAdd3x3S1(float* out, const float* in, const float* Wd,
                                              const float* bd, const float* W1, const float* b1,
                                              const float* W2, const float* b2, int C, int hidden,
                                              int H, int W, int row_begin, int row_end);

}  // namespace zizir::detail::kernels
