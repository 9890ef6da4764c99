// Resize paths that follow the fixed-point arithmetic of two accelerated resize back
// ends; chosen only when the caller's flag bits allow them and the sizes qualify.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "image_internal.hpp"

namespace zizir::img {
namespace {

std::int64_t Work(int sw, int sh, int dw, int dh) {
    return static_cast<std::int64_t>(sw) * sh + static_cast<std::int64_t>(dw) * dh;
}

void LinearKleidi(const std::uint8_t* S, int sw, int sh, std::uint8_t* D, int dw, int dh, int s) {
    struct Tap {
        int i0, i1, w;
    };
    auto table = [s](int count, int n) {
        std::vector<Tap> t(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            const int num = 2 * i + 1 - s;
            const int den = 2 * s;
            const int o = num >= 0 ? num / den : -((-num + den - 1) / den);
            t[i].i0 = std::clamp(o, 0, n - 1);
            t[i].i1 = std::min(o < 0 ? 0 : o + 1, n - 1);
            t[i].w = num - 2 * s * o;
        }
        return t;
    };
    const auto cols = table(dw, sw), rows = table(dh, sh);
    const int two_s = 2 * s, round = 2 * s * s, div = 4 * s * s;
    ParallelRows(Work(sw, sh, dw, dh), dh, [&](int b, int e) {
        for (int y = b; y < e; ++y) {
            const Tap& r = rows[y];
            const std::uint8_t* r0 = S + static_cast<std::size_t>(r.i0) * sw;
            const std::uint8_t* r1 = S + static_cast<std::size_t>(r.i1) * sw;
            for (int x = 0; x < dw; ++x) {
                const Tap& c = cols[x];
                const int upper = r0[c.i0] * (two_s - c.w) + r0[c.i1] * c.w;
                const int lower = r1[c.i0] * (two_s - c.w) + r1[c.i1] * c.w;
                D[static_cast<std::size_t>(y) * dw + x] =
                    static_cast<std::uint8_t>((upper * (two_s - r.w) + lower * r.w + round) / div);
            }
        }
    });
}

void DownKleidi(const std::uint8_t* S, int sw, int sh, std::uint8_t* D, int dw, int dh) {
    const int m = 2 * dw < sw ? 3 : 2;
    const int W = 16 * m;
    const std::uint64_t half = static_cast<std::uint64_t>(dw / 2);
    std::uint64_t step[17];
    for (int i = 0; i <= 16; ++i)
        step[i] = (static_cast<std::uint64_t>(i) * 65536u * static_cast<std::uint64_t>(sw) + half)
                  / static_cast<std::uint64_t>(dw);
    auto P = [&](std::int64_t K) {
        return static_cast<std::int64_t>(((static_cast<std::uint64_t>(K) * 65536u + 32768u)
                                              * static_cast<std::uint64_t>(sw)
                                          + half)
                                         / static_cast<std::uint64_t>(dw))
               - 32640;
    };
    struct Block {
        int columns;
        std::int64_t base;
        std::int64_t first;
        int window;
        int offset[16];
        int wx[16];
    };
    std::vector<Block> blocks;
    auto fill = [&](Block& bl, std::int64_t p) {
        for (int i = 0; i < bl.columns; ++i) {
            const std::int64_t r = p - bl.base * 65536 + static_cast<std::int64_t>(step[i]);
            bl.offset[i] = static_cast<int>(r >> 16);
            bl.wx[i] = static_cast<int>((r >> 8) & 255);
        }
    };
    std::int64_t K = 0;
    if (sw >= W) {
        std::int64_t prev = 0;
        for (int p = 0; p < dw / 32; ++p) {
            for (int half_block = 0; half_block < 2; ++half_block) {
                std::int64_t pos;
                if (half_block == 0) {
                    pos = (p % 256 == 0) ? P(32 * p) : prev + static_cast<std::int64_t>(step[16]);
                } else {
                    pos = prev + static_cast<std::int64_t>(step[16]);
                }
                Block bl{};
                bl.columns = 16;
                bl.first = 32 * p + 16 * half_block;
                bl.base = std::min<std::int64_t>(pos >> 16, sw - W);
                bl.window = W;
                fill(bl, pos);
                blocks.push_back(bl);
                prev = pos;
            }
        }
        K = static_cast<std::int64_t>(dw / 32) * 32;
    }
    if (K < dw) {
        std::int64_t pos = P(K);
        const std::int64_t rest = dw - K;
        const std::int64_t count = (rest + 7) / 8;
        for (std::int64_t i = 0; i < count; ++i) {
            const std::int64_t start = std::min<std::int64_t>(K, dw - 8);
            if (start < K) pos += (start - K) * static_cast<std::int64_t>(step[1]);
            Block bl{};
            bl.columns = 8;
            bl.first = start;
            bl.base = std::min<std::int64_t>(pos >> 16, sw - W + 16);
            bl.window = W - 16;
            fill(bl, pos);
            blocks.push_back(bl);
            pos += static_cast<std::int64_t>(step[8]);
            K = start + 8;
        }
    }
    const std::uint64_t hh = static_cast<std::uint64_t>(dh / 2);
    ParallelRows(Work(sw, sh, dw, dh), dh, [&](int b, int e) {
        for (int j = b; j < e; ++j) {
            const std::int64_t Y = static_cast<std::int64_t>(
                ((static_cast<std::uint64_t>(j) * 65536u + 32768u) * static_cast<std::uint64_t>(sh)
                 + hh)
                / static_cast<std::uint64_t>(dh));
            const int row0 = std::clamp(static_cast<int>((Y - 32640) >> 16), 0, sh - 1);
            const int row1 = std::min(row0 + 1, sh - 1);
            const int wy = static_cast<int>(((Y - 32640) >> 8) & 255);
            const std::uint8_t* s0 = S + static_cast<std::size_t>(row0) * sw;
            const std::uint8_t* s1 = S + static_cast<std::size_t>(row1) * sw;
            std::uint8_t* out = D + static_cast<std::size_t>(j) * dw;
            for (const Block& bl : blocks) {
                for (int i = 0; i < bl.columns; ++i) {
                    const int off = bl.offset[i];
                    auto sample = [&](const std::uint8_t* row, int o) {
                        return (o >= 0 && o < bl.window) ? static_cast<int>(row[bl.base + o]) : 0;
                    };
                    const int L0 = sample(s0, off), R0 = sample(s0, off + 1);
                    const int L1 = sample(s1, off), R1 = sample(s1, off + 1);
                    const int left = (L0 * 256 + wy * (L1 - L0) + 128) >> 8;
                    const int right = (R0 * 256 + wy * (R1 - R0) + 128) >> 8;
                    out[bl.first + i] = static_cast<std::uint8_t>(
                        std::clamp((left * 256 + (right - left) * bl.wx[i] + 128) >> 8, 0, 255));
                }
            }
        }
    });
}

void LinearCarotene(const std::uint8_t* S, int sw, int sh, std::uint8_t* D, int dw, int dh,
                    float rx, float ry) {
    std::vector<int> left(static_cast<std::size_t>(dw)), right(static_cast<std::size_t>(dw)),
        wx(static_cast<std::size_t>(dw));
    const float cx = 0.5f * rx - 0.5f;
    for (int dx = 0; dx < dw; ++dx) {
        const float o = static_cast<float>(dx) * rx + cx;
        const float c = std::ceil(o);
        wx[dx] = static_cast<int>(std::max(0.0f, (c - o) * 128.0f));
        left[dx] = std::clamp(static_cast<int>(c) - 1, 0, sw - 1);
        right[dx] = std::clamp(static_cast<int>(c), 0, sw - 1);
    }
    const float cy = 0.5f * ry - 0.5f;
    ParallelRows(Work(sw, sh, dw, dh), dh, [&](int b, int e) {
        std::vector<int> t(static_cast<std::size_t>(sw));
        for (int dy = b; dy < e; ++dy) {
            const float d = static_cast<float>(dy) * ry + cy;
            const float fe = std::floor(d);
            const int wy = static_cast<int>((fe + 1.0f - d) * 128.0f) & 255;
            const int up = std::clamp(static_cast<int>(fe), 0, sh - 1);
            const int lo = std::clamp(static_cast<int>(fe) + 1, 0, sh - 1);
            const std::uint8_t* U = S + static_cast<std::size_t>(up) * sw;
            const std::uint8_t* L = S + static_cast<std::size_t>(lo) * sw;
            for (int x = 0; x < sw; ++x)
                t[x] = (U[x] * wy + L[x] * (128 - wy) + 64) >> 7;
            std::uint8_t* out = D + static_cast<std::size_t>(dy) * dw;
            for (int dx = 0; dx < dw; ++dx) {
                out[dx] = static_cast<std::uint8_t>(std::clamp(
                    (t[left[dx]] * wx[dx] + (128 - wx[dx]) * t[right[dx]] + 64) >> 7, 0, 255));
            }
        }
    });
}

std::int32_t Sat16(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, -32768, 32767));
}

