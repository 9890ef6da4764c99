// Gossip frames: building one for a peer within the node's byte budget, writing it as one
// control frame, and decoding and checking a peer's frame.
//
// Byte budget. A frame is at most `GossipFrameEncoder::budget()` bytes (1 MiB unless the node
// sets another, never above the 8 MiB control-frame limit). What the sender says of itself
// always goes: its own announcement and the signed node and cache-affinity records whose
// origin is the sender. When that alone does not fit, encoding fails with
// `GossipFrameBudgetExceeded`. The rest is added in this order while it fits, so it is
// dropped in the reverse order: other origins' signed node records first in, then relayed
// announcements, then other origins' cache-affinity records (hints only, dropped first).
// Within each of those three lists an item that does not fit is skipped and smaller ones
// after it may still go. Each receiving peer has its own round-robin start in each list, moved
// past what it was last sent, so a peer that cannot get everything in one frame gets the rest
// in the following ones. Kept items stay in their original order.
//
// Plugin keys travel in the sender's own announcement, each signed by the sender's node key
// (see `plugin_key_signed_bytes`); the decoder keeps only those whose signature verifies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "tarnet_protocol/framing.hpp"
#include "tarnet_protocol/messages.hpp"

namespace tarnet_protocol::gossip {

// The plugin keys a node announces, with its withdrawals of earlier ones.
struct Announced {
    std::vector<proto::PluginKey> keys;
    std::vector<proto::PluginKeyWithdrawal> withdrawals;
    bool operator==(const Announced&) const = default;
};

// What one frame carries from this node, each list in the order it was collected.
struct OutboundGossip {
    std::vector<proto::PeerAnnouncement> announcements;
    std::vector<proto::SignedNodeRecord> signed_records;
    std::vector<proto::SignedCacheAffinity> signed_cache_affinity;
};

// A decoded and checked frame: announcements in frame order (those without a 32-byte
// endpoint id left out) and the signed records, not yet verified.
struct InboundGossip {
    std::vector<proto::PeerAnnouncement> announcements;
    std::vector<proto::SignedNodeRecord> signed_records;
    std::vector<proto::SignedCacheAffinity> signed_cache_affinity;
};

struct GossipFrameBudgetExceeded {
    std::size_t required = 0;  // bytes of what the node says of itself
    std::size_t budget = 0;
    std::string message() const;
};

struct GossipError {
    enum class Kind {
        budget_exceeded,  // GossipFrameBudgetExceeded
        frame,            // framing: too large or the stream's write error
        decode,           // "gossip decode from {}: {}"
        invalid_frame,    // "invalid gossip frame from {}: {}"
        sender_mismatch,  // "gossip sender_id mismatch from {}: ..."
    };
    Kind kind;
    std::string message;
};

class GossipFrameEncoder {
  public:
    static constexpr std::size_t kDefaultBudget = 1024 * 1024;

    explicit GossipFrameEncoder(std::size_t budget = kDefaultBudget);
    std::size_t budget() const { return budget_; }

    // Encodes the frame for one receiving peer within the budget (see the file comment).
    std::expected<support::Bytes, GossipFrameBudgetExceeded> encode(
        const proto::GossipFrame& frame, std::span<const std::uint8_t> receiver);

  private:
    std::size_t budget_;
    std::mutex mutex_;
    std::map<support::Bytes, std::array<std::size_t, 3>> cursors_;
};

// A frame of generation 1 from `own_peer_id` holding the announcements.
proto::GossipFrame build_gossip_frame(std::span<const std::uint8_t> own_peer_id,
                                      std::vector<proto::PeerAnnouncement> announcements);

// Builds the frame (own plugin keys attached to the node's own announcement, records copied
// in), encodes it for the receiver within the budget and writes it as one control frame. When
// encoding or the size check fails nothing has been written.
std::expected<void, GossipError> write_gossip_payload(framing::ByteWriter& out,
                                                      std::span<const std::uint8_t> own_peer_id,
                                                      std::span<const std::uint8_t> receiver_id,
                                                      const OutboundGossip& gossip,
                                                      const Announced& own_plugin_keys,
                                                      GossipFrameEncoder& encoder);

// Decodes a peer's frame, checks it, requires its sender id to be the connection's peer id and
// takes the plugin keys from the sender's own announcement.
std::expected<std::pair<InboundGossip, Announced>, GossipError> decode_gossip_frame_and_plugin_keys(
    std::span<const std::uint8_t> peer_id, std::span<const std::uint8_t> bytes);

// The bytes a node signs for one of its plugin keys or withdrawals: a domain label, the plugin
// id (4-byte big-endian length, then UTF-8), the 32-byte key and the time (8 bytes big-endian).
support::Bytes plugin_key_signed_bytes(const proto::PluginKey& key);
support::Bytes plugin_key_withdrawal_signed_bytes(const proto::PluginKeyWithdrawal& withdrawal);

// Signs with the node's 32-byte Ed25519 seed.
void sign_plugin_key(proto::PluginKey& key, std::span<const std::uint8_t, 32> node_seed);
void sign_plugin_key_withdrawal(proto::PluginKeyWithdrawal& withdrawal,
                                std::span<const std::uint8_t, 32> node_seed);

}  // namespace tarnet_protocol::gossip
