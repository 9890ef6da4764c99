// Pixel helpers: fixed-point bilinear resize, perspective crop, width rules, tables.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "bicubic_row.hpp"
#include "zizir/detail/numerics.hpp"

namespace zizir::detail::cvc {
namespace {

std::int16_t Sat16(float v) {
    const float r = std::rint(v);
    if (r < -32768.0f) return -32768;
    if (r > 32767.0f) return 32767;
    return static_cast<std::int16_t>(r);
}

}  // namespace

void ResizeLinear8u(const std::uint8_t* src, std::int32_t src_w, std::int32_t src_h,
                    std::size_t src_step, std::int32_t ch, std::uint8_t* dst, std::int32_t dst_w,
                    std::int32_t dst_h, std::size_t dst_step) {
    if (src_w == dst_w && src_h == dst_h) {
        for (std::int32_t y = 0; y < src_h; ++y) {
            std::memcpy(dst + y * dst_step, src + y * src_step,
                        static_cast<std::size_t>(src_w) * ch);
        }
        return;
    }
    const double scale_x = 1.0 / (static_cast<double>(dst_w) / src_w);
    const double scale_y = 1.0 / (static_cast<double>(dst_h) / src_h);
    const double eps = 2.220446049250313e-16;
    if (std::fabs(scale_x - std::rint(scale_x)) < eps && std::rint(scale_x) == 2
        && std::fabs(scale_y - std::rint(scale_y)) < eps && std::rint(scale_y) == 2) {
        if (dst_w < 1 || dst_h < 1 || ch < 1) return;
        for (std::int32_t y = 0; y < dst_h; ++y) {
            const std::uint8_t* r0 = src + static_cast<std::size_t>(2 * y) * src_step;
            const std::uint8_t* r1 = r0 + src_step;
            std::uint8_t* d = dst + static_cast<std::size_t>(y) * dst_step;
            for (std::int32_t x = 0; x < dst_w; ++x) {
                for (std::int32_t k = 0; k < ch; ++k) {
                    const int a = r0[(2 * x) * ch + k], b = r0[(2 * x + 1) * ch + k];
                    const int c = r1[(2 * x) * ch + k], e = r1[(2 * x + 1) * ch + k];
                    d[x * ch + k] = static_cast<std::uint8_t>((a + b + c + e + 2) >> 2);
                }
            }
        }
        return;
    }
    std::vector<std::int32_t> xofs(static_cast<std::size_t>(dst_w));
    std::vector<std::int16_t> alpha(static_cast<std::size_t>(dst_w) * 2);
    std::int32_t xmax = dst_w;
    for (std::int32_t j = 0; j < dst_w; ++j) {
        float fx = static_cast<float>((j + 0.5) * scale_x - 0.5);
        std::int32_t sx = static_cast<std::int32_t>(std::floor(fx));
        fx = fx - static_cast<float>(sx);
        if (sx < 0) {
            sx = 0;
            fx = 0;
        }
        if (sx + 1 >= src_w) {
            sx = src_w - 1;
            fx = 0;
            xmax = std::min(xmax, j);
        }
        xofs[j] = sx * ch;
        alpha[2 * j] = Sat16((1.0f - fx) * 2048.0f);
        alpha[2 * j + 1] = Sat16(fx * 2048.0f);
    }
    const std::size_t row_len = static_cast<std::size_t>(dst_w) * ch;
    std::vector<std::int32_t> rows[2] = {std::vector<std::int32_t>(row_len),
                                         std::vector<std::int32_t>(row_len)};
    std::int32_t row_src[2] = {-1, -1};
    auto hpass = [&](std::int32_t sy, std::vector<std::int32_t>& out) {
        const std::uint8_t* S = src + static_cast<std::size_t>(sy) * src_step;
        for (std::int32_t j = 0; j < dst_w; ++j) {
            const std::int32_t o = xofs[j];
            for (std::int32_t k = 0; k < ch; ++k) {
                if (j < xmax) {
                    out[static_cast<std::size_t>(j) * ch + k] =
                        alpha[2 * j] * S[o + k] + alpha[2 * j + 1] * S[o + k + ch];
                } else {
                    out[static_cast<std::size_t>(j) * ch + k] = S[o + k] * 2048;
                }
            }
        }
    };
    for (std::int32_t y = 0; y < dst_h; ++y) {
        float fy = static_cast<float>((y + 0.5) * scale_y - 0.5);
        const std::int32_t sy = static_cast<std::int32_t>(std::floor(fy));
        fy = fy - static_cast<float>(sy);
        const std::int32_t r0 = std::clamp(sy, 0, src_h - 1);
        const std::int32_t r1 = std::clamp(sy + 1, 0, src_h - 1);
        const std::int32_t b0 = Sat16((1.0f - fy) * 2048.0f), b1 = Sat16(fy * 2048.0f);
        // Keep the two most recent horizontal passes; compute only rows not held.
        int s0 = row_src[0] == r0 ? 0 : (row_src[1] == r0 ? 1 : -1);
        if (s0 < 0) {
            s0 = row_src[0] == r1 ? 1 : 0;
            hpass(r0, rows[s0]);
            row_src[s0] = r0;
        }
        int s1 = s0;
        if (r1 != r0) {
            s1 = 1 - s0;
            if (row_src[s1] != r1) {
                hpass(r1, rows[s1]);
                row_src[s1] = r1;
            }
        }
        const std::int32_t* R0 = rows[s0].data();
        const std::int32_t* R1 = rows[s1].data();
        std::uint8_t* d = dst + static_cast<std::size_t>(y) * dst_step;
        for (std::size_t x = 0; x < row_len; ++x) {
            const std::int32_t v = ((b0 * (R0[x] >> 4)) >> 16) + ((b1 * (R1[x] >> 4)) >> 16) + 2;
            d[x] = static_cast<std::uint8_t>(std::clamp(v >> 2, 0, 255));
        }
    }
}

namespace {

float Len(float dx, float dy) {
    return std::sqrt(dy * dy + dx * dx);
}

}  // namespace

void BicubicRowScalar(const CubicRow& src, const float* xs, const float* ys, std::int32_t count,
                      std::uint8_t* out) {
    bicubic::Row(src, xs, ys, count, out);
}

namespace {

using RowFn = void (*)(const CubicRow&, const float*, const float*, std::int32_t, std::uint8_t*);

RowFn ChosenRow() {
    static const RowFn fn = KernelsUseAvx() ? &BicubicRowAvx2 : &BicubicRowScalar;
    return fn;
}

}  // namespace

void ResizeCubic8u(const std::uint8_t* src, std::int32_t src_w, std::int32_t src_h,
                   std::size_t src_step, std::uint8_t* dst, std::int32_t dst_w, std::int32_t dst_h,
                   std::size_t dst_step) {
    if (src_w < 1 || src_h < 1 || dst_w < 1 || dst_h < 1) return;
    const CubicRow row{src, src_w, src_h, src_step};
    const float sx = static_cast<float>(src_w) / static_cast<float>(dst_w);
    const float sy = static_cast<float>(src_h) / static_cast<float>(dst_h);
    std::vector<float> xs(static_cast<std::size_t>(dst_w)), ys(static_cast<std::size_t>(dst_w));
    for (std::int32_t x = 0; x < dst_w; ++x)
        xs[static_cast<std::size_t>(x)] = (static_cast<float>(x) + 0.5f) * sx - 0.5f;
    const RowFn fn = ChosenRow();
    for (std::int32_t y = 0; y < dst_h; ++y) {
        std::fill(ys.begin(), ys.end(), (static_cast<float>(y) + 0.5f) * sy - 0.5f);
        fn(row, xs.data(), ys.data(), dst_w, dst + static_cast<std::size_t>(y) * dst_step);
    }
}

void RotateCropImage(const std::uint8_t* image, std::int32_t width, std::int32_t height,
                     const float q[8], std::vector<std::uint8_t>& out, std::int32_t& out_w,
                     std::int32_t& out_h) {
    const float wa = Len(q[4] - q[6], q[5] - q[7]), wb = Len(q[0] - q[2], q[1] - q[3]);
    const float ha = Len(q[2] - q[4], q[3] - q[5]), hb = Len(q[0] - q[6], q[1] - q[7]);
    const auto w = static_cast<std::int32_t>(std::max(wa, wb));
    const auto h = static_cast<std::int32_t>(std::max(ha, hb));
    const float tu[4] = {0.0f, static_cast<float>(w), static_cast<float>(w), 0.0f};
    const float tv[4] = {0.0f, 0.0f, static_cast<float>(h), static_cast<float>(h)};
    double A[8][8] = {};
    double rhs[8] = {};
    for (int i = 0; i < 4; ++i) {
        const float xi = q[2 * i], yi = q[2 * i + 1];
        A[i][0] = xi;
        A[i][1] = yi;
        A[i][2] = 1;
        A[i][6] = static_cast<double>(-xi * tu[i]);
        A[i][7] = static_cast<double>(-yi * tu[i]);
        rhs[i] = tu[i];
        A[i + 4][3] = xi;
        A[i + 4][4] = yi;
        A[i + 4][5] = 1;
        A[i + 4][6] = static_cast<double>(-xi * tv[i]);
        A[i + 4][7] = static_cast<double>(-yi * tv[i]);
        rhs[i + 4] = tv[i];
    }
    double M[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    bool singular = false;
    for (int col = 0; col < 8 && !singular; ++col) {
        int piv = col;
        for (int r = col + 1; r < 8; ++r)
            if (std::fabs(A[r][col]) > std::fabs(A[piv][col])) piv = r;
        if (std::fabs(A[piv][col]) < 2.220446049250313e-14) {
            singular = true;
            break;
        }
        if (piv != col) {
            for (int k = col; k < 8; ++k)
                std::swap(A[piv][k], A[col][k]);
            std::swap(rhs[piv], rhs[col]);
        }
        const double d = -1.0 / A[col][col];
        for (int r = col + 1; r < 8; ++r) {
            const double f = A[r][col] * d;
            for (int k = col + 1; k < 8; ++k)
                A[r][k] += f * A[col][k];
            rhs[r] += f * rhs[col];
        }
    }
    if (!singular) {
        double x[8];
        for (int i = 7; i >= 0; --i) {
            double v = rhs[i];
            for (int k = i + 1; k < 8; ++k)
                v -= A[i][k] * x[k];
            x[i] = v / A[i][i];
        }
        M[0][0] = x[0];
        M[0][1] = x[1];
        M[0][2] = x[2];
        M[1][0] = x[3];
        M[1][1] = x[4];
        M[1][2] = x[5];
        M[2][0] = x[6];
        M[2][1] = x[7];
        M[2][2] = 1;
    }
    const double det =
        M[0][2] * (M[1][0] * M[2][1] - M[1][1] * M[2][0])
        + (M[0][0] * (M[1][1] - M[1][2] * M[2][1]) - M[0][1] * (M[1][0] - M[1][2] * M[2][0]));
    float N[3][3] = {};
    if (det != 0) {
        const double r = 1.0 / det;
        const double adj[3][3] = {
            {M[1][1] - M[1][2] * M[2][1], M[0][2] * M[2][1] - M[0][1],
             M[0][1] * M[1][2] - M[0][2] * M[1][1]},
            {M[1][2] * M[2][0] - M[1][0], M[0][0] - M[0][2] * M[2][0],
             M[0][2] * M[1][0] - M[0][0] * M[1][2]},
            {M[1][0] * M[2][1] - M[1][1] * M[2][0], M[0][1] * M[2][0] - M[0][0] * M[2][1],
             M[0][0] * M[1][1] - M[0][1] * M[1][0]}};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                N[i][j] = static_cast<float>(adj[i][j] * r);
    }
    std::int32_t ow = w, oh = h;
    if (w < 1 || h < 1) {
        ow = width;
        oh = height;
    }
    std::vector<std::uint8_t> crop(static_cast<std::size_t>(ow) * oh * 3);
    const CubicRow row{image, width, height, static_cast<std::size_t>(width) * 3};
    float xs[128], ys[128];
    for (std::int32_t y = 0; y < oh; ++y) {
        const float yf = static_cast<float>(y);
        const double X0 = static_cast<double>(N[0][1] * yf + N[0][2]);
        const double Y0 = static_cast<double>(N[1][1] * yf + N[1][2]);
        const double W0 = static_cast<double>(yf * N[2][1] + N[2][2]);
        for (std::int32_t x0 = 0; x0 < ow; x0 += 128) {
            const std::int32_t cnt = std::min(128, ow - x0);
            for (std::int32_t i = 0; i < cnt; ++i) {
                const double x = x0 + i;
                const double d = 1.0 / (static_cast<double>(N[2][0]) * x + W0);
                xs[i] = static_cast<float>((static_cast<double>(N[0][0]) * x + X0) * d);
                ys[i] = static_cast<float>((x * static_cast<double>(N[1][0]) + Y0) * d);
            }
            ChosenRow()(row, xs, ys, cnt,
                        crop.data() + (static_cast<std::size_t>(y) * ow + x0) * 3);
        }
    }
    if (static_cast<double>(oh) / static_cast<double>(ow) >= 1.5) {
        out.assign(crop.size(), 0);
        // Quarter turn counter-clockwise: result is oh wide and ow tall.
        for (std::int32_t r = 0; r < ow; ++r) {
            for (std::int32_t c = 0; c < oh; ++c) {
                const std::uint8_t* s =
                    crop.data() + (static_cast<std::size_t>(c) * ow + (ow - 1 - r)) * 3;
                std::uint8_t* d = out.data() + (static_cast<std::size_t>(r) * oh + c) * 3;
                d[0] = s[0];
                d[1] = s[1];
                d[2] = s[2];
            }
        }
        out_w = oh;
        out_h = ow;
    } else {
        out = std::move(crop);
        out_w = ow;
        out_h = oh;
    }
}

std::int32_t RecResizedWidth(std::int32_t w, std::int32_t h, std::int32_t H, std::int32_t W) {
    const double v =
        std::ceil(static_cast<double>(H) * (static_cast<double>(w) / static_cast<double>(h)));
    return std::min(static_cast<std::int32_t>(v), W);
}

std::int32_t RecBatchWidth(const std::int32_t* widths, const std::int32_t* heights,
                           std::size_t count, std::int32_t H, std::int32_t W) {
    double ratio = static_cast<double>(W) / static_cast<double>(H);
    for (std::size_t i = 0; i < count; ++i) {
        const double r = static_cast<double>(widths[i]) / static_cast<double>(heights[i]);
        if (r > ratio) ratio = r;
    }
    return static_cast<std::int32_t>(ratio * H);
}

std::array<float, 256> RecNormalizeTable(float mean, float std) {
    std::array<float, 256> t{};
    for (int v = 0; v < 256; ++v)
        t[v] = (static_cast<float>(v) / 255.0f - mean) / std;
    return t;
}

std::array<float, 256> DetNormalizeTable(float mean, float std) {
    std::array<float, 256> t{};
    for (int v = 0; v < 256; ++v)
        t[v] = (static_cast<float>(v) * 0.003921569f - mean) / std;
    return t;
}

}  // namespace zizir::detail::cvc

namespace zizir::detail {

std::pair<std::int32_t, std::int32_t> DetInputSize(std::int32_t w, std::int32_t h,
                                                   const Options& options) {
    const std::int32_t L = options.limit_side < 33 ? 32 : options.limit_side;
    double r = 1.0;
    if (options.limit_type == 1) {
        const std::int32_t m = std::min(w, h);
        if (m > 0 && m < L) r = static_cast<double>(L) / m;
    } else {
        const std::int32_t M = std::max(w, h);
        if (L < M) r = static_cast<double>(L) / M;
    }
    auto side = [&](std::int32_t s) {
        const double t = std::trunc(r * s);
        const double q = std::nearbyint(t / 32.0) * 32.0;
        return std::max(32, static_cast<std::int32_t>(q));
    };
    return {side(w), side(h)};
}

void WriteDetInput(float* dst, const Image& image, std::int32_t W, std::int32_t H,
                   const Options& options) {
    thread_local std::vector<std::uint8_t> scratch;
    const std::size_t need = static_cast<std::size_t>(W) * H * 3;
    if (scratch.size() < need) scratch.resize(need);
    cvc::ResizeLinear8u(image.pixels.data(), image.width, image.height,
                        static_cast<std::size_t>(image.width) * 3, 3, scratch.data(), W, H,
                        static_cast<std::size_t>(W) * 3);
    std::array<float, 256> t[3];
    for (int c = 0; c < 3; ++c)
        t[c] = cvc::DetNormalizeTable(options.det_mean[c], options.det_std[c]);
    const std::size_t plane = static_cast<std::size_t>(W) * H;
    for (std::size_t p = 0; p < plane; ++p) {
        const std::uint8_t* px = scratch.data() + 3 * p;
        dst[p] = t[0][px[2]];
        dst[plane + p] = t[1][px[1]];
        dst[2 * plane + p] = t[2][px[0]];
    }
}

}  // namespace zizir::detail
