#include "corvel_inference_api/router.hpp"

#include <cstdlib>

#include "corvel_inference_api/anthropic/translate.hpp"
#include "corvel_inference_api/http_exchange.hpp"
#include "corvel_inference_api/json_body.hpp"
#include "corvel_inference_api/log.hpp"
#include "corvel_inference_api/request_lifecycle.hpp"
#include "corvel_inference_api/router/routes.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace corvel_inference_api::router {

namespace http = support::http;
using errors::InferenceError;
using errors::InferenceErrorKind;
using namespace lifecycle;

namespace {

std::optional<std::string_view> env(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string_view(value);
}

// HTTP token characters (RFC 9110).
bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

// A value the response may carry: no control byte but the tab, no DEL.
bool is_header_value(std::string_view value) {
    for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

std::string_view path_of(std::string_view target) {
    std::string_view path = target.substr(0, target.find('?'));
    return path.empty() ? std::string_view("/") : path;
}

bool is_messages_path(std::string_view path) {
    return path == "/v1/messages" || path.starts_with("/v1/messages/");
}

bool reads_json(InferenceFrontendRoute route) {
    using R = InferenceFrontendRoute;
    switch (route) {
        case R::Embeddings:
        case R::Rerank:
        case R::AudioSpeech:
        case R::ChatCompletions:
        case R::Completions:
        case R::Responses:
        case R::Decisions:
        case R::Messages:
        case R::MessagesCountTokens:
        case R::SystemOne:
            return true;
        default:
            return false;
    }
}

bool reads_form(InferenceFrontendRoute route) {
    return route == InferenceFrontendRoute::AudioTranscriptions
           || route == InferenceFrontendRoute::AudioTranslations;
}

bool is_multipart(std::optional<std::string_view> content_type) {
    if (!content_type) return false;
    std::string lower(content_type->substr(0, content_type->find(';')));
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return support::trim_unicode_white_space(lower) == "multipart/form-data";
}

// The server refuses a body over the limit before any handler reads it. A handler would have
// looked at the content type first, so a body that was never going to be read as JSON (or as a
// form) is refused for that instead.
void settle_body_limit_refusal(const http::Request& req, InferenceFrontendRoute route,
                               http::Response& resp) {
    if (!resp.extensions.get<BodyLimitRejection>()) return;
    auto content_type = req.header("content-type");
    if (reads_json(route) && !(content_type && json_body::is_json_content_type(*content_type))) {
        resp = route_error(req.target, json_body::rejection_error(
                                           json_body::JsonRejection::missing_json_content_type()));
    } else if (reads_form(route) && !is_multipart(content_type)) {
        resp = route_error(req.target, InferenceError::invalid_value(
                                           "invalid multipart request: Invalid `boundary` for "
                                           "`multipart/form-data` request"));
    }
}

InferenceError server_refusal(int status, std::string_view message, std::string_view target) {
    auto code = static_cast<std::uint16_t>(status);
    switch (status) {
        case 413: {
            std::string_view what = reads_form(lifecycle_route(target))
                                        ? "multipart body is too large: "
                                        : "request body too large: ";
            return InferenceError::from_kind(code, InferenceErrorKind::PayloadTooLarge,
                                             std::string(what) + "length limit exceeded");
        }
        case 404:
            return InferenceError::from_kind(404, InferenceErrorKind::InvalidValue,
                                             "route not found: " + std::string(target))
                .with_code("not_found");
        case 500:
            return InferenceError::internal(message);
        case 503:
            return InferenceError::from_kind(code, InferenceErrorKind::ServiceUnavailable, message);
        case 504:
            return InferenceError::from_kind(code, InferenceErrorKind::Timeout, message);
        default:
            return InferenceError::from_kind(code, InferenceErrorKind::InvalidValue, message);
    }
}

}  // namespace

// ---- Configuration --------------------------------------------------------------------------

ConfiguredTimeout read_backend_timeout(std::optional<std::string_view> raw) {
    if (!raw) return {};
    if (!support::utf8::is_valid(*raw)) {
        log::emit(log::Level::Warn, kLogTarget, "ignoring non-UTF-8 backend timeout configuration",
                  {{"env", std::string(kBackendTimeoutEnv)}});
        return {};
    }
    std::string_view text = support::trim_unicode_white_space(*raw);
    std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
    std::uint64_t seconds = 0;
    bool valid = !digits.empty();
    for (char c : digits) {
        if (c < '0' || c > '9' || seconds > (UINT64_MAX - static_cast<unsigned>(c - '0')) / 10) {
            valid = false;
            break;
        }
        seconds = seconds * 10 + static_cast<unsigned>(c - '0');
    }
    if (!valid) {
        log::emit(log::Level::Warn, kLogTarget,
                  "ignoring invalid backend timeout configuration; expected whole seconds",
                  {{"env", std::string(kBackendTimeoutEnv)}, {"value", std::string(*raw)}});
        return {};
    }
    if (seconds == 0) return {ConfiguredTimeout::Kind::NoLimit, 0};
    return {ConfiguredTimeout::Kind::Seconds, seconds};
}

ConfiguredTimeout configured_backend_timeout() {
    return read_backend_timeout(env(kBackendTimeoutEnv));
}

std::optional<std::string> read_trusted_header(std::optional<std::string_view> raw) {
    if (!raw) return std::nullopt;
    if (!support::utf8::is_valid(*raw)) {
        log::emit(log::Level::Warn, kLogTarget,
                  "ignoring non-UTF-8 trusted agent-session header configuration",
                  {{"env", std::string(kTrustedHeaderEnv)}});
        return std::nullopt;
    }
    bool valid = !raw->empty();
    for (char c : *raw)
        valid = valid && is_token_char(c);
    if (!valid) {
        log::emit(log::Level::Warn, kLogTarget,
                  "ignoring invalid trusted agent-session header configuration",
                  {{"env", std::string(kTrustedHeaderEnv)}, {"value", std::string(*raw)}});
        return std::nullopt;
    }
    std::string name(*raw);
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return name;
}

InferenceFrontendConfig InferenceFrontendConfig::from_env() {
    InferenceFrontendConfig config;
    auto timeout = configured_backend_timeout();
    switch (timeout.kind) {
        case ConfiguredTimeout::Kind::NotConfigured:
            config.backend_timeout = std::chrono::seconds(600);
            break;
        case ConfiguredTimeout::Kind::NoLimit:
            config.backend_timeout.reset();
            break;
        case ConfiguredTimeout::Kind::Seconds: {
            // Beyond what a duration holds: as good as no deadline, which is what it means.
            constexpr std::uint64_t kMaxSeconds =
                static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count()) / 1'000'000'000;
            config.backend_timeout = timeout.seconds > kMaxSeconds
                                         ? std::chrono::nanoseconds::max()
                                         : std::chrono::nanoseconds(std::chrono::seconds(
                                             static_cast<std::int64_t>(timeout.seconds)));
        } break;
    }
    config.trusted_agent_session_header = read_trusted_header(env(kTrustedHeaderEnv));
    return config;
}

