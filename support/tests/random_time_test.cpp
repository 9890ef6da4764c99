#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/random.hpp"
#include "support/time.hpp"

namespace {

TEST(Random, BytesDifferBetweenCallsAndCoverAllValues) {
    auto a = support::random_bytes(32);
    auto b = support::random_bytes(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    // 64 KiB of output reaches every byte value.
    auto many = support::random_bytes(65536);
    std::set<std::uint8_t> seen(many.begin(), many.end());
    EXPECT_EQ(seen.size(), 256u);
    for (int i = 0; i < 1000; ++i)
        EXPECT_LT(support::random_below(7), 7u);
}

TEST(Uuid, V4HasVersionVariantAndLowerCaseForm) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        support::Uuid u = support::Uuid::v4();
        std::string s = u.to_string();
        ASSERT_EQ(s.size(), 36u);
        EXPECT_EQ(s[8], '-');
        EXPECT_EQ(s[13], '-');
        EXPECT_EQ(s[14], '4');
        EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
        EXPECT_EQ(s.find_first_of("ABCDEF"), std::string::npos);
        EXPECT_EQ(u.version(), 4);
        EXPECT_EQ(support::Uuid::parse(s), u);
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, ParsesStandardFormsAndRefusesOthers) {
    const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
    const std::string accepted[] = {
        canonical,
        "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
        "6ba7b8109dad11d180b400c04fd430c8",
        "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
        "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
    };
    for (const auto& t : accepted) {
        auto u = support::Uuid::parse(t);
        ASSERT_TRUE(u.has_value()) << t;
        EXPECT_EQ(u->to_string(), canonical) << t;
    }
    const std::string refused[] = {
        "",
        "6ba7b810-9dad-11d1-80b4-00c04fd430c",    // short
        "6ba7b810-9dad-11d1-80b4-00c04fd430c8a",  // long
        "6ba7b8109-dad-11d1-80b4-00c04fd430c8",   // hyphen misplaced
        "6ba7b810-9dad-11d1-80b4-00c04fd430cg",   // not hex
        "{6ba7b810-9dad-11d1-80b4-00c04fd430c8",  // unbalanced brace
        " 6ba7b810-9dad-11d1-80b4-00c04fd430c8",  // surrounding space
    };
    for (const auto& t : refused)
        EXPECT_FALSE(support::Uuid::parse(t).has_value()) << t;
    EXPECT_TRUE(support::Uuid().is_nil());
}

TEST(Rfc3339, FormatsWithEachFractionAndSuffix) {
    using namespace std::chrono;
    // 2024-02-29T23:59:07.120450000 UTC
    support::SysTime t = support::SysTime(sys_days(year{2024} / February / 29).time_since_epoch())
                         + hours(23) + minutes(59) + seconds(7) + nanoseconds(120450000);
    struct Case {
        support::Fraction f;
        support::UtcSuffix s;
        std::string text;
    };
    const Case cases[] = {
        {support::Fraction::none, support::UtcSuffix::z, "2024-02-29T23:59:07Z"},
        {support::Fraction::millis, support::UtcSuffix::z, "2024-02-29T23:59:07.120Z"},
        {support::Fraction::micros, support::UtcSuffix::z, "2024-02-29T23:59:07.120450Z"},
        {support::Fraction::nanos, support::UtcSuffix::z, "2024-02-29T23:59:07.120450000Z"},
        {support::Fraction::automatic, support::UtcSuffix::plus_zero,
         "2024-02-29T23:59:07.120450+00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(support::format_rfc3339(t, c.f, c.s), c.text);
    EXPECT_EQ(support::format_rfc3339(support::from_unix_seconds(0), support::Fraction::automatic),
              "1970-01-01T00:00:00Z");
    // Before the epoch the fraction still counts forward from the whole second.
    EXPECT_EQ(
        support::format_rfc3339(support::SysTime(milliseconds(-1)), support::Fraction::millis),
        "1969-12-31T23:59:59.999Z");
}

TEST(Rfc3339, ParsesOffsetsAndFractions) {
    struct Case {
        std::string text;
        std::string utc_nanos;
    };
    const Case cases[] = {
        {"2024-02-29T23:59:07Z", "2024-02-29T23:59:07.000000000Z"},
        {"2024-02-29t23:59:07.5z", "2024-02-29T23:59:07.500000000Z"},
        {"2024-02-29 23:59:07.123456789123Z", "2024-02-29T23:59:07.123456789Z"},
        {"2024-03-01T01:30:00+02:00", "2024-02-29T23:30:00.000000000Z"},
        {"2023-12-31T22:00:00-03:30", "2024-01-01T01:30:00.000000000Z"},
    };
    for (const auto& c : cases) {
        auto t = support::parse_rfc3339(c.text);
        ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error();
        EXPECT_EQ(support::format_rfc3339(*t, support::Fraction::nanos), c.utc_nanos);
    }
    const std::pair<std::string, std::string> errors[] = {
        {"2024-02-29", "premature end of input"},
        {"2024-02-29T23:59", "premature end of input"},
        {"2024-02-29T23:59:07", "premature end of input"},
        {"2024-02-29T23:59:07.Z", "input contains invalid characters"},
        {"2024/02/29T23:59:07Z", "input contains invalid characters"},
        {"2023-02-29T23:59:07Z", "input is out of range"},
        {"2024-13-01T00:00:00Z", "input is out of range"},
        {"2024-01-01T24:00:00Z", "input is out of range"},
        {"2024-01-01T00:00:00+24:00", "input is out of range"},
        {"2024-01-01T00:00:00Zjunk", "trailing input"},
    };
    for (const auto& [text, error] : errors) {
        auto t = support::parse_rfc3339(text);
        ASSERT_FALSE(t.has_value()) << text;
        EXPECT_EQ(t.error(), error) << text;
    }
}

TEST(Rfc3339, NowRoundTrips) {
    support::SysTime t = support::now();
    auto back = support::parse_rfc3339(support::format_rfc3339(t, support::Fraction::nanos));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, t);
}

}  // namespace
