#include "corvel_inference_api/lifecycle.hpp"

namespace corvel_inference_api::lifecycle {

using corvel_events::identifiers::parse_uuid_text;
using corvel_events::identifiers::random_uuid_v4;
using corvel_events::identifiers::uuid_text;

std::vector<http::Header> ClientNonceHeaders::headers() const {
    std::vector<http::Header> out{{std::string(CLIENT_NONCE_HEADER), nonce}};
    if (origin) out.push_back({std::string(CLIENT_NONCE_ORIGIN_HEADER), *origin});
    return out;
}

std::optional<RequestId> parse_request_id(std::string_view text) {
    auto bytes = parse_uuid_text(text);
    if (!bytes) return std::nullopt;
    return RequestId(*bytes);
}

std::optional<UuidBytes> parse_client_nonce(std::string_view text) {
    auto bytes = parse_uuid_text(text);
    if (!bytes) return std::nullopt;
    bool version4 = ((*bytes)[6] >> 4) == 4;
    bool rfc4122 = ((*bytes)[8] & 0xC0) == 0x80;
    if (!version4 || !rfc4122) return std::nullopt;
    return bytes;
}

std::string generate_client_nonce() {
    return uuid_text(random_uuid_v4());
}

http::Header request_id_response_header(const RequestId& id) {
    return {std::string(REQUEST_ID_HEADER), id.to_string()};
}

RequestId request_id_from_headers_or_generate(std::span<const std::string_view> values) {
    if (!values.empty() && http::is_header_text(values.front()))
        if (auto id = parse_request_id(values.front())) return *id;
    return RequestId::new_random();
}

ClientNonceHeaders client_nonce_from_headers_or_generate(std::span<const std::string_view> values) {
    // A repeated nonce header is never trusted, even when its first value is valid.
    if (values.size() == 1 && http::is_header_text(values.front()))
        if (auto nonce = parse_client_nonce(values.front()))
            return {uuid_text(*nonce), std::nullopt};
    return {generate_client_nonce(), std::string(FRONTEND_NONCE_ORIGIN)};
}

}  // namespace corvel_inference_api::lifecycle