void DownsampleCarotene(const std::uint8_t* S, int sw, int sh, std::uint8_t* D, int dw, int dh,
                        float rx, float ry, int flags) {
    std::vector<int> left(static_cast<std::size_t>(dw)), right(static_cast<std::size_t>(dw)),
        w(static_cast<std::size_t>(dw));
    const float cx = 0.5f * rx - 0.5f;
    for (int dx = 0; dx < dw; ++dx) {
        const float K = static_cast<float>(dx) * rx + cx;
        const int k = static_cast<int>(K);
        left[dx] = std::clamp(k, 0, sw - 1);
        right[dx] = std::clamp(k + 1, 0, sw - 1);
        w[dx] =
            static_cast<std::int16_t>(std::floor((static_cast<float>(k + 1) - K) * 2048.0f + 0.5f));
        if (!(flags & 256) && K < 0) w[dx] = 2048;
    }
    const float cy = 0.5f * ry - 0.5f;
    ParallelRows(Work(sw, sh, dw, dh), dh, [&](int b, int e) {
        for (int dy = b; dy < e; ++dy) {
            const float y = static_cast<float>(dy) * ry + cy;
            const int k = static_cast<int>(std::floor(y));
            const int up = std::clamp(k, 0, sh - 1), lo = std::clamp(k + 1, 0, sh - 1);
            const int c =
                static_cast<int>(std::floor((static_cast<float>(k + 1) - y) * 2048.0f + 0.5f));
            const std::int32_t du = 2 * static_cast<std::int16_t>(c);
            const std::int32_t dl = 2 * static_cast<std::int16_t>(2048 - c);
            const std::uint8_t* rows[2] = {S + static_cast<std::size_t>(up) * sw,
                                           S + static_cast<std::size_t>(lo) * sw};
            const std::int32_t ds[2] = {du, dl};
            std::uint8_t* out = D + static_cast<std::size_t>(dy) * dw;
            for (int dx = 0; dx < dw; ++dx) {
                std::int32_t H[2];
                for (int r = 0; r < 2; ++r) {
                    const std::uint32_t L = rows[r][left[dx]], R = rows[r][right[dx]];
                    const std::uint32_t diff = static_cast<std::uint32_t>(
                        static_cast<std::int32_t>(L) - static_cast<std::int32_t>(R));
                    const std::uint32_t hw =
                        (R << 23) + ((diff * static_cast<std::uint32_t>(w[dx])) << 12);
                    const std::int32_t h = static_cast<std::int32_t>(hw) >> 16;
                    H[r] = Sat16((static_cast<std::int64_t>(h) * ds[r]) >> 16);
                }
                const auto sum = static_cast<std::int16_t>((H[0] >> 1) + (H[1] >> 1));
                out[dx] = static_cast<std::uint8_t>(std::clamp((sum + 2) >> 2, 0, 255));
            }
        }
    });
}

