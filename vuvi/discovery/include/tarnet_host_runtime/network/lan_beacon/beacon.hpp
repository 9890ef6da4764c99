// The LAN beacon: nodes of one local network find and dial each other without a rendezvous
// server. Every 5 s a node sends one small JSON datagram with its endpoint address to the IPv4
// multicast group and, by unicast, to the private LAN addresses of the peers and join targets it
// knows; it listens on the beacon port and dials any node it hears that is not itself, is in the
// same vuvi (or none) and is not connected yet.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/async/task.hpp"
#include "tarnet_membership/peer.hpp"

namespace tarnet_host_runtime::network::lan_beacon {

using tarnet_membership::EndpointAddr;
using tarnet_membership::PeerId;
using tarnet_membership::SocketAddr;

inline constexpr std::uint16_t kBeaconPort = 47654;
inline constexpr std::string_view kMulticastGroup = "224.0.0.251";
inline constexpr std::chrono::seconds kEmitPeriod{5};
inline constexpr std::size_t kReceiveBuffer = 4096;

struct BeaconMessage {
    std::uint8_t v = 1;
    std::string id;  // the sender's public key, 64 lower-case hex digits
    std::optional<std::string> vuvi_id;
    std::string addr;  // endpoint-address token

    // Compact JSON, keys in the order v, id, vuvi_id (null when none), addr.
    [[nodiscard]] std::string to_json() const;
};

// An object with "v", "id", "addr" (and optional "vuvi_id"), or an array of the four values in
// that order; a repeated key, a missing required key or bytes other than white space after the
// value make the datagram invalid.
std::optional<BeaconMessage> parse_beacon(std::string_view bytes);

std::optional<std::string> encode_endpoint_addr(const EndpointAddr& addr);
std::optional<EndpointAddr> decode_endpoint_addr(std::string_view token);

enum class BeaconLogLevel { trace, debug, info, warn };

// What the beacon reads of and does with the running node.
class BeaconNode {
  public:
    virtual ~BeaconNode() = default;
    virtual PeerId id() = 0;
    // The endpoint address as the invite token has it (narrowed to the bind address, if any).
    virtual EndpointAddr endpoint_addr() = 0;
    virtual std::optional<std::string> vuvi_id() = 0;
    virtual std::vector<EndpointAddr> peer_addrs() = 0;
    virtual std::vector<EndpointAddr> join_target_addrs() = 0;
    virtual std::set<PeerId> connected_peer_ids() = 0;
    virtual support::async::Task<std::expected<void, std::string>> dial_peer_addr(
        EndpointAddr addr) = 0;
    virtual void log(BeaconLogLevel level, const std::string& message) = 0;
};

struct BeaconOptions {
    // Where the listener binds and every destination's port.
    std::uint16_t port = kBeaconPort;
    // The multicast destination; the listener joins it when it is a multicast address.
    SocketAddr group = *SocketAddr::parse("224.0.0.251:47654");
};

// The unicast destinations of one emission: the private IPv4 candidates of the peers and join
// targets, each on the beacon port, sorted and without duplicates.
std::vector<SocketAddr> unicast_destinations(const std::vector<EndpointAddr>& peers,
                                             const std::vector<EndpointAddr>& join_targets,
                                             std::uint16_t port);

// The payload of one emission, or nothing when the node has no usable IPv4 direct address
// (only 127.x or 0.0.0.0); fails with "encode endpoint addr".
std::expected<std::optional<std::string>, std::string> beacon_payload(BeaconNode& node);

// Sends one payload to the group and every destination, each from a fresh socket (blocking).
void emit_blocking(const SocketAddr& group, const std::vector<SocketAddr>& destinations,
                   std::string_view payload, BeaconNode* log_to = nullptr);

// One received datagram: parse, checks, dial when due.
support::async::Task<void> handle_beacon(BeaconNode& node, std::string bytes);

// The task body: binds the listener (failing with "bind LAN beacon listener: ...") and then
// emits and listens for ever (until cancelled).
support::async::Task<std::expected<void, std::string>> run(std::shared_ptr<BeaconNode> node,
                                                           BeaconOptions options = {});

}  // namespace tarnet_host_runtime::network::lan_beacon
