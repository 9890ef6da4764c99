// The gossip exchange, the frames it carries and how their contents become peers.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "service.hpp"
#include "support/protobuf.hpp"
#include "tarnet_membership/conversions.hpp"
#include "tarnet_protocol/control.hpp"
#include "tarnet_protocol/framing.hpp"

namespace vuvi::gossip {

namespace aio = support::async;
namespace pb = support::protobuf;
namespace fr = tarnet_protocol::framing;
using namespace std::chrono_literals;
using tarnet_membership::short_id;
using vuvi::node::LogLevel;

namespace {

constexpr auto kGossipLimit = 30s;
constexpr auto kRebroadcastWindow = 180s;

struct BufferWriter final : fr::ByteWriter {
    support::Bytes out;
    std::expected<void, std::string> write_all(std::span<const std::uint8_t> b) override {
        out.insert(out.end(), b.begin(), b.end());
        return {};
    }
};

// One length-prefixed frame from an asynchronous stream.
aio::Task<Result<support::Bytes>> read_frame(tarnet_transport::RecvStream& recv) {
    std::array<std::uint8_t, 4> len{};
    if (auto r = co_await recv.read_exact(len); !r)
        co_return std::unexpected(r.error().to_string());
    std::size_t n = std::size_t(len[0]) | std::size_t(len[1]) << 8 | std::size_t(len[2]) << 16
                    | std::size_t(len[3]) << 24;
    if (n > fr::kMaxControlFrameBytes)
        co_return std::unexpected(fmt::format("control frame too large: {} bytes", n));
    support::Bytes body(n);
    if (auto r = co_await recv.read_exact(body); !r)
        co_return std::unexpected(fmt::format("control frame ended after fewer than {} bytes", n));
    co_return body;
}

}  // namespace

std::string_view reason_text(PeerRemovalReason r) {
    switch (r) {
        case PeerRemovalReason::StaleDirectAndTransitive:
            return "stale_direct_and_transitive";
        case PeerRemovalReason::HeartbeatUnreachable:
            return "heartbeat_unreachable";
        case PeerRemovalReason::PeerDownProbeFailed:
            return "peer_down_probe_failed";
        case PeerRemovalReason::ClosedConnectionNoAddress:
            return "closed_connection_no_address";
        case PeerRemovalReason::ReconnectFailed:
            return "reconnect_failed";
        case PeerRemovalReason::RecoveredGossipFailed:
            return "recovered_gossip_failed";
        case PeerRemovalReason::CleanShutdown:
            return "clean_shutdown";
        case PeerRemovalReason::TunnelOpenFailed:
            return "tunnel_open_failed";
    }
    return "";
}

// ---- installation -----------------------------------------------------------------------------

GossipNode GossipNode::install(const Node& node, GossipOptions options) {
    auto svc = std::make_shared<GossipService>(options.frame_budget);
    svc->clock = options.clock ? options.clock : std::make_shared<SystemClock>();
    svc->output = std::move(options.output);
    svc->require_signed_gossip = options.require_signed_gossip;
    svc->share_hardware = options.share_hardware;
    svc->limits = options.limits;
    svc->owner_key = std::move(options.owner_key);
    svc->ownership = std::move(options.ownership);
    svc->ownership_path = std::move(options.ownership_path);
    if (options.state_dir) svc->blocks = peer_blocks::PeerBlocks::load(*options.state_dir);
    // The node's hooks hold the gossip state, never the node itself: each call gets the node.
    std::weak_ptr<GossipService> weak = svc;
    node.set_gossip_initiator([svc](Node n, Connection c) -> aio::Task<Result<>> {
        GossipNode g(std::move(n), svc);
        PeerId peer = c.remote_id();
        co_return co_await g.initiate_gossip(std::move(c), peer);
    });
    node.set_stream_handler(vuvi::node::stream_type::kGossip,
                            [svc](Node n, vuvi::node::IncomingStream s) -> aio::Task<void> {
                                GossipNode g(std::move(n), svc);
                                co_await g.answer_gossip(std::move(s));
                            });
    node.set_stream_handler(vuvi::node::stream_type::kPeerDown,
                            [svc](Node n, vuvi::node::IncomingStream s) -> aio::Task<void> {
                                GossipNode g(std::move(n), svc);
                                co_await g.handle_peer_down_stream(std::move(s));
                            });
    node.set_stream_handler(vuvi::node::stream_type::kPeerLeaving,
                            [svc](Node n, vuvi::node::IncomingStream s) -> aio::Task<void> {
                                GossipNode g(std::move(n), svc);
                                co_await g.handle_leaving_stream(std::move(s));
                            });
    node.set_stream_handler(vuvi::node::stream_type::kTunnelMap,
                            [svc](Node n, vuvi::node::IncomingStream s) -> aio::Task<void> {
                                GossipNode g(std::move(n), svc);
                                co_await g.handle_tunnel_map_stream(std::move(s));
                            });
    return GossipNode(node, std::move(svc));
}

const Clock& GossipNode::clock() const {
    return *svc_->clock;
}
const peer_blocks::PeerBlocks& GossipNode::peer_blocks() const {
    return svc_->blocks;
}
const GossipCounters& GossipNode::counters() const {
    return svc_->counters;
}

void GossipNode::set_local_models(LocalModels models) const {
    std::lock_guard lk(svc_->local_mutex);
    svc_->local = std::move(models);
}
LocalModels GossipNode::local_models() const {
    std::lock_guard lk(svc_->local_mutex);
    return svc_->local;
}

void GossipNode::emit(OutputKind kind, const std::string& text) const {
    if (svc_->output) svc_->output(kind, text);
    node_.log(kind == OutputKind::warning ? LogLevel::warn : LogLevel::info, text);
}

bool GossipNode::requires_signed_gossip() const {
    return svc_->require_signed_gossip;
}

// ---- the exchange -----------------------------------------------------------------------------

aio::Task<Result<GossipNode::RoundTrip>> GossipNode::gossip_round_trip(Connection conn,
                                                                       PeerId peer) const {
    const auto start = std::chrono::steady_clock::now();
    auto opened = co_await conn.open_bi();
    if (!opened) co_return std::unexpected(opened.error().to_string());
    auto& [send, recv] = *opened;
    const std::uint8_t type = vuvi::node::stream_type::kGossip;
    if (auto w = co_await send.write_all(std::span(&type, 1)); !w)
        co_return std::unexpected(w.error().to_string());
    auto outbound = co_await collect_outbound_gossip();
    BufferWriter buf;
    auto written = tarnet_protocol::gossip::write_gossip_payload(buf, node_.id(), peer, outbound,
                                                                 {}, svc_->encoder);
    if (!written) co_return std::unexpected(written.error().message);
    if (auto w = co_await send.write_all(buf.out); !w)
        co_return std::unexpected(w.error().to_string());
    svc_->counters.frames_sent++;
    svc_->counters.bytes_sent += buf.out.size();
    if (auto f = send.finish(); !f) co_return std::unexpected(f.error().to_string());
    auto frame = co_await read_frame(recv);
    if (!frame) co_return std::unexpected(frame.error());
    auto rtt = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - start)
                                              .count());
    auto decoded = tarnet_protocol::gossip::decode_gossip_frame_and_plugin_keys(peer, *frame);
    if (!decoded) co_return std::unexpected(decoded.error().message);
    auto list = tarnet_membership::inbound_announcements(decoded->first);
    if (auto ok = co_await validate_direct_announcement(list, peer); !ok)
        co_return std::unexpected(ok.error());
    auto resolved = co_await resolve_inbound_gossip(peer, std::move(decoded->first));
    (void)co_await recv.read_to_end(0);
    svc_->counters.exchanges++;
    co_return RoundTrip{std::move(resolved), std::move(decoded->second), rtt};
}

