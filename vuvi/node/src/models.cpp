// The node's model lists, its vuvi id, and the re-gossip that pushes a changed local state out.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "state.hpp"

namespace vuvi::node {

namespace aio = support::async;
namespace pb = tarnet_protocol::proto;
using tarnet_membership::short_id;

namespace {

template <class T>
T copy_under(std::mutex& m, const T& value) {
    std::lock_guard lk(m);
    return value;
}

// What a peer advertises for a model: the context length of its ready runtime entry.
std::optional<std::uint32_t> advertised_context_length(const tarnet_membership::PeerInfo& peer,
                                                       const std::string& model) {
    for (const auto& d : peer.announcement.served_model_runtime)
        if (d.model_name == model) return d.ready ? d.context_length : std::nullopt;
    return std::nullopt;
}

// The models a host peer can route: what it hosts (what it serves when it announced no hosted
// list), named by the canonical reference of its descriptor when it has one; sorted, unique.
std::vector<std::string> routable_models(const tarnet_membership::PeerInfo& peer) {
    const auto& ann = peer.announcement;
    const auto& names = ann.hosted_models ? *ann.hosted_models : ann.serving_models;
    std::vector<std::string> out;
    for (const auto& name : names) {
        std::string routed = name;
        for (const auto& d : ann.served_model_descriptors)
            if (d.identity.model_name == name && d.identity.canonical_ref)
                routed = *d.identity.canonical_ref;
        out.push_back(std::move(routed));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

aio::Task<void> regossip_one(Node node, Connection conn, EndpointId peer) {
    auto gossip = gossip_initiator(node);
    if (!gossip) co_return;
    auto done = co_await gossip(node, std::move(conn));
    if (!done)
        node.log(LogLevel::debug,
                 fmt::format("Regossip to {} failed: {}", short_id(peer), done.error()));
}

}  // namespace

void Node::set_models(std::vector<std::string> models) const {
    std::lock_guard lk(s_->models_mutex);
    s_->models = std::move(models);
}
std::vector<std::string> Node::models() const {
    return copy_under(s_->models_mutex, s_->models);
}
void Node::set_serving_models(std::vector<std::string> models) const {
    std::lock_guard lk(s_->models_mutex);
    s_->serving_models = std::move(models);
}
std::vector<std::string> Node::serving_models() const {
    return copy_under(s_->models_mutex, s_->serving_models);
}
void Node::set_hosted_models(std::vector<std::string> models) const {
    std::lock_guard lk(s_->models_mutex);
    s_->hosted_models = std::move(models);
}
std::vector<std::string> Node::hosted_models() const {
    return copy_under(s_->models_mutex, s_->hosted_models);
}
void Node::set_available_models(std::vector<std::string> models) const {
    std::lock_guard lk(s_->models_mutex);
    s_->available_models = std::move(models);
}
std::vector<std::string> Node::available_models() const {
    return copy_under(s_->models_mutex, s_->available_models);
}
void Node::set_model_runtime_descriptors(
    std::vector<tarnet_types::vuvi::ModelRuntimeDescriptor> descriptors) const {
    std::lock_guard lk(s_->models_mutex);
    s_->model_runtime_descriptors = std::move(descriptors);
}

std::optional<std::uint32_t> Node::local_model_context_length(const std::string& model) const {
    std::lock_guard lk(s_->models_mutex);
    for (const auto& d : s_->model_runtime_descriptors)
        if (d.model_name == model) return d.ready ? d.context_length : std::nullopt;
    return std::nullopt;
}

aio::Task<std::optional<std::uint32_t>> Node::peer_model_context_length(EndpointId peer,
                                                                        std::string model) const {
    auto guard = co_await lock_membership(*s_);
    auto it = s_->membership.peers.find(peer);
    if (it == s_->membership.peers.end()) co_return std::nullopt;
    co_return advertised_context_length(it->second, model);
}

std::optional<std::string> Node::vuvi_id() const {
    std::lock_guard lk(s_->vuvi_mutex);
    if (s_->requirement_aware_vuvi_state) return s_->requirement_aware_vuvi_state->vuvi_id;
    return s_->vuvi_id;
}

void Node::set_vuvi_id(const std::string& id) const {
    std::lock_guard lk(s_->vuvi_mutex);
    const auto& adopted = s_->requirement_aware_vuvi_state;
    if (adopted && adopted->vuvi_id != id) {
        log(LogLevel::warn,
            fmt::format("ignoring conflicting vuvi ID '{}' for requirement-aware vuvi {}", id,
                        adopted->vuvi_id));
        return;
    }
    if (!s_->vuvi_id) s_->vuvi_id = id;  // the first id set wins
}

void Node::adopt_requirement_aware_vuvi_state(
    tarnet_membership::RequirementAwareVuviState state) const {
    std::lock_guard lk(s_->vuvi_mutex);
    s_->requirement_aware_vuvi_state = std::move(state);
}

std::optional<std::uint64_t> Node::first_joined_vuvi_ts() const {
    return copy_under(s_->vuvi_mutex, s_->first_joined_vuvi_ts);
}

void Node::mark_first_joined_vuvi() const {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::lock_guard lk(s_->vuvi_mutex);
    if (!s_->first_joined_vuvi_ts) s_->first_joined_vuvi_ts = now > 0 ? now : 0;
}

aio::Task<void> Node::regossip_connections() const {
    std::vector<std::pair<EndpointId, Connection>> live;
    {
        auto guard = co_await lock_membership(*s_);
        for (const auto& [peer, pc] : s_->membership.connections)
            if (auto lc = std::dynamic_pointer_cast<LiveConnection>(pc))
                live.emplace_back(peer, lc->conn);
    }
    for (auto& [peer, conn] : live)
        aio::spawn(regossip_one(clone(), std::move(conn), peer)).detach();
}

aio::Task<void> Node::regossip() const {
    // This node has no extra vuvi memberships yet; their nodes would be re-gossiped in turn.
    co_await regossip_connections();
}

aio::Task<pb::RouteTable> Node::routing_table() const {
    const auto hosted = hosted_models();
    std::vector<tarnet_membership::PeerInfo> peers;
    {
        auto guard = co_await lock_membership(*s_);
        for (const auto& [id, info] : s_->membership.peers)
            peers.push_back(info);
    }
    pb::RouteTable table;
    table.gen = 1;
    if (s_->role.kind != NodeRole::Kind::Client)
        for (const auto& m : hosted)
            table.entries.push_back(
                pb::RouteEntry{support::Bytes(s_->id.begin(), s_->id.end()), m});
    for (const auto& p : peers) {
        if (p.role().kind != NodeRole::Kind::Host) continue;
        for (auto& m : routable_models(p))
            table.entries.push_back(pb::RouteEntry{support::Bytes(p.id.begin(), p.id.end()), m});
    }
    table.vuvi_id = vuvi_id();
    co_return table;
}

}  // namespace vuvi::node
