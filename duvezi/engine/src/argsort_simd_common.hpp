// Shared frame of the vector argsorts. Keys travel beside their indices through a
// quicksort whose partition step is the instruction set's own (each ISA file supplies
// it); short ranges finish with an insertion sort. Keys holding NaN take the comparison
// sort instead, numbers ascending and NaN last.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zizir::detail::simd_sort {

inline void SortWithNan(const double* k, std::size_t n, std::uint64_t* out) {
    std::stable_sort(out, out + n, [k](std::uint64_t a, std::uint64_t b) {
        const double x = k[a], y = k[b];
        return x < y || (std::isnan(y) && !std::isnan(x));
    });
}

struct Buffers {
    std::vector<double> left_k, right_k;
    std::vector<std::uint64_t> left_i, right_i;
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
    if (a > b) std::swap(a, b);
    if (b > c) std::swap(b, c);
    if (a > b) std::swap(a, b);
    return b;
}

inline void QuickSort(const double* k, std::size_t n, std::uint64_t* out, PartitionFn partition) {
    std::vector<double> keys(n);
    for (std::size_t i = 0; i < n; ++i)
        keys[i] = k[out[i]];
    Buffers b;
    b.left_k.resize(n + 8);
    b.right_k.resize(n + 8);
    b.left_i.resize(n + 8);
    b.right_i.resize(n + 8);
    struct Range {
        std::size_t begin, end;
    };
    std::vector<Range> stack = {{0, n}};
    while (!stack.empty()) {
        const Range r = stack.back();
        stack.pop_back();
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
            if (split < len) stack.push_back({r.begin + split, r.end});
            continue;
        }
        stack.push_back({r.begin, r.begin + split});
        stack.push_back({r.begin + split, r.end});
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
    std::memcpy(keys, b.left_k.data(), nl * sizeof(double));
    std::memcpy(idx, b.left_i.data(), nl * sizeof(std::uint64_t));
    std::memcpy(keys + nl, b.right_k.data(), nr * sizeof(double));
    std::memcpy(idx + nl, b.right_i.data(), nr * sizeof(std::uint64_t));
    return nl;
}

}  // namespace zizir::detail::simd_sort