aio::Task<Result<>> GossipNode::initiate_gossip(Connection conn, PeerId peer) const {
    auto rt = co_await aio::with_timeout(gossip_round_trip(conn, peer), kGossipLimit);
    if (!rt)
        co_return std::unexpected(fmt::format("gossip exchange with {} timed out ({}s)",
                                              short_id(peer), kGossipLimit.count()));
    if (!*rt) co_return std::unexpected(rt->error());
    auto& trip = **rt;
    if (auto applied = co_await apply_gossip_announcements(peer, std::move(trip.announcements),
                                                           trip.rtt_ms, true);
        !applied)
        co_return applied;
    co_await store_plugin_keys_if_admitted(peer, std::move(trip.plugin_keys));
    bool registered = false;
    {
        auto guard = co_await lock_state(node_);
        registered = node_.state()->membership.connections.contains(peer);
    }
    if (!registered) co_await refresh_gossip_path_rtt_for_connection(conn, peer, trip.rtt_ms);
    co_return Result<>{};
}

aio::Task<Result<>> GossipNode::initiate_gossip_inner(Connection conn, PeerId peer,
                                                      bool connect_discovered) const {
    auto rt = co_await gossip_round_trip(conn, peer);
    if (!rt) co_return std::unexpected(rt.error());
    if (auto applied = co_await apply_gossip_announcements(peer, std::move(rt->announcements),
                                                           rt->rtt_ms, connect_discovered);
        !applied)
        co_return applied;
    co_await store_plugin_keys_if_admitted(peer, std::move(rt->plugin_keys));
    bool registered = false;
    {
        auto guard = co_await lock_state(node_);
        registered = node_.state()->membership.connections.contains(peer);
    }
    if (!registered) co_await refresh_gossip_path_rtt_for_connection(conn, peer, rt->rtt_ms);
    co_return Result<>{};
}

