// 2x2 max pooling on AVX-512.
#include "../avx_kernels.h"
#include "../simd_pool.h"

namespace zizir::detail::kernels {

namespace {
using L = Lanes16;
}  // namespace

void Avx512MaxPool2x2Same(float* out, const float* in, int first_plane, int end_plane, int H,
                          int W) {
    MaxPoolSameBody<L>(out, in, first_plane, end_plane, H, W);
}

void Avx512MaxPool2x2Valid(float* out, const float* in, int first_plane, int end_plane, int H,
                           int W) {
    MaxPoolValidBody<L>(out, in, first_plane, end_plane, H, W);
}

void Avx512MaxPool(float* out, const float* in, int first_plane, int end_plane, int H, int W,
                   int OH, int OW, int KH, int KW, int SH, int SW, int PT, int PL) {
    MaxPoolBody<L>(out, in, first_plane, end_plane, H, W, OH, OW, KH, KW, SH, SW, PT, PL);
}

}  // namespace zizir::detail::kernels
