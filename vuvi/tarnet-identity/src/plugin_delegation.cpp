#include "tarnet_identity/plugin_delegation.hpp"

#include "hex.hpp"
#include "sodium_init.hpp"
#include "support/propagate.hpp"

namespace tarnet_identity::plugin_delegation {

namespace json = support::json;

std::string_view to_wire(PluginSigningScope) {
    return kScopeWire;
}

json::Result<PluginSigningScope> read_scope(const json::Value& v) {
    auto s = v.get_string();
    if (!s) return std::unexpected(json::Error::invalid_type(v, "enum PluginSigningScope"));
    if (*s == kScopeWire) return PluginSigningScope::OpenAiExchangeEvidenceSignV1;
    return std::unexpected(json::Error::unknown_variant(*s, {kScopeWire}));
}

std::string_view to_wire(IdentityEvidenceStatus s) {
    static constexpr std::string_view kNames[] = {"missing", "unverified", "verified",
                                                  "expired", "revoked",    "invalid"};
    return kNames[static_cast<int>(s)];
}

std::optional<keys::Bytes32> valid_hex(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    keys::Bytes32 out{};
    auto val = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < 32; ++i) {
        int hi = val(text[2 * i]);
        int lo = val(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

bool is_valid_plugin_signing_key(std::string_view text) {
    auto bytes = valid_hex(text);
    if (!bytes) return false;
    detail::ensure_sodium();
    // Canonical, on the curve and not of small order.
    return keys::is_valid_ed25519_point(*bytes)
           && crypto_core_ed25519_is_valid_point(bytes->data()) == 1;
}

bool valid_claim(const PluginSigningDelegationClaim& c) {
    auto len_ok = [](const std::string& s) { return !s.empty() && s.size() <= 128; };
    if (c.version != 1) return false;
    if (!len_ok(c.delegation_id)) return false;
    if (!len_ok(c.node_certificate_id)) return false;
    if (!len_ok(c.plugin.plugin_id)) return false;
    if (!valid_hex(c.owner_id)) return false;
    if (!valid_hex(c.node_endpoint_id)) return false;
    if (!valid_hex(c.plugin.artifact_sha256)) return false;
    if (!is_valid_plugin_signing_key(c.plugin.signing_public_key)) return false;
    if (c.expires_at_unix_ms <= c.issued_at_unix_ms) return false;
    return c.expires_at_unix_ms - c.issued_at_unix_ms <= kMaxDelegationWindowMs;
}

void write_json(json::Writer& w, const PluginSigningBinding& b) {
    w.begin_object()
        .member("plugin_id", b.plugin_id)
        .member("artifact_sha256", b.artifact_sha256)
        .member("signing_public_key", b.signing_public_key)
        .member("scope", to_wire(b.scope))
        .end_object();
}

void write_json(json::Writer& w, const PluginSigningDelegationClaim& c) {
    w.begin_object()
        .member("version", c.version)
        .member("delegation_id", c.delegation_id)
        .member("owner_id", c.owner_id)
        .member("owner_sign_public_key", c.owner_sign_public_key)
        .member("node_endpoint_id", c.node_endpoint_id)
        .member("node_certificate_id", c.node_certificate_id)
        .key("plugin");
    write_json(w, c.plugin);
    w.member("issued_at_unix_ms", c.issued_at_unix_ms)
        .member("expires_at_unix_ms", c.expires_at_unix_ms)
        .end_object();
}

std::string to_json(const PluginSigningDelegationClaim& c) {
    std::string out;
    json::Writer w(out);
    write_json(w, c);
    return out;
}

std::string to_json(const PluginSigningDelegation& d) {
    std::string out;
    json::Writer w(out);
    w.begin_object().key("claim");
    write_json(w, d.claim);
    w.member("signature", d.signature).end_object();
    return out;
}

std::expected<std::vector<std::uint8_t>, CryptoError> canonical_delegation_bytes(
    const PluginSigningDelegationClaim& claim) {
    std::string text = to_json(claim);
    std::vector<std::uint8_t> out(kDelegationLabel.begin(), kDelegationLabel.end());
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

std::expected<PluginSigningDelegation, CryptoError> sign_plugin_delegation(
    const keys::OwnerKeypair& owner, PluginSigningDelegationClaim claim) {
    auto refuse = [] {
        return std::unexpected(
            CryptoError::invalid_key_material("invalid plugin signing delegation claim"));
    };
    if (!valid_claim(claim)) return refuse();
    if (owner.owner_id() != claim.owner_id) return refuse();
    if (detail::hex_lower(owner.verifying_key()) != claim.owner_sign_public_key) return refuse();
    ZZ_ASSIGN_OR_RETURN(auto bytes, canonical_delegation_bytes(claim));
    PluginSigningDelegation d;
    d.signature = detail::hex_lower(owner.sign_bytes(bytes));
    d.claim = std::move(claim);
    return d;
}

}  // namespace tarnet_identity::plugin_delegation
