// The join-probe race of the auto-join: all bootstrap candidates at once, the first to answer
// wins.
#include <fmt/format.h>

#include "service.hpp"
#include "vuvi/connections/invite.hpp"

namespace vuvi::gossip {

namespace aio = support::async;
using namespace std::chrono_literals;
using tarnet_membership::short_id;
using vuvi::node::LiveConnection;
using vuvi::node::LogLevel;

namespace {
constexpr auto kProbeLimit = 30s;
constexpr auto kRecentlyDead = 300s;
constexpr std::size_t kFewestForRace = 2;

struct Candidate {
    JoinToken token;
    EndpointAddr addr;
};
struct Finished {
    std::size_t index = 0;
    Result<GossipNode::Probe> probe;
    std::chrono::milliseconds elapsed{0};
};
}  // namespace

aio::Task<Result<GossipNode::Probe>> GossipNode::probe_join_candidate(EndpointAddr addr) const {
    auto dialled = co_await node_.endpoint().connect(addr, vuvi::node::kVuviAlpn);
    if (!dialled) co_return std::unexpected(dialled.error().to_string());
    Connection conn = std::move(*dialled);
    auto trip = co_await gossip_round_trip(conn, addr.id);
    if (!trip) {
        conn.close(0, "join-probe-failed");
        co_return std::unexpected(trip.error());
    }
    co_return Probe{std::move(conn), std::move(*trip)};
}

aio::Task<Result<std::optional<JoinCommitted>>> GossipNode::join_first_responsive_candidate(
    std::vector<JoinToken> tokens) const {
    using R = Result<std::optional<JoinCommitted>>;
    std::vector<Candidate> candidates;
    std::size_t invalid = 0;
    if (tokens.size() > 1) {
        for (auto& t : tokens) {
            auto parsed = vuvi::connections::parse_invite_token(t.token);
            if (!parsed) {
                ++invalid;
                node_.log(LogLevel::debug,
                          "Skipping invalid auto-join candidate: join rejected: "
                              + std::string(tarnet_membership::code(parsed.error())));
                continue;
            }
            auto* addr = std::get_if<EndpointAddr>(&*parsed);
            if (!addr || addr->id == node_.id()) continue;
            bool usable = true;
            {
                auto guard = co_await lock_state(node_);
                auto& m = node_.state()->membership;
                auto dead = m.dead_peers.find(addr->id);
                usable = !m.connections.contains(addr->id)
                         && !m.pending_connection_is_active(addr->id)
                         && !(dead != m.dead_peers.end()
                              && svc_->clock->now() - dead->second < kRecentlyDead);
            }
            if (usable) candidates.push_back({std::move(t), *addr});
        }
    }
    node_.log(LogLevel::debug,
              fmt::format("collected auto-join probe candidates valid_candidates={} "
                          "invalid_candidates={}",
                          candidates.size(), invalid));
    if (candidates.size() < kFewestForRace) {
        node_.log(LogLevel::debug,
                  fmt::format("auto-join probe skipped valid_candidates={}", candidates.size()));
        co_return R{};
    }
    node_.log(LogLevel::info,
              fmt::format("Racing auto-join bootstrap candidates candidates={} timeout_ms={}",
                          candidates.size(), 30000));
    emit(OutputKind::info,
         fmt::format("Racing {} auto-join bootstrap candidates", candidates.size()));

    auto [tx, rx] = aio::unbounded_channel<Finished>();
    std::vector<aio::JoinHandle<void>> probes;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        probes.push_back(aio::spawn([](GossipNode g, std::size_t i, EndpointAddr addr,
                                       aio::UnboundedSender<Finished> tx) -> aio::Task<void> {
            const auto start = std::chrono::steady_clock::now();
            auto r = co_await aio::with_timeout(g.probe_join_candidate(addr), kProbeLimit);
            Finished f{i,
                       {},
                       std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)};
            if (!r)
                f.probe = std::unexpected(fmt::format("candidate {} timed out after {}s",
                                                      short_id(addr.id), kProbeLimit.count()));
            else
                f.probe = std::move(*r);
            (void)tx.send(std::move(f));
        }(*this, i, candidates[i].addr, tx)));
    }
    tx = {};
    std::optional<Finished> winner;
    std::optional<std::string> last_error;
    for (std::size_t done = 0; done < candidates.size() && !winner; ++done) {
        auto f = co_await rx.recv();
        if (!f) break;
        if (!f->probe) {
            node_.log(LogLevel::debug, "auto-join candidate probe failed: " + f->probe.error());
            last_error = f->probe.error();
            continue;
        }
        winner = std::move(*f);
    }
    for (auto& p : probes)
        p.cancel();
    if (!winner) {
        if (last_error)
            node_.log(
                LogLevel::debug,
                "No auto-join candidate completed the fast probe; falling back to serial join: "
                    + *last_error);
        emit(OutputKind::info,
             "No auto-join candidate completed the fast probe; falling back to serial join");
        co_return R{};
    }

    // Commit: the winner becomes the first direct peer.
    const Candidate& c = candidates[winner->index];
    const PeerId peer = c.addr.id;
    Connection conn = winner->probe->conn;
    auto& trip = winner->probe->trip;
    {
        auto guard = co_await lock_state(node_);
        auto& m = node_.state()->membership;
        m.dead_peers.erase(peer);
        m.recent_deaths.erase(peer);
        m.connections[peer] = std::make_shared<LiveConnection>(conn);
    }
    aio::spawn(vuvi::node::run_stream_loop(node_, conn, peer)).detach();
    const auto announced = trip.announcements;
    if (auto applied = co_await apply_gossip_announcements(peer, std::move(trip.announcements),
                                                           trip.rtt_ms, false);
        !applied) {
        {
            auto guard = co_await lock_state(node_);
            node_.state()->membership.connections.erase(peer);
        }
        conn.close(0, "join announcement-apply failed");
        co_return std::unexpected(applied.error());
    }
    co_await store_plugin_keys_if_admitted(peer, std::move(trip.plugin_keys));
    spawn_discovered_peer_connects(announced, true, false);
    node_.log(LogLevel::info,
              fmt::format("Fast auto-join probe selected bootstrap candidate peer={} "
                          "elapsed_ms={} rtt_ms={}",
                          short_id(peer), winner->elapsed.count(), trip.rtt_ms));
    emit(OutputKind::info, fmt::format("Fast auto-join selected peer {} in {}ms", short_id(peer),
                                       winner->elapsed.count()));
    co_return JoinCommitted{c.addr, c.token.label, trip.rtt_ms, winner->elapsed};
}

}  // namespace vuvi::gossip
