// Gossip between vuvi nodes: each connected pair exchanges one frame each way on a 0x01 stream
// (own announcement, rebroadcast announcements, signed node and cache-affinity records), the
// frame's records are verified within a work budget and admitted, and its announcements become
// direct or transitive peers. The heartbeat keeps the peer table true: it probes peers, counts
// failures, declares dead peers and tells the vuvi; peer-down reports are probed before they
// are believed, and a leaving node is removed at once.
//
//   auto g = GossipNode::install(node, {.clock = clock});   // handlers and initiator on `node`
//   g.set_local_models({.serving = {"m"}});
//   co_await node.connect_to_peer(addr);                     // gossips through `g`
//   g.start_heartbeat();
//   auto hosts = co_await g.hosts_for_model("m");
//   co_await g.broadcast_leaving();                          // before closing the endpoint
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/async.hpp"
#include "tarnet_identity/keys.hpp"
#include "tarnet_identity/ownership.hpp"
#include "tarnet_membership/membership.hpp"
#include "tarnet_membership/records.hpp"
#include "tarnet_protocol/gossip.hpp"
#include "vuvi/gossip/clock.hpp"
#include "vuvi/gossip/peer_blocks.hpp"
#include "vuvi/node/node.hpp"

namespace vuvi::gossip {

namespace proto = tarnet_protocol::proto;
using tarnet_membership::EndpointAddr;
using tarnet_membership::PeerAnnouncement;
using tarnet_membership::PeerId;
using tarnet_membership::PeerInfo;
using tarnet_membership::VerifiedRecord;
using vuvi::node::Connection;
using vuvi::node::Node;

inline constexpr const char* kVersion = "0.79.0";

using Announced = std::vector<std::pair<EndpointAddr, PeerAnnouncement>>;
using Error = std::string;
template <class T = void>
using Result = std::expected<T, Error>;

// Messages for the user: info or warning texts.
enum class OutputKind { info, warning };
using OutputSink = std::function<void(OutputKind, const std::string&)>;

// Why a peer leaves the peer table.
enum class PeerRemovalReason : std::uint8_t {
    StaleDirectAndTransitive = 0,
    HeartbeatUnreachable = 1,
    PeerDownProbeFailed = 2,
    ClosedConnectionNoAddress = 3,
    ReconnectFailed = 4,
    RecoveredGossipFailed = 5,
    CleanShutdown = 6,
    TunnelOpenFailed = 7,
};
std::string_view reason_text(PeerRemovalReason r);

// ---- signed-record verification ---------------------------------------------------------------

// Records that verified, keyed by domain tag and signature, so a record relayed by many peers
// is checked once. Bounded by entries and by record bytes; oldest out first.
class VerificationCache {
  public:
    VerificationCache(std::size_t max_entries, std::size_t max_bytes)
        : max_entries_(max_entries), max_bytes_(max_bytes) {}
    std::expected<VerifiedRecord, tarnet_membership::RecordError> verify(
        const tarnet_membership::RecordPolicy& policy, std::span<const std::uint8_t> bytes,
        std::span<const std::uint8_t> signature);
    std::size_t size() const;
    std::uint64_t hits() const;

  private:
    struct Entry {
        tarnet_membership::RecordPolicy policy;
        support::Bytes bytes;
        VerifiedRecord record;
    };
    using Key = std::pair<std::string, std::array<std::uint8_t, 64>>;
    mutable std::mutex mutex_;
    std::map<Key, Entry> entries_;
    std::deque<Key> order_;
    std::size_t bytes_ = 0;
    std::uint64_t hits_ = 0;
    std::size_t max_entries_;
    std::size_t max_bytes_;
};

struct PreparedNode {
    VerifiedRecord record;
    std::optional<proto::HopObservation> hop;
    proto::NodeRecord body;
};
struct PreparedAffinity {
    VerifiedRecord record;
    proto::CacheAffinityAdvertisement body;
};
struct PreparedRecords {
    std::vector<PreparedNode> nodes;
    std::vector<PreparedAffinity> affinity;
    bool sender_node_record = false;
    bool sender_affinity_record = false;
};

// The node's budget for signature work: two verification tasks at a time, and per peer at
// most 4096 records and 16 MiB of record bytes in a 10-s window.
class VerificationGate {
  public:
    static constexpr std::size_t kMaxRecords = 4096;
    static constexpr std::uint64_t kMaxBytes = 16 * 1024 * 1024;
    static constexpr std::size_t kMaxPeers = 2048;
    static constexpr auto kWindow = std::chrono::seconds(10);
    static constexpr auto kPermitWait = std::chrono::milliseconds(250);

