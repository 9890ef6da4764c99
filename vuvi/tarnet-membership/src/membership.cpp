#include "tarnet_membership/membership.hpp"

#include <fmt/format.h>

namespace tarnet_membership {

void VuviRequirementRejectionEvent::write_json(support::json::Writer& w) const {
    w.begin_object();
    w.member("observed_at_unix_ms", observed_at_unix_ms);
    w.member("source", code(source));
    w.member("reason", code(reason));
    w.member("message", message(reason));
    if (peer) w.member("peer_id", short_id(*peer));
    w.end_object();
}

// ---- pending connection attempts ------------------------------------------------------------

std::expected<void, std::string> PendingConnectionOutcome::into_result(const PeerId& peer) const {
    if (connected) return {};
    return std::unexpected(
        fmt::format("connection attempt to {} failed: {}", short_id(peer), reason));
}

std::optional<PendingConnectionOutcome> PendingConnectionWaiter::wait_for(
    std::chrono::milliseconds timeout) const {
    std::unique_lock lock(ch_->mutex);
    ch_->changed.wait_for(lock, timeout, [&] { return ch_->outcome || !ch_->sender_open; });
    return ch_->outcome;
}

std::optional<PendingConnectionOutcome> PendingConnectionWaiter::current() const {
    std::lock_guard lock(ch_->mutex);
    return ch_->outcome;
}

bool PendingConnectionWaiter::sender_closed() const {
    std::lock_guard lock(ch_->mutex);
    return !ch_->sender_open;
}

PendingConnectionAttemptOwner::~PendingConnectionAttemptOwner() {
    if (!ch_) return;  // moved from
    {
        std::lock_guard lock(ch_->mutex);
        ch_->sender_open = false;
    }
    ch_->changed.notify_all();
}

void PendingConnectionAttemptOwner::publish(PendingConnectionOutcome outcome) {
    {
        std::lock_guard lock(ch_->mutex);
        ch_->outcome = std::move(outcome);
    }
    ch_->changed.notify_all();
}

PendingConnectionReservation MembershipState::reserve_pending_connection(const PeerId& peer) {
    if (pending_connection_is_active(peer)) {
        const auto& h = pending_connections.at(peer);
        return PendingConnectionWaiter(h.channel, peer, h.attempt);
    }
    std::uint64_t attempt = next_attempt++;
    auto ch = std::make_shared<detail::OutcomeChannel>();
    pending_connections.insert_or_assign(peer, PendingConnectionHandshake{ch, attempt});
    return PendingConnectionAttemptOwner(std::move(ch), peer, attempt);
}

bool MembershipState::pending_connection_is_active(const PeerId& peer) {
    auto it = pending_connections.find(peer);
    if (it == pending_connections.end()) return false;
    bool open = false;
    {
        std::lock_guard lock(it->second.channel->mutex);
        open = it->second.channel->sender_open;
    }
    if (!open) pending_connections.erase(it);
    return open;
}

void MembershipState::remove_pending_connection_if_attempt(const PeerId& peer,
                                                           std::uint64_t attempt) {
    auto it = pending_connections.find(peer);
    if (it != pending_connections.end() && it->second.attempt == attempt) {
        pending_connections.erase(it);
    }
}

// ---- peers ----------------------------------------------------------------------------------

std::size_t MembershipState::direct_peer_count() const {
    std::size_t n = 0;
    for (const auto& [_, p] : peers)
        n += p.direct ? 1 : 0;
    return n;
}

bool MembershipState::has_fresh_direct_admission(const PeerId& peer, Instant now) const {
    auto it = peers.find(peer);
    if (it == peers.end() || !it->second.direct) return false;
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.last_seen);
    return age < kFreshDirectAdmission;
}

std::pair<PeerInfo, std::size_t> MembershipState::insert_new_direct_peer(
    const EndpointAddr& addr, const PeerAnnouncement& ann,
    const tarnet_identity::ownership::OwnershipSummary& owner, Instant admitted_at) {
    ownership_status.erase(addr.id);
    PeerInfo p = peer_info_from_announcement(addr, ann, owner);
    p.direct = true;
    p.last_seen = admitted_at;
    p.last_mentioned = admitted_at;
    peers.insert_or_assign(addr.id, p);
    return {std::move(p), direct_peer_count()};
}

std::optional<DirectPeerUpdate> MembershipState::upsert_existing_direct_peer(
    const EndpointAddr& addr, const PeerAnnouncement& ann,
    const tarnet_identity::ownership::OwnershipSummary& owner, Instant admitted_at) {
    ownership_status.erase(addr.id);
    auto it = peers.find(addr.id);
    if (it == peers.end()) return std::nullopt;
    PeerInfo& p = it->second;
    PeerAnnouncement with_addr = ann;
    with_addr.addr = addr;
    bool plugin_relevant = false;
    bool changed = p.apply_announcement(with_addr, &plugin_relevant);
    if (!p.direct) {
        changed = true;
        plugin_relevant = true;
    }
    if (!(p.owner == owner)) changed = true;
    p.owner = owner;
    p.direct = true;
    p.last_seen = admitted_at;
    return DirectPeerUpdate{p, direct_peer_count(), plugin_relevant, changed};
}