aio::Task<void> GossipNode::answer_gossip(vuvi::node::IncomingStream stream) const {
    const PeerId peer = stream.peer;
    auto frame = co_await aio::with_timeout(read_frame(stream.recv), kGossipLimit);
    if (!frame || !*frame) {
        node_.log(LogLevel::debug, "gossip from " + short_id(peer) + " unreadable or late");
        co_return;
    }
    auto decoded = tarnet_protocol::gossip::decode_gossip_frame_and_plugin_keys(peer, **frame);
    if (!decoded) {
        node_.log(LogLevel::warn, decoded.error().message);
        co_return;
    }
    auto list = tarnet_membership::inbound_announcements(decoded->first);
    if (auto ok = co_await validate_direct_announcement(list, peer); !ok) {
        node_.log(LogLevel::warn, ok.error());
        (void)stream.send.reset(0);
        co_return;
    }
    auto resolved = co_await resolve_inbound_gossip(peer, std::move(decoded->first));
    const Announced discovered = resolved;
    if (auto applied =
            co_await apply_gossip_announcements(peer, std::move(resolved), std::nullopt, false);
        !applied) {
        node_.log(LogLevel::warn, applied.error());
        (void)stream.send.reset(0);
        co_return;
    }
    co_await store_plugin_keys_if_admitted(peer, std::move(decoded->second));
    auto outbound = co_await collect_outbound_gossip();
    BufferWriter buf;
    auto written = tarnet_protocol::gossip::write_gossip_payload(buf, node_.id(), peer, outbound,
                                                                 {}, svc_->encoder);
    if (!written) {
        node_.log(LogLevel::warn, written.error().message);
        (void)stream.send.reset(0);
        co_return;
    }
    if (auto w = co_await stream.send.write_all(buf.out); !w) co_return;
    svc_->counters.frames_sent++;
    svc_->counters.bytes_sent += buf.out.size();
    (void)stream.send.finish();
    (void)co_await stream.recv.read_to_end(0);
    // Peers this node had not heard of before the frame are worth a connection of their own.
    co_await connect_discovered_peers(discovered, false, true);
}

aio::Task<void> GossipNode::store_plugin_keys_if_admitted(
    PeerId peer, tarnet_protocol::gossip::Announced keys) const {
    auto guard = co_await lock_state(node_);
    auto& m = node_.state()->membership;
    auto it = m.peers.find(peer);
    if (it == m.peers.end() || !it->second.admitted()) co_return;
    std::lock_guard lk(svc_->plugin_keys_mutex);
    svc_->plugin_keys[peer] = std::move(keys);
}

// ---- outbound ---------------------------------------------------------------------------------

PeerAnnouncement GossipNode::build_local_announcement() const {
    LocalModels m = local_models();
    PeerAnnouncement a;
    a.addr = node_.addr();
    a.role = node_.role();
    a.version = kVersion;
    a.vram_bytes = m.vram_bytes;
    if (svc_->share_hardware) a.hardware = m.hardware;
    a.serving_models = m.serving;
    a.hosted_models = m.hosted ? *m.hosted : m.serving;
    a.catalog_models = m.catalog;
    a.available_models = m.available;
    a.requested_models = m.requested;
    a.explicit_model_interests = m.explicit_interests;
    a.vuvi_id = m.vuvi_id;
    a.inference_admission_state = m.inference_admission_state;
    a.owner_attestation = ownership();
    const bool full = node_.full_model_only();
    a.capabilities.artifact_transfer = false;
    a.capabilities.stage_generation = !full;
    a.capabilities.status_list = !full;
    a.capabilities.local_gguf_content_id = !full;
    a.capabilities.decode_batch_policy = true;
    a.capabilities.plugin_vuvi = true;
    a.capabilities.persistent_lane_marker = true;
    return a;
}

