// Checks of control frames between nodes: the protocol generation and 32-byte endpoint ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "tarnet_protocol/messages.hpp"

namespace tarnet_protocol {

// The generation every control frame of this protocol carries in `gen`.
inline constexpr std::uint32_t kProtocolGeneration = 1;
inline constexpr std::size_t kEndpointIdBytes = 32;

class ControlFrameError {
  public:
    enum class Kind {
        bad_generation,       // "bad protocol generation: expected 1, got 7"
        invalid_endpoint_id,  // "invalid endpoint_id length: expected 32, got 3"
        subprotocol_entry,    // "subprotocol entries require a non-empty name and major"
        peer_id_mismatch,     // "frame peer_id does not match QUIC connection identity"
        missing_direct_addr,  // "direct path request missing endpoint address"
    };

    static ControlFrameError bad_generation(std::uint32_t got) {
        return {Kind::bad_generation, got};
    }
    static ControlFrameError invalid_endpoint_id(std::size_t got) {
        return {Kind::invalid_endpoint_id, got};
    }
    static ControlFrameError subprotocol_entry() { return {Kind::subprotocol_entry, 0}; }
    static ControlFrameError peer_id_mismatch() { return {Kind::peer_id_mismatch, 0}; }
    static ControlFrameError missing_direct_addr() { return {Kind::missing_direct_addr, 0}; }

    Kind kind() const { return kind_; }
    std::string message() const;
    friend bool operator==(const ControlFrameError&, const ControlFrameError&) = default;

  private:
    ControlFrameError(Kind kind, std::uint64_t got) : kind_(kind), got_(got) {}
    Kind kind_;
    std::uint64_t got_;
};

using ControlCheck = std::expected<void, ControlFrameError>;

ControlCheck check_generation(std::uint32_t gen);
ControlCheck check_endpoint_id(const support::Bytes& id);

// The per-message checks (ValidateControlFrame).
ControlCheck validate_frame(const proto::PeerDown& frame);
ControlCheck validate_frame(const proto::PeerLeaving& frame);
ControlCheck validate_frame(const proto::VuviSubprotocolOpen& frame);
ControlCheck validate_frame(const proto::DirectPathRequest& frame);
ControlCheck validate_frame(const proto::RouteTableRequest& frame);
ControlCheck validate_frame(const proto::TunnelMap& frame);
// Generation and sender id; announcements and records are checked where they are admitted.
ControlCheck validate_frame(const proto::GossipFrame& frame);

// A node record is refused when it claims the host role without a port, or names a
// subprotocol with a blank name or major 0.
bool validate_node_record(const proto::NodeRecord& record);

// The first five bytes as ten lower-case hexadecimal digits, as log lines name peers.
std::string short_id(std::span<const std::uint8_t> endpoint_id);

}  // namespace tarnet_protocol
