// UTF-8 repair by maximal subparts, validation and decoding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/utf8.hpp"

namespace {

namespace utf8 = support::utf8;

const std::string R = "\xEF\xBF\xBD";

TEST(Utf8, LossyReplacesEachMaximalSubpartOnce) {
    const struct {
        const char* name;
        std::string in, out;
    } cases[] = {
        {"plain ASCII", "plain", "plain"},
        {"empty", "", ""},
        {"well-formed of every length", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"truncated three-byte sequence", "a\xE2\x82z", "a" + R + "z"},
        {"truncated at the end", "\xE2\x82", R},
        {"truncated four-byte sequence", "\xF0\x9F\x98", R},
        {"lone lead byte", "\xC3", R},
        {"lone continuation byte", "a\x80z", "a" + R + "z"},
        {"run of continuation bytes", "\x80\xBF\x80", R + R + R},
        {"overlong C0 80", "\xC0\x80", R + R},
        {"overlong C1 BF", "\xC1\xBF", R + R},
        {"overlong E0 80 80", "\xE0\x80\x80", R + R + R},
        {"overlong F0 80 80 80", "\xF0\x80\x80\x80", R + R + R + R},
        {"surrogate ED A0 80", "\xED\xA0\x80", R + R + R},
        {"last non-surrogate ED 9F BF", "\xED\x9F\xBF", "\xED\x9F\xBF"},
        {"above U+10FFFF F4 90 80 80", "\xF4\x90\x80\x80", R + R + R + R},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"F5", "\xF5\x80", R + R},
        {"FF", "\xFF", R},
        {"FE FF", "\xFE\xFF", R + R},
        {"lead interrupted by ASCII", "\xE2x\x82", R + "x" + R},
        {"lead interrupted by another lead", "\xE2\xC3\xA9", R + "\xC3\xA9"},
        // The example of Unicode's own text on U+FFFD substitution.
        {"mixed", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + R + R + R + "b" + R + "c" + R + R + "d"},
        {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::lossy(c.in), c.out) << c.name;
        EXPECT_EQ(utf8::is_valid(c.in), c.in == c.out) << c.name;
        EXPECT_TRUE(utf8::is_valid(c.out)) << c.name;
    }
}

TEST(Utf8, DecodesScalarsAndEncodesThemBack) {
    const struct {
        std::string in;
        char32_t cp;
        std::size_t length;
    } ok[] = {{"A", U'A', 1},
              {"\xC2\x80", 0x80, 2},
              {"\xDF\xBF", 0x7FF, 2},
              {"\xE0\xA0\x80", 0x800, 3},
              {"\xEF\xBF\xBD", 0xFFFD, 3},
              {"\xF0\x90\x80\x80", 0x10000, 4},
              {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4}};
    for (const auto& c : ok) {
        auto d = utf8::decode(c.in, 0);
        ASSERT_TRUE(d.has_value()) << c.in;
        EXPECT_EQ(d->code_point, c.cp);
        EXPECT_EQ(d->length, c.length);
        std::string back;
        utf8::append(back, c.cp);
        EXPECT_EQ(back, c.in);
    }
    for (const std::string bad : {"", "\x80", "\xC0\xAF", "\xED\xB0\x80", "\xF4\x90\x80\x80"})
        EXPECT_FALSE(utf8::decode(bad, 0).has_value()) << bad;
    EXPECT_FALSE(utf8::decode("a", 1).has_value());
    std::string s;
    utf8::append(s, 0xD800);
    utf8::append(s, 0x110000);
    EXPECT_EQ(s, R + R);
}

