// Depthwise convolution kernels on AVX-512: stride 1 with square kernels of 3 to 9, 3x3 with
// stride 2 by 1, and every other shape through the phase-split copy.
#include "../avx_kernels.h"
#include "../internal.h"
#include "../simd_depthwise.h"

namespace zizir::detail::kernels {

namespace {
using L = Lanes16;
}  // namespace

bool Avx512MaskTailEnabled() {
    static const bool enabled = !internal::EnvSet("ZUZAR_DISABLE_AVX512_MASK_TAIL");
    return enabled;
}

void Avx512DepthwiseConv(float* out, const float* in, const float* weights, const float* bias,
                         int first_channel, int end_channel, int H, int W, int OH, int OW, int KH,
                         int KW, int PT, int PL) {
    static const bool dw5_unroll = !internal::EnvSet("ZUZAR_DISABLE_AVX512_DW5_UNROLL");
    static const bool x32 =
        internal::EnvPair("ZUZAR_ENABLE_AVX512_DW5_X32", "ZUZAR_DISABLE_AVX512_DW5_X32");
    DwStride1Forms forms;
    forms.mask_tail = Avx512MaskTailEnabled();
    forms.unroll5 = dw5_unroll;
    forms.x32 = x32;
    DepthwiseStride1Body<L>(out, in, weights, bias, first_channel, end_channel, H, W, OH, OW, KH,
                            KW, PT, PL, forms);
}

void Avx512Depthwise3x3Stride2x1(float* out, const float* in, const float* weights,
                                 const float* bias, int first_channel, int end_channel, int H,
                                 int W, int OH, int OW) {
    Depthwise3x3Stride2x1Body<L>(out, in, weights, bias, first_channel, end_channel, H, W, OH, OW);
}

void Avx512DepthwiseConvPadded(float* out, const float* in, const float* weights, const float* bias,
                               int first_channel, int end_channel, int H, int W, int OH, int OW,
                               int KH, int KW, int SH, int SW, int PT, int PL) {
    DepthwisePaddedBody<L>(out, in, weights, bias, first_channel, end_channel, H, W, OH, OW, KH, KW,
                           SH, SW, PT, PL);
}

}  // namespace zizir::detail::kernels
