// Shared frame of the vector argsorts. Keys travel beside their indices through a
// quicksort whose partition step is the instruction set's own (each ISA file supplies
// it); short ranges finish with an insertion sort. Keys holding NaN take the comparison
// sort instead (a stable merge sort), numbers ascending and NaN last.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>

namespace zizir::detail::simd_sort {
// Internal linkage throughout: each including file is built for its own instruction set,
// so nothing here may be merged with another file's copy; for the same reason no library
// template or inline helper is used.
namespace {

// Owning buffer of trivially copyable values (no library container: its helpers would be
// built with this file's instruction set and merged with other files' copies).
template <class T>
struct Buf {
    explicit Buf(std::size_t n) : p(static_cast<T*>(::operator new((n ? n : 1) * sizeof(T)))) {}
    ~Buf() { ::operator delete(p); }
    Buf(const Buf&) = delete;
    Buf& operator=(const Buf&) = delete;
    T* data() const { return p; }
    T& operator[](std::size_t i) const { return p[i]; }
    T* p;
};

inline bool IsNan(double v) {
    return v != v;
}

// Stable bottom-up merge sort of the indices: numbers ascending, NaN last, equal keys in
// their incoming order.
inline void SortWithNan(const double* k, std::size_t n, std::uint64_t* out) {
    auto less = [k](std::uint64_t a, std::uint64_t b) {
        const double x = k[a], y = k[b];
        return x < y || (IsNan(y) && !IsNan(x));
    };
    Buf<std::uint64_t> tmp(n);
    std::uint64_t* src = out;
    std::uint64_t* dst = tmp.data();
    for (std::size_t width = 1; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            const std::size_t mid = lo + width < n ? lo + width : n;
            const std::size_t hi = lo + 2 * width < n ? lo + 2 * width : n;
            std::size_t a = lo, b = mid, o = lo;
            while (a < mid && b < hi)
                dst[o++] = less(src[b], src[a]) ? src[b++] : src[a++];
            while (a < mid)
                dst[o++] = src[a++];
            while (b < hi)
                dst[o++] = src[b++];
        }
        std::uint64_t* t = src;
        src = dst;
        dst = t;
    }
    if (src != out) __builtin_memcpy(out, src, n * sizeof(std::uint64_t));
}

struct Buffers {
    explicit Buffers(std::size_t n)
        : left_k(n + 8), right_k(n + 8), left_i(n + 8), right_i(n + 8) {}
    Buf<double> left_k, right_k;
    Buf<std::uint64_t> left_i, right_i;
};

// Partition contract: moves the entries of [0, n) whose key is below the pivot (or not
// above it when `inclusive`) to the front, the others behind them, and returns how many
// went to the front. Buffers hold room for n + 8 entries on each side.
using PartitionFn = std::size_t (*)(double* keys, std::uint64_t* idx, std::size_t n, double pivot,
                                    bool inclusive, Buffers& b);

inline void InsertionSort(double* keys, std::uint64_t* idx, std::size_t n) {
    for (std::size_t i = 1; i < n; ++i) {
        const double k = keys[i];
        const std::uint64_t v = idx[i];
        std::size_t j = i;
        while (j > 0 && keys[j - 1] > k) {
            keys[j] = keys[j - 1];
            idx[j] = idx[j - 1];
            --j;
        }
        keys[j] = k;
        idx[j] = v;
    }
}

inline double MedianOfThree(double a, double b, double c) {
    double t;
    if (a > b) {
        t = a;
        a = b;
        b = t;
    }
    if (b > c) {
        t = b;
        b = c;
        c = t;
    }
    if (a > b) b = a;
    return b;
}

inline void QuickSort(const double* k, std::size_t n, std::uint64_t* out, PartitionFn partition) {
    Buf<double> keys(n);
    for (std::size_t i = 0; i < n; ++i)
        keys[i] = k[out[i]];
    Buffers b(n);
    struct Range {
        std::size_t begin, end;
    };
    // Every range pushes at most two and pops one, so 2n + 2 entries always suffice.
    Buf<Range> stack(2 * n + 2);
    std::size_t depth = 0;
    stack[depth++] = Range{0, n};
    while (depth > 0) {
        const Range r = stack[--depth];
        const std::size_t len = r.end - r.begin;
        double* kk = keys.data() + r.begin;
        std::uint64_t* ii = out + r.begin;
        if (len <= 16) {
            InsertionSort(kk, ii, len);
            continue;
        }
        const double pivot = MedianOfThree(kk[0], kk[len / 2], kk[len - 1]);
        std::size_t split = partition(kk, ii, len, pivot, false, b);
        if (split == 0) {
            // Nothing is below the pivot: split off the keys equal to it, which are sorted.
            split = partition(kk, ii, len, pivot, true, b);
            if (split < len) stack[depth++] = Range{r.begin + split, r.end};
            continue;
        }
        stack[depth++] = Range{r.begin, r.begin + split};
        stack[depth++] = Range{r.begin + split, r.end};
    }
}

// Scalar tail of a partition: entries [from, n) one by one.
inline void PartitionTail(const double* keys, const std::uint64_t* idx, std::size_t from,
                          std::size_t n, double pivot, bool inclusive, Buffers& b, std::size_t& nl,
                          std::size_t& nr) {
    for (std::size_t i = from; i < n; ++i) {
        const bool left = inclusive ? keys[i] <= pivot : keys[i] < pivot;
        if (left) {
            b.left_k[nl] = keys[i];
            b.left_i[nl++] = idx[i];
        } else {
            b.right_k[nr] = keys[i];
            b.right_i[nr++] = idx[i];
        }
    }
}

inline std::size_t PartitionWriteBack(double* keys, std::uint64_t* idx, const Buffers& b,
                                      std::size_t nl, std::size_t nr) {
    __builtin_memcpy(keys, b.left_k.data(), nl * sizeof(double));
    __builtin_memcpy(idx, b.left_i.data(), nl * sizeof(std::uint64_t));
    __builtin_memcpy(keys + nl, b.right_k.data(), nr * sizeof(double));
    __builtin_memcpy(idx + nl, b.right_i.data(), nr * sizeof(std::uint64_t));
    return nl;
}

}  // namespace
}  // namespace zizir::detail::simd_sort
