#include "tarnet_identity/plugin_delegation.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace pd = tarnet_identity::plugin_delegation;
namespace k = tarnet_identity::keys;
namespace json = support::json;
using namespace tarnet_identity::testing;

namespace {

struct Fixture {
    k::OwnerKeypair owner = k::OwnerKeypair::generate();
    k::OwnerKeypair plugin_key = k::OwnerKeypair::generate();
    pd::PluginSigningDelegationClaim claim() const {
        pd::PluginSigningDelegationClaim c;
        c.delegation_id = "d-1";
        c.owner_id = owner.owner_id();
        c.owner_sign_public_key = hex(owner.verifying_key().data(), 32);
        c.node_endpoint_id = std::string(64, 'a');
        c.node_certificate_id = "cert";
        c.plugin.plugin_id = "plug";
        c.plugin.artifact_sha256 = std::string(64, '0');
        c.plugin.signing_public_key = hex(plugin_key.verifying_key().data(), 32);
        c.issued_at_unix_ms = 1000;
        c.expires_at_unix_ms = 1000 + 86'400'000;
        return c;
    }
};

std::string upper_first_letter(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'f') {
            c = static_cast<char>(c - 32);
            break;
        }
    return s;
}

TEST(Delegation, ClaimRulesTable) {
    Fixture f;
    using Edit = std::function<void(pd::PluginSigningDelegationClaim&)>;
    struct Case {
        const char* name;
        Edit edit;
        bool valid;
    };
    std::string identity_point = "01" + std::string(62, '0');
    const Case cases[] = {
        {"as built", [](auto&) {}, true},
        {"window of a day",
         [](auto& c) { c.expires_at_unix_ms = c.issued_at_unix_ms + 86'400'000; }, true},
        {"window over a day",
         [](auto& c) { c.expires_at_unix_ms = c.issued_at_unix_ms + 86'400'001; }, false},
        {"zero window", [](auto& c) { c.expires_at_unix_ms = c.issued_at_unix_ms; }, false},
        {"expiry before issue", [](auto& c) { c.expires_at_unix_ms = c.issued_at_unix_ms - 1; },
         false},
        {"version 2", [](auto& c) { c.version = 2; }, false},
        {"id of 128 bytes", [](auto& c) { c.delegation_id = std::string(128, 'x'); }, true},
        {"id of 129 bytes", [](auto& c) { c.delegation_id = std::string(129, 'x'); }, false},
        {"empty id", [](auto& c) { c.delegation_id.clear(); }, false},
        {"cert id of 129 bytes", [](auto& c) { c.node_certificate_id = std::string(129, 'x'); },
         false},
        {"plugin id of 128 bytes", [](auto& c) { c.plugin.plugin_id = std::string(128, 'p'); },
         true},
        {"43 three-byte chars",
         [](auto& c) {
             c.plugin.plugin_id.clear();
             for (int i = 0; i < 43; ++i)
                 c.plugin.plugin_id += "\xE2\x82\xAC";
         },
         false},
        {"empty plugin id", [](auto& c) { c.plugin.plugin_id.clear(); }, false},
        {"upper owner id", [](auto& c) { c.owner_id = upper_first_letter(c.owner_id); }, false},
        {"upper endpoint", [](auto& c) { c.node_endpoint_id[3] = 'A'; }, false},
        {"upper artifact", [](auto& c) { c.plugin.artifact_sha256 = std::string(63, '0') + "A"; },
         false},
        {"upper signing key",
         [](auto& c) {
             c.plugin.signing_public_key = upper_first_letter(c.plugin.signing_public_key);
         },
         false},
        {"63 digits", [](auto& c) { c.node_endpoint_id = std::string(63, 'a'); }, false},
        {"65 digits", [](auto& c) { c.plugin.artifact_sha256 = std::string(65, '0'); }, false},
        {"small-order key", [&](auto& c) { c.plugin.signing_public_key = identity_point; }, false},
        {"non-canonical key",
         [](auto& c) { c.plugin.signing_public_key = "ed" + std::string(60, 'f') + "7f"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto claim = f.claim();
        c.edit(claim);
        EXPECT_EQ(pd::valid_claim(claim), c.valid);
        auto signed_ = pd::sign_plugin_delegation(f.owner, claim);
        EXPECT_EQ(signed_.has_value(), c.valid);
        if (!signed_) {
            EXPECT_EQ(signed_.error().message(),
                      "invalid key material: invalid plugin signing delegation claim");
        }
    }
}

TEST(Delegation, SigningChecksTheOwnerAndSignsTheCanonicalBytes) {
    Fixture f;
    auto claim = f.claim();
    claim.plugin.plugin_id = "quote\"back\\slash/\x01\n";
    auto d = pd::sign_plugin_delegation(f.owner, claim);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->claim, claim);
    auto bytes = pd::canonical_delegation_bytes(claim).value();
    std::string text(bytes.begin() + 38, bytes.end());
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 38), pd::kDelegationLabel);
    EXPECT_NE(text.find(R"("plugin_id":"quote\"back\\slash/\u0001\n")"), std::string::npos) << text;
    EXPECT_TRUE(text.starts_with(R"({"version":1,"delegation_id":"d-1","owner_id":")"));
    EXPECT_TRUE(text.ends_with(R"(,"issued_at_unix_ms":1000,"expires_at_unix_ms":86401000})"));
    auto sig = unhex(d->signature);
    k::Signature s{};
    std::copy(sig.begin(), sig.end(), s.begin());
    EXPECT_TRUE(k::verify_strict(f.owner.verifying_key(), bytes, s));

    auto other = k::OwnerKeypair::generate();
    auto wrong_owner = f.claim();
    wrong_owner.owner_id = other.owner_id();
    EXPECT_FALSE(pd::sign_plugin_delegation(f.owner, wrong_owner).has_value());
    auto wrong_key = f.claim();
    wrong_key.owner_sign_public_key = hex(other.verifying_key().data(), 32);
    EXPECT_FALSE(pd::sign_plugin_delegation(f.owner, wrong_key).has_value());

    auto out = json::parse(pd::to_json(*d));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ((*out)["claim"]["plugin"]["scope"].as_string(),
              "vuvi.openai.exchange.evidence.sign.v1");
    EXPECT_EQ((*out)["signature"].as_string(), d->signature);
}

TEST(Delegation, ScopeReadsOnlyTheExactName) {
    EXPECT_TRUE(pd::read_scope(json::Value("vuvi.openai.exchange.evidence.sign.v1")).has_value());
    for (const char* bad :
         {"vuvi.openai.exchange.evidence.sign.v1 ", "VUVI.OPENAI.EXCHANGE.EVIDENCE.SIGN.V1"}) {
        auto r = pd::read_scope(json::Value(bad));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, std::string("unknown variant `") + bad
                                         + "`, expected `vuvi.openai.exchange.evidence.sign.v1`");
    }
}

TEST(Delegation, ValidHexIsStrictLowerCase) {
    EXPECT_TRUE(pd::valid_hex(std::string(64, 'f')).has_value());
    EXPECT_FALSE(pd::valid_hex(std::string(64, 'F')).has_value());
    EXPECT_FALSE(pd::valid_hex(std::string(64, 'g')).has_value());
    EXPECT_FALSE(pd::valid_hex(std::string(62, 'a')).has_value());
    EXPECT_EQ((*pd::valid_hex("0f" + std::string(62, '0')))[0], 0x0f);
}

}  // namespace
