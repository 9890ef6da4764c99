// Admission requirements of a vuvi, its signed genesis policy, signed bootstrap tokens,
// direct admission proofs and release build attestations.
//
// Canonical bytes. Whatever is hashed or signed is a fixed ASCII domain label followed by a
// zero byte, then the record's compact JSON with its keys in their fixed order (signature
// left out); the direct admission proof uses a binary layout instead (see
// `DirectNodeAdmissionProof::canonical_bytes`). The policy hash and the policy-derived vuvi id
// are both the lower-case hexadecimal SHA-256 of the genesis policy's canonical bytes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/encoding.hpp"
#include "support/json.hpp"
#include "tarnet_identity/keys.hpp"

namespace tarnet_membership {

using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes64 = std::array<std::uint8_t, 64>;

inline constexpr std::string_view kGenesisPolicyLabel = "tarnet-vuvi-genesis-policy-v1";
inline constexpr std::string_view kBootstrapTokenLabel = "tarnet-vuvi-bootstrap-token-v1";
inline constexpr std::string_view kDirectProofLabel = "tarnet-direct-admission-proof-v1";
inline constexpr std::string_view kReleaseAttestationLabel = "tarnet-release-attestation-v1";
inline constexpr std::string_view kSignatureAlgorithm = "ed25519";

// ---- rejection reasons -------------------------------------------------------------------

enum class VuviRequirementRejectReason {
    OriginOwnerMissing,
    NodeVersionBoundsInvalid,
    NodeVersionMalformed,
    NodeVersionBelowMinimum,
    NodeVersionAboveMaximum,
    NodeVersionAttestationMismatch,
    ProtocolGenerationBoundsInvalid,
    ProtocolGenerationBelowMinimum,
    ProtocolGenerationAboveMaximum,
    ProtocolGenerationUnknown,
    CertifiedBinaryRequired,
    BuildProofMissing,
    BuildProofInvalid,
    ReleaseSignerUntrusted,
    AttestationPolicyMismatch,
    VuviPolicyMismatch,
    BootstrapTokenInvalid,
    BootstrapTokenExpired,
    DirectProofMissing,
    DirectProofStale,
    DirectProofSenderIdMismatch,
    TopologyDisclosureDenied,
    ReleaseSignerListEmpty,
    ReleaseSignerKeyMalformed,
};
using RejectReason = VuviRequirementRejectReason;

// "bootstrap_token_invalid"; also the text form.
std::string_view code(RejectReason reason);
// "BootstrapTokenInvalid"
std::string_view debug_name(RejectReason reason);
// The sentence shown to people, e.g. "the bootstrap token is invalid for this vuvi."
std::string_view message(RejectReason reason);
std::optional<RejectReason> reject_reason_from_code(std::string_view code);

enum class VuviRequirementRejectionSource { Join, Gossip, TopologyDisclosure };
std::string_view code(VuviRequirementRejectionSource source);  // "join", "gossip", ...

using Check = std::expected<void, RejectReason>;
template <class T>
using Checked = std::expected<T, RejectReason>;

// ---- requirements --------------------------------------------------------------------------

struct NodeVersionBounds {
    std::optional<std::string> min;
    std::optional<std::string> max;
    bool operator==(const NodeVersionBounds&) const = default;
};

struct ProtocolGenerationBounds {
    std::optional<std::uint32_t> min;
    std::optional<std::uint32_t> max;
    bool operator==(const ProtocolGenerationBounds&) const = default;
};

struct ReleaseAttestationRequirement {
    bool required = false;
    std::vector<std::string> allowed_signer_keys;  // "ed25519:" and 64 hexadecimal digits

