// Peer liveness: the heartbeat, peer death and its broadcast, peer-down reports, leaving, and
// the read-side views of the peer table.
#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "service.hpp"
#include "support/protobuf.hpp"
#include "tarnet_protocol/control.hpp"
#include "tarnet_protocol/framing.hpp"

namespace vuvi::gossip {

namespace aio = support::async;
namespace pb = support::protobuf;
using namespace std::chrono_literals;
using tarnet_membership::short_id;
using vuvi::node::LiveConnection;
using vuvi::node::LogLevel;

namespace {

constexpr auto kHeartbeatInterval = 60s;
constexpr auto kInboundAlive = 180s;
constexpr auto kStaleAfter = 360s;
constexpr std::size_t kHeartbeatPeers = 5;

std::optional<Connection> connection_of(const tarnet_membership::MembershipState& m,
                                        const PeerId& p) {
    auto it = m.connections.find(p);
    if (it == m.connections.end()) return std::nullopt;
    return static_cast<LiveConnection&>(*it->second).conn;
}

// One control frame on a fresh stream: the type byte, the length-prefixed message, finish.
aio::Task<Result<>> send_control(Connection conn, std::uint8_t type, support::Bytes body) {
    auto bi = co_await conn.open_bi();
    if (!bi) co_return std::unexpected(bi.error().to_string());
    if (auto w = co_await bi->send.write_all(std::span(&type, 1)); !w)
        co_return std::unexpected(w.error().to_string());
    auto framed = tarnet_protocol::framing::encode_len_prefixed(body);
    if (!framed) co_return std::unexpected(framed.error().message);
    if (auto w = co_await bi->send.write_all(*framed); !w)
        co_return std::unexpected(w.error().to_string());
    if (auto f = bi->send.finish(); !f) co_return std::unexpected(f.error().to_string());
    co_return Result<>{};
}

aio::Task<void> send_task(Node node, Connection conn, PeerId to, std::uint8_t type,
                          support::Bytes body) {
    auto r = co_await send_control(std::move(conn), type, std::move(body));
    if (!r)
        node.log(
            LogLevel::debug,
            type == vuvi::node::stream_type::kPeerDown
                ? fmt::format("Failed to broadcast peer_down to {}: {}", short_id(to), r.error())
                : fmt::format("Failed to send leaving to {}: {}", short_id(to), r.error()));
}

aio::Task<Result<support::Bytes>> read_control_frame(tarnet_transport::RecvStream& recv) {
    auto all = co_await recv.read_to_end(tarnet_protocol::framing::kMaxControlFrameBytes + 4);
    if (!all) co_return std::unexpected(all.error().to_string());
    tarnet_protocol::framing::FrameReader reader;
    std::span<const std::uint8_t> rest(*all);
    while (!reader.done() && !rest.empty()) {
        auto took = reader.feed(rest);
        if (!took) co_return std::unexpected(took.error().message);
        rest = rest.subspan(*took);
    }
    if (!reader.done()) co_return std::unexpected(reader.ended().message);
    co_return reader.take();
}

// One control message of a leaving or peer-down stream, read, decoded and checked; each
// refusal is logged with the stream's label.
template <class Msg>
aio::Task<std::optional<Msg>> read_control_message(const Node& node,
                                                   tarnet_transport::RecvStream& recv,
                                                   std::string_view label) {
    auto frame = co_await read_control_frame(recv);
    if (!frame) {
        node.log(LogLevel::warn, fmt::format("{}: failed to read proto body — rejecting: {}", label,
                                             frame.error()));
        co_return std::nullopt;
    }
    auto msg = pb::decode<Msg>(*frame);
    if (!msg) {
        node.log(LogLevel::warn,
                 fmt::format("{}: invalid protobuf — rejecting: {}", label, msg.error().message()));
        co_return std::nullopt;
    }
    if (auto ok = tarnet_protocol::validate_frame(*msg); !ok) {
        node.log(LogLevel::warn, fmt::format("{}: frame validation failed — rejecting: {}", label,
                                             ok.error().message()));
        co_return std::nullopt;
    }
    co_return std::move(*msg);
}

std::uint64_t fnv1(const PeerId& a, const PeerId& b) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (auto byte : a)
        h = (h * 0x100000001b3ull) ^ byte;
    for (auto byte : b)
        h = (h * 0x100000001b3ull) ^ byte;
    return h;
}

}  // namespace

