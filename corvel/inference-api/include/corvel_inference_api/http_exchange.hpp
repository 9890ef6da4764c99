// Observation of the raw HTTP exchanges of the generation routes ("/v1/chat/completions",
// "/v1/completions", "/v1/responses") by an outside party: it sees each request's method, path,
// headers, body and request id before the handler runs, may refuse it, may add "x-plugin-"
// headers to the answer and may watch every byte of the answer's body.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvel_events/identifiers.hpp"
#include "corvel_inference_api/errors.hpp"
#include "corvel_inference_api/wire_bytes.hpp"
#include "support/async/task.hpp"
#include "support/http/server.hpp"

namespace corvel_inference_api::router {
struct FrontendState;
}

namespace corvel_inference_api::http_exchange {

struct HttpExchangeAdmission {
    // Present: the request is answered with this error and never reaches its handler.
    std::optional<errors::InferenceError> rejection;
    std::vector<std::pair<std::string, std::string>> response_headers;
    // While the handler runs, current_http_exchange_observation_id() answers this.
    std::optional<std::string> observation_id;
    std::shared_ptr<wire_bytes::WireBytesObserver> observer;
};

// Shared by every request of a router; must be safe to call from many tasks at once.
class HttpExchangePolicy {
  public:
    virtual ~HttpExchangePolicy() = default;
    // Asked once per request, on every route, before its path is looked at.
    virtual support::async::Task<bool> is_enabled() = 0;
    // `headers` and `body` stay valid until the returned task has finished.
    virtual support::async::Task<HttpExchangeAdmission> received(
        std::string method, std::string path, const support::http::Headers& headers,
        std::string_view body, corvel_events::identifiers::RequestId request_id) = 0;
};

// The inner middleware layer of the router.
support::async::Task<support::http::Response> http_exchange_middleware(
    std::shared_ptr<const router::FrontendState> state, support::http::Request& req,
    support::http::Next next);

// The observation id of the exchange whose handler runs on the calling task; nothing outside
// such a handler (work handed to other tasks or threads does not see it either).
support::async::Task<std::optional<std::string>> current_http_exchange_observation_id();

// The error of an observed request whose body is over the router's limit.
errors::InferenceError observation_limit_error();

}  // namespace corvel_inference_api::http_exchange
