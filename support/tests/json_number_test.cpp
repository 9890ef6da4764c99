// Number conversions checked against the standard library: shortest digits against
// std::to_chars, parsed values against std::from_chars, over random bit patterns and texts
// plus the cases where rounding is hardest.
#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "../src/json_number.hpp"
#include "support/json.hpp"

namespace json = support::json;
using support::json::detail::Decimal;

namespace {

// Significant digits (trailing zeros dropped) and power of ten of the library's shortest
// scientific text.
template <class F>
Decimal library_shortest(F value) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    Decimal d{0, 0};
    const char* p = buf;
    int fraction_digits = 0;
    for (bool after_point = false; *p != 'e'; ++p) {
        if (*p == '.') {
            after_point = true;
            continue;
        }
        d.digits = d.digits * 10 + static_cast<std::uint64_t>(*p - '0');
        fraction_digits += after_point ? 1 : 0;
    }
    ++p;
    int exponent = 0;
    std::from_chars(*p == '+' ? p + 1 : p, r.ptr, exponent);
    d.exponent = exponent - fraction_digits;
    while (d.digits % 10 == 0) {
        d.digits /= 10;
        ++d.exponent;
    }
    return d;
}

template <class F>
void expect_same_digits(F value, int& failures) {
    Decimal ours = support::json::detail::shortest_decimal(value);
    Decimal ref = library_shortest(value);
    if (ours.digits != ref.digits || ours.exponent != ref.exponent) {
        if (++failures <= 10) {
            ADD_FAILURE()
                << "value bits "
                << std::bit_cast<std::conditional_t<sizeof(F) == 8, std::uint64_t, std::uint32_t>>(
                       value)
                << ": ours " << ours.digits << "e" << ours.exponent << ", library " << ref.digits
                << "e" << ref.exponent;
        }
    }
}

double from_bits(std::uint64_t b) {
    return std::bit_cast<double>(b);
}

TEST(JsonShortest, DoublesMatchLibraryOnRandomBitPatterns) {
    std::mt19937_64 rng(2024);
    int failures = 0;
    // Uniform bit patterns cover every exponent evenly.
    for (int i = 0; i < 2'000'000; ++i) {
        double d = from_bits(rng() & 0x7fffffffffffffffull);
        if (!std::isfinite(d) || d == 0) continue;
        expect_same_digits(d, failures);
    }
    // Values of everyday size, where the exact scaling tables are used.
    std::uniform_real_distribution<double> everyday(-1e6, 1e6);
    for (int i = 0; i < 500'000; ++i) {
        double d = std::fabs(everyday(rng));
        if (d != 0) expect_same_digits(d, failures);
    }
    // Short decimals and small integers, whose shortest text is much shorter than 17 digits.
    for (int i = 0; i < 500'000; ++i) {
        double d = static_cast<double>(rng() % 100000 + 1) / std::pow(10.0, rng() % 12);
        expect_same_digits(d, failures);
        expect_same_digits(static_cast<double>(rng() >> (rng() % 64)) + 1.0, failures);
    }
    EXPECT_EQ(failures, 0);
}

TEST(JsonShortest, FloatsMatchLibraryOnRandomBitPatterns) {
    std::mt19937 rng(99);
    int failures = 0;
    for (int i = 0; i < 3'000'000; ++i) {
        float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()) & 0x7fffffffu);
        if (!std::isfinite(f) || f == 0) continue;
        expect_same_digits(f, failures);
    }
    EXPECT_EQ(failures, 0);
}

