#pragma once
// Owner-signed node ownership certificates, the trust store they are checked against and the
// vuvi state directory that holds both.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "tarnet_identity/error.hpp"
#include "tarnet_identity/keys.hpp"

namespace tarnet_identity::ownership {

// ---- trust store -------------------------------------------------------------------------

enum class TrustPolicy { Off, PreferOwned, RequireOwned, Allowlist };
std::string_view to_wire(TrustPolicy p);     // "off", "prefer-owned", ...
std::string_view debug_name(TrustPolicy p);  // "Off", "PreferOwned", ...

struct TrustedOwner {
    std::string owner_id;
    std::optional<std::string> label;
    friend bool operator==(const TrustedOwner&, const TrustedOwner&) = default;
};
struct RevokedOwner {
    std::string owner_id;
    std::optional<std::string> reason;
    friend bool operator==(const RevokedOwner&, const RevokedOwner&) = default;
};
struct RevokedNodeCert {
    std::string cert_id;
    std::optional<std::string> reason;
    friend bool operator==(const RevokedNodeCert&, const RevokedNodeCert&) = default;
};
struct RevokedNodeId {
    std::string node_endpoint_id;
    std::optional<std::string> reason;
    friend bool operator==(const RevokedNodeId&, const RevokedNodeId&) = default;
};

struct TrustStore {
    std::uint32_t version = 1;
    TrustPolicy policy = TrustPolicy::Off;
    std::vector<TrustedOwner> trusted_owners;
    std::vector<RevokedOwner> revoked_owners;
    std::vector<RevokedNodeCert> revoked_node_certs;
    std::vector<RevokedNodeId> revoked_node_ids;

    // Adds a trusted owner (list re-sorted by id) or relabels an existing one when a label is
    // given.
    void add_trusted_owner(const std::string& owner_id, const std::optional<std::string>& label);
    TrustStore merged_with_trusted_owners(const std::vector<std::string>& owner_ids) &&;

    friend bool operator==(const TrustStore&, const TrustStore&) = default;
};

// ~/.tarnet
std::expected<std::filesystem::path, CryptoError> vuvi_dir();
std::expected<std::filesystem::path, CryptoError> default_trust_store_path();
// The default store when no file exists at `path`.
std::expected<TrustStore, CryptoError> load_trust_store(const std::filesystem::path& path);
// Reads the text of a trust store file (errors carry line and column).
support::json::Result<TrustStore> parse_trust_store(std::string_view text);

// ---- certificates --------------------------------------------------------------------------

// 27 ASCII bytes that start the signed bytes of every ownership claim.
inline constexpr std::string_view kOwnershipClaimLabel = "vuvi.node-ownership.claim.1";
static_assert(kOwnershipClaimLabel.size() == 27);

struct NodeOwnershipClaim {
    std::uint32_t version = 1;
    std::string cert_id;
    std::string owner_id;
    std::string owner_sign_public_key;
    std::string node_endpoint_id;
    std::uint64_t issued_at_unix_ms = 0;
    std::uint64_t expires_at_unix_ms = 0;
    std::optional<std::string> node_label;
    std::optional<std::string> hostname_hint;
    friend bool operator==(const NodeOwnershipClaim&, const NodeOwnershipClaim&) = default;
};

struct SignedNodeOwnership {
    NodeOwnershipClaim claim;
    std::string signature;  // 128 lower-case hex digits
    friend bool operator==(const SignedNodeOwnership&, const SignedNodeOwnership&) = default;
};

enum class OwnershipStatus {
    Verified,
    Unsigned,
    Expired,
    InvalidSignature,
    MismatchedNodeId,
    RevokedOwner,
    RevokedCert,
    RevokedNodeId,
    UnsupportedProtocol,
    UntrustedOwner,
};
std::string_view to_wire(OwnershipStatus s);     // "verified", "invalid_signature", ...
std::string_view debug_name(OwnershipStatus s);  // "Verified", "InvalidSignature", ...

struct OwnershipSummary {
    std::optional<std::string> owner_id;
    std::optional<std::string> cert_id;
    OwnershipStatus status = OwnershipStatus::Unsigned;
    std::optional<std::uint64_t> expires_at_unix_ms;
    std::optional<std::string> node_label;
    std::optional<std::string> hostname_hint;
    bool verified = false;

    // Object with sorted keys; absent fields left out.
    support::json::Value to_json() const;
    friend bool operator==(const OwnershipSummary&, const OwnershipSummary&) = default;
};

std::expected<SignedNodeOwnership, CryptoError> sign_node_ownership(
    const keys::OwnerKeypair& owner, const keys::Bytes32& node_endpoint_id,
    std::uint64_t expires_at_unix_ms, const std::optional<std::string>& node_label,
    const std::optional<std::string>& hostname_hint);

std::expected<std::vector<std::uint8_t>, CryptoError> canonical_claim_bytes(
    const NodeOwnershipClaim& claim);

// Never fails: every defect becomes a status. `now_unix_ms` is the caller's clock.
OwnershipSummary verify_node_ownership(const std::optional<SignedNodeOwnership>& cert,
                                       const keys::Bytes32& expected_endpoint_id,
                                       const TrustStore& trust, TrustPolicy policy,
                                       std::uint64_t now_unix_ms);

std::expected<void, CryptoError> save_node_ownership(const std::filesystem::path& path,
                                                     const SignedNodeOwnership& cert);
std::expected<std::filesystem::path, CryptoError> default_node_ownership_path();

std::expected<keys::Bytes32, CryptoError> decode_hex_32(std::string_view field,
                                                        std::string_view text);

// JSON forms: pretty for the file, compact inside other messages.
std::string to_json_pretty(const SignedNodeOwnership& cert);
std::string to_json_compact(const SignedNodeOwnership& cert);
void write_json(support::json::Writer& w, const SignedNodeOwnership& cert);

}  // namespace tarnet_identity::ownership
