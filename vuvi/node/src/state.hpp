// The shared state behind every copy of a `Node`.
#pragma once

#include <map>
#include <mutex>

#include "tarnet_membership/requirements.hpp"
#include "vuvi/node/node.hpp"
#include "vuvi/owner_lifecycle_cache/cache.hpp"

namespace vuvi::node {

// The transport connection as the membership state keeps it (compared by object identity).
struct LiveConnection : tarnet_membership::PeerConnection {
    explicit LiveConnection(Connection c) : conn(std::move(c)) {}
    Connection conn;
};

// The running owner-control listener; taken out and stopped by shutdown_control_listener.
struct ControlListenerLifecycle {
    std::string token;
    Endpoint endpoint;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    support::async::Notify stop_notify;
    std::optional<support::async::JoinHandle<void>> accept_task;
};

struct NodeState {
    Endpoint endpoint;
    SecretKey secret_key{};
    EndpointId id{};
    std::optional<std::uint16_t> bind_port;
    std::optional<tarnet_transport::SocketAddr> bind_ip;
    RelayDisableReason relay_disable_reason = RelayDisableReason::None;
    NodeRole role;
    TrustPolicy trust_policy = TrustPolicy::Off;
    bool share_hardware_details = true;
    bool full_model_only = false;
    std::optional<std::filesystem::path> identity_dir;
    std::optional<std::filesystem::path> adopted_membership_path;

    // Held across awaits only for table look-ups, never across a network operation.
    support::async::Mutex membership_lock;
    tarnet_membership::MembershipState membership;
    // The selected path of each known peer's connection, beside its entry (same lock).
    std::map<EndpointId, SelectedPathObservation> selected_paths;

    // The accept loop's gate.
    support::async::Notify accepting_notify;
    std::atomic<bool> accepting{false};

    support::async::Sender<TunnelStream> tunnel_tx;
    support::async::Sender<PeerStream> http_tunnel_tx;
    support::async::Sender<PeerStream> stage_transport_tx;

    // Node-wide limit of native chat streams being served.
    support::async::Semaphore native_chat_permits{64};

    std::mutex hooks_mutex;
    std::map<std::uint8_t, StreamHandler> handlers;
    GossipInitiator gossip;
    LogSink log;

    // What the node serves, hosts and offers, and the vuvi it belongs to. Each list has its own
    // lock, held only to copy or replace it.
    std::mutex models_mutex;
    std::vector<std::string> models, serving_models, hosted_models, available_models;
    std::optional<std::string> model_source;
    std::vector<tarnet_types::vuvi::ModelRuntimeDescriptor> model_runtime_descriptors;
    std::mutex vuvi_mutex;
    std::optional<tarnet_membership::RequirementAwareVuviState> requirement_aware_vuvi_state;
    std::optional<std::string> vuvi_id;
    std::optional<std::uint64_t> first_joined_vuvi_ts;

    // Demand per model key, and what this node asks for.
    std::mutex demand_mutex;
    tarnet_types::vuvi::DemandMap demand;
    DemandKeyFn demand_key;
    std::vector<std::string> requested_models;
    std::vector<std::string> explicit_model_interests;

    // Ownership: the summary of the node's own certificate and, when it verified, the owner's
    // signing key, which an owner-control connection must be keyed with.
    std::mutex ownership_mutex;
    tarnet_identity::ownership::OwnershipSummary ownership_summary;
    std::optional<EndpointId> owner_sign_key;
    std::shared_ptr<owner_lifecycle_cache::OwnerLifecycleResponseCache> owner_lifecycle_responses =
        owner_lifecycle_cache::OwnerLifecycleResponseCache::create();
    OwnerCommandHandler owner_commands;  // under hooks_mutex
    SubprotocolHandler corvel_stage;     // under hooks_mutex
    std::mutex control_listener_mutex;
    std::optional<ControlListenerLifecycle> control_listener;

    // Filled by the parts that own them; empty until those run on this node.
    std::mutex rescue_mutex;
    std::vector<Endpoint> direct_rescue;

    NodeState(support::async::Sender<TunnelStream> t, support::async::Sender<PeerStream> h,
              support::async::Sender<PeerStream> s)
        : tunnel_tx(std::move(t)), http_tunnel_tx(std::move(h)), stage_transport_tx(std::move(s)) {}
};

// Runs the accept loop of the node's endpoint (waits for the gate first).
support::async::Task<void> accept_loop(Node node);

// Removes the ended connection and reconnects to its peer once, or forgets the peer.
support::async::Task<void> handle_closed_connection(Node node, Connection conn, EndpointId peer);

// The membership lock, held through the returned permit.
support::async::Task<support::async::Permit> lock_membership(const NodeState& s);

// Finishes a pending connection attempt: publishes the outcome and frees the peer's slot.
support::async::Task<void> finish_pending(Node node,
                                          tarnet_membership::PendingConnectionAttemptOwner owner,
                                          tarnet_membership::PendingConnectionOutcome outcome);
support::async::Task<std::expected<void, std::string>> await_outcome(
    Node node, tarnet_membership::PendingConnectionWaiter waiter);
support::async::Task<void> run_stream_loop(Node node, Connection conn, EndpointId peer);

// Binds the owner-control endpoint and starts its accept loop when the node has a verified owner.
std::expected<void, std::string> maybe_start_control_listener(Node node, const NodeSpec& spec,
                                                              const EndpointBinder& bind);

// The gossip initiator and handler currently installed.
GossipInitiator gossip_initiator(const Node& node);
std::optional<StreamHandler> stream_handler(const Node& node, std::uint8_t type);

}  // namespace vuvi::node
