#include "support/http/server.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <list>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "http/io.hpp"
#include "http/ws_impl.hpp"
#include "support/async/watch.hpp"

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

Response default_error(int status, std::string_view message, std::string_view) {
    return Response::text(status, std::string(message));
}

// Framing headers are the server's own business.
bool framing_header(std::string_view name) {
    return iequals(name, "content-length") || iequals(name, "transfer-encoding")
           || iequals(name, "connection");
}

struct Connection;

}  // namespace

struct Server::State : std::enable_shared_from_this<State> {
    State(async::Handle h, Router r, ServerOptions o)
        : core(h.core()),
          router(std::move(r)),
          opts(std::move(o)),
          accept_sched(std::make_shared<StrandScheduler>(core->pick())),
          acceptor(accept_sched->strand),
          stop(h.shutdown_token().child()) {
        auto [tx, rx] = async::watch<std::size_t>(0);
        count_tx = std::move(tx);
        count_rx = std::move(rx);
        if (!opts.error_renderer) opts.error_renderer = default_error;
    }

    Response render(int status, std::string_view message, std::string_view target) const {
        return opts.error_renderer(status, message, target);
    }

    // No Handle here: pending completion handlers of the runtime can lead back to this state,
    // and a strong reference to the runtime from here would keep both alive for ever.
    async::detail::RuntimeCore* core;
    Router router;
    ServerOptions opts;
    std::shared_ptr<StrandScheduler> accept_sched;
    tcp::acceptor acceptor;
    std::uint16_t port = 0;
    std::string address;
    async::CancellationToken stop;  // fires when the server stops for good
    std::atomic<bool> draining{false};
    std::atomic<bool> shut_down{false};
    async::JoinHandle<void> accept_task;

    std::mutex m;
    std::list<std::weak_ptr<Connection>> connections;
    async::WatchSender<std::size_t> count_tx;
    async::WatchReceiver<std::size_t> count_rx;

    std::vector<std::shared_ptr<Connection>> snapshot();
    void close_idle();
    void close_all();
};

namespace {

enum class Peer : std::uint8_t { unknown, readable, gone, aborted };

// One client connection. Everything but the constructor runs on the connection's strand.
struct Connection : std::enable_shared_from_this<Connection> {
    Connection(std::shared_ptr<Server::State> s, std::shared_ptr<StrandScheduler> sch)
        : server(std::move(s)),
          sched(std::move(sch)),
          socket(sched->strand),
          timer(sched->strand) {}

    std::shared_ptr<Server::State> server;
    std::shared_ptr<StrandScheduler> sched;
    tcp::socket socket;
    beast::flat_buffer buffer;
    net::steady_timer timer;
    std::list<std::weak_ptr<Connection>>::iterator registration;

    async::TimePoint deadline = async::TimePoint::max();
    std::chrono::milliseconds min_timeout{1000};
    bool timer_running = false;
    bool closed = false;
    bool timed_out = false;
    bool idle = false;
    bool watching = false;
    Peer peer = Peer::unknown;
    std::coroutine_handle<> watch_waiter;
    net::cancellation_signal watch_signal;
    std::optional<async::CancellationToken> request_token;

    // A deadline for the next step: when it passes, the socket's operations are cancelled.
    // The timer is never cancelled on the way: it wakes at most every `min_timeout` (the
    // shortest of the server's time-outs), so any later deadline lies beyond its current
    // expiry, and looks at the deadline then. Cancelling a timer would cost a hand-over between
    // threads on every request.
    void arm(std::chrono::milliseconds d) {
        timed_out = false;
        deadline = async::Clock::now() + d;
        if (!timer_running) run_timer();
    }
    void disarm() { deadline = async::TimePoint::max(); }
    void run_timer() {
        timer_running = true;
        timer.expires_at(std::min(deadline, async::Clock::now() + min_timeout));
        timer.async_wait(on_strand(sched.get(), [weak = weak_from_this()](error_code ec) {
            auto self = weak.lock();
            if (!self) return;
            self->timer_running = false;
            if (ec || self->closed || self->deadline == async::TimePoint::max()) return;
            if (async::Clock::now() >= self->deadline) {
                self->timed_out = true;
                error_code ignored;
                self->socket.cancel(ignored);
                return;
            }
            self->run_timer();
        }));
    }