TEST(JsonShortest, EdgeValuesMatchLibrary) {
    std::vector<double> doubles = {5e-324,
                                   1e23,
                                   DBL_MAX,
                                   DBL_MIN,
                                   0.1,
                                   1e20,
                                   1e21,
                                   1e22,
                                   2.0,
                                   0.3,
                                   1.0 / 3,
                                   9007199254740991.0,
                                   9007199254740992.0,
                                   123456789012345680.0,
                                   1e-5,
                                   1e-7,
                                   1.5e300,
                                   2.2250738585072009e-308};
    // Every power of two, the neighbours of each, and subnormals with few bits set.
    for (int e = -1074; e <= 1023; ++e) {
        double p = std::ldexp(1.0, e);
        doubles.push_back(p);
        doubles.push_back(std::nextafter(p, 0.0));
        doubles.push_back(std::nextafter(p, HUGE_VAL));
    }
    for (std::uint64_t m = 1; m < (1ull << 52); m = m * 3 + 1)
        doubles.push_back(from_bits(m));
    for (std::uint64_t m = 1; m < 4096; ++m)
        doubles.push_back(from_bits(m));
    // Powers of ten and their neighbours.
    for (int e = -323; e <= 308; ++e) {
        double p = std::strtod(("1e" + std::to_string(e)).c_str(), nullptr);
        doubles.push_back(p);
        doubles.push_back(std::nextafter(p, 0.0));
        doubles.push_back(std::nextafter(p, HUGE_VAL));
    }
    int failures = 0;
    for (double d : doubles)
        if (std::isfinite(d) && d > 0) expect_same_digits(d, failures);

    std::vector<float> floats = {0.1f,  1e-45f,        FLT_MIN,     FLT_MAX,
                                 1e10f, 3.4028235e38f, 16777216.0f, 0.3f};
    for (int e = -149; e <= 127; ++e) {
        float p = std::ldexp(1.0f, e);
        floats.push_back(p);
        floats.push_back(std::nextafter(p, 0.0f));
        floats.push_back(std::nextafter(p, HUGE_VALF));
    }
    for (float f : floats)
        if (std::isfinite(f) && f > 0) expect_same_digits(f, failures);
    EXPECT_EQ(failures, 0);
}

TEST(JsonShortest, WrittenTextsReadBackExactly) {
    std::mt19937_64 rng(5);
    for (int i = 0; i < 200'000; ++i) {
        double d = from_bits(rng());
        if (!std::isfinite(d)) continue;
        std::string text = json::format_f64(d);
        double back = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), back);
        ASSERT_EQ(r.ec, std::errc()) << text;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d)) << text;
    }
    EXPECT_EQ(json::format_f64(-0.0), "-0.0");
}

// The value std::from_chars gives, or nullopt when it reports the text out of range upwards.
std::optional<double> library_value(const std::string& text) {
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
        // The library reports underflow the same way; that reads as a signed zero.
        double probe = std::strtod(text.c_str(), nullptr);
        if (std::isinf(probe)) return std::nullopt;
        return text[0] == '-' ? -0.0 : 0.0;
    }
    EXPECT_EQ(r.ec, std::errc()) << text;
    return d;
}

void expect_parse_matches(const std::string& text, int& failures) {
    auto ref = library_value(text);
    auto v = json::parse(text);
    bool ok;
    if (!ref) {
        ok = !v.has_value() && v.error().message == "number out of range";
    } else {
        ok = v.has_value() && v->is_double()
             && std::bit_cast<std::uint64_t>(v->as_double()) == std::bit_cast<std::uint64_t>(*ref);
    }
    if (!ok && ++failures <= 10) {
        ADD_FAILURE() << text << ": parsed "
                      << (v.has_value() ? json::to_string(*v) : v.error().message) << ", library "
                      << (ref ? json::format_f64(*ref) : "out of range");
    }
}

TEST(JsonParseDouble, RandomDecimalsMatchLibrary) {
    std::mt19937_64 rng(77);
    int failures = 0;
    for (int i = 0; i < 600'000; ++i) {
        int ndigits = 1 + static_cast<int>(rng() % (i % 8 == 0 ? 25 : 19));
        std::string digits;
        digits += static_cast<char>('1' + rng() % 9);
        for (int k = 1; k < ndigits; ++k)
            digits += static_cast<char>('0' + rng() % 10);
        std::string text = rng() % 2 ? "-" : "";
        auto point = static_cast<std::size_t>(rng() % static_cast<std::uint64_t>(ndigits));
        text += digits.substr(0, point + 1);
        if (point + 1 < digits.size()) text += "." + digits.substr(point + 1);
        int exponent = static_cast<int>(rng() % 700) - 350;
        if (i % 4 == 0) exponent = static_cast<int>(rng() % 60) - 30;
        text += "e" + std::to_string(exponent);
        expect_parse_matches(text, failures);
    }
    EXPECT_EQ(failures, 0);
}