    VerificationGate() : cache(4096, 16 * 1024 * 1024) {}
    // False when the frame would exceed the sender's window (nothing charged then).
    bool charge(const PeerId& sender, std::uint64_t records, std::uint64_t bytes, Instant now);

    support::async::Semaphore permits{2};
    VerificationCache cache;

  private:
    struct Usage {
        std::uint64_t records = 0;
        std::uint64_t bytes = 0;
        Instant window_start;
    };
    std::mutex mutex_;
    std::map<PeerId, Usage> usage_;
};

// Verifies every record of one frame (blocking; runs on the blocking pool).
PreparedRecords verify_records(VerificationCache& cache, const PeerId& sender,
                               const std::vector<proto::SignedNodeRecord>& nodes,
                               const std::vector<proto::SignedCacheAffinity>& affinity,
                               std::uint64_t now_unix_ms);

// ---- the node's own announcement ----------------------------------------------------------------

// What the node says about its models and hardware; set by whoever loads models.
struct LocalModels {
    std::vector<std::string> serving;
    std::optional<std::vector<std::string>> hosted;  // absent: same as serving
    std::vector<std::string> catalog;
    std::vector<std::string> available;
    std::vector<std::string> requested;
    std::vector<std::string> explicit_interests;
    std::uint64_t vram_bytes = 0;
    std::string hardware;
    std::optional<std::string> vuvi_id;
    std::optional<std::uint32_t> inference_admission_state;  // 1..4
};

// Real-time limits of the liveness probes (the defaults are the protocol's; tests shorten them
// so that a hung peer costs milliseconds).
struct ProbeLimits {
    std::chrono::milliseconds heartbeat_exchange{10000};
    std::chrono::milliseconds peer_down_stream{5000};
    std::chrono::milliseconds peer_down_dial{8000};
};

struct GossipOptions {
    std::shared_ptr<Clock> clock;  // the system clock when empty
    OutputSink output;             // dropped when empty
    bool require_signed_gossip = false;
    std::size_t frame_budget = tarnet_protocol::gossip::GossipFrameEncoder::kDefaultBudget;
    // Where peer_blocks.json lives; memory only when empty.
    std::optional<std::filesystem::path> state_dir;
    // Whether the node tells its hardware summary.
    bool share_hardware = true;
    ProbeLimits limits;
    // This node's owner identity and certificate; the heartbeat renews the certificate when
    // 36 hours or less remain, and writes it to `ownership_path` when there is one.
    std::shared_ptr<const tarnet_identity::keys::OwnerKeypair> owner_key;
    std::optional<tarnet_identity::ownership::SignedNodeOwnership> ownership;
    std::optional<std::filesystem::path> ownership_path;
};

inline constexpr std::uint64_t kOwnershipLifetimeMs = 604'800'000;     // 7 days
inline constexpr std::uint64_t kOwnershipRenewWithinMs = 129'600'000;  // 36 hours

// A renewed certificate when the current one expires within 36 hours (or has expired),
// nothing when renewal is not due yet, or the signing error.
std::expected<std::optional<tarnet_identity::ownership::SignedNodeOwnership>, std::string>
renewed_owner_attestation(const tarnet_identity::keys::OwnerKeypair& owner,
                          const PeerId& endpoint_id,
                          const tarnet_identity::ownership::SignedNodeOwnership& current,
                          std::uint64_t now_unix_ms);

// Heartbeat outcome of one probe.
enum class GossipHealth { Alive, Failed, Deferred };
std::string_view debug_name(GossipHealth h);

struct HeartbeatFailureContext {
    bool inbound_alive = false;
    std::uint32_t max_failures = 2;
};

// Counters for the traffic figures of the simulation benchmark.
struct GossipCounters {
    std::atomic<std::uint64_t> frames_sent{0};
    std::atomic<std::uint64_t> bytes_sent{0};
    std::atomic<std::uint64_t> exchanges{0};
};

// The path a connection currently uses.
enum class SelectedPathKind { Direct, Relay, None };
struct SelectedPathSnapshot {
    std::optional<std::uint32_t> rtt_ms;  // absent for a path that reports 0
    SelectedPathKind kind = SelectedPathKind::None;
};
SelectedPathSnapshot selected_path_snapshot(const Connection& conn);
bool selected_connection_is_direct(const Connection& conn);
// Only the IP addresses of an address set.
EndpointAddr direct_only_addr(const EndpointAddr& addr);

// An invite token the auto-join holds for a vuvi, with the label it was given.
struct JoinToken {
    std::string token;
    std::optional<std::string> label;
};
// The bootstrap peer the join race committed to.
struct JoinCommitted {
    EndpointAddr addr;
    std::optional<std::string> label;
    std::uint32_t rtt_ms = 0;
    std::chrono::milliseconds elapsed{0};
};

struct GossipService;

// A node with gossip and liveness installed. Cheap to copy; every copy shares the node and
// the gossip state.
class GossipNode {
  public:
    // Installs the gossip initiator and the 0x01, 0x06 and 0x07 stream handlers on `node`.
    static GossipNode install(const Node& node, GossipOptions options = {});

