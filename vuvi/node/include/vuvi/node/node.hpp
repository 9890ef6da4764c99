// One running vuvi node. `Node` is a small handle: every copy shares the same state, so the
// accept loop, the stream loops, the handlers and the callers each hold their own copy.
//
//   auto started = co_await Node::start_with_spec(spec);      // key, endpoint, accept loop
//   auto& [node, channels] = *started;
//   node.start_accepting();
//   co_await node.connect_to_peer(peer_addr);                  // one dial per peer
//   ...
//   co_await node.shutdown_control_listener();
//   co_await node.close_endpoint();
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/async.hpp"
#include "tarnet_identity/ownership.hpp"
#include "tarnet_membership/membership.hpp"
#include "tarnet_membership/peer.hpp"
#include "tarnet_membership/requirements.hpp"
#include "tarnet_protocol/messages.hpp"
#include "tarnet_transport/transport.hpp"

namespace vuvi::node {

using tarnet_membership::EndpointAddr;
using tarnet_membership::NodeRole;
using tarnet_transport::Connection;
using tarnet_transport::Endpoint;
using tarnet_transport::EndpointConfig;
using tarnet_transport::EndpointId;
using tarnet_transport::RecvStream;
using tarnet_transport::SecretKey;
using tarnet_transport::SendStream;

inline constexpr const char* kVuviAlpn = "tarnet/1";
inline constexpr const char* kStageAlpn = "corvel-stage/2";
inline constexpr const char* kControlAlpn = "tarnet-control/2";

// The first byte of every stream on a vuvi connection says what the stream is for.
namespace stream_type {
inline constexpr std::uint8_t kGossip = 0x01;
inline constexpr std::uint8_t kTunnel = 0x02;
inline constexpr std::uint8_t kTunnelMap = 0x03;
inline constexpr std::uint8_t kTunnelHttp = 0x04;
inline constexpr std::uint8_t kRouteRequest = 0x05;
inline constexpr std::uint8_t kPeerDown = 0x06;
inline constexpr std::uint8_t kPeerLeaving = 0x07;
inline constexpr std::uint8_t kPluginChannel = 0x08;
inline constexpr std::uint8_t kPluginBulk = 0x09;
inline constexpr std::uint8_t kPluginVuvi = 0x0a;
inline constexpr std::uint8_t kSubprotocol = 0x0d;
inline constexpr std::uint8_t kDirectPathRequest = 0x0e;
inline constexpr std::uint8_t kNativeChat = 0x0f;
// Known types other than the two tunnels, which go to the tunnel manager's channels instead.
bool has_handler(std::uint8_t type);
// Handlers of these types get only the receive half.
bool receive_only(std::uint8_t type);
}  // namespace stream_type

using tarnet_identity::ownership::TrustPolicy;  // Off, PreferOwned, RequireOwned, Allowlist

// 0 relays on, 1 off by embedded configuration, 2 off for LAN-only discovery.
enum class RelayDisableReason : std::uint8_t { None = 0, Embedded = 1, LanOnly = 2 };

enum class LogLevel : std::uint8_t { debug, info, warn };
using LogSink = std::function<void(LogLevel, const std::string&)>;

// An identity given to a node from outside: a directory and its key. Such a node is a
// full-model-only attachment and starts no owner-control listener.
struct ScopedIdentity {
    std::filesystem::path dir;
    SecretKey secret_key{};
};

using EndpointBinder = std::function<tarnet_transport::Result<Endpoint>(EndpointConfig)>;

struct NodeSpec {
    std::optional<ScopedIdentity> scoped_identity;
    NodeRole role = NodeRole::worker();
    // Where the persistent key lives; empty: the default node key path.
    std::filesystem::path key_path;
    std::vector<tarnet_transport::RelayEntry> relays;
    RelayDisableReason relay_disable_reason = RelayDisableReason::None;
    std::optional<std::uint16_t> bind_port;
    std::optional<tarnet_transport::SocketAddr> bind_ip;  // its port is ignored
    bool share_hardware_details = true;
    TrustPolicy trust_policy = TrustPolicy::Off;
    // The transport to bind with: the QUIC backend unless a test hands in the in-memory one.
    EndpointBinder bind_endpoint;
    // Where log lines go; stderr when unset.
    LogSink log;