aio::Task<tarnet_protocol::gossip::OutboundGossip> GossipNode::collect_outbound_gossip() const {
    tarnet_protocol::gossip::OutboundGossip out;
    const Instant cutoff = svc_->clock->now() - kRebroadcastWindow;
    std::vector<PeerAnnouncement> anns;
    std::size_t left_out = 0;
    {
        auto guard = co_await lock_state(node_);
        std::tie(anns, left_out) =
            node_.state()->membership.collect_rebroadcast_announcements(cutoff);
    }
    if (left_out)
        node_.log(LogLevel::debug,
                  fmt::format("gossip: omitting {} peer(s) below v0.60.0 from outbound rebroadcast",
                              left_out));
    PeerAnnouncement own = build_local_announcement();
    const std::uint64_t now = svc_->clock->unix_ms();
    proto::PeerAnnouncement own_wire = tarnet_membership::local_ann_to_proto_ann(own);
    proto::NodeRecord own_record = tarnet_membership::node_record_from_wire_ann(own_wire, own.addr);
    support::Bytes own_body = pb::encode(own_record);
    const auto& seed = node_.state()->secret_key;
    {
        auto guard = co_await lock_state(node_);
        auto& m = node_.state()->membership;
        const auto& held = m.node_records.refresh_local(std::span<const std::uint8_t, 32>(seed),
                                                        own_record, own_body, now);
        out.signed_records.push_back(
            {held.record.bytes(),
             support::Bytes(held.record.signature().begin(), held.record.signature().end()),
             std::nullopt});
        for (const auto& a : anns) {
            if (const auto* f = m.node_records.fresh(a.addr.id, now))
                out.signed_records.push_back(
                    {f->record.bytes(),
                     support::Bytes(f->record.signature().begin(), f->record.signature().end()),
                     tarnet_membership::hop_observation_from_ann(a)});
            if (const auto* f = m.cache_affinity.fresh(a.addr.id, now))
                out.signed_cache_affinity.push_back(
                    {f->record.bytes(),
                     support::Bytes(f->record.signature().begin(), f->record.signature().end())});
        }
    }
    if (!requires_signed_gossip())
        for (const auto& a : anns)
            out.announcements.push_back(tarnet_membership::local_ann_to_proto_ann(a));
    out.announcements.push_back(std::move(own_wire));
    co_return out;
}

// ---- inbound ----------------------------------------------------------------------------------

aio::Task<std::pair<PreparedRecords, bool>> GossipNode::prepare_gossip_records(
    PeerId sender, std::vector<proto::SignedNodeRecord> nodes,
    std::vector<proto::SignedCacheAffinity> affinity) const {
    std::uint64_t records = nodes.size() + affinity.size();
    if (records == 0) co_return std::pair{PreparedRecords{}, true};
    std::uint64_t bytes = 0;
    for (const auto& r : nodes)
        bytes += r.signed_.size();
    for (const auto& r : affinity)
        bytes += r.signed_.size();
    auto exhausted = [&] {
        node_.log(LogLevel::debug,
                  fmt::format("gossip signature work budget exhausted peer={} records={} bytes={}",
                              short_id(sender), records, bytes));
        return std::pair{PreparedRecords{}, false};
    };
    auto& gate = svc_->gate;
    if (records > VerificationGate::kMaxRecords || bytes > VerificationGate::kMaxBytes)
        co_return exhausted();
    auto permit = co_await aio::with_timeout(
        [](const aio::Semaphore& s) -> aio::Task<aio::Result<aio::Permit>> {
            co_return co_await s.acquire();
        }(gate.permits),
        VerificationGate::kPermitWait);
    if (!permit) co_return exhausted();
    if (!gate.charge(sender, records, bytes, svc_->clock->now())) co_return exhausted();
    const std::uint64_t now = svc_->clock->unix_ms();
    auto svc = svc_;
    auto job =
        aio::spawn_blocking([svc, sender, nodes = std::move(nodes), affinity = std::move(affinity),
                             now, held = std::make_shared<aio::Permit>(std::move(*permit))] {
            auto out = verify_records(svc->gate.cache, sender, nodes, affinity, now);
            held->release();
            return out;
        });
    auto r = co_await job;
    if (!r) {
        node_.log(LogLevel::warn, "gossip signature verification task failed");
        co_return std::pair{PreparedRecords{}, false};
    }
    co_return std::pair{std::move(*r), true};
}

