#include "tarnet_events/logging/timestamp.hpp"

#include <gtest/gtest.h>

namespace ts = tarnet_events::logging::timestamp;

TEST(CanonicalLoggingTimestamp, NormalisesToUtcWithNineDigits) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"2025-01-02T03:04:05Z", "2025-01-02T03:04:05.000000000Z"},
        {"2025-01-02T05:04:05.5+02:00", "2025-01-02T03:04:05.500000000Z"},
        {"2025-01-01T23:30:00-01:00", "2025-01-02T00:30:00.000000000Z"},
        {"2024-03-01T00:10:00+00:30", "2024-02-29T23:40:00.000000000Z"},
        {"2025-12-31 23:59:60z", "2025-12-31T23:59:60.000000000Z"},
        {"2025-01-02t03:04:05.123456789123Z", "2025-01-02T03:04:05.123456789Z"},
        {"2000-01-01T00:00:00.000000001+00:00", "2000-01-01T00:00:00.000000001Z"},
    };
    for (const auto& c : cases) {
        auto got = ts::canonical_logging_timestamp(c.in);
        ASSERT_TRUE(got.has_value()) << c.in;
        EXPECT_EQ(*got, c.out) << c.in;
    }
}

TEST(CanonicalLoggingTimestamp, RefusesWhatIsNotRfc3339) {
    for (const char* in :
         {"2025-01-02", "2025-01-02T03:04:05", "yesterday", "", "2025-02-30T00:00:00Z",
          "2025-01-02T24:00:00Z", "2025-01-02T03:04:05.Z", "2025-01-02T03:04:05+0200",
          "2025-01-02T03:04:05Z ", "2025-1-02T03:04:05Z"}) {
        auto got = ts::canonical_logging_timestamp(in);
        ASSERT_FALSE(got.has_value()) << in;
        EXPECT_EQ(ts::InvalidLoggingTimestamp::message, "logging timestamp must be RFC 3339");
    }
}

TEST(CanonicalLoggingTimestamp, TextOrderFollowsInstantOrder) {
    auto a = ts::canonical_logging_timestamp("2025-01-02T03:04:05.9+01:00");
    auto b = ts::canonical_logging_timestamp("2025-01-02T02:04:06Z");
    ASSERT_TRUE(a && b);
    EXPECT_LT(*a, *b);
    auto now = ts::now_canonical();
    EXPECT_EQ(ts::canonical_logging_timestamp(now).value(), now);
}
