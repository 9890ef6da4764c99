#include <gtest/gtest.h>

#include "support/encoding.hpp"
#include "vuvi/connections/invite.hpp"

namespace vuvi::connections {
namespace {

using tarnet_membership::TransportAddr;

TransportAddr ip(const char* text) {
    TransportAddr t;
    t.kind = TransportAddr::Kind::Ip;
    t.ip = *SocketAddr::parse(text);
    return t;
}
TransportAddr relay(const char* url) {
    TransportAddr t;
    t.kind = TransportAddr::Kind::Relay;
    t.relay_url = url;
    return t;
}

EndpointAddr sample() {
    EndpointAddr a;
    for (std::size_t i = 0; i < a.id.size(); ++i)
        a.id[i] = static_cast<std::uint8_t>(i * 7 + 1);
    a.insert(ip("192.168.1.20:4433"));
    a.insert(ip("203.0.113.7:4433"));
    a.insert(ip("[2001:db8::1]:4433"));
    a.insert(relay("https://relay.example./"));
    TransportAddr custom;
    custom.kind = TransportAddr::Kind::Custom;
    custom.custom_id = 9;
    custom.custom_data = {1, 2, 255};
    a.insert(custom);
    return a;
}

std::string token_of(std::string_view json) {
    return support::base64_encode(json, support::Base64::url_unpadded);
}

TEST(InviteToken, RoundTripsAndIsStable) {
    auto a = sample();
    auto t = encode_endpoint_addr_token(a);
    EXPECT_EQ(t, encode_endpoint_addr_token(a));
    auto back = parse_invite_token(t);
    ASSERT_TRUE(back);
    ASSERT_TRUE(std::holds_alternative<EndpointAddr>(*back));
    EXPECT_EQ(std::get<EndpointAddr>(*back), a);

    EndpointAddr empty{a.id, {}};
    auto e = parse_invite_token(encode_endpoint_addr_token(empty));
    ASSERT_TRUE(e);
    EXPECT_TRUE(std::get<EndpointAddr>(*e).addrs.empty());
}

TEST(InviteToken, RefusesLooseEncodingsAndWrongIds) {
    const auto good = encode_endpoint_addr_token(sample());
    const std::string hex = support::hex_encode(sample().id);
    std::string upper = hex;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& bad : {
             good + "=",
             good + "\n",
             "+" + good.substr(1),
             "/" + good.substr(1),
             token_of("{\"id\":\"" + upper + "\",\"addrs\":[]}"),
             token_of("[1,2,3]"),
             std::string("not a token!"),
         }) {
        auto r = parse_invite_token(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), tarnet_membership::VuviRequirementRejectReason::BootstrapTokenInvalid);
    }
}

TEST(InviteToken, ReadsBase32IdsAndIgnoresExtraKeys) {
    // 32 zero bytes but the last, in RFC 4648 base32 without padding.
    EndpointAddr a{};
    a.id.back() = 1;
    std::string b32(51, 'A');
    b32 += "Q";  // 1 << 4 in the last 5-bit group: the final byte is 1, no stray bits
    for (std::string id : {b32, std::string(51, 'a') + "q"}) {
        auto r = parse_invite_token(token_of("{\"x\":1,\"addrs\":[],\"id\":\"" + id + "\"}"));
        ASSERT_TRUE(r) << id;
        EXPECT_EQ(std::get<EndpointAddr>(*r).id, a.id);
    }
    // Stray bits after the 32nd byte are refused.
    EXPECT_FALSE(
        parse_invite_token(token_of("{\"addrs\":[],\"id\":\"" + std::string(51, 'A') + "R\"}")));
}

TEST(InviteToken, SignedTokenAddressesFailAsAWhole) {
    SignedBootstrapToken t;
    t.vuvi_id = "v";
    // A signed token reads as the signed form, unverified.
    auto read = parse_invite_token(token_of(t.to_json()));
    ASSERT_TRUE(read);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SignedBootstrapToken>>(*read));
    EXPECT_EQ(*std::get<std::unique_ptr<SignedBootstrapToken>>(*read), t);

    auto none = decode_signed_bootstrap_addrs(t);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "bootstrap token does not contain any endpoint addresses");
    auto good = sample().to_json();
    t.serialized_addrs.emplace_back(good.begin(), good.end());
    auto one = decode_signed_bootstrap_addrs(t);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->front(), sample());
    std::string bad = "{\"id\":\"xyz\"}";
    t.serialized_addrs.emplace_back(bad.begin(), bad.end());
    auto mixed = decode_signed_bootstrap_addrs(t);
    ASSERT_FALSE(mixed);
    EXPECT_EQ(
        mixed.error().rfind("bootstrap token contains an invalid serialized endpoint address", 0),
        0u);
}

TEST(EndpointAddrRules, NarrowingToTheBindIp) {
    auto a = sample();
    EXPECT_EQ(filter_endpoint_addr_for_bind_ip(a, std::nullopt, true), a);
    auto bind = SocketAddr::parse("192.168.1.20:0");
    auto narrow = filter_endpoint_addr_for_bind_ip(a, bind, false);
    EndpointAddr want{a.id, {}};
    want.insert(relay("https://relay.example./"));
    want.insert(ip("192.168.1.20:4433"));
    for (const auto& t : a.addrs)
        if (t.kind == TransportAddr::Kind::Custom) want.insert(t);
    EXPECT_EQ(narrow, want);
    auto with_public = filter_endpoint_addr_for_bind_ip(a, bind, true);
    // 203.0.113.0/24 is documentation space, so it is not a public candidate either.
    EXPECT_EQ(with_public.addrs.size(), narrow.addrs.size());
    EndpointAddr pub{a.id, {}};
    pub.insert(ip("8.8.8.8:4433"));
    EXPECT_EQ(filter_endpoint_addr_for_bind_ip(pub, bind, true), pub);
    EXPECT_TRUE(filter_endpoint_addr_for_bind_ip(pub, bind, false).addrs.empty());
}

TEST(EndpointAddrRules, ControlAddressAndRelayUrls) {
    auto a = sample();
    auto adv = SocketAddr::parse("10.0.0.5:7000");
    auto c = control_endpoint_addr(a, adv);
    EndpointAddr want{a.id, {}};
    want.insert(relay("https://relay.example./"));
    want.insert(ip("10.0.0.5:7000"));
    EXPECT_EQ(c, want);
    EXPECT_EQ(control_endpoint_addr(a, std::nullopt), a);

    EXPECT_TRUE(effective_relay_urls(true, {"https://mine/"}).empty());
    EXPECT_EQ(effective_relay_urls(false, {"https://b/", "https://a/"}),
              (std::vector<std::string>{"https://b/", "https://a/"}));
    EXPECT_EQ(effective_relay_urls(false, {}).size(), 4u);
}

}  // namespace
}  // namespace vuvi::connections
