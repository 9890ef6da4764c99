#include "relay/url.hpp"

#include <gtest/gtest.h>

#include "relay/client.hpp"

namespace relay {
namespace {

TEST(CommunityOrigin, AcceptsOnlyPlainHttpsOrigins) {
    struct Case {
        std::string text;
        std::string want;  // the origin, or the error text
    };
    const std::string requirements(kOriginRequirements);
    const std::string invalid(kInvalidOrigin);
    const Case cases[] = {
        {"https://relay.example", "https://relay.example"},
        {"https://relay.example/", "https://relay.example"},
        {"HTTPS://Relay.Example:443/", "https://relay.example"},
        {"https://relay.example:8443", "https://relay.example:8443"},
        {"https://[::1]:4443/", "https://[::1]:4443"},
        {"http://relay.example", requirements},
        {"wss://relay.example", requirements},
        {"https://user:pw@relay.example", requirements},
        {"https://relay.example/path", requirements},
        {"https://relay.example/?q", requirements},
        {"https://relay.example#f", requirements},
        {"https://" + std::string(2040, 'a') + ".example", requirements},
        {"relay.example", invalid},
        {"https://", invalid},
        {"https://relay.example:99999", invalid},
        {"https://re lay.example", invalid},
        {"", invalid},
    };
    for (const auto& c : cases) {
        auto got = origin(c.text);
        EXPECT_EQ(got ? got->origin() : got.error(), c.want) << c.text;
    }
}

TEST(CommunityOrigin, RequestUrlAdmitsTheFixedPairs) {
    const std::string community = "https://relay.example";
    for (const char* path :
         {"/", "/api/join-policy", "/api/invites",
          "/api/invites?before=1700000000_123e4567-e89b-42d3-a456-426614174000"}) {
        auto url = request_url(community, path, "GET");
        ASSERT_TRUE(url) << path;
        EXPECT_EQ(url->text(), community + path);
    }
    for (const char* path :
         {"/query", "/events", "/api/invites", "/gifs/search", "/profiles/search",
          "/api/invites/claim", "/api/invites/revoke", "/api/model-connections",
          "/api/vada-vovivu-settings", "/api/invites/accept-policy"}) {
        EXPECT_TRUE(request_url(community, path, "POST")) << path;
    }
    struct Refused {
        const char* method;
        const char* path;
    };
    for (auto [method, path] :
         {Refused{"GET", "/events"}, Refused{"POST", "/"}, Refused{"get", "/"},
          Refused{"DELETE", "/events"}, Refused{"POST", "/events/"},
          Refused{"GET", "/api/join-policy?x"}}) {
        EXPECT_EQ(request_url(community, path, method).error(), kUnsupportedRequest)
            << method << " " << path;
    }
    EXPECT_EQ(request_url("http://relay.example", "/", "GET").error(), kOriginRequirements);
}

TEST(CommunityOrigin, InviteListForm) {
    const std::string uuid = "123e4567-e89b-42d3-a456-426614174000";
    EXPECT_TRUE(invite_list("/api/invites"));
    EXPECT_TRUE(invite_list("/api/invites?before=0_" + uuid));
    EXPECT_TRUE(invite_list("/api/invites?before=" + std::string(20, '9') + "_" + uuid));
    EXPECT_FALSE(invite_list("/api/invites?before=" + std::string(21, '9') + "_" + uuid));
    EXPECT_FALSE(invite_list("/api/invites?before=_" + uuid));
    EXPECT_FALSE(invite_list("/api/invites?before=1_123E4567-e89b-42d3-a456-426614174000"));
    EXPECT_FALSE(invite_list("/api/invites?before=1_" + uuid + "x"));
    EXPECT_FALSE(invite_list("/api/invites/"));
}

TEST(CommunityOrigin, WriteClassification) {
    struct Case {
        const char* method;
        const char* path;
        bool write;
    };
    const Case cases[] = {
        {"GET", "/", false},
        {"get", "/", true},
        {"POST", "/query", false},
        {"POST", "/gifs/search", false},
        {"POST", "/profiles/search", true},
        {"POST", "/events", true},
        {"PUT", "/query?x=1", false},
    };
    for (const auto& c : cases) {
        auto url = Url::parse(std::string("https://relay.example") + c.path);
        ASSERT_TRUE(url) << c.path;
        EXPECT_EQ(is_write(c.method, *url), c.write) << c.method << " " << c.path;
    }
}

}  // namespace
}  // namespace relay
