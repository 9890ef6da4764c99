#pragma once
// An owner's time-limited delegation of signing rights to a plugin's own Ed25519 key.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "tarnet_identity/error.hpp"
#include "tarnet_identity/keys.hpp"

namespace tarnet_identity::plugin_delegation {

// 38 ASCII bytes that start the signed bytes of every delegation.
inline constexpr std::string_view kDelegationLabel = "vuvi.plugin-signing-delegation.claim.1";
static_assert(kDelegationLabel.size() == 38);

inline constexpr std::uint64_t kMaxDelegationWindowMs = 86'400'000;

enum class PluginSigningScope { OpenAiExchangeEvidenceSignV1 };
inline constexpr std::string_view kScopeWire = "vuvi.openai.exchange.evidence.sign.v1";
std::string_view to_wire(PluginSigningScope s);
support::json::Result<PluginSigningScope> read_scope(const support::json::Value& v);

struct PluginSigningBinding {
    std::string plugin_id;
    std::string artifact_sha256;
    std::string signing_public_key;
    PluginSigningScope scope = PluginSigningScope::OpenAiExchangeEvidenceSignV1;
    friend bool operator==(const PluginSigningBinding&, const PluginSigningBinding&) = default;
};

struct PluginSigningDelegationClaim {
    std::uint32_t version = 1;
    std::string delegation_id;
    std::string owner_id;
    std::string owner_sign_public_key;
    std::string node_endpoint_id;
    std::string node_certificate_id;
    PluginSigningBinding plugin;
    std::uint64_t issued_at_unix_ms = 0;
    std::uint64_t expires_at_unix_ms = 0;
    friend bool operator==(const PluginSigningDelegationClaim&,
                           const PluginSigningDelegationClaim&) = default;
};

struct PluginSigningDelegation {
    PluginSigningDelegationClaim claim;
    std::string signature;  // 128 lower-case hex digits
    friend bool operator==(const PluginSigningDelegation&,
                           const PluginSigningDelegation&) = default;
};

enum class IdentityEvidenceStatus { Missing, Unverified, Verified, Expired, Revoked, Invalid };
std::string_view to_wire(IdentityEvidenceStatus s);

std::expected<PluginSigningDelegation, CryptoError> sign_plugin_delegation(
    const keys::OwnerKeypair& owner, PluginSigningDelegationClaim claim);
std::expected<std::vector<std::uint8_t>, CryptoError> canonical_delegation_bytes(
    const PluginSigningDelegationClaim& claim);
bool is_valid_plugin_signing_key(std::string_view text);
bool valid_claim(const PluginSigningDelegationClaim& claim);
// The 32 bytes named by exactly 64 lower-case hex digits.
std::optional<keys::Bytes32> valid_hex(std::string_view text);

// Compact JSON forms.
void write_json(support::json::Writer& w, const PluginSigningBinding& b);
void write_json(support::json::Writer& w, const PluginSigningDelegationClaim& c);
std::string to_json(const PluginSigningDelegation& d);
std::string to_json(const PluginSigningDelegationClaim& c);

}  // namespace tarnet_identity::plugin_delegation