struct Coord {
    int i0, i1, w;
};

std::vector<Coord> DownCoords(int n, int ns) {
    std::vector<Coord> out(static_cast<std::size_t>(n));
    const int first_form = n >= 4 ? n - (n % 4) : 0;
    for (int d = 0; d < n; ++d) {
        const double x = d < first_form ? (d + 0.5) * (static_cast<double>(ns) / n) - 0.5
                                        : ((d + 0.5) * ns) * (1.0 / n) - 0.5;
        const double fl = std::floor(x);
        const int e = static_cast<int>(fl);
        out[d].i0 = std::clamp(e, 0, ns - 1);
        out[d].i1 = std::min(out[d].i0 + 1, ns - 1);
        out[d].w = (e >= 0 && e < ns - 1) ? static_cast<int>(std::floor((x - fl) * 256 + 0.5)) : 0;
    }
    return out;
}

void DownCarotene(const std::uint8_t* S, int sw, int sh, std::uint8_t* D, int dw, int dh) {
    const auto cols = DownCoords(dw, sw), rows = DownCoords(dh, sh);
    ParallelRows(Work(sw, sh, dw, dh), dh, [&](int b, int e) {
        std::vector<int> t(static_cast<std::size_t>(sw));
        for (int dy = b; dy < e; ++dy) {
            const Coord& r = rows[dy];
            const std::uint8_t* A = S + static_cast<std::size_t>(r.i0) * sw;
            const std::uint8_t* B = S + static_cast<std::size_t>(r.i1) * sw;
            for (int x = 0; x < sw; ++x)
                t[x] = (r.w * B[x] + (256 - r.w) * A[x] + 128) >> 8;
            std::uint8_t* out = D + static_cast<std::size_t>(dy) * dw;
            for (int dx = 0; dx < dw; ++dx) {
                const Coord& c = cols[dx];
                out[dx] =
                    static_cast<std::uint8_t>(((256 - c.w) * t[c.i0] + c.w * t[c.i1] + 128) >> 8);
            }
        }
    });
}

}  // namespace

