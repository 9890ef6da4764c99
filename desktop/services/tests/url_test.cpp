#include <zivazozud_desktop/url.hpp>

#include <gtest/gtest.h>

namespace url = zivazozud_desktop::url;

TEST(Url, ParsesAndWritesBackInNormalForm) {
    struct Case {
        const char* in;
        const char* out;  // nullptr: not a URL
    };
    const Case cases[] = {
        {"https://Example.COM/a/b?x=1#top", "https://example.com/a/b?x=1#top"},
        {"HTTP://example.com:80/", "http://example.com/"},
        {"https://example.com:8443", "https://example.com:8443/"},
        {"https://example.com/a/./b/../c", "https://example.com/a/c"},
        {"https://example.com/a b", "https://example.com/a%20b"},
        {"https://user:pw@example.com/", "https://user:pw@example.com/"},
        {"http://[::1]:3000/x", "http://[::1]:3000/x"},
        {"mailto:someone@example.com", "mailto:someone@example.com"},
        {"wendle-media://localhost/https%3A%2F%2Fcdn.example%2Fa.png",
         "wendle-media://localhost/https%3A%2F%2Fcdn.example%2Fa.png"},
        {"zivazozud-desktop://open/channel?id=7", "zivazozud-desktop://open/channel?id=7"},
        {"  https://example.com/\t", "https://example.com/"},
        {"https://", nullptr},
        {"https://exa mple.com/", nullptr},
        {"https://example.com:99999/", nullptr},
        {"/relative/path", nullptr},
        {"no-colon", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto u = url::parse(c.in);
        if (!c.out) {
            EXPECT_FALSE(u) << c.in << " -> " << (u ? u->serialize() : "");
            continue;
        }
        ASSERT_TRUE(u) << c.in;
        EXPECT_EQ(u->serialize(), c.out) << c.in;
    }
}

TEST(Url, ExposesItsParts) {
    auto u = url::parse("https://app.example:444/p?q=1&channel=a%20b#f");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, "https");
    EXPECT_EQ(u->host, "app.example");
    EXPECT_EQ(u->port, 444);
    EXPECT_EQ(u->path, "/p");
    EXPECT_EQ(u->query, "q=1&channel=a%20b");
    EXPECT_EQ(u->fragment, "f");
    EXPECT_EQ(url::query_param(*u->query, "channel"), "a b");
    EXPECT_EQ(url::query_param(*u->query, "other"), std::nullopt);
    auto mail = url::parse("mailto:x@y");
    ASSERT_TRUE(mail);
    EXPECT_FALSE(mail->host);
}

TEST(Url, PercentDecodingRefusesBrokenEscapesAndInvalidText) {
    EXPECT_EQ(url::percent_decode("a%20b%2F"), "a b/");
    EXPECT_FALSE(url::percent_decode("%2"));
    EXPECT_FALSE(url::percent_decode("%zz"));
    EXPECT_FALSE(url::percent_decode("%FF"));
    EXPECT_EQ(url::percent_decode("%FF", false), std::string("\xFF"));
}
