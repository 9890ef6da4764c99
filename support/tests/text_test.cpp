#include <string>

#include <gtest/gtest.h>

#include "support/text.hpp"

namespace {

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

TEST(Text, TrimsAsciiWhiteSpaceOnly) {
    EXPECT_EQ(support::trim_ascii_white_space(" \t\v\f\r\nkey = v \n"), "key = v");
    EXPECT_EQ(support::trim_ascii_white_space(" \t\n"), "");
    EXPECT_EQ(support::trim_ascii_white_space(""), "");
    // No-break space and NEL are not ASCII white space.
    EXPECT_EQ(support::trim_ascii_white_space("\xC2\xA0x\xC2\x85"), "\xC2\xA0x\xC2\x85");
}

}  // namespace