std::optional<std::pair<EndpointAddr, PeerAnnouncement>> announcement_from_record(
    const PeerId& origin, const proto::NodeRecord& r,
    const std::optional<proto::HopObservation>& hop) {
    proto::PeerAnnouncement a;
    a.endpoint_id.assign(origin.begin(), origin.end());
    a.role = r.role;
    a.http_port = r.http_port;
    a.vram_bytes = r.vram_bytes;
    a.hardware = r.hardware;
    a.first_joined_vuvi_ts = r.first_joined_vuvi_ts;
    a.serving_models = r.serving_models;
    a.requested_models = r.requested_models;
    a.catalog_models = r.catalog_models;
    a.hosted_models = r.hosted_models;
    a.hosted_models_known = true;
    a.explicit_model_interests = r.explicit_model_interests;
    a.subprotocols = r.subprotocols;
    a.experts_summary = r.experts_summary;
    a.owner_attestation = r.owner_attestation;
    a.genesis_policy = r.genesis_policy;
    a.release_attestation = r.release_attestation;
    a.served_model_descriptors = r.served_models;
    a.served_model_runtime = r.served_runtime;
    a.advertised_model_throughput = r.throughput;
    if (r.admission_state != 0) a.inference_admission_state = r.admission_state;
    if (!r.version.empty()) a.version = r.version;
    if (!r.model_source.empty()) a.model_source = r.model_source;
    if (!r.vuvi_id.empty()) a.vuvi_id = r.vuvi_id;
    if (!r.vuvi_policy_hash.empty()) a.vuvi_policy_hash = r.vuvi_policy_hash;
    if (!r.serving_models.empty()) a.primary_serving = r.serving_models.front();
    for (const auto& d : r.served_models)
        if (d.identity) a.served_model_identities.push_back(*d.identity);
    if (hop) {
        a.latency_ms = hop->latency_ms;
        a.latency_source = hop->latency_source;
        a.latency_age_ms = hop->latency_age_ms;
        a.latency_observer_id = hop->latency_observer_id;
    }
    auto local = tarnet_membership::proto_ann_to_local(a);
    if (!local) return std::nullopt;
    EndpointAddr addr{origin, {}};
    for (const auto& t : r.addrs)
        if (auto ta = tarnet_membership::transport_addr_from_wire(t)) addr.insert(*ta);
    local->first = addr;
    local->second.addr = addr;
    return local;
}

aio::Task<Announced> GossipNode::resolve_inbound_gossip(
    PeerId sender, tarnet_protocol::gossip::InboundGossip inbound) const {
    const bool signed_only = requires_signed_gossip();
    const std::size_t n_records = inbound.signed_records.size();
    auto [prepared, verified] = co_await prepare_gossip_records(
        sender, std::move(inbound.signed_records), std::move(inbound.signed_cache_affinity));
    std::map<PeerId, std::pair<EndpointAddr, PeerAnnouncement>> relayed;
    const PeerId own = node_.id();
    {
        auto guard = co_await lock_state(node_);
        auto& m = node_.state()->membership;
        const std::uint64_t now = svc_->clock->unix_ms();
        for (auto& p : prepared.nodes) {
            const PeerId origin = p.record.origin();
            auto admitted =
                m.node_records.admit_verified(own, sender, std::move(p.record), p.body, now);
            if (!admitted) {
                auto kind = admitted.error().first.kind;
                using K = tarnet_membership::RecordSkip::Kind;
                if (kind == K::Expired || kind == K::Invalid)
                    node_.log(
                        LogLevel::debug,
                        fmt::format("gossip: ignoring stale or unusable signed record peer={} "
                                    "relay={} kind=node record reason={}",
                                    short_id(origin), short_id(sender),
                                    admitted.error().first.debug_string()));
                continue;
            }
            if (origin == sender) continue;
            auto ann = announcement_from_record(origin, p.body, p.hop);
            if (!ann) {
                node_.log(LogLevel::debug,
                          fmt::format(
                              "gossip: signed node record could not be converted peer={} relay={}",
                              short_id(origin), short_id(sender)));
                continue;
            }
            relayed.insert_or_assign(origin, std::move(*ann));
        }
        for (auto& p : prepared.affinity) {
            (void)m.cache_affinity.admit_verified(own, sender, std::move(p.record), p.body, now);
        }
        if (!signed_only && verified) {
            if (!prepared.sender_node_record) m.node_records.remove(sender);
            if (!prepared.sender_affinity_record) m.cache_affinity.remove(sender);
        }
    }
    auto list = tarnet_membership::inbound_announcements(inbound);
    const std::size_t unsigned_received = list.size();
    Announced merged;
    for (auto& [addr, ann] : list) {
        if (signed_only && addr.id != sender) continue;
        if (relayed.contains(addr.id) && addr.id != sender) continue;
        merged.emplace_back(std::move(addr), std::move(ann));
    }
    const std::size_t unsigned_applied = merged.size();
    for (auto& [_, pair] : relayed)
        merged.push_back(std::move(pair));
    node_.log(
        LogLevel::debug,
        fmt::format(
            "gossip: resolved signed records sender={} records={} relayed_records_applied={} "
            "unsigned_received={} unsigned_applied={}",
            short_id(sender), n_records, relayed.size(), unsigned_received, unsigned_applied));
    co_return merged;
}

