#include "tarnet_identity/ownership.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "fs_util.hpp"
#include "hex.hpp"
#include "sodium_init.hpp"
#include "support/propagate.hpp"

namespace tarnet_identity::ownership {

namespace fs = std::filesystem;
namespace json = support::json;

// ---- trust store -------------------------------------------------------------------------

namespace {
constexpr std::string_view kPolicyWire[] = {"off", "prefer-owned", "require-owned", "allowlist"};
constexpr std::string_view kPolicyDebug[] = {"Off", "PreferOwned", "RequireOwned", "Allowlist"};

json::Result<TrustPolicy> read_policy(const json::Value& v) {
    std::string_view name;
    if (auto s = v.get_string()) {
        name = *s;
    } else if (const auto* o = v.get_object();
               o != nullptr && o->size() == 1 && o->begin()->value.is_null()) {
        name = o->begin()->key;
    } else {
        return std::unexpected(json::Error::invalid_type(v, "enum TrustPolicy"));
    }
    for (int i = 0; i < 4; ++i)
        if (kPolicyWire[i] == name) return static_cast<TrustPolicy>(i);
    return std::unexpected(json::Error::unknown_variant(
        name, {kPolicyWire[0], kPolicyWire[1], kPolicyWire[2], kPolicyWire[3]}));
}

template <class T>
json::Result<T> read_entry(const json::Value& v, std::string_view record, std::string_view id_key,
                           std::string_view note_key, std::string T::*id,
                           std::optional<std::string> T::*note) {
    json::ObjectReader r(v, record);
    T out;
    r.required(id_key, out.*id).optional(note_key, out.*note);
    ZZ_RETURN_IF_ERROR(r.finish());
    return out;
}

json::Result<TrustStore> read_store(const json::Value& v) {
    json::ObjectReader r(v, "struct TrustStore");
    TrustStore s;
    r.required("version", s.version).required("policy", s.policy, read_policy);
    r.defaulted("trusted_owners", s.trusted_owners, [](const json::Value& x) {
        return json::decode_array<TrustedOwner>(x, [](const json::Value& e) {
            return read_entry<TrustedOwner>(e, "struct TrustedOwner", "owner_id", "label",
                                            &TrustedOwner::owner_id, &TrustedOwner::label);
        });
    });
    r.defaulted("revoked_owners", s.revoked_owners, [](const json::Value& x) {
        return json::decode_array<RevokedOwner>(x, [](const json::Value& e) {
            return read_entry<RevokedOwner>(e, "struct RevokedOwner", "owner_id", "reason",
                                            &RevokedOwner::owner_id, &RevokedOwner::reason);
        });
    });
    r.defaulted("revoked_node_certs", s.revoked_node_certs, [](const json::Value& x) {
        return json::decode_array<RevokedNodeCert>(x, [](const json::Value& e) {
            return read_entry<RevokedNodeCert>(e, "struct RevokedNodeCert", "cert_id", "reason",
                                               &RevokedNodeCert::cert_id, &RevokedNodeCert::reason);
        });
    });
    r.defaulted("revoked_node_ids", s.revoked_node_ids, [](const json::Value& x) {
        return json::decode_array<RevokedNodeId>(x, [](const json::Value& e) {
            return read_entry<RevokedNodeId>(e, "struct RevokedNodeId", "node_endpoint_id",
                                             "reason", &RevokedNodeId::node_endpoint_id,
                                             &RevokedNodeId::reason);
        });
    });
    ZZ_RETURN_IF_ERROR(r.finish());
    return s;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lo = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lo(a[i]) != lo(b[i])) return false;
    }
    return true;
}

}  // namespace

std::string_view to_wire(TrustPolicy p) {
    return kPolicyWire[static_cast<int>(p)];
}
std::string_view debug_name(TrustPolicy p) {
    return kPolicyDebug[static_cast<int>(p)];
}

void TrustStore::add_trusted_owner(const std::string& owner_id,
                                   const std::optional<std::string>& label) {
    for (auto& t : trusted_owners) {
        if (t.owner_id == owner_id) {
            if (label) t.label = label;
            return;
        }
    }
    trusted_owners.push_back(TrustedOwner{owner_id, label});
    std::stable_sort(
        trusted_owners.begin(), trusted_owners.end(),
        [](const TrustedOwner& a, const TrustedOwner& b) { return a.owner_id < b.owner_id; });
}

TrustStore TrustStore::merged_with_trusted_owners(const std::vector<std::string>& owner_ids) && {
    for (const auto& id : owner_ids)
        add_trusted_owner(id, std::nullopt);
    return std::move(*this);
}

std::expected<fs::path, CryptoError> vuvi_dir() {
    ZZ_ASSIGN_OR_RETURN(auto home, detail::home_dir());
    return home / ".tarnet";
}

std::expected<fs::path, CryptoError> default_trust_store_path() {
    ZZ_ASSIGN_OR_RETURN(auto dir, vuvi_dir());
    return dir / "trusted-owners.json";
}

