#include "tarnet_membership/requirements.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "json_read.hpp"
#include "support/digest.hpp"
#include "support/fs.hpp"
#include "support/propagate.hpp"
#include "support/semver.hpp"
#include "support/text.hpp"
#include "tarnet_protocol/signing.hpp"

namespace tarnet_membership {

using detail::Read;
using support::json::Value;
using support::json::Writer;
namespace keys = tarnet_identity::keys;

namespace {

struct ReasonInfo {
    RejectReason reason;
    std::string_view code;
    std::string_view debug;
    std::string_view message;
};

constexpr ReasonInfo kReasons[] = {
    {RejectReason::OriginOwnerMissing, "origin_owner_missing", "OriginOwnerMissing",
     "the vuvi genesis policy is missing its origin owner id."},
    {RejectReason::NodeVersionBoundsInvalid, "node_version_bounds_invalid",
     "NodeVersionBoundsInvalid", "the vuvi node-version requirement range is invalid."},
    {RejectReason::NodeVersionMalformed, "node_version_malformed", "NodeVersionMalformed",
     "the peer advertised a malformed tarnet node version."},
    {RejectReason::NodeVersionBelowMinimum, "node_version_below_minimum", "NodeVersionBelowMinimum",
     "the peer tarnet version is below this vuvi's minimum allowed version."},
    {RejectReason::NodeVersionAboveMaximum, "node_version_above_maximum", "NodeVersionAboveMaximum",
     "the peer tarnet version is above this vuvi's maximum allowed version."},
    {RejectReason::NodeVersionAttestationMismatch, "node_version_attestation_mismatch",
     "NodeVersionAttestationMismatch",
     "the peer's advertised tarnet version does not match its signed release attestation."},
    {RejectReason::ProtocolGenerationBoundsInvalid, "protocol_generation_bounds_invalid",
     "ProtocolGenerationBoundsInvalid",
     "the vuvi protocol-generation requirement range is invalid."},
    {RejectReason::ProtocolGenerationBelowMinimum, "protocol_generation_below_minimum",
     "ProtocolGenerationBelowMinimum",
     "the peer protocol generation is below this vuvi's minimum allowed generation."},
    {RejectReason::ProtocolGenerationAboveMaximum, "protocol_generation_above_maximum",
     "ProtocolGenerationAboveMaximum",
     "the peer protocol generation is above this vuvi's maximum allowed generation."},
    {RejectReason::ProtocolGenerationUnknown, "protocol_generation_unknown",
     "ProtocolGenerationUnknown",
     "the peer did not advertise a protocol generation required by this vuvi."},
    {RejectReason::CertifiedBinaryRequired, "certified_binary_required", "CertifiedBinaryRequired",
     "this vuvi requires a certified tarnet binary; use a certified compiled binary to join."},
    {RejectReason::BuildProofMissing, "build_proof_missing", "BuildProofMissing",
     "the peer's certified build proof is missing required signer metadata."},
    {RejectReason::BuildProofInvalid, "build_proof_invalid", "BuildProofInvalid",
     "the peer's certified build proof could not be verified."},
    {RejectReason::ReleaseSignerUntrusted, "release_signer_untrusted", "ReleaseSignerUntrusted",
     "the peer's certified build proof was signed by an untrusted release signer."},
    {RejectReason::AttestationPolicyMismatch, "attestation_policy_mismatch",
     "AttestationPolicyMismatch",
     "the certified build or policy attestation does not match this vuvi's requirements."},
    {RejectReason::VuviPolicyMismatch, "vuvi_policy_mismatch", "VuviPolicyMismatch",
     "the peer or bootstrap token advertised a different vuvi policy than this vuvi requires."},
    {RejectReason::BootstrapTokenInvalid, "bootstrap_token_invalid", "BootstrapTokenInvalid",
     "the bootstrap token is invalid for this vuvi."},
    {RejectReason::BootstrapTokenExpired, "bootstrap_token_expired", "BootstrapTokenExpired",
     "the bootstrap token has expired for this vuvi."},
    {RejectReason::DirectProofMissing, "direct_proof_missing", "DirectProofMissing",
     "the peer did not provide the required direct admission proof."},
    {RejectReason::DirectProofStale, "direct_proof_stale", "DirectProofStale",
     "the peer's direct admission proof is stale."},
    {RejectReason::DirectProofSenderIdMismatch, "direct_proof_sender_id_mismatch",
     "DirectProofSenderIdMismatch",
     "the peer's direct admission proof does not match the live sender identity."},
    {RejectReason::TopologyDisclosureDenied, "topology_disclosure_denied",
     "TopologyDisclosureDenied",
     "topology disclosure was denied until the peer completes vuvi admission."},
    {RejectReason::ReleaseSignerListEmpty, "release_signer_list_empty", "ReleaseSignerListEmpty",
     "release_attestation.required is true but release_signer_keys is empty; certified-build "
     "admission is not remote runtime attestation and refuses to trust self-signed builds."},
    {RejectReason::ReleaseSignerKeyMalformed, "release_signer_key_malformed",
     "ReleaseSignerKeyMalformed",
     "a release_signer_keys entry is not a valid 'ed25519:<32-byte-hex>' public key."},
};

const ReasonInfo& info(RejectReason r) {
    return kReasons[static_cast<std::size_t>(r)];
}

bool blank(std::string_view s) {
    return support::trim_unicode_white_space(s).empty();
}

support::Bytes labelled(std::string_view label, std::string_view json) {
    support::Bytes out;
    out.reserve(label.size() + 1 + json.size());
    out.insert(out.end(), label.begin(), label.end());
    out.push_back(0);
    out.insert(out.end(), json.begin(), json.end());
    return out;
}

template <class T>
std::string json_of(const T& record) {
    std::string out;
    Writer w(out);
    record.write_json(w);
    return out;
}

bool verify_strict(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature) {
    if (key.size() != 32 || signature.size() != 64) return false;
    keys::Bytes32 k{};
    std::copy(key.begin(), key.end(), k.begin());
    if (!keys::is_valid_ed25519_point(k)) return false;
    keys::Signature s{};
    std::copy(signature.begin(), signature.end(), s.begin());
    return keys::verify_strict(k, message, s);
}

void put_u32(support::Bytes& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_u64(support::Bytes& out, std::uint64_t v) {
    for (int i = 7; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_text(support::Bytes& out, std::string_view s) {
    put_u32(out, static_cast<std::uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

std::uint64_t abs_diff(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : b - a;
}

}  // namespace

// ---- reasons -------------------------------------------------------------------------------

std::string_view code(RejectReason reason) {
    return info(reason).code;
}

std::string_view debug_name(RejectReason reason) {
    return info(reason).debug;
}

std::string_view message(RejectReason reason) {
    return info(reason).message;
}

std::optional<RejectReason> reject_reason_from_code(std::string_view code) {
    for (const auto& r : kReasons) {
        if (r.code == code) return r.reason;
    }
    return std::nullopt;
}

std::string_view code(VuviRequirementRejectionSource source) {
    switch (source) {
        case VuviRequirementRejectionSource::Join:
            return "join";
        case VuviRequirementRejectionSource::Gossip:
            return "gossip";
        case VuviRequirementRejectionSource::TopologyDisclosure:
            return "topology_disclosure";
    }
    return "join";
}

// ---- requirements --------------------------------------------------------------------------

std::optional<Bytes32> parse_release_signer_key(std::string_view text) {
    constexpr std::string_view prefix = "ed25519:";
    if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
    Bytes32 key{};
    if (!support::hex_decode_into(text.substr(prefix.size()), key)) return std::nullopt;
    if (!keys::is_valid_ed25519_point(key)) return std::nullopt;
    return key;
}

Check ReleaseAttestationRequirement::validate_signer_key_shapes() const {
    for (const auto& k : allowed_signer_keys) {
        if (!parse_release_signer_key(support::trim_unicode_white_space(k))) {
            return std::unexpected(RejectReason::ReleaseSignerKeyMalformed);
        }
    }
    return {};
}

std::string ReleaseAttestationStatus::text() const {
    switch (kind) {
        case Kind::Missing:
            return "missing";
        case Kind::Invalid:
            return "invalid";
        case Kind::Verified:
            return "valid";
    }
    return "missing";
}

bool VuviRequirements::is_unrestricted() const {
    return !require_signed_gossip && !release_attestation.required && !node_version.min
           && !node_version.max && !protocol_generation.min && !protocol_generation.max;
}

Check VuviRequirements::validate() const {
    std::optional<support::SemVer> lo, hi;
    if (node_version.min) {
        auto v = support::SemVer::parse(support::trim_unicode_white_space(*node_version.min));
        if (!v) return std::unexpected(RejectReason::NodeVersionBoundsInvalid);
        lo = *v;
    }
    if (node_version.max) {
        auto v = support::SemVer::parse(support::trim_unicode_white_space(*node_version.max));
        if (!v) return std::unexpected(RejectReason::NodeVersionBoundsInvalid);
        hi = *v;
    }
    if (lo && hi && support::precedence(*lo, *hi) > 0) {
        return std::unexpected(RejectReason::NodeVersionBoundsInvalid);
    }
    if (protocol_generation.min && protocol_generation.max
        && *protocol_generation.min > *protocol_generation.max) {
        return std::unexpected(RejectReason::ProtocolGenerationBoundsInvalid);
    }
    if (release_attestation.required && release_attestation.allowed_signer_keys.empty()) {
        return std::unexpected(RejectReason::ReleaseSignerListEmpty);
    }
    return release_attestation.validate_signer_key_shapes();
}

Check VuviRequirements::evaluate(const std::optional<std::string>& version,
                                 const std::optional<std::uint32_t>& generation,
                                 const ReleaseAttestationStatus& release) const {
    if (node_version.min || node_version.max) {
        if (!version) return std::unexpected(RejectReason::NodeVersionMalformed);
        auto v = support::SemVer::parse(support::trim_unicode_white_space(*version));
        if (!v) return std::unexpected(RejectReason::NodeVersionMalformed);
        if (node_version.min) {
            auto lo = support::SemVer::parse(support::trim_unicode_white_space(*node_version.min));
            if (!lo) return std::unexpected(RejectReason::NodeVersionBoundsInvalid);
            if (support::precedence(*v, *lo) < 0) {
                return std::unexpected(RejectReason::NodeVersionBelowMinimum);
            }
        }
        if (node_version.max) {
            auto hi = support::SemVer::parse(support::trim_unicode_white_space(*node_version.max));
            if (!hi) return std::unexpected(RejectReason::NodeVersionBoundsInvalid);
            if (support::precedence(*v, *hi) > 0) {
                return std::unexpected(RejectReason::NodeVersionAboveMaximum);
            }
        }
    }
    if (protocol_generation.min || protocol_generation.max) {
        if (!generation) return std::unexpected(RejectReason::ProtocolGenerationUnknown);
        if (protocol_generation.min && *generation < *protocol_generation.min) {
            return std::unexpected(RejectReason::ProtocolGenerationBelowMinimum);
        }
        if (protocol_generation.max && *generation > *protocol_generation.max) {
            return std::unexpected(RejectReason::ProtocolGenerationAboveMaximum);
        }
    }
    if (release_attestation.required) {
        using K = ReleaseAttestationStatus::Kind;
        if (release.kind == K::Missing)
            return std::unexpected(RejectReason::CertifiedBinaryRequired);
        if (release.kind == K::Invalid) return std::unexpected(RejectReason::BuildProofInvalid);
        if (!release.signer_key_id || blank(*release.signer_key_id) || !release.node_version) {
            return std::unexpected(RejectReason::BuildProofMissing);
        }
        auto signer =
            parse_release_signer_key(support::trim_unicode_white_space(*release.signer_key_id));
        bool trusted =
            signer
            && std::any_of(
                release_attestation.allowed_signer_keys.begin(),
                release_attestation.allowed_signer_keys.end(), [&](const std::string& k) {
                    return parse_release_signer_key(support::trim_unicode_white_space(k)) == signer;
                });
        if (!trusted) return std::unexpected(RejectReason::ReleaseSignerUntrusted);
        if (!version
            || support::trim_unicode_white_space(*version)
                   != support::trim_unicode_white_space(*release.node_version)) {
            return std::unexpected(RejectReason::NodeVersionAttestationMismatch);
        }
    }
    return {};
}

void VuviRequirements::write_json(Writer& w) const {
    w.begin_object();
    if (require_signed_gossip) w.member("require_signed_gossip", true);
    w.key("node_version").begin_object();
    w.member_if("min", node_version.min);
    w.member_if("max", node_version.max);
    w.end_object();
    w.key("protocol_generation").begin_object();
    w.member_if("min", protocol_generation.min);
    w.member_if("max", protocol_generation.max);
    w.end_object();
    w.key("release_attestation").begin_object();
    w.member("required", release_attestation.required);
    w.key("allowed_signer_keys").begin_array();
    for (const auto& k : release_attestation.allowed_signer_keys)
        w.value(k);
    w.end_array();
    w.end_object();
    w.end_object();
}

std::expected<VuviRequirements, std::string> VuviRequirements::from_json(const Value& v) {
    if (!v.is_object()) return std::unexpected("requirements must be a JSON object");
    VuviRequirements r;
    if (const Value* g = detail::optional_member(v, "require_signed_gossip")) {
        auto b = g->get_bool();
        if (!b) return std::unexpected("`require_signed_gossip` must be true or false");
        r.require_signed_gossip = *b;
    }
    if (const Value* nv = detail::optional_member(v, "node_version")) {
        for (auto [key, slot] :
             {std::pair{"min", &r.node_version.min}, std::pair{"max", &r.node_version.max}}) {
            if (const Value* s = detail::optional_member(*nv, key)) {
                auto text = s->get_string();
                if (!text)
                    return std::unexpected(fmt::format("`node_version.{}` must be a string", key));
                *slot = std::string(*text);
            }
        }
    }
    if (const Value* pg = detail::optional_member(v, "protocol_generation")) {
        for (auto [key, slot] : {std::pair{"min", &r.protocol_generation.min},
                                 std::pair{"max", &r.protocol_generation.max}}) {
            if (const Value* n = detail::optional_member(*pg, key)) {
                auto u = n->get_u64();
                if (!u || *u > 0xffffffffu) {
                    return std::unexpected(
                        fmt::format("`protocol_generation.{}` must be an unsigned integer", key));
                }
                *slot = static_cast<std::uint32_t>(*u);
            }
        }
    }
    if (const Value* ra = detail::optional_member(v, "release_attestation")) {
        if (const Value* req = detail::optional_member(*ra, "required")) {
            auto b = req->get_bool();
            if (!b) return std::unexpected("`release_attestation.required` must be true or false");
            r.release_attestation.required = *b;
        }
        if (const Value* ks = detail::optional_member(*ra, "allowed_signer_keys")) {
            const auto* arr = ks->get_array();
            if (arr == nullptr) {
                return std::unexpected("`release_attestation.allowed_signer_keys` must be a list");
            }
            for (const auto& k : *arr) {
                auto s = k.get_string();
                if (!s) {
                    return std::unexpected(
                        "`release_attestation.allowed_signer_keys` must hold strings");
                }
                r.release_attestation.allowed_signer_keys.emplace_back(*s);
            }
        }
    }
    return r;
}

// ---- genesis policy ------------------------------------------------------------------------

Check VuviGenesisPolicy::validate() const {
    if (blank(origin_owner_id)) return std::unexpected(RejectReason::OriginOwnerMissing);
    if (version != 1) return std::unexpected(RejectReason::AttestationPolicyMismatch);
    return requirements.validate();
}

Checked<support::Bytes> VuviGenesisPolicy::canonical_bytes() const {
    if (version != 1) return std::unexpected(RejectReason::AttestationPolicyMismatch);
    return labelled(kGenesisPolicyLabel, json_of(*this));
}

Checked<std::string> VuviGenesisPolicy::canonical_hash_hex() const {
    ZZ_ASSIGN_OR_RETURN(auto bytes, canonical_bytes());
    return support::sha256_hex(bytes);
}

Checked<std::string> VuviGenesisPolicy::policy_derived_vuvi_id() const {
    return canonical_hash_hex();
}

Check VuviGenesisPolicy::evaluate(const VuviRequirementEvaluationInput& input) const {
    if (blank(origin_owner_id)) return std::unexpected(RejectReason::OriginOwnerMissing);
    if (version != 1) return std::unexpected(RejectReason::AttestationPolicyMismatch);
    if (auto ok = requirements.validate(); !ok) return ok;
    if (input.bootstrap_token_status == 2)
        return std::unexpected(RejectReason::BootstrapTokenInvalid);
    if (input.bootstrap_token_status == 3)
        return std::unexpected(RejectReason::BootstrapTokenExpired);
    if (input.vuvi_policy_hash) {
        ZZ_ASSIGN_OR_RETURN(auto hash, canonical_hash_hex());
        if (support::trim_unicode_white_space(*input.vuvi_policy_hash) != hash) {
            return std::unexpected(RejectReason::VuviPolicyMismatch);
        }
    }
    return requirements.evaluate(input.node_version, input.protocol_generation,
                                 input.release_attestation);
}

void VuviGenesisPolicy::write_json(Writer& w) const {
    w.begin_object();
    w.member("version", version);
    w.member("origin_owner_id", origin_owner_id);
    w.member("created_at_unix_ms", created_at_unix_ms);
    w.key("requirements");
    requirements.write_json(w);
    w.end_object();
}

std::expected<VuviGenesisPolicy, std::string> VuviGenesisPolicy::from_json(const Value& v) {
    VuviGenesisPolicy p;
    ZZ_ASSIGN_OR_RETURN(auto version, detail::read_u32(v, "version"));
    ZZ_ASSIGN_OR_RETURN(auto owner, detail::read_string(v, "origin_owner_id"));
    ZZ_ASSIGN_OR_RETURN(auto created, detail::read_u64(v, "created_at_unix_ms"));
    ZZ_ASSIGN_OR_RETURN(auto req, detail::object_member(v, "requirements"));
    ZZ_ASSIGN_OR_RETURN(auto requirements, VuviRequirements::from_json(*req));
    p.version = version;
    p.origin_owner_id = std::move(owner);
    p.created_at_unix_ms = created;
    p.requirements = std::move(requirements);
    return p;
}

Checked<SignedVuviGenesisPolicy> SignedVuviGenesisPolicy::sign(const VuviGenesisPolicy& policy,
                                                               const keys::OwnerKeypair& owner) {
    ZZ_RETURN_IF_ERROR(policy.validate());
    ZZ_ASSIGN_OR_RETURN(auto bytes, policy.canonical_bytes());
    SignedVuviGenesisPolicy s;
    s.policy = policy;
    s.origin_sign_public_key = owner.verifying_key();
    s.signature = owner.sign_bytes(bytes);
    ZZ_RETURN_IF_ERROR(s.verify());
    return s;
}

Check SignedVuviGenesisPolicy::verify() const {
    if (version != 1
        || support::trim_unicode_white_space(signature_algorithm) != kSignatureAlgorithm) {
        return std::unexpected(RejectReason::AttestationPolicyMismatch);
    }
    if (auto ok = policy.validate(); !ok) return ok;
    if (keys::owner_id_from_verifying_key(origin_sign_public_key)
        != support::trim_unicode_white_space(policy.origin_owner_id)) {
        return std::unexpected(RejectReason::AttestationPolicyMismatch);
    }
    ZZ_ASSIGN_OR_RETURN(auto bytes, policy.canonical_bytes());
    if (!verify_strict(origin_sign_public_key, bytes, signature)) {
        return std::unexpected(RejectReason::AttestationPolicyMismatch);
    }
    return {};
}

void SignedVuviGenesisPolicy::write_json(Writer& w) const {
    w.begin_object();
    w.member("version", version);
    w.key("policy");
    policy.write_json(w);
    w.key("origin_sign_public_key");
    detail::write_bytes(w, origin_sign_public_key);
    w.member("signature_algorithm", signature_algorithm);
    w.key("signature");
    detail::write_bytes(w, signature);
    w.end_object();
}

std::string SignedVuviGenesisPolicy::to_json() const {
    return json_of(*this);
}

std::expected<SignedVuviGenesisPolicy, std::string> SignedVuviGenesisPolicy::from_json(
    const Value& v) {
    SignedVuviGenesisPolicy s;
    ZZ_ASSIGN_OR_RETURN(auto version, detail::read_u32(v, "version"));
    ZZ_ASSIGN_OR_RETURN(auto pv, detail::object_member(v, "policy"));
    ZZ_ASSIGN_OR_RETURN(auto policy, VuviGenesisPolicy::from_json(*pv));
    ZZ_ASSIGN_OR_RETURN(auto key, detail::read_fixed<32>(v, "origin_sign_public_key"));
    ZZ_ASSIGN_OR_RETURN(auto alg, detail::read_string(v, "signature_algorithm"));
    ZZ_ASSIGN_OR_RETURN(auto sig, detail::read_fixed<64>(v, "signature"));
    s.version = version;
    s.policy = std::move(policy);
    s.origin_sign_public_key = key;
    s.signature_algorithm = std::move(alg);
    s.signature = sig;
    return s;
}

Check evaluate_direct_peer_admission(const std::optional<VuviGenesisPolicy>& policy,
                                     const VuviRequirementEvaluationInput& input) {
    if (!policy) return {};
    switch (input.direct_proof_status) {
        case 1:
            return policy->evaluate(input);
        case 3:
            return std::unexpected(RejectReason::BuildProofInvalid);
        default:
            return std::unexpected(RejectReason::DirectProofMissing);
    }
}

// ---- bootstrap tokens ----------------------------------------------------------------------

namespace {

void write_token_fields(const SignedBootstrapToken& t, Writer& w) {
    w.member("version", t.version);
    w.key("serialized_addrs").begin_array();
    for (const auto& a : t.serialized_addrs)
        detail::write_bytes(w, a);
    w.end_array();
    w.member("vuvi_id", t.vuvi_id);
    w.member("policy_hash", t.policy_hash);
    w.key("genesis_policy");
    t.genesis_policy.write_json(w);
    w.key("expires_at_unix_ms");
    if (t.expires_at_unix_ms) {
        w.value(*t.expires_at_unix_ms);
    } else {
        w.null();
    }
    w.key("origin_sign_public_key");
    detail::write_bytes(w, t.origin_sign_public_key);
    w.member("signature_algorithm", t.signature_algorithm);
}

}  // namespace

support::Bytes SignedBootstrapToken::canonical_bytes() const {
    std::string json;
    Writer w(json);
    w.begin_object();
    write_token_fields(*this, w);
    w.end_object();
    return labelled(kBootstrapTokenLabel, json);
}

Checked<SignedBootstrapToken> SignedBootstrapToken::sign(
    std::vector<support::Bytes> serialized_addrs, const SignedVuviGenesisPolicy& signed_policy,
    std::optional<std::uint64_t> expires_at_unix_ms, const keys::OwnerKeypair& owner,
    std::uint64_t now_unix_ms) {
    ZZ_RETURN_IF_ERROR(signed_policy.verify());
    if (signed_policy.origin_sign_public_key != owner.verifying_key()) {
        return std::unexpected(RejectReason::BootstrapTokenInvalid);
    }
    ZZ_ASSIGN_OR_RETURN(auto hash, signed_policy.policy.canonical_hash_hex());
    SignedBootstrapToken t;
    t.serialized_addrs = std::move(serialized_addrs);
    t.vuvi_id = hash;
    t.policy_hash = hash;
    t.genesis_policy = signed_policy.policy;
    t.expires_at_unix_ms = expires_at_unix_ms;
    t.origin_sign_public_key.assign(owner.verifying_key().begin(), owner.verifying_key().end());
    auto sig = owner.sign_bytes(t.canonical_bytes());
    t.signature.assign(sig.begin(), sig.end());
    std::uint64_t at = expires_at_unix_ms ? *expires_at_unix_ms : now_unix_ms;
    ZZ_RETURN_IF_ERROR(t.verify_at(at == 0 ? 0 : at - 1));
    return t;
}

Check SignedBootstrapToken::verify_at(std::uint64_t now_unix_ms) const {
    // Shape.
    if (version != 1
        || support::trim_unicode_white_space(signature_algorithm) != kSignatureAlgorithm
        || origin_sign_public_key.size() != 32 || signature.size() != 64 || serialized_addrs.empty()
        || blank(vuvi_id) || blank(policy_hash)) {
        return std::unexpected(RejectReason::BootstrapTokenInvalid);
    }
    // Policy hash and vuvi id against the policy the token carries.
    auto hash = genesis_policy.canonical_hash_hex();
    if (!hash) return std::unexpected(RejectReason::VuviPolicyMismatch);
    if (policy_hash != *hash) return std::unexpected(RejectReason::VuviPolicyMismatch);
    auto id = genesis_policy.policy_derived_vuvi_id();
    if (!id || vuvi_id != *id) return std::unexpected(RejectReason::VuviPolicyMismatch);
    // Expiry before the signature.
    if (expires_at_unix_ms && *expires_at_unix_ms < now_unix_ms) {
        return std::unexpected(RejectReason::BootstrapTokenExpired);
    }
    // The key must be the origin owner's and the signature its own.
    Bytes32 key{};
    std::copy(origin_sign_public_key.begin(), origin_sign_public_key.end(), key.begin());
    if (keys::owner_id_from_verifying_key(key)
        != support::trim_unicode_white_space(genesis_policy.origin_owner_id)) {
        return std::unexpected(RejectReason::BootstrapTokenInvalid);
    }
    if (!verify_strict(origin_sign_public_key, canonical_bytes(), signature)) {
        return std::unexpected(RejectReason::BootstrapTokenInvalid);
    }
    return {};
}

void SignedBootstrapToken::write_json(Writer& w) const {
    w.begin_object();
    write_token_fields(*this, w);
    w.key("signature");
    detail::write_bytes(w, signature);
    w.end_object();
}

std::string SignedBootstrapToken::to_json() const {
    return json_of(*this);
}

std::expected<SignedBootstrapToken, std::string> SignedBootstrapToken::from_json(const Value& v) {
    SignedBootstrapToken t;
    ZZ_ASSIGN_OR_RETURN(auto version, detail::read_u32(v, "version"));
    ZZ_ASSIGN_OR_RETURN(auto addrs, detail::object_member(v, "serialized_addrs"));
    const auto* arr = addrs->get_array();
    if (arr == nullptr) return std::unexpected("`serialized_addrs` must be a list");
    for (const auto& a : *arr) {
        ZZ_ASSIGN_OR_RETURN(auto b, detail::bytes_of(a, "serialized_addrs"));
        t.serialized_addrs.push_back(std::move(b));
    }
    ZZ_ASSIGN_OR_RETURN(auto vuvi_id, detail::read_string(v, "vuvi_id"));
    ZZ_ASSIGN_OR_RETURN(auto hash, detail::read_string(v, "policy_hash"));
    ZZ_ASSIGN_OR_RETURN(auto pv, detail::object_member(v, "genesis_policy"));
    ZZ_ASSIGN_OR_RETURN(auto policy, VuviGenesisPolicy::from_json(*pv));
    if (const Value* e = detail::optional_member(v, "expires_at_unix_ms")) {
        auto n = e->get_u64();
        if (!n) return std::unexpected("`expires_at_unix_ms` must be an unsigned integer or null");
        t.expires_at_unix_ms = *n;
    }
    ZZ_ASSIGN_OR_RETURN(auto key, detail::read_bytes(v, "origin_sign_public_key"));
    ZZ_ASSIGN_OR_RETURN(auto alg, detail::read_string(v, "signature_algorithm"));
    ZZ_ASSIGN_OR_RETURN(auto sig, detail::read_bytes(v, "signature"));
    t.version = version;
    t.vuvi_id = std::move(vuvi_id);
    t.policy_hash = std::move(hash);
    t.genesis_policy = std::move(policy);
    t.origin_sign_public_key = std::move(key);
    t.signature_algorithm = std::move(alg);
    t.signature = std::move(sig);
    return t;
}

// ---- direct admission proofs ---------------------------------------------------------------

Check DirectNodeAdmissionProof::validate_shape() const {
    if (version != 1 || node_id.size() != 32 || blank(vuvi_id) || blank(vuvi_policy_hash)
        || blank(attestation_hash)
        || support::trim_unicode_white_space(signature_algorithm) != kSignatureAlgorithm
        || signature.size() != 64) {
        return std::unexpected(RejectReason::BuildProofInvalid);
    }
    return {};
}

Checked<support::Bytes> DirectNodeAdmissionProof::canonical_bytes() const {
    ZZ_RETURN_IF_ERROR(validate_shape());
    support::Bytes out(kDirectProofLabel.begin(), kDirectProofLabel.end());
    out.push_back(0);
    put_u32(out, version);
    out.insert(out.end(), node_id.begin(), node_id.end());
    put_text(out, vuvi_id);
    put_text(out, vuvi_policy_hash);
    put_text(out, attestation_hash);
    put_u64(out, issued_at_unix_ms);
    return out;
}

Checked<DirectNodeAdmissionProof> DirectNodeAdmissionProof::sign(
    std::span<const std::uint8_t, 32> node_seed, std::string vuvi_id, std::string policy_hash,
    std::string attestation_hash, std::uint64_t now_unix_ms) {
    DirectNodeAdmissionProof p;
    auto id = tarnet_protocol::ed25519_public_key(node_seed);
    p.node_id.assign(id.begin(), id.end());
    p.vuvi_id = std::move(vuvi_id);
    p.vuvi_policy_hash = std::move(policy_hash);
    p.attestation_hash = std::move(attestation_hash);
    p.issued_at_unix_ms = now_unix_ms;
    p.signature.assign(64, 0);  // the shape check wants 64 bytes before signing
    ZZ_ASSIGN_OR_RETURN(auto bytes, p.canonical_bytes());
    auto sig = tarnet_protocol::ed25519_sign(node_seed, bytes);
    p.signature.assign(sig.begin(), sig.end());
    return p;
}

Check verify_for_live_sender(const DirectNodeAdmissionProof& proof,
                             std::span<const std::uint8_t> sender_id, std::uint64_t now_unix_ms) {
    if (auto ok = proof.validate_shape(); !ok) return ok;
    if (sender_id.size() != 32 || proof.node_id.size() != 32
        || !std::equal(sender_id.begin(), sender_id.end(), proof.node_id.begin())) {
        return std::unexpected(RejectReason::DirectProofSenderIdMismatch);
    }
    if (abs_diff(proof.issued_at_unix_ms, now_unix_ms) > 30000) {
        return std::unexpected(RejectReason::DirectProofStale);
    }
    Bytes32 key{};
    std::copy(proof.node_id.begin(), proof.node_id.end(), key.begin());
    if (!keys::is_valid_ed25519_point(key)) return std::unexpected(RejectReason::BuildProofInvalid);
    ZZ_ASSIGN_OR_RETURN(auto bytes, proof.canonical_bytes());
    if (!verify_strict(proof.node_id, bytes, proof.signature)) {
        return std::unexpected(RejectReason::BuildProofInvalid);
    }
    return {};
}

void DirectNodeAdmissionProof::write_json(Writer& w) const {
    w.begin_object();
    w.member("version", version);
    w.key("node_id");
    detail::write_bytes(w, node_id);
    w.member("vuvi_id", vuvi_id);
    w.member("vuvi_policy_hash", vuvi_policy_hash);
    w.member("attestation_hash", attestation_hash);
    w.member("issued_at_unix_ms", issued_at_unix_ms);
    w.member("signature_algorithm", signature_algorithm);
    w.key("signature");
    detail::write_bytes(w, signature);
    w.end_object();
}

std::string DirectNodeAdmissionProof::to_json() const {
    return json_of(*this);
}

std::expected<DirectNodeAdmissionProof, std::string> DirectNodeAdmissionProof::from_json(
    const Value& v) {
    DirectNodeAdmissionProof p;
    auto version = detail::read_u32(v, "version");
    auto node_id = detail::read_bytes(v, "node_id");
    auto vuvi_id = detail::read_string(v, "vuvi_id");
    auto hash = detail::read_string(v, "vuvi_policy_hash");
    auto att = detail::read_string(v, "attestation_hash");
    auto issued = detail::read_u64(v, "issued_at_unix_ms");
    auto alg = detail::read_string(v, "signature_algorithm");
    auto sig = detail::read_bytes(v, "signature");
    for (const std::string* e :
         {version ? nullptr : &version.error(), node_id ? nullptr : &node_id.error(),
          vuvi_id ? nullptr : &vuvi_id.error(), hash ? nullptr : &hash.error(),
          att ? nullptr : &att.error(), issued ? nullptr : &issued.error(),
          alg ? nullptr : &alg.error(), sig ? nullptr : &sig.error()}) {
        if (e != nullptr) return std::unexpected(*e);
    }
    p.version = *version;
    p.node_id = std::move(*node_id);
    p.vuvi_id = std::move(*vuvi_id);
    p.vuvi_policy_hash = std::move(*hash);
    p.attestation_hash = std::move(*att);
    p.issued_at_unix_ms = *issued;
    p.signature_algorithm = std::move(*alg);
    p.signature = std::move(*sig);
    return p;
}

// ---- release build attestations ------------------------------------------------------------

namespace {

void write_attestation_fields(const ReleaseBuildAttestation& a, Writer& w) {
    w.member("version", a.version);
    w.member("signer_key_id", a.signer_key_id);
    w.member("node_version", a.node_version);
    w.member("build_id", a.build_id);
    w.member("commit", a.commit);
    w.member("target_triple", a.target_triple);
    w.member("artifact_digest", a.artifact_digest);
    w.member("issued_at_unix_ms", a.issued_at_unix_ms);
    w.member_if("expires_at_unix_ms", a.expires_at_unix_ms);
    w.member_if("supported_protocol_generation_min", a.supported_protocol_generation_min);
    w.member_if("supported_protocol_generation_max", a.supported_protocol_generation_max);
}

}  // namespace

Checked<support::Bytes> ReleaseBuildAttestation::canonical_bytes() const {
    if (version != 1) return std::unexpected(RejectReason::BuildProofInvalid);
    std::string json;
    Writer w(json);
    w.begin_object();
    write_attestation_fields(*this, w);
    w.end_object();
    return labelled(kReleaseAttestationLabel, json);
}

Checked<std::string> ReleaseBuildAttestation::canonical_hash_hex() const {
    ZZ_ASSIGN_OR_RETURN(auto bytes, canonical_bytes());
    return support::sha256_hex(bytes);
}

Check ReleaseBuildAttestation::verify(std::uint64_t now_unix_ms) const {
    auto key = parse_release_signer_key(support::trim_unicode_white_space(signer_key_id));
    if (!key) return std::unexpected(RejectReason::BuildProofMissing);
    ZZ_ASSIGN_OR_RETURN(auto bytes, canonical_bytes());
    if (!verify_strict(*key, bytes, signature)) {
        return std::unexpected(RejectReason::BuildProofInvalid);
    }
    if (expires_at_unix_ms && *expires_at_unix_ms < now_unix_ms) {
        return std::unexpected(RejectReason::BuildProofInvalid);
    }
    return {};
}

ReleaseBuildAttestation ReleaseBuildAttestation::sign(ReleaseBuildAttestation a,
                                                      const keys::OwnerKeypair& signer) {
    a.signer_key_id = "ed25519:" + support::hex_encode(signer.verifying_key());
    auto bytes = a.canonical_bytes();
    if (bytes) {
        auto sig = signer.sign_bytes(*bytes);
        a.signature.assign(sig.begin(), sig.end());
    }
    return a;
}

void ReleaseBuildAttestation::write_json(Writer& w) const {
    w.begin_object();
    write_attestation_fields(*this, w);
    w.key("signature");
    detail::write_bytes(w, signature);
    w.end_object();
}

std::string ReleaseBuildAttestation::to_json() const {
    return json_of(*this);
}

std::expected<ReleaseBuildAttestation, std::string> ReleaseBuildAttestation::from_json(
    const Value& v) {
    ReleaseBuildAttestation a;
    ZZ_ASSIGN_OR_RETURN(auto version, detail::read_u32(v, "version"));
    a.version = version;
    for (auto [key, slot] :
         {std::pair{"signer_key_id", &a.signer_key_id}, std::pair{"node_version", &a.node_version},
          std::pair{"build_id", &a.build_id}, std::pair{"commit", &a.commit},
          std::pair{"target_triple", &a.target_triple},
          std::pair{"artifact_digest", &a.artifact_digest}}) {
        ZZ_ASSIGN_OR_RETURN(auto s, detail::read_string(v, key));
        *slot = std::move(s);
    }
    ZZ_ASSIGN_OR_RETURN(auto issued, detail::read_u64(v, "issued_at_unix_ms"));
    a.issued_at_unix_ms = issued;
    if (const Value* e = detail::optional_member(v, "expires_at_unix_ms")) {
        auto n = e->get_u64();
        if (!n) return std::unexpected("`expires_at_unix_ms` must be an unsigned integer");
        a.expires_at_unix_ms = *n;
    }
    for (auto [key, slot] :
         {std::pair{"supported_protocol_generation_min", &a.supported_protocol_generation_min},
          std::pair{"supported_protocol_generation_max", &a.supported_protocol_generation_max}}) {
        if (const Value* e = detail::optional_member(v, key)) {
            auto n = e->get_u64();
            if (!n || *n > 0xffffffffu) {
                return std::unexpected(fmt::format("`{}` must be an unsigned integer", key));
            }
            *slot = static_cast<std::uint32_t>(*n);
        }
    }
    ZZ_ASSIGN_OR_RETURN(auto sig, detail::read_bytes(v, "signature"));
    a.signature = std::move(sig);
    return a;
}

ReleaseAttestationStatus peer_release_attestation_status(
    const std::optional<ReleaseBuildAttestation>& attestation, std::uint64_t now_unix_ms) {
    ReleaseAttestationStatus s;
    if (!attestation) return s;
    if (!attestation->verify(now_unix_ms)) {
        s.kind = ReleaseAttestationStatus::Kind::Invalid;
        return s;
    }
    s.kind = ReleaseAttestationStatus::Kind::Verified;
    s.signer_key_id = attestation->signer_key_id;
    s.node_version = attestation->node_version;
    return s;
}

ReleaseAttestationSummary ReleaseAttestationSummary::of(
    const std::optional<ReleaseBuildAttestation>& attestation, std::uint64_t now_unix_ms) {
    ReleaseAttestationSummary s;
    if (!attestation) return s;
    const auto& a = *attestation;
    s.signer_key_id = a.signer_key_id;
    s.node_version = a.node_version;
    s.build_id = a.build_id;
    s.commit = a.commit;
    s.target_triple = a.target_triple;
    s.artifact_digest = a.artifact_digest;
    s.issued_at_unix_ms = a.issued_at_unix_ms;
    s.expires_at_unix_ms = a.expires_at_unix_ms;
    s.supported_protocol_generation_min = a.supported_protocol_generation_min;
    s.supported_protocol_generation_max = a.supported_protocol_generation_max;
    if (auto ok = a.verify(now_unix_ms); ok) {
        s.status = "valid";
        s.verified = true;
    } else {
        s.status = "invalid";
        s.error = std::string(code(ok.error()));
    }
    return s;
}

void ReleaseAttestationSummary::write_json(Writer& w) const {
    auto opt = [&](std::string_view key, const auto& v) {
        w.key(key);
        if (v) {
            w.value(*v);
        } else {
            w.null();
        }
    };
    w.begin_object();
    w.member("status", status);
    opt("signer_key_id", signer_key_id);
    opt("node_version", node_version);
    opt("build_id", build_id);
    opt("commit", commit);
    opt("target_triple", target_triple);
    opt("artifact_digest", artifact_digest);
    opt("issued_at_unix_ms", issued_at_unix_ms);
    opt("expires_at_unix_ms", expires_at_unix_ms);
    opt("supported_protocol_generation_min", supported_protocol_generation_min);
    opt("supported_protocol_generation_max", supported_protocol_generation_max);
    opt("error", error);
    w.member("verified", verified);
    w.end_object();
}

void VuviRequirementPolicySummary::write_json(Writer& w) const {
    w.begin_object();
    w.member("policy_hash", policy_hash);
    w.key("requirements");
    requirements.write_json(w);
    w.end_object();
}

// ---- requirement-aware state ---------------------------------------------------------------

std::expected<bool, std::string> install_requirement_vuvi_state_transition(
    std::optional<RequirementAwareVuviState>& current, RequirementAwareVuviState next) {
    if (!current) {
        current = std::move(next);
        return true;
    }
    if (current->vuvi_id == next.vuvi_id && current->policy_hash == next.policy_hash
        && current->genesis_policy == next.genesis_policy) {
        current = std::move(next);
        return false;
    }
    return std::unexpected(
        fmt::format("vuvi ID conflict: local vuvi is '{}' but bootstrap token requires '{}'",
                    current->vuvi_id, next.vuvi_id));
}

Check enrich_requirement_vuvi_state(std::optional<RequirementAwareVuviState>& current,
                                    std::string_view vuvi_id, std::string_view policy_hash,
                                    const VuviGenesisPolicy& policy,
                                    const SignedVuviGenesisPolicy& signed_policy) {
    if (!current || current->vuvi_id != vuvi_id || current->policy_hash != policy_hash
        || !(current->genesis_policy == policy)) {
        return std::unexpected(RejectReason::VuviPolicyMismatch);
    }
    current->signed_genesis_policy = signed_policy;
    return {};
}

// ---- adopted membership --------------------------------------------------------------------

bool AdoptedVuviMembership::matches_token(const SignedBootstrapToken& token) const {
    Bytes32 token_key{};
    if (token.origin_sign_public_key.size() != 32) return false;
    std::copy(token.origin_sign_public_key.begin(), token.origin_sign_public_key.end(),
              token_key.begin());
    return vuvi_id == token.vuvi_id && policy_hash == token.policy_hash
           && signed_policy.policy == token.genesis_policy
           && signed_policy.origin_sign_public_key == token_key;
}

std::expected<void, std::string> AdoptedVuviMembership::verify() const {
    if (auto ok = signed_policy.verify(); !ok) {
        return std::unexpected(
            fmt::format("adopted membership policy does not verify: {}", debug_name(ok.error())));
    }
    auto hash = signed_policy.policy.canonical_hash_hex();
    if (!hash || *hash != policy_hash) {
        return std::unexpected("adopted membership policy hash does not match its policy");
    }
    auto id = signed_policy.policy.policy_derived_vuvi_id();
    if (!id || *id != vuvi_id) {
        return std::unexpected("adopted membership vuvi id does not match its policy");
    }
    return {};
}

std::string AdoptedVuviMembership::to_json() const {
    std::string out;
    Writer w(out);
    w.begin_object();
    w.member("vuvi_id", vuvi_id);
    w.member("policy_hash", policy_hash);
    w.key("signed_policy");
    signed_policy.write_json(w);
    w.key("peer_addrs").begin_array();
    for (const auto& a : peer_addrs)
        w.value(a);
    w.end_array();
    w.end_object();
    return out;
}

bool AdoptedVuviMembership::operator==(const AdoptedVuviMembership& o) const {
    return to_json() == o.to_json();
}

std::expected<std::optional<AdoptedVuviMembership>, std::string> load_adopted_vuvi_membership(
    const std::filesystem::path& path) {
    auto text = support::fs::read_text(path);
    if (!text) {
        if (text.error().kind == support::fs::ErrorKind::not_found) return std::nullopt;
        return std::unexpected(fmt::format("read {}: {}", path.string(), text.error().message));
    }
    auto parse_error = [&](std::string why) {
        return std::unexpected(fmt::format("parse {}: {}", path.string(), why));
    };
    auto v = support::json::parse(*text);
    if (!v) return parse_error(v.error().to_string());
    AdoptedVuviMembership m;
    auto vuvi_id = detail::read_string(*v, "vuvi_id");
    if (!vuvi_id) return parse_error(vuvi_id.error());
    auto hash = detail::read_string(*v, "policy_hash");
    if (!hash) return parse_error(hash.error());
    auto sp = detail::object_member(*v, "signed_policy");
    if (!sp) return parse_error(sp.error());
    auto signed_policy = SignedVuviGenesisPolicy::from_json(**sp);
    if (!signed_policy) return parse_error(signed_policy.error());
    auto addrs = detail::object_member(*v, "peer_addrs");
    if (!addrs) return parse_error(addrs.error());
    const auto* arr = (*addrs)->get_array();
    if (arr == nullptr) return parse_error("`peer_addrs` must be a list");
    m.vuvi_id = std::move(*vuvi_id);
    m.policy_hash = std::move(*hash);
    m.signed_policy = std::move(*signed_policy);
    m.peer_addrs.assign(arr->begin(), arr->end());
    ZZ_RETURN_IF_ERROR(m.verify());
    return m;
}

std::expected<void, std::string> persist_adopted_vuvi_membership(
    const std::filesystem::path& path, const RequirementAwareVuviState& state,
    const std::vector<support::json::Value>& peer_addrs) {
    if (!state.signed_genesis_policy) return {};
    AdoptedVuviMembership m;
    m.vuvi_id = state.vuvi_id;
    m.policy_hash = state.policy_hash;
    m.signed_policy = *state.signed_genesis_policy;
    std::set<std::string> seen;
    for (const auto& a : peer_addrs) {
        auto id = a["id"].get_string();
        std::string key = id ? std::string(*id) : std::string{};
        if (id && !seen.insert(key).second) continue;
        m.peer_addrs.push_back(a);
    }
    if (auto ok = support::fs::write_private(path, m.to_json()); !ok) {
        return std::unexpected(fmt::format("write {}: {}", path.string(), ok.error().message));
    }
    return {};
}

}  // namespace tarnet_membership
