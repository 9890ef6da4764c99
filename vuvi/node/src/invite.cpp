#include "vuvi/connections/invite.hpp"

#include <fmt/format.h>

#include "support/encoding.hpp"
#include "support/json.hpp"
#include "tarnet_transport/transport.hpp"

namespace vuvi::connections {

namespace {

// RFC 4648 base32 without padding, either case; exactly 32 bytes with no stray bits.
std::optional<tarnet_membership::PeerId> base32_id(std::string_view text) {
    if (text.size() != 52) return std::nullopt;
    tarnet_membership::PeerId out{};
    std::uint64_t acc = 0;
    int bits = 0;
    std::size_t n = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a';
        else if (c >= '2' && c <= '7')
            v = c - '2' + 26;
        else
            return std::nullopt;
        acc = (acc << 5) | static_cast<std::uint64_t>(v);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            if (n == out.size()) return std::nullopt;
            out[n++] = static_cast<std::uint8_t>((acc >> bits) & 0xff);
        }
    }
    if (n != out.size() || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

bool lower_hex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

std::string encode_endpoint_addr_token(const EndpointAddr& addr) {
    return support::base64_encode(addr.to_json(), support::Base64::url_unpadded);
}

std::expected<EndpointAddr, std::string> read_endpoint_addr_json(std::string_view json) {
    auto v = support::json::parse(json);
    if (!v) return std::unexpected(std::string("not JSON"));
    auto id = (*v)["id"].get_string();
    if (!id) return std::unexpected(std::string("`id` missing"));
    std::string hex;
    if (id->size() == 64) {
        if (!lower_hex(*id)) return std::unexpected(std::string("`id` is not lower-case hex"));
        hex = std::string(*id);
    } else {
        auto raw = base32_id(*id);
        if (!raw) return std::unexpected(std::string("`id` is neither hex nor base32"));
        hex = support::hex_encode(*raw);
    }
    // Only "id" and "addrs" count; the address reader sees exactly those.
    support::json::Value plain = *v;
    plain["id"] = support::json::Value(hex);
    return EndpointAddr::from_json(plain);
}

std::expected<InviteTokenMaterial, tarnet_membership::VuviRequirementRejectReason>
parse_invite_token(std::string_view token) {
    const auto invalid = tarnet_membership::VuviRequirementRejectReason::BootstrapTokenInvalid;
    auto bytes = support::base64_decode(token, support::Base64::url_unpadded);
    if (!bytes) return std::unexpected(invalid);
    std::string_view json(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (auto plain = read_endpoint_addr_json(json)) return InviteTokenMaterial(std::move(*plain));
    auto v = support::json::parse(json);
    if (!v) return std::unexpected(invalid);
    auto signed_token = SignedBootstrapToken::from_json(*v);
    if (!signed_token) return std::unexpected(invalid);
    return InviteTokenMaterial(std::make_unique<SignedBootstrapToken>(std::move(*signed_token)));
}

std::expected<std::vector<EndpointAddr>, std::string> decode_signed_bootstrap_addrs(
    const SignedBootstrapToken& token) {
    if (token.serialized_addrs.empty())
        return std::unexpected(
            std::string("bootstrap token does not contain any endpoint addresses"));
    std::vector<EndpointAddr> out;
    for (const auto& entry : token.serialized_addrs) {
        auto a = read_endpoint_addr_json(
            std::string_view(reinterpret_cast<const char*>(entry.data()), entry.size()));
        if (!a)
            return std::unexpected(
                "bootstrap token contains an invalid serialized endpoint address: " + a.error());
        out.push_back(std::move(*a));
    }
    return out;
}

EndpointAddr filter_endpoint_addr_for_bind_ip(EndpointAddr addr,
                                              const std::optional<SocketAddr>& bind_ip,
                                              bool keep_public_ipv4) {
    if (!bind_ip) return addr;
    EndpointAddr out{addr.id, {}};
    for (auto& t : addr.addrs) {
        if (t.kind == tarnet_membership::TransportAddr::Kind::Ip) {
            const bool same =
                t.ip.v4 == bind_ip->v4
                && (t.ip.v4 ? std::equal(t.ip.ip.begin(), t.ip.ip.begin() + 4, bind_ip->ip.begin())
                            : t.ip.ip == bind_ip->ip);
            const bool public_v4 =
                keep_public_ipv4 && t.ip.v4 && tarnet_membership::is_public_ipv4_candidate(t.ip);
            if (!same && !public_v4) continue;
        }
        out.insert(std::move(t));
    }
    return out;
}

EndpointAddr control_endpoint_addr(EndpointAddr current,
                                   const std::optional<SocketAddr>& advertised) {
    if (!advertised) return current;
    EndpointAddr out{current.id, {}};
    for (auto& t : current.addrs)
        if (t.kind == tarnet_membership::TransportAddr::Kind::Relay) out.insert(std::move(t));
    tarnet_membership::TransportAddr ip;
    ip.kind = tarnet_membership::TransportAddr::Kind::Ip;
    ip.ip = *advertised;
    out.insert(std::move(ip));
    return out;
}

std::vector<std::string> effective_relay_urls(bool relays_disabled,
                                              const std::vector<std::string>& configured) {
    if (relays_disabled) return {};
    if (!configured.empty()) return configured;
    return tarnet_transport::default_relay_urls();
}

}  // namespace vuvi::connections
