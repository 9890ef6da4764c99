// Code point tables shared by the vocabulary decoding, the token text and the reading order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zizir::vessil {

struct Range {
    std::uint32_t lo;
    std::uint32_t hi;
};

extern const Range kAlpha[];  // letters (660 ranges)
extern const std::size_t kAlphaCount;
extern const Range kDigit[];  // decimal and digit numerals (83 ranges)
extern const std::size_t kDigitCount;
extern const Range kUpper[];  // upper case (651 ranges)
extern const std::size_t kUpperCount;
extern const Range kSpace[];  // white space (10 ranges)
extern const std::size_t kSpaceCount;

// Bisection over sorted, disjoint ranges.
bool InRanges(const Range* ranges, std::size_t count, char32_t c);

inline bool IsAlpha(char32_t c) {
    return InRanges(kAlpha, kAlphaCount, c);
}
inline bool IsDigit(char32_t c) {
    return InRanges(kDigit, kDigitCount, c);
}
inline bool IsUpper(char32_t c) {
    return InRanges(kUpper, kUpperCount, c);
}
inline bool IsSpace(char32_t c) {
    return InRanges(kSpace, kSpaceCount, c);
}

}  // namespace zizir::vessil
