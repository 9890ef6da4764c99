#include "support/http/client.hpp"

#include <array>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "http/io.hpp"
#include "http/ws_impl.hpp"

namespace support::http {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using detail::IoOp;
using detail::on_strand;
using detail::StrandScheduler;

std::string_view sv(beast::string_view s) {
    return {s.data(), s.size()};
}

struct Url {
    std::string host;
    std::uint16_t port = 80;
    std::string target = "/";
};

std::expected<Url, ClientError> parse_url(std::string_view url, std::string_view scheme) {
    auto bad = [&] {
        return std::unexpected(
            ClientError{ClientError::Kind::invalid_url, "invalid URL '" + std::string(url) + "'"});
    };
    std::string prefix = std::string(scheme) + "://";
    if (!url.starts_with(prefix)) return bad();
    std::string_view rest = url.substr(prefix.size());
    auto slash = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, slash);
    Url u;
    if (scheme == "wss" || scheme == "https") u.port = 443;
    if (slash != std::string_view::npos) {
        u.target = std::string(rest.substr(slash));
        if (u.target.front() == '?') u.target.insert(0, "/");
    }
    if (authority.empty()) return bad();
    std::string_view host = authority;
    if (authority.front() == '[') {  // [v6]:port
        auto close = authority.find(']');
        if (close == std::string_view::npos) return bad();
        host = authority.substr(1, close - 1);
        authority.remove_prefix(close + 1);
        if (!authority.empty() && authority.front() != ':') return bad();
    } else {
        auto colon = authority.rfind(':');
        host = authority.substr(0, colon);
        authority = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    }
    if (!authority.empty()) {
        authority.remove_prefix(1);
        unsigned port = 0;
        if (authority.empty() || authority.size() > 5) return bad();
        for (char c : authority) {
            if (c < '0' || c > '9') return bad();
            port = port * 10 + static_cast<unsigned>(c - '0');
        }
        if (port == 0 || port > 65535) return bad();
        u.port = static_cast<std::uint16_t>(port);
    }
    u.host = std::string(host);
    return u;
}

ClientError from_code(const error_code& ec, bool cancelled) {
    using K = ClientError::Kind;
    if (cancelled) return {K::cancelled, "cancelled"};
    if (ec == bhttp::error::end_of_stream || ec == net::error::eof
        || ec == net::error::connection_reset || ec == net::error::broken_pipe
        || ec == bhttp::error::partial_message)
        return {K::closed, "connection closed: " + ec.message()};
    if (ec == bhttp::error::body_limit) return {K::too_large, "response body too large"};
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category())
        return {K::protocol, "malformed response: " + ec.message()};
    return {K::io, ec.message()};
}

template <class T>
std::expected<T, ClientError> flatten(async::Result<std::expected<T, ClientError>> r,
                                      std::string_view what) {
    if (r) return std::move(*r);
    return std::unexpected(
        ClientError{ClientError::Kind::timed_out, std::string(what) + " timed out"});
}

}  // namespace

namespace detail {

struct ClientConn : std::enable_shared_from_this<ClientConn> {
    ClientConn(async::detail::RuntimeCore* c, ClientOptions o)
        : core(c),
          sched(std::make_shared<StrandScheduler>(c->here_or_pick())),
          socket(sched->strand),
          opts(o) {}

    void abort() {
        net::post(sched->strand, [self = shared_from_this()] {
            error_code ignored;
            self->socket.shutdown(tcp::socket::shutdown_both, ignored);
            self->socket.close(ignored);
        });
    }

    async::detail::RuntimeCore* core;
    std::shared_ptr<StrandScheduler> sched;
    tcp::socket socket;
    beast::flat_buffer buffer;
    ClientOptions opts;
    std::string host;
    std::uint16_t port = 0;
    std::atomic<bool> usable{false};
};

}  // namespace detail

struct ResponseStream::State {
    std::shared_ptr<detail::ClientConn> conn;
    std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
    std::array<char, 16384> buf;
    bool done = false;
};

