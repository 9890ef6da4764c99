#include <string>

#include <gtest/gtest.h>

#include "support/text.hpp"

namespace {

TEST(Text, Utf8WellFormednessAndLossyDecoding) {
    EXPECT_TRUE(support::is_utf8("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
    // Overlong, surrogate, above U+10FFFF, lone continuation, truncated.
    for (std::string bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80", "\xE2\x82"})
        EXPECT_FALSE(support::is_utf8(bad)) << support::debug_quoted(bad);

    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"ok", "ok"},
        {"a\xFF"
         "b",
         "a" + fffd + "b"},
        // A truncated three-byte sequence is one maximal subpart: one replacement.
        {"\xE2\x82z", fffd + "z"},
        // A surrogate lead splits into single bytes.
        {"\xED\xA0\x80", fffd + fffd + fffd},
        {"\xF0\x9F\x98", fffd},
    };
    for (const auto& c : cases)
        EXPECT_EQ(support::utf8_lossy(c.in), c.out) << support::debug_quoted(c.in);
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(support::trim_unicode_white_space("  sess-1  "), "sess-1");
    EXPECT_EQ(support::trim_unicode_white_space("\t\n\xC2\xA0x y\xE3\x80\x80"), "x y");
    // NEL (U+0085) is white space; zero-width space (U+200B) is not.
    EXPECT_EQ(support::trim_unicode_white_space("\xC2\x85z\xC2\x85"), "z");
    EXPECT_EQ(support::trim_unicode_white_space("\xE2\x80\x8Bz"), "\xE2\x80\x8Bz");
    EXPECT_TRUE(support::is_blank(" \t\r\n\xE2\x80\xA8"));
    EXPECT_FALSE(support::is_blank(" \xFF "));
    EXPECT_EQ(support::trim_unicode_white_space(""), "");
}

}  // namespace
