#include "tarnet_membership/requirements.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>

#include "support/digest.hpp"
#include "support/testing/temp_dir.hpp"
#include "tarnet_protocol/signing.hpp"

namespace mb = tarnet_membership;
namespace keys = tarnet_identity::keys;
using mb::RejectReason;
using support::Bytes;

namespace {

keys::OwnerKeypair owner_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> seed{}, enc{};
    seed.fill(fill);
    enc.fill(static_cast<std::uint8_t>(fill + 1));
    return *keys::OwnerKeypair::from_bytes(seed, enc);
}

mb::VuviGenesisPolicy policy_of(const keys::OwnerKeypair& owner) {
    mb::VuviGenesisPolicy p;
    p.origin_owner_id = owner.owner_id();
    p.created_at_unix_ms = 1700000000000;
    p.requirements.require_signed_gossip = true;
    p.requirements.node_version.min = "0.60.0";
    p.requirements.protocol_generation = {1, 3};
    return p;
}

std::string signer_key(const keys::OwnerKeypair& k) {
    return "ed25519:" + support::hex_encode(k.verifying_key());
}

TEST(Requirements, ReasonsKeepTheirOrderCodesAndNames) {
    EXPECT_EQ(mb::code(RejectReason::OriginOwnerMissing), "origin_owner_missing");
    EXPECT_EQ(mb::code(RejectReason::BootstrapTokenInvalid), "bootstrap_token_invalid");
    EXPECT_EQ(mb::debug_name(RejectReason::DirectProofSenderIdMismatch),
              "DirectProofSenderIdMismatch");
    EXPECT_EQ(mb::code(RejectReason::ReleaseSignerKeyMalformed), "release_signer_key_malformed");
    EXPECT_EQ(static_cast<int>(RejectReason::ReleaseSignerKeyMalformed), 23);
    EXPECT_EQ(mb::message(RejectReason::BootstrapTokenExpired),
              "the bootstrap token has expired for this vuvi.");
    for (int i = 0; i <= 23; ++i) {
        auto r = static_cast<RejectReason>(i);
        EXPECT_EQ(mb::reject_reason_from_code(mb::code(r)), r);
    }
    EXPECT_FALSE(mb::reject_reason_from_code("nope"));
    EXPECT_EQ(mb::code(mb::VuviRequirementRejectionSource::TopologyDisclosure),
              "topology_disclosure");
}

TEST(Requirements, JsonFormKeepsKeyOrderAndLeavesOutWhatIsUnset) {
    mb::VuviRequirements r;
    std::string out;
    support::json::Writer w(out);
    r.write_json(w);
    EXPECT_EQ(
        out,
        R"({"node_version":{},"protocol_generation":{},"release_attestation":{"required":false,"allowed_signer_keys":[]}})");
    EXPECT_TRUE(r.is_unrestricted());

    r.require_signed_gossip = true;
    r.node_version.max = "1.0.0";
    r.protocol_generation.min = 2;
    r.release_attestation = {true, {"ed25519:ab"}};
    out.clear();
    support::json::Writer w2(out);
    r.write_json(w2);
    EXPECT_EQ(
        out,
        R"({"require_signed_gossip":true,"node_version":{"max":"1.0.0"},"protocol_generation":{"min":2},"release_attestation":{"required":true,"allowed_signer_keys":["ed25519:ab"]}})");
    EXPECT_FALSE(r.is_unrestricted());
    auto back = mb::VuviRequirements::from_json(*support::json::parse(out));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);

    std::vector<std::function<void(mb::VuviRequirements&)>> restrictions = {
        [](mb::VuviRequirements& x) { x.require_signed_gossip = true; },
        [](mb::VuviRequirements& x) { x.node_version.min = "1.0.0"; },
        [](mb::VuviRequirements& x) { x.protocol_generation.max = 1; },
        [](mb::VuviRequirements& x) { x.release_attestation.required = true; }};
    for (const auto& one : restrictions) {
        mb::VuviRequirements x;
        one(x);
        EXPECT_FALSE(x.is_unrestricted());
    }
}