InferenceFrontendConfig InferenceFrontendConfig::with_lifecycle_observer(
    std::shared_ptr<InferenceLifecycleObserver> observer) && {
    lifecycle_observer = std::move(observer);
    return std::move(*this);
}

stream_lifecycle::StreamLifecycle FrontendState::stream_lifecycle(
    const InferenceLifecycleContext& context, InferenceOperation operation) const {
    return {config.lifecycle_observer, context, operation};
}

void FrontendState::response_completed(const InferenceLifecycleContext& context,
                                       InferenceOperation operation,
                                       const InferenceUsage& usage) const {
    if (config.lifecycle_observer)
        config.lifecycle_observer->observe(
            InferenceLifecycleEvent{events::ResponseCompleted{usage, context, operation}});
}

// ---- Shared helpers -------------------------------------------------------------------------

http::Response to_server_response(corvel_inference_api::http::Response response) {
    http::Response out(response.status);
    for (auto& h : response.headers)
        out.headers.add(h.name, h.value);
    out.body = std::move(response.body);
    return out;
}

http::Response json_response_with_usage(std::string json, const InferenceUsage& usage) {
    http::Response out = http::Response::json(200, std::move(json));
    if (auto terminal = terminal_usage(usage)) out.extensions.insert(TerminalUsage{*terminal});
    return out;
}

