// Invite tokens: the one text form in which a node's reachability is handed to people and
// programs. A token is URL-safe unpadded Base64 over compact JSON: either an endpoint address
// (the plain form) or a signed bootstrap token. Plus the small rules applied to an endpoint
// address before it is encoded. All pure functions.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarnet_membership/peer.hpp"
#include "tarnet_membership/requirements.hpp"

namespace vuvi::connections {

using tarnet_membership::EndpointAddr;
using tarnet_membership::SignedBootstrapToken;
using tarnet_membership::SocketAddr;

// Exactly one of: a plain endpoint address, or a signed bootstrap token (not verified here).
using InviteTokenMaterial = std::variant<EndpointAddr, std::unique_ptr<SignedBootstrapToken>>;

std::string encode_endpoint_addr_token(const EndpointAddr& addr);

// The only error is the reject reason "bootstrap_token_invalid".
std::expected<InviteTokenMaterial, tarnet_membership::VuviRequirementRejectReason>
parse_invite_token(std::string_view token);

// The plain reading of a token's JSON: "id" as 64 lower-case hex digits or 52 base32
// characters, "addrs" as the transport addresses; other keys are ignored.
std::expected<EndpointAddr, std::string> read_endpoint_addr_json(std::string_view json);

// The endpoint addresses of a signed token, in its order; fails as a whole on one bad entry.
std::expected<std::vector<EndpointAddr>, std::string> decode_signed_bootstrap_addrs(
    const SignedBootstrapToken& token);

// Keeps relay and custom entries, IP entries of the bind IP (any port), and public IPv4
// entries when `keep_public_ipv4`; unchanged without a bind IP.
EndpointAddr filter_endpoint_addr_for_bind_ip(EndpointAddr addr,
                                              const std::optional<SocketAddr>& bind_ip,
                                              bool keep_public_ipv4);

// With an advertised address: the relay entries plus that one IP entry.
EndpointAddr control_endpoint_addr(EndpointAddr current,
                                   const std::optional<SocketAddr>& advertised);

// Empty when disabled; else the configured list, or the built-in defaults when none is.
std::vector<std::string> effective_relay_urls(bool relays_disabled,
                                              const std::vector<std::string>& configured);

}  // namespace vuvi::connections
