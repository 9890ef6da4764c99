#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/semver.hpp"

namespace {

using support::SemVer;

SemVer v(const std::string& s) {
    auto r = SemVer::parse(s);
    EXPECT_TRUE(r.has_value()) << s << ": " << (r ? "" : r.error());
    return r.value_or(SemVer{});
}

TEST(SemVer, PrecedenceFollowsTheStandardExamples) {
    // Each is lower than the next.
    const std::vector<std::string> chain[] = {
        {"1.0.0", "2.0.0", "2.1.0", "2.1.1"},
        {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
         "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0"},
        {"1.9.0", "1.10.0", "1.11.0"},
        {"1.0.0-2", "1.0.0-10", "1.0.0-a"},
    };
    for (const auto& c : chain) {
        for (std::size_t i = 0; i + 1 < c.size(); ++i) {
            EXPECT_TRUE(support::precedence(v(c[i]), v(c[i + 1])) < 0) << c[i] << " < " << c[i + 1];
            EXPECT_TRUE(support::precedence(v(c[i + 1]), v(c[i])) > 0) << c[i + 1] << " > " << c[i];
            EXPECT_LT(v(c[i]), v(c[i + 1]));
        }
    }
}

TEST(SemVer, BuildMetadataIsIgnoredForPrecedenceOnly) {
    EXPECT_TRUE(support::precedence(v("1.0.0+a"), v("1.0.0+b")) == 0);
    EXPECT_TRUE(support::precedence(v("1.0.0-alpha+001"), v("1.0.0-alpha")) == 0);
    EXPECT_NE(v("1.0.0+a"), v("1.0.0+b"));
    EXPECT_LT(v("1.0.0+a"), v("1.0.0+b"));
}

TEST(SemVer, ParsesPartsAndPrintsThemBack) {
    const std::string texts[] = {"0.0.0",
                                 "1.2.3",
                                 "1.0.0-alpha.1",
                                 "1.0.0-0.3.7",
                                 "1.0.0-x.7.z.92",
                                 "1.0.0-x-y-z.--",
                                 "1.0.0+20130313144700",
                                 "1.0.0-beta+exp.sha.5114f85",
                                 "1.0.0+21AF26D3----117B344092BD",
                                 "18446744073709551615.0.0",
                                 "1.0.0+001"};
    for (const auto& t : texts)
        EXPECT_EQ(v(t).to_string(), t);
    SemVer x = v("10.20.30-rc.1+build.5");
    EXPECT_EQ(x.major, 10u);
    EXPECT_EQ(x.minor, 20u);
    EXPECT_EQ(x.patch, 30u);
    EXPECT_EQ(x.pre, (std::vector<std::string>{"rc", "1"}));
    EXPECT_EQ(x.build, (std::vector<std::string>{"build", "5"}));
    EXPECT_TRUE(x.is_prerelease());
}

TEST(SemVer, RefusesInvalidVersions) {
    const std::string refused[] = {
        "",        "1",        "1.2",        "1.2.3.4",   "01.2.3",
        "1.02.3",  "1.2.03",   "-1.2.3",     "+1.2.3",    "1.2.3-",
        "1.2.3+",  "1.2.3-01", "1.2.3-a..b", "1.2.3-a_b", "1.2.3+a..b",
        "1.2.3 ",  " 1.2.3",   "v1.2.3",     "1.2.x",     "18446744073709551616.0.0",
        "1.2.3-+", "1..3",
    };
    for (const auto& t : refused)
        EXPECT_FALSE(SemVer::parse(t).has_value()) << t;
}

}  // namespace