    // Waits for the socket to become readable without reading: tells a client that went away
    // (EOF or reset) from one that sent more, which makes the same wait double as the idle
    // wait for the next request and as the disconnect watch while a handler runs.
    void start_watch() {
        if (watching) return;
        watching = true;
        peer = Peer::unknown;
        socket.async_wait(tcp::socket::wait_read,
                          net::bind_cancellation_slot(
                              watch_signal.slot(),
                              on_strand(sched.get(), [self = shared_from_this()](error_code ec) {
                                  self->on_watch(ec);
                              })));
    }
    void on_watch(error_code ec) {
        watching = false;
        if (ec) {
            peer = ec == net::error::operation_aborted ? Peer::aborted : Peer::gone;
        } else {
            char c;
            ssize_t n = ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n > 0) {
                peer = Peer::readable;
            } else if (n == 0) {
                peer = Peer::gone;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                start_watch();
                return;
            } else {
                peer = Peer::gone;
            }
        }
        if (peer == Peer::gone && request_token) request_token->cancel();
        if (watch_waiter) std::exchange(watch_waiter, {}).resume();
    }
    void stop_watch() {
        if (watching) watch_signal.emit(net::cancellation_type::all);
    }

    struct WatchAwaiter {
        Connection* c;
        bool await_ready() const noexcept { return !c->watching; }
        void await_suspend(std::coroutine_handle<> h) noexcept { c->watch_waiter = h; }
        Peer await_resume() const noexcept { return c->peer; }
    };
    WatchAwaiter watch_result() { return WatchAwaiter{this}; }

    void close() {
        error_code ignored;
        closed = true;
        timer.cancel();
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }
};

template <class Message>
async::Task<error_code> write_message(Connection& c, Message& msg) {
    c.arm(c.server->opts.write_timeout);
    IoOp<error_code, std::size_t> io(c.sched.get(), [&](auto h) {
        bhttp::async_write(c.socket, msg, on_strand(c.sched.get(), std::move(h)));
    });
    auto [ec, n] = co_await io;
    (void)n;
    c.disarm();
    co_return ec;
}

template <class Buffers>
async::Task<error_code> write_bytes(Connection& c, const Buffers& buffers) {
    c.arm(c.server->opts.write_timeout);
    IoOp<error_code, std::size_t> io(c.sched.get(), [&](auto h) {
        net::async_write(c.socket, buffers, on_strand(c.sched.get(), std::move(h)));
    });
    auto [ec, n] = co_await io;
    (void)n;
    c.disarm();
    co_return ec;
}

template <class Fields>
void copy_headers(const Headers& from, Fields& to) {
    for (auto& [k, v] : from)
        if (!framing_header(k)) to.insert(k, v);
}

void set_status(bhttp::response_header<>& res, int status) {
    res.result(static_cast<unsigned>(status));
    if (res.reason().empty()) res.reason(reason_phrase(status));
}

async::Task<bool> write_whole(Connection& c, Response& r, int version, bool keep_alive,
                              bool head_only) {
    if (head_only) {
        bhttp::response<bhttp::empty_body> res;
        res.version(version);
        set_status(res, r.status);
        copy_headers(r.headers, res);
        res.keep_alive(keep_alive);
        res.content_length(r.body.size());
        co_return !(co_await write_message(c, res));
    }
    bhttp::response<bhttp::string_body> res;
    res.version(version);
    set_status(res, r.status);
    copy_headers(r.headers, res);
    res.keep_alive(keep_alive);
    res.body() = std::move(r.body);
    res.prepare_payload();
    co_return !(co_await write_message(c, res));
}

