#include "tarnet_membership/relay_reconnect.hpp"

#include <algorithm>

namespace tarnet_membership {

namespace {

std::uint64_t whole_seconds(Instant from, Instant to) {
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

}  // namespace

std::optional<RelayReconnectReason> relay_reconnect_reason(const RelayPeerObservation& obs,
                                                           const RelayPeerHealth& health,
                                                           Instant now, std::uint64_t in_flight,
                                                           bool has_home_relay) {
    if (in_flight != 0 || !has_home_relay) return std::nullopt;
    if (health.last_attempt && whole_seconds(*health.last_attempt, now) < 600) return std::nullopt;
    if (obs.path.kind != PathKind::Relay) return std::nullopt;
    if (obs.path.rtt_ms && *obs.path.rtt_ms >= 1500) return RelayReconnectReason::RelayRttDegraded;
    if (health.relay_since) {
        std::uint64_t limit = obs.has_direct_addr ? 60 : 1800;
        if (whole_seconds(*health.relay_since, now) >= limit) {
            return RelayReconnectReason::RelayPathAgedOut;
        }
    }
    return std::nullopt;
}

HomeRelayObservation RelayReconnectController::observe_home_relay(bool has_home_relay,
                                                                  Instant now) {
    using K = HomeRelayObservation::Kind;
    if (has_home_relay) {
        warned_ = false;
        if (lost_at_) {
            lost_at_.reset();
            return {K::Restored, 0};
        }
        return {K::Unchanged, 0};
    }
    if (!lost_at_) lost_at_ = now;
    std::uint64_t secs = whole_seconds(*lost_at_, now);
    if (warned_ || secs < 180) return {K::Unchanged, 0};
    warned_ = true;
    return {K::NoHomeRelay, secs};
}

std::optional<std::pair<PeerId, RelayReconnectReason>> RelayReconnectController::plan_reconnect(
    std::vector<RelayPeerObservation> observations, Instant now, std::uint64_t in_flight,
    bool has_home_relay) {
    if (observations.empty()) {
        peers_.clear();
        return std::nullopt;
    }
    // Byte order of the ids is the order of their lower-case hexadecimal forms.
    std::sort(observations.begin(), observations.end(),
              [](const auto& a, const auto& b) { return a.peer < b.peer; });
    std::erase_if(peers_, [&](const auto& kv) {
        return std::none_of(observations.begin(), observations.end(),
                            [&](const auto& o) { return o.peer == kv.first; });
    });
    std::optional<PeerId> aged;
    for (const auto& obs : observations) {
        RelayPeerHealth& h = peers_[obs.peer];
        if (obs.path.kind == PathKind::Direct) h.relay_since.reset();
        if (obs.path.kind == PathKind::Relay && !h.relay_since) h.relay_since = now;
        auto reason = relay_reconnect_reason(obs, h, now, in_flight, has_home_relay);
        if (reason == RelayReconnectReason::RelayRttDegraded) {
            return std::pair{obs.peer, *reason};
        }
        if (reason == RelayReconnectReason::RelayPathAgedOut && !aged) aged = obs.peer;
    }
    if (aged) return std::pair{*aged, RelayReconnectReason::RelayPathAgedOut};
    return std::nullopt;
}

void RelayReconnectController::record_reconnect_attempt(const PeerId& peer, RelayReconnectReason,
                                                        Instant now) {
    peers_[peer].last_attempt = now;
}

void RelayReconnectController::record_reconnect_result(const PeerId& peer, bool succeeded,
                                                       Instant now) {
    if (succeeded) peers_[peer].relay_since = now;
}

}  // namespace tarnet_membership
