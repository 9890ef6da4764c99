// The far end of HTTP tunnels for tests and benchmarks: takes each tunnelled stream the node
// hands over, replays its request against a local HTTP server and streams the answer back.
// It stands where the tunnel manager sits in a full node.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "support/async.hpp"
#include "support/http/client.hpp"
#include "vuvi/node/node.hpp"

namespace vuvi::node::testing {

// The target of the one request a tunnel stream carries ("METHOD target HTTP/1.1" and headers,
// then the stream's end), or nothing when the stream does not hold one.
inline support::async::Task<std::optional<std::string>> read_tunnelled_target(
    tarnet_transport::RecvStream& recv) {
    auto request = co_await recv.read_to_end(64 * 1024);
    if (!request) co_return std::nullopt;
    std::string_view text(reinterpret_cast<const char*>(request->data()), request->size());
    const auto sp1 = text.find(' ');
    const auto sp2 = text.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) co_return std::nullopt;
    co_return std::string(text.substr(sp1 + 1, sp2 - sp1 - 1));
}

// Replays a GET of `target` against the local server and writes its answer back.
inline support::async::Task<void> respond_from_local(tarnet_transport::SendStream& send,
                                                     std::string target, std::uint16_t local_port) {
    support::http::ClientRequest req;
    auto answer = co_await support::http::fetch(
        fmt::format("http://127.0.0.1:{}{}", local_port, target), std::move(req));
    std::string out;
    if (!answer) {
        out = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    } else {
        out = fmt::format("HTTP/1.1 {} OK\r\nContent-Length: {}\r\n\r\n", answer->status,
                          answer->body.size());
        out += answer->body;
    }
    if (co_await send.write_all(std::string_view(out))) (void)send.finish();
}

inline support::async::Task<void> answer_tunnelled_request(PeerStream stream,
                                                           std::uint16_t local_port) {
    auto& [from, send, recv] = stream;
    (void)from;
    auto target = co_await read_tunnelled_target(recv);
    if (!target) {
        (void)send.reset(0);
        co_return;
    }
    co_await respond_from_local(send, std::move(*target), local_port);
}

// Serves every tunnelled stream until the node's channel ends.
inline support::async::Task<void> serve_http_tunnels(support::async::Receiver<PeerStream> rx,
                                                     std::uint16_t local_port) {
    for (;;) {
        auto next = co_await rx.recv();
        if (!next) co_return;
        support::async::spawn(answer_tunnelled_request(std::move(*next), local_port)).detach();
    }
}

// The body of an HTTP/1.1 answer with a Content-Length, or nothing.
inline std::optional<std::string> body_of(std::string_view answer) {
    const auto end = answer.find("\r\n\r\n");
    if (end == std::string_view::npos || !answer.starts_with("HTTP/1.1 200")) return std::nullopt;
    return std::string(answer.substr(end + 4));
}

}  // namespace vuvi::node::testing
