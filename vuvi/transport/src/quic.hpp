// The QUIC backend's insides. One I/O thread per endpoint (the engine's strand) owns the
// sockets, every ngtcp2 connection and its timers; handles reach it only by posting. The
// ngtcp2 calls live in quic_conn.cpp (one connection) and quic_endpoint.cpp (sockets, packet
// routing, relays, hole punching).
#pragma once

#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <unordered_map>

#include "core.hpp"
#include "tls.hpp"

namespace tarnet_transport::detail::quic {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

struct Engine;
struct QConn;

// A socket address in the form the system calls take.
struct Addr {
    sockaddr_storage ss{};
    socklen_t len = 0;
    const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
    sockaddr* sa() { return reinterpret_cast<sockaddr*>(&ss); }
    static Addr from(const SocketAddr& a);
    SocketAddr to_socket_addr() const;
    bool operator==(const Addr& o) const;
};

// Relay paths appear to ngtcp2 as made-up IPv6 addresses in fd74:726c:7900::/112, one per
// relay; packets to them are wrapped and sent to the relay server.
Addr relay_path_addr(std::size_t relay_index);
// The local side of a relay path: made up as well, so that moving to a direct path changes the
// local address too (ngtcp2 migrates only to a path with a new local address).
Addr relay_local_addr(std::size_t relay_index);
std::optional<std::size_t> relay_index_of(const Addr& a);

struct Socket {
    explicit Socket(asio::io_context& ioc) : sock(ioc) {}
    asio::ip::udp::socket sock;
    Addr local;  // as bound (a wildcard stays a wildcard)
    SocketAddr bound;
    bool v4 = true;
    int fd = -1;
};

struct RelayState {
    RelayEntry entry;
    std::string url;  // normalised
    std::string host;
    std::optional<Addr> server;  // resolved
    std::size_t socket = 0;      // which socket talks to it
    bool resolving = false;
    bool registered = false;
    bool from_config = true;  // else learnt from a peer's address
    SteadyClock::time_point last_heard{};
    SteadyClock::time_point last_sent{};
    std::optional<SocketAddr> observed;
};

// A stream's sending state on the strand: data handed to ngtcp2 stays here until acknowledged.
struct QStream {
    std::shared_ptr<StreamCore> core;
    std::deque<support::Bytes> buf;  // [acked, end) of the stream
    std::uint64_t acked = 0;         // stream offset of buf.front()[0]
    std::uint64_t sent = 0;          // offset handed to ngtcp2
    std::uint64_t end = 0;           // offset after the last byte in buf
    bool fin_taken = false;          // the application finished and buf holds the rest
    bool fin_sent = false;
    bool write_shut = false;                    // reset here or stopped by the peer
    bool remote = false;                        // opened by the peer
    std::optional<std::uint64_t> pending_stop;  // dropped reader: stop once the writer is done
};

struct OpenWaiter {
    support::async::OneShotSender<Result<std::shared_ptr<StreamCore>>> tx;
};

struct QIncoming;

struct QConn final : ConnCore {
    QConn(std::weak_ptr<Engine> engine, EndpointId remote, std::string alpn, bool server);
    ~QConn() override;

    // Called from any thread: they post to the strand.
    support::async::Task<Result<std::shared_ptr<StreamCore>>> open_bi() override;
    void close(std::uint64_t code, std::string reason) override;
    void stream_written(const std::shared_ptr<StreamCore>& s) override;
    void stream_consumed(const std::shared_ptr<StreamCore>& s, std::size_t n) override;
    void stream_finished(const std::shared_ptr<StreamCore>& s) override;
    void stream_reset(const std::shared_ptr<StreamCore>& s, std::uint64_t code) override;
    void stream_stopped(const std::shared_ptr<StreamCore>& s, std::uint64_t code,
                        bool implicit) override;

    // ---- strand only ----
    std::weak_ptr<Engine> engine;
    const bool server;
    EndpointId expected_id{};  // client: the dialled id; server: learnt in the handshake
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_crypto_conn_ref conn_ref{};
    PeerCheck check;
    std::unique_ptr<asio::steady_timer> timer;
    std::map<std::int64_t, QStream> streams;
    std::set<std::int64_t> writable;
    std::deque<OpenWaiter> open_waiters;
    std::vector<std::string> cids;  // registered in the engine's map
    std::size_t socket = 0;
    std::optional<EndpointId> relay_peer;  // the id the relay forwards for (relay paths)
    std::optional<std::size_t> relay;      // the relay this connection can use
    std::vector<Addr> direct_candidates;   // addresses to punch towards
    bool handshake_done = false;
    bool reply_pending = false;  // the handshake completed and nothing was sent since
    bool closed = false;
    bool draining = false;
    bool implicit_close = false;  // the handles are gone: close once sent data is delivered
    std::string handshake_problem;
    std::shared_ptr<QIncoming> incoming;  // server side, until the handshake settles
    support::async::OneShotSender<Result<std::shared_ptr<ConnCore>>> connected;  // client
    SteadyClock::time_point last_paths_update{};
    SteadyClock::time_point next_punch{};
    int punch_rounds = 0;
    std::optional<Addr> migrating_to;
    ngtcp2_tstamp armed = 0;  // the expiry the timer is set for
    // Streams that received data in this round; their readers are woken once, at the flush.
    std::vector<std::shared_ptr<StreamCore>> to_wake;

