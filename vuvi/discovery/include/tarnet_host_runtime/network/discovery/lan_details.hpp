// The LAN details token proof. A vuvi advertised on the LAN shows a fingerprint of its invite
// token, never the token; a LAN client that holds a matching token proves it by hashing the token
// with a five-minute challenge and receives the node's listing (without the token) from
// POST "/api/discovery/lan-details". The node only answers proofs; it never sends one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tarnet_host_runtime/network/nostr/listing.hpp"

namespace tarnet_host_runtime::network::discovery {

inline constexpr std::string_view kServiceType = "_tarnet._tcp.local.";
inline constexpr std::string_view kDetailsPath = "/api/discovery/lan-details";
inline constexpr std::string_view kJoinMaterial = "requires_supplied_token";
// Names the mDNS implementation in use, in advertisements read and details answered.
inline constexpr std::string_view kMdnsSource = "tarnet-mdns";
inline constexpr std::uint64_t kBucketSeconds = 300;

// 32 lower-case hex digits.
std::string lan_token_fingerprint(std::string_view token);
// "v1:{bucket}:{32 hex digits}"
std::string lan_details_challenge_for_bucket(std::string_view fingerprint, std::uint64_t bucket);
// 64 lower-case hex digits.
std::string lan_details_token_proof(std::string_view token, std::string_view challenge);
// `token` is the node's own invite token; the rest come from the request.
bool verify_lan_details_token_proof(std::string_view token, std::string_view fingerprint,
                                    std::string_view challenge, std::string_view proof,
                                    std::uint64_t now_unix_secs);

struct LanDetailsProofRequest {
    std::string token_fingerprint;
    std::string challenge;
    std::string proof;

    // The error names the missing or mistyped member.
    static std::expected<LanDetailsProofRequest, std::string> from_json(std::string_view body);
};

struct LanDetailsResponse {
    nostr::VuviListing listing;  // invite token emptied
    std::string token_fingerprint;
    std::string proof_challenge;
    std::optional<std::string> published_version;

    static LanDetailsResponse from_local_listing(nostr::VuviListing listing,
                                                 std::string fingerprint, std::string challenge,
                                                 std::optional<std::string> version);
    [[nodiscard]] std::string to_json() const;
};

// The endpoint's answer: status and body.
struct LanDetailsAnswer {
    int status = 200;
    std::string body;  // the response JSON, or the error text
};

// POST "/api/discovery/lan-details": 400 "Invalid JSON body: ...", 404 outside mDNS discovery
// mode, 403 "Invalid LAN discovery proof", else 200 with the listing built by `build_listing`.
template <class BuildListing>
LanDetailsAnswer answer_lan_details(std::string_view body, bool mdns_mode,
                                    std::string_view invite_token, std::uint64_t now_unix_secs,
                                    BuildListing&& build_listing,
                                    std::optional<std::string> version) {
    auto req = LanDetailsProofRequest::from_json(body);
    if (!req) return {400, "Invalid JSON body: " + req.error()};
    if (!mdns_mode) return {404, "LAN discovery details are only available in mDNS discovery mode"};
    if (!verify_lan_details_token_proof(invite_token, req->token_fingerprint, req->challenge,
                                        req->proof, now_unix_secs))
        return {403, "Invalid LAN discovery proof"};
    return {200, LanDetailsResponse::from_local_listing(build_listing(), req->token_fingerprint,
                                                        req->challenge, std::move(version))
                     .to_json()};
}

}  // namespace tarnet_host_runtime::network::discovery
