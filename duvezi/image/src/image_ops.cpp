// Image operations: thread settings, resize, affine warp, gray conversion, components.
#include "zizir/image_ops.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "image_internal.hpp"
#include "zizir/kernels/host.h"

namespace zizir::img {
namespace {

std::atomic<int> g_threads{1};
thread_local int t_threads = 0;

// The fused AVX2 paths need AVX2 and FMA with the OS saving the AVX state (the tree's one
// probe answers all three).
bool Avx2FmaHost() {
    const detail::host::CpuFeatures& f = detail::host::HostCpu();
    return f.avx_state && f.avx2 && f.fma;
}

std::int16_t Sat16(float v) {
    const float r = std::nearbyint(v);
    return static_cast<std::int16_t>(std::clamp(r, -32768.0f, 32767.0f));
}

std::uint8_t SatU8(float v) {
    const float r = std::nearbyint(v);
    if (!(r > 0.0f)) return 0;
    return r > 255.0f ? 255 : static_cast<std::uint8_t>(r);
}

}  // namespace

int ReadEnvInt(const char* name, bool* set) {
    const char* v = std::getenv(name);
    if (set != nullptr) *set = v != nullptr;
    return v != nullptr ? std::atoi(v) : 0;
}

void ParallelRows(std::int64_t work, int rows, const std::function<void(int, int)>& body) {
    const int T = t_threads > 0 ? t_threads : g_threads.load(std::memory_order_relaxed);
    std::int64_t k = std::max<std::int64_t>(work / 65536, 1);
    k = std::min<std::int64_t>(k, T);
    k = std::min<std::int64_t>(k, rows);
    if (k <= 1) {
        body(0, rows);
        return;
    }
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(k - 1));
    for (std::int64_t i = 1; i < k; ++i) {
        const int b = static_cast<int>(i * rows / k), e = static_cast<int>((i + 1) * rows / k);
        threads.emplace_back([&body, b, e] { body(b, e); });
    }
    body(0, static_cast<int>(rows / k));
    for (auto& t : threads)
        t.join();
}

