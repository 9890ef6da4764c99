// Shared tail of the vector argsorts: once the vector pre-checks have run, the index
// list is ordered by key with NaN last; equal keys keep ascending index order.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace zizir::detail::simd_sort {

inline void SortWithNan(const double* k, std::size_t n, std::uint64_t* out) {
    std::stable_sort(out, out + n, [k](std::uint64_t a, std::uint64_t b) {
        const double x = k[a], y = k[b];
        return x < y || (std::isnan(y) && !std::isnan(x));
    });
}

inline void SortNumbers(const double* k, std::size_t n, std::uint64_t* out) {
    std::sort(out, out + n, [k](std::uint64_t a, std::uint64_t b) {
        const double x = k[a], y = k[b];
        return x < y || (x == y && a < b);
    });
}

}  // namespace zizir::detail::simd_sort