    // The node's ownership certificate, checked against `trust_store` at start. A verified
    // certificate that names an owner starts the owner-control listener (not for a scoped
    // identity).
    std::optional<tarnet_identity::ownership::SignedNodeOwnership> ownership;
    tarnet_identity::ownership::TrustStore trust_store;
    // Where the owner-control endpoint listens (default 127.0.0.1, any free port) and the
    // address its token advertises instead of the bound one.
    std::optional<tarnet_transport::SocketAddr> control_bind_addr;
    std::optional<tarnet_transport::SocketAddr> control_advertised_addr;
};

// What serves an owner's commands (configuration, inventory, model lifecycle) once the handshake
// has proved the requester is the node's owner. Errors go back to the owner as they are.
using OwnerCommandResult = std::expected<tarnet_protocol::proto::OwnerControlResponse,
                                         tarnet_protocol::proto::OwnerControlError>;

using TunnelStream = std::pair<SendStream, RecvStream>;
using PeerStream = std::tuple<EndpointId, SendStream, RecvStream>;

// The receiving ends of the three stream channels the node feeds.
struct TunnelChannels {
    support::async::Receiver<TunnelStream> tunnel;
    support::async::Receiver<PeerStream> http_tunnel;
    support::async::Receiver<PeerStream> stage_transport;
};

class Node;

// What a stream handler gets: the node, the peer, the stream halves (the send half is empty for
// receive-only types) and the per-connection slot permit, released when the handler drops it.
struct IncomingStream {
    EndpointId peer{};
    std::uint8_t type = 0;
    SendStream send;
    RecvStream recv;
    std::optional<support::async::Permit> permit;
};
using StreamHandler = std::function<support::async::Task<void>(Node, IncomingStream)>;

// The gossip exchange that admits a peer: run by the dialling side on a fresh connection and
// answered by the gossip stream handler.
using GossipInitiator =
    std::function<support::async::Task<std::expected<void, std::string>>(Node, Connection)>;

struct NodeState;

using OwnerCommandHandler = std::function<support::async::Task<OwnerCommandResult>(
    Node, tarnet_protocol::proto::OwnerControlRequest)>;

// Serves the corvel stage subprotocol on a stream whose opening frame asked for it.
using SubprotocolHandler = std::function<support::async::Task<std::expected<void, std::string>>(
    Node, EndpointId, SendStream, RecvStream)>;

// What the transport currently uses to reach a peer.
struct SelectedPathObservation {
    std::optional<std::uint32_t> rtt_ms;  // absent when the transport has not measured it
    std::optional<tarnet_transport::SocketAddr> remote;
    std::string path_kind;  // "direct" or "relay"
    bool operator==(const SelectedPathObservation&) const = default;
};
// The connection's selected path, if it has one.
std::optional<SelectedPathObservation> selected_path_observation(const Connection& conn);

// Turns a model name into the demand key all nodes share. Until model references can be
// parsed here, the node uses the name unchanged.
using DemandKeyFn = std::function<std::string(const std::string&)>;

class Node {
  public:
    using StartResult = std::expected<std::pair<Node, TunnelChannels>, std::string>;

    // Key, endpoint, relay wait, channels, and the accept loop (gated until start_accepting).
    static support::async::Task<StartResult> start_with_spec(NodeSpec spec);

    Node() = default;
    explicit Node(std::shared_ptr<NodeState> s) : s_(std::move(s)) {}
    [[nodiscard]] Node clone() const { return *this; }

    [[nodiscard]] const EndpointId& id() const;
    [[nodiscard]] Endpoint endpoint() const;
    [[nodiscard]] EndpointAddr addr() const;
    [[nodiscard]] const NodeRole& role() const;
    [[nodiscard]] TrustPolicy trust_policy() const;
    [[nodiscard]] bool full_model_only() const;
    [[nodiscard]] const std::optional<std::filesystem::path>& identity_dir() const;
    [[nodiscard]] const std::optional<std::filesystem::path>& adopted_membership_path() const;

    // Opens the gate of the accept loop.
    void start_accepting() const;

    // Handlers of the stream types; a known type without a handler is logged and dropped.
    void set_stream_handler(std::uint8_t type, StreamHandler handler) const;
    void set_gossip_initiator(GossipInitiator initiator) const;

