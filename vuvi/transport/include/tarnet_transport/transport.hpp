// The peer-to-peer transport between vuvi nodes: endpoints named by their Ed25519 public key,
// connections under one application protocol each, and bidirectional streams on them.
//
// Two backends share this interface. `Endpoint::bind` gives the real one: QUIC over UDP with
// TLS 1.3, where each side proves its key with a self-signed Ed25519 certificate, and relay
// servers that forward packets by endpoint id when no direct path works. `MemoryNetwork`
// (memory.hpp) gives a deterministic in-process twin for tests, with fault injection.
//
//   auto ep = Endpoint::bind({.secret_key = seed, .alpns = {"tarnet/1"}});
//   auto conn = co_await ep->connect(peer_addr, "tarnet/1");
//   auto [send, recv] = *co_await conn->open_bi();
//   co_await send.write_all(bytes);
//   co_await send.finish();
//
// Handles are cheap to copy. A connection closes by itself (code 0) once its last handle,
// including the handles of its streams, is gone. Every wait is cancellable through the
// runtime's cancellation of the waiting task.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/async.hpp"
#include "support/encoding.hpp"
#include "tarnet_membership/peer.hpp"

namespace tarnet_transport {

using EndpointId = tarnet_membership::PeerId;    // the 32-byte Ed25519 public key
using SecretKey = std::array<std::uint8_t, 32>;  // the Ed25519 seed
using tarnet_membership::EndpointAddr;
using tarnet_membership::SocketAddr;
using tarnet_membership::TransportAddr;
using Duration = std::chrono::nanoseconds;

// The public key of a seed.
EndpointId public_key_of(const SecretKey& seed);

struct Error {
    enum class Kind : std::uint8_t {
        invalid_argument,         // a bad address, protocol or configuration
        bind_failed,              // a socket could not be opened
        endpoint_closed,          // the endpoint is closing or closed
        unreachable,              // no path answered
        timed_out,                // the handshake or the connection went silent
        no_application_protocol,  // the two sides share no application protocol
        identity_mismatch,        // the peer's key is not the id that was dialled
        handshake_failed,         // TLS failed for another reason
        application_closed,       // the peer closed the connection (`code`, `message` = reason)
        locally_closed,           // this side closed the connection
        connection_lost,          // a transport error or a stateless reset ended it
        stream_reset,             // the peer reset its sending half (`code`)
        stream_stopped,           // the peer stopped reading (`code`)
        stream_closed,            // this half was already finished, reset or stopped here
        too_long,                 // read_to_end passed its limit
        finished_early,           // read_exact met the end of the stream
        cancelled,                // the waiting task was cancelled
    };
    Kind kind = Kind::connection_lost;
    std::uint64_t code = 0;
    std::string message;

    // "no application protocol: ..." and the like; for application_closed the reason text.
    [[nodiscard]] std::string to_string() const;
};
std::string_view to_string(Error::Kind kind);

template <class T>
using Result = std::expected<T, Error>;

// A relay server: its URL (host and scheme; the path is ignored), the UDP port it serves on and
// an optional access token.
struct RelayEntry {
    std::string url;
    std::uint16_t port = 7842;
    std::optional<std::string> token;
    bool operator==(const RelayEntry&) const = default;
};

inline constexpr std::uint16_t kDefaultRelayPort = 7842;

// Placeholder relay servers, one per region (western US, Asia-Pacific, central Europe, eastern
// US). Their hosts are under ".invalid", which never resolves: a node that configures no relay
// of its own sends nothing off the machine.
const std::vector<std::string>& default_relay_urls();

// Checks a relay URL: "http" or "https", a host, no user info; a path other than "/" is
// ignored. Returns the normalised URL text (with the path "/").
Result<std::string> parse_relay_url(std::string_view url);

// What the relays observed of this endpoint's public address.
struct NetReport {
    std::optional<SocketAddr> observed_v4;  // as seen by the first relay that answered
    std::optional<SocketAddr> global_v4;    // the same when it is a public IPv4 address
    bool mapping_varies_by_dest = false;    // two relays saw different IPv4 mappings
    bool operator==(const NetReport&) const = default;
};

// Counters of an endpoint's handshakes (QUIC only: the in-memory twin has none, all zero).
struct EndpointStats {
    // Connections whose TLS handshake completed here.
    std::uint64_t handshakes = 0;
    // Of those, the ones whose first packets after completing the handshake (the client's
    // Finished, the server's HANDSHAKE_DONE) waited for a timer instead of going out in answer
    // to the packet that completed it. Each such wait stalls the peer's set-up for nothing.
    std::uint64_t handshake_replies_on_timer = 0;