    // The posted work from the handles, taken in one go on the strand.
    std::mutex inbox_m;
    bool inbox_posted = false;
    std::set<std::int64_t> inbox_written;
    std::map<std::int64_t, std::size_t> inbox_consumed;
    std::vector<std::pair<std::int64_t, std::uint64_t>> inbox_reset;
    std::vector<std::tuple<std::int64_t, std::uint64_t, bool>> inbox_stop;
    std::optional<std::pair<std::uint64_t, std::string>> inbox_close;

    bool init_client(Engine& e, const Addr& local, const Addr& remote, std::size_t sock);
    bool init_server(Engine& e, const Addr& local, const Addr& remote, std::size_t sock,
                     const ngtcp2_pkt_hd& hd);
    // The TLS session for this side (handshake_problem says why it failed).
    bool start_tls(Engine& e, const std::vector<std::string>& alpns);
    // After ngtcp2 made the connection: TLS, keep-alive, the connection id, the timer.
    void adopt(Engine& e, const ngtcp2_cid& scid);
    // A datagram for this connection on `path`; false when the connection is gone.
    void on_packet(Engine& e, const Addr& local, const Addr& remote,
                   std::span<const std::uint8_t> data);
    // `on_timer`: called for an expiry of the connection's timer rather than for new input.
    void flush(Engine& e, bool on_timer = false);
    void arm_timer(Engine& e);
    void drain_inbox(Engine& e);
    void close_now(Engine& e, std::uint64_t code, const std::string& reason, bool app);
    void finish_with(Engine& e, const Error& err);
    void try_open(Engine& e);
    void update_paths(Engine& e, bool force);
    void migrate(Engine& e, const Addr& local, const Addr& remote, std::size_t sock);
    bool on_relay_path() const;
    Error close_error_from_peer();
    void post_inbox();
    void stop_reading(std::int64_t id, std::uint64_t code);
    std::vector<std::shared_ptr<StreamCore>> all_stream_cores() const;
};

struct QIncoming final : IncomingCore {
    std::mutex m;
    Signal sig;
    std::optional<Result<std::shared_ptr<ConnCore>>> result;
    std::optional<SocketAddr> from;
    bool taken = false;
    ~QIncoming() override;
    support::async::Task<Result<Connection>> accept() override;
    std::optional<SocketAddr> remote_addr() const override { return from; }
    void settle(Result<std::shared_ptr<ConnCore>> r);
};

// Packets of one flush bound for the same address, sent with one generic-segmentation call.
struct TxBatch {
    std::array<std::uint8_t, 65536> buf;
    std::size_t used = 0, seg = 0, count = 0, sock = 0;
    Addr to;
};

struct Engine : std::enable_shared_from_this<Engine> {
    Engine(EndpointConfig cfg, EndpointId id, EndpointCore* core);
    ~Engine();

    asio::io_context ioc;
    std::thread thread;
    EndpointConfig cfg;
    const EndpointId id;
    EndpointCore* core;  // valid until shutdown
    std::shared_ptr<TlsIdentity> tls;
    std::vector<std::unique_ptr<Socket>> sockets;
    std::unordered_map<std::string, std::shared_ptr<QConn>> by_cid;
    std::set<std::shared_ptr<QConn>> conns;
    std::vector<RelayState> relays;
    std::optional<std::size_t> home_relay;
    std::array<std::uint8_t, 32> reset_secret{};
    std::unique_ptr<asio::steady_timer> tick;
    std::map<std::pair<EndpointId, std::uint64_t>, SteadyClock::time_point> probes;  // sent
    bool closing = false;
    std::size_t pending_incoming = 0;

    // Binding (calling thread, before the strand runs).
    Result<void> open_sockets();
    void start();
    void shutdown();  // from outside the strand: stops and joins

    // Strand.
    void receive_loop(std::size_t i);
    void on_datagram(std::size_t sock, const Addr& from, std::span<std::uint8_t> data);
    void on_quic(std::size_t sock, const Addr& local, const Addr& from,
                 std::span<std::uint8_t> data);
    void on_relay_packet(std::size_t sock, const Addr& from, std::span<const std::uint8_t> d);
    void send_to(std::size_t sock, const Addr& to, std::span<const std::uint8_t> data);
    // Sends a QUIC packet on a path (wrapping it for the relay when the path is a relay's).
    void send_packet(QConn& c, const Addr& remote, std::size_t sock,
                     std::span<const std::uint8_t> data);
    // Like send_packet, but direct packets wait in the batch until flush_batch().
    void queue_packet(QConn& c, const Addr& remote, std::size_t sock,
                      std::span<const std::uint8_t> data);
    void flush_batch();
    TxBatch batch;
    bool gso = true;
    std::set<std::shared_ptr<QConn>> dirty;  // received on during this batch; flushed after it
    void register_cid(const std::string& cid, const std::shared_ptr<QConn>& c);
    void unregister_cid(const std::string& cid);
    void forget(const std::shared_ptr<QConn>& c);
    void on_tick();
    void relay_maintenance();
    std::optional<std::size_t> relay_for_url(const std::string& url);
    void resolve_relay(std::size_t i);
    void publish_addr();
    void punch(QConn& c);
    void probe(QConn& c, const Addr& to);
    std::size_t socket_for(const Addr& remote) const;
    std::optional<std::size_t> socket_by_local(const ngtcp2_addr& local) const;
    void connect(EndpointAddr addr, std::string alpn,
                 support::async::OneShotSender<Result<std::shared_ptr<ConnCore>>> tx);
    void close_all(std::function<void()> done);
};

ngtcp2_tstamp now_ts();
void random_bytes(std::uint8_t* p, std::size_t n);

}  // namespace tarnet_transport::detail::quic
