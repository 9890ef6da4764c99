// The detector stem: from the normalised image, or fused from its first feature map on the
// vector row kernels.
#include <algorithm>
#include <vector>

#include "internal.h"
#include "isa_tables.h"
#include "zizir/kernels/kernels.h"

namespace zizir::detail::kernels {

void DetStemFromNchw(float* out, const float* in, const float* w1, const float* b1, int C1,
                     const float* w2, const float* b2, int C2, const float* w3, const float* b3,
                     int C3, const float* w4, const float* b4, int C4, int H, int W, bool relu1,
                     bool relu2) {
    if (W < 1 || H < 1 || C4 < 1 || C3 < 1 || C2 < 1 || C1 < 1 || !out || !in || !w1 || !b1 || !w2
        || !b2 || !w3 || !b3 || !w4 || !b4) {
        return;
    }
    const int H2 = (H - 1) / 2 + 1;
    const int W2 = (W - 1) / 2 + 1;
    const int H4 = (H - 1) / 4 + 1;
    const int W4 = (W - 1) / 4 + 1;
    const std::size_t plane2 = static_cast<std::size_t>(H2) * W2;
    thread_local std::vector<float> conv0, conv1, conv2, pooled;
    conv0.resize(C1 * plane2);
    conv1.resize(C2 * plane2);
    conv2.resize(C3 * plane2);
    pooled.resize(C1 * plane2);
    Conv2d(conv0.data(), in, w1, b1, 3, C1, H, W, H2, W2, 3, 3, 2, 2, 1, 1, relu1);
    MaxPool2x2Same(pooled.data(), conv0.data(), static_cast<std::uint64_t>(C1), H2, W2);
    Conv2d(conv1.data(), conv0.data(), w2, b2, C1, C2, H2, W2, H2, W2, 2, 2, 1, 1, 0, 0, relu1);
    Conv2d(conv2.data(), conv1.data(), w3, b3, C2, C3, H2, W2, H2, W2, 2, 2, 1, 1, 0, 0, relu1);
    const float* sources[2] = {pooled.data(), conv2.data()};
    const int channels[2] = {C1, C3};
    ConcatChannelConv2d(out, sources, channels, 2, w4, b4, C4, H2, W2, H4, W4, 3, 3, 2, 2, 1, 1,
                        relu2);
}

bool DetStemTail(float* out, const float* in, const float* w2a, const float* b2a, const float* w2b,
                 const float* b2b, const float* w3, const float* b3, int H, int W, bool relu) {
    static const bool disabled = internal::EnvSet("ZUZAR_DISABLE_DET_STEM_TAIL");
    if (disabled || !out || !in || !w2a || !b2a || !w2b || !b2b || !w3 || H < 512 || W < 64) {
        return false;
    }
    // The fused pass exists only as vector row kernels; without them the caller runs the
    // layers one by one.
    const VectorKernels* v = ChosenVectorKernels();
    if (v == nullptr) return false;
    const int OH = (H - 1) / 2 + 1;
    const int OW = (W - 1) / 2 + 1;
    // Work items are pairs of output rows, the kernel's own pass, so no chunk boundary splits
    // a pass and recomputes its intermediate rows.
    internal::ParallelFor((OH + 1) / 2, [&](int p0, int p1) {
        v->det_stem_tail_rows(out, in, w2a, b2a, w2b, b2b, w3, b3, H, W, OH, OW, 2 * p0,
                              std::min(2 * p1, OH), relu);
    });
    return true;
}

}  // namespace zizir::detail::kernels