std::string_view debug_name(GossipHealth h) {
    switch (h) {
        case GossipHealth::Alive:
            return "Alive";
        case GossipHealth::Failed:
            return "Failed";
        case GossipHealth::Deferred:
            return "Deferred";
    }
    return "";
}

// ---- paths --------------------------------------------------------------------------------------

SelectedPathSnapshot selected_path_snapshot(const Connection& conn) {
    auto p = conn.selected_path();
    if (!p) return {};
    SelectedPathSnapshot s;
    s.kind = p->kind == tarnet_transport::PathInfo::Kind::direct ? SelectedPathKind::Direct
                                                                 : SelectedPathKind::Relay;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(p->rtt).count();
    if (p->rtt.count() != 0) s.rtt_ms = static_cast<std::uint32_t>(ms);
    return s;
}

bool selected_connection_is_direct(const Connection& conn) {
    return selected_path_snapshot(conn).kind == SelectedPathKind::Direct;
}

EndpointAddr direct_only_addr(const EndpointAddr& addr) {
    EndpointAddr out{addr.id, {}};
    for (const auto& a : addr.addrs)
        if (a.kind == tarnet_membership::TransportAddr::Kind::Ip) out.addrs.push_back(a);
    return out;
}

void GossipNode::start_rtt_refresh() const {
    aio::spawn([](GossipNode g) -> aio::Task<void> {
        while (co_await g.clock().sleep_for(15s)) {
            std::vector<std::pair<PeerId, Connection>> conns;
            {
                auto guard = co_await lock_state(g.node_);
                for (const auto& [id, c] : g.node_.state()->membership.connections)
                    conns.emplace_back(id, static_cast<LiveConnection&>(*c).conn);
            }
            for (auto& [id, c] : conns) {
                auto snap = selected_path_snapshot(c);
                if (!snap.rtt_ms) continue;
                auto guard = co_await lock_state(g.node_);
                auto& peers = g.node_.state()->membership.peers;
                if (auto it = peers.find(id); it != peers.end())
                    it->second.latest_rtt_sample = std::pair{g.clock().now(), *snap.rtt_ms};
            }
        }
    }(*this))
        .detach();
}

aio::Task<void> GossipNode::refresh_gossip_path_rtt(PeerId peer,
                                                    std::optional<std::uint32_t> gossip_rtt) const {
    std::optional<Connection> conn;
    {
        auto guard = co_await lock_state(node_);
        conn = connection_of(node_.state()->membership, peer);
    }
    if (conn) co_await refresh_gossip_path_rtt_for_connection(*conn, peer, gossip_rtt);
}

aio::Task<void> GossipNode::refresh_gossip_path_rtt_for_connection(
    Connection conn, PeerId peer, std::optional<std::uint32_t> gossip_rtt) const {
    auto snap = selected_path_snapshot(conn);
    if (snap.kind == SelectedPathKind::None) co_return;
    if (snap.rtt_ms && (!gossip_rtt || *snap.rtt_ms < *gossip_rtt))
        emit(OutputKind::info,
             fmt::format("📡 Peer {} RTT: {}ms ({}){}", short_id(peer), *snap.rtt_ms,
                         snap.kind == SelectedPathKind::Direct ? "direct" : "relay",
                         gossip_rtt ? " [path info]" : ""));
    if (!snap.rtt_ms) co_return;
    auto guard = co_await lock_state(node_);
    auto& peers = node_.state()->membership.peers;
    if (auto it = peers.find(peer); it != peers.end())
        it->second.latest_rtt_sample = std::pair{svc_->clock->now(), *snap.rtt_ms};
}

// ---- views --------------------------------------------------------------------------------------

bool routes_model(const PeerInfo& peer, std::string_view model) {
    const auto& a = peer.announcement;
    const auto& list = a.hosted_models ? *a.hosted_models : a.serving_models;
    return std::find(list.begin(), list.end(), model) != list.end();
}