TEST(Requirements, ValidateAndEvaluateGiveTheFirstFailingReason) {
    auto signer = owner_of(7);
    mb::ReleaseAttestationStatus verified{mb::ReleaseAttestationStatus::Kind::Verified,
                                          signer_key(signer), "0.70.0"};
    struct Case {
        const char* what;
        mb::VuviRequirements req;
        std::optional<std::string> version;
        std::optional<std::uint32_t> generation;
        mb::ReleaseAttestationStatus release;
        std::optional<RejectReason> validate, evaluate;
    };
    mb::VuviRequirements bounds;
    bounds.node_version = {"0.60.0", "1.0.0"};
    bounds.protocol_generation = {1, 2};
    mb::VuviRequirements attest;
    attest.release_attestation = {true, {signer_key(signer)}};
    mb::VuviRequirements reversed;
    reversed.node_version = {"2.0.0", "1.0.0"};
    mb::VuviRequirements bad_version;
    bad_version.node_version.min = "one";
    mb::VuviRequirements bad_gen;
    bad_gen.protocol_generation = {3, 2};
    mb::VuviRequirements empty_signers;
    empty_signers.release_attestation.required = true;
    mb::VuviRequirements bad_signer;
    bad_signer.release_attestation.allowed_signer_keys = {"ed25519:zz"};
    using K = mb::ReleaseAttestationStatus::Kind;
    std::vector<Case> cases = {
        {"within bounds", bounds, "0.61.0", 1, {}, {}, {}},
        {"no version", bounds, {}, 1, {}, {}, RejectReason::NodeVersionMalformed},
        {"bad version", bounds, "v0.61", 1, {}, {}, RejectReason::NodeVersionMalformed},
        {"too old", bounds, "0.59.9", 1, {}, {}, RejectReason::NodeVersionBelowMinimum},
        {"too new", bounds, "1.0.1", 1, {}, {}, RejectReason::NodeVersionAboveMaximum},
        {"no generation", bounds, "0.61.0", {}, {}, {}, RejectReason::ProtocolGenerationUnknown},
        {"old generation",
         bounds,
         "0.61.0",
         0,
         {},
         {},
         RejectReason::ProtocolGenerationBelowMinimum},
        {"new generation",
         bounds,
         "0.61.0",
         3,
         {},
         {},
         RejectReason::ProtocolGenerationAboveMaximum},
        {"attested", attest, "0.70.0", {}, verified, {}, {}},
        {"not attested", attest, "0.70.0", {}, {}, {}, RejectReason::CertifiedBinaryRequired},
        {"bad attestation",
         attest,
         "0.70.0",
         {},
         {K::Invalid, {}, {}},
         {},
         RejectReason::BuildProofInvalid},
        {"attested version differs",
         attest,
         "0.71.0",
         {},
         verified,
         {},
         RejectReason::NodeVersionAttestationMismatch},
        {"untrusted signer",
         attest,
         "0.70.0",
         {},
         {K::Verified, signer_key(owner_of(8)), "0.70.0"},
         {},
         RejectReason::ReleaseSignerUntrusted},
        {"reversed bounds", reversed, {}, {}, {}, RejectReason::NodeVersionBoundsInvalid, {}},
        {"unreadable bound", bad_version, {}, {}, {}, RejectReason::NodeVersionBoundsInvalid, {}},
        {"reversed generations",
         bad_gen,
         {},
         {},
         {},
         RejectReason::ProtocolGenerationBoundsInvalid,
         {}},
        {"no signers", empty_signers, {}, {}, {}, RejectReason::ReleaseSignerListEmpty, {}},
        {"malformed signer", bad_signer, {}, {}, {}, RejectReason::ReleaseSignerKeyMalformed, {}},
    };
    for (const auto& c : cases) {
        auto v = c.req.validate();
        EXPECT_EQ(v ? std::nullopt : std::optional(v.error()), c.validate) << c.what;
        if (!c.validate) {
            auto e = c.req.evaluate(c.version, c.generation, c.release);
            EXPECT_EQ(e ? std::nullopt : std::optional(e.error()), c.evaluate) << c.what;
        }
    }
}