namespace {

void ResizeLinear(const std::uint8_t* src, int sw, int sh, std::uint8_t* dst, int dw, int dh,
                  bool area_mode) {
    const double fx = static_cast<double>(dw) / sw, fy = static_cast<double>(dh) / sh;
    const double sx = 1.0 / fx, sy = 1.0 / fy;
    std::vector<int> xofs(static_cast<std::size_t>(dw)), yofs(static_cast<std::size_t>(dh));
    std::vector<std::int16_t> alpha(static_cast<std::size_t>(dw) * 2),
        beta(static_cast<std::size_t>(dh) * 2);
    int xmax = dw;
    for (int dx = 0; dx < dw; ++dx) {
        float f;
        int x;
        if (!area_mode) {
            f = static_cast<float>((dx + 0.5) * sx - 0.5);
            x = static_cast<int>(std::floor(f));
            f -= static_cast<float>(x);
        } else {
            x = static_cast<int>(std::floor(dx * sx));
            f = static_cast<float>((dx + 1) - (x + 1) * fx);
            f = f <= 0 ? 0.0f : f - std::floor(f);
        }
        if (x < 0) {
            x = 0;
            f = 0;
        }
        if (x + 1 >= sw) {
            x = sw - 1;
            f = 0;
            if (xmax == dw) xmax = dx;
        }
        xofs[dx] = x;
        alpha[2 * dx] = Sat16(2048.0f - f * 2048.0f);
        alpha[2 * dx + 1] = Sat16(f * 2048.0f);
    }
    for (int dy = 0; dy < dh; ++dy) {
        float f;
        int y;
        if (!area_mode) {
            f = static_cast<float>((dy + 0.5) * sy - 0.5);
            y = static_cast<int>(std::floor(f));
            f -= static_cast<float>(y);
        } else {
            y = static_cast<int>(std::floor(dy * sy));
            f = static_cast<float>((dy + 1) - (y + 1) * fy);
            f = f <= 0 ? 0.0f : f - std::floor(f);
        }
        yofs[dy] = y;
        beta[2 * dy] = Sat16(2048.0f - f * 2048.0f);
        beta[2 * dy + 1] = Sat16(f * 2048.0f);
    }
    ParallelRows(static_cast<std::int64_t>(sw) * sh + static_cast<std::int64_t>(dw) * dh, dh,
                 [&](int b, int e) {
                     std::vector<int> rows[2] = {std::vector<int>(static_cast<std::size_t>(dw)),
                                                 std::vector<int>(static_cast<std::size_t>(dw))};
                     int held[2] = {-1, -1};
                     auto filter = [&](int sy_row, std::vector<int>& out) {
                         const std::uint8_t* S = src + static_cast<std::size_t>(sy_row) * sw;
                         for (int dx = 0; dx < dw; ++dx) {
                             const int x = xofs[dx];
                             out[dx] = dx < xmax
                                           ? alpha[2 * dx] * S[x] + alpha[2 * dx + 1] * S[x + 1]
                                           : S[x] * 2048;
                         }
                     };
                     for (int dy = b; dy < e; ++dy) {
                         const int r0 = std::clamp(yofs[dy], 0, sh - 1),
                                   r1 = std::clamp(yofs[dy] + 1, 0, sh - 1);
                         int s0 = held[0] == r0 ? 0 : (held[1] == r0 ? 1 : -1);
                         if (s0 < 0) {
                             s0 = held[0] == r1 ? 1 : 0;
                             filter(r0, rows[s0]);
                             held[s0] = r0;
                         }
                         int s1 = s0;
                         if (r1 != r0) {
                             s1 = 1 - s0;
                             if (held[s1] != r1) {
                                 filter(r1, rows[s1]);
                                 held[s1] = r1;
                             }
                         }
                         const int b0 = beta[2 * dy], b1 = beta[2 * dy + 1];
                         std::uint8_t* D = dst + static_cast<std::size_t>(dy) * dw;
                         for (int dx = 0; dx < dw; ++dx) {
                             const int v = ((b0 * (rows[s0][dx] >> 4)) >> 16)
                                           + ((b1 * (rows[s1][dx] >> 4)) >> 16);
                             D[dx] = static_cast<std::uint8_t>(std::clamp((v + 2) >> 2, 0, 255));
                         }
                     }
                 });
}

void AreaFast(const std::uint8_t* src, int sw, int sh, std::uint8_t* dst, int dw, int dh, int isx,
              int isy) {
    const int area = isx * isy;
    const float scale = 1.0f / static_cast<float>(area);
    const int full = sw / isx;
    for (int dy = 0; dy < dh; ++dy) {
        std::uint8_t* D = dst + static_cast<std::size_t>(dy) * dw;
        const int sy0 = dy * isy;
        if (sy0 >= sh) {
            std::memset(D, 0, static_cast<std::size_t>(dw));
            continue;
        }
        const int block_cols = sy0 + isy <= sh ? full : 0;
        for (int dx = 0; dx < dw; ++dx) {
            const int sx0 = dx * isx;
            if (dx < block_cols) {
                int s = 0;
                for (int y = 0; y < isy; ++y)
                    for (int x = 0; x < isx; ++x)
                        s += src[static_cast<std::size_t>(sy0 + y) * sw + sx0 + x];
                D[dx] = (isx == 2 && isy == 2) ? static_cast<std::uint8_t>((s + 2) >> 2)
                                               : SatU8(static_cast<float>(s) * scale);
            } else if (sx0 < sw) {
                int s = 0, count = 0;
                for (int y = sy0; y < std::min(sy0 + isy, sh); ++y)
                    for (int x = sx0; x < std::min(sx0 + isx, sw); ++x) {
                        s += src[static_cast<std::size_t>(y) * sw + x];
                        ++count;
                    }
                D[dx] = count ? SatU8(static_cast<float>(s) / static_cast<float>(count)) : 0;
            } else {
                D[dx] = 0;
            }
        }
    }
}

struct Dec {
    int di, si;
    float alpha;
};

std::vector<Dec> AreaTab(int ssize, int dsize, double scale) {
    std::vector<Dec> tab;
    for (int d = 0; d < dsize; ++d) {
        const double a = d * scale, b = a + scale;
        const double cell = std::min(scale, ssize - a);
        double first = std::ceil(a);
        const double last = std::min(std::floor(b), static_cast<double>(ssize - 1));
        first = std::min(first, last);
        if (first - a > 0.001)
            tab.push_back({d, static_cast<int>(first) - 1, static_cast<float>((first - a) / cell)});
        for (int i = static_cast<int>(first); i < static_cast<int>(last); ++i)
            tab.push_back({d, i, static_cast<float>(1.0 / cell)});
        if (b - last > 0.001)
            tab.push_back({d, static_cast<int>(last),
                           static_cast<float>(std::min(std::min(b - last, 1.0), cell) / cell)});
    }
    return tab;
}

void ResizeArea(const std::uint8_t* src, int sw, int sh, std::uint8_t* dst, int dw, int dh,
                double sx, double sy) {
    const auto xtab = AreaTab(sw, dw, sx);
    const auto ytab = AreaTab(sh, dh, sy);
    std::vector<std::size_t> ystart(static_cast<std::size_t>(dh) + 1, ytab.size());
    for (std::size_t i = ytab.size(); i-- > 0;)
        ystart[static_cast<std::size_t>(ytab[i].di)] = i;
    for (int d = dh - 1; d >= 0; --d)
        ystart[d] = std::min(ystart[d], ystart[d + 1]);
    ParallelRows(
        static_cast<std::int64_t>(sw) * sh + static_cast<std::int64_t>(dw) * dh, dh,
        [&](int b, int e) {
            std::vector<float> h(static_cast<std::size_t>(dw)), acc(static_cast<std::size_t>(dw));
            for (int dy = b; dy < e; ++dy) {
                bool first = true;
                for (std::size_t k = ystart[dy]; k < ytab.size() && ytab[k].di == dy; ++k) {
                    const std::uint8_t* S = src + static_cast<std::size_t>(ytab[k].si) * sw;
                    std::fill(h.begin(), h.end(), 0.0f);
                    std::vector<bool> started(static_cast<std::size_t>(dw), false);
                    for (const Dec& c : xtab) {
                        const float p = static_cast<float>(S[c.si]) * c.alpha;
                        h[c.di] = started[c.di] ? h[c.di] + p : p;
                        started[c.di] = true;
                    }
                    const float beta = ytab[k].alpha;
                    for (int dx = 0; dx < dw; ++dx)
                        acc[dx] = first ? beta * h[dx] : beta * h[dx] + acc[dx];
                    first = false;
                }
                std::uint8_t* D = dst + static_cast<std::size_t>(dy) * dw;
                for (int dx = 0; dx < dw; ++dx)
                    D[dx] = SatU8(acc[dx]);
            }
        });
}

template <class T>
struct WarpArgs {
    const T* src;
    int sw, sh;
    T* dst;
    int dw, dh;
    float a[6];
    bool replicate;
    float border;
    int unroll;
    int flags;
};

inline float Fma(float p, float q, float r) {
    return std::fmaf(p, q, r);
}

template <class T>
float Px(const WarpArgs<T>& w, int x, int y) {
    return static_cast<float>(w.src[static_cast<std::size_t>(y) * w.sw + x]);
}

template <class T>
void Store(T* d, float v) {
    if constexpr (std::is_same_v<T, float>) {
        *d = v;
    } else {
        *d = SatU8(v);
    }
}

template <class T>
void WarpRows(const WarpArgs<T>& w, bool fused, int y_begin, int y_end) {
    const float* a = w.a;
    const int main_end = w.dw - (w.dw % w.unroll);
    for (int y = y_begin; y < y_end; ++y) {
        const float yf = static_cast<float>(y);
        float rX, rY;
        if (!fused || (w.flags & 4)) {
            rX = yf * a[1] + a[2];
            rY = yf * a[4] + a[5];
        } else {
            rX = Fma(yf, a[1], a[2]);
            rY = Fma(yf, a[4], a[5]);
        }
        T* D = w.dst + static_cast<std::size_t>(y) * w.dw;
        for (int x = 0; x < w.dw; ++x) {
            const float xf = static_cast<float>(x);
            const bool tail = x >= main_end;
            float X, Y;
            if (!fused) {
                if (!tail) {
                    X = a[0] * xf + rX;
                    Y = a[3] * xf + rY;
                } else {
                    X = (a[0] * xf + yf * a[1]) + a[2];
                    Y = (a[3] * xf + yf * a[4]) + a[5];
                }
            } else if (!tail) {
                X = Fma(a[0], xf, rX);
                Y = Fma(a[3], xf, rY);
            } else {
                float pX, pY;
                const int mode = (w.flags >> 3) & 3;
                if (mode == 1) {
                    pX = Fma(xf, a[0], yf * a[1]);
                    pY = Fma(xf, a[3], yf * a[4]);
                } else if (mode == 2) {
                    pX = Fma(yf, a[1], xf * a[0]);
                    pY = Fma(yf, a[4], xf * a[3]);
                } else {
                    pX = yf * a[1] + xf * a[0];
                    pY = yf * a[4] + xf * a[3];
                }
                X = pX + a[2];
                Y = pY + a[5];
            }
            const float flx = std::floor(X), fly = std::floor(Y);
            const int x0 = static_cast<int>(flx), y0 = static_cast<int>(fly);
            const float fx = X - flx, fy = Y - fly;
            float p00, p01, p10, p11;
            if (x0 >= 0 && x0 < w.sw - 1 && y0 >= 0 && y0 < w.sh - 1) {
                p00 = Px(w, x0, y0);
                p01 = Px(w, x0 + 1, y0);
                p10 = Px(w, x0, y0 + 1);
                p11 = Px(w, x0 + 1, y0 + 1);
            } else if (w.replicate) {
                const int cx0 = std::clamp(x0, 0, w.sw - 1), cx1 = std::clamp(x0 + 1, 0, w.sw - 1);
                const int cy0 = std::clamp(y0, 0, w.sh - 1), cy1 = std::clamp(y0 + 1, 0, w.sh - 1);
                p00 = Px(w, cx0, cy0);
                p01 = Px(w, cx1, cy0);
                p10 = Px(w, cx0, cy1);
                p11 = Px(w, cx1, cy1);
            } else {
                if (tail && (x0 + 1 < 0 || x0 + 1 > w.sw || y0 + 1 < 0 || y0 + 1 > w.sh)) {
                    Store(D + x, w.border);
                    continue;
                }
                auto at = [&](int xx, int yy) {
                    return (xx >= 0 && xx < w.sw && yy >= 0 && yy < w.sh) ? Px(w, xx, yy)
                                                                          : w.border;
                };
                p00 = at(x0, y0);
                p01 = at(x0 + 1, y0);
                p10 = at(x0, y0 + 1);
                p11 = at(x0 + 1, y0 + 1);
            }
            float v;
            if (!fused || (tail && (w.flags & 32))) {
                const float top = (p01 - p00) * fx + p00;
                const float bottom = (p11 - p10) * fx + p10;
                v = (bottom - top) * fy + top;
            } else {
                const float top = Fma(fx, p01 - p00, p00);
                const float bottom = Fma(fx, p11 - p10, p10);
                v = Fma(fy, bottom - top, top);
            }
            Store(D + x, v);
        }
    }
}

template <class T>
void Warp(WarpArgs<T> w) {
    const bool fused = Avx2FmaHost() && std::getenv("ZUZAR_IMG_NO_AVX2") == nullptr;
    ParallelRows(static_cast<std::int64_t>(w.dw) * w.dh, w.dh,
                 [&](int b, int e) { WarpRows(w, fused, b, e); });
}

}  // namespace