// Writes the head of a streamed answer: chunked for HTTP/1.1, raw until close for HTTP/1.0.
async::Task<bool> write_stream_head(Connection& c, Response& r, int version, bool keep_alive) {
    bhttp::response<bhttp::empty_body> res;
    res.version(version);
    set_status(res, r.status);
    copy_headers(r.headers, res);
    res.keep_alive(keep_alive);
    if (version >= 11) res.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    c.arm(c.server->opts.write_timeout);
    IoOp<error_code, std::size_t> io(c.sched.get(), [&](auto h) {
        bhttp::async_write_header(c.socket, sr, on_strand(c.sched.get(), std::move(h)));
    });
    auto [ec, n] = co_await io;
    (void)n;
    c.disarm();
    co_return !ec;
}

async::Task<bool> write_piece(Connection& c, std::string_view data, bool chunked) {
    if (data.empty()) co_return true;  // an empty chunk would end the body
    error_code ec;
    if (chunked) {
        auto chunk = bhttp::make_chunk(net::buffer(data.data(), data.size()));
        ec = co_await write_bytes(c, chunk);
    } else {
        ec = co_await write_bytes(c, net::buffer(data.data(), data.size()));
    }
    co_return !ec;
}

async::Task<bool> write_end(Connection& c, bool chunked) {
    if (!chunked) co_return false;  // HTTP/1.0: the close ends the body
    auto last = bhttp::make_chunk_last();
    co_return !(co_await write_bytes(c, last));
}

// Runs inside the request's context: a client that goes away cancels the receive.
async::Task<bool> write_chunks(Connection& c, Response& r, int version, bool keep_alive) {
    bool chunked = version >= 11;
    if (!co_await write_stream_head(c, r, version, keep_alive && chunked)) co_return false;
    for (;;) {
        auto piece = co_await r.chunks().recv();
        if (!piece) {
            if (piece.error() == async::AsyncError::closed)
                co_return co_await write_end(c, chunked);
            co_return false;
        }
        if (!co_await write_piece(c, *piece, chunked)) co_return false;
    }
}

// The keep-alive clock of an event stream, on the connection's strand. Like the connection's
// deadline timer it is not re-armed per event: when it wakes it looks at the time of the last
// write and either fires (cancelling the writer's wait) or sleeps until the period is up.
struct KeepAlive : std::enable_shared_from_this<KeepAlive> {
    KeepAlive(StrandScheduler* s, std::chrono::milliseconds p)
        : sched(s), timer(s->strand), period(p), last(async::Clock::now()) {}
    void start() {
        timer.expires_at(last + period);
        timer.async_wait(on_strand(sched, [self = shared_from_this()](error_code ec) {
            if (ec || self->stopped) return;
            if (async::Clock::now() >= self->last + self->period) {
                self->token.cancel();
            } else {
                self->start();
            }
        }));
    }
    void stop() {
        stopped = true;
        timer.cancel();
    }

    StrandScheduler* sched;
    net::steady_timer timer;
    std::chrono::milliseconds period;
    async::TimePoint last;
    async::CancellationToken token;
    bool stopped = false;
};

async::Task<bool> write_events(Connection& c, Response& r, int version, bool keep_alive) {
    bool chunked = version >= 11;
    if (!co_await write_stream_head(c, r, version, keep_alive && chunked)) co_return false;
    static constexpr std::string_view kKeepAlive = ":\n\n";
    auto* request = co_await async::detail::current_context();
    auto ka = std::make_shared<KeepAlive>(c.sched.get(), r.keep_alive());
    // The receive runs in a context of its own whose token the keep-alive clock fires.
    std::optional<async::detail::TaskContext> waiting;
    auto rearm = [&] {
        waiting.emplace(request->scheduler, request->runtime, request->token.child());
        ka->token = waiting->token;
        ka->last = async::Clock::now();
        ka->start();
    };
    rearm();
    bool ok = false;
    for (;;) {
        auto recv = async::as_task(r.events().recv());
        auto ev = co_await recv.run_in(&*waiting);
        if (!ev) {
            if (ev.error() == async::AsyncError::cancelled && !request->cancelled()) {
                if (!co_await write_piece(c, kKeepAlive, chunked)) break;
                rearm();
                continue;
            }
            if (ev.error() == async::AsyncError::closed) ok = co_await write_end(c, chunked);
            break;
        }
        std::string text = ev->format();
        if (!co_await write_piece(c, text, chunked)) break;
        ka->last = async::Clock::now();
    }
    ka->stop();
    co_return ok;
}

