// The small UDP protocol between endpoints and relay servers, and between two endpoints that
// punch a hole towards each other. Its packets share the endpoint's socket with QUIC; they
// start with 0x20 (the QUIC fixed bit 0x40 clear), then "TR" and a type byte.
//
//   register-request  id[32]                         endpoint -> relay
//   challenge         nonce[16]                      relay -> endpoint
//   register          id[32] nonce[16] sig[64] token endpoint -> relay (sig: Ed25519 of the
//                                                    domain text, nonce and id)
//   registered        addr                           relay -> endpoint (its observed address)
//   ping              nonce[8]                       endpoint -> relay, keeps the registration
//   pong              nonce[8] addr                  relay -> endpoint
//   not-registered                                   relay -> endpoint: register again
//   send              dst[32] payload                endpoint -> relay
//   recv              src[32] payload                relay -> endpoint (src as registered)
//   unknown-peer      dst[32]                        relay -> endpoint
//   punch-request     dst[32]                        endpoint -> relay: tell us both
//   peer-addr         id[32] addr                    relay -> endpoint: where `id` is seen
//   probe             id[32] nonce[8]                endpoint -> endpoint, direct
//   probe-ack         id[32] nonce[8]                endpoint -> endpoint, direct
//
// addr: family (4 or 6), 4 or 16 address bytes, port (big-endian).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "support/encoding.hpp"
#include "tarnet_transport/transport.hpp"

namespace tarnet_transport::detail::relay {

enum class Type : std::uint8_t {
    register_request = 1,
    challenge = 2,
    register_ = 3,
    registered = 4,
    ping = 5,
    pong = 6,
    send = 7,
    recv = 8,
    unknown_peer = 9,
    punch_request = 10,
    not_registered = 11,
    peer_addr = 12,
    probe = 16,
    probe_ack = 17,
};

inline constexpr std::size_t kHeader = 4;
inline constexpr std::string_view kRegisterDomain = "tarnet-relay-register/1";

// Whether a datagram is ours rather than QUIC.
inline bool is_relay_packet(std::span<const std::uint8_t> p) {
    return p.size() >= kHeader && p[0] == 0x20 && p[1] == 'T' && p[2] == 'R';
}

struct Packet {
    Type type{};
    EndpointId id{};  // register-request, register, send/recv dst/src, unknown-peer, punch,
                      // peer-addr, probe, probe-ack
    std::array<std::uint8_t, 16> nonce{};   // challenge, register (16), ping/pong/probe (8)
    std::array<std::uint8_t, 64> sig{};     // register
    std::string token;                      // register
    std::optional<SocketAddr> addr;         // registered, pong, peer-addr
    std::span<const std::uint8_t> payload;  // send, recv (points into the parsed datagram)
};

std::optional<Packet> parse(std::span<const std::uint8_t> datagram);
support::Bytes encode(const Packet& p);
// send/recv without copying the payload twice.
support::Bytes encode_forward(Type type, const EndpointId& id,
                              std::span<const std::uint8_t> payload);

// The signature of a registration.
std::array<std::uint8_t, 64> sign_registration(const SecretKey& seed,
                                               const std::array<std::uint8_t, 16>& nonce);
bool verify_registration(const EndpointId& id, const std::array<std::uint8_t, 16>& nonce,
                         const std::array<std::uint8_t, 64>& sig);

}  // namespace tarnet_transport::detail::relay
