// The LAN advertisement record and the LAN details proof.
#include <gtest/gtest.h>

#include "support/json.hpp"
#include "tarnet_host_runtime/network/discovery/lan_details.hpp"
#include "tarnet_host_runtime/network/discovery/mdns_record.hpp"
#include "vuvi/connections/invite.hpp"

namespace {

namespace nd = tarnet_host_runtime::network::discovery;
namespace nn = tarnet_host_runtime::network::nostr;
namespace mb = tarnet_membership;

constexpr std::uint64_t kNow = 1'700'000'000;

nn::VuviListing listing() {
    nn::VuviListing l;
    l.invite_token = "  the-token  ";
    l.serving = {"a", " ", "b"};
    l.wanted = {"w"};
    l.total_vram_bytes = 24'000'000'000;
    l.node_count = 3;
    l.client_count = 1;
    l.max_clients = 4;
    l.name = "mesh";
    l.vuvi_id = "v1";
    return l;
}

nd::ResolvedService resolved(const nd::ServiceInfo& info,
                             std::string full = "tarnet-x._tarnet._tcp.local.") {
    nd::ResolvedService r;
    r.service_type = info.service_type;
    r.full_name = std::move(full);
    r.host_name = info.host_name;
    r.port = info.port;
    r.addresses = {"192.168.1.5"};
    for (const auto& [k, v] : info.txt)
        r.txt.emplace_back(k, v);
    return r;
}

void set_txt(nd::ResolvedService& r, const std::string& key, std::optional<std::string> value) {
    std::erase_if(r.txt, [&](const auto& e) { return e.first == key; });
    r.txt.emplace_back(key, std::move(value));
}

TEST(LanDetailsProof, ClientProofVerifiesWithinOneBucket) {
    const std::string token = "tok";
    auto fp = nd::lan_token_fingerprint(token);
    EXPECT_EQ(fp.size(), 32u);
    EXPECT_EQ(fp, nd::lan_token_fingerprint("  tok\n"));
    const auto bucket = kNow / 300;
    struct Case {
        std::string what;
        std::string challenge;
        std::string proof;  // empty: the correct proof for the challenge
        bool ok;
    };
    auto ch = [&](std::uint64_t b) { return nd::lan_details_challenge_for_bucket(fp, b); };
    auto upper = ch(bucket);
    for (std::size_t i = upper.rfind(':'); i < upper.size(); ++i)
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
    auto good_proof = nd::lan_details_token_proof(token, ch(bucket));
    auto upper_proof = good_proof;
    for (auto& c : upper_proof)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::vector<Case> cases = {
        {"current bucket", ch(bucket), "", true},
        {"previous bucket", ch(bucket - 1), "", true},
        {"next bucket", ch(bucket + 1), "", true},
        {"two buckets back", ch(bucket - 2), "", false},
        {"upper-case digest", upper, "", false},
        {"plus before bucket", "v1:+" + ch(bucket).substr(3), "", false},
        {"leading zero", "v1:0" + ch(bucket).substr(3), "", false},
        {"fourth part", ch(bucket) + ":x", "", false},
        {"later version", "v2" + ch(bucket).substr(2), "", false},
        {"upper-case proof", ch(bucket), upper_proof, true},
        {"proof with spaces", ch(bucket), "  " + good_proof + " ", true},
        {"truncated proof", ch(bucket), good_proof.substr(0, 63), false},
    };
    for (const auto& c : cases) {
        auto proof = c.proof.empty() ? nd::lan_details_token_proof(token, c.challenge) : c.proof;
        EXPECT_EQ(nd::verify_lan_details_token_proof(token, fp, c.challenge, proof, kNow), c.ok)
            << c.what;
    }
    EXPECT_FALSE(nd::verify_lan_details_token_proof("other", fp, ch(bucket), good_proof, kNow));
    EXPECT_FALSE(nd::verify_lan_details_token_proof("  ", nd::lan_token_fingerprint(" "),
                                                    ch(bucket), good_proof, kNow));
}

TEST(LanDetailsProof, EndpointAnswers) {
    const std::string token = "tok";
    auto fp = nd::lan_token_fingerprint(token);
    auto ch = nd::lan_details_challenge_for_bucket(fp, kNow / 300);
    auto proof = nd::lan_details_token_proof(token, ch);
    auto body = [&](std::string f, std::string c, std::string p) {
        return R"({"token_fingerprint":")" + f + R"(","challenge":")" + c + R"(","proof":")" + p
               + R"(","extra":1})";
    };
    auto build = [] { return listing(); };
    auto ok = nd::answer_lan_details(body(" " + fp, ch, proof), true, token, kNow, build,
                                     std::string("0.79.0"));
    ASSERT_EQ(ok.status, 200) << ok.body;
    auto parsed = support::json::parse(ok.body);
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["token_fingerprint"].get_string(), " " + fp);  // echoed as received
    EXPECT_EQ((*parsed)["listing"]["invite_token"].get_string(), "");
    EXPECT_EQ((*parsed)["listing"]["serving"].as_array().size(), 3u);  // no TXT limits here
    EXPECT_EQ((*parsed)["published_version"].get_string(), "0.79.0");
    EXPECT_TRUE(ok.body.starts_with(R"({"mode":"mdns","scope":"lan","source":)")) << ok.body;

    auto missing = nd::answer_lan_details(R"({"token_fingerprint":"a","challenge":"b"})", true,
                                          token, kNow, build, std::nullopt);
    EXPECT_EQ(missing.status, 400);
    EXPECT_TRUE(missing.body.starts_with("Invalid JSON body: ")) << missing.body;
    EXPECT_NE(missing.body.find("proof"), std::string::npos);
    EXPECT_EQ(
        nd::answer_lan_details(body(fp, ch, proof), false, token, kNow, build, std::nullopt).status,
        404);
    EXPECT_EQ(nd::answer_lan_details(body(fp, ch, proof), true, "", kNow, build, std::nullopt).body,
              "Invalid LAN discovery proof");
}