namespace {

async::Task<std::expected<void, ClientError>> connect_impl(std::shared_ptr<detail::ClientConn> c) {
    auto* sched = c->sched.get();
    auto resolver = std::make_shared<tcp::resolver>(sched->strand);
    IoOp<error_code, tcp::resolver::results_type> resolve(
        sched,
        [&](auto h) {
            resolver->async_resolve(c->host, std::to_string(c->port),
                                    on_strand(sched, std::move(h)));
        },
        [resolver] { resolver->cancel(); });
    auto [ec, results] = co_await resolve;
    if (ec) {
        if (resolve.cancelled())
            co_return std::unexpected(ClientError{ClientError::Kind::cancelled, "cancelled"});
        co_return std::unexpected(ClientError{ClientError::Kind::connect,
                                              "cannot resolve " + c->host + ": " + ec.message()});
    }
    IoOp<error_code, tcp::endpoint> connect(
        sched,
        [&](auto h) { net::async_connect(c->socket, results, on_strand(sched, std::move(h))); },
        [c] { c->abort(); });
    auto [cec, ep] = co_await connect;
    (void)ep;
    if (cec) {
        if (connect.cancelled())
            co_return std::unexpected(ClientError{ClientError::Kind::cancelled, "cancelled"});
        co_return std::unexpected(ClientError{
            ClientError::Kind::connect,
            "cannot connect to " + c->host + ":" + std::to_string(c->port) + ": " + cec.message()});
    }
    error_code ignored;
    c->socket.set_option(tcp::no_delay(true), ignored);
    c->usable = true;
    co_return std::expected<void, ClientError>{};
}

async::Task<std::expected<ResponseStream, ClientError>> open_impl(
    std::shared_ptr<detail::ClientConn> c, ClientRequest req) {
    auto* sched = c->sched.get();
    bhttp::request<bhttp::string_body> msg;
    auto verb = bhttp::string_to_verb(to_string(req.method));
    msg.method(verb == bhttp::verb::unknown ? bhttp::verb::get : verb);
    msg.target(req.target);
    msg.version(11);
    for (auto& [k, v] : req.headers)
        msg.insert(k, v);
    if (!req.headers.contains("host"))
        msg.set(bhttp::field::host, c->host + ":" + std::to_string(c->port));
    msg.keep_alive(true);
    msg.body() = std::move(req.body);
    msg.prepare_payload();
    c->usable = false;
    IoOp<error_code, std::size_t> write(
        sched, [&](auto h) { bhttp::async_write(c->socket, msg, on_strand(sched, std::move(h))); },
        [c] { c->abort(); });
    auto [wec, wn] = co_await write;
    (void)wn;
    if (wec) co_return std::unexpected(from_code(wec, write.cancelled()));

    auto st = std::make_shared<ResponseStream::State>();
    st->conn = c;
    st->parser.emplace();
    st->parser->body_limit(c->opts.body_limit);
    if (req.method == Method::head) st->parser->skip(true);  // the head announces a body it lacks
    IoOp<error_code, std::size_t> read(
        sched,
        [&](auto h) {
            bhttp::async_read_header(c->socket, c->buffer, *st->parser,
                                     on_strand(sched, std::move(h)));
        },
        [c] { c->abort(); });
    auto [rec, rn] = co_await read;
    (void)rn;
    if (rec) co_return std::unexpected(from_code(rec, read.cancelled()));
    ResponseStream out;
    auto& h = st->parser->get();
    out.status = static_cast<int>(h.result_int());
    for (auto& f : h)
        out.headers.add(sv(f.name_string()), sv(f.value()));
    if (st->parser->is_done()) {
        st->done = true;
        c->usable = st->parser->keep_alive();
    }
    out.state = std::move(st);
    co_return out;
}

async::Task<std::expected<std::optional<std::string>, ClientError>> read_piece(
    std::shared_ptr<ResponseStream::State> st) {
    auto c = st->conn;
    auto* sched = c->sched.get();
    for (;;) {
        auto& p = *st->parser;
        p.get().body().data = st->buf.data();
        p.get().body().size = st->buf.size();
        IoOp<error_code, std::size_t> read(
            sched,
            [&](auto h) {
                bhttp::async_read_some(c->socket, c->buffer, p, on_strand(sched, std::move(h)));
            },
            [c] { c->abort(); });
        auto [ec, n] = co_await read;
        (void)n;
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) co_return std::unexpected(from_code(ec, read.cancelled()));
        std::size_t got = st->buf.size() - p.get().body().size;
        if (p.is_done()) {
            st->done = true;
            c->usable = p.keep_alive();
        }
        if (got > 0) co_return std::optional<std::string>(std::string(st->buf.data(), got));
        if (st->done) co_return std::optional<std::string>();
    }
}

}  // namespace