    // Every key of the form "ed25519:<32-byte hex>" naming a valid Ed25519 point.
    Check validate_signer_key_shapes() const;
    bool operator==(const ReleaseAttestationRequirement&) const = default;
};

// "ed25519:" followed by 64 hexadecimal digits (either case) of a valid Ed25519 point.
std::optional<Bytes32> parse_release_signer_key(std::string_view text);

struct ReleaseBuildAttestation;

// What a peer's release attestation came to.
struct ReleaseAttestationStatus {
    enum class Kind { Missing, Invalid, Verified };
    Kind kind = Kind::Missing;
    std::optional<std::string> signer_key_id;  // verified only
    std::optional<std::string> node_version;   // verified only
    std::string text() const;                  // "missing", "invalid" or "valid"
};

struct VuviRequirements {
    bool require_signed_gossip = false;
    NodeVersionBounds node_version;
    ProtocolGenerationBounds protocol_generation;
    ReleaseAttestationRequirement release_attestation;

    // Neither signed gossip nor a release attestation required, no bounds set.
    bool is_unrestricted() const;
    // Bounds parse and are in order, release-attestation settings usable.
    Check validate() const;
    // Node version, protocol generation and release attestation of a peer, in that order.
    Check evaluate(const std::optional<std::string>& node_version,
                   const std::optional<std::uint32_t>& protocol_generation,
                   const ReleaseAttestationStatus& release) const;

    void write_json(support::json::Writer& w) const;
    static std::expected<VuviRequirements, std::string> from_json(const support::json::Value& v);
    bool operator==(const VuviRequirements&) const = default;
};

// ---- genesis policy ------------------------------------------------------------------------

struct VuviRequirementEvaluationInput {
    std::optional<std::string> node_version;
    std::optional<std::string> vuvi_policy_hash;
    ReleaseAttestationStatus release_attestation;
    std::optional<std::uint32_t> protocol_generation;
    std::uint8_t direct_proof_status = 0;     // 0 not evaluated, 1 valid, 2 missing, 3 invalid
    std::uint8_t bootstrap_token_status = 0;  // 0 none, 1 valid, 2 invalid, 3 expired
};

struct VuviGenesisPolicy {
    std::uint32_t version = 1;
    std::string origin_owner_id;
    std::uint64_t created_at_unix_ms = 0;
    VuviRequirements requirements;

    // Blank owner id, a version other than 1, then the requirements' own reason.
    Check validate() const;
    // Label and compact JSON; only version 1 has a canonical form.
    Checked<support::Bytes> canonical_bytes() const;
    Checked<std::string> canonical_hash_hex() const;
    Checked<std::string> policy_derived_vuvi_id() const;
    Check evaluate(const VuviRequirementEvaluationInput& input) const;

    void write_json(support::json::Writer& w) const;
    static std::expected<VuviGenesisPolicy, std::string> from_json(const support::json::Value& v);
    bool operator==(const VuviGenesisPolicy&) const = default;
};

struct SignedVuviGenesisPolicy {
    std::uint32_t version = 1;
    VuviGenesisPolicy policy;
    Bytes32 origin_sign_public_key{};
    std::string signature_algorithm{kSignatureAlgorithm};
    Bytes64 signature{};

    // Signs the policy's canonical bytes with the origin owner's key and checks the result.
    static Checked<SignedVuviGenesisPolicy> sign(const VuviGenesisPolicy& policy,
                                                 const tarnet_identity::keys::OwnerKeypair& owner);
    // Policy valid, owner id that of the key, strict Ed25519 signature. A policy signed by
    // another key than its origin owner's, or one whose signature fails, gives
    // AttestationPolicyMismatch.
    Check verify() const;

    void write_json(support::json::Writer& w) const;
    std::string to_json() const;
    static std::expected<SignedVuviGenesisPolicy, std::string> from_json(
        const support::json::Value& v);
    bool operator==(const SignedVuviGenesisPolicy&) const = default;
};

// No policy: admitted. Direct-proof status 1: the policy decides; 3: BuildProofInvalid;
// 0 or 2: DirectProofMissing.
Check evaluate_direct_peer_admission(const std::optional<VuviGenesisPolicy>& policy,
                                     const VuviRequirementEvaluationInput& input);

// ---- bootstrap tokens ----------------------------------------------------------------------

struct SignedBootstrapToken {
    std::uint32_t version = 1;
    std::vector<support::Bytes> serialized_addrs;  // each the JSON text of an endpoint address
    std::string vuvi_id;
    std::string policy_hash;
    VuviGenesisPolicy genesis_policy;
    std::optional<std::uint64_t> expires_at_unix_ms;
    support::Bytes origin_sign_public_key;
    std::string signature_algorithm{kSignatureAlgorithm};
    support::Bytes signature;

