// Zero-bordered input planes split by column phase, the layout the vector depthwise and direct
// convolutions read: padded column q = ix + PL of padded row r = iy + PT goes to phase q mod SW
// at position q / SW, so every tap of a block of adjacent outputs is one contiguous load.
// Plain code with no instruction-set intrinsics; everything lives in an anonymous namespace so
// each source keeps its own copy, whatever flags it is built with.
#pragma once

#include <cstdint>

#include "avx_kernels.h"

namespace zizir::detail::kernels {
namespace {

// The layout for one image of C_in channels: `width` is the vector width of the reader, `extra`
// the further whole vectors a block may read past the last output.
inline PhaseGeometry PhaseLayout(int C_in, int C_out, int H, int W, int OH, int OW, int KH, int KW,
                                 int SH, int SW, int PT, int PL, int width) {
    PhaseGeometry g{};
    g.C_in = C_in;
    g.C_out = C_out;
    g.H = H;
    g.W = W;
    g.OH = OH;
    g.OW = OW;
    g.KH = KH;
    g.KW = KW;
    g.SH = SH;
    g.SW = SW;
    g.PT = PT;
    g.PL = PL;
    g.rows = (OH - 1) * SH + KH;
    // A vector block that starts before OW reads at most to the next block boundary plus the
    // widest tap offset.
    const int reach = (OW + width - 1) / width * width + (KW - 1) / SW;
    g.pitch = (reach + 15) / 16 * 16;
    g.phase_size = static_cast<long>(g.rows) * g.pitch;
    g.channel_size = g.phase_size * SW;
    return g;
}

// Padded rows [first, end) that hold input rows.
inline long FirstInputRow(const PhaseGeometry& g) {
    return g.PT > 0 ? g.PT : 0;
}
inline long EndInputRow(const PhaseGeometry& g) {
    const long end = static_cast<long>(g.H) + g.PT;
    return end < g.rows ? end : g.rows;
}
// Input columns [first, end) that land in the phase rows.
inline int FirstInputColumn(const PhaseGeometry& g) {
    return g.PL < 0 ? -g.PL : 0;
}
inline int EndInputColumn(const PhaseGeometry& g) {
    const long end = static_cast<long>(g.SW) * g.pitch - g.PL;
    return static_cast<int>(g.W < end ? g.W : end);
}

// Zeroes the border of one channel's phase planes: rows without input, and the positions of
// each phase row before the first and after the last input column. The same for every channel.
inline void ZeroPhaseBorder(float* channel, const PhaseGeometry& g) {
    const long r0 = FirstInputRow(g), r1 = EndInputRow(g);
    const long ix0 = FirstInputColumn(g), ix1 = EndInputColumn(g);
    for (int p = 0; p < g.SW; ++p) {
        float* phase = channel + p * g.phase_size;
        // Positions t of phase p written from the input: p + SW * t - PL in [ix0, ix1).
        auto first_t = [&](long ix) {
            const long num = ix + g.PL - p;
            return num <= 0 ? 0L : (num + g.SW - 1) / g.SW;
        };
        long t0 = ix1 > ix0 ? first_t(ix0) : g.pitch;
        t0 = t0 < g.pitch ? t0 : g.pitch;
        long t1 = ix1 > ix0 ? first_t(ix1) : g.pitch;
        t1 = t1 > t0 ? t1 : t0;
        for (long r = 0; r < g.rows; ++r) {
            float* row = phase + r * g.pitch;
            const bool input = r >= r0 && r < r1;
            for (long t = 0; t < (input ? t0 : g.pitch); ++t)
                row[t] = 0.0f;
            if (!input) continue;
            for (long t = t1; t < g.pitch; ++t)
                row[t] = 0.0f;
        }
    }
}

}  // namespace
}  // namespace zizir::detail::kernels
