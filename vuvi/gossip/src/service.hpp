// The gossip state one node shares between its exchanges, handlers and tasks.
#pragma once

#include <mutex>

#include "state.hpp"  // the node's shared state (vuvi/node/src)
#include "vuvi/gossip/gossip.hpp"

namespace vuvi::gossip {

struct GossipService {
    std::shared_ptr<Clock> clock;
    OutputSink output;
    bool require_signed_gossip = false;
    bool share_hardware = true;
    tarnet_protocol::gossip::GossipFrameEncoder encoder;
    VerificationGate gate;
    peer_blocks::PeerBlocks blocks;
    GossipCounters counters;
    std::shared_ptr<const tarnet_identity::keys::OwnerKeypair> owner_key;
    std::optional<std::filesystem::path> ownership_path;
    mutable std::mutex ownership_mutex;
    std::optional<tarnet_identity::ownership::SignedNodeOwnership> ownership;
    std::optional<tarnet_identity::ownership::SignedNodeOwnership> pending_ownership_write;
    ProbeLimits limits;
    std::mutex heartbeat_mutex;
    support::async::JoinHandle<void> heartbeat;

    mutable std::mutex local_mutex;
    LocalModels local;

    // Plugin keys that admitted peers announced (taken under the state lock, then this one).
    std::mutex plugin_keys_mutex;
    std::map<PeerId, tarnet_protocol::gossip::Announced> plugin_keys;

    explicit GossipService(std::size_t budget) : encoder(budget) {}
};

inline support::async::Task<support::async::Permit> lock_state(const Node& node) {
    return vuvi::node::lock_membership(*node.state());
}

}  // namespace vuvi::gossip
