#include "support/http/websocket.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/ws_impl.hpp"

namespace support::http {

namespace detail {

namespace beast = boost::beast;
using error_code = boost::system::error_code;

namespace {

// Messages queued between the socket and the reading task; beyond that the socket waits.
constexpr std::size_t kIncomingQueue = 16;

async::Task<void> read_loop(std::shared_ptr<WsImpl> self, async::Sender<WsMessage> tx) {
    StrandScheduler* sched = self->sched.get();
    for (;;) {
        beast::flat_buffer buf;
        IoOp<error_code, std::size_t> read(
            sched,
            [&](auto h) {
                self->visit([&](auto& ws) { ws.async_read(buf, on_strand(sched, std::move(h))); });
            },
            [self] { self->abort(); });
        auto [ec, n] = co_await read;
        (void)n;
        if (ec) {
            std::lock_guard lk(self->m);
            if (ec == websocket::error::closed || self->closing.load()) {
                auto r = self->visit([](auto& ws) { return ws.reason(); });
                // A close frame without a payload carries no code: that is 1005 by RFC 6455.
                std::uint16_t code = r.code == websocket::close_code::none
                                         ? std::uint16_t{1005}
                                         : static_cast<std::uint16_t>(r.code);
                self->peer_close = WsClose{code, std::string(r.reason.data(), r.reason.size())};
            } else {
                self->failure = ec.message();
            }
            break;
        }
        const bool text = self->visit([](auto& ws) { return ws.got_text(); });
        WsMessage m{text ? WsMessage::Kind::text : WsMessage::Kind::binary,
                    beast::buffers_to_string(buf.data())};
        if (!co_await tx.send(std::move(m))) break;  // nobody reads any more
    }
}

WsError closed_error(WsImpl& impl) {
    std::lock_guard lk(impl.m);
    if (!impl.failure.empty()) return WsError{WsError::Kind::io, impl.failure, impl.peer_close};
    return WsError{WsError::Kind::closed, "websocket closed", impl.peer_close};
}

WsError op_error(WsImpl& impl, const error_code& ec, bool cancelled) {
    if (cancelled) return WsError{WsError::Kind::cancelled, "cancelled", std::nullopt};
    if (ec == websocket::error::closed || ec == boost::asio::error::operation_aborted
        || ec == boost::asio::error::bad_descriptor)
        return closed_error(impl);
    return WsError{WsError::Kind::io, ec.message(), std::nullopt};
}

}  // namespace

void WsImpl::start_reader(const async::CancellationToken& parent) {
    auto [tx, rx] = async::channel<WsMessage>(kIncomingQueue);
    incoming = std::move(rx);
    reader = async::detail::spawn_with(core, read_loop(shared_from_this(), std::move(tx)),
                                       parent.child(), sched.get());
}

void WsImpl::abort() {
    net::post(sched->strand, [self = shared_from_this()] {
        error_code ignored;
        self->socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        self->socket().close(ignored);
    });
}

}  // namespace detail

WebSocket& WebSocket::operator=(WebSocket&& o) noexcept {
    if (this != &o) {
        if (impl_ && impl_->abort_on_drop) impl_->abort();
        impl_ = std::move(o.impl_);
    }
    return *this;
}

WebSocket::~WebSocket() {
    if (impl_ && impl_->abort_on_drop) impl_->abort();
}

async::Task<std::expected<WsMessage, WsError>> WebSocket::recv() {
    auto impl = impl_;
    auto r = co_await impl->incoming.recv();
    if (r) co_return std::move(*r);
    if (r.error() == async::AsyncError::cancelled)
        co_return std::unexpected(WsError{WsError::Kind::cancelled, "cancelled", std::nullopt});
    co_return std::unexpected(detail::closed_error(*impl));
}

async::Task<std::expected<void, WsError>> WebSocket::send(WsMessage message) {
    auto impl = impl_;
    auto lock = co_await impl->write_lock.lock();
    if (!lock)
        co_return std::unexpected(WsError{WsError::Kind::cancelled, "cancelled", std::nullopt});
    auto* sched = impl->sched.get();
    detail::IoOp<detail::error_code, std::size_t> op(
        sched,
        [&](auto h) {
            impl->visit([&](auto& ws) {
                ws.text(message.is_text());
                ws.async_write(boost::asio::buffer(message.data),
                               detail::on_strand(sched, std::move(h)));
            });
        },
        [impl] { impl->abort(); });
    auto [ec, n] = co_await op;
    (void)n;
    if (ec) co_return std::unexpected(detail::op_error(*impl, ec, op.cancelled()));
    co_return std::expected<void, WsError>{};
}

async::Task<std::expected<void, WsError>> WebSocket::ping(std::string payload) {
    auto impl = impl_;
    auto lock = co_await impl->write_lock.lock();
    if (!lock)
        co_return std::unexpected(WsError{WsError::Kind::cancelled, "cancelled", std::nullopt});
    auto* sched = impl->sched.get();
    detail::IoOp<detail::error_code> op(
        sched,
        [&](auto h) {
            impl->visit([&](auto& ws) {
                ws.async_ping(detail::websocket::ping_data(payload.data(), payload.size()),
                              detail::on_strand(sched, std::move(h)));
            });
        },
        [impl] { impl->abort(); });
    auto [ec] = co_await op;
    if (ec) co_return std::unexpected(detail::op_error(*impl, ec, op.cancelled()));
    co_return std::expected<void, WsError>{};
}

async::Task<std::expected<void, WsError>> WebSocket::close(std::uint16_t code, std::string reason) {
    auto impl = impl_;
    impl->closing = true;
    {
        auto lock = co_await impl->write_lock.lock();
        if (!lock)
            co_return std::unexpected(WsError{WsError::Kind::cancelled, "cancelled", std::nullopt});
        auto* sched = impl->sched.get();
        detail::IoOp<detail::error_code> op(
            sched,
            [&](auto h) {
                detail::websocket::close_reason why;
                // 1005 names a close frame without a status code; it never goes on the wire.
                if (code != 1005) why.code = code;
                why.reason = reason;
                impl->visit(
                    [&](auto& ws) { ws.async_close(why, detail::on_strand(sched, std::move(h))); });
            },
            [impl] { impl->abort(); });
        auto [ec] = co_await op;
        if (ec && ec != detail::websocket::error::closed)
            co_return std::unexpected(detail::op_error(*impl, ec, op.cancelled()));
    }
    // The reader ends when the peer's close frame arrives; a reader held up by unread messages
    // is cut off after a while.
    auto joining =
        async::with_timeout(async::as_task(impl->reader.join()), std::chrono::seconds(5));
    auto joined = co_await joining;
    if (!joined) impl->abort();
    co_return std::expected<void, WsError>{};
}

std::optional<WsClose> WebSocket::close_reason() const {
    if (!impl_) return std::nullopt;
    std::lock_guard lk(impl_->m);
    return impl_->peer_close;
}

}  // namespace support::http