// ---- admission and application ----------------------------------------------------------------

Result<PeerAnnouncement> direct_announcement(const Announced& list, const PeerId& sender) {
    const PeerAnnouncement* found = nullptr;
    for (const auto& [addr, ann] : list) {
        if (addr.id != sender) continue;
        if (found)
            return std::unexpected(fmt::format(
                "gossip payload from {} contains multiple direct announcements", short_id(sender)));
        found = &ann;
    }
    if (!found)
        return std::unexpected(fmt::format("gossip payload from {} omitted its direct announcement",
                                           short_id(sender)));
    return *found;
}

namespace {
Result<> check_vuvi_peer(const std::optional<std::string>& own, const PeerId& peer,
                         const std::optional<std::string>& theirs) {
    if (own && theirs && *own != *theirs)
        return std::unexpected(
            fmt::format("peer {} announces vuvi {}, not this membership's vuvi {}", short_id(peer),
                        *theirs, *own));
    return {};
}

std::string_view status_name(tarnet_identity::ownership::OwnershipStatus s) {
    using S = tarnet_identity::ownership::OwnershipStatus;
    switch (s) {
        case S::Verified:
            return "Verified";
        case S::Unsigned:
            return "Unsigned";
        case S::Expired:
            return "Expired";
        case S::InvalidSignature:
            return "InvalidSignature";
        case S::MismatchedNodeId:
            return "MismatchedNodeId";
        case S::RevokedOwner:
            return "RevokedOwner";
        case S::RevokedCert:
            return "RevokedCert";
        case S::RevokedNodeId:
            return "RevokedNodeId";
        case S::UnsupportedProtocol:
            return "UnsupportedProtocol";
        case S::UntrustedOwner:
            return "UntrustedOwner";
    }
    return "";
}
}  // namespace

aio::Task<Result<>> GossipNode::validate_direct_announcement(const Announced& list,
                                                             PeerId sender) const {
    auto a = direct_announcement(list, sender);
    if (!a) co_return std::unexpected(a.error());
    if (auto v = check_vuvi_peer(local_models().vuvi_id, sender, a->vuvi_id); !v)
        co_return std::unexpected(v.error());
    // Owner policy.
    using TP = tarnet_identity::ownership::TrustPolicy;
    const TP policy = node_.trust_policy();
    if (policy == TP::Off || policy == TP::PreferOwned) co_return Result<>{};
    auto summary = tarnet_identity::ownership::verify_node_ownership(
        a->owner_attestation, sender, tarnet_identity::ownership::TrustStore{}, policy,
        svc_->clock->unix_ms());
    if (summary.status == tarnet_identity::ownership::OwnershipStatus::Verified)
        co_return Result<>{};
    {
        auto guard = co_await lock_state(node_);
        auto& m = node_.state()->membership;
        auto it = m.ownership_status.find(sender);
        if (it == m.ownership_status.end() || it->second != summary.status) {
            node_.log(LogLevel::warn, fmt::format("Rejecting peer {} due to owner policy: {}",
                                                  short_id(sender), status_name(summary.status)));
            m.ownership_status[sender] = summary.status;
        }
        {
            std::lock_guard lk(svc_->plugin_keys_mutex);
            svc_->plugin_keys.erase(sender);
        }
        m.remove_disallowed_peer(sender);
    }
    co_return std::unexpected(fmt::format("peer {} rejected by owner policy: {}", short_id(sender),
                                          status_name(summary.status)));
}