    GossipNode() = default;
    const Node& node() const { return node_; }
    const Clock& clock() const;
    const peer_blocks::PeerBlocks& peer_blocks() const;
    const GossipCounters& counters() const;
    void set_local_models(LocalModels models) const;
    LocalModels local_models() const;

    // ---- exchange ----
    struct RoundTrip {
        Announced announcements;
        tarnet_protocol::gossip::Announced plugin_keys;
        std::uint32_t rtt_ms = 0;
    };
    support::async::Task<Result<RoundTrip>> gossip_round_trip(Connection conn, PeerId peer) const;
    // Round trip bounded to 30 s, then the announcements applied (discovered peers dialled).
    support::async::Task<Result<>> initiate_gossip(Connection conn, PeerId peer) const;
    support::async::Task<Result<>> initiate_gossip_inner(Connection conn, PeerId peer,
                                                         bool connect_discovered) const;
    // The answering side of a 0x01 stream.
    support::async::Task<void> answer_gossip(vuvi::node::IncomingStream stream) const;

    // ---- frames ----
    support::async::Task<tarnet_protocol::gossip::OutboundGossip> collect_outbound_gossip() const;
    PeerAnnouncement build_local_announcement() const;
    support::async::Task<Announced> resolve_inbound_gossip(
        PeerId sender, tarnet_protocol::gossip::InboundGossip inbound) const;
    support::async::Task<std::pair<PreparedRecords, bool>> prepare_gossip_records(
        PeerId sender, std::vector<proto::SignedNodeRecord> nodes,
        std::vector<proto::SignedCacheAffinity> affinity) const;
    bool requires_signed_gossip() const;

    // ---- applying ----
    support::async::Task<Result<>> validate_direct_announcement(const Announced& list,
                                                                PeerId sender) const;
    support::async::Task<Result<>> apply_gossip_announcements(PeerId sender, Announced list,
                                                              std::optional<std::uint32_t> rtt_ms,
                                                              bool connect_discovered) const;
    support::async::Task<Result<>> apply_announced_peer(const EndpointAddr& addr,
                                                        const PeerAnnouncement& ann, PeerId sender,
                                                        std::optional<std::uint32_t> rtt) const;
    support::async::Task<bool> reject_transitive_peer(PeerId peer) const;
    // Dials, one at a time, the announced peers this node has no connection to (with
    // `connected_only`) or does not know at all; failures are logged (warn level with `warn`).
    support::async::Task<void> connect_discovered_peers(Announced list, bool connected_only,
                                                        bool warn) const;
    void spawn_discovered_peer_connects(Announced list, bool connected_only, bool warn) const;
    support::async::Task<void> store_plugin_keys_if_admitted(
        PeerId peer, tarnet_protocol::gossip::Announced keys) const;

    // ---- stage connections and tunnel maps ----
    // A separate "corvel-stage/2" connection to a known peer, owned by the caller.
    support::async::Task<Result<Connection>> stage_connection_to_peer(PeerId peer) const;
    // A 0x0d stream on the peer's vuvi connection announcing the "corvel-stage" subprotocol,
    // its last preamble byte the caller's stream kind.
    support::async::Task<Result<tarnet_transport::BiStream>> open_corvel_stage_vuvi_stream(
        PeerId peer, std::uint8_t kind) const;
    support::async::Task<void> handle_tunnel_map_stream(vuvi::node::IncomingStream stream) const;
    // The tunnel ports `peer` announced, by target peer.
    support::async::Task<std::map<PeerId, std::uint16_t>> tunnel_map(PeerId peer) const;

    // ---- joining ----
    // Probes every usable candidate at once (dial and one gossip round trip, 30 s each) and
    // commits the first that answers as the node's first direct peer. Nothing when fewer than
    // two candidates are usable or none answered (the caller then joins one by one).
    support::async::Task<Result<std::optional<JoinCommitted>>> join_first_responsive_candidate(
        std::vector<JoinToken> tokens) const;
    struct Probe {
        Connection conn;
        RoundTrip trip;
    };
    support::async::Task<Result<Probe>> probe_join_candidate(EndpointAddr addr) const;

