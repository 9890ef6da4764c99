// Unsigned arithmetic that clamps instead of wrapping: the scheduler's counters and unit sums
// stop at the largest 64-bit value and never go below zero.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace corvel_scheduler::saturating {

inline constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

constexpr uint64_t add(uint64_t a, uint64_t b) {
    return a > kMax - b ? kMax : a + b;
}
constexpr uint64_t sub(uint64_t a, uint64_t b) {
    return a < b ? 0 : a - b;
}
constexpr uint64_t mul(uint64_t a, uint64_t b) {
    if (a == 0 || b == 0) return 0;
    return a > kMax / b ? kMax : a * b;
}

// Stable sort that stays within the range whatever the comparison does: the orderings built
// from several rules need not be strict weak orders, and the standard sorts may then read
// outside the range. Insertion into a merged run keeps equal elements in their input order.
template <class T, class Less>
void robust_stable_sort(std::vector<T>& items, Less less) {
    const size_t n = items.size();
    if (n < 2) return;
    std::vector<T> buffer;
    buffer.reserve(n);
    for (size_t width = 1; width < n; width *= 2) {
        buffer.clear();
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            const size_t mid = std::min(lo + width, n);
            const size_t hi = std::min(lo + 2 * width, n);
            size_t i = lo, j = mid;
            while (i < mid && j < hi) {
                if (less(items[j], items[i])) {
                    buffer.push_back(std::move(items[j++]));
                } else {
                    buffer.push_back(std::move(items[i++]));
                }
            }
            while (i < mid)
                buffer.push_back(std::move(items[i++]));
            while (j < hi)
                buffer.push_back(std::move(items[j++]));
        }
        items.swap(buffer);
    }
}

}  // namespace corvel_scheduler::saturating
