// The inside of http::WebSocket, shared by the server (after an upgrade) and the client.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/compose.hpp>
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

// A TCP socket whose WebSocket teardown reads what the peer still sends until it closes its
// side. Beast's own TCP teardown stops after the first read and closes with data unread, which
// resets the connection and can destroy the close frame just sent (a message over the size
// limit, sent while the peer is still writing it, then reaches the peer as an abnormal end
// instead of close code 1009). Our abort() still bounds how long the draining may take.
class DrainingSocket : public boost::asio::ip::tcp::socket {
  public:
    explicit DrainingSocket(boost::asio::ip::tcp::socket&& s)
        : boost::asio::ip::tcp::socket(std::move(s)) {}
};

struct DrainOp {
    DrainingSocket& socket;
    boost::beast::role_type role;
    std::unique_ptr<std::array<char, 2048>> buffer = std::make_unique<std::array<char, 2048>>();
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
        if (!started) {
            started = true;
            if (role == boost::beast::role_type::server)
                socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
            if (!ec) return socket.async_read_some(boost::asio::buffer(*buffer), std::move(self));
        } else if (!ec) {
            return socket.async_read_some(boost::asio::buffer(*buffer), std::move(self));
        }
        if (ec == boost::asio::error::eof) ec = {};
        boost::system::error_code ignored;
        if (role == boost::beast::role_type::client)
            socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
        socket.close(ignored);
        self.complete(ec);
    }
};

// Found by argument-dependent lookup before Beast's overload for plain sockets.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, DrainingSocket& socket,
                    TeardownHandler&& handler) {
    boost::asio::async_compose<TeardownHandler, void(boost::system::error_code)>(
        DrainOp{socket, role}, handler, socket);
}
inline void teardown(boost::beast::role_type role, DrainingSocket& socket,
                     boost::system::error_code& ec) {
    if (role == boost::beast::role_type::server)
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    std::array<char, 2048> buffer;
    while (!ec)
        socket.read_some(boost::asio::buffer(buffer), ec);
    if (ec == boost::asio::error::eof) ec = {};
    boost::system::error_code ignored;
    socket.close(ignored);
}

struct WsImpl : std::enable_shared_from_this<WsImpl> {
    using PlainWs = websocket::stream<DrainingSocket>;
    using TlsWs = websocket::stream<boost::beast::ssl_stream<boost::asio::ip::tcp::socket>>;

    WsImpl(std::shared_ptr<StrandScheduler> s, async::detail::RuntimeCore* c,
           boost::asio::ip::tcp::socket socket)
        : sched(std::move(s)), core(c), plain(std::in_place, DrainingSocket(std::move(socket))) {}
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
