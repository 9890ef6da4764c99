#include "tarnet_identity/ownership.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace own = tarnet_identity::ownership;
namespace k = tarnet_identity::keys;
namespace json = support::json;
using own::OwnershipStatus;
using namespace tarnet_identity::testing;

namespace {

constexpr std::uint64_t kNow = 1'800'000'000'000;
constexpr std::uint64_t kExpiry = kNow + 604'800'000;

k::Bytes32 endpoint(std::uint8_t b) {
    k::Bytes32 e{};
    e.fill(b);
    return e;
}

std::string upper(std::string s) {
    for (auto& c : s)
        c = static_cast<char>(std::toupper(c));
    return s;
}

// Re-signs a claim that a test changed, so only the intended defect remains.
own::SignedNodeOwnership resign(const k::OwnerKeypair& kp, own::SignedNodeOwnership cert) {
    auto bytes = own::canonical_claim_bytes(cert.claim);
    EXPECT_TRUE(bytes.has_value());
    auto sig = kp.sign_bytes(*bytes);
    cert.signature = hex(sig.data(), sig.size());
    return cert;
}

struct Fixture {
    k::OwnerKeypair owner = k::OwnerKeypair::generate();
    k::OwnerKeypair other = k::OwnerKeypair::generate();
    k::Bytes32 node = endpoint(0x42);
    own::SignedNodeOwnership cert() const {
        auto c =
            own::sign_node_ownership(owner, node, kExpiry, std::string("lab"), std::string("host"));
        EXPECT_TRUE(c.has_value());
        return *c;
    }
};

TEST(Ownership, ChecksIntoEachOfTheTenStatuses) {
    Fixture f;
    const auto good = f.cert();
    own::TrustStore empty;
    own::TrustStore revoked_owner;
    revoked_owner.revoked_owners.push_back({good.claim.owner_id, std::nullopt});
    revoked_owner.trusted_owners.push_back({good.claim.owner_id, std::nullopt});
    own::TrustStore revoked_cert;
    revoked_cert.revoked_node_certs.push_back({good.claim.cert_id, "lost"});
    own::TrustStore revoked_node;
    revoked_node.revoked_node_ids.push_back({upper(good.claim.node_endpoint_id), std::nullopt});
    own::TrustStore trusted;
    trusted.trusted_owners.push_back({good.claim.owner_id, "me"});

    auto v2 = good;
    v2.claim.version = 2;
    auto other_node = resign(f.owner, [&] {
        auto c = good;
        c.claim.node_endpoint_id = std::string(64, '7');
        c.signature = std::string(128, '0');
        return c;
    }());
    other_node.signature = "garbage";
    auto bad_sig = good;
    bad_sig.signature[0] = bad_sig.signature[0] == '0' ? '1' : '0';
    auto short_sig = good;
    short_sig.signature.resize(126);
    auto odd_sig = good;
    odd_sig.signature.resize(127);
    auto foreign_key = good;  // another owner's key with this owner's id
    foreign_key.claim.owner_sign_public_key = hex(f.other.verifying_key().data(), 32);
    foreign_key = resign(f.other, foreign_key);
    auto upper_owner = resign(f.owner, [&] {
        auto c = good;
        c.claim.owner_id = upper(c.claim.owner_id);
        return c;
    }());
    auto upper_keys = resign(f.owner, [&] {
        auto c = good;
        c.claim.owner_sign_public_key = upper(c.claim.owner_sign_public_key);
        c.claim.node_endpoint_id = upper(c.claim.node_endpoint_id);
        return c;
    }());
    auto bad_key_hex = good;
    bad_key_hex.claim.owner_sign_public_key = "xyz";
    auto off_curve = resign(f.owner, [&] {
        auto c = good;
        // The identity point: decodable bytes of small order.
        std::string k(64, '0');
        k[1] = '1';
        c.claim.owner_sign_public_key = k;
        return c;
    }());
    auto other_claim_sig = good;
    other_claim_sig.signature = f.cert().signature;  // a valid signature over another claim

    struct Case {
        const char* name;
        std::optional<own::SignedNodeOwnership> cert;
        const own::TrustStore* trust;
        own::TrustPolicy policy;
        std::uint64_t now;
        OwnershipStatus expected;
    };
    using P = own::TrustPolicy;
    const Case cases[] = {
        {"verified", good, &empty, P::Off, kNow, OwnershipStatus::Verified},
        {"verified upper-case keys", upper_keys, &empty, P::Off, kNow, OwnershipStatus::Verified},
        {"verified issued in the future", good, &empty, P::Off, 0, OwnershipStatus::Verified},
        {"unsigned", std::nullopt, &empty, P::Off, kNow, OwnershipStatus::Unsigned},
        {"expired at expiry", good, &empty, P::Off, kExpiry, OwnershipStatus::Expired},
        {"not expired 1 ms before", good, &empty, P::Off, kExpiry - 1, OwnershipStatus::Verified},
        {"expired beats revocation", good, &revoked_owner, P::Off, kExpiry + 5,
         OwnershipStatus::Expired},
        {"bad signature", bad_sig, &empty, P::Off, kNow, OwnershipStatus::InvalidSignature},
        {"126 digits", short_sig, &empty, P::Off, kNow, OwnershipStatus::InvalidSignature},
        {"odd digits", odd_sig, &empty, P::Off, kNow, OwnershipStatus::InvalidSignature},
        {"signature of another claim", other_claim_sig, &empty, P::Off, kNow,
         OwnershipStatus::InvalidSignature},
        {"owner id of another key", foreign_key, &empty, P::Off, kNow,
         OwnershipStatus::InvalidSignature},
        {"upper-case owner id", upper_owner, &empty, P::Off, kNow,
         OwnershipStatus::InvalidSignature},
        {"key not hex", bad_key_hex, &empty, P::Off, kNow, OwnershipStatus::InvalidSignature},
        {"small-order key", off_curve, &empty, P::Off, kNow, OwnershipStatus::InvalidSignature},
        {"other node, garbage signature", other_node, &empty, P::Off, kNow,
         OwnershipStatus::MismatchedNodeId},
        {"revoked and trusted owner", good, &revoked_owner, P::Allowlist, kNow,
         OwnershipStatus::RevokedOwner},
        {"revoked cert", good, &revoked_cert, P::Off, kNow, OwnershipStatus::RevokedCert},
        {"revoked node, other case", good, &revoked_node, P::Off, kNow,
         OwnershipStatus::RevokedNodeId},
        {"unsupported", v2, &empty, P::Off, kNow, OwnershipStatus::UnsupportedProtocol},
        {"allowlist, empty", good, &empty, P::Allowlist, kNow, OwnershipStatus::UntrustedOwner},
        {"allowlist, trusted", good, &trusted, P::Allowlist, kNow, OwnershipStatus::Verified},
        {"require-owned not consulted", good, &empty, P::RequireOwned, kNow,
         OwnershipStatus::Verified},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = own::verify_node_ownership(c.cert, f.node, *c.trust, c.policy, c.now);
        EXPECT_EQ(own::debug_name(s.status), own::debug_name(c.expected));
        EXPECT_EQ(s.verified, c.expected == OwnershipStatus::Verified);
        if (c.cert) {
            EXPECT_EQ(s.owner_id, c.cert->claim.owner_id);
            EXPECT_EQ(s.cert_id, c.cert->claim.cert_id);
            EXPECT_EQ(s.expires_at_unix_ms, c.cert->claim.expires_at_unix_ms);
            EXPECT_EQ(s.node_label, "lab");
        }
    }
}

TEST(Ownership, RevokedOwnerAndCertIdsMatchOnlyInTheirOwnCase) {
    Fixture f;
    auto cert = f.cert();
    own::TrustStore t;
    t.revoked_owners.push_back({upper(cert.claim.owner_id), std::nullopt});
    t.revoked_node_certs.push_back({upper(cert.claim.cert_id), std::nullopt});
    auto s = own::verify_node_ownership(cert, f.node, t, own::TrustPolicy::Off, kNow);
    EXPECT_EQ(s.status, OwnershipStatus::Verified);
}

TEST(Ownership, SummaryJsonHasSortedKeysAndLeavesAbsentFieldsOut) {
    own::OwnershipSummary unsigned_summary;
    EXPECT_EQ(json::to_string(unsigned_summary.to_json()),
              R"({"status":"unsigned","verified":false})");
    own::OwnershipSummary s;
    s.owner_id = "o";
    s.cert_id = "c";
    s.status = OwnershipStatus::RevokedNodeId;
    s.expires_at_unix_ms = 5;
    s.hostname_hint = "h";
    EXPECT_EQ(json::to_string(s.to_json()),
              R"({"cert_id":"c","expires_at_unix_ms":5,"hostname_hint":"h","owner_id":"o",)"
              R"("status":"revoked_node_id","verified":false})");
}

TEST(Ownership, CanonicalBytesLayout) {
    Fixture f;
    auto plain = own::sign_node_ownership(f.owner, f.node, kExpiry, std::nullopt, std::nullopt);
    ASSERT_TRUE(plain.has_value());
    auto bytes = own::canonical_claim_bytes(plain->claim);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), 225u);
    EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 27), own::kOwnershipClaimLabel);
    EXPECT_EQ((*bytes)[27], 1);   // version, little-endian
    EXPECT_EQ((*bytes)[31], 32);  // cert_id length, little-endian
    EXPECT_EQ(bytes->back(), 0);

    auto labelled = plain->claim;
    labelled.node_label = "";
    auto with_empty = own::canonical_claim_bytes(labelled);
    EXPECT_EQ(with_empty->size(), 225u + 8);
    EXPECT_NE(*with_empty, *bytes);

    auto bad = plain->claim;
    bad.owner_sign_public_key = "abc";
    bad.node_endpoint_id = "zz";
    EXPECT_EQ(own::canonical_claim_bytes(bad).error().message(),
              "invalid key material: bad owner_sign_public_key hex: Odd number of digits");
    bad.owner_sign_public_key = plain->claim.owner_sign_public_key;
    EXPECT_EQ(
        own::canonical_claim_bytes(bad).error().message(),
        "invalid key material: bad node_endpoint_id hex: Invalid character 'z' at position 0");
    EXPECT_EQ(own::decode_hex_32("node_endpoint_id", "abcd").error().message(),
              "invalid key material: node_endpoint_id must be 32 bytes");
}