bool OptionalResize(const std::uint8_t* src, int sw, int sh, std::uint8_t* dst, int dw, int dh,
                    int interpolation, int flags) {
    if (interpolation != 1) return false;
    if ((flags & 64) && ((dw == 2 * sw && dh == 2 * sh) || (dw == 4 * sw && dh == 4 * sh))) {
        LinearKleidi(src, sw, sh, dst, dw, dh, dw / sw);
        return true;
    }
    const double fx = static_cast<double>(dw) / sw, fy = static_cast<double>(dh) / sh;
    if ((flags & 128) && dw < sw && 3 * dw >= sw && dh < sh && dw >= 8
        && !(2 * dw == sw && 2 * dh == sh) && (2 * dw < sw ? sw > 31 : sw > 15)) {
        DownKleidi(src, sw, sh, dst, dw, dh);
        return true;
    }
    if ((flags & 2) && dh >= 8 && dw >= 8 && sw >= 8 && (dw - 0.5) / fx - 0.5 < sw
        && (dh - 0.5) / fy - 0.5 < sh && (dw + 0.5) / fx + 0.5 >= sw && (dh + 0.5) / fy + 0.5 >= sh
        && std::fabs(dw / fx - sw) < 0.1 && std::fabs(dh / fy - sh) < 0.1) {
        const float rx = static_cast<float>(1.0 / fx), ry = static_cast<float>(1.0 / fy);
        if ((rx <= 1 && ry <= 1) || sw < 16 || rx > 2 || ry > 2) {
            LinearCarotene(src, sw, sh, dst, dw, dh, rx, ry);
            return true;
        }
        if (flags & 128) {
            DownsampleCarotene(src, sw, sh, dst, dw, dh, rx, ry, flags);
            return true;
        }
        if (rx > 1 && ry > 1) {
            DownCarotene(src, sw, sh, dst, dw, dh);
            return true;
        }
    }
    return false;
}

}  // namespace zizir::img
