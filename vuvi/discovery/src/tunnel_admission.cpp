#include "tarnet_host_runtime/network/tunnel/admission.hpp"

#include <mutex>
#include <vector>

#include "support/encoding.hpp"

namespace tarnet_host_runtime::network::tunnel {

struct TunnelHttpPermit::State {
    mutable std::mutex m;
    std::uint32_t global_free = kGlobalPermits;
    std::map<PeerId, std::uint32_t> per_peer;
};

TunnelHttpPermit::TunnelHttpPermit(TunnelHttpPermit&& o) noexcept
    : state_(std::move(o.state_)), peer_(o.peer_) {}

TunnelHttpPermit::~TunnelHttpPermit() {
    if (!state_) return;
    std::lock_guard lk(state_->m);
    auto it = state_->per_peer.find(peer_);
    if (it != state_->per_peer.end() && --it->second == 0) state_->per_peer.erase(it);
    ++state_->global_free;
}

TunnelHttpAdmission::TunnelHttpAdmission() : state_(std::make_shared<TunnelHttpPermit::State>()) {}

std::optional<TunnelHttpPermit> TunnelHttpAdmission::claim(const PeerId& peer) {
    std::lock_guard lk(state_->m);
    if (state_->global_free == 0) return std::nullopt;
    auto it = state_->per_peer.find(peer);
    if (it != state_->per_peer.end() && it->second >= kPeerPermits) return std::nullopt;
    --state_->global_free;
    ++state_->per_peer[peer];
    return TunnelHttpPermit(state_, peer);
}

std::uint32_t TunnelHttpAdmission::in_flight() const {
    std::lock_guard lk(state_->m);
    return kGlobalPermits - state_->global_free;
}

std::map<PeerId, std::uint32_t> TunnelHttpAdmission::per_peer() const {
    std::lock_guard lk(state_->m);
    return state_->per_peer;
}

support::async::Task<std::expected<std::string, std::string>> read_tunneled_http_header_prefix(
    ReadSome read) {
    std::string buffer;
    buffer.reserve(kHeaderReadChunk);
    std::vector<std::uint8_t> scratch(kHeaderReadChunk);
    while (buffer.size() < kHeaderPrefixLimit) {
        if (buffer.find("\r\n\r\n") != std::string::npos
            || buffer.find("\n\n") != std::string::npos)
            break;
        auto want = std::min(kHeaderPrefixLimit - buffer.size(), kHeaderReadChunk);
        auto reading = read(std::span<std::uint8_t>(scratch.data(), want));
        auto got = co_await reading;
        if (!got) co_return std::unexpected(got.error());
        if (*got == 0) break;
        buffer.append(reinterpret_cast<const char*>(scratch.data()), *got);
    }
    co_return buffer;
}

RemoteCaller remote_tunnel_request_metadata(const PeerId& peer,
                                            const std::optional<PathObservation>& path) {
    RemoteCaller c;
    c.peer_id = support::hex_encode(peer);
    if (path && path->kind == "direct") {
        c.path_type = "remote_quic_http";
        c.addr = path->remote_addr;
    } else if (path && path->kind == "relay") {
        c.path_type = "relay";
    }
    return c;
}

}  // namespace tarnet_host_runtime::network::tunnel
