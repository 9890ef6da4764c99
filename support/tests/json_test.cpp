#include <gtest/gtest.h>

#include "support/json.hpp"

namespace json = support::json;

TEST(JsonSmoke, ParsesAndWrites) {
    auto v = json::parse(R"({"b":[1,-2,1.5,"x"],"a":null})");
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    EXPECT_EQ(json::to_string(*v), R"({"a":null,"b":[1,-2,1.5,"x"]})");
}