std::vector<std::string> routable_models(const PeerInfo& peer) {
    const auto& a = peer.announcement;
    auto list = a.hosted_models ? *a.hosted_models : a.serving_models;
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

aio::Task<std::vector<PeerInfo>> GossipNode::peers() const {
    std::vector<PeerInfo> out;
    auto guard = co_await lock_state(node_);
    for (const auto& [_, p] : node_.state()->membership.peers)
        if (p.direct) out.push_back(p);
    co_return out;
}

aio::Task<std::vector<PeerInfo>> GossipNode::all_peers() const {
    std::vector<PeerInfo> out;
    auto guard = co_await lock_state(node_);
    for (const auto& [_, p] : node_.state()->membership.peers)
        out.push_back(p);
    co_return out;
}

aio::Task<std::vector<PeerInfo>> GossipNode::routable_peers() const {
    auto list = co_await peers();
    const auto now = svc_->clock->unix_ms();
    std::erase_if(list, [&](const PeerInfo& p) { return svc_->blocks.is_blocked(p.id, now); });
    co_return list;
}

aio::Task<std::vector<PeerId>> GossipNode::hosts_for_model(std::string model) const {
    std::vector<PeerId> normal, later;
    {
        auto guard = co_await lock_state(node_);
        for (const auto& [id, p] : node_.state()->membership.peers) {
            if (!p.direct || !tarnet_membership::MembershipState::peer_has_observed_liveness(p))
                continue;
            if (p.role().kind != tarnet_membership::NodeRole::Kind::Host || !routes_model(p, model))
                continue;
            auto st = p.announcement.inference_admission_state;
            if (st && (*st == 3 || *st == 4)) continue;
            (st && *st == 2 ? later : normal).push_back(id);
        }
    }
    const PeerId own = node_.id();
    auto by_score = [&](const PeerId& a, const PeerId& b) { return fnv1(own, a) > fnv1(own, b); };
    std::stable_sort(normal.begin(), normal.end(), by_score);
    std::stable_sort(later.begin(), later.end(), by_score);
    normal.insert(normal.end(), later.begin(), later.end());
    svc_->blocks.retain_unblocked(normal, svc_->clock->unix_ms());
    co_return normal;
}

aio::Task<std::vector<std::string>> GossipNode::models_being_served() const {
    std::set<std::string> names;
    auto own = build_local_announcement();
    for (const auto& m : *own.hosted_models)
        names.insert(m);
    for (const auto& p : co_await all_peers())
        for (auto& m : routable_models(p))
            names.insert(std::move(m));
    co_return std::vector<std::string>(names.begin(), names.end());
}

aio::Task<std::map<std::string, std::set<PeerId>>> GossipNode::model_view() const {
    std::map<std::string, std::set<PeerId>> view;
    auto own = build_local_announcement();
    for (const auto& m : *own.hosted_models)
        view[m].insert(node_.id());
    for (const auto& p : co_await all_peers())
        for (const auto& m : routable_models(p))
            view[m].insert(p.id);
    co_return view;
}

// ---- removal, death, leaving ------------------------------------------------------------------

aio::Task<void> GossipNode::remove_peer(PeerId peer, PeerRemovalReason reason) const {
    auto guard = co_await lock_state(node_);
    {
        std::lock_guard lk(svc_->plugin_keys_mutex);
        svc_->plugin_keys.erase(peer);
    }
    auto removed = node_.state()->membership.remove_peer(peer);
    if (!removed) co_return;
    node_.log(LogLevel::info, fmt::format("Peer removed: {} (total: {}) reason={}", short_id(peer),
                                          removed->all_peers, reason_text(reason)));
}

aio::Task<void> GossipNode::handle_peer_death_with_reason(PeerId peer,
                                                          PeerRemovalReason reason) const {
    emit(OutputKind::warning,
         fmt::format("⚠️  Peer {} died — removing and broadcasting", short_id(peer)));
    {
        auto guard = co_await lock_state(node_);
        node_.state()->membership.mark_dead(peer, svc_->clock->now());
    }
    co_await remove_peer(peer, reason);
    co_await broadcast_peer_down(peer);
}

aio::Task<void> GossipNode::broadcast_peer_down(PeerId dead) const {
    std::vector<std::pair<PeerId, Connection>> targets;
    {
        auto guard = co_await lock_state(node_);
        for (const auto& [id, c] : node_.state()->membership.connections)
            if (id != dead) targets.emplace_back(id, static_cast<LiveConnection&>(*c).conn);
    }
    proto::PeerDown msg;
    msg.peer_id.assign(dead.begin(), dead.end());
    msg.gen = tarnet_protocol::kProtocolGeneration;
    auto body = pb::encode(msg);
    for (auto& [id, conn] : targets)
        aio::spawn(send_task(node_, conn, id, vuvi::node::stream_type::kPeerDown, body)).detach();
}

aio::Task<void> GossipNode::broadcast_leaving() const {
    std::vector<std::pair<PeerId, Connection>> targets;
    {
        auto guard = co_await lock_state(node_);
        for (const auto& [id, c] : node_.state()->membership.connections)
            targets.emplace_back(id, static_cast<LiveConnection&>(*c).conn);
    }
    proto::PeerLeaving msg;
    const PeerId own = node_.id();
    msg.peer_id.assign(own.begin(), own.end());
    msg.gen = tarnet_protocol::kProtocolGeneration;
    auto body = pb::encode(msg);
    for (auto& [id, conn] : targets)
        aio::spawn(send_task(node_, conn, id, vuvi::node::stream_type::kPeerLeaving, body))
            .detach();
    // Real time: the frames must leave before the caller closes the endpoint.
    (void)co_await aio::sleep_for(200ms);
}

aio::Task<void> GossipNode::handle_leaving_stream(vuvi::node::IncomingStream stream) const {
    auto msg = co_await read_control_message<proto::PeerLeaving>(node_, stream.recv, "PeerLeaving");
    if (!msg) co_return;
    auto leaver = tarnet_membership::peer_id_from(msg->peer_id);
    // Only a node may say that it leaves: the frame must name the connection's own peer.
    if (!leaver || *leaver != stream.peer) {
        node_.log(LogLevel::warn,
                  "PeerLeaving: frame peer_id does not match QUIC connection identity");
        co_return;
    }
    emit(OutputKind::info, fmt::format("👋 Peer {} announced clean shutdown", short_id(*leaver)));
    {
        auto guard = co_await lock_state(node_);
        auto& m = node_.state()->membership;
        const Instant now = svc_->clock->now();
        m.dead_peers.insert_or_assign(*leaver, now);
        m.recent_deaths.insert_or_assign(*leaver, now);
        m.connections.erase(*leaver);
    }
    co_await remove_peer(*leaver, PeerRemovalReason::CleanShutdown);
}

aio::Task<void> GossipNode::handle_peer_down_stream(vuvi::node::IncomingStream stream) const {
    const PeerId reporter = stream.peer;
    auto msg = co_await read_control_message<proto::PeerDown>(node_, stream.recv, "PeerDown");
    if (!msg) co_return;
    auto reported = tarnet_membership::peer_id_from(msg->peer_id);
    if (!reported) {
        node_.log(LogLevel::warn, "PeerDown: peer_id is not a valid endpoint id");
        co_return;
    }
    const std::string rs = short_id(reporter), ds = short_id(*reported);
    std::optional<Connection> conn;
    std::optional<EndpointAddr> addr;
    bool direct_alive = false, cooldown = false;
    const Instant now = svc_->clock->now();
    {
        auto guard = co_await lock_state(node_);
        auto& m = node_.state()->membership;
        conn = connection_of(m, *reported);
        if (auto p = m.peers.find(*reported); p != m.peers.end()) {
            addr = p->second.addr;
            direct_alive = now - p->second.last_seen < kInboundAlive;
        }
        if (auto r = m.peer_down_rejections.find({reporter, *reported});
            r != m.peer_down_rejections.end())
            cooldown = now - r->second < tarnet_membership::MembershipState::kPeerDownRejectionTtl;
    }
    auto record_rejection = [&]() -> aio::Task<void> {
        auto guard = co_await lock_state(node_);
        node_.state()->membership.peer_down_rejections.insert_or_assign({reporter, *reported},
                                                                        svc_->clock->now());
    };
    if (cooldown) {
        node_.log(LogLevel::debug,
                  fmt::format("PeerDown: {} reported {} dead but reporter is in cooldown, ignoring",
                              rs, ds));
        co_return;
    }
    if (direct_alive) {
        emit(OutputKind::info,
             fmt::format(
                 "ℹ️  Peer {} reported dead by {} but seen recently (direct alive), ignoring",
                 ds, rs));
        co_await record_rejection();
        co_return;
    }
    bool must_go = true;
    if (conn) {
        auto opened = co_await aio::with_timeout(conn->open_bi(), svc_->limits.peer_down_stream);
        must_go = !opened || !*opened;
    } else if (addr) {
        auto dialled = co_await aio::with_timeout(
            node_.endpoint().connect(*addr, vuvi::node::kVuviAlpn), svc_->limits.peer_down_dial);
        if (dialled && *dialled) {
            must_go = false;
            emit(OutputKind::info,
                 fmt::format("ℹ️  Peer {} reported dead but we reached them, keeping", ds));
            Connection fresh = std::move(**dialled);
            bool stored = false;
            {
                auto guard = co_await lock_state(node_);
                auto& m = node_.state()->membership;
                if (!m.connections.contains(*reported)) {
                    m.connections[*reported] = std::make_shared<LiveConnection>(fresh);
                    stored = true;
                }
            }
            if (stored) aio::spawn(vuvi::node::run_stream_loop(node_, fresh, *reported)).detach();
        }
    }
    auto confirmed = tarnet_membership::resolve_peer_down(node_.id(), *reported, must_go);
    if (confirmed) {
        emit(OutputKind::warning,
             fmt::format("⚠️  Peer {} reported dead by {}, confirmed, removing", ds, rs));
        {
            auto guard = co_await lock_state(node_);
            auto& m = node_.state()->membership;
            const Instant t = svc_->clock->now();
            m.dead_peers.insert_or_assign(*reported, t);
            m.recent_deaths.insert_or_assign(*reported, t);
            m.connections.erase(*reported);
        }
        co_await remove_peer(*reported, PeerRemovalReason::PeerDownProbeFailed);
        co_return;
    }
    if (*reported == node_.id()) co_return;
    emit(OutputKind::info,
         fmt::format("ℹ️  Peer {} reported dead by {} but still reachable, ignoring", ds, rs));
    co_await record_rejection();
}

// ---- heartbeat ----------------------------------------------------------------------------------

std::vector<PeerId> select_heartbeat_gossip_peers(std::vector<PeerId> targets) {
    if (targets.size() <= kHeartbeatPeers) return targets;
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::shuffle(targets.begin(), targets.end(), rng);
    targets.resize(kHeartbeatPeers);
    return targets;
}

void GossipNode::start_heartbeat() const {
    // The task holds the node and the gossip state; it ends with the runtime or stop_heartbeat.
    // The first cycle is due one interval after this call, however late the task starts.
    const Instant first = clock().now() + kHeartbeatInterval;
    auto h = aio::spawn([](GossipNode g, Instant first) -> aio::Task<void> {
        std::map<PeerId, std::uint32_t> failures;
        if (!co_await g.clock().sleep_for(std::max(first - g.clock().now(), Duration::zero())))
            co_return;
        do
            co_await g.run_heartbeat_cycle(failures);
        while (co_await g.clock().sleep_for(kHeartbeatInterval));
    }(*this, first));
    std::lock_guard lk(svc_->heartbeat_mutex);
    svc_->heartbeat = std::move(h);
}

void GossipNode::stop_heartbeat() const {
    std::lock_guard lk(svc_->heartbeat_mutex);
    svc_->heartbeat.cancel();
    svc_->heartbeat.detach();
}

aio::Task<HeartbeatFailureContext> GossipNode::heartbeat_failure_context(PeerId peer) const {
    std::optional<PeerInfo> info;
    std::optional<Connection> conn;
    {
        auto guard = co_await lock_state(node_);
        auto& m = node_.state()->membership;
        if (auto it = m.peers.find(peer); it != m.peers.end()) info = it->second;
        conn = connection_of(m, peer);
    }
    HeartbeatFailureContext ctx;
    if (!info) co_return ctx;
    ctx.inbound_alive = svc_->clock->now() - info->last_seen < kInboundAlive;
    if (conn) {
        auto paths = conn->paths();
        bool direct = std::any_of(paths.begin(), paths.end(), [](const auto& p) {
            return p.kind == tarnet_transport::PathInfo::Kind::direct;
        });
        if (!direct) ctx.max_failures = 5;
    }
    co_return ctx;
}

aio::Task<GossipHealth> GossipNode::probe(PeerId peer, std::optional<Connection> conn) const {
    auto classify = [&](auto& r) {
        if (!r) return GossipHealth::Failed;
        if (*r) return GossipHealth::Alive;
        if (r->error().find("frame budget") != std::string::npos
            || r->error().find("budget") != std::string::npos) {
            node_.log(LogLevel::warn, "heartbeat deferred: local gossip exceeds the frame budget");
            return GossipHealth::Deferred;
        }
        return GossipHealth::Failed;
    };
    if (conn) {
        const auto start = std::chrono::steady_clock::now();
        auto r = co_await aio::with_timeout(initiate_gossip_inner(*conn, peer, false),
                                            svc_->limits.heartbeat_exchange);
        auto h = classify(r);
        node_.log(LogLevel::debug,
                  fmt::format("Heartbeat gossip {} = {} ({}ms)", short_id(peer), debug_name(h),
                              std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count()));
        co_return h;
    }
    std::optional<EndpointAddr> addr;
    {
        auto guard = co_await lock_state(node_);
        auto& m = node_.state()->membership;
        if (auto it = m.peers.find(peer); it != m.peers.end()) addr = it->second.addr;
    }
    if (!addr) co_return GossipHealth::Failed;
    auto dialled = co_await aio::with_timeout(
        node_.endpoint().connect(*addr, vuvi::node::kVuviAlpn), svc_->limits.heartbeat_exchange);
    if (!dialled || !*dialled) co_return GossipHealth::Failed;
    Connection fresh = std::move(**dialled);
    emit(OutputKind::info, fmt::format("💚 Heartbeat: reconnected to {}", short_id(peer)));
    {
        auto guard = co_await lock_state(node_);
        node_.state()->membership.connections[peer] = std::make_shared<LiveConnection>(fresh);
    }
    aio::spawn(vuvi::node::run_stream_loop(node_, fresh, peer)).detach();
    auto r = co_await aio::with_timeout(initiate_gossip_inner(fresh, peer, false),
                                        svc_->limits.heartbeat_exchange);
    co_return classify(r);
}

aio::Task<void> GossipNode::record_heartbeat_result(
    PeerId peer, GossipHealth health, std::map<PeerId, std::uint32_t>& failures) const {
    const std::string sid = short_id(peer);
    if (health == GossipHealth::Deferred) co_return;
    if (health == GossipHealth::Alive) {
        auto it = failures.find(peer);
        if (it == failures.end()) co_return;
        const auto n = it->second;
        failures.erase(it);
        auto ctx = co_await heartbeat_failure_context(peer);
        emit(OutputKind::info,
             fmt::format("💚 Heartbeat: {} recovered (was {}/{})", sid, n, ctx.max_failures));
        auto guard = co_await lock_state(node_);
        node_.state()->membership.dead_peers.erase(peer);
        node_.state()->membership.recent_deaths.erase(peer);
        co_return;
    }
    auto ctx = co_await heartbeat_failure_context(peer);
    if (ctx.inbound_alive) {
        if (failures.erase(peer))
            emit(OutputKind::info,
                 fmt::format("💚 Heartbeat: {} outbound failed but seen recently (inbound alive)",
                             sid));
        co_return;
    }
    const auto n = ++failures[peer];
    if (n < ctx.max_failures) {
        emit(OutputKind::warning, fmt::format("💛 Heartbeat: {} unreachable ({}/{}), will retry",
                                              sid, n, ctx.max_failures));
        co_return;
    }
    {
        auto guard = co_await lock_state(node_);
        node_.state()->membership.dead_peers.insert_or_assign(peer, svc_->clock->now());
    }
    emit(OutputKind::warning,
         fmt::format("💔 Heartbeat: {} unreachable ({} failure{}), removing + broadcasting death",
                     sid, n, n == 1 ? "" : "s"));
    failures.erase(peer);
    co_await handle_peer_death_with_reason(peer, PeerRemovalReason::HeartbeatUnreachable);
}

std::expected<std::optional<tarnet_identity::ownership::SignedNodeOwnership>, std::string>
renewed_owner_attestation(const tarnet_identity::keys::OwnerKeypair& owner,
                          const PeerId& endpoint_id,
                          const tarnet_identity::ownership::SignedNodeOwnership& current,
                          std::uint64_t now) {
    const std::uint64_t expires = current.claim.expires_at_unix_ms;
    if (expires > now && expires - now > kOwnershipRenewWithinMs) return std::nullopt;
    const std::uint64_t until =
        now > UINT64_MAX - kOwnershipLifetimeMs ? UINT64_MAX : now + kOwnershipLifetimeMs;
    auto signed_ = tarnet_identity::ownership::sign_node_ownership(
        owner, endpoint_id, until, current.claim.node_label, current.claim.hostname_hint);
    if (!signed_) return std::unexpected(signed_.error().detail());
    return std::optional(std::move(*signed_));
}

std::optional<tarnet_identity::ownership::SignedNodeOwnership> GossipNode::ownership() const {
    std::lock_guard lk(svc_->ownership_mutex);
    return svc_->ownership;
}

void GossipNode::renew_owner_attestation_on_heartbeat(std::uint64_t now) const {
    auto current = ownership();
    if (!svc_->owner_key || !current) return;
    auto renewed = renewed_owner_attestation(*svc_->owner_key, node_.id(), *current, now);
    if (!renewed) {
        node_.log(
            LogLevel::warn,
            "could not renew this node's ownership certificate, retrying on the next heartbeat: "
                + renewed.error());
        return;
    }
    if (!*renewed) return;
    std::lock_guard lk(svc_->ownership_mutex);
    svc_->ownership = **renewed;
    node_.log(LogLevel::info,
              fmt::format("renewed this node's ownership certificate expires_at_unix_ms={}",
                          (*renewed)->claim.expires_at_unix_ms));
    if (svc_->ownership_path) svc_->pending_ownership_write = **renewed;
}

void GossipNode::save_renewed_owner_attestation() const {
    if (!svc_->ownership_path) return;
    std::lock_guard lk(svc_->ownership_mutex);
    if (!svc_->pending_ownership_write) return;
    auto saved = tarnet_identity::ownership::save_node_ownership(*svc_->ownership_path,
                                                                 *svc_->pending_ownership_write);
    if (!saved) {
        node_.log(
            LogLevel::warn,
            "could not save the renewed ownership certificate, retrying on the next heartbeat: "
                + saved.error().detail());
        return;
    }
    svc_->pending_ownership_write.reset();
}

aio::Task<void> GossipNode::run_heartbeat_cycle(std::map<PeerId, std::uint32_t>& failures) const {
    renew_owner_attestation_on_heartbeat(svc_->clock->unix_ms());
    save_renewed_owner_attestation();
    std::vector<PeerId> targets;
    std::map<PeerId, Connection> conns;
    {
        auto guard = co_await lock_state(node_);
        auto& m = node_.state()->membership;
        for (const auto& [id, _] : m.peers) {
            targets.push_back(id);
            if (auto c = connection_of(m, id)) conns.emplace(id, *c);
        }
    }
    node_.log(LogLevel::debug, fmt::format("Heartbeat tick: {} peers to check", targets.size()));
    for (const auto& peer : select_heartbeat_gossip_peers(std::move(targets))) {
        std::optional<Connection> c;
        if (auto it = conns.find(peer); it != conns.end()) c = it->second;
        auto health = co_await probe(peer, std::move(c));
        co_await record_heartbeat_result(peer, health, failures);
    }
    co_await prune_stale_heartbeat_peers();
    co_await gc_heartbeat_state();
}

aio::Task<void> GossipNode::prune_stale_heartbeat_peers() const {
    std::vector<PeerId> stale;
    {
        auto guard = co_await lock_state(node_);
        stale = node_.state()->membership.stale_peers(svc_->clock->now() - kStaleAfter);
    }
    for (const auto& p : stale) {
        emit(OutputKind::warning,
             fmt::format("🧹 Pruning stale peer {} (no direct or transitive contact in {}s)",
                         short_id(p), kStaleAfter.count()));
        co_await remove_peer(p, PeerRemovalReason::StaleDirectAndTransitive);
        auto guard = co_await lock_state(node_);
        node_.state()->membership.connections.erase(p);
    }
}

aio::Task<void> GossipNode::gc_heartbeat_state() const {
    auto guard = co_await lock_state(node_);
    (void)node_.state()->membership.retain_live_heartbeat_state(120s, svc_->clock->now());
}

}  // namespace vuvi::gossip