json::Result<TrustStore> parse_trust_store(std::string_view text) {
    return json::from_str(text, read_store);
}

std::expected<TrustStore, CryptoError> load_trust_store(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return TrustStore{};
    ZZ_ASSIGN_OR_RETURN(auto text, detail::read_text_file(path));
    auto store = parse_trust_store(text);
    if (!store) return std::unexpected(CryptoError::json(store.error().to_string()));
    if (store->version != 1)
        return std::unexpected(CryptoError::unsupported_version(store->version));
    return std::move(*store);
}

// ---- certificates --------------------------------------------------------------------------

namespace {
constexpr std::string_view kStatusWire[] = {
    "verified",          "unsigned",           "expired",
    "invalid_signature", "mismatched_node_id", "revoked_owner",
    "revoked_cert",      "revoked_node_id",    "unsupported_protocol",
    "untrusted_owner"};
constexpr std::string_view kStatusDebug[] = {
    "Verified",     "Unsigned",    "Expired",       "InvalidSignature",    "MismatchedNodeId",
    "RevokedOwner", "RevokedCert", "RevokedNodeId", "UnsupportedProtocol", "UntrustedOwner"};

void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_text(std::vector<std::uint8_t>& out, std::string_view s) {
    put_le(out, s.size(), 8);
    out.insert(out.end(), s.begin(), s.end());
}
void put_optional(std::vector<std::uint8_t>& out, const std::optional<std::string>& s) {
    if (!s) {
        out.push_back(0);
        return;
    }
    out.push_back(1);
    put_text(out, *s);
}

std::uint64_t now_unix_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() <= 0) return 0;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return static_cast<std::uint64_t>(ns / 1'000'000'000) * 1000
           + static_cast<std::uint64_t>(ns % 1'000'000'000) / 1'000'000;
}

}  // namespace

std::string_view to_wire(OwnershipStatus s) {
    return kStatusWire[static_cast<int>(s)];
}
std::string_view debug_name(OwnershipStatus s) {
    return kStatusDebug[static_cast<int>(s)];
}

json::Value OwnershipSummary::to_json() const {
    json::Value v = json::Value::object();
    auto& o = v.as_object();
    if (owner_id) o.insert_or_assign("owner_id", json::Value(*owner_id));
    if (cert_id) o.insert_or_assign("cert_id", json::Value(*cert_id));
    o.insert_or_assign("status", json::Value(to_wire(status)));
    if (expires_at_unix_ms)
        o.insert_or_assign("expires_at_unix_ms", json::Value(*expires_at_unix_ms));
    if (node_label) o.insert_or_assign("node_label", json::Value(*node_label));
    if (hostname_hint) o.insert_or_assign("hostname_hint", json::Value(*hostname_hint));
    o.insert_or_assign("verified", json::Value(verified));
    return v;
}

