// What happens when a connection's stream loop ends: the connection leaves the table unless a
// newer one replaced it, and its peer is reconnected once (through the same single-flight slot
// as outbound connections) or forgotten.
#include <fmt/format.h>

#include "state.hpp"

namespace vuvi::node {

namespace aio = support::async;
using namespace std::chrono_literals;
using tarnet_membership::short_id;

namespace {

constexpr auto kReconnectLimit = 10s;
constexpr auto kRecoveredGossipLimit = 10s;

struct Outcome {
    enum class Kind { Reconnect, Forget, Replaced } kind = Kind::Replaced;
    EndpointAddr addr;
};

aio::Task<Outcome> remove_closed_connection(const Node& node, const Connection& conn,
                                            const EndpointId& peer) {
    auto s = node.state();
    auto guard = co_await lock_membership(*s);
    auto it = s->membership.connections.find(peer);
    if (it == s->membership.connections.end()
        || !(static_cast<LiveConnection&>(*it->second).conn == conn)) {
        node.log(LogLevel::debug, "Connection dispatcher for " + short_id(peer)
                                      + " closed after the tracked connection was replaced");
        co_return Outcome{};
    }
    s->membership.connections.erase(it);
    if (auto p = s->membership.peers.find(peer); p != s->membership.peers.end())
        co_return Outcome{Outcome::Kind::Reconnect, p->second.addr};
    co_return Outcome{Outcome::Kind::Forget, {}};
}

aio::Task<void> remove_after_failed_recovery(const Node& node, const EndpointId& peer) {
    node.log(LogLevel::info,
             "Reconnect gossip to " + short_id(peer) + " failed — peer is dead, removing");
    co_await node.remove_peer(peer, "recovered_gossip_failed");
}

aio::Task<void> recover(Node node, Connection fresh, EndpointId peer) {
    auto s = node.state();
    std::optional<tarnet_membership::PendingConnectionReservation> r;
    {
        auto guard = co_await lock_membership(*s);
        r.emplace(s->membership.reserve_pending_connection(peer));
    }
    if (auto* w = std::get_if<tarnet_membership::PendingConnectionWaiter>(&*r)) {
        // Another attempt is already on it: ours yields.
        fresh.close(0, "recovered-connection-raced");
        auto other = co_await await_outcome(node, std::move(*w));
        if (!other) co_await remove_after_failed_recovery(node, peer);
        co_return;
    }
    auto owner = std::get<tarnet_membership::PendingConnectionAttemptOwner>(std::move(*r));
    auto gossip = gossip_initiator(node);
    auto g = co_await aio::with_timeout(gossip(node, fresh), kRecoveredGossipLimit);
    if (g && *g) {
        {
            auto guard = co_await lock_membership(*s);
            s->membership.connections[peer] = std::make_shared<LiveConnection>(fresh);
        }
        aio::spawn(run_stream_loop(node.clone(), fresh, peer)).detach();
        co_await finish_pending(node, std::move(owner),
                                tarnet_membership::PendingConnectionOutcome::Connected());
        co_return;
    }
    fresh.close(0, "recovered-gossip-failed");
    co_await finish_pending(
        node, std::move(owner),
        tarnet_membership::PendingConnectionOutcome::Failed("recovered connection gossip failed"));
    co_await remove_after_failed_recovery(node, peer);
}

}  // namespace

aio::Task<void> handle_closed_connection(Node node, Connection conn, EndpointId peer) {
    auto outcome = co_await remove_closed_connection(node, conn, peer);
    conn = Connection();
    switch (outcome.kind) {
        case Outcome::Kind::Replaced:
            co_return;
        case Outcome::Kind::Forget:
            co_await node.remove_peer(peer, "closed_connection_no_address");
            co_return;
        case Outcome::Kind::Reconnect:
            break;
    }
    const std::string sid = short_id(peer);
    node.log(LogLevel::info, "Attempting reconnect to " + sid + "...");
    auto dialled = co_await aio::with_timeout(node.endpoint().connect(outcome.addr, kVuviAlpn),
                                              kReconnectLimit);
    if (!dialled || !*dialled) {
        node.log(LogLevel::info, "Reconnect to " + sid + " failed — removing peer");
        co_await node.remove_peer(peer, "reconnect_failed");
        co_return;
    }
    node.log(LogLevel::info, "Reconnected to " + sid);
    co_await recover(std::move(node), std::move(**dialled), peer);
}

}  // namespace vuvi::node