async::Task<void> run_websocket(std::shared_ptr<Connection> self, Response& resp,
                                bhttp::request<bhttp::empty_body>& upgrade,
                                async::CancellationToken token) {
    // The readiness watch must be over before the socket changes hands.
    self->stop_watch();
    co_await self->watch_result();
    self->disarm();
    auto impl =
        std::make_shared<detail::WsImpl>(self->sched, self->server->core, std::move(self->socket));
    impl->plain->set_option(
        detail::websocket::stream_base::decorator([h = resp.headers](auto& res) {
            for (auto& [k, v] : h)
                if (!framing_header(k)) res.set(k, v);
        }));
    impl->plain->set_option(
        detail::websocket::stream_base::timeout::suggested(beast::role_type::server));
    if (auto limit = resp.websocket_options().max_message_size)
        impl->plain->read_message_max(*limit);
    auto* sched = self->sched.get();
    IoOp<error_code> io(
        sched, [&](auto h) { impl->plain->async_accept(upgrade, on_strand(sched, std::move(h))); },
        [impl] { impl->abort(); });
    auto [ec] = co_await io;
    if (ec) {
        impl->abort();
        co_return;
    }
    impl->start_reader(token);
    try {
        WebSocket ws(impl);
        auto session = resp.session()(std::move(ws));
        co_await session;
    } catch (...) {
    }
    if (impl->plain->is_open()) {
        WebSocket closer(impl);
        co_await closer.close(1000, {});
    }
    impl->abort();
    co_await impl->reader.join();
}

// Reads and throws away what a refused client still sends, so that it gets to read the answer
// instead of a connection reset, for at most a second or a megabyte.
async::Task<void> linger(Connection& c) {
    error_code ignored;
    c.socket.shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, 16384> scratch;
    std::size_t total = 0;
    c.arm(std::chrono::seconds(1));
    while (total < (1u << 20)) {
        IoOp<error_code, std::size_t> io(c.sched.get(), [&](auto h) {
            c.socket.async_read_some(net::buffer(scratch), on_strand(c.sched.get(), std::move(h)));
        });
        auto [ec, n] = co_await io;
        if (ec) break;
        total += n;
    }
    c.disarm();
}