TEST(MdnsRecord, WritesTheFixedEntriesThenPresentOptionals) {
    auto ad =
        nd::LanVuviAdvertisement::from_listing(listing(), "", std::string("0.79.0"), true, kNow);
    EXPECT_EQ(ad.token_fingerprint, nd::lan_token_fingerprint("the-token"));
    EXPECT_EQ(ad.details_path, "/api/discovery/lan-details");
    EXPECT_EQ(ad.serving, (std::vector<std::string>{"a", "b"}));
    mb::EndpointAddr addr;
    addr.id.fill(3);
    ad = ad.with_endpoint_addr(addr);
    auto info = nd::service_info_for_advertisement(ad, "tarnet-0303030303",
                                                   "tarnet-0303030303.local.", 4000);
    ASSERT_TRUE(info) << info.error();
    std::vector<std::string> keys;
    for (const auto& [k, v] : info->txt)
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"svc", "schema", "join", "nodes", "clients",
                                              "max_clients", "vram", "serving", "wanted", "on_disk",
                                              "vuvi_id", "name", "tok_fp", "details",
                                              "proof_challenge", "version", "ep_addr"}));
    EXPECT_EQ(info->txt[7].second, "a|b");

    std::map<std::string, nd::LanDiscoveredVuvi> found;
    nd::record_lan_service(found, resolved(*info), {}, std::string(" the-token "), kNow);
    ASSERT_EQ(found.size(), 1u);
    const auto& v = found.begin()->second;
    EXPECT_EQ(v.listing.node_count, 3u);
    EXPECT_EQ(v.listing.name, "mesh");
    EXPECT_TRUE(v.listing.invite_token.empty());
    EXPECT_TRUE(v.joinable_with_supplied_token);
    EXPECT_EQ(v.supplied_token, " the-token ");
    ASSERT_TRUE(v.endpoint_addr);
    EXPECT_EQ(v.endpoint_addr->id, addr.id);
    auto json = support::json::parse(v.to_json());
    ASSERT_TRUE(json);
    EXPECT_EQ((*json)["join_material"].get_string(), "requires_supplied_token");
    EXPECT_EQ((*json)["published_version"].get_string(), "0.79.0");

    // No token: no fingerprint and no details; details off: the fingerprint alone.
    auto bare = listing();
    bare.invite_token = " ";
    auto none = nd::LanVuviAdvertisement::from_listing(bare, "", std::nullopt, true, kNow);
    EXPECT_FALSE(none.token_fingerprint || none.details_path || none.proof_challenge);
    auto off = nd::LanVuviAdvertisement::from_listing(listing(), "", std::nullopt, false, kNow);
    EXPECT_TRUE(off.token_fingerprint);
    EXPECT_FALSE(off.details_path || off.proof_challenge);
}

TEST(MdnsRecord, LimitsOfListsAddressesAndEntries) {
    auto l = listing();
    l.serving.clear();
    for (int i = 0; i < 12; ++i)
        l.serving.push_back(std::string(40, static_cast<char>('a' + i)));
    auto ad = nd::LanVuviAdvertisement::from_listing(l, "", std::nullopt, false, kNow);
    EXPECT_EQ(ad.serving.size(), 8u);
    auto packed = nd::pack_txt_list(ad.serving);
    EXPECT_EQ(packed.size(), 220u);
    auto back = nd::unpack_txt_list(packed);
    EXPECT_EQ(back.size(), 6u);  // 5 x 41 = 205, then 15 characters of the sixth
    EXPECT_EQ(back.back(), std::string(15, 'f'));
    EXPECT_EQ(nd::unpack_txt_list(std::string(" x | |y|")), (std::vector<std::string>{"x", "y"}));
    EXPECT_TRUE(nd::unpack_txt_list(std::string("  ")).empty());

    mb::EndpointAddr big;
    big.id.fill(1);
    for (int i = 0; i < 10; ++i) {
        mb::TransportAddr t;
        t.kind = mb::TransportAddr::Kind::Ip;
        t.ip = *mb::SocketAddr::parse("10.0.0." + std::to_string(i + 1) + ":4433");
        big.insert(t);
    }
    EXPECT_FALSE(ad.with_endpoint_addr(big).endpoint_addr);

    // 220 two-byte characters pass the character cut but not the byte limit.
    auto wide = ad;
    wide.name.reset();
    wide.region = std::string();
    for (int i = 0; i < 220; ++i)
        *wide.region += "é";
    auto refused = nd::service_info_for_advertisement(wide, "tarnet-x", "tarnet-x.local.", 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "mDNS TXT property 'region' exceeds DNS-SD length limit");
    EXPECT_FALSE(nd::service_info_for_advertisement(ad, "", "x.local.", 1));

    auto empty = l;
    empty.serving.clear();
    auto info = nd::service_info_for_advertisement(
        nd::LanVuviAdvertisement::from_listing(empty, "", std::nullopt, false, kNow), "tarnet-x",
        "tarnet-x.local.", 1);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->txt[7], (std::pair<std::string, std::string>{"serving", ""}));

    EXPECT_EQ(nd::sanitize_dns_label("___"), "node");
    EXPECT_EQ(nd::sanitize_dns_label("_Ab_c.9-"), "ab-c9");
    EXPECT_EQ(nd::sanitize_dns_label(std::string(60, 'x')).size(), 48u);
}

