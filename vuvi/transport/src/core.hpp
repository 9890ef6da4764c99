// State shared by the public handles and a backend. Both backends keep stream buffers, accept
// queues and close state here, so the public behaviour (flow of bytes, errors, wake-ups) is one
// piece of code; a backend only moves bytes and credit between two of these and the wire.
//
// Every struct guards its fields with its own mutex; a backend is told of changes through the
// virtual hooks, which it may run later on its own thread. Waiters follow one pattern:
// subscribe to the `Signal`, test the condition under the lock, then wait for a change.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/async.hpp"
#include "tarnet_transport/transport.hpp"

namespace tarnet_transport::detail {

namespace aio = support::async;

// A change counter that waiting tasks subscribe to.
class Signal {
  public:
    Signal() : pair_(aio::watch<std::uint64_t>(0)) {}
    void bump() {
        pair_.first.modify([](std::uint64_t& v) {
            ++v;
            return true;
        });
    }
    aio::WatchReceiver<std::uint64_t> subscribe() const { return pair_.first.subscribe(); }

  private:
    std::pair<aio::WatchSender<std::uint64_t>, aio::WatchReceiver<std::uint64_t>> pair_;
};

// Waits for the next bump; false when the waiting task was cancelled. A "closed" answer is
// read as "look again": the watch's changed() can report closed for a change it consumed
// while registering, and our signals live as long as what they guard.
inline aio::Task<bool> wait_change(aio::WatchReceiver<std::uint64_t>& w) {
    auto r = co_await w.changed();
    co_return r || r.error() != aio::AsyncError::cancelled;
}

Error make_error(Error::Kind kind, std::string message, std::uint64_t code = 0);
Error cancelled_error();

struct ConnCore;

// One stream as seen from one end: what arrived and was not read yet, and what the
// application wrote that the backend has not yet had delivered.
struct StreamCore {
    StreamCore(std::int64_t id, std::weak_ptr<ConnCore> conn, std::size_t send_buffer)
        : id(id), conn(std::move(conn)), tx_limit(send_buffer) {}

    const std::int64_t id;
    const std::weak_ptr<ConnCore> conn;
    std::mutex m;
    Signal sig;

    // Receiving half.
    std::deque<support::Bytes> rx;
    std::size_t rx_front = 0;               // bytes of rx.front() already read
    std::size_t rx_buffered = 0;            // unread bytes
    bool rx_fin = false;                    // the peer finished; rx holds the rest
    std::optional<std::uint64_t> rx_reset;  // the peer reset its half
    bool rx_stopped = false;                // stopped here
    bool rx_eof_seen = false;               // the application read the end

    // Sending half.
    std::deque<support::Bytes> tx;  // written, not yet taken by the backend
    std::size_t tx_buffered = 0;    // written and not yet acknowledged (queued + in flight)
    const std::size_t tx_limit;
    bool tx_finished = false;                 // finish() was called
    bool tx_reset = false;                    // reset() was called
    std::optional<std::uint64_t> tx_stopped;  // the peer stopped reading
    bool tx_done = false;                     // finished and everything acknowledged

    std::optional<Error> conn_error;  // the connection ended

    // Backend side (call without holding `m`).
    // Data arrived; false when this side stopped reading (the bytes are dropped).
    bool deliver(support::Bytes bytes, bool fin, bool notify = true);
    void deliver_reset(std::uint64_t code);
    void deliver_stop(std::uint64_t code);
    void acknowledged(std::size_t n, bool all_done);  // sent bytes no longer held
    void fail(const Error& e);
    // The sending half ended because this side stopped reading before it was done.
    void reset_locally();
    // Takes up to `max` bytes the application wrote; sets `fin` when the end is among them.
    support::Bytes take_tx(std::size_t max, bool& fin);
};

// One connection as seen from one end.
struct ConnCore : std::enable_shared_from_this<ConnCore> {
    ConnCore(EndpointId remote, std::string alpn);
    virtual ~ConnCore() = default;

    // Set before the connection is handed to the application and fixed from then on.
    EndpointId remote_id;
    std::string alpn;
    const std::uint64_t stable_id;

    std::mutex m;
    Signal sig;
    std::deque<std::shared_ptr<StreamCore>> accept_queue;
    std::optional<Error> error;
    std::vector<PathInfo> paths;

    // Called by the handles; the backend does the work.
    virtual aio::Task<Result<std::shared_ptr<StreamCore>>> open_bi() = 0;
    virtual void close(std::uint64_t code, std::string reason) = 0;
    virtual void stream_written(const std::shared_ptr<StreamCore>& s) = 0;
    virtual void stream_consumed(const std::shared_ptr<StreamCore>& s, std::size_t n) = 0;
    virtual void stream_finished(const std::shared_ptr<StreamCore>& s) = 0;
    virtual void stream_reset(const std::shared_ptr<StreamCore>& s, std::uint64_t code) = 0;
    // `implicit`: the receiving half's handle was dropped before its end, rather than stop().
    virtual void stream_stopped(const std::shared_ptr<StreamCore>& s, std::uint64_t code,
                                bool implicit) = 0;
    // The last handle is gone.
    virtual void handles_gone() { close(0, ""); }

    // Backend side.
    void push_incoming(std::shared_ptr<StreamCore> s);
    // Records the end once and fails every stream in `streams`.
    void fail(const Error& e, const std::vector<std::shared_ptr<StreamCore>>& streams);
    void set_paths(std::vector<PathInfo> p);
};

// What public Connection and stream handles hold; the last one gone closes the connection.
struct ConnHandle {
    explicit ConnHandle(std::shared_ptr<ConnCore> c) : core(std::move(c)) {}
    ~ConnHandle() { core->handles_gone(); }
    std::shared_ptr<ConnCore> core;
};

struct IncomingCore {
    virtual ~IncomingCore() = default;
    virtual aio::Task<Result<Connection>> accept() = 0;
    virtual std::optional<SocketAddr> remote_addr() const = 0;
};

struct EndpointCore {
    EndpointCore(EndpointId id);
    virtual ~EndpointCore() = default;

    const EndpointId id;
    std::pair<aio::WatchSender<EndpointAddr>, aio::WatchReceiver<EndpointAddr>> addr;
    std::pair<aio::WatchSender<bool>, aio::WatchReceiver<bool>> online;
    std::pair<aio::WatchSender<std::optional<NetReport>>,
              aio::WatchReceiver<std::optional<NetReport>>>
        report;

    std::mutex m;
    Signal sig;
    std::deque<std::shared_ptr<IncomingCore>> incoming;
    bool closing = false;
    // Counted by the backend's I/O thread; read by Endpoint::stats().
    std::atomic<std::uint64_t> handshakes{0};
    std::atomic<std::uint64_t> handshake_replies_on_timer{0};

    virtual std::vector<SocketAddr> bound_sockets() const = 0;
    virtual aio::Task<Result<Connection>> connect(EndpointAddr addr, std::string alpn) = 0;
    virtual aio::Task<void> close() = 0;

    void push_incoming(std::shared_ptr<IncomingCore> in);
};

}  // namespace tarnet_transport::detail
