#include <random>
#include <string>

#include <gtest/gtest.h>

#include "support/encoding.hpp"

namespace {

using support::Base64;

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
    const std::string bytes("\x00\x01\xab\xff\x7f", 5);
    EXPECT_EQ(support::hex_encode(bytes), "0001abff7f");
    auto back = support::hex_decode("0001ABff7F");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(support::as_text(*back), bytes);
}

TEST(Hex, DecodeErrors) {
    const std::pair<std::string, std::string> cases[] = {
        {"abc", "Odd number of digits"},
        {"zzz", "Odd number of digits"},  // length is checked before characters
        {"0g", "Invalid character 'g' at position 1"},
        {"00 1", "Invalid character ' ' at position 2"},
        {"-0", "Invalid character '-' at position 0"},
        // The message stays one line of valid UTF-8 whatever the offending byte is.
        {"0\n", "Invalid character '\\n' at position 1"},
        {"\x01"
         "0",
         "Invalid character '\\u{1}' at position 0"},
        {"0\xc3\xa9"
         "a",
         "Invalid character '\xc3\xa9' at position 1"},
        {"0\xff", "Invalid character '\\xff' at position 1"},
    };
    for (const auto& [text, error] : cases) {
        auto r = support::hex_decode(text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error(), error) << text;
    }
    std::array<std::uint8_t, 2> two{};
    EXPECT_EQ(support::hex_decode_into("aabbcc", two).error(), "Invalid string length");
    ASSERT_TRUE(support::hex_decode_into("aabb", two).has_value());
    EXPECT_EQ(two[1], 0xbb);
}

TEST(Base64, Rfc4648Vectors) {
    struct Case {
        std::string plain, padded, unpadded;
    };
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(support::base64_encode(c.plain), c.padded);
        EXPECT_EQ(support::base64_encode(c.plain, Base64::url_unpadded), c.unpadded);
        EXPECT_EQ(support::as_text(*support::base64_decode(c.padded)), c.plain);
        EXPECT_EQ(support::as_text(*support::base64_decode(c.unpadded, Base64::url_unpadded)),
                  c.plain);
    }
}

TEST(Base64, AlphabetsDiffer) {
    const std::string bytes("\xfb\xff\xbf", 3);
    EXPECT_EQ(support::base64_encode(bytes, Base64::standard), "+/+/");
    EXPECT_EQ(support::base64_encode(bytes, Base64::url), "-_-_");
    EXPECT_FALSE(support::base64_decode("-_-_", Base64::standard).has_value());
    EXPECT_FALSE(support::base64_decode("+/+/", Base64::url).has_value());
}

TEST(Base64, StrictDecodingErrors) {
    struct Case {
        std::string text;
        Base64 variant;
        std::string error;
    };
    const Case cases[] = {
        {"Zm9v!", Base64::standard, "Invalid symbol 33, offset 4."},
        {"Zm 9v", Base64::standard, "Invalid symbol 32, offset 2."},
        {"Zg", Base64::standard, "Invalid padding"},
        {"Zg=", Base64::standard, "Invalid padding"},
        {"Zg==", Base64::standard_unpadded, "Invalid padding"},
        {"Zm8=", Base64::url_unpadded, "Invalid padding"},
        {"Z===", Base64::standard, "Invalid symbol 61, offset 1."},
        {"Zg==Zg==", Base64::standard, "Invalid symbol 61, offset 2."},
        {"=Zg=", Base64::standard, "Invalid symbol 61, offset 0."},
        {"Zm9vY", Base64::standard_unpadded, "Invalid input length: 5"},
        // Non-canonical trailing bits: "Zh" would decode to 'f' with a stray bit set.
        {"Zh==", Base64::standard,
         "Invalid last symbol 0x68 ('h') at offset 1, decoded as 0b00100001."},
        {"Zm9=", Base64::standard,
         "Invalid last symbol 0x39 ('9') at offset 2, decoded as 0b00111101."},
        {"Zh", Base64::url_unpadded,
         "Invalid last symbol 0x68 ('h') at offset 1, decoded as 0b00100001."},
    };
    for (const auto& c : cases) {
        auto r = support::base64_decode(c.text, c.variant);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

TEST(Base64, RoundTripsRandomBytesInEveryVariant) {
    std::mt19937 rng(5);
    for (int len = 0; len < 70; ++len) {
        support::Bytes bytes(static_cast<std::size_t>(len));
        for (auto& b : bytes)
            b = static_cast<std::uint8_t>(rng());
        for (Base64 v :
             {Base64::standard, Base64::standard_unpadded, Base64::url, Base64::url_unpadded}) {
            std::string text = support::base64_encode(bytes, v);
            auto back = support::base64_decode(text, v);
            ASSERT_TRUE(back.has_value()) << text << ": " << back.error();
            EXPECT_EQ(*back, bytes);
        }
        EXPECT_EQ(support::hex_decode(support::hex_encode(bytes)).value(), bytes);
    }
}

TEST(Base64, EveryAcceptedTextIsTheCanonicalEncodingOfItsBytes) {
    // Strictness means decoding is one-to-one: whatever decodes must encode back to itself.
    std::mt19937 rng(9);
    const std::string symbols =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/-_=";
    std::size_t accepted = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string text(rng() % 9, ' ');
        for (auto& c : text)
            c = symbols[rng() % symbols.size()];
        for (Base64 v :
             {Base64::standard, Base64::standard_unpadded, Base64::url, Base64::url_unpadded}) {
            auto bytes = support::base64_decode(text, v);
            if (!bytes) continue;
            ++accepted;
            EXPECT_EQ(support::base64_encode(*bytes, v), text);
        }
    }
    EXPECT_GT(accepted, 1000u);
}

}  // namespace
