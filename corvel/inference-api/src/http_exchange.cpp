#include "corvel_inference_api/http_exchange.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "corvel_inference_api/router.hpp"
#include "support/async.hpp"

namespace corvel_inference_api::http_exchange {

namespace http = support::http;
namespace async = support::async;
using errors::InferenceError;

namespace {

bool is_observed_path(std::string_view path) {
    return path == "/v1/chat/completions" || path == "/v1/completions" || path == "/v1/responses";
}

bool is_header_name(std::string_view name) {
    if (name.empty()) return false;
    return std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
               || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

bool is_header_value(std::string_view value) {
    return std::ranges::all_of(value, [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return (c >= 0x20 || c == '\t') && c != 0x7F;
    });
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

// The task-local slot: which request task runs an observed handler, under which id. A task is
// known by its cancellation token, which no other task shares (spawned tasks get children).
struct ObservationScopes {
    std::mutex lock;
    std::vector<std::pair<async::CancellationToken, std::string>> active;
};
ObservationScopes& scopes() {
    static ObservationScopes s;
    return s;
}

class ScopeGuard {
  public:
    ScopeGuard(async::CancellationToken token, std::string id) : token_(token) {
        std::lock_guard g(scopes().lock);
        scopes().active.emplace_back(std::move(token), std::move(id));
    }
    ~ScopeGuard() {
        std::lock_guard g(scopes().lock);
        auto& active = scopes().active;
        for (auto it = active.begin(); it != active.end(); ++it) {
            if (it->first == token_) {
                active.erase(it);
                break;
            }
        }
    }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;

  private:
    async::CancellationToken token_;
};

void apply_plugin_headers(http::Response& resp, const HttpExchangeAdmission& admission) {
    std::map<std::string, std::string> proposed;
    for (const auto& [name, value] : admission.response_headers)
        proposed.insert_or_assign(lower(name), value);
    if (admission.observer)
        for (auto& [name, value] : admission.observer->response_headers())
            proposed.insert_or_assign(lower(name), std::move(value));
    for (const auto& [name, value] : proposed) {
        if (name.size() < 9 || !name.starts_with("x-plugin-")) continue;
        if (!is_header_name(name) || !is_header_value(value)) continue;
        resp.headers.add(name, value);
    }
}

// Hands what the body yields on, showing the observer the bytes each piece puts on the wire.
template <class T>
async::Task<void> forward_observed(async::Receiver<T> pieces, async::Sender<T> out,
                                   std::shared_ptr<wire_bytes::WireBytesObserver> observer) {
    auto observed = wire_bytes::observe_response_body(std::move(observer), false);
    for (;;) {
        auto piece = co_await pieces.recv();
        if (!piece) break;
        if constexpr (std::is_same_v<T, http::SseEvent>) {
            std::string bytes = piece->format();
            observed.on_data(support::as_bytes(std::string_view(bytes)), false);
        } else {
            observed.on_data(support::as_bytes(std::string_view(*piece)), false);
        }
        auto sent = co_await out.send(std::move(*piece));
        if (!sent) co_return;  // the client went away: the tap ends as cancelled
    }
    observed.on_end();
}

// Gives the observer the answer's bytes as they are sent, and their end.
void observe_body(http::Response& resp, std::shared_ptr<wire_bytes::WireBytesObserver> observer) {
    switch (resp.kind()) {
        case http::Response::Kind::whole: {
            auto observed = wire_bytes::observe_response_body(observer, resp.body.empty());
            if (!resp.body.empty())
                observed.on_data(support::as_bytes(std::string_view(resp.body)), true);
        } break;
        case http::Response::Kind::events: {
            auto [tx, rx] = async::channel<http::SseEvent>(32);
            async::spawn(
                forward_observed<http::SseEvent>(std::move(resp.events()), std::move(tx), observer))
                .detach();
            http::Response replaced = http::Response::sse(std::move(rx), resp.keep_alive());
            replaced.status = resp.status;
            replaced.headers = std::move(resp.headers);
            replaced.extensions = std::move(resp.extensions);
            resp = std::move(replaced);
        } break;
        case http::Response::Kind::stream: {
            auto [tx, rx] = async::channel<std::string>(32);
            std::string content_type(resp.headers.get("content-type").value_or(""));
            async::spawn(
                forward_observed<std::string>(std::move(resp.chunks()), std::move(tx), observer))
                .detach();
            http::Response replaced =
                http::Response::stream(std::move(rx), content_type, resp.status);
            replaced.headers = std::move(resp.headers);
            replaced.extensions = std::move(resp.extensions);
            resp = std::move(replaced);
        } break;
        case http::Response::Kind::websocket:
            break;
    }
}

}  // namespace

InferenceError observation_limit_error() {
    return InferenceError::from_kind(413, errors::InferenceErrorKind::PayloadTooLarge,
                                     "request body exceeds lifecycle observation limit");
}

async::Task<http::Response> http_exchange_middleware(
    std::shared_ptr<const router::FrontendState> state, http::Request& req, http::Next next) {
    const auto& policy = state->config.http_exchange_policy;
    if (!policy) co_return co_await next(req);
    bool enabled = co_await policy->is_enabled();
    if (!enabled || !is_observed_path(req.path())) co_return co_await next(req);

    auto id = req.extensions.get<corvel_events::identifiers::RequestId>();
    corvel_events::identifiers::RequestId request_id =
        id ? *id
           : lifecycle::request_id_from_headers_or_generate(req.headers.get_all("x-request-id"));
    // The server refuses a body over the limit without reading it; an observed exchange answers
    // that itself, before the policy sees anything.
    if (auto length = req.header("content-length")) {
        std::uint64_t n = 0;
        bool numeric = !length->empty();
        for (char c : *length) {
            numeric = numeric && c >= '0' && c <= '9';
            if (numeric) n = n > (UINT64_MAX - 9) / 10 ? UINT64_MAX : n * 10 + (c - '0');
        }
        if (numeric && n > state->config.body_limit)
            co_return router::to_server_response(observation_limit_error().into_response());
    }

    std::string path(req.path());
    auto receiving = policy->received(req.method_name, path, req.headers, req.body, request_id);
    HttpExchangeAdmission admission = co_await receiving;
    http::Response resp;
    if (admission.rejection) {
        resp = router::to_server_response(admission.rejection->into_response());
    } else if (admission.observation_id) {
        auto token = co_await async::this_task::token();
        ScopeGuard scope(token, *admission.observation_id);
        resp = co_await next(req);
    } else {
        resp = co_await next(req);
    }
    apply_plugin_headers(resp, admission);
    if (admission.observer) {
        admission.observer->response_status(static_cast<std::uint16_t>(resp.status));
        observe_body(resp, admission.observer);
    }
    co_return resp;
}

async::Task<std::optional<std::string>> current_http_exchange_observation_id() {
    auto token = co_await async::this_task::token();
    std::lock_guard g(scopes().lock);
    for (const auto& [owner, id] : scopes().active)
        if (owner == token) co_return id;
    co_return std::nullopt;
}

}  // namespace corvel_inference_api::http_exchange
