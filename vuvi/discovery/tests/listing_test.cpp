// The listing contract: what a publisher writes and what a reader accepts.
#include "tarnet_host_runtime/network/nostr/listing.hpp"

#include <gtest/gtest.h>

#include "support/encoding.hpp"
#include "support/json.hpp"

namespace {

namespace nn = tarnet_host_runtime::network::nostr;

nn::VuviListing full() {
    nn::VuviListing l;
    l.invite_token = "tok";
    l.serving = {"a", "b"};
    l.wanted = {"w"};
    l.on_disk = {};
    l.total_vram_bytes = 24'000'000'000;
    l.node_count = 3;
    l.client_count = 1;
    l.max_clients = 10;
    l.name = "my \"mesh\"";
    l.region = "eu";
    l.vuvi_id = "abc";
    return l;
}

TEST(VuviListing, WritesKeysInOrderAndLeavesOutAbsentOptionals) {
    nn::VuviListing bare = full();
    bare.name.reset();
    bare.region.reset();
    bare.vuvi_id.reset();
    EXPECT_EQ(
        nn::write_listing(bare),
        R"({"invite_token":"tok","serving":["a","b"],"wanted":["w"],"on_disk":[],)"
        R"("total_vram_bytes":24000000000,"node_count":3,"client_count":1,"max_clients":10})");
    auto text = nn::write_listing(full());
    EXPECT_TRUE(text.ends_with(R"("name":"my \"mesh\"","region":"eu","vuvi_id":"abc"})")) << text;
    auto back = nn::read_listing(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, full());
}

TEST(VuviListing, ReadsTheMinimumWithDefaultsAndIgnoresUnknownKeys) {
    auto l = nn::read_listing(
        R"(  {"node_count":2,"serving":[],"version":7,"total_vram_bytes":0,"invite_token":"t",)"
        R"("name":null}  )");
    ASSERT_TRUE(l) << l.error();
    EXPECT_TRUE(l->wanted.empty());
    EXPECT_TRUE(l->on_disk.empty());
    EXPECT_EQ(l->client_count, 0u);
    EXPECT_EQ(l->max_clients, 0u);
    EXPECT_FALSE(l->name);
    EXPECT_FALSE(l->region);
    EXPECT_FALSE(l->vuvi_id);
}

TEST(VuviListing, RejectsWhatTheContractForbidsNamingTheKey) {
    const std::string base = R"("invite_token":"t","serving":[],"total_vram_bytes":1)";
    struct Case {
        std::string text;
        std::string names;  // a key the error must name
    };
    const std::vector<Case> cases = {
        {R"({"invite_token":"t","total_vram_bytes":1,"node_count":1})", "serving"},
        {R"({"invite_token":"t","serving":null,"total_vram_bytes":1,"node_count":1})", "serving"},
        {R"({"serving":[],"total_vram_bytes":1,"node_count":1})", "invite_token"},
        {R"({"invite_token":"t","serving":[],"node_count":1})", "total_vram_bytes"},
        {"{" + base + "}", "node_count"},
        {"{" + base + R"(,"node_count":-1})", "node_count"},
        {"{" + base + R"(,"node_count":2.5})", "node_count"},
        {"{" + base + R"(,"node_count":2.0})", "node_count"},
        {"{" + base + R"(,"node_count":1e3})", "node_count"},
        {"{" + base + R"(,"node_count":18446744073709551616})", "node_count"},
        {"{" + base + R"(,"node_count":1,"client_count":null})", "client_count"},
        {"{" + base + R"(,"node_count":1,"wanted":["x",1]})", "wanted"},
        {"{" + base + R"(,"node_count":1,"region":5})", "region"},
        {"{" + base + R"(,"node_count":1,"node_count":2})", "node_count"},
    };
    for (const auto& c : cases) {
        auto l = nn::read_listing(c.text);
        ASSERT_FALSE(l) << c.text;
        EXPECT_NE(l.error().find(c.names), std::string::npos) << c.text << " -> " << l.error();
    }
    EXPECT_FALSE(nn::read_listing("[]"));
    EXPECT_FALSE(nn::read_listing("{" + base + R"(,"node_count":1} x)"));
}

TEST(DiscoveredVuvi, WritesFourKeysWithNullExpiry) {
    nn::DiscoveredVuvi d{full(), "npub1x", 1700, std::nullopt};
    d.listing.name.reset();
    d.listing.region.reset();
    d.listing.vuvi_id.reset();
    auto text = nn::write_discovered(d);
    EXPECT_TRUE(text.starts_with(R"({"listing":{"invite_token":"tok",)")) << text;
    EXPECT_TRUE(
        text.ends_with(R"(},"publisher_npub":"npub1x","published_at":1700,"expires_at":null})"))
        << text;
    d.expires_at = 1820;
    auto list = nn::write_discovered_list({d, d});
    auto parsed = support::json::parse(list);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->as_array().size(), 2u);
    EXPECT_EQ(parsed->as_array()[1]["expires_at"].get_u64(), 1820u);
}

TEST(ListingEvent, IsSignedWithTheThreeTagsInOrder) {
    support::SecretArray<32> secret;
    secret.bytes().fill(9);
    auto e = nn::build_listing_event(full(), secret, 1000, 120);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, 31990);
    EXPECT_EQ(e->tags,
              (support::nostr::Tags{{"d", "tarnet"}, {"k", "tarnet"}, {"expiration", "1120"}}));
    EXPECT_EQ(e->content, nn::write_listing(full()));
    EXPECT_TRUE(support::nostr::verify_event(*e));
}

}  // namespace
