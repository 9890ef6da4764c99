// The inside of http::WebSocket, shared by the server (after an upgrade) and the client.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

#include "http/io.hpp"
#include "support/async/channel.hpp"
#include "support/async/runtime.hpp"
#include "support/async/sync.hpp"
#include "support/http/websocket.hpp"

namespace support::http::detail {

namespace websocket = boost::beast::websocket;

struct WsImpl : std::enable_shared_from_this<WsImpl> {
    WsImpl(std::shared_ptr<StrandScheduler> s, async::detail::RuntimeCore* c,
           boost::asio::ip::tcp::socket socket)
        : sched(std::move(s)), core(c), ws(std::move(socket)) {}

    // Starts the task that reads messages into `incoming` (call once, after the handshake).
    void start_reader(const async::CancellationToken& parent);
    // Closes the socket at once (on the strand).
    void abort();

    std::shared_ptr<StrandScheduler> sched;
    async::detail::RuntimeCore* core;
    websocket::stream<boost::asio::ip::tcp::socket> ws;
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
