#include "corvel_inference_api/errors.hpp"

#include <fmt/format.h>

#include "support/json.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace corvel_inference_api::errors {
namespace json = support::json;

namespace {
struct KindInfo {
    std::string_view type;
    std::string_view code;
};

KindInfo info(InferenceErrorKind kind) {
    switch (kind) {
        case InferenceErrorKind::InvalidValue:
            return {"invalid_request_error", "invalid_value"};
        case InferenceErrorKind::InvalidApiKey:
            return {"authentication_error", "invalid_api_key"};
        case InferenceErrorKind::InsufficientQuota:
            return {"permission_error", "insufficient_quota"};
        case InferenceErrorKind::ModelNotFound:
            return {"invalid_request_error", "model_not_found"};
        case InferenceErrorKind::RateLimitExceeded:
            return {"rate_limit_error", "rate_limit_exceeded"};
        case InferenceErrorKind::PayloadTooLarge:
            return {"invalid_request_error", "payload_too_large"};
        case InferenceErrorKind::Timeout:
            return {"server_error", "timeout"};
        case InferenceErrorKind::InternalServerError:
            return {"server_error", "internal_server_error"};
        case InferenceErrorKind::ServiceUnavailable:
            return {"server_error", "service_unavailable"};
        case InferenceErrorKind::ContextLengthExceeded:
            return {"invalid_request_error", "context_length_exceeded"};
        case InferenceErrorKind::UnsupportedModelFeature:
            return {"invalid_request_error", "unsupported_model_feature"};
        case InferenceErrorKind::RequestCancelled:
            return {"invalid_request_error", "request_cancelled"};
    }
    return {"server_error", "internal_server_error"};
}

void write_optional_debug(std::string& out, const std::optional<std::string>& v) {
    if (v) {
        out += "Some(" + support::debug_quoted(*v) + ")";
    } else {
        out += "None";
    }
}

InferenceErrorKind kind_for_upstream(std::uint16_t status, const std::optional<std::string>& type) {
    switch (status) {
        case 400:
            return type == "exceed_context_size_error" ? InferenceErrorKind::ContextLengthExceeded
                                                       : InferenceErrorKind::InvalidValue;
        case 401:
            return InferenceErrorKind::InvalidApiKey;
        case 403:
            return InferenceErrorKind::InsufficientQuota;
        case 404:
            return InferenceErrorKind::ModelNotFound;
        case 413:
            return InferenceErrorKind::PayloadTooLarge;
        case 429:
            return InferenceErrorKind::RateLimitExceeded;
        case 500:
            return InferenceErrorKind::InternalServerError;
        case 501:
            return type == "not_supported_error" ? InferenceErrorKind::UnsupportedModelFeature
                                                 : InferenceErrorKind::InternalServerError;
        case 502:
        case 503:
            return InferenceErrorKind::ServiceUnavailable;
        case 504:
            return InferenceErrorKind::Timeout;
        default:
            return status < 500 ? InferenceErrorKind::InvalidValue
                                : InferenceErrorKind::InternalServerError;
    }
}
}  // namespace

std::string_view error_type_of(InferenceErrorKind kind) {
    return info(kind).type;
}
std::string_view default_code_of(InferenceErrorKind kind) {
    return info(kind).code;
}

std::string ErrorResponse::to_json() const {
    std::string out;
    json::Writer w(out);
    w.begin_object().key("error").begin_object();
    w.member("message", error.message).member("type", error.type);
    w.member("param", error.param).member("code", error.code);
    w.end_object().end_object();
    return out;
}

InferenceError InferenceError::from_kind(std::uint16_t status, InferenceErrorKind kind,
                                         std::string_view message) {
    InferenceError e;
    e.status = status;
    e.message = std::string(message);
    e.error_type = std::string(info(kind).type);
    e.code = std::string(info(kind).code);
    return e;
}

InferenceError InferenceError::model_not_found(std::string_view model) {
    return from_kind(404, InferenceErrorKind::ModelNotFound,
                     fmt::format("model not found: {}", model));
}

InferenceError InferenceError::method_not_allowed(std::string_view method) {
    return from_kind(405, InferenceErrorKind::InvalidValue,
                     fmt::format("method not allowed: {}", method))
        .with_code("method_not_allowed");
}

InferenceError InferenceError::with_code(std::string c) && {
    code = std::move(c);
    return std::move(*this);
}

InferenceError InferenceError::with_param(std::string p) && {
    param = std::move(p);
    return std::move(*this);
}

ErrorBody InferenceError::body() const {
    return ErrorBody{message, error_type, param, code};
}

std::string InferenceError::debug() const {
    std::string out =
        fmt::format("InferenceError {{ status: {}, message: {}, error_type: {}, param: ", status,
                    support::debug_quoted(message), support::debug_quoted(error_type));
    write_optional_debug(out, param);
    out += ", code: ";
    write_optional_debug(out, code);
    out += ", retry_after_secs: ";
    out += retry_after_secs ? fmt::format("Some({})", *retry_after_secs) : "None";
    out += " }";
    return out;
}

http::Response InferenceError::into_response() const {
    http::Response r = http::json_response(status, ErrorResponse{body()}.to_json());
    if (retry_after_secs) r.headers.push_back({"retry-after", std::to_string(*retry_after_secs)});
    return r;
}

std::optional<std::string> map_upstream_error_body(std::uint16_t status, std::string_view body) {
    if (status < 400) return std::nullopt;
    auto parsed = json::parse(body);
    const json::Value* value = parsed ? &*parsed : nullptr;
    if (value) {
        const json::Value& err = (*value)["error"];
        if (err.is_object() && err["message"].is_string() && err["type"].is_string())
            return std::nullopt;
    }

    std::string message;
    if (value && (*value)["message"].is_string()) {
        message = std::string((*value)["message"].as_string());
    } else if (value && (*value)["error"]["message"].is_string()) {
        message = std::string((*value)["error"]["message"].as_string());
    } else if (value && (*value)["error"].is_string()) {
        message = std::string((*value)["error"].as_string());
    } else {
        message = std::string(support::trim_unicode_white_space(support::utf8::lossy(body)));
        if (message.empty()) message = "Unknown error";
    }

    std::optional<std::string> upstream_type;
    if (value) {
        if (auto t = (*value)["type"].get_string()) {
            if (!t->empty()) upstream_type = std::string(*t);
        } else if (auto et = (*value)["error"]["type"].get_string()) {
            upstream_type = std::string(*et);
        }
    }

    // A status of four digits or more is no valid HTTP status.
    std::uint16_t kept = status >= 1000 ? 500 : status;
    InferenceError e =
        InferenceError::from_kind(kept, kind_for_upstream(status, upstream_type), message);
    return ErrorResponse{e.body()}.to_json();
}

}  // namespace corvel_inference_api::errors