bool is_parse_error(const error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()
           && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

async::Task<Response> dispatch(Server::State& st, Request& req, Router::Match& match,
                               bool body_too_large) {
    Handler refusal;
    const Handler* endpoint = nullptr;
    std::string allow;
    if (body_too_large) {
        refusal = [&st](Request& r) -> async::Task<Response> {
            co_return st.render(413, "request body too large", r.target);
        };
        endpoint = &refusal;
    } else if (match.handler) {
        req.params = std::move(match.params);
        endpoint = match.handler;
    } else if (!match.allow.empty()) {
        allow = match.allow;
        endpoint = &st.router.method_not_allowed_handler();
        if (!*endpoint) {
            refusal = [&st](Request& r) -> async::Task<Response> {
                co_return st.render(405, "method not allowed", r.target);
            };
            endpoint = &refusal;
        }
    } else {
        endpoint = &st.router.not_found_handler();
        if (!*endpoint) {
            refusal = [&st](Request& r) -> async::Task<Response> {
                co_return st.render(404, "not found", r.target);
            };
            endpoint = &refusal;
        }
    }
    std::optional<std::chrono::milliseconds> limit = st.opts.handler_timeout;
    if (match.options && match.options->timeout) limit = match.options->timeout;
    std::optional<Response> out;
    try {
        if (limit) {
            auto r = co_await async::with_timeout(st.router.run(req, *endpoint), *limit);
            if (r) {
                out.emplace(std::move(*r));
            } else {
                out.emplace(st.render(504, "request timed out", req.target));
            }
        } else {
            out.emplace(co_await st.router.run(req, *endpoint));
        }
    } catch (const std::exception&) {
        out.emplace(st.render(500, "internal server error", req.target));
    }
    if (!allow.empty() && out->status == 405 && !out->headers.contains("allow"))
        out->headers.set("allow", allow);
    co_return std::move(*out);
}

async::Task<void> write_refusal(Connection& c, int status, std::string_view message,
                                std::string_view target) {
    Response r = c.server->render(status, message, target);
    co_await write_whole(c, r, 11, false, false);
}

async::Task<void> serve(std::shared_ptr<Connection> self) {
    Server::State& st = *self->server;
    StrandScheduler* sched = self->sched.get();
    self->min_timeout =
        std::min({st.opts.read_timeout, st.opts.idle_timeout, st.opts.write_timeout});
    async::CancellationToken conn_token = co_await async::this_task::token();
    async::detail::TaskContext* conn_ctx = co_await async::detail::current_context();
    std::string remote_address;
    std::uint16_t remote_port = 0;
    {
        error_code ec;
        auto ep = self->socket.remote_endpoint(ec);
        if (!ec) {
            remote_address = ep.address().to_string();
            remote_port = ep.port();
        }
    }
    bool first = true;
    bool linger_before_close = false;
    for (;;) {
        // Wait for the first bytes of the next request.
        if (self->buffer.size() == 0) {
            if (st.draining.load()) break;
            self->idle = true;
            self->arm(first ? st.opts.read_timeout : st.opts.idle_timeout);
            self->start_watch();
            Peer p = co_await self->watch_result();
            self->idle = false;
            self->disarm();
            if (p != Peer::readable || conn_token.is_cancelled()) break;
        }
        first = false;

        bhttp::request_parser<bhttp::empty_body> head;
        head.header_limit(static_cast<std::uint32_t>(st.opts.header_limit));
        head.body_limit(boost::none);
        self->arm(st.opts.read_timeout);
        IoOp<error_code, std::size_t> io(sched, [&](auto h) {
            bhttp::async_read_header(self->socket, self->buffer, head,
                                     on_strand(sched, std::move(h)));
        });
        auto [ec, n] = co_await io;
        (void)n;
        if (ec) {
            self->disarm();
            if (self->timed_out) {
                co_await write_refusal(*self, 408, "request head not received in time", "");
            } else if (ec == bhttp::error::header_limit) {
                co_await write_refusal(*self, 431, "request header fields too large", "");
            } else if (is_parse_error(ec)) {
                std::string why = "malformed request: " + ec.message();
                co_await write_refusal(*self, 400, why, "");
            }
            break;
        }

        auto& h = head.get();
        Request req;
        req.method_name = std::string(sv(h.method_string()));
        req.method = parse_method(req.method_name);
        req.target = std::string(sv(h.target()));
        req.version = static_cast<int>(h.version());
        for (auto& f : h)
            req.headers.add(sv(f.name_string()), sv(f.value()));
        req.remote_address = remote_address;
        req.remote_port = remote_port;
        bool keep_alive = h.keep_alive();
        bool is_upgrade = req.is_websocket_upgrade();
        std::optional<bhttp::request<bhttp::empty_body>> upgrade;
        if (is_upgrade) upgrade.emplace(h);

        auto match = st.router.match(req.method, req.method_name, req.path());
        std::size_t limit = st.opts.body_limit;
        if (match.options && match.options->body_limit) limit = *match.options->body_limit;

        bool too_large = false;
        auto length = head.content_length();
        if (length && *length > limit) {
            too_large = true;  // refused without reading it
        } else if (head.chunked() || (length && *length > 0)) {
            if (auto expect = req.headers.get("expect");
                expect && iequals(*expect, "100-continue")) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                if (co_await write_bytes(*self, net::buffer(kContinue.data(), kContinue.size())))
                    break;
            }
            bhttp::request_parser<bhttp::string_body> body{std::move(head)};
            body.body_limit(limit);
            self->arm(st.opts.read_timeout);
            IoOp<error_code, std::size_t> io(sched, [&](auto hd) {
                bhttp::async_read(self->socket, self->buffer, body,
                                  on_strand(sched, std::move(hd)));
            });
            auto [bec, bn] = co_await io;
            (void)bn;
            self->disarm();
            if (bec == bhttp::error::body_limit) {
                too_large = true;
            } else if (bec) {
                if (self->timed_out) {
                    co_await write_refusal(*self, 408, "request body not received in time",
                                           req.target);
                } else if (is_parse_error(bec)) {
                    std::string why = "malformed request body: " + bec.message();
                    co_await write_refusal(*self, 400, why, req.target);
                }
                break;
            } else {
                req.body = std::move(body.get().body());
            }
        } else {
            self->disarm();
        }
        if (too_large) {
            keep_alive = false;
            linger_before_close = true;
        }

        // The handler runs with the request's own token: the watch cancels it when the client
        // goes away, the server's hard stop when the drain time is over.
        async::CancellationToken token = conn_token.child();
        req.cancellation = token;
        self->request_token = token;
        if (self->buffer.size() == 0 && !too_large) self->start_watch();
        async::detail::TaskContext request_ctx(conn_ctx->scheduler, conn_ctx->runtime, token);
        auto handling = dispatch(st, req, match, too_large);
        Response resp = co_await handling.run_in(&request_ctx);

        bool head_only = req.method == Method::head;
        keep_alive = keep_alive && !st.draining.load() && !token.is_cancelled();
        bool ok = false;
        switch (resp.kind()) {
            case Response::Kind::whole:
                ok = co_await write_whole(*self, resp, req.version, keep_alive, head_only);
                break;
            case Response::Kind::stream: {
                auto writing = write_chunks(*self, resp, req.version, keep_alive);
                ok = co_await writing.run_in(&request_ctx);
            } break;
            case Response::Kind::events: {
                auto writing = write_events(*self, resp, req.version, keep_alive);
                ok = co_await writing.run_in(&request_ctx);
            } break;
            case Response::Kind::websocket:
                if (upgrade) {
                    auto session = run_websocket(self, resp, *upgrade, token);
                    co_await session.run_in(&request_ctx);
                    self->request_token.reset();
                    co_return;  // the session owned the socket
                } else {
                    Response refuse = st.render(426, "websocket upgrade required", req.target);
                    refuse.headers.set("upgrade", "websocket");
                    co_await write_whole(*self, refuse, req.version, false, false);
                }
                break;
        }
        self->request_token.reset();
        if (!ok || !keep_alive) break;
    }
    if (linger_before_close) co_await linger(*self);
    self->stop_watch();
    if (self->watching) co_await self->watch_result();
    self->close();
}

