// Handlers of the vuvi streams through which a peer tells this node about its surroundings:
// its tunnel map (0x03) and its request for this node's route table (0x05).
#include <fmt/format.h>

#include "state.hpp"
#include "support/encoding.hpp"
#include "support/protobuf.hpp"
#include "tarnet_identity/keys.hpp"
#include "tarnet_protocol/control.hpp"
#include "vuvi/node/frames.hpp"

namespace vuvi::node {

namespace aio = support::async;
namespace pb = tarnet_protocol::proto;
using tarnet_membership::short_id;

std::expected<void, std::string> ingest_tunnel_map(tarnet_membership::MembershipState& state,
                                                   const EndpointId& peer,
                                                   const pb::TunnelMap& map) {
    if (map.owner_peer_id != support::Bytes(peer.begin(), peer.end()))
        return std::unexpected("TunnelMap owner_peer_id mismatch: frame claims owner "
                               + support::hex_encode(map.owner_peer_id) + ", but connected peer is "
                               + short_id(peer));
    std::map<EndpointId, std::uint16_t> built;
    for (const auto& e : map.entries) {
        if (e.tunnel_port > 65535)
            return std::unexpected(fmt::format(
                "TunnelMap entry has out-of-range tunnel_port: {} (max 65535)", e.tunnel_port));
        EndpointId target{};
        std::copy(e.target_peer_id.begin(), e.target_peer_id.end(), target.begin());
        if (!tarnet_identity::keys::is_valid_ed25519_point(target))
            return std::unexpected(
                std::string("Invalid target_peer_id bytes: not a valid Ed25519 public key"));
        built[target] = static_cast<std::uint16_t>(e.tunnel_port);  // a later entry wins
    }
    state.tunnel_maps[peer] = std::move(built);
    return {};
}

aio::Task<std::expected<void, std::string>> Node::handle_tunnel_map_stream(EndpointId peer,
                                                                           RecvStream recv) const {
    auto frame = co_await read_len_prefixed(recv);
    if (!frame) co_return std::unexpected(frame.error().message);
    auto map = support::protobuf::decode<pb::TunnelMap>(*frame);
    if (!map) co_return std::unexpected("TunnelMap decode error: " + map.error().message());
    // Lengths first, before any state is touched; the relay ids are not read here.
    auto valid = tarnet_protocol::check_endpoint_id(map->owner_peer_id);
    for (const auto& e : map->entries)
        if (valid) valid = tarnet_protocol::check_endpoint_id(e.target_peer_id);
    if (!valid)
        co_return std::unexpected("TunnelMap validation failed: " + valid.error().message());
    {
        auto guard = co_await lock_membership(*s_);
        if (auto ok = ingest_tunnel_map(s_->membership, peer, *map); !ok)
            co_return std::unexpected(ok.error());
    }
    log(LogLevel::info, fmt::format("Received tunnel map from {} ({} entries)", short_id(peer),
                                    map->entries.size()));
    co_return std::expected<void, std::string>{};
}

aio::Task<void> answer_tunnel_map(Node node, IncomingStream stream) {
    const EndpointId peer = stream.peer;
    auto done = co_await node.handle_tunnel_map_stream(peer, std::move(stream.recv));
    if (!done)
        node.log(LogLevel::warn,
                 "Tunnel map stream error from " + short_id(peer) + ": " + done.error());
}

aio::Task<std::map<EndpointId, std::uint16_t>> Node::tunnel_map_of(EndpointId peer) const {
    auto guard = co_await lock_membership(*s_);
    auto it = s_->membership.tunnel_maps.find(peer);
    if (it == s_->membership.tunnel_maps.end()) co_return std::map<EndpointId, std::uint16_t>{};
    co_return it->second;
}

}  // namespace vuvi::node