TEST(GenesisPolicy, CanonicalHashIsTheSha256OfLabelAndCompactJson) {
    auto owner = owner_of(1);
    auto p = policy_of(owner);
    std::string json =
        R"({"version":1,"origin_owner_id":")" + owner.owner_id()
        + R"(","created_at_unix_ms":1700000000000,"requirements":{"require_signed_gossip":true,"node_version":{"min":"0.60.0"},"protocol_generation":{"min":1,"max":3},"release_attestation":{"required":false,"allowed_signer_keys":[]}}})";
    std::string canonical = std::string("tarnet-vuvi-genesis-policy-v1") + '\0' + json;
    EXPECT_EQ(*p.canonical_hash_hex(), support::sha256_hex(canonical));
    EXPECT_EQ(*p.policy_derived_vuvi_id(), *p.canonical_hash_hex());

    auto back = mb::VuviGenesisPolicy::from_json(*support::json::parse(json));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, p);

    p.version = 2;
    EXPECT_EQ(p.canonical_hash_hex().error(), RejectReason::AttestationPolicyMismatch);
    EXPECT_EQ(p.validate().error(), RejectReason::AttestationPolicyMismatch);
    p.origin_owner_id = "  ";
    EXPECT_EQ(p.validate().error(), RejectReason::OriginOwnerMissing);
}

TEST(GenesisPolicy, EvaluateChecksOwnerVersionTokenAndPolicyHashFirst) {
    auto owner = owner_of(1);
    auto p = policy_of(owner);
    std::string hash = *p.canonical_hash_hex();
    mb::VuviRequirementEvaluationInput ok{"0.61.0", " " + hash + " ", {}, 2, 1, 0};
    EXPECT_TRUE(p.evaluate(ok));

    auto with = [&](auto change) {
        auto in = ok;
        change(in);
        auto r = p.evaluate(in);
        return r ? std::nullopt : std::optional(r.error());
    };
    EXPECT_EQ(with([](auto& in) { in.bootstrap_token_status = 2; }),
              RejectReason::BootstrapTokenInvalid);
    EXPECT_EQ(with([](auto& in) { in.bootstrap_token_status = 3; }),
              RejectReason::BootstrapTokenExpired);
    EXPECT_EQ(with([](auto& in) { in.vuvi_policy_hash = "00"; }), RejectReason::VuviPolicyMismatch);
    EXPECT_EQ(with([](auto& in) { in.node_version = "0.1.0"; }),
              RejectReason::NodeVersionBelowMinimum);
    // A token status fails before a bad version is looked at.
    EXPECT_EQ(with([](auto& in) {
                  in.bootstrap_token_status = 3;
                  in.node_version = "0.1.0";
              }),
              RejectReason::BootstrapTokenExpired);

    EXPECT_TRUE(mb::evaluate_direct_peer_admission(std::nullopt, {}));
    auto direct = [&](std::uint8_t status) {
        auto in = ok;
        in.direct_proof_status = status;
        auto r = mb::evaluate_direct_peer_admission(p, in);
        return r ? std::nullopt : std::optional(r.error());
    };
    EXPECT_EQ(direct(1), std::nullopt);
    EXPECT_EQ(direct(3), RejectReason::BuildProofInvalid);
    EXPECT_EQ(direct(0), RejectReason::DirectProofMissing);
    EXPECT_EQ(direct(2), RejectReason::DirectProofMissing);
}

