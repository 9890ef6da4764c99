// Convolution over channel-concatenated sources without building the concatenation: each
// source is convolved with its slice of the weights and the partial results are summed.
#include <cstdint>
#include <cstring>
#include <vector>

#include "internal.h"
#include "zizir/kernels/kernels.h"

namespace zizir::detail::kernels {

void ConcatChannelConv2d(float* out, const float* const* sources, const int* channels, int count,
                         const float* weights, const float* bias, int C_out, int H, int W, int OH,
                         int OW, int KH, int KW, int SH, int SW, int PT, int PL, bool relu) {
    if (!out || !sources || !channels || !weights || count < 1 || C_out < 1) return;
    int C = 0;
    for (int s = 0; s < count; ++s) {
        if (sources[s] == nullptr || channels[s] < 1) return;
        C += channels[s];
    }
    if (OH < 1 || OW < 1) return;
    {
        // One pass over all channels on the vector direct convolution: the sources' planes are
        // copied into its padded input once, as if concatenated.
        std::vector<const float*> planes(static_cast<std::size_t>(C));
        const std::int64_t plane = static_cast<std::int64_t>(H) * W;
        for (int s = 0, c = 0; s < count; ++s) {
            for (int i = 0; i < channels[s]; ++i)
                planes[static_cast<std::size_t>(c++)] = sources[s] + i * plane;
        }
        if (internal::DirectConvOverPlanes(out, planes.data(), weights, bias, C, C_out, H, W, OH,
                                           OW, KH, KW, SH, SW, PT, PL, relu)) {
            return;
        }
    }
    const std::int64_t taps = static_cast<std::int64_t>(KH) * KW;
    const std::uint64_t E = static_cast<std::uint64_t>(C_out) * OH * OW;
    int offset = 0;
    for (int s = 0; s < count; ++s) {
        const int Cs = channels[s];
        // This source's slice of the weights: [C_out][Cs][KH][KW].
        std::vector<float> ws(static_cast<std::size_t>(C_out) * Cs * taps);
        for (int o = 0; o < C_out; ++o) {
            std::memcpy(ws.data() + static_cast<std::size_t>(o) * Cs * taps,
                        weights + (static_cast<std::int64_t>(o) * C + offset) * taps,
                        sizeof(float) * static_cast<std::size_t>(Cs * taps));
        }
        if (s == 0) {
            Conv2d(out, sources[0], ws.data(), bias, Cs, C_out, H, W, OH, OW, KH, KW, SH, SW, PT,
                   PL, false);
        } else {
            std::vector<float> partial(E, 0.0f);
            Conv2d(partial.data(), sources[s], ws.data(), nullptr, Cs, C_out, H, W, OH, OW, KH, KW,
                   SH, SW, PT, PL, false);
            BinaryInplace(out, partial.data(), E, BinaryOp::Add);
        }
        offset += Cs;
    }
    if (relu) {
        for (std::uint64_t i = 0; i < E; ++i)
            out[i] = out[i] > 0.0f ? out[i] : 0.0f;
    }
}

}  // namespace zizir::detail::kernels
