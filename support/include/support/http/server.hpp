// The HTTP/1.1 server every HTTP surface of the system runs on: a router (method and path,
// with {name} and trailing {*rest} segments), middleware around every request, body limits,
// time-outs, keep-alive, streamed and server-sent-event answers, WebSocket upgrades, client
// disconnects seen as cancellation, and a graceful shutdown that drains in-flight requests.
//
//   http::Router router;
//   router.use(request_ids);                                  // middleware, outermost first
//   router.get("/v1/models/{id}", [](http::Request& r) -> async::Task<http::Response> {
//       co_return http::Response::json(200, lookup(*r.param("id")));
//   });
//   auto server = http::Server::start(rt.handle(), std::move(router), {.port = 0});
//   server->port();                                           // the bound (ephemeral) port
//   co_await server->shutdown(std::chrono::seconds(5));       // drain, then cancel the rest
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/async/runtime.hpp"
#include "support/http/message.hpp"

namespace support::http {

using Handler = std::function<async::Task<Response>(Request&)>;

class Router;

// The rest of the chain after a middleware: `co_return co_await next(req);`.
class Next {
  public:
    async::Task<Response> operator()(Request& req) const;

  private:
    friend class Router;
    Next(const Router* r, std::size_t i, const Handler* endpoint)
        : router_(r), index_(i), endpoint_(endpoint) {}
    const Router* router_;
    std::size_t index_;
    const Handler* endpoint_;
};

// Runs before and after the rest of the chain; may answer by itself without calling `next`.
using Middleware = std::function<async::Task<Response>(Request&, Next)>;

struct RouteOptions {
    std::optional<std::size_t> body_limit;             // replaces the server's limit for this route
    std::optional<std::chrono::milliseconds> timeout;  // replaces the server's handler time-out
};

// Builds the answer for a request the server refuses itself (400, 404, 405, 408, 413, 431,
// 500, 503, 504); `target` is the request target when one was read.
using ErrorRenderer =
    std::function<Response(int status, std::string_view message, std::string_view target)>;

class Router {
  public:
    Router();

    // Patterns match the path exactly (the query plays no part). A segment "{name}" matches any
    // one segment, a last segment "{*name}" the rest of the path; literal segments win.
    Router& route(Method method, std::string_view pattern, Handler handler,
                  RouteOptions options = {});
    Router& get(std::string_view p, Handler h, RouteOptions o = {}) {
        return route(Method::get, p, std::move(h), o);
    }
    Router& post(std::string_view p, Handler h, RouteOptions o = {}) {
        return route(Method::post, p, std::move(h), o);
    }
    Router& put(std::string_view p, Handler h, RouteOptions o = {}) {
        return route(Method::put, p, std::move(h), o);
    }
    Router& patch(std::string_view p, Handler h, RouteOptions o = {}) {
        return route(Method::patch, p, std::move(h), o);
    }
    Router& del(std::string_view p, Handler h, RouteOptions o = {}) {
        return route(Method::delete_, p, std::move(h), o);
    }
    // Every method not routed otherwise on this pattern.
    Router& any(std::string_view p, Handler h, RouteOptions o = {});

    // Middleware wraps every route and both fallbacks; the first added runs outermost.
    Router& use(Middleware mw);
    // Replace the answers for unknown paths (404) and for known paths with another method (405
    // with "Allow"); by default the server's error renderer answers them.
    Router& fallback(Handler h);
    Router& method_not_allowed(Handler h);

    struct Match {
        const Handler* handler = nullptr;  // null: 404 or 405
        const RouteOptions* options = nullptr;
        std::vector<std::pair<std::string, std::string>> params;
        std::string allow;  // methods the path serves, when only the method failed
    };
    [[nodiscard]] Match match(Method method, std::string_view method_name,
                              std::string_view path) const;

    // Runs `endpoint` inside the middleware chain.
    async::Task<Response> run(Request& req, const Handler& endpoint) const;

    [[nodiscard]] const Handler& not_found_handler() const { return not_found_; }
    [[nodiscard]] const Handler& method_not_allowed_handler() const { return not_allowed_; }

  private:
    friend class Next;
    struct Segment {
        std::string text;
        enum Kind : std::uint8_t { literal, param, rest } kind = literal;
    };
    struct Route {
        Method method;
        bool any = false;
        std::vector<Segment> segments;
        Handler handler;
        RouteOptions options;
    };
    static bool match_segments(const Route& r, const std::vector<std::string_view>& parts,
                               std::vector<std::pair<std::string, std::string>>* params,
                               int* score);

    std::vector<Route> routes_;
    std::vector<Middleware> middleware_;
    Handler not_found_;
    Handler not_allowed_;
};

struct ServerOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: an ephemeral port; Server::port() tells which
    std::size_t body_limit = 4 * 1024 * 1024;
    std::size_t header_limit = 64 * 1024;
    // A request's head and body must arrive within this; otherwise 408 and the connection
    // closes. Also bounds a keep-alive connection's wait for its first request.
    std::chrono::milliseconds read_timeout = std::chrono::seconds(30);
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);   // between requests
    std::chrono::milliseconds write_timeout = std::chrono::seconds(60);  // each write
    // Handler time-out (none by default): the request's token fires and, if the handler gave
    // up because of it, the client gets 504.
    std::optional<std::chrono::milliseconds> handler_timeout;
    std::size_t max_connections = 10'000;  // beyond: accepted and closed at once
    ErrorRenderer error_renderer;          // default: text/plain with the message
};

struct ServerError {
    std::string message;
};

class Server {
  public:
    // Binds, listens and starts accepting on the runtime's workers.
    static std::expected<std::unique_ptr<Server>, ServerError> start(async::Handle runtime,
                                                                     Router router,
                                                                     ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    [[nodiscard]] const std::string& address() const;
    [[nodiscard]] std::size_t connection_count() const;

    // Stops accepting, closes idle connections, lets requests in flight finish (answering with
    // "Connection: close"); at `drain` cancels the requests still running and closes their
    // connections. Resumes when every connection is gone.
    async::Task<void> shutdown(std::chrono::milliseconds drain);
    // The same from a plain thread.
    void shutdown_blocking(std::chrono::milliseconds drain);

    struct State;

  private:
    explicit Server(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
    async::Handle rt_;
};

}  // namespace support::http
