// Stage connections, stage vuvi streams and the tunnel maps peers send.
#include <fmt/format.h>

#include "service.hpp"
#include "support/encoding.hpp"
#include "support/protobuf.hpp"
#include "tarnet_identity/keys.hpp"
#include "tarnet_protocol/control.hpp"
#include "tarnet_protocol/framing.hpp"

namespace vuvi::gossip {

namespace aio = support::async;
namespace pb = support::protobuf;
using namespace std::chrono_literals;
using tarnet_membership::short_id;
using vuvi::node::LogLevel;

namespace {
constexpr auto kStageDialLimit = 10s;
}

aio::Task<Result<Connection>> GossipNode::stage_connection_to_peer(PeerId peer) const {
    std::optional<EndpointAddr> addr;
    {
        auto guard = co_await lock_state(node_);
        auto& peers = node_.state()->membership.peers;
        if (auto it = peers.find(peer); it != peers.end()) addr = it->second.addr;
    }
    if (!addr)
        co_return std::unexpected(fmt::format("No address for stage peer {}", short_id(peer)));
    auto dialled = co_await aio::with_timeout(
        node_.endpoint().connect(*addr, vuvi::node::kStageAlpn), kStageDialLimit);
    if (!dialled)
        co_return std::unexpected(
            fmt::format("Timeout connecting to stage peer {}", short_id(peer)));
    if (!*dialled)
        co_return std::unexpected(fmt::format("Failed to connect to stage peer {}: {}",
                                              short_id(peer), dialled->error().to_string()));
    co_return std::move(**dialled);
}

aio::Task<Result<tarnet_transport::BiStream>> GossipNode::open_corvel_stage_vuvi_stream(
    PeerId peer, std::uint8_t kind) const {
    auto conn = co_await node_.connection_to_peer(peer);
    if (!conn) co_return std::unexpected(conn.error());
    auto bi = co_await conn->open_bi();
    if (!bi) co_return std::unexpected(bi.error().to_string());
    proto::VuviSubprotocolOpen open;
    open.gen = tarnet_protocol::kProtocolGeneration;
    open.name = "corvel-stage";
    open.major = 2;
    if (auto ok = tarnet_protocol::validate_frame(open); !ok)
        co_return std::unexpected("invalid vuvi subprotocol open: " + ok.error().message());
    auto framed = tarnet_protocol::framing::encode_len_prefixed(pb::encode(open));
    if (!framed) co_return std::unexpected(framed.error().message);
    support::Bytes preamble{vuvi::node::stream_type::kSubprotocol};
    preamble.insert(preamble.end(), framed->begin(), framed->end());
    preamble.push_back(kind);
    if (auto w = co_await bi->send.write_all(preamble); !w)
        co_return std::unexpected(w.error().to_string());
    co_return std::move(*bi);
}

Result<> ingest_tunnel_map(const PeerId& sender, const proto::TunnelMap& map,
                           std::map<PeerId, std::map<PeerId, std::uint16_t>>& store) {
    if (map.owner_peer_id.size() != 32
        || !std::equal(map.owner_peer_id.begin(), map.owner_peer_id.end(), sender.begin()))
        return std::unexpected(fmt::format(
            "TunnelMap owner_peer_id mismatch: frame claims owner {}, but connected peer is {}",
            support::hex_encode(map.owner_peer_id), short_id(sender)));
    std::map<PeerId, std::uint16_t> ports;
    for (const auto& e : map.entries) {
        if (e.target_peer_id.size() != 32)
            return std::unexpected(
                fmt::format("TunnelMap entry has invalid target_peer_id length: {} (expected 32)",
                            e.target_peer_id.size()));
        if (e.tunnel_port > 65535)
            return std::unexpected(fmt::format(
                "TunnelMap entry has out-of-range tunnel_port: {} (max {})", e.tunnel_port, 65535));
        PeerId target{};
        std::copy(e.target_peer_id.begin(), e.target_peer_id.end(), target.begin());
        if (!tarnet_identity::keys::is_valid_ed25519_point(target))
            return std::unexpected(
                std::string("Invalid target_peer_id bytes: not an Ed25519 public key"));
        ports[target] = static_cast<std::uint16_t>(e.tunnel_port);
    }
    store[sender] = std::move(ports);
    return {};
}

aio::Task<void> GossipNode::handle_tunnel_map_stream(vuvi::node::IncomingStream stream) const {
    const PeerId sender = stream.peer;
    auto fail = [&](const std::string& e) {
        node_.log(LogLevel::warn,
                  fmt::format("Tunnel map stream error from {}: {}", short_id(sender), e));
    };
    auto all =
        co_await stream.recv.read_to_end(tarnet_protocol::framing::kMaxControlFrameBytes + 4);
    if (!all) co_return fail(all.error().to_string());
    tarnet_protocol::framing::FrameReader reader;
    std::span<const std::uint8_t> rest(*all);
    while (!reader.done() && !rest.empty()) {
        auto took = reader.feed(rest);
        if (!took) co_return fail(took.error().message);
        rest = rest.subspan(*took);
    }
    if (!reader.done()) co_return fail(reader.ended().message);
    auto map = pb::decode<proto::TunnelMap>(reader.take());
    if (!map) co_return fail("TunnelMap decode error: " + map.error().message());
    if (auto ok = tarnet_protocol::validate_frame(*map); !ok)
        co_return fail("TunnelMap validation failed: " + ok.error().message());
    Result<> ingested;
    {
        auto guard = co_await lock_state(node_);
        ingested = ingest_tunnel_map(sender, *map, node_.state()->membership.tunnel_maps);
    }
    if (!ingested) co_return fail(ingested.error());
    node_.log(LogLevel::info, fmt::format("Received tunnel map from {} ({} entries)",
                                          short_id(sender), map->entries.size()));
}

aio::Task<std::map<PeerId, std::uint16_t>> GossipNode::tunnel_map(PeerId peer) const {
    auto guard = co_await lock_state(node_);
    auto& maps = node_.state()->membership.tunnel_maps;
    auto it = maps.find(peer);
    co_return it == maps.end() ? std::map<PeerId, std::uint16_t>{} : it->second;
}

}  // namespace vuvi::gossip
