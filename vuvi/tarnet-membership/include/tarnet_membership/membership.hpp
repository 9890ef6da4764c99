// The membership state of one vuvi: peers, connections, pending connection attempts, death
// records, rejections and held signed records. The node keeps it behind its state lock; this
// type itself is not synchronised, except the outcome channels of connection attempts, which
// the attempt's owner and its waiters use without that lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tarnet_identity/ownership.hpp"
#include "tarnet_membership/peer.hpp"
#include "tarnet_membership/records.hpp"
#include "tarnet_membership/requirements.hpp"
#include "tarnet_protocol/messages.hpp"

namespace tarnet_membership {

// A live connection to a peer. The transport derives from it; the membership state compares
// connections by object identity only.
class PeerConnection {
  public:
    virtual ~PeerConnection() = default;
};

// ---- pending connection attempts ------------------------------------------------------------

struct PendingConnectionOutcome {
    bool connected = true;
    std::string reason;  // Failed only

    static PendingConnectionOutcome Connected() { return {true, {}}; }
    static PendingConnectionOutcome Failed(std::string reason) {
        return {false, std::move(reason)};
    }
    // "connection attempt to <short id> failed: <reason>"
    std::expected<void, std::string> into_result(const PeerId& peer) const;
};

namespace detail {
// A latest-value channel of one outcome: one sender, any number of receivers.
struct OutcomeChannel {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<PendingConnectionOutcome> outcome;
    bool sender_open = true;
};
}  // namespace detail

class PendingConnectionWaiter {
  public:
    PendingConnectionWaiter(std::shared_ptr<detail::OutcomeChannel> ch, PeerId peer,
                            std::uint64_t attempt)
        : ch_(std::move(ch)), peer_(peer), attempt_(attempt) {}
    const PeerId& peer() const { return peer_; }
    std::uint64_t attempt() const { return attempt_; }
    // The outcome once there is one; nothing when the owner went away without one or the time
    // ran out.
    std::optional<PendingConnectionOutcome> wait_for(std::chrono::milliseconds timeout) const;
    std::optional<PendingConnectionOutcome> current() const;
    bool sender_closed() const;

  private:
    std::shared_ptr<detail::OutcomeChannel> ch_;
    PeerId peer_;
    std::uint64_t attempt_;
};

// The one task that may dial for this attempt. Dropping it closes the outcome channel.
class PendingConnectionAttemptOwner {
  public:
    PendingConnectionAttemptOwner(std::shared_ptr<detail::OutcomeChannel> ch, PeerId peer,
                                  std::uint64_t attempt)
        : ch_(std::move(ch)), peer_(peer), attempt_(attempt) {}
    PendingConnectionAttemptOwner(PendingConnectionAttemptOwner&&) noexcept = default;
    PendingConnectionAttemptOwner& operator=(PendingConnectionAttemptOwner&&) noexcept = default;
    PendingConnectionAttemptOwner(const PendingConnectionAttemptOwner&) = delete;
    ~PendingConnectionAttemptOwner();

    const PeerId& peer() const { return peer_; }
    std::uint64_t attempt() const { return attempt_; }
    void publish(PendingConnectionOutcome outcome);

  private:
    std::shared_ptr<detail::OutcomeChannel> ch_;
    PeerId peer_;
    std::uint64_t attempt_;
};

struct PendingConnectionHandshake {
    std::shared_ptr<detail::OutcomeChannel> channel;
    std::uint64_t attempt = 0;
};

using PendingConnectionReservation =
    std::variant<PendingConnectionAttemptOwner, PendingConnectionWaiter>;

// ---- outcomes of table changes ---------------------------------------------------------------

struct DirectPeerUpdate {
    PeerInfo peer;
    std::size_t direct_peers = 0;
    bool plugin_relevant = false;
    bool changed = false;
};

struct TransitiveOutcome {
    enum class Kind { Unchanged, Added, Updated };
    Kind kind = Kind::Unchanged;
    std::optional<PeerInfo> peer;
    std::optional<std::size_t> direct_peers;  // Updated, when the entry changed
    bool plugin_relevant = false;
};

struct RemovedPeer {
    PeerInfo peer;
    std::size_t direct_peers = 0;
    std::size_t all_peers = 0;
    bool had_connection = false;
};

struct VuviRequirementRejectionEvent {
    std::uint64_t observed_at_unix_ms = 0;
    VuviRequirementRejectionSource source = VuviRequirementRejectionSource::Join;
    RejectReason reason = RejectReason::OriginOwnerMissing;
    std::optional<PeerId> peer;