TEST(Ownership, SigningDrawsFreshIdsAndAcceptsAnyExpiry) {
    Fixture f;
    auto a = own::sign_node_ownership(f.owner, f.node, kExpiry, std::nullopt, std::nullopt);
    auto b = own::sign_node_ownership(f.owner, f.node, kExpiry, std::nullopt, std::nullopt);
    EXPECT_NE(a->claim.cert_id, b->claim.cert_id);
    EXPECT_EQ(a->claim.cert_id.size(), 32u);
    EXPECT_EQ(a->signature.size(), 128u);
    EXPECT_EQ(a->claim.owner_id, f.owner.owner_id());
    auto past = own::sign_node_ownership(f.owner, f.node, 0, std::nullopt, std::nullopt);
    ASSERT_TRUE(past.has_value());
    EXPECT_EQ(own::verify_node_ownership(*past, f.node, {}, own::TrustPolicy::Off,
                                         past->claim.issued_at_unix_ms)
                  .status,
              OwnershipStatus::Expired);
}

TEST(Ownership, SavedFileLayout) {
    Fixture f;
    TempDir dir;
    auto path = dir / "state/node-ownership.json";
    auto plain = own::sign_node_ownership(f.owner, f.node, kExpiry, std::nullopt, std::nullopt);
    ASSERT_TRUE(own::save_node_ownership(path, *plain));
    std::string text = read_file(path);
    EXPECT_TRUE(text.starts_with("{\n  \"claim\": {\n    \"version\": 1,\n    \"cert_id\": \""));
    EXPECT_TRUE(text.ends_with("\"\n}"));
    EXPECT_EQ(text.find("node_label"), std::string::npos);
    EXPECT_EQ(text.find("hostname_hint"), std::string::npos);
    EXPECT_NE(text.find("\n  \"signature\": \""), std::string::npos);
    EXPECT_EQ(mode_of(path), 0600u);
    // The compact form parses back to the same fields.
    auto v = json::parse(own::to_json_compact(*plain));
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ((*v)["claim"]["expires_at_unix_ms"].as_u64(), kExpiry);
    EXPECT_EQ((*v)["signature"].as_string(), plain->signature);
}

}  // namespace
