// Planning of relay reconnects: which peer, if any, to reconnect when its path has been stuck
// on a relay, and warnings when the node has lost its home relay.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "tarnet_membership/peer.hpp"

namespace tarnet_membership {

enum class PathKind { Direct, Relay, None };

struct SelectedPathSnapshot {
    std::optional<std::uint32_t> rtt_ms;
    PathKind kind = PathKind::None;
};

struct RelayPeerObservation {
    SelectedPathSnapshot path;
    PeerId peer{};
    bool has_direct_addr = false;  // the peer advertises an IP address
};

struct RelayPeerHealth {
    std::optional<Instant> relay_since;
    std::optional<Instant> last_attempt;
};

enum class RelayReconnectReason { RelayRttDegraded = 0, RelayPathAgedOut = 1 };

struct HomeRelayObservation {
    enum class Kind { Unchanged, Restored, NoHomeRelay };
    Kind kind = Kind::Unchanged;
    std::uint64_t seconds_without = 0;  // NoHomeRelay only
};

// Nothing while requests are in flight, without a home relay, within 600 s of the last
// attempt, or off a relay path; RelayRttDegraded from 1500 ms; RelayPathAgedOut after 60 s on
// the relay for a peer with an IP address and 1800 s for one without.
std::optional<RelayReconnectReason> relay_reconnect_reason(const RelayPeerObservation& obs,
                                                           const RelayPeerHealth& health,
                                                           Instant now, std::uint64_t in_flight,
                                                           bool has_home_relay);

class RelayReconnectController {
  public:
    HomeRelayObservation observe_home_relay(bool has_home_relay, Instant now);
    std::optional<std::pair<PeerId, RelayReconnectReason>> plan_reconnect(
        std::vector<RelayPeerObservation> observations, Instant now, std::uint64_t in_flight,
        bool has_home_relay);
    void record_reconnect_attempt(const PeerId& peer, RelayReconnectReason reason, Instant now);
    void record_reconnect_result(const PeerId& peer, bool succeeded, Instant now);

    const std::map<PeerId, RelayPeerHealth>& peers() const { return peers_; }

  private:
    std::optional<Instant> lost_at_;
    bool warned_ = false;
    std::map<PeerId, RelayPeerHealth> peers_;
};

}  // namespace tarnet_membership
