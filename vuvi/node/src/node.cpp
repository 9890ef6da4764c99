// Start-up from a `NodeSpec`, accessors, logging and shutdown.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "state.hpp"
#include "support/random.hpp"
#include "tarnet_identity/node_key.hpp"
#include "tarnet_membership/identity_files.hpp"

namespace vuvi::node {

namespace aio = support::async;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kStreamChannelCapacity = 256;
constexpr auto kRelayWait = 5s;
constexpr auto kShutdownBudget = 5s;

void default_log(LogLevel level, const std::string& line) {
    if (level == LogLevel::debug) return;
    std::fprintf(stderr, "%s %s\n", level == LogLevel::warn ? "WARN" : "INFO", line.c_str());
}

struct KeyChoice {
    SecretKey key{};
    std::optional<std::string> log_line;
};

// A scoped identity's key, an ephemeral one for clients or when asked, else the persistent key.
std::expected<KeyChoice, std::string> choose_key(const NodeSpec& spec) {
    if (spec.scoped_identity) return KeyChoice{spec.scoped_identity->secret_key, std::nullopt};
    if (spec.role.kind == NodeRole::Kind::Client || std::getenv("TARNET_EPHEMERAL_KEY")) {
        KeyChoice c;
        support::random_bytes(c.key);
        c.log_line = "Using ephemeral key (unique identity)";
        return c;
    }
    std::filesystem::path path = spec.key_path;
    if (path.empty()) {
        auto p = tarnet_identity::node_key::default_node_key_path();
        if (!p) return std::unexpected(p.error().message());
        path = *p;
    }
    auto loaded = tarnet_membership::load_or_create_key(path);
    if (!loaded) return std::unexpected(loaded.error());
    KeyChoice c;
    std::copy(loaded->key.begin(), loaded->key.end(), c.key.begin());
    c.log_line = loaded->log_line;
    return c;
}

EndpointConfig endpoint_config(const NodeSpec& spec, const SecretKey& key) {
    EndpointConfig cfg;
    cfg.secret_key = key;
    cfg.alpns = {kVuviAlpn, kStageAlpn};
    if (spec.relay_disable_reason == RelayDisableReason::None) cfg.relays = spec.relays;
    if (spec.bind_ip || spec.bind_port) {
        // An explicit address replaces the wildcard sockets; a port alone binds every address.
        tarnet_transport::SocketAddr a;
        if (spec.bind_ip) a = *spec.bind_ip;
        a.port = spec.bind_port.value_or(0);
        cfg.bind_addrs = {a};
        cfg.default_sockets = !spec.bind_ip;
        if (!spec.bind_ip) cfg.bind_addrs.clear();
    }
    return cfg;
}

}  // namespace

namespace stream_type {
bool has_handler(std::uint8_t t) {
    switch (t) {
        case kGossip:
        case kTunnelMap:
        case kRouteRequest:
        case kPeerDown:
        case kPeerLeaving:
        case kPluginChannel:
        case kPluginBulk:
        case kPluginVuvi:
        case kSubprotocol:
        case kDirectPathRequest:
        case kNativeChat:
            return true;
        default:
            return false;
    }
}
bool receive_only(std::uint8_t t) {
    return t == kTunnelMap || t == kPeerDown || t == kPeerLeaving || t == kDirectPathRequest;
}
}  // namespace stream_type

aio::Task<Node::StartResult> Node::start_with_spec(NodeSpec spec) {
    LogSink log = spec.log ? spec.log : LogSink(default_log);

    // 1. Identity key.
    auto key = choose_key(spec);
    if (!key) co_return std::unexpected(key.error());
    if (key->log_line) log(LogLevel::info, *key->log_line);

    // 2. Endpoint, then the relay wait (never fails: the endpoint keeps trying afterwards).
    EndpointBinder bind = spec.bind_endpoint ? spec.bind_endpoint : EndpointBinder(Endpoint::bind);
    auto ep = bind(endpoint_config(spec, key->key));
    if (!ep) co_return std::unexpected(ep.error().to_string());
    if (spec.relay_disable_reason == RelayDisableReason::None && !spec.relays.empty()) {
        auto online = co_await aio::with_timeout(ep->online(), kRelayWait);
        if (online)
            log(LogLevel::info, "Relay connected");
        else
            log(LogLevel::warn, "Relay connection timed out (5s) — proceeding without relay");
    }
    if (spec.relay_disable_reason == RelayDisableReason::LanOnly)
        log(LogLevel::info, "Raw STUN: disabled by LAN-only discovery mode");

    // 3. The three stream channels: the node keeps the senders, the caller gets the receivers.
    auto [tunnel_tx, tunnel_rx] = aio::channel<TunnelStream>(kStreamChannelCapacity);
    auto [http_tx, http_rx] = aio::channel<PeerStream>(kStreamChannelCapacity);
    auto [stage_tx, stage_rx] = aio::channel<PeerStream>(kStreamChannelCapacity);

    // 10. Members.
    auto s =
        std::make_shared<NodeState>(std::move(tunnel_tx), std::move(http_tx), std::move(stage_tx));
    s->endpoint = *ep;
    s->secret_key = key->key;
    s->id = ep->id();
    s->bind_port = spec.bind_port;
    s->bind_ip = spec.bind_ip;
    s->relay_disable_reason = spec.relay_disable_reason;
    s->role = spec.role;
    s->trust_policy = spec.trust_policy;
    s->share_hardware_details = spec.share_hardware_details;
    s->full_model_only = spec.scoped_identity.has_value();
    if (spec.scoped_identity) {
        s->identity_dir = spec.scoped_identity->dir;
        s->adopted_membership_path = spec.scoped_identity->dir / "adopted_membership.json";
    }
    s->log = std::move(log);

    // 8. The node's own certificate; a failed check is recorded, not a start-up error.
    {
        namespace own = tarnet_identity::ownership;
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        s->ownership_summary =
            own::verify_node_ownership(spec.ownership, s->id, spec.trust_store, TrustPolicy::Off,
                                       now > 0 ? static_cast<std::uint64_t>(now) : 0);
        if (s->ownership_summary.status == own::OwnershipStatus::Verified && spec.ownership) {
            auto key = own::decode_hex_32("owner_sign_public_key",
                                          spec.ownership->claim.owner_sign_public_key);
            if (key) s->owner_sign_key = *key;
        }
    }
    s->gossip = minimal_gossip;
    s->handlers[stream_type::kGossip] = answer_minimal_gossip;
    s->handlers[stream_type::kTunnelMap] = answer_tunnel_map;
    s->handlers[stream_type::kRouteRequest] = answer_route_request;
    s->handlers[stream_type::kSubprotocol] = answer_subprotocol;
    s->handlers[stream_type::kPeerLeaving] = answer_peer_leaving;

    Node node(std::move(s));
    // 11. The owner-control listener, for a node with a verified owner.
    if (auto control = maybe_start_control_listener(node, spec, bind); !control)
        co_return std::unexpected(control.error());
    // 12. The accept loop waits on the gate until start_accepting.
    aio::spawn(accept_loop(node.clone())).detach();

    TunnelChannels channels{std::move(tunnel_rx), std::move(http_rx), std::move(stage_rx)};
    co_return std::pair<Node, TunnelChannels>{std::move(node), std::move(channels)};
}