    // ---- peers and connections ----
    support::async::Task<std::expected<void, std::string>> connect_to_peer(EndpointAddr addr) const;
    support::async::Task<std::optional<Connection>> connection_to(EndpointId peer) const;
    support::async::Task<bool> is_admitted(EndpointId peer) const;
    // Records that the peer completed gossip.
    support::async::Task<void> admit_peer(EndpointId peer, EndpointAddr addr) const;
    support::async::Task<void> mark_dead(EndpointId peer) const;
    // A live connection to the peer, dialled from its known address when there is none.
    support::async::Task<std::expected<Connection, std::string>> connection_to_peer(
        EndpointId peer) const;
    // Forgets the peer: its entry, its connection (closed) and its pending attempt's slot.
    support::async::Task<void> remove_peer(EndpointId peer, std::string reason) const;
    // Marks the peer dead (not dialled again for 300 s) and removes it.
    support::async::Task<void> handle_peer_death_with_reason(EndpointId peer,
                                                             std::string reason) const;
    // A new HTTP tunnel stream to the peer, its type byte already written; 5 s at most once a
    // connection is there.
    support::async::Task<std::expected<tarnet_transport::BiStream, std::string>> open_http_tunnel(
        EndpointId peer) const;
    // Opens a stream of `type` on the live connection to `peer` and writes the type byte.
    support::async::Task<std::expected<tarnet_transport::BiStream, std::string>> open_stream(
        EndpointId peer, std::uint8_t type) const;

    // The stream loop of one connection; runs until the connection ends.
    support::async::Task<void> dispatch_streams(Connection conn, EndpointId peer) const;

    // ---- what the node serves, hosts and offers ----
    // Every getter returns a copy; no setter gossips (callers call regossip when done).
    void set_models(std::vector<std::string> models) const;
    [[nodiscard]] std::vector<std::string> models() const;
    void set_serving_models(std::vector<std::string> models) const;
    [[nodiscard]] std::vector<std::string> serving_models() const;
    void set_hosted_models(std::vector<std::string> models) const;
    [[nodiscard]] std::vector<std::string> hosted_models() const;
    void set_available_models(std::vector<std::string> models) const;
    [[nodiscard]] std::vector<std::string> available_models() const;
    void set_model_runtime_descriptors(
        std::vector<tarnet_types::vuvi::ModelRuntimeDescriptor> descriptors) const;
    // The context length of a local model that is ready.
    [[nodiscard]] std::optional<std::uint32_t> local_model_context_length(
        const std::string& model) const;
    // The context length a known peer advertises for a model; never waits on the network.
    support::async::Task<std::optional<std::uint32_t>> peer_model_context_length(
        EndpointId peer, std::string model) const;
    // The adopted requirement-aware vuvi's id wins; otherwise the first id ever set.
    [[nodiscard]] std::optional<std::string> vuvi_id() const;
    void set_vuvi_id(const std::string& id) const;
    void adopt_requirement_aware_vuvi_state(
        tarnet_membership::RequirementAwareVuviState state) const;
    [[nodiscard]] std::optional<std::uint64_t> first_joined_vuvi_ts() const;
    // Keeps the time of the first join only.
    void mark_first_joined_vuvi() const;
    // One gossip exchange with every connected peer, each in its own task; returns at once.
    support::async::Task<void> regossip_connections() const;
    support::async::Task<void> regossip() const;
    // The route table this node gives an admitted peer: its hosted models (unless a client) and
    // the routable models of the hosts it knows, plus its vuvi id.
    support::async::Task<tarnet_protocol::proto::RouteTable> routing_table() const;

    // ---- model demand ----
    static constexpr std::uint64_t kDemandRetentionSecs = 86'400;
    void set_demand_key_function(DemandKeyFn fn) const;
    // One request for the model ("auto" and the empty name count for nothing).
    void record_request(const std::string& model) const;
    [[nodiscard]] tarnet_types::vuvi::DemandMap get_demand() const;
    // Per key the larger of each field; counts are never added up.
    void merge_remote_demand(const tarnet_types::vuvi::DemandMap& remote) const;
    // The demand without entries older than a day, unless this node or a known peer requests
    // the model.
    support::async::Task<tarnet_types::vuvi::DemandMap> active_demand() const;
    // Replaces the requested models (as demand keys) and marks them wanted now.
    void set_requested_models(const std::vector<std::string>& models) const;
    [[nodiscard]] std::vector<std::string> requested_models() const;
    support::async::Task<std::set<std::string>> pinned_requested_models() const;
    // Drops empty and blank names.
    void set_explicit_model_interests(std::vector<std::string> models) const;
    [[nodiscard]] std::vector<std::string> explicit_model_interests() const;

