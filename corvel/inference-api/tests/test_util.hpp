#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/json.hpp"

namespace test_util {
namespace json = support::json;

// A JSON text that the test itself wrote; a typo there is a broken test, not a finding.
inline json::Value J(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().to_string());
    return v ? std::move(*v) : json::Value();
}

inline std::string compact(std::string_view text) {
    return json::to_string(J(text));
}

}  // namespace test_util
