// Request identity (the request id and the client nonce, read from request header values or
// made fresh, and rendered for the answer) and the lifecycle vocabulary of a request: its
// identity as the routes carry it, the backend operations, the usage a backend reports, how a
// call, a stream or a request ended, and the observer that is told all of it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvel_events/identifiers.hpp"
#include "corvel_events/usage.hpp"
#include "corvel_inference_api/common/usage.hpp"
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

// ---- Lifecycle vocabulary --------------------------------------------------------------------

using corvel_events::usage::TokenUsage;

// The route a request path names; the name (for logs) is the enumerator's.
enum class InferenceFrontendRoute : std::uint8_t {
    Health,
    Healthz,
    Readyz,
    Models,
    Embeddings,
    Rerank,
    AudioSpeech,
    AudioTranscriptions,
    AudioTranslations,
    ChatCompletions,
    Completions,
    Responses,
    Decisions,
    Messages,
    MessagesCountTokens,
    SystemOne,
    Realtime,
    Unknown,
};
std::string_view route_name(InferenceFrontendRoute route);
// Exact, case-sensitive comparison of a path (no query) with the route table.
InferenceFrontendRoute route_for_path(std::string_view path);

enum class InferenceRequestMethod : std::uint8_t { Get, Post, Other };
std::string_view method_name(InferenceRequestMethod method);
InferenceRequestMethod request_method(std::string_view http_method);

// The backend operation a call or stream performs; the label goes into request logs.
enum class InferenceOperation : std::uint8_t {
    Models = 0,
    Embeddings = 1,
    Rerank = 2,
    AudioSpeech = 3,
    AudioTranscription = 4,
    AudioTranslation = 5,
    ChatCompletion = 6,
    ChatCompletionStream = 7,
    Completion = 8,
    CompletionStream = 9,
    Responses = 10,
    ResponsesStream = 11,
    Messages = 12,
    MessagesStream = 13,
    MessagesCountTokens = 14,
    SystemOne = 15,
};
std::string_view operation_label(InferenceOperation operation);

// The identity of one request, carried as a request extension and inside every event.
struct InferenceLifecycleContext {
    RequestId request_id;
    InferenceFrontendRoute route = InferenceFrontendRoute::Unknown;
    InferenceRequestMethod method = InferenceRequestMethod::Other;
    bool operator==(const InferenceLifecycleContext&) const = default;
};

// Usage as a backend reports it.
struct InferenceUsage {
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    std::uint32_t total_tokens = 0;
    std::optional<std::uint32_t> cached_prompt_tokens;
    bool operator==(const InferenceUsage&) const = default;

    // The cached count is the usage's prompt token details, when it has them.
    static InferenceUsage from(const common::Usage& usage);
};

// A usage becomes the usage of a finished report only when prompt + completion = total; the
// cached count stays only when it does not exceed the prompt tokens.
std::optional<TokenUsage> terminal_usage(const InferenceUsage& usage);

enum class InferenceFailureClass : std::uint8_t {
    Other = 0,
    Timeout = 1,
    Internal = 2,
    Cancelled = 3
};
// 499 Cancelled, 500 Internal, 504 Timeout, anything else Other.
InferenceFailureClass failure_class_for(std::uint16_t status);
std::string_view failure_class_name(InferenceFailureClass failure);

enum class InferenceRejectionReason : std::uint8_t {
    InvalidRequest,
    PayloadTooLarge,
    MethodNotAllowed,
    NotFound,
    AdmissionDenied,
};
// 401 and 403 admission_denied, 404 not_found, 405 method_not_allowed, 413 payload_too_large,
// any other invalid_request.
InferenceRejectionReason rejection_reason_for(std::uint16_t status);
std::string_view rejection_label(InferenceRejectionReason reason);

struct InferenceOutcome {
    struct Completed {
        std::uint16_t status = 200;
        std::optional<TokenUsage> usage;
        bool operator==(const Completed&) const = default;
    };
    struct Failed {
        std::uint16_t status = 500;
        InferenceFailureClass failure = InferenceFailureClass::Other;
        bool operator==(const Failed&) const = default;
    };
    std::variant<Completed, Failed> outcome;
    bool operator==(const InferenceOutcome&) const = default;

