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

std::string_view route_name(InferenceFrontendRoute route) {
    constexpr std::string_view kNames[] = {"Health",
                                           "Healthz",
                                           "Readyz",
                                           "Models",
                                           "Embeddings",
                                           "Rerank",
                                           "AudioSpeech",
                                           "AudioTranscriptions",
                                           "AudioTranslations",
                                           "ChatCompletions",
                                           "Completions",
                                           "Responses",
                                           "Decisions",
                                           "Messages",
                                           "MessagesCountTokens",
                                           "SystemOne",
                                           "Realtime",
                                           "Unknown"};
    return kNames[static_cast<std::size_t>(route)];
}

InferenceFrontendRoute route_for_path(std::string_view path) {
    using R = InferenceFrontendRoute;
    struct Entry {
        std::string_view path;
        R route;
    };
    static constexpr Entry kTable[] = {
        {"/health", R::Health},
        {"/healthz", R::Healthz},
        {"/readyz", R::Readyz},
        {"/v1/models", R::Models},
        {"/v1/embeddings", R::Embeddings},
        {"/v1/rerank", R::Rerank},
        {"/v1/audio/speech", R::AudioSpeech},
        {"/v1/audio/transcriptions", R::AudioTranscriptions},
        {"/v1/audio/translations", R::AudioTranslations},
        {"/v1/chat/completions", R::ChatCompletions},
        {"/v1/completions", R::Completions},
        {"/v1/responses", R::Responses},
        {"/v1/decisions", R::Decisions},
        {"/v1/messages", R::Messages},
        {"/v1/messages/count_tokens", R::MessagesCountTokens},
        {"/v1/systemone", R::SystemOne},
        {"/systemone", R::SystemOne},
        {"/v1/realtime", R::Realtime},
    };
    for (const auto& e : kTable)
        if (e.path == path) return e.route;
    return R::Unknown;
}

std::string_view method_name(InferenceRequestMethod method) {
    switch (method) {
        case InferenceRequestMethod::Get:
            return "Get";
        case InferenceRequestMethod::Post:
            return "Post";
        case InferenceRequestMethod::Other:
            break;
    }
    return "Other";
}

InferenceRequestMethod request_method(std::string_view http_method) {
    if (http_method == "GET") return InferenceRequestMethod::Get;
    if (http_method == "POST") return InferenceRequestMethod::Post;
    return InferenceRequestMethod::Other;
}

std::string_view operation_label(InferenceOperation operation) {
    constexpr std::string_view kLabels[] = {"models",
                                            "embeddings",
                                            "rerank",
                                            "audio_speech",
                                            "audio_transcription",
                                            "audio_translation",
                                            "chat_completion",
                                            "chat_completion_stream",
                                            "completion",
                                            "completion_stream",
                                            "responses",
                                            "responses_stream",
                                            "messages",
                                            "messages_stream",
                                            "messages_count_tokens",
                                            "system_one"};
    return kLabels[static_cast<std::size_t>(operation)];
}

InferenceUsage InferenceUsage::from(const common::Usage& usage) {
    InferenceUsage out{usage.prompt_tokens, usage.completion_tokens, usage.total_tokens,
                       std::nullopt};
    if (usage.prompt_tokens_details)
        out.cached_prompt_tokens = usage.prompt_tokens_details->cached_tokens;
    return out;
}

std::optional<TokenUsage> terminal_usage(const InferenceUsage& usage) {
    std::uint64_t sum = std::uint64_t{usage.prompt_tokens} + usage.completion_tokens;
    if (sum != usage.total_tokens) return std::nullopt;
    TokenUsage out;
    out.prompt_tokens = usage.prompt_tokens;
    out.completion_tokens = usage.completion_tokens;
    out.total_tokens = usage.total_tokens;
    if (usage.cached_prompt_tokens && *usage.cached_prompt_tokens <= usage.prompt_tokens)
        out.cached_prompt_tokens = *usage.cached_prompt_tokens;
    return out;
}

InferenceFailureClass failure_class_for(std::uint16_t status) {
    switch (status) {
        case 499:
            return InferenceFailureClass::Cancelled;
        case 500:
            return InferenceFailureClass::Internal;
        case 504:
            return InferenceFailureClass::Timeout;
        default:
            return InferenceFailureClass::Other;
    }
}

std::string_view failure_class_name(InferenceFailureClass failure) {
    switch (failure) {
        case InferenceFailureClass::Timeout:
            return "Timeout";
        case InferenceFailureClass::Internal:
            return "Internal";
        case InferenceFailureClass::Cancelled:
            return "Cancelled";
        case InferenceFailureClass::Other:
            break;
    }
    return "Other";
}

InferenceRejectionReason rejection_reason_for(std::uint16_t status) {
    switch (status) {
        case 401:
        case 403:
            return InferenceRejectionReason::AdmissionDenied;
        case 404:
            return InferenceRejectionReason::NotFound;
        case 405:
            return InferenceRejectionReason::MethodNotAllowed;
        case 413:
            return InferenceRejectionReason::PayloadTooLarge;
        default:
            return InferenceRejectionReason::InvalidRequest;
    }
}

std::string_view rejection_label(InferenceRejectionReason reason) {
    switch (reason) {
        case InferenceRejectionReason::PayloadTooLarge:
            return "payload_too_large";
        case InferenceRejectionReason::MethodNotAllowed:
            return "method_not_allowed";
        case InferenceRejectionReason::NotFound:
            return "not_found";
        case InferenceRejectionReason::AdmissionDenied:
            return "admission_denied";
        case InferenceRejectionReason::InvalidRequest:
            break;
    }
    return "invalid_request";
}

std::uint16_t InferenceOutcome::status() const {
    return std::visit([](const auto& o) { return o.status; }, outcome);
}

std::string_view InferenceLifecycleEvent::name() const {
    constexpr std::string_view kNames[] = {
        "RequestReceived", "RequestRejected",    "BackendStarted",    "BackendFinished",
        "StreamStarted",   "ExchangeIdentified", "ResponseCompleted", "RequestFinished",
        "StreamFinished",  "StreamDropped",      "StreamCancelled",   "RequestDropped"};
    return kNames[event.index()];
}

const InferenceLifecycleContext& InferenceLifecycleEvent::context() const {
    return std::visit([](const auto& e) -> const InferenceLifecycleContext& { return e.context; },
                      event);
}

}  // namespace corvel_inference_api::lifecycle
