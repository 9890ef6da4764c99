// Transport-neutral HTTP answers: what a route wants sent, before any server framework sees it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel_inference_api::http {

struct Header {
    std::string name;  // lower case
    std::string value;
    bool operator==(const Header&) const = default;
};

// A complete buffered answer: status, headers in the order they are to be sent, body bytes.
struct Response {
    std::uint16_t status = 200;
    std::vector<Header> headers;
    std::string body;

    // The first value of a header (names compare case-insensitively).
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// "application/json" answers; the writers of this component produce compact JSON text.
Response json_response(std::uint16_t status, std::string body);

// A header value is text when every byte is a tab or lies in 0x20..0x7E.
bool is_header_text(std::string_view value);

}  // namespace corvel_inference_api::http