http::Response route_error(std::string_view target, const InferenceError& error) {
    if (is_messages_path(path_of(target)))
        return to_server_response(anthropic::translate::AnthropicRejection{error}.into_response());
    return to_server_response(error.into_response());
}

InferenceFrontendRoute lifecycle_route(std::string_view target) {
    return route_for_path(path_of(target));
}

errors::Result<std::optional<common::AgentSessionIdentity>> agent_session_from_header(
    const InferenceFrontendConfig& config, const http::Headers& headers) {
    if (!config.trusted_agent_session_header) return std::nullopt;
    return common::agent_session_from_header(*config.trusted_agent_session_header,
                                             headers.get(*config.trusted_agent_session_header));
}

ClientNonceHeaders apply_client_nonce_headers(http::Headers& headers) {
    auto values = headers.get_all(CLIENT_NONCE_HEADER);
    ClientNonceHeaders nonce = client_nonce_from_headers_or_generate(values);
    headers.remove(CLIENT_NONCE_ORIGIN_HEADER);
    headers.set(CLIENT_NONCE_HEADER, nonce.nonce);
    if (nonce.origin) headers.set(CLIENT_NONCE_ORIGIN_HEADER, *nonce.origin);
    return nonce;
}

const InferenceLifecycleContext* lifecycle_context(const http::Request& request) {
    return request.extensions.get<InferenceLifecycleContext>();
}

http::Response missing_lifecycle_context() {
    return http::Response::text(
        500,
        "Missing request extension: Extension of type `InferenceLifecycleContext` was not "
        "found. Perhaps you forgot to add it?");
}

// ---- Middleware ------------------------------------------------------------------------------

Task<Response> frontend_lifecycle_middleware(State state, Request& req, http::Next next) {
    ClientNonceHeaders nonce = apply_client_nonce_headers(req.headers);
    auto id_values = req.headers.get_all(REQUEST_ID_HEADER);
    RequestId id = request_id_from_headers_or_generate(id_values);
    InferenceLifecycleContext context{id, lifecycle_route(req.target),
                                      request_method(req.method_name)};
    req.extensions.insert(id);
    req.extensions.insert(context);
    const auto& observer = state->config.lifecycle_observer;
    if (observer) observer->observe(InferenceLifecycleEvent{events::RequestReceived{context}});
    request_lifecycle::RequestLifecycle life(observer, context);

    Response resp = co_await next(req);
    // A stream reports its own end, also when its client is already gone.
    const bool streaming = resp.extensions.get<stream_lifecycle::StreamingResponse>() != nullptr;
    if (streaming) life.mark_finished();
    // The client is gone (or the server stopped for good): nobody reads this answer, and the
    // request ends as dropped, without headers or a log line.
    if (req.cancellation.is_cancelled()) co_return resp;

    settle_body_limit_refusal(req, context.route, resp);
    std::string id_text = id.to_string();
    resp.headers.set(REQUEST_ID_HEADER, id_text);
    resp.headers.set(CLIENT_NONCE_HEADER, nonce.nonce);
    if (nonce.origin) resp.headers.set(CLIENT_NONCE_ORIGIN_HEADER, *nonce.origin);
    if (const auto* capsule = resp.extensions.get<CapsuleMarkerExtension>();
        capsule && is_header_value(capsule->marker.capsule_id))
        resp.headers.set("x-capsule-id", capsule->marker.capsule_id);
    std::optional<std::string> exchange_id;
    if (const auto* exchange = resp.extensions.get<ExchangeIdExtension>()) {
        exchange_id = exchange->exchange_id;
        if (is_header_value(*exchange_id)) resp.headers.set("x-exchange-id", *exchange_id);
    }
    if (!streaming) {
        std::optional<TokenUsage> usage;
        if (const auto* terminal = resp.extensions.get<TerminalUsage>()) usage = terminal->usage;
        life.finish_with_usage(static_cast<std::uint16_t>(resp.status), std::move(usage),
                               std::move(exchange_id));
    }
    if (log::enabled(log::Level::Info)) {
        std::string status = std::to_string(resp.status);
        if (auto phrase = http::reason_phrase(resp.status); !phrase.empty())
            status.append(" ").append(phrase);
        log::emit(log::Level::Info, kLogTarget, "openai frontend request",
                  {{"request_id", std::move(id_text)},
                   {"method", std::string(method_name(context.method))},
                   {"route", std::string(route_name(context.route))},
                   {"status", std::move(status)}});
    }
    co_return resp;
}