    // ---- paths ----
    // A detached task: every 15 s the selected path of every live connection is stored.
    void start_rtt_refresh() const;
    support::async::Task<void> refresh_gossip_path_rtt(
        PeerId peer, std::optional<std::uint32_t> gossip_rtt) const;
    support::async::Task<void> refresh_gossip_path_rtt_for_connection(
        Connection conn, PeerId peer, std::optional<std::uint32_t> gossip_rtt) const;

    // ---- views ----
    // Direct peers.
    support::async::Task<std::vector<PeerInfo>> peers() const;
    support::async::Task<std::vector<PeerInfo>> all_peers() const;
    support::async::Task<std::vector<PeerInfo>> routable_peers() const;
    // Direct, live hosts serving `model`, best first (per-node stable order, paused hosts out,
    // deprioritised hosts last, blocked peers out).
    support::async::Task<std::vector<PeerId>> hosts_for_model(std::string model) const;
    // Every model served by this node or any peer, sorted.
    support::async::Task<std::vector<std::string>> models_being_served() const;
    // Who serves which model: this node and every peer it knows.
    support::async::Task<std::map<std::string, std::set<PeerId>>> model_view() const;

    // ---- death, removal, leaving ----
    support::async::Task<void> remove_peer(PeerId peer, PeerRemovalReason reason) const;
    support::async::Task<void> handle_peer_death_with_reason(PeerId peer,
                                                             PeerRemovalReason reason) const;
    support::async::Task<void> broadcast_peer_down(PeerId dead) const;
    // A leaving frame to every connected peer, then a 200-ms pause for them to go out.
    support::async::Task<void> broadcast_leaving() const;
    support::async::Task<void> handle_peer_down_stream(vuvi::node::IncomingStream stream) const;
    support::async::Task<void> handle_leaving_stream(vuvi::node::IncomingStream stream) const;

    // ---- heartbeat ----
    // A detached task: every 60 s (by the node's clock) one cycle.
    void start_heartbeat() const;
    // Ends the heartbeat task (before leaving the vuvi).
    void stop_heartbeat() const;
    support::async::Task<void> run_heartbeat_cycle(std::map<PeerId, std::uint32_t>& failures) const;
    support::async::Task<HeartbeatFailureContext> heartbeat_failure_context(PeerId peer) const;
    support::async::Task<void> prune_stale_heartbeat_peers() const;
    // Renews this node's certificate when due, then writes a pending renewal to its file.
    void renew_owner_attestation_on_heartbeat(std::uint64_t now_unix_ms) const;
    void save_renewed_owner_attestation() const;
    std::optional<tarnet_identity::ownership::SignedNodeOwnership> ownership() const;
    support::async::Task<void> gc_heartbeat_state() const;

    void emit(OutputKind kind, const std::string& text) const;

  private:
    GossipNode(Node node, std::shared_ptr<GossipService> svc)
        : node_(std::move(node)), svc_(std::move(svc)) {}
    support::async::Task<GossipHealth> probe(PeerId peer, std::optional<Connection> conn) const;
    support::async::Task<void> record_heartbeat_result(PeerId peer, GossipHealth health,
                                                       std::map<PeerId, std::uint32_t>& f) const;
    support::async::Task<Result<>> update_transitive_peer(const EndpointAddr& addr,
                                                          const PeerAnnouncement& ann,
                                                          PeerId sender) const;
    support::async::Task<bool> add_direct_peer(const EndpointAddr& addr,
                                               const PeerAnnouncement& ann) const;
    Node node_;
    std::shared_ptr<GossipService> svc_;
};

// Stores a peer's tunnel map (target peer to tunnel port) under the sender, refusing the whole
// map on the first bad entry.
Result<> ingest_tunnel_map(const PeerId& sender, const proto::TunnelMap& map,
                           std::map<PeerId, std::map<PeerId, std::uint16_t>>& store);

// Peers not worth dialling when discovered: below the version floor, or passive clients.
bool discovered_peer_is_filtered(const PeerAnnouncement& ann);

// Which of `targets` a heartbeat cycle probes: all of at most five, else five at random.
std::vector<PeerId> select_heartbeat_gossip_peers(std::vector<PeerId> targets);

// Whether a peer's announcement routes `model`: by hosted list when it has one, else serving.
bool routes_model(const PeerInfo& peer, std::string_view model);
std::vector<std::string> routable_models(const PeerInfo& peer);

// The sender's own announcement of a frame: exactly one must be there.
Result<PeerAnnouncement> direct_announcement(const Announced& list, const PeerId& sender);

// Relayed node record to the announcement of its origin.
std::optional<std::pair<EndpointAddr, PeerAnnouncement>> announcement_from_record(
    const PeerId& origin, const proto::NodeRecord& record,
    const std::optional<proto::HopObservation>& hop);

}  // namespace vuvi::gossip
