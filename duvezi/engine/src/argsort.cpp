// Index sort of doubles with numpy's default argsort order.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <utility>
#include <vector>

#include "zizir/detail/numerics.hpp"
#include "zizir/kernels/host.h"

namespace zizir::detail {
namespace {

inline bool Less(double a, double b) {
    return a < b || (std::isnan(b) && !std::isnan(a));
}

void HeapSort(const double* k, std::uint64_t* base, std::size_t m) {
    std::uint64_t* a = base - 1;  // one-based
    std::size_t n = m;
    for (std::size_t l = n >> 1; l > 0; --l) {
        const std::uint64_t tmp = a[l];
        std::size_t i = l, j = l << 1;
        while (j <= n) {
            if (j < n && Less(k[a[j]], k[a[j + 1]])) j += 1;
            if (Less(k[tmp], k[a[j]])) {
                a[i] = a[j];
                i = j;
                j += j;
            } else {
                break;
            }
        }
        a[i] = tmp;
    }
    while (n > 1) {
        const std::uint64_t tmp = a[n];
        a[n] = a[1];
        n -= 1;
        std::size_t i = 1, j = 2;
        while (j <= n) {
            if (j < n && Less(k[a[j]], k[a[j + 1]])) j += 1;
            if (Less(k[tmp], k[a[j]])) {
                a[i] = a[j];
                i = j;
                j += j;
            } else {
                break;
            }
        }
        a[i] = tmp;
    }
}

}  // namespace

void NumpyArgsortScalar(const double* k, std::size_t n, std::uint64_t* out) {
    if (n == 0) return;
    std::vector<std::uint64_t> v(n);
    std::iota(v.begin(), v.end(), 0);
    int msb = 0;
    for (std::size_t t = n; t > 1; t >>= 1)
        ++msb;
    int cdepth = 2 * msb;
    struct Frame {
        std::ptrdiff_t pl, pr;
        int depth;
    };
    std::vector<Frame> stack;
    stack.reserve(128);
    std::ptrdiff_t pl = 0, pr = static_cast<std::ptrdiff_t>(n) - 1;
    for (;;) {
        if (cdepth < 0) {
            HeapSort(k, v.data() + pl, static_cast<std::size_t>(pr - pl + 1));
        } else {
            while (pr - pl > 15) {
                const std::ptrdiff_t pm = pl + (pr - pl) / 2;
                if (Less(k[v[pm]], k[v[pl]])) std::swap(v[pm], v[pl]);
                if (Less(k[v[pr]], k[v[pm]])) std::swap(v[pr], v[pm]);
                if (Less(k[v[pm]], k[v[pl]])) std::swap(v[pm], v[pl]);
                const double vp = k[v[pm]];
                std::ptrdiff_t pi = pl, pj = pr - 1;
                std::swap(v[pm], v[pj]);
                for (;;) {
                    do {
                        ++pi;
                    } while (Less(k[v[pi]], vp));
                    do {
                        --pj;
                    } while (Less(vp, k[v[pj]]));
                    if (pi >= pj) break;
                    std::swap(v[pi], v[pj]);
                }
                std::swap(v[pi], v[pr - 1]);
                --cdepth;
                if (pi - pl < pr - pi) {
                    stack.push_back({pi + 1, pr, cdepth});
                    pr = pi - 1;
                } else {
                    stack.push_back({pl, pi - 1, cdepth});
                    pl = pi + 1;
                }
            }
            for (std::ptrdiff_t pi = pl + 1; pi <= pr; ++pi) {
                const std::uint64_t vi = v[pi];
                const double key = k[vi];
                std::ptrdiff_t pj = pi;
                while (pj > pl && Less(key, k[v[pj - 1]])) {
                    v[pj] = v[pj - 1];
                    --pj;
                }
                v[pj] = vi;
            }
        }
        if (stack.empty()) break;
        pl = stack.back().pl;
        pr = stack.back().pr;
        cdepth = stack.back().depth;
        stack.pop_back();
    }
    std::memcpy(out, v.data(), n * sizeof(std::uint64_t));
}

ArgsortIsa ArgsortIsaFor(const host::CpuFeatures& f) {
    // The sort library's AVX2 level is the x86-64-v3 feature set; its AVX-512 level adds CD.
    const bool avx2 = f.avx_state && f.fma && f.sse41 && f.sse42 && f.movbe && f.popcnt && f.f16c
                      && f.bmi1 && f.avx2 && f.bmi2 && f.lzcnt;
    if (avx2 && f.avx512 && f.avx512cd) return ArgsortIsa::avx512;
    return avx2 ? ArgsortIsa::avx2 : ArgsortIsa::scalar;
}

ArgsortIsa DetectArgsortIsa() {
    return ArgsortIsaFor(host::HostCpu());
}

ArgsortIsa NumpyArgsortIsa() {
    static const ArgsortIsa hw = DetectArgsortIsa();
    ArgsortIsa requested = hw;
    if (const char* e = std::getenv("ZUZAR_ARGSORT_ISA")) {
        if (std::strcmp(e, "scalar") == 0) {
            requested = ArgsortIsa::scalar;
        } else if (std::strcmp(e, "avx2") == 0) {
            requested = ArgsortIsa::avx2;
        } else if (std::strcmp(e, "avx512") == 0) {
            requested = ArgsortIsa::avx512;
        }
    }
    return static_cast<int>(requested) < static_cast<int>(hw) ? requested : hw;
}

void NumpyArgsort(const double* keys, std::size_t n, std::uint64_t* out, ArgsortIsa isa) {
    if (n == 0) return;
    std::iota(out, out + n, 0);
    switch (isa) {
        case ArgsortIsa::avx2:
            NumpyArgsortAvx2(keys, n, out);
            break;
        case ArgsortIsa::avx512:
            NumpyArgsortAvx512(keys, n, out);
            break;
        default:
            NumpyArgsortScalar(keys, n, out);
            break;
    }
}

void NumpyArgsort(const double* keys, std::size_t n, std::uint64_t* out) {
    NumpyArgsort(keys, n, out, NumpyArgsortIsa());
}

}  // namespace zizir::detail
