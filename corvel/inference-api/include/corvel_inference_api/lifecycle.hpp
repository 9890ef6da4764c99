// Request identity: the request id and the client nonce, read from request header values or
// made fresh, and rendered for the answer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvel_events/identifiers.hpp"
#include "corvel_inference_api/http.hpp"

namespace corvel_inference_api::lifecycle {

using corvel_events::identifiers::RequestId;
using corvel_events::identifiers::UuidBytes;

inline constexpr std::string_view REQUEST_ID_HEADER = "x-request-id";
inline constexpr std::string_view CLIENT_NONCE_HEADER = "x-capsule-client-nonce";
inline constexpr std::string_view CLIENT_NONCE_ORIGIN_HEADER = "x-capsule-nonce-origin";
// The origin value of a nonce the server made.
inline constexpr std::string_view FRONTEND_NONCE_ORIGIN = "frontend";

struct ClientNonceHeaders {
    std::string nonce;                  // canonical lower-case hyphenated UUID
    std::optional<std::string> origin;  // "frontend" when the server made the nonce

    bool operator==(const ClientNonceHeaders&) const = default;
    // What the answer repeats: the nonce header, and the origin header when there is one.
    [[nodiscard]] std::vector<http::Header> headers() const;
};

// Any UUID in the hyphenated, 32-digit, braced or URN form, either case, any version.
std::optional<RequestId> parse_request_id(std::string_view text);
// Only a version-4 UUID of the RFC 4122 variant.
std::optional<UuidBytes> parse_client_nonce(std::string_view text);
// A fresh random version-4 UUID, lower-case hyphenated.
std::string generate_client_nonce();
http::Header request_id_response_header(const RequestId& id);
// For a request whose client closed the connection.
constexpr std::uint16_t client_closed_request_status() {
    return 499;
}

// `values` are all values of "x-request-id" in the request, in order; only the first counts.
// A missing, non-text or unparsable value gives a fresh id.
RequestId request_id_from_headers_or_generate(std::span<const std::string_view> values);
// `values` are all values of "x-capsule-client-nonce". A single valid version-4 nonce is kept
// (canonicalised); none, several, non-text or anything else gives a fresh "frontend" nonce.
ClientNonceHeaders client_nonce_from_headers_or_generate(std::span<const std::string_view> values);

}  // namespace corvel_inference_api::lifecycle
