// The HTTP router of the inference API: one route table over one InferenceBackend, the two
// middleware layers that watch every request, body limits, the answers for unknown paths and
// wrong methods, and the small helpers every route shares.
//
//   auto routes = router::router_for_with_config(backend,
//   router::InferenceFrontendConfig::from_env()
//                                                   .with_lifecycle_observer(observer));
//   auto server = support::http::Server::start(rt.handle(), std::move(routes.router),
//                                              routes.server_options);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvel_inference_api/backend.hpp"
#include "corvel_inference_api/common/agent_session.hpp"
#include "corvel_inference_api/errors.hpp"
#include "corvel_inference_api/generation/response.hpp"
#include "corvel_inference_api/http.hpp"
#include "corvel_inference_api/lifecycle.hpp"
#include "corvel_inference_api/stream_lifecycle.hpp"
#include "support/http/server.hpp"

namespace corvel_inference_api::router {

using lifecycle::InferenceFrontendRoute;
using lifecycle::InferenceLifecycleContext;
using lifecycle::InferenceLifecycleObserver;
using lifecycle::InferenceOperation;
using lifecycle::InferenceUsage;
using lifecycle::TokenUsage;

inline constexpr std::size_t kDefaultBodyLimit = 4 * 1024 * 1024;
// The two audio upload routes read forms up to this.
inline constexpr std::size_t kAudioUploadBodyLimit = 65 * 1024 * 1024;
inline constexpr std::string_view kBackendTimeoutEnv = "VIRA_DIVIZE_RIVEROD_EROVAZE_VEZO";
inline constexpr std::string_view kTrustedHeaderEnv = "RERI_RIZOR_IDIREVO_DIRAVI";
inline constexpr std::string_view kLogTarget = "corvel_inference_api::router";

// What the backend time-out variable says.
struct ConfiguredTimeout {
    enum class Kind : std::uint8_t { NotConfigured, NoLimit, Seconds };
    Kind kind = Kind::NotConfigured;
    std::uint64_t seconds = 0;
    bool operator==(const ConfiguredTimeout&) const = default;
};
// Reads VIRA_DIVIZE_RIVEROD_EROVAZE_VEZO: unset, not UTF-8 or not whole seconds ("+" and digits
// after trimming) is not configured (the last two with a warning), 0 is no limit.
ConfiguredTimeout configured_backend_timeout();
// The same rule over the variable's raw value (nothing when unset).
ConfiguredTimeout read_backend_timeout(std::optional<std::string_view> raw);
// RERI_RIZOR_IDIREVO_DIRAVI as an HTTP header name, lower case; nothing when unset, not UTF-8
// or not a header name (the last two with a warning).
std::optional<std::string> read_trusted_header(std::optional<std::string_view> raw);

struct InferenceFrontendConfig {
    std::optional<std::string> trusted_agent_session_header;
    // Every backend call of the routes runs under it; none: no limit.
    std::optional<std::chrono::nanoseconds> backend_timeout = std::chrono::seconds(600);
    std::size_t body_limit = kDefaultBodyLimit;
    std::shared_ptr<InferenceLifecycleObserver> lifecycle_observer;
    // Filled from the backend when the router is built and none is given.
    std::shared_ptr<http_exchange::HttpExchangePolicy> http_exchange_policy;

    // The defaults, reading both environment variables now (time-out first): 600 s unless the
    // variable says otherwise, the trusted header when the variable names a valid one.
    static InferenceFrontendConfig from_env();
    InferenceFrontendConfig with_lifecycle_observer(
        std::shared_ptr<InferenceLifecycleObserver> observer) &&;
};

// The state every handler and both middleware layers share; immutable once the router is built.
struct FrontendState {
    InferenceFrontendConfig config;
    std::shared_ptr<backend::InferenceBackend> backend;

    [[nodiscard]] stream_lifecycle::StreamLifecycle stream_lifecycle(
        const InferenceLifecycleContext& context, InferenceOperation operation) const;
    // ResponseCompleted for a buffered answer that carries usage (nothing without an observer).
    void response_completed(const InferenceLifecycleContext& context, InferenceOperation operation,
                            const InferenceUsage& usage) const;
};

// ---- Response extensions --------------------------------------------------------------------

// The usage of a buffered answer, for the request's finish report.
struct TerminalUsage {
    TokenUsage usage;
};
struct ExchangeIdExtension {
    std::string exchange_id;
};
struct CapsuleMarkerExtension {
    generation::response::CapsuleMarker marker;
};
// Set on the server's own refusal of a body over the limit (the body was never read).
struct BodyLimitRejection {};

// ---- Shared helpers -------------------------------------------------------------------------

// The transport-neutral answer as the server sends it.
support::http::Response to_server_response(http::Response response);
// 200 with the JSON body, and TerminalUsage when the usage passes the terminal usage rule.
support::http::Response json_response_with_usage(std::string json, const InferenceUsage& usage);
// The error in the envelope the path calls for: the Messages error body below "/v1/messages",
// the OpenAI envelope (with "retry-after") everywhere else.
support::http::Response route_error(std::string_view target, const errors::InferenceError& error);
// The route of a request target (its path before any "?"; empty counts as "/").
InferenceFrontendRoute lifecycle_route(std::string_view target);
// The trusted agent-session identity of a request, when a header is configured and present.
errors::Result<std::optional<common::AgentSessionIdentity>> agent_session_from_header(
    const InferenceFrontendConfig& config, const support::http::Headers& headers);
// Settles the request's client nonce and rewrites its nonce headers: a client's origin header
// never survives; the canonical nonce replaces the client's, and the origin "frontend" is added
// when the nonce was made here.
lifecycle::ClientNonceHeaders apply_client_nonce_headers(support::http::Headers& headers);
// The lifecycle context the middleware placed on the request; nothing outside this router.
const InferenceLifecycleContext* lifecycle_context(const support::http::Request& request);
// The framework's answer when a handler runs without the lifecycle context (status 500).
support::http::Response missing_lifecycle_context();

// ---- The router -----------------------------------------------------------------------------

// The route table and what the server must apply around it: the body limit and the renderer of
// the server's own refusals (in the envelope each path calls for).
struct InferenceRouter {
    support::http::Router router;
    support::http::ServerOptions server_options;
    std::shared_ptr<const FrontendState> state;
};

InferenceRouter router_for(std::shared_ptr<backend::InferenceBackend> backend);
InferenceRouter router_for_with_config(std::shared_ptr<backend::InferenceBackend> backend,
                                       InferenceFrontendConfig config);

}  // namespace corvel_inference_api::router