bool WarpUsesFma() {
    return Avx2FmaHost() && std::getenv("ZUZAR_IMG_NO_AVX2") == nullptr;
}

}  // namespace zizir::img

using namespace zizir::img;

extern "C" {

void zizir_img_set_threads(int requested) {
    const unsigned hc = std::thread::hardware_concurrency();
    int hw = hc < 2 ? 1 : (hc > 8 ? 8 : static_cast<int>(hc));
    int candidate = std::max(hw, requested);
    bool set = false;
    const int env = ReadEnvInt("ZUZAR_IMG_THREADS", &set);
    if (set) candidate = env;
    if (candidate < 2) candidate = 1;
    g_threads.store(candidate, std::memory_order_relaxed);
}

void zizir_img_set_local_threads(int count) {
    t_threads = count > 0 ? count : 0;
}

int zizir_img_get_threads(void) {
    return g_threads.load(std::memory_order_relaxed);
}

int zizir_img_resize_u8(const uint8_t* src, int sw, int sh, uint8_t* dst, int dw, int dh,
                        int interpolation, int flags) {
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0 || src == nullptr || dst == nullptr) return -1;
    if (sw == dw && sh == dh) {
        std::memcpy(dst, src, static_cast<std::size_t>(sw) * sh);
        return 0;
    }
    if (flags < 0) flags = 0;
    if (OptionalResize(src, sw, sh, dst, dw, dh, interpolation, flags)) return 0;
    const double fx = static_cast<double>(dw) / sw, fy = static_cast<double>(dh) / sh;
    const double sx = 1.0 / fx, sy = 1.0 / fy;
    const double isx = std::nearbyint(sx), isy = std::nearbyint(sy);
    const double eps = 2.220446049250313e-16;
    const bool exact = std::fabs(sx - isx) < eps && std::fabs(sy - isy) < eps;
    if (interpolation == 1 && exact && isx == 2 && isy == 2) interpolation = 3;
    if (interpolation == 3 && sx >= 1 && sy >= 1) {
        if (exact) {
            AreaFast(src, sw, sh, dst, dw, dh, static_cast<int>(isx), static_cast<int>(isy));
        } else {
            ResizeArea(src, sw, sh, dst, dw, dh, sx, sy);
        }
        return 0;
    }
    if (interpolation != 1 && interpolation != 3) return -2;
    ResizeLinear(src, sw, sh, dst, dw, dh, interpolation == 3);
    return 0;
}

