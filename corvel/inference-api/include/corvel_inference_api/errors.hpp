// The one error type of the inference API and its OpenAI-style JSON envelope.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "corvel_inference_api/http.hpp"

namespace corvel_inference_api::errors {

// Fixes the OpenAI-style type and default code; the HTTP status is the raiser's choice.
enum class InferenceErrorKind : std::uint8_t {
    InvalidValue,
    InvalidApiKey,
    InsufficientQuota,
    ModelNotFound,
    RateLimitExceeded,
    PayloadTooLarge,
    Timeout,
    InternalServerError,
    ServiceUnavailable,
    ContextLengthExceeded,
    UnsupportedModelFeature,
    RequestCancelled,
};

std::string_view error_type_of(InferenceErrorKind kind);
std::string_view default_code_of(InferenceErrorKind kind);

// {"message", "type", "param", "code"}, every key always written.
struct ErrorBody {
    std::string message;
    std::string type;
    std::optional<std::string> param;
    std::optional<std::string> code;
    bool operator==(const ErrorBody&) const = default;
};

// {"error": ErrorBody}
struct ErrorResponse {
    ErrorBody error;
    [[nodiscard]] std::string to_json() const;
};

struct InferenceError {
    std::uint16_t status = 500;
    std::string message;
    std::string error_type;
    std::optional<std::string> param;
    std::optional<std::string> code;
    std::optional<std::uint64_t> retry_after_secs;

    bool operator==(const InferenceError&) const = default;

    static InferenceError from_kind(std::uint16_t status, InferenceErrorKind kind,
                                    std::string_view message);
    // The usual pairings, so call sites read as what happened.
    static InferenceError invalid_value(std::string_view message) {
        return from_kind(400, InferenceErrorKind::InvalidValue, message);
    }
    static InferenceError internal(std::string_view message) {
        return from_kind(500, InferenceErrorKind::InternalServerError, message);
    }
    // 404 ModelNotFound, "model not found: {model}".
    static InferenceError model_not_found(std::string_view model);
    // 405 InvalidValue, "method not allowed: {method}", code "method_not_allowed".
    static InferenceError method_not_allowed(std::string_view method);

    InferenceError with_code(std::string code) &&;
    InferenceError with_param(std::string param) &&;

    [[nodiscard]] ErrorBody body() const;
    // The message alone, as the error displays.
    [[nodiscard]] const std::string& display() const { return message; }
    // InferenceError { status: .., message: "..", error_type: "..", param: .., code: ..,
    // retry_after_secs: .. }
    [[nodiscard]] std::string debug() const;
    // The error's status, its envelope as JSON and, when set, "retry-after" in whole seconds.
    [[nodiscard]] http::Response into_response() const;
};

template <class T>
using Result = std::expected<T, InferenceError>;
using Status = std::expected<void, InferenceError>;

// Rewrites an upstream error body into the OpenAI envelope; nothing when the status is below
// 400 or the body already has the envelope's shape (the body then passes through unchanged).
std::optional<std::string> map_upstream_error_body(std::uint16_t status, std::string_view body);

}  // namespace corvel_inference_api::errors