TransitiveOutcome MembershipState::apply_accepted_transitive_peer(
    const PeerId& own, const EndpointAddr& addr, const PeerId& relay, const PeerAnnouncement& ann,
    const tarnet_identity::ownership::OwnershipSummary& owner, Instant now) {
    TransitiveOutcome out;
    const PeerId& id = addr.id;
    if (id == own) return out;
    if (auto d = dead_peers.find(id); d != dead_peers.end() && now - d->second < kDeadPeerTtl) {
        return out;
    }
    if (auto r = recent_deaths.find(id);
        r != recent_deaths.end() && now - r->second < kRecentDeathTtl) {
        return out;
    }
    auto it = peers.find(id);
    if (it == peers.end()) {
        PeerInfo p = peer_info_from_announcement(addr, ann, owner);
        p.direct = false;
        p.bridge_peer_id = relay;
        p.last_seen = now - kTransitiveLastSeenOffset;
        p.last_mentioned = now;
        peers.insert_or_assign(id, p);
        out.kind = TransitiveOutcome::Kind::Added;
        out.peer = std::move(p);
        return out;
    }
    PeerInfo& p = it->second;
    bool changed = false;
    bool plugin_relevant = false;
    bool fresh_direct = p.direct && now - p.last_seen < kFreshDirectAdmission;
    if (!fresh_direct) {
        PeerAnnouncement with_addr = ann;
        with_addr.addr = addr;
        changed = p.apply_announcement(with_addr, &plugin_relevant);
        p.owner = owner;
        if (!changed) plugin_relevant = false;
    }
    p.last_mentioned = now;
    out.kind = TransitiveOutcome::Kind::Updated;
    out.peer = p;
    out.plugin_relevant = plugin_relevant;
    if (changed) out.direct_peers = direct_peer_count();
    return out;
}

std::optional<std::size_t> MembershipState::remove_disallowed_peer(const PeerId& peer) {
    node_records.remove(peer);
    cache_affinity.remove(peer);
    if (peers.erase(peer) == 0) return std::nullopt;
    return direct_peer_count();
}

std::optional<RemovedPeer> MembershipState::remove_peer(const PeerId& peer) {
    auto it = peers.find(peer);
    if (it == peers.end()) return std::nullopt;
    RemovedPeer out;
    out.peer = std::move(it->second);
    peers.erase(it);
    node_records.remove(peer);
    cache_affinity.remove(peer);
    pending_connections.erase(peer);
    direct_path_requests.erase(peer);
    tunnel_maps.erase(peer);
    ownership_status.erase(peer);
    requirement_rejected.erase(peer);
    out.direct_peers = direct_peer_count();
    out.all_peers = peers.size();
    out.had_connection = connections.contains(peer);
    return out;
}

std::vector<PeerId> MembershipState::stale_peers(Instant cutoff) const {
    std::vector<PeerId> out;
    for (const auto& [id, p] : peers) {
        if (p.last_seen < cutoff && p.last_mentioned < cutoff) out.push_back(id);
    }
    return out;
}

std::vector<PeerId> MembershipState::retain_live_heartbeat_state(std::chrono::seconds ttl,
                                                                 Instant now) {
    std::vector<PeerId> expired;
    std::erase_if(dead_peers, [&](const auto& kv) {
        bool old = now - kv.second >= kDeadPeerTtl;
        if (old) expired.push_back(kv.first);
        return old;
    });
    std::erase_if(recent_deaths,
                  [&](const auto& kv) { return now - kv.second >= kRecentDeathTtl; });
    std::erase_if(peer_down_rejections,
                  [&](const auto& kv) { return now - kv.second >= kPeerDownRejectionTtl; });
    std::erase_if(removed_peers, [&](const auto& kv) { return now - kv.second >= ttl; });
    auto known = [&](const PeerId& id) { return peers.contains(id); };
    node_records.retain(known);
    cache_affinity.retain(known);
    return expired;
}

std::pair<std::vector<PeerAnnouncement>, std::size_t>
MembershipState::collect_rebroadcast_announcements(Instant cutoff) const {
    std::vector<PeerAnnouncement> out;
    std::size_t left_out = 0;
    for (const auto& [_, p] : peers) {
        if (p.last_seen < cutoff && p.last_mentioned < cutoff) continue;
        if (!version_allowed_for_rebroadcast(p.announcement.version)) {
            ++left_out;
            continue;
        }
        PeerAnnouncement a = p.announcement;
        a.addr = p.addr;
        out.push_back(std::move(a));
    }
    return {std::move(out), left_out};
}

bool MembershipState::peer_has_observed_liveness(const PeerInfo& peer) {
    return peer.direct || peer.rtt_ms.has_value() || peer.latest_rtt_sample.has_value();
}

void MembershipState::mark_dead(const PeerId& peer, Instant now) {
    dead_peers.insert_or_assign(peer, now);
    removed_peers.insert_or_assign(peer, now);
    recent_deaths.insert_or_assign(peer, now);
}

void MembershipState::record_rejection(VuviRequirementRejectionEvent event, std::size_t limit) {
    rejection_history.push_front(std::move(event));
    while (rejection_history.size() > limit)
        rejection_history.pop_back();
}

}  // namespace tarnet_membership
