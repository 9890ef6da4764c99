#include <gtest/gtest.h>

#include "tarnet_identity/ownership.hpp"
#include "test_util.hpp"

namespace own = tarnet_identity::ownership;
using tarnet_identity::CryptoErrorKind;
using namespace tarnet_identity::testing;

namespace {

TEST(TrustStore, MissingFileGivesTheDefaultStore) {
    TempDir dir;
    auto s = own::load_trust_store(dir / "trusted-owners.json");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, own::TrustStore{});
    EXPECT_EQ(s->version, 1u);
    EXPECT_EQ(s->policy, own::TrustPolicy::Off);

    // A path that exists but cannot be read is an error, not a default store or bad JSON.
    std::filesystem::create_directory(dir / "trusted-owners.json");
    auto unreadable = own::load_trust_store(dir / "trusted-owners.json");
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().kind(), CryptoErrorKind::Io) << unreadable.error().message();
    EXPECT_TRUE(unreadable.error().io_error().is(std::errc::is_a_directory));
}

TEST(TrustStore, ReadsFilesAndRefusesMalformedOnes) {
    struct Case {
        const char* text;
        const char* error;  // nullptr when the load succeeds
    };
    const Case cases[] = {
        {R"({"version":1,"policy":"allowlist"})", nullptr},
        {R"({"policy":"prefer-owned","version":1,"extra":{"x":1},
             "revoked_owners":[{"owner_id":"a","reason":null,"note":1}]})",
         nullptr},
        {R"({"version":1,"policy":{"require-owned":null}})", nullptr},
        {R"({"version":1})", "missing field `policy`"},
        {R"({"version":2,"policy":"off"})", "unsupported keystore version: 2"},
        {R"({"version":1,"policy":"Off"})",
         "unknown variant `Off`, expected one of `off`, `prefer-owned`, `require-owned`, "
         "`allowlist`"},
        {R"({"version":1,"policy":"off","revoked_owners":[{"reason":"x"}]})",
         "missing field `owner_id`"},
        {R"({"version":1,"policy":"off","policy":"off"})", "duplicate field `policy`"},
        {R"({"version":1,"policy":"off"} x)", "trailing characters"},
        {R"({"version":"1","policy":"off"})", "invalid type"},
    };
    TempDir dir;
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto path = dir / ("t" + std::to_string(i++) + ".json");
        write_file(path, c.text);
        auto s = own::load_trust_store(path);
        if (c.error == nullptr) {
            EXPECT_TRUE(s.has_value()) << s.error().message();
            continue;
        }
        ASSERT_FALSE(s.has_value());
        EXPECT_TRUE(s.error().message().starts_with(c.error)) << s.error().message();
        if (std::string_view(c.error).starts_with("unsupported"))
            EXPECT_EQ(s.error().kind(), CryptoErrorKind::UnsupportedVersion);
        else
            EXPECT_EQ(s.error().kind(), CryptoErrorKind::Json);
    }
    auto ok = own::parse_trust_store(
        R"({"version":1,"policy":"off","revoked_owners":[{"owner_id":"a","reason":null}]})");
    ASSERT_TRUE(ok.has_value());
    ASSERT_EQ(ok->revoked_owners.size(), 1u);
    EXPECT_FALSE(ok->revoked_owners[0].reason.has_value());
    auto positioned = own::parse_trust_store("{\n  \"version\": 1\n}");
    EXPECT_EQ(positioned.error().to_string(), "missing field `policy` at line 3 column 1");
}

TEST(TrustStore, AddingAndMergingTrustedOwners) {
    auto s = own::parse_trust_store(
        R"({"version":1,"policy":"off","trusted_owners":[{"owner_id":"m","label":"mine"},{"owner_id":"c"}]})");
    ASSERT_TRUE(s.has_value());
    // Loading keeps the file's order.
    EXPECT_EQ(s->trusted_owners[0].owner_id, "m");
    auto merged = std::move(*s).merged_with_trusted_owners({"z", "a", "z"});
    std::vector<std::string> ids;
    for (const auto& t : merged.trusted_owners)
        ids.push_back(t.owner_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "m", "z"}));
    EXPECT_EQ(merged.trusted_owners[2].label, "mine");

    merged.add_trusted_owner("m", std::nullopt);
    EXPECT_EQ(merged.trusted_owners[2].label, "mine");
    merged.add_trusted_owner("m", std::string("renamed"));
    EXPECT_EQ(merged.trusted_owners[2].label, "renamed");
    merged.add_trusted_owner("ab", std::nullopt);
    EXPECT_EQ(merged.trusted_owners[1].owner_id, "ab");  // "a" < "ab" < "c"
}

TEST(TrustStore, StateDirectoryFollowsHome) {
    const char* old = std::getenv("HOME");
    std::string saved = old ? old : "";
    ::setenv("HOME", "/tmp/some-home", 1);
    EXPECT_EQ(own::vuvi_dir().value(), std::filesystem::path("/tmp/some-home/.tarnet"));
    EXPECT_EQ(own::default_trust_store_path().value(),
              std::filesystem::path("/tmp/some-home/.tarnet/trusted-owners.json"));
    EXPECT_EQ(own::default_node_ownership_path().value(),
              std::filesystem::path("/tmp/some-home/.tarnet/node-ownership.json"));
    if (old)
        ::setenv("HOME", saved.c_str(), 1);
    else
        ::unsetenv("HOME");
}

}  // namespace