async::Task<std::expected<std::optional<std::string>, ClientError>> ResponseStream::next(
    std::chrono::milliseconds timeout) {
    auto st = state;
    if (!st || st->done) co_return std::optional<std::string>();
    auto reading = async::with_timeout(read_piece(st), timeout);
    co_return flatten(co_await reading, "reading the body");
}

async::Task<std::expected<std::string, ClientError>> ResponseStream::read_all(
    std::chrono::milliseconds timeout) {
    std::string body;
    auto deadline = async::Clock::now() + timeout;
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - async::Clock::now());
        auto piece = co_await next(std::max(left, std::chrono::milliseconds(0)));
        if (!piece) co_return std::unexpected(piece.error());
        if (!*piece) co_return body;
        body += **piece;
    }
}

async::Task<std::expected<ClientConnection, ClientError>> ClientConnection::connect(
    std::string host, std::uint16_t port, ClientOptions options) {
    auto* ctx = co_await async::detail::current_context();
    auto c = std::make_shared<detail::ClientConn>(ctx->runtime, options);
    c->host = std::move(host);
    c->port = port;
    auto connecting = async::with_timeout(connect_impl(c), options.connect_timeout);
    auto r = flatten(co_await connecting, "connecting");
    if (!r) {
        c->abort();
        co_return std::unexpected(r.error());
    }
    ClientConnection conn;
    conn.impl = std::move(c);
    co_return conn;
}

async::Task<std::expected<ResponseStream, ClientError>> ClientConnection::open(ClientRequest req) {
    auto c = impl;
    if (!c || !c->usable)
        co_return std::unexpected(ClientError{ClientError::Kind::closed, "connection not usable"});
    auto opening = async::with_timeout(open_impl(c, std::move(req)), c->opts.timeout);
    auto r = flatten(co_await opening, "request");
    if (!r) c->abort();
    co_return r;
}

async::Task<std::expected<ClientResponse, ClientError>> ClientConnection::request(
    ClientRequest req) {
    auto c = impl;
    auto deadline = async::Clock::now() + (c ? c->opts.timeout : std::chrono::milliseconds(0));
    auto s = co_await open(std::move(req));
    if (!s) co_return std::unexpected(s.error());
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - async::Clock::now());
    auto body = co_await s->read_all(std::max(left, std::chrono::milliseconds(0)));
    if (!body) {
        c->abort();
        co_return std::unexpected(body.error());
    }
    co_return ClientResponse{s->status, std::move(s->headers), std::move(*body)};
}

bool ClientConnection::is_open() const {
    return impl && impl->usable;
}

void ClientConnection::close() {
    if (impl) {
        impl->usable = false;
        impl->abort();
    }
}

async::Task<std::expected<ClientResponse, ClientError>> fetch(std::string url, ClientRequest req,
                                                              ClientOptions options) {
    auto u = parse_url(url, "http");
    if (!u) co_return std::unexpected(u.error());
    auto conn = co_await ClientConnection::connect(u->host, u->port, options);
    if (!conn) co_return std::unexpected(conn.error());
    req.target = u->target;
    auto r = co_await conn->request(std::move(req));
    conn->close();
    co_return r;
}

async::Task<std::expected<ClientResponse, ClientError>> fetch(std::string url,
                                                              ClientOptions options) {
    return fetch(std::move(url), ClientRequest{}, options);
}

