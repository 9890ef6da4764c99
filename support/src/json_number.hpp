// Conversions between decimal texts and binary floating point used by the JSON reader and
// writer: a correctly rounded decimal-to-double fast path and shortest round-trip digits.
#pragma once

#include <cstdint>

namespace support::json::detail {

enum class DecimalResult {
    ok,         // `out` holds the correctly rounded value
    overflow,   // the value rounds to infinity
    undecided,  // the fast path cannot tell; use a full conversion
};

// w * 10^q rounded to the nearest double (ties to even), w != 0.
DecimalResult decimal_to_double(std::uint64_t w, int q, bool negative, double& out);

// Shortest decimal that reads back as the value: value = digits * 10^exponent, with no
// trailing zeros in `digits`. Among the shortest, the one closest to the value (ties to an
// even last digit). The value must be finite and greater than zero.
struct Decimal {
    std::uint64_t digits;
    int exponent;
};
Decimal shortest_decimal(double value);
Decimal shortest_decimal(float value);

// Writes the decimal digits of n (no leading zeros, at most 20) to `out`; returns their
// count.
int write_digits(char* out, std::uint64_t n);

}  // namespace support::json::detail