    bool operator==(const EndpointStats&) const = default;
};

struct EndpointConfig {
    SecretKey secret_key{};
    std::vector<std::string> alpns;                   // offered and accepted, in preference order
    std::uint64_t max_concurrent_bidi_streams = 100;  // incoming, per connection
    std::vector<RelayEntry> relays;                   // empty: no relay is used
    bool default_sockets = true;                      // 0.0.0.0:0 and [::]:0
    std::vector<SocketAddr> bind_addrs;  // explicit sockets, next to or instead of those
    // A connection that hears nothing for this long ends with timed_out (0: never). The
    // shorter of the two sides' values holds.
    Duration idle_timeout = std::chrono::seconds(30);
    // An otherwise quiet connection sends a ping after this long, so that connections idle
    // between heartbeats outlive the idle time-out (0: no pings).
    Duration keep_alive = std::chrono::seconds(5);
    Duration handshake_timeout = std::chrono::seconds(10);
};

struct PathInfo {
    enum class Kind : std::uint8_t { direct, relay };
    Kind kind = Kind::direct;
    std::optional<SocketAddr> remote;  // direct paths
    std::string relay_url;             // relay paths
    Duration rtt{0};                   // smoothed; 0 when not measured yet
    bool selected = false;
    bool operator==(const PathInfo&) const = default;
};

namespace detail {
struct StreamCore;
struct ConnCore;
struct ConnHandle;
struct EndpointCore;
struct IncomingCore;
}  // namespace detail

class SendStream {
  public:
    SendStream() = default;
    [[nodiscard]] std::int64_t id() const;
    // Writes every byte or fails; waits while the peer's flow credit and this side's send
    // buffer are used up.
    support::async::Task<Result<void>> write_all(std::span<const std::uint8_t> bytes);
    support::async::Task<Result<void>> write_all(std::string_view text);
    // Marks the end of the data; fails when the half was already finished, reset or stopped.
    Result<void> finish();
    // Abandons the half; the peer's reads fail with stream_reset and this code.
    Result<void> reset(std::uint64_t code);
    // Completes when the peer stops reading (its code) or, after finish, when every byte was
    // delivered (no code).
    support::async::Task<Result<std::optional<std::uint64_t>>> stopped();

    // A half dropped without finish() is reset with code 0, so a cut-off stream is never
    // mistaken for a complete one.
    explicit SendStream(std::shared_ptr<detail::StreamCore> core,
                        std::shared_ptr<detail::ConnHandle> conn);

  private:
    struct Guard;
    std::shared_ptr<Guard> g_;
};

class RecvStream {
  public:
    RecvStream() = default;
    [[nodiscard]] std::int64_t id() const;
    // Reads what is there (at most out.size() bytes), waiting for at least one; 0 at the end.
    support::async::Task<Result<std::size_t>> read(std::span<std::uint8_t> out);
    // Fills `out` completely, or fails with finished_early.
    support::async::Task<Result<void>> read_exact(std::span<std::uint8_t> out);
    // Everything up to the end; too_long as soon as more than `limit` bytes arrived.
    support::async::Task<Result<support::Bytes>> read_to_end(std::size_t limit);
    // Tells the peer to stop sending; its writes fail with stream_stopped and this code. This
    // side's sending half, unless finished, is reset with the same code.
    Result<void> stop(std::uint64_t code);