async::Task<void> serve_then_leave(std::shared_ptr<Connection> c) {
    co_await serve(c);
    auto* s = c->server.get();
    {
        std::lock_guard lk(s->m);
        s->connections.erase(c->registration);
    }
    s->count_tx.modify([](std::size_t& n) {
        --n;
        return true;
    });
}

async::Task<void> accept_loop(std::shared_ptr<Server::State> st) {
    auto* sched = st->accept_sched.get();
    for (;;) {
        auto conn =
            std::make_shared<Connection>(st, std::make_shared<StrandScheduler>(st->core->pick()));
        IoOp<error_code> accept(
            sched,
            [&](auto h) {
                st->acceptor.async_accept(conn->socket, on_strand(sched, std::move(h)));
            },
            [st] {
                error_code ignored;
                st->acceptor.close(ignored);
            });
        auto [ec] = co_await accept;
        if (ec) {
            if (!st->acceptor.is_open() || st->draining.load()) break;
            // Out of descriptors or a connection reset before it was accepted: go on shortly.
            co_await async::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        error_code ignored;
        conn->socket.set_option(tcp::no_delay(true), ignored);
        {
            std::lock_guard lk(st->m);
            if (st->connections.size() >= st->opts.max_connections) {
                conn->socket.close(ignored);
                continue;
            }
            conn->registration = st->connections.insert(st->connections.end(), conn);
        }
        st->count_tx.modify([](std::size_t& n) {
            ++n;
            return true;
        });
        async::detail::spawn_with(st->core, serve_then_leave(conn), st->stop.child(),
                                  conn->sched.get())
            .detach();
    }
}

}  // namespace

