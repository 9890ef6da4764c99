#include "tarnet_host_runtime/network/discovery/lan_details.hpp"

#include <vector>

#include "decimal.hpp"
#include "support/digest.hpp"
#include "support/encoding.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace tarnet_host_runtime::network::discovery {

namespace json = support::json;

namespace {

// Each hash starts with its own label and a zero byte, identical on every node.
constexpr std::string_view kFingerprintLabel = "tarnet-lan-token-fingerprint-v1";
constexpr std::string_view kChallengeLabel = "tarnet-lan-details-challenge-v1";
constexpr std::string_view kProofLabel = "tarnet-lan-details-proof-v1";

std::string_view trim(std::string_view s) {
    return support::trim_ascii_white_space(s);
}

support::Digest32 labelled(std::string_view label, std::initializer_list<std::string_view> parts) {
    std::string data(label);
    data.push_back('\0');
    bool first = true;
    for (auto p : parts) {
        if (!first) data.push_back('\0');
        first = false;
        data.append(p);
    }
    return support::sha256(data);
}

std::string hex16(const support::Digest32& d) {
    return support::hex_encode(std::span<const std::uint8_t>(d.data(), 16));
}

bool is_hex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

}  // namespace

std::string lan_token_fingerprint(std::string_view token) {
    return hex16(labelled(kFingerprintLabel, {trim(token)}));
}

std::string lan_details_challenge_for_bucket(std::string_view fingerprint, std::uint64_t bucket) {
    auto b = std::to_string(bucket);
    return "v1:" + b + ":" + hex16(labelled(kChallengeLabel, {trim(fingerprint), b}));
}

std::string lan_details_token_proof(std::string_view token, std::string_view challenge) {
    return support::hex_encode(labelled(kProofLabel, {trim(token), trim(challenge)}));
}

bool verify_lan_details_token_proof(std::string_view token, std::string_view fingerprint,
                                    std::string_view challenge, std::string_view proof,
                                    std::uint64_t now) {
    if (trim(token).empty()) return false;
    auto fp = trim(fingerprint);
    if (lan_token_fingerprint(token) != fp) return false;
    auto ch = trim(challenge);
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        auto colon = ch.find(':', start);
        parts.push_back(ch.substr(start, colon == std::string_view::npos ? colon : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (parts.size() != 3 || parts[0] != "v1" || parts[2].size() != 32 || !is_hex(parts[2]))
        return false;
    auto bucket = detail::parse_decimal_u64(parts[1]);
    if (!bucket) return false;
    auto current = now / kBucketSeconds;
    if ((*bucket > current ? *bucket - current : current - *bucket) > 1) return false;
    if (lan_details_challenge_for_bucket(fp, *bucket) != ch) return false;
    std::string given(trim(proof));
    for (auto& c : given)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    auto expected = lan_details_token_proof(token, challenge);
    return given.size() == expected.size() && support::constant_time_equal(given, expected);
}

std::expected<LanDetailsProofRequest, std::string> LanDetailsProofRequest::from_json(
    std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed) return std::unexpected(parsed.error().to_string());
    if (!parsed->is_object())
        return std::unexpected("invalid type: " + json::describe(*parsed) + ", expected an object");
    LanDetailsProofRequest r;
    for (auto [key, out] :
         {std::pair<std::string_view, std::string*>{"token_fingerprint", &r.token_fingerprint},
          {"challenge", &r.challenge},
          {"proof", &r.proof}}) {
        const auto* v = parsed->find(key);
        if (!v) return std::unexpected("missing field `" + std::string(key) + "`");
        auto s = v->get_string();
        if (!s)
            return std::unexpected("invalid type: " + json::describe(*v)
                                   + ", expected a string for `" + std::string(key) + "`");
        *out = std::string(*s);
    }
    return r;
}

LanDetailsResponse LanDetailsResponse::from_local_listing(nostr::VuviListing listing,
                                                          std::string fingerprint,
                                                          std::string challenge,
                                                          std::optional<std::string> version) {
    listing.invite_token.clear();
    return {std::move(listing), std::move(fingerprint), std::move(challenge), std::move(version)};
}

std::string LanDetailsResponse::to_json() const {
    std::string out = "{\"mode\":\"mdns\",\"scope\":\"lan\",\"source\":";
    json::write_string(out, kMdnsSource);
    out += ",\"service_type\":";
    json::write_string(out, kServiceType);
    out += ",\"listing\":" + nostr::write_listing(listing) + ",\"token_fingerprint\":";
    json::write_string(out, token_fingerprint);
    out +=
        ",\"join_material\":\"requires_supplied_token\",\"joinable_with_supplied_token\":true,"
        "\"details_path\":";
    json::write_string(out, kDetailsPath);
    out += ",\"proof_challenge\":";
    json::write_string(out, proof_challenge);
    out += ",\"published_version\":";
    if (published_version) {
        json::write_string(out, *published_version);
    } else {
        out += "null";
    }
    out += "}";
    return out;
}

}  // namespace tarnet_host_runtime::network::discovery
