// The 2x2 stride-2 transposed convolution on AVX-512: tiles of four output channels by the four
// kernel taps.
#include "../avx_kernels.h"
#include "../simd_transpose.h"

namespace zizir::detail::kernels {

namespace {
using L = Lanes16;
}  // namespace

void Avx512ConvTranspose2x2(float* out, const float* in, const float* weight, const float* bias,
                            int first_out_channel, int end_out_channel, int Cin, int Cout, int H,
                            int W, int first_row, int end_row, bool relu) {
    ConvTranspose2x2Body<L>(out, in, weight, bias, first_out_channel, end_out_channel, Cin, Cout, H,
                            W, first_row, end_row, relu);
}

}  // namespace zizir::detail::kernels