namespace vuvi::node {

namespace {
constexpr auto kRouteRequestLimit = std::chrono::seconds(30);
}

aio::Task<void> answer_route_request(Node node, IncomingStream stream) {
    const EndpointId peer = stream.peer;
    auto s = node.state();
    auto read = co_await aio::with_timeout(
        read_frame(stream.recv, tarnet_protocol::framing::kMaxControlFrameBytes),
        kRouteRequestLimit);
    if (!read || !*read) {
        const std::string why =
            !read ? fmt::format("frame did not arrive within {} s", kRouteRequestLimit.count())
                  : read->error().message;
        node.log(LogLevel::warn, "Route request: failed to read proto body — rejecting: " + why);
        co_return;
    }
    auto request = support::protobuf::decode<pb::RouteTableRequest>(**read);
    if (!request) {
        node.log(LogLevel::warn,
                 "Route request: invalid protobuf — rejecting: " + request.error().message());
        co_return;
    }
    auto valid = tarnet_protocol::check_generation(request->gen);
    if (valid && !request->requester_id.empty())
        valid = tarnet_protocol::check_endpoint_id(request->requester_id);
    if (!valid) {
        node.log(LogLevel::warn,
                 "Route request: frame validation failed — rejecting: " + valid.error().message());
        co_return;
    }
    {
        auto guard = co_await lock_membership(*s);
        if (s->membership.requirement_rejected.contains(peer)) {
            node.log(LogLevel::warn,
                     "Route request: refusing topology disclosure to requirement-rejected peer "
                         + short_id(peer));
            co_return;
        }
    }
    // Made even when the dispatcher let the stream in without admission.
    if (!co_await node.is_admitted(peer)) {
        node.log(LogLevel::warn, "Route request: refusing topology disclosure to unadmitted peer "
                                     + short_id(peer));
        co_return;
    }
    auto table = co_await node.routing_table();
    auto bytes = support::protobuf::encode(table);
    if (!co_await write_len_prefixed(stream.send, bytes)) co_return;
    (void)stream.send.finish();
}

}  // namespace vuvi::node

namespace vuvi::node {

void Node::set_corvel_stage_subprotocol_handler(SubprotocolHandler handler) const {
    std::lock_guard lk(s_->hooks_mutex);
    s_->corvel_stage = std::move(handler);
}

aio::Task<std::expected<void, std::string>> Node::handle_vuvi_subprotocol_stream(
    EndpointId peer, SendStream send, RecvStream recv) const {
    auto frame = co_await read_len_prefixed(recv);
    if (!frame) co_return std::unexpected(frame.error().message);
    auto open = support::protobuf::decode<pb::VuviSubprotocolOpen>(*frame);
    if (!open)
        co_return std::unexpected("VuviSubprotocolOpen decode error: " + open.error().message());
    if (auto valid = tarnet_protocol::validate_frame(*open); !valid)
        co_return std::unexpected("VuviSubprotocolOpen validation error: "
                                  + valid.error().message());
    if (open->name != "corvel-stage" || open->major != 2)
        co_return std::unexpected(fmt::format("unsupported vuvi subprotocol {}/{} from {}",
                                              open->name, open->major, short_id(peer)));
    SubprotocolHandler stage;
    {
        std::lock_guard lk(s_->hooks_mutex);
        stage = s_->corvel_stage;
    }
    if (!stage) co_return std::unexpected("corvel stage subprotocol is not served on this node");
    co_return co_await stage(clone(), peer, std::move(send), std::move(recv));
}

aio::Task<void> answer_subprotocol(Node node, IncomingStream stream) {
    const EndpointId peer = stream.peer;
    auto done = co_await node.handle_vuvi_subprotocol_stream(peer, std::move(stream.send),
                                                             std::move(stream.recv));
    if (!done)
        node.log(LogLevel::debug,
                 "subprotocol stream error from " + short_id(peer) + ": " + done.error());
}

}  // namespace vuvi::node

namespace vuvi::node {

aio::Task<void> Node::handle_peer_leaving_stream(EndpointId peer, RecvStream recv) const {
    auto frame = co_await read_len_prefixed(recv);
    if (!frame) {
        log(LogLevel::warn,
            "PeerLeaving: failed to read proto body — rejecting: " + frame.error().message);
        co_return;
    }
    auto leaving = support::protobuf::decode<pb::PeerLeaving>(*frame);
    if (!leaving) {
        log(LogLevel::warn,
            "PeerLeaving: invalid protobuf — rejecting: " + leaving.error().message());
        co_return;
    }
    if (auto valid = tarnet_protocol::validate_frame(*leaving); !valid) {
        log(LogLevel::warn,
            "PeerLeaving: frame validation failed — rejecting: " + valid.error().message());
        co_return;
    }
    if (leaving->peer_id != support::Bytes(peer.begin(), peer.end())) {
        log(LogLevel::warn, "PeerLeaving from " + short_id(peer) + ": rejected ("
                                + tarnet_protocol::ControlFrameError::peer_id_mismatch().message()
                                + ")");
        co_return;
    }
    log(LogLevel::info, "👋 Peer " + short_id(peer) + " announced clean shutdown");
    {
        auto guard = co_await lock_membership(*s_);
        const auto now = tarnet_membership::Clock::now();
        s_->membership.dead_peers[peer] = now;
        s_->membership.removed_peers[peer] = now;
        // Dropped, not closed: the leaving node closes it.
        s_->membership.connections.erase(peer);
    }
    co_await remove_peer(peer, "clean_shutdown");
}

aio::Task<void> answer_peer_leaving(Node node, IncomingStream stream) {
    co_await node.handle_peer_leaving_stream(stream.peer, std::move(stream.recv));
}

}  // namespace vuvi::node
