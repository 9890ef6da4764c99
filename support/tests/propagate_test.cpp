#include <expected>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/propagate.hpp"

namespace {

struct Wrapped {
    std::string text;
};

std::expected<int, std::string> parse(std::string_view s) {
    if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string_view::npos)
        return std::unexpected("not a number: " + std::string(s));
    return std::stoi(std::string(s));
}

std::expected<void, std::string> check_even(int v) {
    if (v % 2 != 0) return std::unexpected(std::to_string(v) + " is odd");
    return {};
}

std::expected<int, std::string> half(std::string_view s) {
    ZZ_ASSIGN_OR_RETURN(int v, parse(s));
    ZZ_RETURN_IF_ERROR(check_even(v));
    return v / 2;
}

std::expected<int, Wrapped> half_wrapped(std::string_view s) {
    ZZ_ASSIGN_OR_RETURN(int v, parse(s), [](std::string e) { return Wrapped{"parse: " + e}; });
    ZZ_RETURN_IF_ERROR(check_even(v), [&](const std::string& e) { return Wrapped{"check: " + e}; });
    int out = 0;
    ZZ_ASSIGN_OR_RETURN(out, half(s), [](const std::string& e) { return Wrapped{e}; });
    return out;
}

TEST(Propagate, ReturnsValueOrTheFirstErrorUnchanged) {
    EXPECT_EQ(half("42"), 21);
    EXPECT_EQ(half("x").error(), "not a number: x");
    EXPECT_EQ(half("7").error(), "7 is odd");
}

TEST(Propagate, MapsErrorsForCallersOfAnotherErrorType) {
    EXPECT_EQ(half_wrapped("8").value(), 4);
    EXPECT_EQ(half_wrapped("").error().text, "parse: not a number: ");
    EXPECT_EQ(half_wrapped("9").error().text, "check: 9 is odd");
}

TEST(Propagate, EvaluatesTheExpressionOnceAndMovesOnlyOwnedResults) {
    int calls = 0;
    auto counted = [&]() -> std::expected<std::unique_ptr<int>, std::string> {
        ++calls;
        return std::make_unique<int>(5);
    };
    auto run = [&]() -> std::expected<int, std::string> {
        ZZ_ASSIGN_OR_RETURN(auto p, counted());  // move-only values are moved out
        return *p;
    };
    EXPECT_EQ(run(), 5);
    EXPECT_EQ(calls, 1);
    // A named result is left intact: its error is copied, not moved from.
    std::expected<void, std::string> named = std::unexpected(std::string("kept"));
    auto pass = [&]() -> std::expected<void, std::string> {
        ZZ_RETURN_IF_ERROR(named);
        return {};
    };
    EXPECT_EQ(pass().error(), "kept");
    EXPECT_EQ(named.error(), "kept");
}

}  // namespace
