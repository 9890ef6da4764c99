#include "tarnet_protocol/gossip.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "tarnet_identity/keys.hpp"
#include "tarnet_protocol/control.hpp"
#include "tarnet_protocol/signing.hpp"

namespace tarnet_protocol::gossip {

namespace pb = support::protobuf;

namespace {

constexpr std::string_view kPluginKeyLabel = "tarnet-plugin-key-v1";
constexpr std::string_view kPluginKeyWithdrawalLabel = "tarnet-plugin-key-withdrawal-v1";

// Bytes a repeated message field of a number below 16 adds for one element.
template <class M>
std::size_t element_size(const M& m) {
    std::size_t n = pb::encoded_len(m);
    return 1 + pb::detail::varint_len(n) + n;
}

bool same_id(const support::Bytes& a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool origin_is(const support::Bytes& signed_record, std::span<const std::uint8_t> id) {
    return id.size() == kEndpointIdBytes && signed_record.size() >= kEndpointIdBytes
           && std::equal(id.begin(), id.end(), signed_record.begin());
}

void put_signed_fields(support::Bytes& out, std::string_view label, const std::string& plugin_id,
                       const support::Bytes& key, std::uint64_t time) {
    out.insert(out.end(), label.begin(), label.end());
    out.push_back(0);
    auto n = static_cast<std::uint32_t>(plugin_id.size());
    for (int i = 3; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    out.insert(out.end(), plugin_id.begin(), plugin_id.end());
    out.insert(out.end(), key.begin(), key.end());
    for (int i = 7; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(time >> (8 * i)));
}

bool verify(std::span<const std::uint8_t> signer, const support::Bytes& message,
            const support::Bytes& signature) {
    if (signer.size() != 32 || signature.size() != 64) return false;
    tarnet_identity::keys::Bytes32 key{};
    std::memcpy(key.data(), signer.data(), 32);
    tarnet_identity::keys::Signature sig{};
    std::memcpy(sig.data(), signature.data(), 64);
    return tarnet_identity::keys::verify_strict(key, message, sig);
}

// Greedily keeps items of one list, starting at `start` and wrapping, while they fit;
// marks them in `keep` and returns the index after the last one taken (the next start).
std::size_t fill(const std::vector<std::size_t>& sizes, const std::vector<std::size_t>& candidates,
                 std::size_t start, std::size_t& room, std::vector<bool>& keep) {
    std::size_t n = candidates.size();
    if (n == 0) return 0;
    start %= n;
    std::size_t next = start;
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t i = (start + k) % n;
        std::size_t idx = candidates[i];
        if (sizes[idx] <= room) {
            room -= sizes[idx];
            keep[idx] = true;
            next = (i + 1) % n;
        }
    }
    return next;
}

template <class T>
std::vector<T> kept(const std::vector<T>& all, const std::vector<bool>& keep) {
    std::vector<T> out;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (keep[i]) out.push_back(all[i]);
    }
    return out;
}

}  // namespace

std::string GossipFrameBudgetExceeded::message() const {
    return fmt::format(
        "gossip frame budget exceeded: own gossip needs {} bytes, budget is {} bytes", required,
        budget);
}

GossipFrameEncoder::GossipFrameEncoder(std::size_t budget)
    : budget_(std::min(budget, framing::kMaxControlFrameBytes)) {}

std::expected<support::Bytes, GossipFrameBudgetExceeded> GossipFrameEncoder::encode(
    const proto::GossipFrame& frame, std::span<const std::uint8_t> receiver) {
    if (pb::encoded_len(frame) <= budget_) return pb::encode(frame);

    const auto& sender = frame.sender_id;
    proto::GossipFrame head;
    head.gen = frame.gen;
    head.sender_id = frame.sender_id;
    std::size_t required = pb::encoded_len(head);

    // Sizes and must-keep marks, per list.
    std::vector<std::size_t> ann_size, rec_size, aff_size;
    std::vector<bool> ann_keep(frame.announcements.size()), rec_keep(frame.signed_records.size()),
        aff_keep(frame.signed_cache_affinity.size());
    std::vector<std::size_t> ann_other, rec_other, aff_other;
    for (std::size_t i = 0; i < frame.announcements.size(); ++i) {
        ann_size.push_back(element_size(frame.announcements[i]));
        if (same_id(frame.announcements[i].endpoint_id, sender)) {
            ann_keep[i] = true;
            required += ann_size[i];
        } else {
            ann_other.push_back(i);
        }
    }
    for (std::size_t i = 0; i < frame.signed_records.size(); ++i) {
        rec_size.push_back(element_size(frame.signed_records[i]));
        if (origin_is(frame.signed_records[i].signed_, sender)) {
            rec_keep[i] = true;
            required += rec_size[i];
        } else {
            rec_other.push_back(i);
        }
    }
    for (std::size_t i = 0; i < frame.signed_cache_affinity.size(); ++i) {
        aff_size.push_back(element_size(frame.signed_cache_affinity[i]));
        if (origin_is(frame.signed_cache_affinity[i].signed_, sender)) {
            aff_keep[i] = true;
            required += aff_size[i];
        } else {
            aff_other.push_back(i);
        }
    }
    if (required > budget_) return std::unexpected(GossipFrameBudgetExceeded{required, budget_});

    std::size_t room = budget_ - required;
    {
        std::lock_guard lock(mutex_);
        // A node gossips with a bounded set of peers; forget them all if the table ever grows
        // past any plausible peer count.
        if (cursors_.size() > 4096) cursors_.clear();
        auto& cursor = cursors_[support::Bytes(receiver.begin(), receiver.end())];
        cursor[0] = fill(rec_size, rec_other, cursor[0], room, rec_keep);
        cursor[1] = fill(ann_size, ann_other, cursor[1], room, ann_keep);
        cursor[2] = fill(aff_size, aff_other, cursor[2], room, aff_keep);
    }

    proto::GossipFrame out = head;
    out.announcements = kept(frame.announcements, ann_keep);
    out.signed_records = kept(frame.signed_records, rec_keep);
    out.signed_cache_affinity = kept(frame.signed_cache_affinity, aff_keep);
    return pb::encode(out);
}

proto::GossipFrame build_gossip_frame(std::span<const std::uint8_t> own_peer_id,
                                      std::vector<proto::PeerAnnouncement> announcements) {
    proto::GossipFrame frame;
    frame.gen = kProtocolGeneration;
    frame.sender_id.assign(own_peer_id.begin(), own_peer_id.end());
    frame.announcements = std::move(announcements);
    return frame;
}

std::expected<void, GossipError> write_gossip_payload(framing::ByteWriter& out,
                                                      std::span<const std::uint8_t> own_peer_id,
                                                      std::span<const std::uint8_t> receiver_id,
                                                      const OutboundGossip& gossip,
                                                      const Announced& own_plugin_keys,
                                                      GossipFrameEncoder& encoder) {
    proto::GossipFrame frame = build_gossip_frame(own_peer_id, gossip.announcements);
    for (auto& ann : frame.announcements) {
        if (same_id(ann.endpoint_id, own_peer_id)) {
            ann.plugin_keys = own_plugin_keys.keys;
            ann.plugin_key_withdrawals = own_plugin_keys.withdrawals;
        }
    }
    frame.signed_records = gossip.signed_records;
    frame.signed_cache_affinity = gossip.signed_cache_affinity;
    auto bytes = encoder.encode(frame, receiver_id);
    if (!bytes)
        return std::unexpected(
            GossipError{GossipError::Kind::budget_exceeded, bytes.error().message()});
    if (auto ok = framing::write_len_prefixed(out, *bytes); !ok) {
        return std::unexpected(GossipError{GossipError::Kind::frame, ok.error().message});
    }
    return {};
}

std::expected<std::pair<InboundGossip, Announced>, GossipError> decode_gossip_frame_and_plugin_keys(
    std::span<const std::uint8_t> peer_id, std::span<const std::uint8_t> bytes) {
    std::string peer = short_id(peer_id);
    auto frame = pb::decode<proto::GossipFrame>(bytes);
    if (!frame) {
        return std::unexpected(
            GossipError{GossipError::Kind::decode,
                        fmt::format("gossip decode from {}: {}", peer, frame.error().message())});
    }
    if (auto ok = validate_frame(*frame); !ok) {
        return std::unexpected(GossipError{
            GossipError::Kind::invalid_frame,
            fmt::format("invalid gossip frame from {}: {}", peer, ok.error().message())});
    }
    if (!same_id(frame->sender_id, peer_id)) {
        return std::unexpected(GossipError{
            GossipError::Kind::sender_mismatch,
            fmt::format("gossip sender_id mismatch from {}: connection identity does not match "
                        "frame sender_id",
                        peer)});
    }
    InboundGossip in;
    Announced announced;
    bool sender_seen = false;
    for (auto& ann : frame->announcements) {
        if (ann.endpoint_id.size() != kEndpointIdBytes) continue;
        if (!sender_seen && same_id(ann.endpoint_id, peer_id)) {
            sender_seen = true;
            for (auto& key : ann.plugin_keys) {
                if (verify(peer_id, plugin_key_signed_bytes(key), key.signature)) {
                    announced.keys.push_back(key);
                }
            }
            for (auto& w : ann.plugin_key_withdrawals) {
                if (verify(peer_id, plugin_key_withdrawal_signed_bytes(w), w.signature)) {
                    announced.withdrawals.push_back(w);
                }
            }
        }
        in.announcements.push_back(std::move(ann));
    }
    in.signed_records = std::move(frame->signed_records);
    in.signed_cache_affinity = std::move(frame->signed_cache_affinity);
    return std::pair{std::move(in), std::move(announced)};
}

support::Bytes plugin_key_signed_bytes(const proto::PluginKey& key) {
    support::Bytes out;
    put_signed_fields(out, kPluginKeyLabel, key.plugin_id, key.public_key, key.issued_at_unix_ms);
    return out;
}

support::Bytes plugin_key_withdrawal_signed_bytes(const proto::PluginKeyWithdrawal& withdrawal) {
    support::Bytes out;
    put_signed_fields(out, kPluginKeyWithdrawalLabel, withdrawal.plugin_id, withdrawal.public_key,
                      withdrawal.withdrawn_at_unix_ms);
    return out;
}

void sign_plugin_key(proto::PluginKey& key, std::span<const std::uint8_t, 32> node_seed) {
    auto sig = ed25519_sign(node_seed, plugin_key_signed_bytes(key));
    key.signature.assign(sig.begin(), sig.end());
}

void sign_plugin_key_withdrawal(proto::PluginKeyWithdrawal& withdrawal,
                                std::span<const std::uint8_t, 32> node_seed) {
    auto sig = ed25519_sign(node_seed, plugin_key_withdrawal_signed_bytes(withdrawal));
    withdrawal.signature.assign(sig.begin(), sig.end());
}

}  // namespace tarnet_protocol::gossip