aio::Task<Result<>> GossipNode::apply_gossip_announcements(PeerId sender, Announced list,
                                                           std::optional<std::uint32_t> rtt_ms,
                                                           bool connect_discovered) const {
    for (const auto& [addr, ann] : list)
        if (auto r = co_await apply_announced_peer(addr, ann, sender, rtt_ms); !r) co_return r;
    co_await refresh_gossip_path_rtt(sender, rtt_ms);
    if (connect_discovered) {
        if (node_.full_model_only())
            spawn_discovered_peer_connects(std::move(list), true, false);
        else
            co_await connect_discovered_peers(std::move(list), true, false);
    }
    co_return Result<>{};
}

aio::Task<Result<>> GossipNode::apply_announced_peer(const EndpointAddr& addr,
                                                     const PeerAnnouncement& ann, PeerId sender,
                                                     std::optional<std::uint32_t> rtt) const {
    const PeerId p = addr.id;
    if (p == node_.id()) co_return Result<>{};
    if (auto v = check_vuvi_peer(local_models().vuvi_id, p, ann.vuvi_id); !v) {
        if (p == sender) co_return std::unexpected(v.error());
        node_.log(LogLevel::debug, "ignoring transitive peer: " + v.error());
        co_return Result<>{};
    }
    if (p != sender) co_return co_await update_transitive_peer(addr, ann, sender);
    if (!co_await add_direct_peer(addr, ann)) co_return Result<>{};
    if (rtt) {
        auto guard = co_await lock_state(node_);
        if (auto it = node_.state()->membership.peers.find(p);
            it != node_.state()->membership.peers.end())
            it->second.rtt_ms = *rtt;
    }
    co_return Result<>{};
}

aio::Task<bool> GossipNode::add_direct_peer(const EndpointAddr& addr,
                                            const PeerAnnouncement& ann) const {
    const PeerId p = addr.id;
    if (!tarnet_membership::version_allowed_for_rebroadcast(ann.version)) {
        node_.log(LogLevel::debug,
                  fmt::format("Refusing direct peer {} below version floor (advertised {})",
                              short_id(p), ann.version.value_or("None")));
        auto guard = co_await lock_state(node_);
        {
            std::lock_guard lk(svc_->plugin_keys_mutex);
            svc_->plugin_keys.erase(p);
        }
        node_.state()->membership.remove_disallowed_peer(p);
        co_return false;
    }
    tarnet_identity::ownership::OwnershipSummary owner =
        tarnet_identity::ownership::verify_node_ownership(
            ann.owner_attestation, p, tarnet_identity::ownership::TrustStore{},
            node_.trust_policy(), svc_->clock->unix_ms());
    const Instant now = svc_->clock->now();
    bool back = false;
    std::optional<std::size_t> added_total;
    {
        auto guard = co_await lock_state(node_);
        auto& m = node_.state()->membership;
        m.ownership_status.erase(p);
        m.requirement_rejected.erase(p);
        back = m.dead_peers.erase(p) > 0;
        m.recent_deaths.erase(p);
        m.removed_peers.erase(p);
        if (!m.upsert_existing_direct_peer(addr, ann, owner, now)) {
            added_total = m.peers.size() + 1;
            m.insert_new_direct_peer(addr, ann, owner, now);
        }
    }
    if (back)
        emit(OutputKind::info,
             fmt::format("🔄 Peer {} back from the dead (successful gossip)", short_id(p)));
    if (added_total)
        node_.log(
            LogLevel::info,
            fmt::format("Peer added: {} role={} vram={:.1}GB assigned={} catalog=[{}] (total: {})",
                        short_id(p), ann.role.debug_string(), double(ann.vram_bytes) / 1e9,
                        ann.serving_models.empty() ? std::string("None")
                                                   : "Some(\"" + ann.serving_models.front() + "\")",
                        fmt::join(ann.available_models, ", "), *added_total));
    co_return true;
}