int zizir_img_warp_affine(const void* src, int sw, int sh, void* dst, int dw, int dh,
                          double border_value, const double* M, int pixel_type, int border_mode,
                          int unroll, int flags) {
    if (sw <= 0 || sh <= 0 || src == nullptr || dst == nullptr) return -1;
    if (dw <= 0 || dh <= 0) return 0;
    if (flags < 0) flags = 12;
    if (unroll <= 0) {
        unroll = Avx2FmaHost() ? 16 : 8;
        bool set = false;
        const int env = ReadEnvInt("ZUZAR_IMG_WARP_UF", &set);
        if (set) unroll = env;
    }
    if (unroll < 1) unroll = 1;
    const double D = M[4] * M[0] - M[3] * M[1];
    const double s = D != 0 ? 1.0 / D : 0.0;
    double A[6];
    A[0] = M[4] * s;
    A[1] = M[1] * (-s);
    A[3] = M[3] * (-s);
    A[4] = M[0] * s;
    A[2] = (-A[0]) * M[2] - A[1] * M[5];
    A[5] = (-A[3]) * M[2] - A[4] * M[5];
    float border = static_cast<float>(border_value);
    if (pixel_type == 0) border = static_cast<float>(SatU8(border));
    if (pixel_type == 0) {
        WarpArgs<std::uint8_t> w{static_cast<const std::uint8_t*>(src),
                                 sw,
                                 sh,
                                 static_cast<std::uint8_t*>(dst),
                                 dw,
                                 dh,
                                 {},
                                 border_mode == 1,
                                 border,
                                 unroll,
                                 flags};
        for (int i = 0; i < 6; ++i)
            w.a[i] = static_cast<float>(A[i]);
        Warp(w);
    } else {
        WarpArgs<float> w{static_cast<const float*>(src),
                          sw,
                          sh,
                          static_cast<float*>(dst),
                          dw,
                          dh,
                          {},
                          border_mode == 1,
                          border,
                          unroll,
                          flags};
        for (int i = 0; i < 6; ++i)
            w.a[i] = static_cast<float>(A[i]);
        Warp(w);
    }
    return 0;
}

