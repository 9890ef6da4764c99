// The public handles over the shared core; nothing here depends on a backend.
#include <fmt/format.h>
#include <sodium.h>

#include <cstring>

#include "core.hpp"

namespace tarnet_transport {

using detail::ConnHandle;
using detail::StreamCore;
namespace aio = support::async;

EndpointId public_key_of(const SecretKey& seed) {
    static const int init = sodium_init();
    (void)init;
    EndpointId pk{};
    std::array<std::uint8_t, 64> sk{};
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    sodium_memzero(sk.data(), sk.size());
    return pk;
}

std::string_view to_string(Error::Kind kind) {
    switch (kind) {
        case Error::Kind::invalid_argument:
            return "invalid argument";
        case Error::Kind::bind_failed:
            return "bind failed";
        case Error::Kind::endpoint_closed:
            return "endpoint closed";
        case Error::Kind::unreachable:
            return "unreachable";
        case Error::Kind::timed_out:
            return "timed out";
        case Error::Kind::no_application_protocol:
            return "no application protocol";
        case Error::Kind::identity_mismatch:
            return "identity mismatch";
        case Error::Kind::handshake_failed:
            return "handshake failed";
        case Error::Kind::application_closed:
            return "closed by peer";
        case Error::Kind::locally_closed:
            return "closed locally";
        case Error::Kind::connection_lost:
            return "connection lost";
        case Error::Kind::stream_reset:
            return "stream reset by peer";
        case Error::Kind::stream_stopped:
            return "stream stopped by peer";
        case Error::Kind::stream_closed:
            return "stream closed";
        case Error::Kind::too_long:
            return "stream too long";
        case Error::Kind::finished_early:
            return "stream finished early";
        case Error::Kind::cancelled:
            return "cancelled";
    }
    return "unknown";
}

std::string Error::to_string() const {
    std::string head(tarnet_transport::to_string(kind));
    switch (kind) {
        case Kind::application_closed:
        case Kind::stream_reset:
        case Kind::stream_stopped:
            return message.empty() ? fmt::format("{} (code {})", head, code)
                                   : fmt::format("{} (code {}): {}", head, code, message);
        default:
            return message.empty() ? head : fmt::format("{}: {}", head, message);
    }
}

namespace {

Error closed_stream(std::string_view what) {
    return detail::make_error(Error::Kind::stream_closed, std::string(what));
}

}  // namespace

// ---- streams ---------------------------------------------------------------------------------

struct SendStream::Guard {
    Guard(std::shared_ptr<StreamCore> s_, std::shared_ptr<ConnHandle> h_)
        : s(std::move(s_)), h(std::move(h_)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    std::shared_ptr<StreamCore> s;
    std::shared_ptr<ConnHandle> h;
    ~Guard() {
        bool reset = false;
        {
            std::lock_guard lk(s->m);
            if (!s->tx_finished && !s->tx_reset && !s->tx_stopped && !s->conn_error) {
                s->tx_reset = true;
                s->tx.clear();
                reset = true;
            }
        }
        if (reset) h->core->stream_reset(s, 0);
    }
};

struct RecvStream::Guard {
    Guard(std::shared_ptr<StreamCore> s_, std::shared_ptr<ConnHandle> h_)
        : s(std::move(s_)), h(std::move(h_)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    std::shared_ptr<StreamCore> s;
    std::shared_ptr<ConnHandle> h;
    ~Guard() {
        bool stop = false;
        {
            std::lock_guard lk(s->m);
            if (!s->rx_stopped && !s->rx_eof_seen && !s->rx_reset && !s->conn_error) {
                s->rx_stopped = true;
                s->rx.clear();
                stop = true;
            }
        }
        if (stop) h->core->stream_stopped(s, 0, true);
    }
};

SendStream::SendStream(std::shared_ptr<StreamCore> core, std::shared_ptr<ConnHandle> conn)
    : g_(std::make_shared<Guard>(std::move(core), std::move(conn))) {}

RecvStream::RecvStream(std::shared_ptr<StreamCore> core, std::shared_ptr<ConnHandle> conn)
    : g_(std::make_shared<Guard>(std::move(core), std::move(conn))) {}

std::int64_t SendStream::id() const {
    return g_ ? g_->s->id : -1;
}
std::int64_t RecvStream::id() const {
    return g_ ? g_->s->id : -1;
}

aio::Task<Result<void>> SendStream::write_all(std::string_view text) {
    auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                               text.size());
    co_return co_await write_all(bytes);
}

aio::Task<Result<void>> SendStream::write_all(std::span<const std::uint8_t> bytes) {
    auto g = g_;
    if (!g) co_return std::unexpected(closed_stream("no stream"));
    auto& s = g->s;
    std::size_t off = 0;
    for (;;) {
        auto w = s->sig.subscribe();
        bool pushed = false;
        {
            std::lock_guard lk(s->m);
            if (s->tx_stopped)
                co_return std::unexpected(detail::make_error(
                    Error::Kind::stream_stopped, "the peer stopped reading", *s->tx_stopped));
            if (s->tx_finished || s->tx_reset)
                co_return std::unexpected(closed_stream("the stream was finished or reset"));
            if (s->conn_error) co_return std::unexpected(*s->conn_error);
            if (off == bytes.size()) co_return Result<void>{};
            std::size_t room = s->tx_limit > s->tx_buffered ? s->tx_limit - s->tx_buffered : 0;
            if (room > 0) {
                std::size_t n = std::min(room, bytes.size() - off);
                s->tx.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(off),
                                   bytes.begin() + static_cast<std::ptrdiff_t>(off + n));
                s->tx_buffered += n;
                off += n;
                pushed = true;
            }
        }
        if (pushed) {
            g->h->core->stream_written(s);
            if (off == bytes.size()) co_return Result<void>{};
            continue;
        }
        if (!co_await detail::wait_change(w)) co_return std::unexpected(detail::cancelled_error());
    }
}

Result<void> SendStream::finish() {
    if (!g_) return std::unexpected(closed_stream("no stream"));
    auto& s = g_->s;
    {
        std::lock_guard lk(s->m);
        if (s->tx_finished || s->tx_reset)
            return std::unexpected(closed_stream("the stream was already finished or reset"));
        if (s->tx_stopped)
            return std::unexpected(detail::make_error(Error::Kind::stream_stopped,
                                                      "the peer stopped reading", *s->tx_stopped));
        if (s->conn_error) return std::unexpected(*s->conn_error);
        s->tx_finished = true;
    }
    g_->h->core->stream_finished(s);
    return {};
}

Result<void> SendStream::reset(std::uint64_t code) {
    if (!g_) return std::unexpected(closed_stream("no stream"));
    auto& s = g_->s;
    {
        std::lock_guard lk(s->m);
        if (s->tx_reset || s->tx_done)
            return std::unexpected(closed_stream("the stream was already reset or delivered"));
        if (s->conn_error) return std::unexpected(*s->conn_error);
        s->tx_reset = true;
        s->tx.clear();
    }
    s->sig.bump();
    g_->h->core->stream_reset(s, code);
    return {};
}

aio::Task<Result<std::optional<std::uint64_t>>> SendStream::stopped() {
    auto g = g_;
    if (!g) co_return std::unexpected(closed_stream("no stream"));
    auto& s = g->s;
    for (;;) {
        auto w = s->sig.subscribe();
        {
            std::lock_guard lk(s->m);
            if (s->tx_stopped) co_return std::optional<std::uint64_t>(*s->tx_stopped);
            if (s->tx_done) co_return std::optional<std::uint64_t>();
            if (s->conn_error) co_return std::unexpected(*s->conn_error);
        }
        if (!co_await detail::wait_change(w)) co_return std::unexpected(detail::cancelled_error());
    }
}

aio::Task<Result<std::size_t>> RecvStream::read(std::span<std::uint8_t> out) {
    auto g = g_;
    if (!g) co_return std::unexpected(closed_stream("no stream"));
    auto& s = g->s;
    if (out.empty()) co_return std::size_t{0};
    for (;;) {
        auto w = s->sig.subscribe();
        std::size_t n = 0;
        {
            std::lock_guard lk(s->m);
            if (s->rx_stopped) co_return std::unexpected(closed_stream("the stream was stopped"));
            if (s->rx_reset)
                co_return std::unexpected(detail::make_error(
                    Error::Kind::stream_reset, "the peer reset the stream", *s->rx_reset));
            while (n < out.size() && !s->rx.empty()) {
                auto& front = s->rx.front();
                std::size_t take = std::min(out.size() - n, front.size() - s->rx_front);
                std::memcpy(out.data() + n, front.data() + s->rx_front, take);
                n += take;
                s->rx_front += take;
                if (s->rx_front == front.size()) {
                    s->rx.pop_front();
                    s->rx_front = 0;
                }
            }
            s->rx_buffered -= n;
            if (n == 0 && s->rx_fin) {
                s->rx_eof_seen = true;
                co_return std::size_t{0};
            }
            if (n == 0 && s->conn_error) co_return std::unexpected(*s->conn_error);
        }
        if (n > 0) {
            g->h->core->stream_consumed(s, n);
            co_return n;
        }
        if (!co_await detail::wait_change(w)) co_return std::unexpected(detail::cancelled_error());
    }
}

aio::Task<Result<void>> RecvStream::read_exact(std::span<std::uint8_t> out) {
    std::size_t have = 0;
    while (have < out.size()) {
        auto r = co_await read(out.subspan(have));
        if (!r) co_return std::unexpected(r.error());
        if (*r == 0)
            co_return std::unexpected(detail::make_error(
                Error::Kind::finished_early,
                fmt::format("the stream ended after {} of {} bytes", have, out.size())));
        have += *r;
    }
    co_return Result<void>{};
}

aio::Task<Result<support::Bytes>> RecvStream::read_to_end(std::size_t limit) {
    support::Bytes all;
    std::array<std::uint8_t, 64 * 1024> buf;
    for (;;) {
        auto r = co_await read(buf);
        if (!r) co_return std::unexpected(r.error());
        if (*r == 0) co_return all;
        if (all.size() + *r > limit)
            co_return std::unexpected(detail::make_error(
                Error::Kind::too_long,
                fmt::format("more than {} bytes arrived before the end", limit)));
        all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    }
}

Result<void> RecvStream::stop(std::uint64_t code) {
    if (!g_) return std::unexpected(closed_stream("no stream"));
    auto& s = g_->s;
    {
        std::lock_guard lk(s->m);
        if (s->rx_stopped) return std::unexpected(closed_stream("the stream was already stopped"));
        if (s->conn_error) return std::unexpected(*s->conn_error);
        s->rx_stopped = true;
        s->rx.clear();
        s->rx_front = 0;
        s->rx_buffered = 0;
        if (s->rx_eof_seen || s->rx_reset) return {};
    }
    s->sig.bump();
    g_->h->core->stream_stopped(s, code, false);
    return {};
}

// ---- connections -----------------------------------------------------------------------------

const EndpointId& Connection::remote_id() const {
    return h_->core->remote_id;
}
const std::string& Connection::alpn() const {
    return h_->core->alpn;
}
std::uint64_t Connection::stable_id() const {
    return h_ ? h_->core->stable_id : 0;
}

aio::Task<Result<BiStream>> Connection::open_bi() {
    auto h = h_;
    auto s = co_await h->core->open_bi();
    if (!s) co_return std::unexpected(s.error());
    // Named first: g++ 12 destroys a braced temporary in co_return twice.
    BiStream bi{SendStream(*s, h), RecvStream(*s, h)};
    co_return bi;
}

aio::Task<Result<BiStream>> Connection::accept_bi() {
    auto h = h_;
    auto& c = *h->core;
    for (;;) {
        auto w = c.sig.subscribe();
        {
            std::lock_guard lk(c.m);
            if (!c.accept_queue.empty()) {
                auto s = std::move(c.accept_queue.front());
                c.accept_queue.pop_front();
                BiStream bi{SendStream(s, h), RecvStream(s, h)};
                co_return bi;
            }
            if (c.error) co_return std::unexpected(*c.error);
        }
        if (!co_await detail::wait_change(w)) co_return std::unexpected(detail::cancelled_error());
    }
}

void Connection::close(std::uint64_t code, std::string_view reason) {
    h_->core->close(code, std::string(reason));
}

aio::Task<Error> Connection::closed() {
    auto h = h_;
    auto& c = *h->core;
    for (;;) {
        auto w = c.sig.subscribe();
        {
            std::lock_guard lk(c.m);
            if (c.error) co_return *c.error;
        }
        if (!co_await detail::wait_change(w)) co_return detail::cancelled_error();
    }
}

std::optional<Error> Connection::close_reason() const {
    std::lock_guard lk(h_->core->m);
    return h_->core->error;
}

std::vector<PathInfo> Connection::paths() const {
    std::lock_guard lk(h_->core->m);
    return h_->core->paths;
}

std::optional<PathInfo> Connection::selected_path() const {
    std::lock_guard lk(h_->core->m);
    if (h_->core->error) return std::nullopt;
    for (const auto& p : h_->core->paths)
        if (p.selected) return p;
    return std::nullopt;
}

// ---- incoming and endpoints ------------------------------------------------------------------

aio::Task<Result<Connection>> Incoming::accept() {
    auto c = c_;
    co_return co_await c->accept();
}

std::optional<SocketAddr> Incoming::remote_addr() const {
    return c_->remote_addr();
}

const EndpointId& Endpoint::id() const {
    return c_->id;
}
std::vector<SocketAddr> Endpoint::bound_sockets() const {
    return c_->bound_sockets();
}
EndpointAddr Endpoint::addr() const {
    return c_->addr.first.get();
}
aio::WatchReceiver<EndpointAddr> Endpoint::watch_addr() const {
    return c_->addr.first.subscribe();
}
aio::WatchReceiver<bool> Endpoint::watch_online() const {
    return c_->online.first.subscribe();
}
aio::WatchReceiver<std::optional<NetReport>> Endpoint::net_report() const {
    return c_->report.first.subscribe();
}

aio::Task<void> Endpoint::online() const {
    auto c = c_;
    auto w = c->online.first.subscribe();
    (void)co_await w.wait_for([](bool v) { return v; });
}

aio::Task<std::optional<Incoming>> Endpoint::accept() const {
    auto c = c_;
    for (;;) {
        auto w = c->sig.subscribe();
        {
            std::lock_guard lk(c->m);
            if (!c->incoming.empty()) {
                auto in = std::move(c->incoming.front());
                c->incoming.pop_front();
                co_return Incoming(std::move(in));
            }
            if (c->closing) co_return std::nullopt;
        }
        if (!co_await detail::wait_change(w)) co_return std::nullopt;
    }
}

aio::Task<Result<Connection>> Endpoint::connect(EndpointAddr addr, std::string alpn) const {
    auto c = c_;
    co_return co_await c->connect(std::move(addr), std::move(alpn));
}

aio::Task<void> Endpoint::close() const {
    auto c = c_;
    co_await c->close();
}

bool Endpoint::is_closed() const {
    std::lock_guard lk(c_->m);
    return c_->closing;
}
EndpointStats Endpoint::stats() const {
    EndpointStats s;
    s.handshakes = c_->handshakes.load();
    s.handshake_replies_on_timer = c_->handshake_replies_on_timer.load();
    return s;
}

}  // namespace tarnet_transport