// An oracle written from the definition rather than from the table of byte ranges: a prefix
// is part of a maximal subpart when some completion of it decodes to a scalar value of the
// right length (not overlong, not a surrogate, at most U+10FFFF).
bool well_formed(const std::vector<unsigned char>& b) {
    const std::size_t n = b.size();
    const unsigned char c = b[0];
    const std::size_t want = c < 0x80         ? 1
                             : (c >> 5) == 6  ? 2
                             : (c >> 4) == 14 ? 3
                             : (c >> 3) == 30 ? 4
                                              : 0;
    if (want == 0 || want != n) return false;
    uint32_t cp = want == 1 ? c : c & (0x7Fu >> want);
    for (std::size_t k = 1; k < n; ++k) {
        if ((b[k] & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (b[k] & 0x3Fu);
    }
    static const uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    return cp >= min[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

bool is_prefix_of_well_formed(std::vector<unsigned char> p) {
    for (std::size_t total = p.size(); total <= 4; ++total) {
        std::vector<unsigned char> x = p;
        x.resize(total, 0x80);
        if (well_formed(x)) return true;
        if (p.size() == 1 && total >= 2) {
            for (unsigned second = 0x80; second <= 0xBF; ++second) {
                x[1] = static_cast<unsigned char>(second);
                if (well_formed(x)) return true;
            }
        }
    }
    return false;
}

std::string oracle_lossy(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t best = 0;
        for (std::size_t k = 1; k <= 4 && i + k <= s.size(); ++k) {
            std::vector<unsigned char> p(s.begin() + static_cast<std::ptrdiff_t>(i),
                                         s.begin() + static_cast<std::ptrdiff_t>(i + k));
            if (well_formed(p)) {
                best = k;
                break;
            }
        }
        if (best > 0) {
            out.append(s, i, best);
            i += best;
            continue;
        }
        std::size_t sub = 1;
        for (std::size_t k = 2; k <= 3 && i + k <= s.size(); ++k) {
            std::vector<unsigned char> p(s.begin() + static_cast<std::ptrdiff_t>(i),
                                         s.begin() + static_cast<std::ptrdiff_t>(i + k));
            if (!is_prefix_of_well_formed(p)) break;
            sub = k;
        }
        out += R;
        i += sub;
    }
    return out;
}

TEST(Utf8, LossyReadingCountsAndCutsWholeSequences) {
    const struct {
        std::string in;
        std::vector<char32_t> cps;
        std::vector<std::size_t> prefix;  // prefix_bytes for 0, 1, 2, ... code points
    } cases[] = {
        {"", {}, {0, 0}},
        {"ab", {U'a', U'b'}, {0, 1, 2, 2}},
        {"\xC3\xA9"
         "x\xF0\x9F\x98\x80",
         {0xE9, U'x', 0x1F600},
         {0, 2, 3, 7, 7}},
        // A truncated sequence is one code point; an overlong one is one per byte.
        {"a\xE2\x82"
         "z",
         {U'a', 0xFFFD, U'z'},
         {0, 1, 3, 4}},
        {"\xC0\x80!", {0xFFFD, 0xFFFD, U'!'}, {0, 1, 2, 3}},
        {"\xF0\x9F\x98", {0xFFFD}, {0, 3, 3}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::code_points(c.in), c.cps) << testing::PrintToString(c.in);
        EXPECT_EQ(utf8::length(c.in), c.cps.size());
        for (std::size_t k = 0; k < c.prefix.size(); ++k)
            EXPECT_EQ(utf8::prefix_bytes(c.in, k), c.prefix[k])
                << testing::PrintToString(c.in) << " first " << k;
    }
    const auto at = utf8::decode_lossy(
        "a\xE2\x82"
        "z",
        1);
    EXPECT_EQ(at.code_point, 0xFFFDu);
    EXPECT_EQ(at.length, 2u);
    EXPECT_EQ(utf8::decode_lossy("a", 1).length, 0u);
}

TEST(Utf8, AgreesWithTheDefinitionOnEveryShortSequenceOfBoundaryBytes) {
    // Bytes at every boundary of the well-formed ranges.
    const unsigned char bytes[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                   0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                   0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
    const std::size_t n = sizeof bytes;
    std::size_t checked = 0;
    for (std::size_t a = 0; a < n; ++a) {
        for (std::size_t b = 0; b < n; ++b) {
            for (std::size_t c = 0; c < n; ++c) {
                for (std::size_t d = 0; d < n; ++d) {
                    const std::string s{static_cast<char>(bytes[a]), static_cast<char>(bytes[b]),
                                        static_cast<char>(bytes[c]), static_cast<char>(bytes[d])};
                    for (std::size_t len : {std::size_t{2}, std::size_t{4}}) {
                        const std::string in = s.substr(0, len);
                        if (len == 2 && (c | d) != 0) continue;
                        const std::string got = utf8::lossy(in);
                        ASSERT_EQ(got, oracle_lossy(in)) << testing::PrintToString(in);
                        ASSERT_EQ(utf8::is_valid(in), got == in);
                        // Reading code point by code point sees exactly the repaired text.
                        const auto cps = utf8::code_points(in);
                        std::string again;
                        for (char32_t cp : cps)
                            utf8::append(again, cp);
                        ASSERT_EQ(again, got) << testing::PrintToString(in);
                        ASSERT_EQ(utf8::length(in), cps.size());
                        ++checked;
                    }
                }
            }
        }
    }
    EXPECT_GT(checked, 390000u);
}

}  // namespace