void zizir_img_rotation_matrix(int, double* out, double cx, double cy, double angle, double scale) {
    const double fcx = static_cast<double>(static_cast<float>(cx));
    const double fcy = static_cast<double>(static_cast<float>(cy));
    const double theta = angle * 0.017453292519943295;
    const double alpha = std::cos(theta) * scale, beta = std::sin(theta) * scale;
    out[0] = alpha;
    out[1] = beta;
    out[2] = (1 - alpha) * fcx - beta * fcy;
    out[3] = -beta;
    out[4] = alpha;
    out[5] = beta * fcx + (1 - alpha) * fcy;
}

void zizir_img_rgb2gray(const uint8_t* src, int width, int height, int stride, uint8_t* dst) {
    if (width <= 0 || height <= 0) return;
    ParallelRows(static_cast<std::int64_t>(width) * height, height, [&](int b, int e) {
        for (int y = b; y < e; ++y) {
            const uint8_t* s = src + static_cast<std::ptrdiff_t>(y) * stride;
            uint8_t* d = dst + static_cast<std::size_t>(y) * width;
            for (int x = 0; x < width; ++x) {
                const int r = s[3 * x], g = s[3 * x + 1], bb = s[3 * x + 2];
                d[x] = static_cast<uint8_t>((9798 * r + 19235 * g + 3735 * bb + 16384) >> 15);
            }
        }
    });
}