std::vector<std::shared_ptr<Connection>> Server::State::snapshot() {
    std::vector<std::shared_ptr<Connection>> out;
    std::lock_guard lk(m);
    for (auto& w : connections)
        if (auto c = w.lock()) out.push_back(std::move(c));
    return out;
}

void Server::State::close_idle() {
    for (auto& c : snapshot()) {
        net::post(c->sched->strand, [c] {
            if (c->idle) c->stop_watch();
        });
    }
}

void Server::State::close_all() {
    stop.cancel();
    for (auto& c : snapshot()) {
        net::post(c->sched->strand, [c] {
            error_code ignored;
            c->socket.cancel(ignored);
            c->socket.shutdown(tcp::socket::shutdown_both, ignored);
        });
    }
}

std::expected<std::unique_ptr<Server>, ServerError> Server::start(async::Handle runtime,
                                                                  Router router,
                                                                  ServerOptions options) {
    auto st = std::make_shared<State>(runtime, std::move(router), std::move(options));
    error_code ec;
    auto addr = net::ip::make_address(st->opts.address, ec);
    if (ec) return std::unexpected(ServerError{"invalid address '" + st->opts.address + "'"});
    tcp::endpoint ep(addr, st->opts.port);
    auto fail = [&](std::string_view what) {
        return std::unexpected(ServerError{std::string(what) + " " + st->opts.address + ":"
                                           + std::to_string(st->opts.port) + ": " + ec.message()});
    };
    if (st->acceptor.open(ep.protocol(), ec)) return fail("cannot open");
    st->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (st->acceptor.bind(ep, ec)) return fail("cannot bind");
    if (st->acceptor.listen(net::socket_base::max_listen_connections, ec))
        return fail("cannot listen on");
    auto local = st->acceptor.local_endpoint(ec);
    st->port = local.port();
    st->address = local.address().to_string();
    st->accept_task = async::detail::spawn_with(st->core, accept_loop(st), st->stop.child(),
                                                st->accept_sched.get());
    auto server = std::unique_ptr<Server>(new Server(std::move(st)));
    server->rt_ = std::move(runtime);
    return server;
}

Server::~Server() {
    if (!state_->shut_down.exchange(true)) {
        state_->draining = true;
        state_->close_all();
    }
}

std::uint16_t Server::port() const {
    return state_->port;
}
const std::string& Server::address() const {
    return state_->address;
}
std::size_t Server::connection_count() const {
    return state_->count_tx.get();
}

async::Task<void> Server::shutdown(std::chrono::milliseconds drain) {
    auto st = state_;
    auto rx = st->count_rx;
    if (!st->shut_down.exchange(true)) {
        st->draining = true;
        net::post(st->accept_sched->strand, [st] {
            error_code ignored;
            st->acceptor.close(ignored);
        });
        st->close_idle();
        auto waiting =
            async::with_timeout(rx.wait_for([](const std::size_t& n) { return n == 0; }), drain);
        auto drained = co_await waiting;
        if (!drained) st->close_all();
    }
    co_await rx.wait_for([](const std::size_t& n) { return n == 0; });
    co_await st->accept_task.join();
}

void Server::shutdown_blocking(std::chrono::milliseconds drain) {
    rt_.block_on(shutdown(drain));
}

}  // namespace support::http