    static InferenceOutcome completed(std::uint16_t status, std::optional<TokenUsage> usage = {}) {
        return {Completed{status, std::move(usage)}};
    }
    // The failure class follows from the status.
    static InferenceOutcome failed(std::uint16_t status) {
        return {Failed{status, failure_class_for(status)}};
    }
    [[nodiscard]] bool succeeded() const { return outcome.index() == 0; }
    [[nodiscard]] std::uint16_t status() const;
};

namespace events {
struct RequestReceived {
    InferenceLifecycleContext context;
    bool operator==(const RequestReceived&) const = default;
};
struct RequestRejected {
    InferenceLifecycleContext context;
    std::uint16_t status = 400;
    InferenceRejectionReason reason = InferenceRejectionReason::InvalidRequest;
    bool operator==(const RequestRejected&) const = default;
};
struct BackendStarted {
    InferenceLifecycleContext context;
    InferenceOperation operation = InferenceOperation::Models;
    bool operator==(const BackendStarted&) const = default;
};
struct BackendFinished {
    InferenceOutcome outcome;
    InferenceLifecycleContext context;
    InferenceOperation operation = InferenceOperation::Models;
    bool operator==(const BackendFinished&) const = default;
};
struct StreamStarted {
    InferenceLifecycleContext context;
    InferenceOperation operation = InferenceOperation::Models;
    bool operator==(const StreamStarted&) const = default;
};
struct ExchangeIdentified {
    std::string exchange_id;
    InferenceLifecycleContext context;
    bool operator==(const ExchangeIdentified&) const = default;
};
struct ResponseCompleted {
    InferenceUsage usage;
    InferenceLifecycleContext context;
    InferenceOperation operation = InferenceOperation::Models;
    bool operator==(const ResponseCompleted&) const = default;
};
struct RequestFinished {
    InferenceOutcome outcome;
    std::optional<std::string> exchange_id;
    InferenceLifecycleContext context;
    bool operator==(const RequestFinished&) const = default;
};
struct StreamFinished {
    InferenceOutcome outcome;
    InferenceLifecycleContext context;
    InferenceOperation operation = InferenceOperation::Models;
    bool operator==(const StreamFinished&) const = default;
};
struct StreamDropped {
    InferenceLifecycleContext context;
    InferenceOperation operation = InferenceOperation::Models;
    bool operator==(const StreamDropped&) const = default;
};
struct StreamCancelled {
    InferenceLifecycleContext context;
    InferenceOperation operation = InferenceOperation::Models;
    bool operator==(const StreamCancelled&) const = default;
};
struct RequestDropped {
    InferenceLifecycleContext context;
    bool operator==(const RequestDropped&) const = default;
};
}  // namespace events

// One thing observed about a request.
struct InferenceLifecycleEvent {
    std::variant<events::RequestReceived, events::RequestRejected, events::BackendStarted,
                 events::BackendFinished, events::StreamStarted, events::ExchangeIdentified,
                 events::ResponseCompleted, events::RequestFinished, events::StreamFinished,
                 events::StreamDropped, events::StreamCancelled, events::RequestDropped>
        event;
    bool operator==(const InferenceLifecycleEvent&) const = default;

    [[nodiscard]] std::string_view name() const;  // "RequestReceived", ...
    [[nodiscard]] const InferenceLifecycleContext& context() const;
    template <class E>
    [[nodiscard]] const E* get() const {
        return std::get_if<E>(&event);
    }
};

// Told everything the router sees of its requests. One observer serves every request of a
// router: it is called inline, from many tasks and threads at once, and must not block.
class InferenceLifecycleObserver {
  public:
    virtual ~InferenceLifecycleObserver() = default;
    virtual void observe(const InferenceLifecycleEvent& event) = 0;
};

}  // namespace corvel_inference_api::lifecycle