    // "observed_at_unix_ms", "source", "reason" (its code), "message", then "peer_id" (the
    // short id) when there is a peer.
    void write_json(support::json::Writer& w) const;
};

// ---- the state ---------------------------------------------------------------------------------

class MembershipState {
  public:
    // How long the timed records keep an entry.
    static constexpr std::chrono::seconds kDeadPeerTtl{300};
    static constexpr std::chrono::seconds kRecentDeathTtl{3600};
    static constexpr std::chrono::seconds kPeerDownRejectionTtl{600};
    static constexpr std::chrono::seconds kFreshDirectAdmission{180};
    static constexpr std::chrono::seconds kTransitiveLastSeenOffset{360};

    std::map<PeerId, PeerInfo> peers;
    std::map<PeerId, std::shared_ptr<PeerConnection>> connections;
    std::map<PeerId, Instant> dead_peers;
    std::map<PeerId, Instant> removed_peers;
    std::map<PeerId, Instant> recent_deaths;
    std::map<PeerId, PendingConnectionHandshake> pending_connections;
    std::uint64_t next_attempt = 1;
    std::set<PeerId> requirement_rejected;
    std::map<PeerId, Instant> direct_path_requests;
    std::map<std::pair<PeerId, PeerId>, Instant> peer_down_rejections;  // reporter first
    std::map<PeerId, std::map<PeerId, std::uint16_t>> tunnel_maps;
    std::map<PeerId, tarnet_identity::ownership::OwnershipStatus> ownership_status;
    std::deque<VuviRequirementRejectionEvent> rejection_history;  // newest first
    HeldRecords<tarnet_protocol::proto::NodeRecord> node_records{kNodeRecordPolicy};
    HeldRecords<tarnet_protocol::proto::CacheAffinityAdvertisement> cache_affinity{
        kCacheAffinityPolicy};

    // ---- pending connections ----
    PendingConnectionReservation reserve_pending_connection(const PeerId& peer);
    bool pending_connection_is_active(const PeerId& peer);
    void remove_pending_connection_if_attempt(const PeerId& peer, std::uint64_t attempt);

    // ---- peers ----
    std::size_t direct_peer_count() const;
    bool has_fresh_direct_admission(const PeerId& peer, Instant now) const;
    std::pair<PeerInfo, std::size_t> insert_new_direct_peer(
        const EndpointAddr& addr, const PeerAnnouncement& ann,
        const tarnet_identity::ownership::OwnershipSummary& owner, Instant admitted_at);
    std::optional<DirectPeerUpdate> upsert_existing_direct_peer(
        const EndpointAddr& addr, const PeerAnnouncement& ann,
        const tarnet_identity::ownership::OwnershipSummary& owner, Instant admitted_at);
    TransitiveOutcome apply_accepted_transitive_peer(
        const PeerId& own, const EndpointAddr& addr, const PeerId& relay,
        const PeerAnnouncement& ann, const tarnet_identity::ownership::OwnershipSummary& owner,
        Instant now);
    std::optional<std::size_t> remove_disallowed_peer(const PeerId& peer);
    std::optional<RemovedPeer> remove_peer(const PeerId& peer);
    std::vector<PeerId> stale_peers(Instant cutoff) const;
    // Removes dead-peer entries 300 s old or older and returns them; trims the other timed
    // records and drops held records of peers no longer in the table.
    std::vector<PeerId> retain_live_heartbeat_state(std::chrono::seconds ttl, Instant now);
    std::pair<std::vector<PeerAnnouncement>, std::size_t> collect_rebroadcast_announcements(
        Instant cutoff) const;
    // Directly admitted, or with a measured round-trip time.
    static bool peer_has_observed_liveness(const PeerInfo& peer);
    // Records a death: the dead-peer, removed-peer and recent-death records.
    void mark_dead(const PeerId& peer, Instant now);
    // Newest first, at most `limit` kept.
    void record_rejection(VuviRequirementRejectionEvent event, std::size_t limit = 16);
};

}  // namespace tarnet_membership
