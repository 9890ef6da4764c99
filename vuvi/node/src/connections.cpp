// Peer connections: the accept loop, outbound connections under the single-flight rule, and
// the minimal gossip exchange that admits peers.
#include <fmt/format.h>

#include "state.hpp"

namespace vuvi::node {

namespace aio = support::async;
using namespace std::chrono_literals;
using tarnet_membership::short_id;

namespace {

constexpr auto kConnectLimit = 30s;
constexpr auto kDeadPeerSkip = 300s;
constexpr auto kGossipLimit = 10s;
constexpr std::size_t kGossipReplyLimit = 64 * 1024;
constexpr auto kOutcomePoll = 2ms;
constexpr auto kTunnelOpenLimit = 5s;

// A new stream on `c` whose type byte is already written.
aio::Task<std::expected<tarnet_transport::BiStream, std::string>> open_typed(Connection c,
                                                                             std::uint8_t type) {
    auto bi = co_await c.open_bi();
    if (!bi) co_return std::unexpected(bi.error().to_string());
    const std::uint8_t byte[1] = {type};
    auto w = co_await bi->send.write_all(std::span<const std::uint8_t>(byte, 1));
    if (!w) co_return std::unexpected(w.error().to_string());
    co_return std::move(*bi);
}

}  // namespace

// The lock is a one-permit semaphore; the permit is the guard.
aio::Task<aio::Permit> lock_membership(const NodeState& s) {
    auto p = co_await s.membership_lock.lock();
    // Only cancellation of the waiting task fails a lock; the caller is going away then.
    if (!p) throw std::runtime_error("membership lock wait cancelled");
    co_return std::move(*p);
}

aio::Task<void> run_stream_loop(Node node, Connection conn, EndpointId peer) {
    co_await node.dispatch_streams(std::move(conn), peer);
}

namespace {

// A freshly accepted connection: vuvi connections are recorded and served by a stream loop;
// stage-transport connections hand each stream to the stage transport channel.
aio::Task<void> serve_accepted(const Node& node, tarnet_transport::Incoming incoming) {
    auto accepted = co_await incoming.accept();
    if (!accepted) {
        node.log(LogLevel::debug,
                 fmt::format("Incoming connection failed: {}", accepted.error().to_string()));
        co_return;
    }
    Connection conn = std::move(*accepted);
    EndpointId peer = conn.remote_id();
    auto s = node.state();
    if (conn.alpn() == kStageAlpn) {
        for (;;) {
            auto bi = co_await conn.accept_bi();
            if (!bi) co_return;
            auto sent = co_await s->stage_transport_tx.send(
                PeerStream{peer, std::move(bi->send), std::move(bi->recv)});
            if (!sent) co_return;
        }
    }
    if (conn.alpn() != kVuviAlpn) {
        conn.close(0, "unsupported-protocol");
        co_return;
    }
    if (peer == node.id()) {
        conn.close(0, "self-connection");
        co_return;
    }
    node.log(LogLevel::info, fmt::format("Inbound connection from {}", short_id(peer)));
    {
        auto guard = co_await lock_membership(*s);
        s->membership.connections[peer] = std::make_shared<LiveConnection>(conn);
    }
    co_await node.dispatch_streams(std::move(conn), peer);
}

// The connection and its incoming handle must go before the node clone: the last clone owns the
// endpoint whose engine they still refer to.
aio::Task<void> serve_incoming(Node node, tarnet_transport::Incoming incoming) {
    co_await serve_accepted(node, std::move(incoming));
}

}  // namespace

aio::Task<std::expected<void, std::string>> await_outcome(
    Node node, tarnet_membership::PendingConnectionWaiter waiter) {
    // The outcome channel is a plain latest-value cell; it is looked at often enough that a
    // waiter learns the outcome within a few milliseconds without tying up a thread.
    for (;;) {
        if (auto outcome = waiter.current()) {
            auto r = outcome->into_result(waiter.peer());
            if (r) co_return std::expected<void, std::string>{};
            co_return std::unexpected(r.error());
        }
        if (waiter.sender_closed()) {
            if (auto late = waiter.current()) continue;
            auto s = node.state();
            auto guard = co_await lock_membership(*s);
            s->membership.remove_pending_connection_if_attempt(waiter.peer(), waiter.attempt());
            co_return std::unexpected(
                fmt::format("connection attempt to {} ended without a "
                            "terminal result",
                            short_id(waiter.peer())));
        }
        auto slept = co_await aio::sleep_for(kOutcomePoll);
        if (!slept) co_return std::unexpected(std::string("cancelled"));
    }
}

aio::Task<void> finish_pending(Node node, tarnet_membership::PendingConnectionAttemptOwner owner,
                               tarnet_membership::PendingConnectionOutcome outcome) {
    owner.publish(std::move(outcome));
    auto s = node.state();
    {
        auto guard = co_await lock_membership(*s);
        auto it = s->membership.pending_connections.find(owner.peer());
        if (it != s->membership.pending_connections.end() && it->second.attempt == owner.attempt())
            s->membership.pending_connections.erase(it);
    }
    // Dropping the owner closes the channel for good.
}

aio::Task<void> accept_loop(Node node) {
    auto s = node.state();
    while (!s->accepting.load()) {
        auto notified = s->accepting_notify.notified();
        if (s->accepting.load()) break;
        if (!co_await std::move(notified)) co_return;
    }
    for (;;) {
        auto incoming = co_await s->endpoint.accept();
        if (!incoming) co_return;  // the endpoint is closing
        aio::spawn(serve_incoming(node.clone(), std::move(*incoming))).detach();
    }
}

aio::Task<std::optional<Connection>> Node::connection_to(EndpointId peer) const {
    auto guard = co_await lock_membership(*s_);
    auto it = s_->membership.connections.find(peer);
    if (it == s_->membership.connections.end()) co_return std::nullopt;
    co_return static_cast<LiveConnection&>(*it->second).conn;
}

aio::Task<bool> Node::is_admitted(EndpointId peer) const {
    auto guard = co_await lock_membership(*s_);
    auto it = s_->membership.peers.find(peer);
    co_return it != s_->membership.peers.end() && it->second.admitted();
}

aio::Task<void> Node::admit_peer(EndpointId peer, EndpointAddr addr) const {
    auto guard = co_await lock_membership(*s_);
    auto& info = s_->membership.peers[peer];
    info.id = peer;
    if (addr.id == peer && (!addr.addrs.empty() || info.addr.addrs.empty()))
        info.addr = std::move(addr);
    info.addr.id = peer;
    info.direct = true;
    info.last_seen = tarnet_membership::Clock::now();
}

aio::Task<void> Node::mark_dead(EndpointId peer) const {
    auto guard = co_await lock_membership(*s_);
    s_->membership.mark_dead(peer, tarnet_membership::Clock::now());
}

aio::Task<std::expected<void, std::string>> Node::connect_to_peer(EndpointAddr addr) const {
    using R = std::expected<void, std::string>;
    const EndpointId peer = addr.id;
    const std::string sid = short_id(peer);
    // 1. Ourselves.
    if (peer == id()) co_return R{};
    // 3. A cached connection to an admitted peer is ready as it is.
    std::optional<Connection> cached;
    {
        auto guard = co_await lock_membership(*s_);
        auto it = s_->membership.connections.find(peer);
        if (it != s_->membership.connections.end()) {
            auto p = s_->membership.peers.find(peer);
            if (p != s_->membership.peers.end() && p->second.admitted()) co_return R{};
            cached = static_cast<LiveConnection&>(*it->second).conn;
        }
    }
    if (cached) {
        // Known connection, peer not admitted yet: gossip on it, once for all callers.
        std::optional<tarnet_membership::PendingConnectionReservation> r;
        {
            auto guard = co_await lock_membership(*s_);
            r.emplace(s_->membership.reserve_pending_connection(peer));
        }
        if (auto* w = std::get_if<tarnet_membership::PendingConnectionWaiter>(&*r)) {
            cached.reset();
            co_return co_await await_outcome(*this, std::move(*w));
        }
        auto owner = std::get<tarnet_membership::PendingConnectionAttemptOwner>(std::move(*r));
        auto gossip = gossip_initiator(*this);
        auto g = co_await gossip(*this, *cached);
        if (g) {
            co_await finish_pending(*this, std::move(owner),
                                    tarnet_membership::PendingConnectionOutcome::Connected());
            co_return R{};
        }
        {
            auto guard = co_await lock_membership(*s_);
            auto it = s_->membership.connections.find(peer);
            if (it != s_->membership.connections.end()
                && static_cast<LiveConnection&>(*it->second).conn == *cached)
                s_->membership.connections.erase(it);
        }
        cached->close(0, "cached-gossip-failed");
        co_await finish_pending(*this, std::move(owner),
                                tarnet_membership::PendingConnectionOutcome::Failed(g.error()));
        co_return std::unexpected(g.error());
    }
    // 4. A peer declared dead less than 300 s ago is not dialled.
    {
        auto guard = co_await lock_membership(*s_);
        auto it = s_->membership.dead_peers.find(peer);
        if (it != s_->membership.dead_peers.end()
            && tarnet_membership::Clock::now() - it->second < kDeadPeerSkip) {
            log(LogLevel::debug, "Skipping connection to dead peer " + sid);
            co_return R{};
        }
    }
    // 5. Reserve: one task dials, the others share its outcome.
    std::optional<tarnet_membership::PendingConnectionReservation> reservation;
    {
        auto guard = co_await lock_membership(*s_);
        // An attempt that finished between the cache check and here already published its
        // connection; a caller arriving that late must not dial a second one.
        auto c = s_->membership.connections.find(peer);
        auto p = s_->membership.peers.find(peer);
        if (c != s_->membership.connections.end() && p != s_->membership.peers.end()
            && p->second.admitted())
            co_return R{};
        reservation.emplace(s_->membership.reserve_pending_connection(peer));
    }
    if (auto* w = std::get_if<tarnet_membership::PendingConnectionWaiter>(&*reservation))
        co_return co_await await_outcome(*this, std::move(*w));
    auto owner =
        std::get<tarnet_membership::PendingConnectionAttemptOwner>(std::move(*reservation));

    // 6. Dial.
    log(LogLevel::info, "Connecting to peer " + sid + "...");
    auto dialled = co_await aio::with_timeout(s_->endpoint.connect(addr, kVuviAlpn), kConnectLimit);
    std::string failure;
    if (!dialled)
        failure = fmt::format("Timeout connecting to {} ({}s)", sid, kConnectLimit.count());
    else if (!*dialled)
        failure = fmt::format("Failed to connect to {}: {}", sid, (*dialled).error().to_string());
    if (!failure.empty()) {
        co_await finish_pending(*this, std::move(owner),
                                tarnet_membership::PendingConnectionOutcome::Failed(failure));
        co_return std::unexpected(failure);
    }
    Connection conn = std::move(**dialled);

    // 7. First gossip; the connection enters the table only once it succeeded.
    auto gossip = gossip_initiator(*this);
    auto g = co_await gossip(*this, conn);
    if (!g) {
        conn.close(0, "connect-peer-gossip-failed");
        co_await finish_pending(*this, std::move(owner),
                                tarnet_membership::PendingConnectionOutcome::Failed(g.error()));
        co_return std::unexpected(g.error());
    }

    // 8. Publish.
    {
        auto guard = co_await lock_membership(*s_);
        s_->membership.dead_peers.erase(peer);
        s_->membership.removed_peers.erase(peer);
        s_->membership.connections[peer] = std::make_shared<LiveConnection>(conn);
        // The address that worked is the one a reconnect uses.
        if (auto p = s_->membership.peers.find(peer);
            p != s_->membership.peers.end() && !addr.addrs.empty())
            p->second.addr = addr;
    }
    aio::spawn(run_stream_loop(clone(), conn, peer)).detach();
    co_await finish_pending(*this, std::move(owner),
                            tarnet_membership::PendingConnectionOutcome::Connected());
    co_return R{};
}

aio::Task<std::expected<Connection, std::string>> Node::connection_to_peer(EndpointId peer) const {
    if (auto c = co_await connection_to(peer)) co_return std::move(*c);
    EndpointAddr addr{peer, {}};
    {
        auto guard = co_await lock_membership(*s_);
        if (auto p = s_->membership.peers.find(peer); p != s_->membership.peers.end())
            addr = p->second.addr;
    }
    auto connected = co_await connect_to_peer(addr);
    if (!connected) co_return std::unexpected(connected.error());
    if (auto c = co_await connection_to(peer)) co_return std::move(*c);
    co_return std::unexpected("no connection to " + short_id(peer));
}

aio::Task<void> Node::remove_peer(EndpointId peer, std::string reason) const {
    std::optional<Connection> conn;
    bool known = false;
    {
        auto guard = co_await lock_membership(*s_);
        if (auto c = s_->membership.connections.find(peer); c != s_->membership.connections.end())
            conn = static_cast<LiveConnection&>(*c->second).conn;
        known = s_->membership.remove_peer(peer).has_value();
        s_->membership.connections.erase(peer);
        s_->selected_paths.erase(peer);
    }
    if (known || conn) log(LogLevel::info, "Removing peer " + short_id(peer) + " (" + reason + ")");
    if (conn) conn->close(0, reason);
}

aio::Task<void> Node::handle_peer_death_with_reason(EndpointId peer, std::string reason) const {
    co_await mark_dead(peer);
    co_await remove_peer(peer, std::move(reason));
}

aio::Task<std::expected<tarnet_transport::BiStream, std::string>> Node::open_http_tunnel(
    EndpointId peer) const {
    auto conn = co_await connection_to_peer(peer);
    if (!conn) co_return std::unexpected(conn.error());
    auto opened =
        co_await aio::with_timeout(open_typed(*conn, stream_type::kTunnelHttp), kTunnelOpenLimit);
    if (!opened) co_return std::unexpected("Timeout opening tunnel to " + short_id(peer));
    if (!*opened) {
        log(LogLevel::info, "Tunnel to " + short_id(peer) + " failed, broadcasting death");
        co_await handle_peer_death_with_reason(peer, "tunnel_open_failed");
        co_return std::unexpected(opened->error());
    }
    co_return std::move(**opened);
}

aio::Task<std::expected<tarnet_transport::BiStream, std::string>> Node::open_stream(
    EndpointId peer, std::uint8_t type) const {
    auto conn = co_await connection_to(peer);
    if (!conn) co_return std::unexpected("no connection to " + short_id(peer));
    co_return co_await open_typed(*conn, type);
}

aio::Task<std::expected<void, std::string>> minimal_gossip(Node node, Connection conn) {
    using R = std::expected<void, std::string>;
    const EndpointId peer = conn.remote_id();
    auto exchange = [](Connection c) -> aio::Task<R> {
        auto bi = co_await open_typed(std::move(c), stream_type::kGossip);
        if (!bi) co_return std::unexpected(bi.error());
        if (auto f = bi->send.finish(); !f) co_return std::unexpected(f.error().to_string());
        auto reply = co_await bi->recv.read_to_end(kGossipReplyLimit);
        if (!reply) co_return std::unexpected(reply.error().to_string());
        co_return R{};
    };
    auto done = co_await aio::with_timeout(exchange(conn), kGossipLimit);
    if (!done) co_return std::unexpected("gossip with " + short_id(peer) + " timed out");
    if (!*done)
        co_return std::unexpected("gossip with " + short_id(peer) + " failed: " + done->error());
    co_await node.admit_peer(peer, EndpointAddr{peer, {}});
    co_return R{};
}

aio::Task<void> answer_minimal_gossip(Node node, IncomingStream stream) {
    auto request = co_await stream.recv.read_to_end(kGossipReplyLimit);
    if (!request) co_return;
    co_await node.admit_peer(stream.peer, EndpointAddr{stream.peer, {}});
    (void)stream.send.finish();
    (void)co_await stream.send.stopped();
}

}  // namespace vuvi::node
