// Direct convolution of any kernel size, stride and padding, shared by the AVX2 and AVX-512
// sources. The input channels are first copied into zero-bordered planes split by column phase
// (padded column q of a row goes to phase q mod SW at position q / SW), so the tap (ky, kx) of
// output pixels ox .. ox + n - 1 is one contiguous load at position ox + kx / SW of row
// oy * SH + ky of phase kx mod SW, with no bounds test. A register tile holds kDirectConvChannels
// output channels by kDirectConvBlocks vectors of adjacent pixels; every input load serves all
// its channels and every weight broadcast all its pixel vectors. Each output is its bias
// followed by one fused multiply-add per tap in the order input channel, kernel row, kernel
// column (padding taps add w * 0).
#pragma once

#include <algorithm>
#include <vector>

#include "avx_kernels.h"
#include "phase_planes.h"
#include "vector_math.h"

namespace zizir::detail::kernels {
namespace {

// Copies one input channel x into its phase planes at base; the border must already be zero.
template <class L>
void PhaseSplitChannel(float* base, const float* x, const PhaseGeometry& g) {
    using V = typename L::V;
    constexpr int kW = L::kWidth;
    const long r0 = FirstInputRow(g), r1 = EndInputRow(g);
    const int ix0 = FirstInputColumn(g), ix1 = EndInputColumn(g);
    for (long r = r0; r < r1; ++r) {
        const float* src = x + (r - g.PT) * g.W;
        int ix = ix0;
        if (g.SW == 1) {
            float* dst = base + r * g.pitch + g.PL;
            for (; ix + kW <= ix1; ix += kW)
                L::Store(dst + ix, L::Load(src + ix));
            for (; ix < ix1; ++ix)
                dst[ix] = src[ix];
            continue;
        }
        if (g.SW == 2) {
            // An odd padded column first, so the vector pairs start on an even one.
            if (ix < ix1 && ((ix + g.PL) & 1) != 0) {
                base[g.phase_size + r * g.pitch + (ix + g.PL) / 2] = src[ix];
                ++ix;
            }
            float* even = base + r * g.pitch + (ix + g.PL) / 2;
            float* odd = base + g.phase_size + r * g.pitch + (ix + g.PL) / 2;
            long t = 0;
            for (; ix + 2 * kW <= ix1; ix += 2 * kW, t += kW) {
                V e, o;
                L::Deinterleave(src + ix, &e, &o);
                L::Store(even + t, e);
                L::Store(odd + t, o);
            }
            for (; ix + 1 < ix1; ix += 2, ++t) {
                even[t] = src[ix];
                odd[t] = src[ix + 1];
            }
            if (ix < ix1) even[t] = src[ix];
            continue;
        }
        for (; ix < ix1; ++ix) {
            const long q = ix + g.PL;
            base[(q % g.SW) * g.phase_size + r * g.pitch + q / g.SW] = src[ix];
        }
    }
}

// Copies input channels [c0, c1) into their phase planes; the borders must already be zero.
template <class L>
void PhaseSplitBody(float* planes, const float* in, int c0, int c1, const PhaseGeometry& g) {
    const long in_plane = static_cast<long>(g.H) * g.W;
    for (int c = c0; c < c1; ++c)
        PhaseSplitChannel<L>(planes + c * g.channel_size, in + c * in_plane, g);
}

// One tile: channels of group grp, output row oy, pixel vectors from ox (PX of them, the last
// ones possibly partly or wholly past OW).
template <class L, int CO, int PX>
inline void DirectConvTile(float* out, const float* planes, const float* wpack, const float* bias,
                           const PhaseGeometry& g, const long* offsets, int grp, int oy, int ox,
                           bool relu) {
    using V = typename L::V;
    constexpr int kW = L::kWidth;
    const int oc0 = grp * CO;
    V acc[CO][PX];
    for (int j = 0; j < CO; ++j) {
        const float b = (bias != nullptr && oc0 + j < g.C_out) ? bias[oc0 + j] : 0.0f;
        for (int p = 0; p < PX; ++p)
            acc[j][p] = L::Set(b);
    }
    const int taps = g.KH * g.KW;
    const float* w = wpack + static_cast<long>(grp) * g.C_in * taps * CO;
    const float* top = planes + static_cast<long>(oy) * g.SH * g.pitch + ox;
    // Kernel rows that fall on padding rows only add zeros: skip them.
    const int ky0 = std::clamp(g.PT - oy * g.SH, 0, g.KH);
    const int ky1 = std::clamp(g.H + g.PT - oy * g.SH, ky0, g.KH);
    const int t0 = ky0 * g.KW, t1 = ky1 * g.KW;
    for (int ci = 0; ci < g.C_in; ++ci, top += g.channel_size, w += taps * CO) {
        for (int t = t0; t < t1; ++t) {
            const float* src = top + offsets[t];
            V x[PX];
            for (int p = 0; p < PX; ++p)
                x[p] = L::Load(src + p * kW);
            for (int j = 0; j < CO; ++j) {
                const V wv = L::Set(w[t * CO + j]);
                for (int p = 0; p < PX; ++p)
                    acc[j][p] = L::Fma(wv, x[p], acc[j][p]);
            }
        }
    }
    const long out_plane = static_cast<long>(g.OH) * g.OW;
    if (relu) {
        // max(v, 0) answers 0 for NaN, as the portable ReLU does.
        const V zero = L::Zero();
        for (int j = 0; j < CO; ++j)
            for (int p = 0; p < PX; ++p)
                acc[j][p] = L::Max(acc[j][p], zero);
    }
    float* orow = out + oc0 * out_plane + static_cast<long>(oy) * g.OW + ox;
    const int count = g.C_out - oc0 < CO ? g.C_out - oc0 : CO;
    if (count == CO && ox + PX * kW <= g.OW) {
        for (int j = 0; j < CO; ++j)
            for (int p = 0; p < PX; ++p)
                L::Store(orow + j * out_plane + p * kW, acc[j][p]);
        return;
    }
    for (int j = 0; j < count; ++j) {
        for (int p = 0; p < PX; ++p) {
            const int x0 = ox + p * kW;
            if (x0 >= g.OW) break;
            if (x0 + kW <= g.OW) {
                L::Store(orow + j * out_plane + p * kW, acc[j][p]);
            } else {
                L::StoreFirst(orow + j * out_plane + p * kW, acc[j][p], g.OW - x0);
            }
        }
    }
}

// Items [item_begin, item_end) of the row-major (output row, channel group) grid.
template <class L>
void DirectConvItemsBody(float* out, const float* planes, const float* wpack, const float* bias,
                         const PhaseGeometry& g, int item_begin, int item_end, bool relu) {
    constexpr int CO = DirectConvChannels(L::kWidth);
    constexpr int PX = DirectConvBlocks(L::kWidth);
    constexpr int kW = L::kWidth;
    // Where each tap (row-major) reads, relative to the first padded row of an output row.
    const int taps = g.KH * g.KW;
    thread_local std::vector<long> tap_offsets;
    if (tap_offsets.size() < static_cast<std::size_t>(taps)) tap_offsets.resize(taps);
    long* const offsets = tap_offsets.data();
    for (int ky = 0; ky < g.KH; ++ky) {
        for (int kx = 0; kx < g.KW; ++kx) {
            offsets[ky * g.KW + kx] =
                (kx % g.SW) * g.phase_size + static_cast<long>(ky) * g.pitch + kx / g.SW;
        }
    }
    for (int item = item_begin; item < item_end; ++item) {
        const int oy = item / g.groups;
        const int grp = item % g.groups;
        int ox = 0;
        for (; ox + PX * kW <= g.OW; ox += PX * kW)
            DirectConvTile<L, CO, PX>(out, planes, wpack, bias, g, offsets, grp, oy, ox, relu);
        for (; ox < g.OW; ox += kW)
            DirectConvTile<L, CO, 1>(out, planes, wpack, bias, g, offsets, grp, oy, ox, relu);
    }
}

}  // namespace
}  // namespace zizir::detail::kernels
