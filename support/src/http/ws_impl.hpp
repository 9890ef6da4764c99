// The inside of http::WebSocket, shared by the server (after an upgrade) and the client.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "http/io.hpp"
#include "support/async/channel.hpp"
#include "support/async/runtime.hpp"
#include "support/async/sync.hpp"
#include "support/http/websocket.hpp"

namespace support::http::detail {

namespace websocket = boost::beast::websocket;

struct WsImpl : std::enable_shared_from_this<WsImpl> {
    using PlainWs = websocket::stream<boost::asio::ip::tcp::socket>;
    using TlsWs = websocket::stream<boost::beast::ssl_stream<boost::asio::ip::tcp::socket>>;

    WsImpl(std::shared_ptr<StrandScheduler> s, async::detail::RuntimeCore* c,
           boost::asio::ip::tcp::socket socket)
        : sched(std::move(s)), core(c), plain(std::in_place, std::move(socket)) {}
    // A client connection over TLS ("wss://"); the context outlives the stream.
    WsImpl(std::shared_ptr<StrandScheduler> s, async::detail::RuntimeCore* c,
           boost::asio::ip::tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> context)
        : sched(std::move(s)),
          core(c),
          tls_context(std::move(context)),
          tls(std::make_unique<TlsWs>(std::move(socket), *tls_context)) {}

    // Runs `f` on whichever stream this connection has.
    template <class F>
    decltype(auto) visit(F&& f) {
        if (tls) return f(*tls);
        return f(*plain);
    }
    boost::asio::ip::tcp::socket& socket() {
        if (tls) return tls->next_layer().next_layer();
        return plain->next_layer();
    }

    // Starts the task that reads messages into `incoming` (call once, after the handshake).
    void start_reader(const async::CancellationToken& parent);
    // Closes the socket at once (on the strand).
    void abort();

    std::shared_ptr<StrandScheduler> sched;
    async::detail::RuntimeCore* core;
    std::optional<PlainWs> plain;
    std::shared_ptr<boost::asio::ssl::context> tls_context;
    std::unique_ptr<TlsWs> tls;
    async::Receiver<WsMessage> incoming;
    async::Mutex write_lock;
    async::JoinHandle<void> reader;
    // Client sockets belong to the WebSocket object; server sockets to their connection.
    bool abort_on_drop = false;
    std::atomic<bool> closing{false};  // our close(): the read that ends it is no failure

    std::mutex m;  // guards the two below (read by user tasks, written by the reader)
    std::optional<WsClose> peer_close;
    std::string failure;
};

}  // namespace support::http::detail