TEST(JsonParseDouble, TextsNearRoundingBoundariesMatchLibrary) {
    std::mt19937_64 rng(31);
    int failures = 0;
    char buf[64];
    for (int i = 0; i < 150'000; ++i) {
        double d = from_bits(rng() & 0x7fffffffffffffffull);
        if (!std::isfinite(d) || d == 0) continue;
        // Halfway to the next double, written with 16 to 20 significant digits so that the
        // text falls just below, on, or just above the boundary.
        long double mid = (static_cast<long double>(d) + std::nextafter(d, HUGE_VAL)) / 2;
        for (int precision : {15, 16, 17, 18, 19}) {
            std::snprintf(buf, sizeof buf, "%.*Le", precision, mid);
            expect_parse_matches(buf, failures);
        }
        std::snprintf(buf, sizeof buf, "%.16e", d);
        expect_parse_matches(buf, failures);
    }
    const char* edge[] = {
        "9007199254740993e0",
        "9007199254740995e0",
        "1e23",
        "8.98846567431158e307",
        "1.7976931348623157e308",
        "1.7976931348623158e308",
        "1.7976931348623159e308",
        "2.2250738585072011e-308",
        "2.2250738585072014e-308",
        "4.9406564584124654e-324",
        "2.4703282292062328e-324",
        "2.4703282292062327e-324",
        "1e-324",
        "5e-324",
        "1e308",
        "1e309",
        "0.1e310",
        "123456789012345678901234567890e-5",
        "0.000000000000000000001e1",
        "7.2057594037927933e16",
        "-0.0e5",
        "0.0",
        "1.00000000000000011102230246251565404236316680908203125",
        "1.00000000000000011102230246251565404236316680908203124",
        "1.00000000000000011102230246251565404236316680908203126",
        "4503599627370496.5",
        "4503599627370497.5",
        "18446744073709551615e1",
        "1.8446744073709551615e19",
        "3.0e-5",
        "1e-400",
    };
    for (const char* text : edge)
        expect_parse_matches(text, failures);
    EXPECT_EQ(failures, 0);
}

}  // namespace

namespace {

// Strings of every length up to 40 with a character that needs escaping at each position
// (and none at all) read back unchanged, whether they are short or long.
TEST(JsonWriteStrings, EscapesAtEveryPositionAndLength) {
    const char specials[] = {'"', '\\', '\n', '\x01', '\x1f', '\t'};
    for (std::size_t len = 0; len <= 40; ++len) {
        std::string base;
        for (std::size_t i = 0; i < len; ++i)
            base += static_cast<char>('a' + i % 26);
        std::vector<std::string> inputs = {base, base + "\xc3\xa9"};
        for (std::size_t pos = 0; pos < len; ++pos) {
            for (char c : specials) {
                std::string s = base;
                s[pos] = c;
                inputs.push_back(s);
            }
        }
        for (const std::string& s : inputs) {
            std::string text;
            json::write_string(text, s);
            auto back = json::parse(text);
            ASSERT_TRUE(back.has_value()) << text;
            ASSERT_EQ(back->as_string(), s) << text;
            // Nothing but the escapes adds bytes.
            std::size_t extra = 0;
            for (char c : s)
                extra += (c == '"' || c == '\\' || c == '\n' || c == '\t') ? 1
                         : static_cast<unsigned char>(c) < 0x20            ? 5
                                                                           : 0;
            EXPECT_EQ(text.size(), s.size() + 2 + extra) << text;
        }
    }
}

}  // namespace

namespace {

// Integer texts agree with std::to_chars at every digit count and its boundaries.
TEST(JsonWriteIntegers, DigitsMatchLibrary) {
    std::vector<std::uint64_t> values = {0, std::numeric_limits<std::uint64_t>::max()};
    std::uint64_t p = 1;
    for (int i = 0; i < 20; ++i) {
        values.insert(values.end(), {p - 1, p, p + 1, p * 5, p * 9 + (p - 1)});
        p *= 10;
    }
    std::mt19937_64 rng(8);
    for (int i = 0; i < 100'000; ++i)
        values.push_back(rng() >> (rng() % 64));
    for (std::uint64_t v : values) {
        char ours[24];
        char ref[24];
        int n = support::json::detail::write_digits(ours, v);
        auto r = std::to_chars(ref, ref + sizeof ref, v);
        ASSERT_EQ(std::string(ours, static_cast<std::size_t>(n)), std::string(ref, r.ptr)) << v;

        auto s = static_cast<std::int64_t>(v);
        auto text = json::to_string(json::Value(s));
        r = std::to_chars(ref, ref + sizeof ref, s);
        ASSERT_EQ(text, std::string(ref, r.ptr)) << s;
        ASSERT_EQ(json::to_string(json::Value(v)),
                  std::string(ref, std::to_chars(ref, ref + 24, v).ptr));
    }
}

}  // namespace
