// Reading an invite token on its own, without consulting or changing node state: what a node
// does with the token of a vuvi it found listed somewhere before deciding to join it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tarnet_membership/peer.hpp"

namespace vuvi::node_identity {

// The first endpoint address a token names. A plain token gives its address; a signed
// bootstrap token must verify at `now_unix_ms` ("invite token rejected: <code>") and name at
// least one address ("bootstrap token does not contain any endpoint addresses").
std::expected<tarnet_membership::EndpointAddr, std::string> decode_invite_token(
    std::string_view token, std::uint64_t now_unix_ms);
std::expected<tarnet_membership::EndpointAddr, std::string> decode_invite_token(
    std::string_view token);

}  // namespace vuvi::node_identity
