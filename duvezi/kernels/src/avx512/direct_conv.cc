// Direct convolution of any shape on AVX-512: phase-split input planes and register tiles of
// output channels by pixel vectors.
#include "../avx_kernels.h"
#include "../simd_direct_conv.h"

namespace zizir::detail::kernels {

namespace {
using L = Lanes16;
}  // namespace

void Avx512PhaseSplit(float* planes, const float* in, int c0, int c1, const PhaseGeometry& g) {
    PhaseSplitBody<L>(planes, in, c0, c1, g);
}

void Avx512DirectConvItems(float* out, const float* planes, const float* wpack, const float* bias,
                           const PhaseGeometry& g, int item_begin, int item_end, bool relu) {
    DirectConvItemsBody<L>(out, planes, wpack, bias, g, item_begin, item_end, relu);
}

}  // namespace zizir::detail::kernels