    // A half dropped before its end is stopped with code 0.
    explicit RecvStream(std::shared_ptr<detail::StreamCore> core,
                        std::shared_ptr<detail::ConnHandle> conn);

  private:
    struct Guard;
    std::shared_ptr<Guard> g_;
};

struct BiStream {
    SendStream send;
    RecvStream recv;
};

class Connection {
  public:
    Connection() = default;
    explicit Connection(std::shared_ptr<detail::ConnHandle> h) : h_(std::move(h)) {}

    [[nodiscard]] bool valid() const { return static_cast<bool>(h_); }
    // Authenticated by the TLS handshake.
    [[nodiscard]] const EndpointId& remote_id() const;
    [[nodiscard]] const std::string& alpn() const;
    // Unique within the process; equal for handles of the same connection.
    [[nodiscard]] std::uint64_t stable_id() const;

    // Waits for stream credit from the peer.
    support::async::Task<Result<BiStream>> open_bi();
    support::async::Task<Result<BiStream>> accept_bi();
    // Closes at once; the peer's waits fail with application_closed, `code` and `reason`.
    void close(std::uint64_t code, std::string_view reason);
    // Completes when the connection has closed, with why.
    support::async::Task<Error> closed();
    [[nodiscard]] std::optional<Error> close_reason() const;

    [[nodiscard]] std::vector<PathInfo> paths() const;
    [[nodiscard]] std::optional<PathInfo> selected_path() const;

    friend bool operator==(const Connection& a, const Connection& b) {
        return a.stable_id() == b.stable_id();
    }

  private:
    std::shared_ptr<detail::ConnHandle> h_;
};

// A connection attempt from a peer, as the endpoint received it.
class Incoming {
  public:
    Incoming() = default;
    explicit Incoming(std::shared_ptr<detail::IncomingCore> c) : c_(std::move(c)) {}
    // Completes the handshake. A peer that offers none of this endpoint's protocols gives
    // no_application_protocol here and at the peer.
    support::async::Task<Result<Connection>> accept();
    // The address the attempt came from (relay attempts: none).
    [[nodiscard]] std::optional<SocketAddr> remote_addr() const;

  private:
    std::shared_ptr<detail::IncomingCore> c_;
};

class Endpoint {
  public:
    // The QUIC backend: opens the sockets now (in the calling thread's network namespace) and
    // starts the endpoint's own I/O thread.
    static Result<Endpoint> bind(EndpointConfig config);

    Endpoint() = default;
    explicit Endpoint(std::shared_ptr<detail::EndpointCore> c) : c_(std::move(c)) {}
    [[nodiscard]] bool valid() const { return static_cast<bool>(c_); }

    [[nodiscard]] const EndpointId& id() const;
    // The sockets actually bound (a wildcard socket shows its wildcard address).
    [[nodiscard]] std::vector<SocketAddr> bound_sockets() const;
    // The current address: the home relay once it answered, and the local IP addresses.
    [[nodiscard]] EndpointAddr addr() const;
    [[nodiscard]] support::async::WatchReceiver<EndpointAddr> watch_addr() const;
    // True once a relay answered (never without relays).
    [[nodiscard]] support::async::WatchReceiver<bool> watch_online() const;
    support::async::Task<void> online() const;
    [[nodiscard]] support::async::WatchReceiver<std::optional<NetReport>> net_report() const;

    // The next connection attempt; none once the endpoint is closing.
    support::async::Task<std::optional<Incoming>> accept() const;
    // Dials the peer over its direct addresses and its relay, under one application protocol.
    support::async::Task<Result<Connection>> connect(EndpointAddr addr, std::string alpn) const;
    // Closes every connection (code 0, "endpoint-closed"), waits until the peers were told
    // (bounded by the handshake time-out), then releases the sockets.
    support::async::Task<void> close() const;
    [[nodiscard]] bool is_closed() const;
    [[nodiscard]] EndpointStats stats() const;

  private:
    std::shared_ptr<detail::EndpointCore> c_;
};

}  // namespace tarnet_transport