TEST(GenesisPolicy, SignedPolicyVerifiesOnlyUnderItsOriginOwnersKey) {
    auto owner = owner_of(1);
    auto signed_policy = mb::SignedVuviGenesisPolicy::sign(policy_of(owner), owner);
    ASSERT_TRUE(signed_policy);
    EXPECT_TRUE(signed_policy->verify());

    auto json = signed_policy->to_json();
    auto back = mb::SignedVuviGenesisPolicy::from_json(*support::json::parse(json));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, *signed_policy);

    // Another key cannot sign this owner's policy.
    auto other = owner_of(2);
    EXPECT_EQ(mb::SignedVuviGenesisPolicy::sign(policy_of(owner), other).error(),
              RejectReason::AttestationPolicyMismatch);
    auto tampered = *signed_policy;
    tampered.policy.requirements.require_signed_gossip = false;
    EXPECT_EQ(tampered.verify().error(), RejectReason::AttestationPolicyMismatch);
    auto resigned = *signed_policy;
    resigned.signature[0] ^= 1;
    EXPECT_EQ(resigned.verify().error(), RejectReason::AttestationPolicyMismatch);
}

struct TokenFixture {
    keys::OwnerKeypair owner = owner_of(1);
    mb::SignedVuviGenesisPolicy signed_policy =
        *mb::SignedVuviGenesisPolicy::sign(policy_of(owner), owner);
    Bytes addr = Bytes{'{', '}'};
    std::uint64_t now = 1700000100000;
    std::uint64_t expiry = now + 86400000;

    mb::SignedBootstrapToken token() {
        return *mb::SignedBootstrapToken::sign({addr}, signed_policy, expiry, owner, now);
    }
};

TEST(BootstrapToken, SignedTokenVerifiesUntilItExpires) {
    TokenFixture f;
    auto t = f.token();
    EXPECT_EQ(t.version, 1u);
    EXPECT_EQ(t.vuvi_id, *f.signed_policy.policy.canonical_hash_hex());
    EXPECT_EQ(t.policy_hash, t.vuvi_id);
    EXPECT_EQ(t.signature.size(), 64u);
    EXPECT_TRUE(t.verify_at(f.now));
    EXPECT_TRUE(t.verify_at(f.expiry));
    EXPECT_EQ(t.verify_at(f.expiry + 1).error(), RejectReason::BootstrapTokenExpired);

    // Expiry is checked before the signature.
    auto broken = t;
    broken.signature[10] ^= 0xff;
    EXPECT_EQ(broken.verify_at(f.expiry + 1).error(), RejectReason::BootstrapTokenExpired);
    EXPECT_EQ(broken.verify_at(f.now).error(), RejectReason::BootstrapTokenInvalid);

    // Without an expiry a token is checked just before now when it is made.
    auto open =
        mb::SignedBootstrapToken::sign({f.addr}, f.signed_policy, std::nullopt, f.owner, f.now);
    ASSERT_TRUE(open);
    EXPECT_TRUE(open->verify_at(UINT64_MAX));
}

