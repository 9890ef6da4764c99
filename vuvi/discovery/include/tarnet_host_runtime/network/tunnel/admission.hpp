// Admission of HTTP requests that peers tunnel to this node: at most 256 at once in total and 32
// per peer, claimed without waiting; plus reading a tunnelled request's head and naming its
// caller for the request log.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "support/async/task.hpp"
#include "tarnet_membership/peer.hpp"

namespace tarnet_host_runtime::network::tunnel {

using tarnet_membership::PeerId;

inline constexpr std::uint32_t kGlobalPermits = 256;
inline constexpr std::uint32_t kPeerPermits = 32;
inline constexpr std::size_t kHeaderPrefixLimit = 65'536;
inline constexpr std::size_t kHeaderReadChunk = 8'192;

class TunnelHttpAdmission;

// One admitted request; dropping it releases the peer's count, then the global permit.
class TunnelHttpPermit {
  public:
    TunnelHttpPermit(TunnelHttpPermit&& o) noexcept;
    TunnelHttpPermit& operator=(TunnelHttpPermit&&) = delete;
    TunnelHttpPermit(const TunnelHttpPermit&) = delete;
    ~TunnelHttpPermit();
    [[nodiscard]] const PeerId& peer() const { return peer_; }

  private:
    friend class TunnelHttpAdmission;
    struct State;
    TunnelHttpPermit(std::shared_ptr<State> s, PeerId peer) : state_(std::move(s)), peer_(peer) {}
    std::shared_ptr<State> state_;
    PeerId peer_;
};

// Cheap to copy; copies share their quotas.
class TunnelHttpAdmission {
  public:
    TunnelHttpAdmission();
    // Nothing when the global or the peer's quota is exhausted; never waits.
    std::optional<TunnelHttpPermit> claim(const PeerId& peer);
    [[nodiscard]] std::uint32_t in_flight() const;
    [[nodiscard]] std::map<PeerId, std::uint32_t> per_peer() const;

  private:
    std::shared_ptr<TunnelHttpPermit::State> state_;
};

// Reads up to `out.size()` bytes; 0 when the peer finished its side.
using ReadSome = std::function<support::async::Task<std::expected<std::size_t, std::string>>(
    std::span<std::uint8_t>)>;

// The head of a tunnelled request: read in chunks of at most 8 KiB until CR LF CR LF or LF LF,
// the end of the stream, or 64 KiB (which is not an error: the rest stays in the stream). Bytes
// after the head that came in the same read stay in the prefix.
support::async::Task<std::expected<std::string, std::string>> read_tunneled_http_header_prefix(
    ReadSome read);

// How the peer's connection was observed to run.
struct PathObservation {
    std::string kind;  // "direct" or "relay"
    std::optional<std::string> remote_addr;
};

// The caller identity of a tunnelled request in the request log.
struct RemoteCaller {
    std::string peer_id;  // 64 lower-case hex digits
    std::optional<std::string> addr;
    std::optional<std::string> path_type;  // "remote_quic_http" or "relay"
};
RemoteCaller remote_tunnel_request_metadata(const PeerId& peer,
                                            const std::optional<PathObservation>& path);

}  // namespace tarnet_host_runtime::network::tunnel