    // ---- round-trip times and paths ----
    // Keeps the lowest round-trip time seen (0 is no sample) and always the latest sample.
    support::async::Task<void> update_peer_rtt(EndpointId peer, std::uint32_t rtt_ms) const;
    // Records the path; a direct path's round-trip time counts as a sample.
    support::async::Task<void> update_peer_selected_path(EndpointId peer,
                                                         SelectedPathObservation path) const;
    support::async::Task<std::optional<SelectedPathObservation>> peer_selected_path(
        EndpointId peer) const;
    // The peer's recorded round-trip time and latest sample, when the peer is known.
    support::async::Task<std::optional<std::pair<std::optional<std::uint32_t>, std::uint32_t>>>
    peer_rtt(EndpointId peer) const;

    // ---- what peers tell this node ----
    // Reads one tunnel map from the peer and makes it the peer's tunnels.
    support::async::Task<std::expected<void, std::string>> handle_tunnel_map_stream(
        EndpointId peer, RecvStream recv) const;
    // Reads a subprotocol stream's opening frame and hands the stream to its subprotocol.
    support::async::Task<std::expected<void, std::string>> handle_vuvi_subprotocol_stream(
        EndpointId peer, SendStream send, RecvStream recv) const;
    void set_corvel_stage_subprotocol_handler(SubprotocolHandler handler) const;
    // A peer's notice that it shuts down cleanly: accepted only about the sender itself, which
    // is then removed at once and not dialled again for a while.
    support::async::Task<void> handle_peer_leaving_stream(EndpointId peer, RecvStream recv) const;
    // The tunnels the peer last reported: target id to tunnel port.
    support::async::Task<std::map<EndpointId, std::uint16_t>> tunnel_map_of(EndpointId peer) const;

    // ---- owner control ----
    [[nodiscard]] tarnet_identity::ownership::OwnershipSummary ownership_summary() const;
    // The owner-control endpoint's address token while the listener runs.
    [[nodiscard]] std::optional<std::string> control_token() const;
    // The owner-control endpoint while the listener runs.
    [[nodiscard]] std::optional<Endpoint> control_endpoint() const;
    void set_owner_command_handler(OwnerCommandHandler handler) const;
    // Serves one owner-control stream: the ownership handshake, then the owner's requests,
    // one answer each, until the owner finishes its side.
    support::async::Task<std::expected<void, std::string>> handle_control_stream(
        SendStream send, RecvStream recv, EndpointId peer) const;

    // ---- shutdown ----
    // Stops the owner-control listener and stage control, if they run.
    support::async::Task<void> shutdown_control_listener() const;
    // Closes the node's direct-rescue endpoints, then its vuvi endpoint, 5 s each at most.
    support::async::Task<void> close_endpoint() const;
    support::async::Task<void> close_endpoint_gracefully(Endpoint ep, std::string label) const;

    void log(LogLevel level, const std::string& line) const;
    [[nodiscard]] std::shared_ptr<NodeState> state() const { return s_; }

  private:
    std::shared_ptr<NodeState> s_;
};

// The minimal gossip exchange used until announcements are exchanged: a 0x01 stream whose
// answer admits each side to the other.
support::async::Task<std::expected<void, std::string>> minimal_gossip(Node node, Connection conn);
support::async::Task<void> answer_minimal_gossip(Node node, IncomingStream stream);

// The default handlers of tunnel map and route request streams.
support::async::Task<void> answer_tunnel_map(Node node, IncomingStream stream);
support::async::Task<void> answer_route_request(Node node, IncomingStream stream);
support::async::Task<void> answer_subprotocol(Node node, IncomingStream stream);
support::async::Task<void> answer_peer_leaving(Node node, IncomingStream stream);

}  // namespace vuvi::node
