// A small HTTP/1.1 client on the same runtime: one-off requests, keep-alive connections, bodies
// read whole or piece by piece as they arrive (plain TCP), and WebSocket connections ("ws://",
// or "wss://" over TLS 1.2 and up with the system's trust store and host-name checks).
// Every operation takes a time-out; cancelling the waiting task closes the connection.
//
//   auto r = co_await http::fetch("http://127.0.0.1:8080/health");
//   auto conn = co_await http::ClientConnection::connect("127.0.0.1", port);
//   auto stream = co_await conn->open({.method = http::Method::post, .target = "/v1/x"});
//   while (auto piece = co_await stream->next()) { if (!*piece) break; use(**piece); }
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/async/task.hpp"
#include "support/http/message.hpp"
#include "support/http/websocket.hpp"

namespace support::http {

namespace detail {
struct ClientConn;
}

struct ClientError {
    enum class Kind : std::uint8_t {
        invalid_url,
        connect,  // resolving or connecting failed
        timed_out,
        cancelled,
        closed,     // the server closed the connection before a complete answer
        protocol,   // the answer could not be read as HTTP
        too_large,  // the answer's body passed the limit
        io,
    };
    Kind kind = Kind::io;
    std::string message;
};

struct ClientRequest {
    Method method = Method::get;
    std::string target = "/";
    Headers headers;
    std::string body;
};

struct ClientResponse {
    int status = 0;
    Headers headers;
    std::string body;
};

struct ClientOptions {
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
    std::chrono::milliseconds timeout = std::chrono::seconds(60);  // per request (head + body)
    std::size_t body_limit = 64 * 1024 * 1024;
    // PEM certificates trusted beside the system's store for "wss://" connections (a private
    // relay's own authority, or a test's); the text must outlive the call. (A view keeps the
    // options trivially destructible: g++ 12 destroys defaulted temporaries of co_await
    // expressions twice.)
    std::string_view extra_ca_pem;
};

// An answer whose body is read as it arrives.
class ResponseStream {
  public:
    int status = 0;
    Headers headers;

    // The next piece of the body as it came off the network; nullopt at its end.
    async::Task<std::expected<std::optional<std::string>, ClientError>> next(
        std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // The rest of the body.
    async::Task<std::expected<std::string, ClientError>> read_all(
        std::chrono::milliseconds timeout = std::chrono::seconds(60));

    struct State;
    std::shared_ptr<State> state;
};

class ClientConnection {
  public:
    static async::Task<std::expected<ClientConnection, ClientError>> connect(
        std::string host, std::uint16_t port, ClientOptions options = {});

    // Sends the request and reads the whole answer.
    async::Task<std::expected<ClientResponse, ClientError>> request(ClientRequest req);
    // Sends the request and reads the answer's head; the body follows through the stream,
    // which must be read to its end before the connection takes another request.
    async::Task<std::expected<ResponseStream, ClientError>> open(ClientRequest req);
    [[nodiscard]] bool is_open() const;
    void close();

    std::shared_ptr<detail::ClientConn> impl;
};

// One request on a new connection. `url` is "http://host[:port]/path?query"; its path and
// query replace `req.target`.
async::Task<std::expected<ClientResponse, ClientError>> fetch(std::string url, ClientRequest req,
                                                              ClientOptions options = {});
// A GET. (No defaulted ClientRequest: g++ 12 mishandles aggregate temporaries made inside a
// co_await expression, and a default argument would be one.)
async::Task<std::expected<ClientResponse, ClientError>> fetch(std::string url,
                                                              ClientOptions options = {});

// Opens a WebSocket to "ws://host[:port]/path" or "wss://host[:port]/path".
async::Task<std::expected<WebSocket, ClientError>> websocket_connect(std::string url,
                                                                     Headers headers,
                                                                     ClientOptions options = {});
async::Task<std::expected<WebSocket, ClientError>> websocket_connect(std::string url,
                                                                     ClientOptions options = {});

}  // namespace support::http
