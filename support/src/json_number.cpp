// Decimal <-> binary conversions for JSON numbers.
//
// Reading: the decimal significand w (at most 19 digits) times 10^q is formed with a 192-bit
// product of w and a 128-bit approximation of 10^q (the Eisel-Lemire method). The
// approximation is off by less than one unit of its last bit, so the product is within 2^64
// of the exact one; when the bits that decide the rounding are that close to a boundary the
// caller falls back to a full conversion.
//
// Writing: shortest digits by the Schubfach method. With k chosen so that 10^k is at most the
// gap between neighbouring doubles, the shortest decimal inside the rounding interval is
// either the single multiple of 10^(k+1) inside it, or one of the two multiples of 10^k
// around the value. The value and the interval ends are scaled by 10^-k with round-to-odd,
// which keeps every comparison against even integers exact.
#include "json_number.hpp"

#include <bit>
#include <charconv>
#include <cstring>

namespace support::json::detail {

namespace {

__extension__ using u128 = unsigned __int128;

struct Pow10 {
    std::uint64_t hi;
    std::uint64_t lo;
    int r;  // 10^e ~= (hi * 2^64 + lo) * 2^r
};

// See support/tools/gen_pow10_table.py for how the entries are rounded.
constexpr int kPow10Min = -342;
constexpr int kPow10Max = 324;
constexpr Pow10 kPow10[] = {
#include "json_pow10_table.inc"
};
static_assert(sizeof(kPow10) / sizeof(kPow10[0]) == kPow10Max - kPow10Min + 1);

// Exponents whose entry is exact: 5^e fits in 128 bits.
constexpr int kExactMin = 0;
constexpr int kExactMax = 55;

constexpr std::uint64_t kMask64 = ~std::uint64_t{0};

}  // namespace

DecimalResult decimal_to_double(std::uint64_t w, int q, bool negative, double& out) {
    if (q < kPow10Min || w == 0) return DecimalResult::undecided;
    if (q > 308) return DecimalResult::overflow;  // at least 1e309
    const Pow10& t = kPow10[q - kPow10Min];
    const int lz = std::countl_zero(w);
    const std::uint64_t wn = w << lz;
    const u128 lo = static_cast<u128>(wn) * t.lo;
    const u128 hi = static_cast<u128>(wn) * t.hi;
    const u128 mid = (hi & kMask64) + (lo >> 64);
    const auto p0 = static_cast<std::uint64_t>(lo);
    const auto p1 = static_cast<std::uint64_t>(mid);
    const std::uint64_t p2 =
        static_cast<std::uint64_t>(hi >> 64) + static_cast<std::uint64_t>(mid >> 64);
    // p2 >= 2^62 since wn >= 2^63 and the table entry >= 2^127: keep 54 bits, 53 for the
    // significand and one for rounding.
    const int sh = 9 + static_cast<int>(p2 >> 63);
    const std::uint64_t m = p2 >> sh;
    const std::uint64_t mask = (std::uint64_t{1} << sh) - 1;
    const std::uint64_t rest = p2 & mask;
    bool round_up;
    if (q >= kExactMin && q <= kExactMax) {
        const bool sticky = (rest | p1 | p0) != 0;
        round_up = (m & 1) && (sticky || (m & 2));
    } else {
        // The exact bits below the rounding bit lie within 2^64 of rest:p1:p0. Unless that
        // leaves them strictly inside (0, 2^(128+sh)), rounding cannot be decided here.
        // Inside, they are never all zero, so a set rounding bit always rounds up.
        if ((rest == 0 && p1 == 0) || (rest == mask && p1 >= kMask64 - 1))
            return DecimalResult::undecided;
        round_up = (m & 1) != 0;
    }
    std::uint64_t mant = (m >> 1) + (round_up ? 1 : 0);
    int e2 = 129 + sh + t.r - lz;                              // value = mant * 2^e2
    if (e2 + 52 + 1023 <= 0) return DecimalResult::undecided;  // subnormal rounding
    if (mant == (std::uint64_t{1} << 53)) {
        mant >>= 1;
        ++e2;
    }
    const int biased = e2 + 52 + 1023;
    if (biased >= 2047) return DecimalResult::overflow;
    const std::uint64_t bits = (negative ? std::uint64_t{1} << 63 : 0)
                               | (static_cast<std::uint64_t>(biased) << 52)
                               | (mant & ((std::uint64_t{1} << 52) - 1));
    out = std::bit_cast<double>(bits);
    return DecimalResult::ok;
}

namespace {

// Round-to-odd of cp * 10^e / 2^(128 + r(e)), i.e. floor with the lowest bit set when there
// is a remainder. Returns false when the approximation of 10^e leaves that undecided.
[[gnu::always_inline]] inline bool scaled_round_odd(std::uint64_t cp, int e, std::uint64_t& out) {
    const Pow10& t = kPow10[e - kPow10Min];
    if (e >= kExactMin && e <= kExactMax) {
        const u128 lo = static_cast<u128>(cp) * t.lo;
        const u128 hi = static_cast<u128>(cp) * t.hi;
        const u128 mid = (hi & kMask64) + (lo >> 64);
        const bool sticky = (static_cast<std::uint64_t>(lo) | static_cast<std::uint64_t>(mid)) != 0;
        out = (static_cast<std::uint64_t>(hi >> 64) + static_cast<std::uint64_t>(mid >> 64))
              | (sticky ? 1 : 0);
        return true;
    }
    // An upper approximation g of the scaled power, exact < g <= exact + 1: the product
    // overshoots by less than cp < 2^60 units of 2^-128, far below the 2^-64 the remainder
    // test looks at.
    const u128 g = ((static_cast<u128>(t.hi) << 64) | t.lo) + (e > kExactMax ? 1 : 0);
    const u128 hi = static_cast<u128>(cp) * static_cast<std::uint64_t>(g >> 64);
    const u128 lo = static_cast<u128>(cp) * static_cast<std::uint64_t>(g);
    const u128 m = hi + (lo >> 64);
    const auto frac = static_cast<std::uint64_t>(m);
    // For -27 <= e < 0 an exact product is an integer or at least 5^-27 > 2^-63 away from
    // one, so a zero remainder means an integer. Elsewhere the exact product is never an
    // integer, and a zero remainder may hide a crossing: leave it to the full conversion.
    if (frac == 0 && (e < -27 || e > kExactMax)) return false;
    out = static_cast<std::uint64_t>(m >> 64) | (frac != 0 ? 1 : 0);
    return true;
}

// c * 2^q, c > 0; `irregular` when the gap below is half the gap above (a power of two
// that is not the smallest normal).
bool shortest(std::uint64_t c, int q, bool irregular, Decimal& d) {
    const std::uint64_t out = c & 1;  // interval ends excluded when c is odd
    const std::uint64_t cb = c << 2;
    const std::uint64_t cbr = cb + 2;
    std::uint64_t cbl;
    int k;
    if (!irregular) {
        cbl = cb - 2;
        k = (q * 1262611) >> 22;  // floor(log10(2^q))
    } else {
        cbl = cb - 1;
        k = (q * 1262611 - 524031) >> 22;  // floor(log10(3/4 * 2^q))
    }
    const int e = -k;
    const int h = q + kPow10[e - kPow10Min].r + 128;  // 1..4
    std::uint64_t vb, vbl, vbr;
    if (!scaled_round_odd(cb << h, e, vb) || !scaled_round_odd(cbl << h, e, vbl)
        || !scaled_round_odd(cbr << h, e, vbr))
        return false;
    const std::uint64_t s = vb >> 2;
    // One digit less: at most one multiple of 10^(k+1) fits in the interval.
    const std::uint64_t sp = s / 10;
    const std::uint64_t sp10 = sp * 10;
    const bool upin = vbl + out <= sp10 << 2;
    const bool wpin = ((sp10 + 10) << 2) + out <= vbr;
    if (upin != wpin) {
        d = {upin ? sp : sp + 1, k + 1};
        return true;
    }
    const std::uint64_t t = s + 1;
    const bool uin = vbl + out <= s << 2;
    const bool win = (t << 2) + out <= vbr;
    if (uin != win) {
        d = {uin ? s : t, k};
        return true;
    }
    // Both inside: the closer one, the even one on a tie.
    const auto cmp = static_cast<std::int64_t>(vb - ((s + t) << 1));
    d = {cmp < 0 || (cmp == 0 && (s & 1) == 0) ? s : t, k};
    return true;
}

void strip_zeros(Decimal& d) {
    while (d.digits % 10 == 0) {
        d.digits /= 10;
        ++d.exponent;
    }
}

// Reads the digits of a scientific to_chars text back into a Decimal.
template <class F>
Decimal from_library(F value) {
    char buf[48];
    char* end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
    Decimal d{0, 0};
    const char* p = buf;
    int frac_digits = 0;
    bool after_point = false;
    for (; *p != 'e'; ++p) {
        if (*p == '.') {
            after_point = true;
            continue;
        }
        d.digits = d.digits * 10 + static_cast<std::uint64_t>(*p - '0');
        if (after_point) ++frac_digits;
    }
    ++p;
    int exp = 0;
    std::from_chars(*p == '+' ? p + 1 : p, end, exp);
    d.exponent = exp - frac_digits;
    strip_zeros(d);
    return d;
}

}  // namespace

Decimal shortest_decimal(double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    const std::uint64_t frac = bits & ((std::uint64_t{1} << 52) - 1);
    const auto be = static_cast<int>((bits >> 52) & 0x7ff);
    Decimal d;
    bool ok = be != 0 ? shortest(frac | (std::uint64_t{1} << 52), be - 1075, frac == 0 && be > 1, d)
                      : shortest(frac, -1074, false, d);
    if (!ok) return from_library(value);
    strip_zeros(d);
    return d;
}

Decimal shortest_decimal(float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    const std::uint32_t frac = bits & ((1u << 23) - 1);
    const auto be = static_cast<int>((bits >> 23) & 0xff);
    Decimal d;
    bool ok = be != 0 ? shortest(frac | (1u << 23), be - 150, frac == 0 && be > 1, d)
                      : shortest(frac, -149, false, d);
    if (!ok) return from_library(value);
    strip_zeros(d);
    return d;
}

namespace {

constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Fixed-width groups (with leading zeros); the halves of a group are independent, so the
// divisions overlap instead of forming one chain.
inline void write2(char* o, std::uint32_t n) {
    std::memcpy(o, kPairs + n * 2, 2);
}
inline void write4(char* o, std::uint32_t n) {
    write2(o, n / 100);
    write2(o + 2, n % 100);
}
inline void write8(char* o, std::uint32_t n) {
    write4(o, n / 10000);
    write4(o + 4, n % 10000);
}

// n < 10^8 without leading zeros.
inline int write_small(char* o, std::uint32_t n) {
    if (n < 10000) {
        if (n < 100) {
            if (n < 10) {
                o[0] = static_cast<char>('0' + n);
                return 1;
            }
            write2(o, n);
            return 2;
        }
        if (n < 1000) {
            o[0] = static_cast<char>('0' + n / 100);
            write2(o + 1, n % 100);
            return 3;
        }
        write4(o, n);
        return 4;
    }
    if (n < 1000000) {
        if (n < 100000) {
            o[0] = static_cast<char>('0' + n / 10000);
            write4(o + 1, n % 10000);
            return 5;
        }
        write2(o, n / 10000);
        write4(o + 2, n % 10000);
        return 6;
    }
    if (n < 10000000) {
        o[0] = static_cast<char>('0' + n / 1000000);
        const std::uint32_t r = n % 1000000;
        write2(o + 1, r / 10000);
        write4(o + 3, r % 10000);
        return 7;
    }
    write8(o, n);
    return 8;
}

}  // namespace

int write_digits(char* out, std::uint64_t n) {
    constexpr std::uint64_t k1e8 = 100000000;
    if (n < k1e8) return write_small(out, static_cast<std::uint32_t>(n));
    const auto lo = static_cast<std::uint32_t>(n % k1e8);
    const std::uint64_t hi = n / k1e8;
    if (hi < k1e8) {
        const int k = write_small(out, static_cast<std::uint32_t>(hi));
        write8(out + k, lo);
        return k + 8;
    }
    const int k = write_small(out, static_cast<std::uint32_t>(hi / k1e8));
    write8(out + k, static_cast<std::uint32_t>(hi % k1e8));
    write8(out + k + 8, lo);
    return k + 16;
}

}  // namespace support::json::detail