// ---- The router -----------------------------------------------------------------------------

InferenceRouter router_for(std::shared_ptr<backend::InferenceBackend> backend) {
    return router_for_with_config(std::move(backend), InferenceFrontendConfig::from_env());
}

InferenceRouter router_for_with_config(std::shared_ptr<backend::InferenceBackend> backend,
                                       InferenceFrontendConfig config) {
    if (!config.http_exchange_policy) config.http_exchange_policy = backend->http_exchange_policy();
    auto state =
        std::make_shared<const FrontendState>(FrontendState{std::move(config), std::move(backend)});

    InferenceRouter out;
    out.state = state;
    http::Router& r = out.router;
    using Fn = Task<Response> (*)(State, Request&);
    auto bind = [&state](Fn fn) -> http::Handler {
        return [state, fn](Request& req) { return fn(state, req); };
    };
    http::RouteOptions upload;
    upload.body_limit = kAudioUploadBodyLimit;
    r.get("/health", bind(&health));
    r.get("/healthz", bind(&health));
    r.get("/readyz", bind(&ready));
    r.get("/v1/models", bind(&models));
    r.post("/v1/embeddings", bind(&embeddings));
    r.post("/v1/rerank", bind(&rerank));
    r.post("/v1/audio/speech", bind(&audio_speech));
    r.get("/v1/realtime", bind(&realtime));
    r.post("/v1/audio/transcriptions", bind(&audio_transcriptions), upload);
    r.post("/v1/audio/translations", bind(&audio_translations), upload);
    r.post("/v1/chat/completions", bind(&generation::chat_completions));
    r.post("/v1/completions", bind(&completions));
    r.post("/v1/responses", bind(&generation::responses));
    r.post("/v1/decisions", bind(&decisions));
    r.post("/v1/messages", bind(&anthropic::routes::messages));
    r.post("/v1/messages/count_tokens", bind(&anthropic::routes::messages_count_tokens));
    r.post("/v1/systemone", bind(&system_one));
    r.post("/systemone", bind(&system_one));
    r.fallback(bind(&not_found));
    r.method_not_allowed(bind(&method_not_allowed));
    // Outermost first: the lifecycle middleware sees every answer the exchange layer gives.
    r.use([state](Request& req, http::Next next) {
        return frontend_lifecycle_middleware(state, req, next);
    });
    r.use([state](Request& req, http::Next next) {
        return http_exchange::http_exchange_middleware(state, req, next);
    });

    out.server_options.body_limit = state->config.body_limit;
    out.server_options.error_renderer = [](int status, std::string_view message,
                                           std::string_view target) {
        Response resp = route_error(target, server_refusal(status, message, target));
        if (status == 413) resp.extensions.insert(BodyLimitRejection{});
        return resp;
    };
    return out;
}

}  // namespace corvel_inference_api::router