std::expected<keys::Bytes32, CryptoError> decode_hex_32(std::string_view field,
                                                        std::string_view text) {
    auto bytes = detail::hex_decode(text);
    if (!bytes)
        return std::unexpected(
            CryptoError::invalid_key_material(fmt::format("bad {} hex: {}", field, bytes.error())));
    if (bytes->size() != 32)
        return std::unexpected(
            CryptoError::invalid_key_material(fmt::format("{} must be 32 bytes", field)));
    keys::Bytes32 out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

std::expected<std::vector<std::uint8_t>, CryptoError> canonical_claim_bytes(
    const NodeOwnershipClaim& claim) {
    ZZ_ASSIGN_OR_RETURN(auto pk,
                        decode_hex_32("owner_sign_public_key", claim.owner_sign_public_key));
    ZZ_ASSIGN_OR_RETURN(auto node, decode_hex_32("node_endpoint_id", claim.node_endpoint_id));
    std::vector<std::uint8_t> out;
    out.insert(out.end(), kOwnershipClaimLabel.begin(), kOwnershipClaimLabel.end());
    put_le(out, claim.version, 4);
    put_text(out, claim.cert_id);
    put_text(out, claim.owner_id);
    out.insert(out.end(), pk.begin(), pk.end());
    out.insert(out.end(), node.begin(), node.end());
    put_le(out, claim.issued_at_unix_ms, 8);
    put_le(out, claim.expires_at_unix_ms, 8);
    put_optional(out, claim.node_label);
    put_optional(out, claim.hostname_hint);
    return out;
}

std::expected<SignedNodeOwnership, CryptoError> sign_node_ownership(
    const keys::OwnerKeypair& owner, const keys::Bytes32& node_endpoint_id,
    std::uint64_t expires_at_unix_ms, const std::optional<std::string>& node_label,
    const std::optional<std::string>& hostname_hint) {
    detail::ensure_sodium();
    std::array<std::uint8_t, 16> id{};
    randombytes_buf(id.data(), id.size());
    SignedNodeOwnership cert;
    auto& c = cert.claim;
    c.version = 1;
    c.cert_id = detail::hex_lower(id);
    c.owner_id = owner.owner_id();
    c.owner_sign_public_key = detail::hex_lower(owner.verifying_key());
    c.node_endpoint_id = detail::hex_lower(node_endpoint_id);
    c.issued_at_unix_ms = now_unix_ms();
    c.expires_at_unix_ms = expires_at_unix_ms;
    c.node_label = node_label;
    c.hostname_hint = hostname_hint;
    ZZ_ASSIGN_OR_RETURN(auto bytes, canonical_claim_bytes(c));
    cert.signature = detail::hex_lower(owner.sign_bytes(bytes));
    return cert;
}

OwnershipSummary verify_node_ownership(const std::optional<SignedNodeOwnership>& cert,
                                       const keys::Bytes32& expected_endpoint_id,
                                       const TrustStore& trust, TrustPolicy policy,
                                       std::uint64_t now) {
    OwnershipSummary s;
    if (!cert) return s;
    const auto& c = cert->claim;
    s.owner_id = c.owner_id;
    s.cert_id = c.cert_id;
    s.expires_at_unix_ms = c.expires_at_unix_ms;
    s.node_label = c.node_label;
    s.hostname_hint = c.hostname_hint;
    auto decide = [&](OwnershipStatus st) {
        s.status = st;
        s.verified = st == OwnershipStatus::Verified;
        return s;
    };
    if (c.version != 1) return decide(OwnershipStatus::UnsupportedProtocol);
    auto pk = decode_hex_32("owner_sign_public_key", c.owner_sign_public_key);
    if (!pk) return decide(OwnershipStatus::InvalidSignature);
    auto node = decode_hex_32("node_endpoint_id", c.node_endpoint_id);
    if (!node) return decide(OwnershipStatus::InvalidSignature);
    if (*node != expected_endpoint_id) return decide(OwnershipStatus::MismatchedNodeId);
    if (!keys::is_valid_ed25519_point(*pk)) return decide(OwnershipStatus::InvalidSignature);
    if (keys::owner_id_from_verifying_key(*pk) != c.owner_id)
        return decide(OwnershipStatus::InvalidSignature);
    auto bytes = canonical_claim_bytes(c);
    if (!bytes) return decide(OwnershipStatus::InvalidSignature);
    auto sig = detail::hex_decode(cert->signature);
    if (!sig || sig->size() != 64) return decide(OwnershipStatus::InvalidSignature);
    keys::Signature signature{};
    std::copy(sig->begin(), sig->end(), signature.begin());
    if (!keys::verify_strict(*pk, *bytes, signature))
        return decide(OwnershipStatus::InvalidSignature);
    if (c.expires_at_unix_ms <= now) return decide(OwnershipStatus::Expired);
    for (const auto& r : trust.revoked_owners)
        if (r.owner_id == c.owner_id) return decide(OwnershipStatus::RevokedOwner);
    for (const auto& r : trust.revoked_node_certs)
        if (r.cert_id == c.cert_id) return decide(OwnershipStatus::RevokedCert);
    for (const auto& r : trust.revoked_node_ids)
        if (ascii_iequal(r.node_endpoint_id, c.node_endpoint_id))
            return decide(OwnershipStatus::RevokedNodeId);
    if (policy == TrustPolicy::Allowlist) {
        bool trusted = std::any_of(trust.trusted_owners.begin(), trust.trusted_owners.end(),
                                   [&](const TrustedOwner& t) { return t.owner_id == c.owner_id; });
        if (!trusted) return decide(OwnershipStatus::UntrustedOwner);
    }
    return decide(OwnershipStatus::Verified);
}

void write_json(json::Writer& w, const SignedNodeOwnership& cert) {
    const auto& c = cert.claim;
    w.begin_object().key("claim").begin_object();
    w.member("version", c.version)
        .member("cert_id", c.cert_id)
        .member("owner_id", c.owner_id)
        .member("owner_sign_public_key", c.owner_sign_public_key)
        .member("node_endpoint_id", c.node_endpoint_id)
        .member("issued_at_unix_ms", c.issued_at_unix_ms)
        .member("expires_at_unix_ms", c.expires_at_unix_ms)
        .member_if("node_label", c.node_label)
        .member_if("hostname_hint", c.hostname_hint);
    w.end_object().member("signature", cert.signature).end_object();
}

std::string to_json_pretty(const SignedNodeOwnership& cert) {
    std::string out;
    json::Writer w(out, json::Style::pretty);
    write_json(w, cert);
    return out;
}

std::string to_json_compact(const SignedNodeOwnership& cert) {
    std::string out;
    json::Writer w(out);
    write_json(w, cert);
    return out;
}

std::expected<void, CryptoError> save_node_ownership(const fs::path& path,
                                                     const SignedNodeOwnership& cert) {
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected(CryptoError::io(IoError::from_errno(ec.value())));
    }
    return detail::atomic_write(path, to_json_pretty(cert), "keystore path");
}

std::expected<fs::path, CryptoError> default_node_ownership_path() {
    ZZ_ASSIGN_OR_RETURN(auto dir, vuvi_dir());
    return dir / "node-ownership.json";
}

}  // namespace tarnet_identity::ownership