    // Verifies the signed policy, requires its key to be the owner's, fills the token, signs
    // its canonical bytes and verifies the result just before its expiry (or just before now).
    static Checked<SignedBootstrapToken> sign(std::vector<support::Bytes> serialized_addrs,
                                              const SignedVuviGenesisPolicy& signed_policy,
                                              std::optional<std::uint64_t> expires_at_unix_ms,
                                              const tarnet_identity::keys::OwnerKeypair& owner,
                                              std::uint64_t now_unix_ms);
    // Shape, policy hash, vuvi id, expiry, signature, in that order: an expired token is
    // refused before its signature is looked at.
    Check verify_at(std::uint64_t now_unix_ms) const;
    // Label and compact JSON without "signature".
    support::Bytes canonical_bytes() const;

    void write_json(support::json::Writer& w) const;
    std::string to_json() const;
    // Reads a token without verifying it.
    static std::expected<SignedBootstrapToken, std::string> from_json(
        const support::json::Value& v);
    bool operator==(const SignedBootstrapToken&) const = default;
};

// ---- direct admission proofs ---------------------------------------------------------------

struct DirectNodeAdmissionProof {
    std::uint32_t version = 1;
    support::Bytes node_id;
    std::string vuvi_id;
    std::string vuvi_policy_hash;
    std::string attestation_hash;
    std::uint64_t issued_at_unix_ms = 0;
    std::string signature_algorithm{kSignatureAlgorithm};
    support::Bytes signature;

    Check validate_shape() const;
    // Label, then version (4 bytes), node id (32), vuvi id, policy hash and attestation hash
    // (each a 4-byte length and UTF-8) and the issue time (8 bytes), big-endian throughout.
    Checked<support::Bytes> canonical_bytes() const;
    // Signs with the node's own key (its endpoint key).
    static Checked<DirectNodeAdmissionProof> sign(std::span<const std::uint8_t, 32> node_seed,
                                                  std::string vuvi_id, std::string policy_hash,
                                                  std::string attestation_hash,
                                                  std::uint64_t now_unix_ms);

    void write_json(support::json::Writer& w) const;
    std::string to_json() const;
    static std::expected<DirectNodeAdmissionProof, std::string> from_json(
        const support::json::Value& v);
    bool operator==(const DirectNodeAdmissionProof&) const = default;
};

// Shape; sender and node id; freshness (30 s either way); key; canonical bytes; signature.
Check verify_for_live_sender(const DirectNodeAdmissionProof& proof,
                             std::span<const std::uint8_t> sender_id, std::uint64_t now_unix_ms);

// ---- release build attestations ------------------------------------------------------------

struct ReleaseBuildAttestation {
    std::uint32_t version = 1;
    std::string signer_key_id;  // "ed25519:<hex>"
    std::string node_version;
    std::string build_id;
    std::string commit;
    std::string target_triple;
    std::string artifact_digest;
    std::uint64_t issued_at_unix_ms = 0;
    std::optional<std::uint64_t> expires_at_unix_ms;
    std::optional<std::uint32_t> supported_protocol_generation_min;
    std::optional<std::uint32_t> supported_protocol_generation_max;
    support::Bytes signature;

    Checked<support::Bytes> canonical_bytes() const;
    Checked<std::string> canonical_hash_hex() const;
    // Signer key readable, signature valid, not expired at `now`.
    Check verify(std::uint64_t now_unix_ms) const;
    static ReleaseBuildAttestation sign(ReleaseBuildAttestation unsigned_attestation,
                                        const tarnet_identity::keys::OwnerKeypair& signer);