int zizir_img_cc4(const uint8_t* mask, int width, int height, int32_t* labels, int32_t* stats,
                  int capacity) {
    if (width <= 0 || height <= 0) return 1;
    std::vector<int32_t> parent = {0};
    auto root = [&](int32_t v) {
        while (parent[v] != v) {
            parent[v] = parent[parent[v]];
            v = parent[v];
        }
        return v;
    };
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::size_t at = static_cast<std::size_t>(y) * width + x;
            if (mask[at] == 0) {
                labels[at] = 0;
                continue;
            }
            const int32_t a = x > 0 ? labels[at - 1] : 0;
            const int32_t b = y > 0 ? labels[at - width] : 0;
            if (a == 0 && b == 0) {
                const auto l = static_cast<int32_t>(parent.size());
                parent.push_back(l);
                labels[at] = l;
            } else if (a == 0 || b == 0) {
                labels[at] = a != 0 ? a : b;
            } else {
                int32_t ra = root(a), rb = root(b);
                if (ra != rb) {
                    if (ra < rb) {
                        parent[rb] = ra;
                    } else {
                        parent[ra] = rb;
                    }
                }
                labels[at] = std::min(ra, rb);
            }
        }
    }
    std::vector<int32_t> remap(parent.size(), 0);
    int32_t next = 0;
    for (std::size_t l = 1; l < parent.size(); ++l) {
        if (parent[l] == static_cast<int32_t>(l)) {
            remap[l] = ++next;
        } else {
            remap[l] = remap[root(static_cast<int32_t>(l))];
        }
    }
    const int n = next + 1;
    struct Acc {
        int minx, miny, maxx, maxy, count;
    };
    std::vector<Acc> acc(static_cast<std::size_t>(n), Acc{width, height, -1, -1, 0});
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::size_t at = static_cast<std::size_t>(y) * width + x;
            const int32_t l = remap[static_cast<std::size_t>(labels[at])];
            labels[at] = l;
            Acc& a = acc[static_cast<std::size_t>(l)];
            a.minx = std::min(a.minx, x);
            a.miny = std::min(a.miny, y);
            a.maxx = std::max(a.maxx, x);
            a.maxy = std::max(a.maxy, y);
            a.count += 1;
        }
    }
    if (stats != nullptr) {
        const int m = std::min(n, capacity);
        for (int i = 0; i < m; ++i) {
            const Acc& a = acc[static_cast<std::size_t>(i)];
            int32_t* r = stats + 5 * i;
            r[0] = a.minx;
            r[1] = a.miny;
            r[2] = a.maxx - a.minx + 1;
            r[3] = a.maxy - a.miny + 1;
            r[4] = a.count;
        }
    }
    return n;
}

}  // extern "C"
