// Conversions between the announcements the node holds and their wire messages.
//
// Records that have a JSON form of their own (ownership certificate, signed genesis policy,
// release attestation, direct admission proof) travel as that compact JSON in bytes fields.
// Served-model descriptors travel with their identity, requirements and the flag whether
// capabilities are known; their capabilities, topology and metadata have no JSON writer yet
// and are sent empty.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "tarnet_membership/peer.hpp"
#include "tarnet_protocol/gossip.hpp"
#include "tarnet_protocol/messages.hpp"

namespace tarnet_membership {

namespace proto = tarnet_protocol::proto;

std::optional<TransportAddr> transport_addr_from_wire(const proto::TransportAddr& wire);
// Custom addresses have no wire form.
std::optional<proto::TransportAddr> transport_addr_to_wire(const TransportAddr& addr);

// The wire announcement: available models and their metadata emptied, the first serving model
// as primary, the capability flags as "corvel-stage" (version 2) and "plugin-vuvi" (version 1)
// subprotocol entries.
proto::PeerAnnouncement local_ann_to_proto_ann(const PeerAnnouncement& ann);
// Nothing when the endpoint id is not 32 bytes.
std::optional<std::pair<EndpointAddr, PeerAnnouncement>> proto_ann_to_local(
    const proto::PeerAnnouncement& wire);

// The announcements of a decoded gossip frame as (endpoint address, announcement) pairs, in
// frame order; those that cannot be converted are left out.
std::vector<std::pair<EndpointAddr, PeerAnnouncement>> inbound_announcements(
    const tarnet_protocol::gossip::InboundGossip& inbound);

proto::NodeRecord node_record_from_wire_ann(const proto::PeerAnnouncement& wire,
                                            const EndpointAddr& addr);
proto::HopObservation hop_observation_from_ann(const PeerAnnouncement& ann);

// The advertisement when its salt is 32 bytes, its time to live 1 to 120000 ms, it has at most
// 128 entries, it was not generated more than 30 s ahead of `now` and has not outlived its
// time to live.
std::optional<proto::CacheAffinityAdvertisement> proto_cache_affinity_to_local(
    const proto::CacheAffinityAdvertisement& wire, std::uint64_t now_unix_ms);

}  // namespace tarnet_membership