    void write_json(support::json::Writer& w) const;
    std::string to_json() const;
    static std::expected<ReleaseBuildAttestation, std::string> from_json(
        const support::json::Value& v);
    bool operator==(const ReleaseBuildAttestation&) const = default;
};

ReleaseAttestationStatus peer_release_attestation_status(
    const std::optional<ReleaseBuildAttestation>& attestation, std::uint64_t now_unix_ms);

// What status documents and peer records show of a node's release attestation.
struct ReleaseAttestationSummary {
    std::string status = "missing";  // "valid", "missing" or "invalid"
    std::optional<std::string> signer_key_id;
    std::optional<std::string> node_version;
    std::optional<std::string> build_id;
    std::optional<std::string> commit;
    std::optional<std::string> target_triple;
    std::optional<std::string> artifact_digest;
    std::optional<std::uint64_t> issued_at_unix_ms;
    std::optional<std::uint64_t> expires_at_unix_ms;
    std::optional<std::uint32_t> supported_protocol_generation_min;
    std::optional<std::uint32_t> supported_protocol_generation_max;
    std::optional<std::string> error;  // the rejection code of an invalid attestation
    bool verified = false;

    static ReleaseAttestationSummary of(const std::optional<ReleaseBuildAttestation>& attestation,
                                        std::uint64_t now_unix_ms);
    // Every key in its fixed order, null where there is nothing.
    void write_json(support::json::Writer& w) const;
    bool operator==(const ReleaseAttestationSummary&) const = default;
};

// The vuvi's admission policy as the status document shows it.
struct VuviRequirementPolicySummary {
    std::string policy_hash;
    VuviRequirements requirements;
    void write_json(support::json::Writer& w) const;
};

// ---- requirement-aware state ---------------------------------------------------------------

struct RequirementAwareVuviState {
    std::optional<SignedBootstrapToken> bootstrap_token;
    std::string vuvi_id;
    std::string policy_hash;
    VuviGenesisPolicy genesis_policy;
    std::optional<SignedVuviGenesisPolicy> signed_genesis_policy;
    bool operator==(const RequirementAwareVuviState&) const = default;
};

// Installs `next` when there is no state (true: newly installed) or replaces one of the same
// vuvi id, policy hash and policy (false); any other state stays and the error is
// "vuvi ID conflict: local vuvi is '<current>' but bootstrap token requires '<next>'".
std::expected<bool, std::string> install_requirement_vuvi_state_transition(
    std::optional<RequirementAwareVuviState>& current, RequirementAwareVuviState next);

// Gives the held state of that vuvi the signed policy; VuviPolicyMismatch when there is none.
Check enrich_requirement_vuvi_state(std::optional<RequirementAwareVuviState>& current,
                                    std::string_view vuvi_id, std::string_view policy_hash,
                                    const VuviGenesisPolicy& policy,
                                    const SignedVuviGenesisPolicy& signed_policy);

// ---- adopted membership --------------------------------------------------------------------

struct AdoptedVuviMembership {
    std::string vuvi_id;
    std::string policy_hash;
    SignedVuviGenesisPolicy signed_policy;
    std::vector<support::json::Value> peer_addrs;  // endpoint addresses in their JSON form

    bool matches_token(const SignedBootstrapToken& token) const;
    // The signed policy verifies and names this vuvi id and policy hash.
    std::expected<void, std::string> verify() const;
    std::string to_json() const;
    bool operator==(const AdoptedVuviMembership& o) const;
};

// None when the file does not exist; "read <path>: ...", "parse <path>: ..." or the failed
// check otherwise.
std::expected<std::optional<AdoptedVuviMembership>, std::string> load_adopted_vuvi_membership(
    const std::filesystem::path& path);
// Writes nothing when the state has no signed policy; keeps one address per endpoint id.
std::expected<void, std::string> persist_adopted_vuvi_membership(
    const std::filesystem::path& path, const RequirementAwareVuviState& state,
    const std::vector<support::json::Value>& peer_addrs);

}  // namespace tarnet_membership
