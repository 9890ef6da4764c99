#include <gtest/gtest.h>

#include "corvel_inference_api/errors.hpp"
#include "test_util.hpp"

namespace {
using corvel_inference_api::errors::InferenceError;
using corvel_inference_api::errors::InferenceErrorKind;
using corvel_inference_api::errors::map_upstream_error_body;

TEST(InferenceError, EnvelopeKeepsEveryKeyInOrder) {
    auto e = InferenceError::model_not_found("m1");
    EXPECT_EQ(e.status, 404);
    auto r = e.into_response();
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, R"({"error":{"message":"model not found: m1","type":"invalid_request_error",)"
                      R"("param":null,"code":"model_not_found"}})");
    EXPECT_FALSE(r.header("retry-after"));

    auto limited = InferenceError::from_kind(429, InferenceErrorKind::RateLimitExceeded, "busy");
    limited.retry_after_secs = 1;
    EXPECT_EQ(limited.into_response().header("retry-after"), "1");

    auto coded = InferenceError::from_kind(400, InferenceErrorKind::UnsupportedModelFeature, "x")
                     .with_code("guardrail_blocked")
                     .with_param("tools");
    EXPECT_EQ(coded.error_type, "invalid_request_error");
    EXPECT_EQ(coded.into_response().body,
              R"({"error":{"message":"x","type":"invalid_request_error","param":"tools",)"
              R"("code":"guardrail_blocked"}})");

    auto method = InferenceError::method_not_allowed("DELETE");
    EXPECT_EQ(method.status, 405);
    EXPECT_EQ(method.message, "method not allowed: DELETE");
    EXPECT_EQ(method.code, "method_not_allowed");
    EXPECT_EQ(method.error_type, "invalid_request_error");
    EXPECT_EQ(method.display(), "method not allowed: DELETE");
    EXPECT_EQ(method.debug(),
              R"(InferenceError { status: 405, message: "method not allowed: DELETE", )"
              R"(error_type: "invalid_request_error", param: None, )"
              R"(code: Some("method_not_allowed"), retry_after_secs: None })");
}

TEST(InferenceError, KindTableFixesTypeAndCode) {
    struct Case {
        InferenceErrorKind kind;
        const char* type;
        const char* code;
    };
    const Case cases[] = {
        {InferenceErrorKind::InvalidValue, "invalid_request_error", "invalid_value"},
        {InferenceErrorKind::InvalidApiKey, "authentication_error", "invalid_api_key"},
        {InferenceErrorKind::InsufficientQuota, "permission_error", "insufficient_quota"},
        {InferenceErrorKind::ModelNotFound, "invalid_request_error", "model_not_found"},
        {InferenceErrorKind::RateLimitExceeded, "rate_limit_error", "rate_limit_exceeded"},
        {InferenceErrorKind::PayloadTooLarge, "invalid_request_error", "payload_too_large"},
        {InferenceErrorKind::Timeout, "server_error", "timeout"},
        {InferenceErrorKind::InternalServerError, "server_error", "internal_server_error"},
        {InferenceErrorKind::ServiceUnavailable, "server_error", "service_unavailable"},
        {InferenceErrorKind::ContextLengthExceeded, "invalid_request_error",
         "context_length_exceeded"},
        {InferenceErrorKind::UnsupportedModelFeature, "invalid_request_error",
         "unsupported_model_feature"},
        {InferenceErrorKind::RequestCancelled, "invalid_request_error", "request_cancelled"},
    };
    for (const auto& c : cases) {
        auto e = InferenceError::from_kind(418, c.kind, "m");
        EXPECT_EQ(e.status, 418);
        EXPECT_EQ(e.error_type, c.type);
        EXPECT_EQ(e.code, c.code);
        EXPECT_FALSE(e.param);
        EXPECT_FALSE(e.retry_after_secs);
    }
}

TEST(MapUpstreamErrorBody, RewritesIntoTheEnvelope) {
    auto envelope = [](const char* message, const char* type, const char* code) {
        return std::string(R"({"error":{"message":")") + message + R"(","type":")" + type
               + R"(","param":null,"code":")" + code + R"("}})";
    };
    struct Case {
        std::uint16_t status;
        std::string body;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {200, "whatever", std::nullopt},
        {399, R"({"message":"x"})", std::nullopt},
        // Already the envelope's shape, whatever the status.
        {500, R"({"error":{"message":"m","type":"t"}})", std::nullopt},
        {500, R"({"error":{"message":"m"}})",
         envelope("m", "server_error", "internal_server_error")},
        {502, R"({"error":"plain"})", envelope("plain", "server_error", "service_unavailable")},
        // The top-level message wins; an empty one stays empty.
        {400, R"({"message":"top","error":{"message":"inner"}})",
         envelope("top", "invalid_request_error", "invalid_value")},
        {400, R"({"message":""})", envelope("", "invalid_request_error", "invalid_value")},
        {404, " \n\t ", envelope("Unknown error", "invalid_request_error", "model_not_found")},
        {500, "  upstream broke\n",
         envelope("upstream broke", "server_error", "internal_server_error")},
        {400, R"({"type":"exceed_context_size_error","message":"long"})",
         envelope("long", "invalid_request_error", "context_length_exceeded")},
        {400, R"({"error":{"message":"inner","type":7},"type":"other"})",
         envelope("inner", "invalid_request_error", "invalid_value")},
        {400, R"({"error":{"message":"m","type":"exceed_context_size_error","code":1},"x":0})",
         std::nullopt},
        {400, R"({"type":"other","message":"m"})",
         envelope("m", "invalid_request_error", "invalid_value")},
        // An empty top-level type hides the inner one.
        {400, R"({"type":"","message":"m","error":{"type":"exceed_context_size_error"}})",
         envelope("m", "invalid_request_error", "invalid_value")},
        {501, R"({"message":"no","type":"not_supported_error"})",
         envelope("no", "invalid_request_error", "unsupported_model_feature")},
        {501, R"({"message":"no"})", envelope("no", "server_error", "internal_server_error")},
        {401, "denied", envelope("denied", "authentication_error", "invalid_api_key")},
        {403, "quota", envelope("quota", "permission_error", "insufficient_quota")},
        {413, "big", envelope("big", "invalid_request_error", "payload_too_large")},
        {429, "slow down", envelope("slow down", "rate_limit_error", "rate_limit_exceeded")},
        {503, "down", envelope("down", "server_error", "service_unavailable")},
        {504, "late", envelope("late", "server_error", "timeout")},
        {418, "teapot", envelope("teapot", "invalid_request_error", "invalid_value")},
        {507, "full", envelope("full", "server_error", "internal_server_error")},
        // Invalid UTF-8 is replaced, not refused.
        {500, "bad \xFF byte",
         envelope("bad \xEF\xBF\xBD byte", "server_error", "internal_server_error")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(map_upstream_error_body(c.status, c.body), c.expected)
            << c.status << " " << c.body;
    }
}

}  // namespace