const EndpointId& Node::id() const {
    return s_->id;
}
Endpoint Node::endpoint() const {
    return s_->endpoint;
}
EndpointAddr Node::addr() const {
    return s_->endpoint.addr();
}
const NodeRole& Node::role() const {
    return s_->role;
}
TrustPolicy Node::trust_policy() const {
    return s_->trust_policy;
}
bool Node::full_model_only() const {
    return s_->full_model_only;
}
const std::optional<std::filesystem::path>& Node::identity_dir() const {
    return s_->identity_dir;
}
const std::optional<std::filesystem::path>& Node::adopted_membership_path() const {
    return s_->adopted_membership_path;
}

void Node::start_accepting() const {
    s_->accepting.store(true);
    // The accept loop is the only waiter; a stored wake-up covers it not waiting yet.
    s_->accepting_notify.notify_one();
}

void Node::set_stream_handler(std::uint8_t type, StreamHandler handler) const {
    std::lock_guard lk(s_->hooks_mutex);
    s_->handlers[type] = std::move(handler);
}

void Node::set_gossip_initiator(GossipInitiator initiator) const {
    std::lock_guard lk(s_->hooks_mutex);
    s_->gossip = std::move(initiator);
}

GossipInitiator gossip_initiator(const Node& node) {
    auto s = node.state();
    std::lock_guard lk(s->hooks_mutex);
    return s->gossip;
}

std::optional<StreamHandler> stream_handler(const Node& node, std::uint8_t type) {
    auto s = node.state();
    std::lock_guard lk(s->hooks_mutex);
    auto it = s->handlers.find(type);
    if (it == s->handlers.end() || !it->second) return std::nullopt;
    return it->second;
}

void Node::log(LogLevel level, const std::string& line) const {
    s_->log(level, line);
}

aio::Task<void> Node::close_endpoint_gracefully(Endpoint ep, std::string label) const {
    if (!ep.valid() || ep.is_closed()) co_return;
    auto done = co_await aio::with_timeout(ep.close(), kShutdownBudget);
    if (!done)
        log(LogLevel::warn,
            fmt::format("QUIC endpoint did not finish closing within the shutdown budget; peers "
                        "may time its connections out instead of seeing them close "
                        "endpoint={} timeout_secs=5",
                        label));
}

aio::Task<void> Node::close_endpoint() const {
    std::vector<Endpoint> rescue;
    {
        std::lock_guard lk(s_->rescue_mutex);
        rescue.swap(s_->direct_rescue);
    }
    if (!rescue.empty()) {
        // All at once, within one budget together.
        std::vector<aio::JoinHandle<void>> closing;
        for (const auto& ep : rescue)
            closing.push_back(aio::spawn(ep.close()));
        auto all = [](std::vector<aio::JoinHandle<void>>& hs) -> aio::Task<void> {
            for (auto& h : hs)
                (void)co_await h;
        };
        auto done = co_await aio::with_timeout(all(closing), kShutdownBudget);
        if (!done)
            log(LogLevel::warn,
                fmt::format("direct-rescue endpoints did not finish closing within the shutdown "
                            "budget; peers may time those connections out instead of seeing "
                            "them close endpoint=direct-rescue count={} timeout_secs=5",
                            rescue.size()));
    }
    co_await close_endpoint_gracefully(s_->endpoint, "vuvi");
}

aio::Task<void> Node::shutdown_control_listener() const {
    std::optional<ControlListenerLifecycle> lifecycle;
    {
        std::lock_guard lk(s_->control_listener_mutex);
        lifecycle.swap(s_->control_listener);
    }
    if (!lifecycle) co_return;
    lifecycle->stop->store(true);
    lifecycle->stop_notify.notify_one();
    if (lifecycle->accept_task) (void)co_await *lifecycle->accept_task;
    co_await close_endpoint_gracefully(lifecycle->endpoint, "owner-control");
}

}  // namespace vuvi::node