TEST(BootstrapToken, TamperedOrForeignTokensAreRefused) {
    TokenFixture f;
    auto t = f.token();
    struct Case {
        const char* what;
        std::function<void(mb::SignedBootstrapToken&)> change;
        RejectReason reason;
    };
    auto other = owner_of(9);
    std::vector<Case> cases = {
        {"address changed", [](auto& x) { x.serialized_addrs[0].push_back(' '); },
         RejectReason::BootstrapTokenInvalid},
        {"no address", [](auto& x) { x.serialized_addrs.clear(); },
         RejectReason::BootstrapTokenInvalid},
        {"later expiry", [](auto& x) { *x.expires_at_unix_ms += 1; },
         RejectReason::BootstrapTokenInvalid},
        {"short signature", [](auto& x) { x.signature.pop_back(); },
         RejectReason::BootstrapTokenInvalid},
        {"other algorithm", [](auto& x) { x.signature_algorithm = "rsa"; },
         RejectReason::BootstrapTokenInvalid},
        {"version 2", [](auto& x) { x.version = 2; }, RejectReason::BootstrapTokenInvalid},
        {"policy changed",
         [](auto& x) { x.genesis_policy.requirements.require_signed_gossip = false; },
         RejectReason::VuviPolicyMismatch},
        {"wrong vuvi", [](auto& x) { x.vuvi_id = std::string(64, 'a'); },
         RejectReason::VuviPolicyMismatch},
        {"wrong policy hash", [](auto& x) { x.policy_hash = std::string(64, 'b'); },
         RejectReason::VuviPolicyMismatch},
        {"signed by another key",
         [&](auto& x) {
             x.origin_sign_public_key.assign(other.verifying_key().begin(),
                                             other.verifying_key().end());
             auto sig = other.sign_bytes(x.canonical_bytes());
             x.signature.assign(sig.begin(), sig.end());
         },
         RejectReason::BootstrapTokenInvalid},
    };
    for (const auto& c : cases) {
        auto x = t;
        c.change(x);
        auto r = x.verify_at(f.now);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.reason) << c.what;
    }
    // The owner's key must be the policy's: another key pair cannot issue tokens for it.
    EXPECT_EQ(
        mb::SignedBootstrapToken::sign({f.addr}, f.signed_policy, f.expiry, other, f.now).error(),
        RejectReason::BootstrapTokenInvalid);
    // The self-check runs just before the expiry, so a token may be signed for a past expiry
    // (for records kept as they were); verifying it now refuses it.
    auto old = mb::SignedBootstrapToken::sign({f.addr}, f.signed_policy, 5, f.owner, f.now);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->verify_at(f.now).error(), RejectReason::BootstrapTokenExpired);
}

TEST(BootstrapToken, JsonFormHasByteArraysAndKeysInOrder) {
    TokenFixture f;
    auto t = f.token();
    std::string json = t.to_json();
    std::vector<std::string> keys_in_order = {"\"version\":1,",
                                              "\"serialized_addrs\":[[123,125]]",
                                              "\"vuvi_id\":",
                                              "\"policy_hash\":",
                                              "\"genesis_policy\":{",
                                              "\"expires_at_unix_ms\":",
                                              "\"origin_sign_public_key\":[",
                                              "\"signature_algorithm\":\"ed25519\"",
                                              "\"signature\":["};
    std::size_t at = 0;
    for (const auto& k : keys_in_order) {
        auto pos = json.find(k, at);
        ASSERT_NE(pos, std::string::npos) << k << " in " << json;
        at = pos;
    }
    auto back = mb::SignedBootstrapToken::from_json(*support::json::parse(json));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, t);
    EXPECT_TRUE(back->verify_at(f.now));

    auto open =
        *mb::SignedBootstrapToken::sign({f.addr}, f.signed_policy, std::nullopt, f.owner, f.now);
    EXPECT_NE(open.to_json().find("\"expires_at_unix_ms\":null"), std::string::npos);
    EXPECT_FALSE(mb::SignedBootstrapToken::from_json(*support::json::parse(R"({"version":1})")));
}