async::Task<std::expected<WebSocket, ClientError>> websocket_connect(std::string url,
                                                                     ClientOptions options) {
    return websocket_connect(std::move(url), Headers(), options);
}

async::Task<std::expected<WebSocket, ClientError>> websocket_connect(std::string url,
                                                                     Headers headers,
                                                                     ClientOptions options) {
    const bool secure = url.starts_with("wss://");
    auto u = parse_url(url, secure ? "wss" : "ws");
    if (!u) co_return std::unexpected(u.error());
    auto conn = co_await ClientConnection::connect(u->host, u->port, options);
    if (!conn) co_return std::unexpected(conn.error());
    auto c = conn->impl;
    auto* sched = c->sched.get();
    std::shared_ptr<detail::WsImpl> impl;
    if (secure) {
        auto context = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
        error_code ec;
        context->set_default_verify_paths(ec);
        if (!options.extra_ca_pem.empty())
            context->add_certificate_authority(net::buffer(options.extra_ca_pem), ec);
        if (ec)
            co_return std::unexpected(
                ClientError{ClientError::Kind::connect, "TLS trust store: " + ec.message()});
        context->set_verify_mode(net::ssl::verify_peer);
        context->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2
                             | net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1
                             | net::ssl::context::no_tlsv1_1);
        impl = std::make_shared<detail::WsImpl>(c->sched, c->core, std::move(c->socket),
                                                std::move(context));
        auto& tls = impl->tls->next_layer();
        // Names go out as SNI; addresses are checked against the certificate as they are.
        error_code address_ec;
        (void)net::ip::make_address(u->host, address_ec);
        if (address_ec) SSL_set_tlsext_host_name(tls.native_handle(), u->host.c_str());
        tls.set_verify_callback(net::ssl::host_name_verification(u->host));
        auto tls_handshake = [&]() -> async::Task<std::expected<void, ClientError>> {
            IoOp<error_code> op(
                sched,
                [&](auto h) {
                    tls.async_handshake(net::ssl::stream_base::client,
                                        on_strand(sched, std::move(h)));
                },
                [impl] { impl->abort(); });
            auto [hec] = co_await op;
            if (hec) {
                if (op.cancelled())
                    co_return std::unexpected(
                        ClientError{ClientError::Kind::cancelled, "cancelled"});
                co_return std::unexpected(ClientError{ClientError::Kind::connect,
                                                      "TLS handshake failed: " + hec.message()});
            }
            co_return std::expected<void, ClientError>{};
        };
        auto shaking = async::with_timeout(tls_handshake(), options.timeout);
        auto r = flatten(co_await shaking, "TLS handshake");
        if (!r) {
            impl->abort();
            co_return std::unexpected(r.error());
        }
    } else {
        impl = std::make_shared<detail::WsImpl>(c->sched, c->core, std::move(c->socket));
    }
    impl->abort_on_drop = true;
    impl->visit([&](auto& ws) {
        ws.set_option(detail::websocket::stream_base::decorator([headers](auto& req) {
            for (auto& [k, v] : headers)
                req.set(k, v);
        }));
    });
    std::string host = u->host + ":" + std::to_string(u->port);
    auto handshake = [&]() -> async::Task<std::expected<void, ClientError>> {
        IoOp<error_code> op(
            sched,
            [&](auto h) {
                impl->visit([&](auto& ws) {
                    ws.async_handshake(host, u->target, on_strand(sched, std::move(h)));
                });
            },
            [impl] { impl->abort(); });
        auto [ec] = co_await op;
        if (ec) co_return std::unexpected(from_code(ec, op.cancelled()));
        co_return std::expected<void, ClientError>{};
    };
    auto shaking = async::with_timeout(handshake(), options.timeout);
    auto r = flatten(co_await shaking, "handshake");
    if (!r) {
        impl->abort();
        co_return std::unexpected(r.error());
    }
    impl->start_reader(async::detail::runtime_token(c->core));
    co_return WebSocket(impl);
}

}  // namespace support::http