TEST(MdnsRecord, ReaderChecksAndSkips) {
    auto ad = nd::LanVuviAdvertisement::from_listing(listing(), "", std::nullopt, false, kNow);
    auto info = *nd::service_info_for_advertisement(ad, "tarnet-x", "tarnet-x.local.", 1);
    struct Case {
        std::string what;
        std::string key;
        std::optional<std::string> value;
        bool erase;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"svc with a space", "svc", "tarnet ", false, "not a tarnet advertisement"},
        {"no svc", "svc", {}, true, "not a tarnet advertisement"},
        {"schema with plus", "schema", "+1", false, ""},
        {"schema with zero", "schema", "01", false, ""},
        {"schema 2", "schema", "2", false, "unsupported mDNS vuvi schema version 2"},
        {"no schema", "schema", {}, true, "unsupported mDNS vuvi schema version 0"},
        {"other join", "join", "token", false, "unsupported mDNS join material"},
        {"no vram", "vram", {}, true, "missing mDNS TXT property 'vram'"},
        {"bad nodes", "nodes", "3x", false,
         "invalid mDNS TXT property 'nodes': invalid digit found in string"},
        {"letters in clients", "clients", "many", false, ""},
    };
    for (const auto& c : cases) {
        auto r = resolved(info);
        if (c.erase) {
            std::erase_if(r.txt, [&](const auto& e) { return e.first == c.key; });
        } else {
            set_txt(r, c.key, c.value);
        }
        std::map<std::string, nd::LanDiscoveredVuvi> found;
        std::vector<std::string> debug;
        nd::record_lan_service(found, r, {}, std::nullopt, kNow,
                               [&](const std::string& s) { debug.push_back(s); });
        if (c.error.empty()) {
            EXPECT_EQ(found.size(), 1u) << c.what;
            if (c.key == "clients" && !found.empty()) {
                EXPECT_EQ(found.begin()->second.listing.client_count, 0u);
            }
        } else {
            EXPECT_TRUE(found.empty()) << c.what;
            ASSERT_EQ(debug.size(), 1u) << c.what;
            EXPECT_EQ(debug[0],
                      "Skipping malformed mDNS vuvi advertisement tarnet-x._tarnet._tcp.local.: "
                          + c.error)
                << c.what;
        }
    }
    // Both vram and nodes missing: vram is named.
    auto r = resolved(info);
    std::erase_if(r.txt, [](const auto& e) { return e.first == "vram" || e.first == "nodes"; });
    EXPECT_EQ(nd::LanVuviAdvertisement::from_resolved_service(r).error(),
              "missing mDNS TXT property 'vram'");

    // Invalid services are ignored silently; the last of one name wins; filters and tokens.
    std::map<std::string, nd::LanDiscoveredVuvi> found;
    auto no_addr = resolved(info);
    no_addr.addresses.clear();
    nd::record_lan_service(found, no_addr, {}, std::nullopt, kNow);
    EXPECT_TRUE(found.empty());
    nd::record_lan_service(found, resolved(info), {}, std::string("wrong"), kNow);
    auto second = resolved(info);
    set_txt(second, "nodes", "7");
    nd::record_lan_service(found, second, {}, std::string("wrong"), kNow);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.begin()->second.listing.node_count, 7u);
    EXPECT_FALSE(found.begin()->second.joinable_with_supplied_token);
    nd::record_lan_service(found, resolved(info, "other._tarnet._tcp.local."), {.name = "not-mesh"},
                           std::nullopt, kNow);
    EXPECT_EQ(found.size(), 1u);
    auto no_fp = resolved(info, "nofp");
    std::erase_if(no_fp.txt, [](const auto& e) { return e.first == "tok_fp"; });
    nd::record_lan_service(found, no_fp, {}, std::string("the-token"), kNow);
    EXPECT_FALSE(found.at("nofp").joinable_with_supplied_token);
}

}  // namespace