TEST(DirectAdmissionProof, VerifiesForItsLiveSenderWhileFresh) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(4);
    auto id = tarnet_protocol::ed25519_public_key(seed);
    std::uint64_t now = 1700000000000;
    auto proof = mb::DirectNodeAdmissionProof::sign(seed, "vuvi", "hash", "att", now);
    ASSERT_TRUE(proof);
    EXPECT_TRUE(mb::verify_for_live_sender(*proof, id, now + 30000));
    EXPECT_TRUE(mb::verify_for_live_sender(*proof, id, now - 30000));

    auto check = [&](const mb::DirectNodeAdmissionProof& p, std::span<const std::uint8_t> sender,
                     std::uint64_t at) {
        auto r = mb::verify_for_live_sender(p, sender, at);
        return r ? std::nullopt : std::optional(r.error());
    };
    EXPECT_EQ(check(*proof, id, now + 30001), RejectReason::DirectProofStale);
    EXPECT_EQ(check(*proof, id, now - 30001), RejectReason::DirectProofStale);
    std::array<std::uint8_t, 32> other{};
    EXPECT_EQ(check(*proof, other, now), RejectReason::DirectProofSenderIdMismatch);
    EXPECT_EQ(check(*proof, std::span(id).first(31), now),
              RejectReason::DirectProofSenderIdMismatch);
    auto tampered = *proof;
    tampered.attestation_hash = "other";
    EXPECT_EQ(check(tampered, id, now), RejectReason::BuildProofInvalid);
    auto blank = *proof;
    blank.vuvi_id = " ";
    EXPECT_EQ(check(blank, id, now), RejectReason::BuildProofInvalid);
    EXPECT_EQ(blank.canonical_bytes().error(), RejectReason::BuildProofInvalid);

    auto back = mb::DirectNodeAdmissionProof::from_json(*support::json::parse(proof->to_json()));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, *proof);
}

TEST(ReleaseAttestation, SignedAttestationVerifiesAndFeedsTheRequirements) {
    auto signer = owner_of(7);
    mb::ReleaseBuildAttestation a;
    a.node_version = "0.70.0";
    a.build_id = "b1";
    a.commit = "abc";
    a.target_triple = "x86_64-unknown-linux-gnu";
    a.artifact_digest = std::string(64, 'd');
    a.issued_at_unix_ms = 1000;
    a.expires_at_unix_ms = 5000;
    a = mb::ReleaseBuildAttestation::sign(a, signer);
    EXPECT_TRUE(a.verify(2000));
    EXPECT_EQ(a.verify(5001).error(), RejectReason::BuildProofInvalid);
    auto status = mb::peer_release_attestation_status(a, 2000);
    EXPECT_EQ(status.kind, mb::ReleaseAttestationStatus::Kind::Verified);
    EXPECT_EQ(status.text(), "valid");

    auto forged = a;
    forged.node_version = "0.99.0";
    EXPECT_EQ(mb::peer_release_attestation_status(forged, 2000).kind,
              mb::ReleaseAttestationStatus::Kind::Invalid);
    EXPECT_EQ(mb::peer_release_attestation_status(std::nullopt, 2000).text(), "missing");
    EXPECT_NE(*a.canonical_hash_hex(), *forged.canonical_hash_hex());

    auto back = mb::ReleaseBuildAttestation::from_json(*support::json::parse(a.to_json()));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, a);
}

TEST(ReleaseAttestation, SummaryWritesEveryKeyInOrder) {
    std::string out;
    support::json::Writer w(out);
    mb::ReleaseAttestationSummary::of(std::nullopt, 0).write_json(w);
    EXPECT_EQ(
        out,
        R"({"status":"missing","signer_key_id":null,"node_version":null,"build_id":null,"commit":null,"target_triple":null,"artifact_digest":null,"issued_at_unix_ms":null,"expires_at_unix_ms":null,"supported_protocol_generation_min":null,"supported_protocol_generation_max":null,"error":null,"verified":false})");

    auto signer = owner_of(7);
    mb::ReleaseBuildAttestation a;
    a.node_version = "0.70.0";
    a.issued_at_unix_ms = 1;
    a = mb::ReleaseBuildAttestation::sign(a, signer);
    auto ok = mb::ReleaseAttestationSummary::of(a, 2);
    EXPECT_EQ(ok.status, "valid");
    EXPECT_TRUE(ok.verified);
    EXPECT_EQ(ok.signer_key_id, signer_key(signer));
    a.build_id = "changed";
    auto bad = mb::ReleaseAttestationSummary::of(a, 2);
    EXPECT_EQ(bad.status, "invalid");
    EXPECT_EQ(bad.error, "build_proof_invalid");
    EXPECT_FALSE(bad.verified);

    mb::VuviRequirementPolicySummary policy{"h", {}};
    out.clear();
    support::json::Writer w2(out);
    policy.write_json(w2);
    EXPECT_EQ(out.rfind(R"({"policy_hash":"h","requirements":{)", 0), 0u);
}

