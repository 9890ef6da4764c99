// The detector stem tail rows on AVX2: 4 output channels per pass of the stride-2 convolution.
#include "../avx_kernels.h"
#include "../simd_det_stem.h"

namespace zizir::detail::kernels {

void Avx2DetStemTailRows(float* out, const float* in, const float* wa, const float* ba,
                         const float* wb, const float* bb, const float* wc, const float* bc, int H,
                         int W, int OH, int OW, int row_begin, int row_end, bool relu) {
    DetStemTailRowsBody<Lanes8, 4>(out, in, wa, ba, wb, bb, wc, bc, H, W, OH, OW, row_begin,
                                   row_end, relu);
}

}  // namespace zizir::detail::kernels
