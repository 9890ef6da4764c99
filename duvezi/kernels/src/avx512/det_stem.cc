// The detector stem tail rows on AVX-512: 8 output channels per pass of the stride-2 convolution.
#include "../avx_kernels.h"
#include "../simd_det_stem.h"

namespace zizir::detail::kernels {

void Avx512DetStemTailRows(float* out, const float* in, const float* wa, const float* ba,
                           const float* wb, const float* bb, const float* wc, const float* bc,
                           int H, int W, int OH, int OW, int row_begin, int row_end, bool relu) {
    DetStemTailRowsBody<Lanes16, 8>(out, in, wa, ba, wb, bb, wc, bc, H, W, OH, OW, row_begin,
                                    row_end, relu);
}

}  // namespace zizir::detail::kernels