TEST(RequirementState, InstallReplacesTheSameVuviAndRefusesAnother) {
    auto owner = owner_of(1);
    auto policy = policy_of(owner);
    mb::RequirementAwareVuviState a{std::nullopt, "vuvi-a", "hash-a", policy, std::nullopt};
    std::optional<mb::RequirementAwareVuviState> current;
    EXPECT_EQ(mb::install_requirement_vuvi_state_transition(current, a), true);
    EXPECT_EQ(mb::install_requirement_vuvi_state_transition(current, a), false);
    auto b = a;
    b.vuvi_id = "vuvi-b";
    auto conflict = mb::install_requirement_vuvi_state_transition(current, b);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error(),
              "vuvi ID conflict: local vuvi is 'vuvi-a' but bootstrap token requires 'vuvi-b'");
    EXPECT_EQ(current->vuvi_id, "vuvi-a");

    auto signed_policy = *mb::SignedVuviGenesisPolicy::sign(policy, owner);
    EXPECT_TRUE(
        mb::enrich_requirement_vuvi_state(current, "vuvi-a", "hash-a", policy, signed_policy));
    EXPECT_EQ(current->signed_genesis_policy, signed_policy);
    EXPECT_EQ(mb::enrich_requirement_vuvi_state(current, "vuvi-b", "hash-a", policy, signed_policy)
                  .error(),
              RejectReason::VuviPolicyMismatch);
}

TEST(AdoptedMembership, PersistsLoadsAndMatchesTokens) {
    TokenFixture f;
    const support::testing::TempDir tmp("zz-adopted");
    // A folder that does not exist yet: persisting makes it.
    auto dir = tmp / "state";
    auto path = dir / "vuvi-adopted-membership.json";

    EXPECT_EQ(*mb::load_adopted_vuvi_membership(path), std::nullopt);

    std::string hash = *f.signed_policy.policy.canonical_hash_hex();
    mb::RequirementAwareVuviState state{std::nullopt, hash, hash, f.signed_policy.policy,
                                        std::nullopt};
    auto addr = [](char c) {
        return *support::json::parse(std::string(R"({"id":")") + std::string(64, c)
                                     + R"(","addrs":[]})");
    };
    // No signed policy: nothing written.
    ASSERT_TRUE(mb::persist_adopted_vuvi_membership(path, state, {addr('a')}));
    EXPECT_FALSE(std::filesystem::exists(path));

    state.signed_genesis_policy = f.signed_policy;
    ASSERT_TRUE(
        mb::persist_adopted_vuvi_membership(path, state, {addr('a'), addr('b'), addr('a')}));
    auto loaded = mb::load_adopted_vuvi_membership(path);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(*loaded);
    EXPECT_EQ((*loaded)->peer_addrs.size(), 2u);  // one per endpoint id
    EXPECT_TRUE((*loaded)->matches_token(f.token()));
    auto foreign = f.token();
    foreign.policy_hash = "x";
    EXPECT_FALSE((*loaded)->matches_token(foreign));

    { std::ofstream(path) << "{not json"; }
    auto bad = mb::load_adopted_vuvi_membership(path);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().rfind("parse " + path.string() + ": ", 0), 0u) << bad.error();

    // A file whose policy was edited no longer verifies.
    auto m = **loaded;
    m.signed_policy.policy.created_at_unix_ms += 1;
    { std::ofstream(path) << m.to_json(); }
    auto edited = mb::load_adopted_vuvi_membership(path);
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error(),
              "adopted membership policy does not verify: AttestationPolicyMismatch");
}

}  // namespace
