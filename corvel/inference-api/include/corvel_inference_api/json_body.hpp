// Reading request bodies: the JSON path of a failing value, and the body rejections that the
// routes turn into "invalid JSON request body: ..." and "request body too large: ..." errors.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "corvel_inference_api/errors.hpp"
#include "support/json.hpp"
#include "support/propagate.hpp"

namespace corvel_inference_api::json_body {
namespace json = support::json;

// Where an error found while reading `root` points: keys joined by ".", array elements as
// "[i]" ("messages[0].role"); empty for the body as a whole (not an object, a missing or
// repeated top-level key) and for errors that carry no source position.
std::string error_path(const json::Value& root, const json::Error& error);

// Parses `text` and reads it with `read` (json::Result<T>(const json::Value&)). A failure
// inside a member names its path before the reason ("max_tokens: invalid type: ..."), and every
// failure ends with " at line L column C".
template <class F>
auto read_text(std::string_view text, F&& read)
    -> decltype(read(std::declval<const json::Value&>())) {
    ZZ_ASSIGN_OR_RETURN(auto value, json::parse(text));
    auto result = read(value);
    if (!result) {
        std::string path = error_path(value, result.error());
        if (!path.empty()) result.error().message = path + ": " + result.error().message;
        result.error().locate(text);
    }
    return result;
}

// Why a body could not be taken as JSON, with the detail text the route puts after its prefix.
enum class RejectionKind : std::uint8_t {
    MissingJsonContentType,
    BodyTooLarge,
    BodyUnreadable,
    SyntaxError,  // not JSON (also too deep, or followed by more than white space)
    DataError,    // JSON that does not fit the request type
};

struct JsonRejection {
    RejectionKind kind;
    std::string detail;

    static JsonRejection missing_json_content_type();
    // `transport_detail` is the server's own description of the failure.
    static JsonRejection body_too_large(std::string transport_detail);
    static JsonRejection body_unreadable(std::string transport_detail);
    // "Failed to parse the request body as JSON: ..." or "Failed to deserialize the JSON body
    // into the target type: ...", by the error's category.
    static JsonRejection from_read_error(const json::Error& error);
};

// "application/json" or any "application/...+json", parameters allowed, any case.
bool is_json_content_type(std::string_view content_type);

// The body of a JSON route read into a request: content type first, then the text with path
// tracking. `read` is json::Result<T>(const json::Value&).
template <class F>
auto extract_json(std::optional<std::string_view> content_type, std::string_view body, F&& read)
    -> std::expected<typename decltype(read(std::declval<const json::Value&>()))::value_type,
                     JsonRejection> {
    if (!content_type || !is_json_content_type(*content_type))
        return std::unexpected(JsonRejection::missing_json_content_type());
    auto result = read_text(body, read);
    if (!result) return std::unexpected(JsonRejection::from_read_error(result.error()));
    return std::move(*result);
}

// 413 PayloadTooLarge "request body too large: {detail}" for an over-limit body, otherwise
// 400 InvalidValue "invalid JSON request body: {detail}".
errors::InferenceError rejection_error(const JsonRejection& rejection);

template <class T>
errors::Result<T> json_payload(std::expected<T, JsonRejection> payload) {
    if (!payload) return std::unexpected(rejection_error(payload.error()));
    return std::move(*payload);
}

}  // namespace corvel_inference_api::json_body