aio::Task<Result<>> GossipNode::update_transitive_peer(const EndpointAddr& addr,
                                                       const PeerAnnouncement& ann,
                                                       PeerId sender) const {
    const PeerId p = addr.id;
    const Instant now = svc_->clock->now();
    bool fresh = false;
    {
        auto guard = co_await lock_state(node_);
        fresh = node_.state()->membership.has_fresh_direct_admission(p, now);
    }
    if (!tarnet_membership::version_allowed_for_rebroadcast(ann.version)) {
        if (!fresh) co_await reject_transitive_peer(p);
        co_return Result<>{};
    }
    const bool hosted_empty = !ann.hosted_models || ann.hosted_models->empty();
    if (ann.role.kind == tarnet_membership::NodeRole::Kind::Client
        && ann.latency_source != tarnet_membership::LatencySource::Direct && !ann.hostname
        && ann.requested_models.empty() && ann.serving_models.empty() && hosted_empty) {
        if (!fresh) co_await reject_transitive_peer(p);
        co_return Result<>{};
    }
    using TP = tarnet_identity::ownership::TrustPolicy;
    auto owner = tarnet_identity::ownership::verify_node_ownership(
        ann.owner_attestation, p, tarnet_identity::ownership::TrustStore{}, node_.trust_policy(),
        svc_->clock->unix_ms());
    if ((node_.trust_policy() == TP::RequireOwned || node_.trust_policy() == TP::Allowlist)
        && owner.status != tarnet_identity::ownership::OwnershipStatus::Verified) {
        if (!fresh) co_await reject_transitive_peer(p);
        co_return Result<>{};
    }
    auto guard = co_await lock_state(node_);
    node_.state()->membership.apply_accepted_transitive_peer(node_.id(), addr, sender, ann, owner,
                                                             now);
    co_return Result<>{};
}

aio::Task<bool> GossipNode::reject_transitive_peer(PeerId peer) const {
    auto guard = co_await lock_state(node_);
    auto& m = node_.state()->membership;
    if (m.has_fresh_direct_admission(peer, svc_->clock->now())) co_return false;
    {
        std::lock_guard lk(svc_->plugin_keys_mutex);
        svc_->plugin_keys.erase(peer);
    }
    m.remove_disallowed_peer(peer);
    co_return true;
}

bool discovered_peer_is_filtered(const PeerAnnouncement& ann) {
    if (!tarnet_membership::version_allowed_for_rebroadcast(ann.version)) return true;
    // A client that serves, asks for and hosts nothing and was never measured directly is a
    // passing visitor, not a peer worth a connection.
    const bool hosted_empty = !ann.hosted_models || ann.hosted_models->empty();
    return ann.role.kind == tarnet_membership::NodeRole::Kind::Client
           && ann.latency_source != tarnet_membership::LatencySource::Direct && !ann.hostname
           && ann.serving_models.empty() && ann.requested_models.empty() && hosted_empty;
}

aio::Task<void> GossipNode::connect_discovered_peers(Announced list, bool connected_only,
                                                     bool warn) const {
    const bool own_client = node_.role().kind == tarnet_membership::NodeRole::Kind::Client;
    for (const auto& [addr, ann] : list) {
        if (addr.id == node_.id()) continue;
        if (own_client && ann.role.kind == tarnet_membership::NodeRole::Kind::Client) continue;
        bool skip = false;
        {
            auto guard = co_await lock_state(node_);
            auto& m = node_.state()->membership;
            skip =
                m.pending_connection_is_active(addr.id)
                || (connected_only ? m.connections.contains(addr.id) : m.peers.contains(addr.id));
        }
        if (skip) continue;
        if (discovered_peer_is_filtered(ann)) {
            node_.log(LogLevel::debug,
                      fmt::format("Skipping discovered peer {} (filtered: version={} role={})",
                                  short_id(addr.id), ann.version.value_or("None"),
                                  ann.role.debug_string()));
            continue;
        }
        if (auto r = co_await node_.connect_to_peer(addr); !r) {
            if (warn)
                node_.log(LogLevel::warn, "Failed to discover peer: " + r.error());
            else
                node_.log(LogLevel::debug,
                          fmt::format("Could not connect to discovered peer {}: {}",
                                      short_id(addr.id), r.error()));
        }
    }
}

void GossipNode::spawn_discovered_peer_connects(Announced list, bool connected_only,
                                                bool warn) const {
    aio::spawn([](GossipNode g, Announced list, bool connected_only, bool warn) -> aio::Task<void> {
        co_await g.connect_discovered_peers(std::move(list), connected_only, warn);
    }(*this, std::move(list), connected_only, warn))
        .detach();
}

}  // namespace vuvi::gossip
