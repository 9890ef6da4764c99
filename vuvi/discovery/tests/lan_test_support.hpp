// Shared by the LAN discovery tests: endpoint addresses and an mDNS group of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/testing/ports.hpp"
#include "tarnet_host_runtime/network/discovery/mdns_daemon.hpp"
#include "tarnet_membership/peer.hpp"

namespace lan_testing {

// An endpoint whose id is `seed` repeated, with these IP transport addresses.
inline tarnet_membership::EndpointAddr addr_of(std::uint8_t seed, std::vector<const char*> ips) {
    tarnet_membership::EndpointAddr a;
    a.id.fill(seed);
    for (auto ip : ips) {
        tarnet_membership::TransportAddr t;
        t.kind = tarnet_membership::TransportAddr::Kind::Ip;
        t.ip = *tarnet_membership::SocketAddr::parse(ip);
        a.insert(t);
    }
    return a;
}

// A group of our own on loopback: a fresh port, multicast looped back to every member.
inline tarnet_host_runtime::network::discovery::MdnsOptions loopback_group() {
    auto port = support::testing::free_loopback_port();
    return {port, *tarnet_membership::SocketAddr::parse("224.0.0.251:" + std::to_string(port))};
}

}  // namespace lan_testing
