// Shared tail of the vector argsorts: once the vector pre-checks have run, the index
// list is ordered by key with NaN last.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include "zizir/detail/numerics.hpp"

namespace zizir::detail::simd_sort {

inline void SortWithNan(const double* k, std::size_t n, std::uint64_t* out) {
    std::stable_sort(out, out + n, [k](std::uint64_t a, std::uint64_t b) {
        const double x = k[a], y = k[b];
        return x < y || (std::isnan(y) && !std::isnan(x));
    });
}

// Unordered keys without NaN: the introsort core, so equal keys come out as they do on the
// scalar set.
inline void SortNumbers(const double* k, std::size_t n, std::uint64_t* out) {
    NumpyArgsortScalar(k, n, out);
}

}  // namespace zizir::detail::simd_sort
