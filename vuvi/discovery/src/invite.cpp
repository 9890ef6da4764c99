#include "vuvi/node_identity/invite.hpp"

#include <chrono>
#include <variant>

#include <fmt/format.h>

#include "vuvi/connections/invite.hpp"

namespace vuvi::node_identity {

namespace {

std::uint64_t unix_ms_now() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::expected<tarnet_membership::EndpointAddr, std::string> decode_invite_token(
    std::string_view token, std::uint64_t now_unix_ms) {
    auto material = connections::parse_invite_token(token);
    if (!material)
        return std::unexpected(
            fmt::format("invite token rejected: {}", tarnet_membership::code(material.error())));
    if (auto* plain = std::get_if<tarnet_membership::EndpointAddr>(&*material)) return *plain;
    const auto& signed_token = *std::get<1>(*material);
    if (auto ok = signed_token.verify_at(now_unix_ms); !ok)
        return std::unexpected(
            fmt::format("invite token rejected: {}", tarnet_membership::code(ok.error())));
    if (signed_token.serialized_addrs.empty())
        return std::unexpected("bootstrap token does not contain any endpoint addresses");
    auto addrs = connections::decode_signed_bootstrap_addrs(signed_token);
    if (!addrs) return std::unexpected(addrs.error());
    if (addrs->empty())
        return std::unexpected("bootstrap token does not contain any endpoint addresses");
    return addrs->front();
}

std::expected<tarnet_membership::EndpointAddr, std::string> decode_invite_token(
    std::string_view token) {
    return decode_invite_token(token, unix_ms_now());
}

}  // namespace vuvi::node_identity
