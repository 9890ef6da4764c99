#include "tarnet_protocol/gossip.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>

#include "tarnet_protocol/framing.hpp"

namespace pb = support::protobuf;
namespace proto = tarnet_protocol::proto;
namespace gossip = tarnet_protocol::gossip;
namespace fr = tarnet_protocol::framing;
using support::Bytes;

namespace {

struct NodeKey {
    std::array<std::uint8_t, 32> seed{};
    Bytes id;
    explicit NodeKey(std::uint8_t fill) {
        if (sodium_init() < 0) std::abort();
        seed.fill(fill);
        unsigned char pk[32], sk[64];
        crypto_sign_seed_keypair(pk, sk, seed.data());
        id.assign(pk, pk + 32);
    }
};

class Sink : public fr::ByteWriter {
  public:
    std::expected<void, std::string> write_all(std::span<const std::uint8_t> b) override {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return {};
    }
    Bytes bytes;
};

class Source : public fr::ByteReader {
  public:
    explicit Source(Bytes b) : bytes(std::move(b)) {}
    std::expected<std::size_t, std::string> read_some(std::span<std::uint8_t> out) override {
        std::size_t n = std::min(out.size(), bytes.size() - at);
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, out.begin());
        at += n;
        return n;
    }
    Bytes bytes;
    std::size_t at = 0;
};

proto::PeerAnnouncement announcement(const Bytes& id, std::string hardware = "") {
    proto::PeerAnnouncement a;
    a.endpoint_id = id;
    a.role = proto::NodeRole::worker;
    a.hardware = std::move(hardware);
    return a;
}

// A signed record stand-in: the origin's 32 bytes, then filler, as the budget sees it.
proto::SignedNodeRecord record_from(const Bytes& origin, std::size_t body) {
    proto::SignedNodeRecord r;
    r.signed_ = origin;
    r.signed_.resize(48 + body, 0x5a);
    r.signature = Bytes(64, 1);
    return r;
}

proto::SignedCacheAffinity affinity_from(const Bytes& origin, std::size_t body) {
    proto::SignedCacheAffinity r;
    r.signed_ = origin;
    r.signed_.resize(48 + body, 0x3c);
    r.signature = Bytes(64, 2);
    return r;
}

TEST(Gossip, FrameRoundTripsWithVerifiedPluginKeysOfTheSenderOnly) {
    NodeKey me(1), other(2), receiver(3);
    gossip::OutboundGossip out;
    out.announcements = {announcement(other.id, "relayed"), announcement(me.id, "mine")};
    out.signed_records = {record_from(me.id, 10)};
    out.signed_cache_affinity = {affinity_from(other.id, 5)};

    gossip::Announced keys;
    proto::PluginKey good{"chat", Bytes(32, 9), 1000, {}};
    gossip::sign_plugin_key(good, me.seed);
    proto::PluginKey forged{"evil", Bytes(32, 8), 1000, {}};
    gossip::sign_plugin_key(forged, other.seed);  // not the sender's key
    proto::PluginKeyWithdrawal gone{"old", Bytes(32, 7), 900, {}};
    gossip::sign_plugin_key_withdrawal(gone, me.seed);
    keys.keys = {good, forged};
    keys.withdrawals = {gone};

    gossip::GossipFrameEncoder encoder;
    Sink sink;
    ASSERT_TRUE(gossip::write_gossip_payload(sink, me.id, receiver.id, out, keys, encoder));

    Source source(sink.bytes);
    auto frame = fr::read_len_prefixed(source);
    ASSERT_TRUE(frame);
    auto decoded = gossip::decode_gossip_frame_and_plugin_keys(me.id, *frame);
    ASSERT_TRUE(decoded) << decoded.error().message;
    auto& [in, announced] = *decoded;
    ASSERT_EQ(in.announcements.size(), 2u);
    EXPECT_EQ(in.announcements[0].hardware, "relayed");
    EXPECT_EQ(in.announcements[1].hardware, "mine");
    EXPECT_TRUE(in.announcements[0].plugin_keys.empty());
    EXPECT_EQ(in.signed_records, out.signed_records);
    EXPECT_EQ(in.signed_cache_affinity, out.signed_cache_affinity);
    ASSERT_EQ(announced.keys.size(), 1u);
    EXPECT_EQ(announced.keys[0], good);
    ASSERT_EQ(announced.withdrawals.size(), 1u);
    EXPECT_EQ(announced.withdrawals[0], gone);

    // A key whose signed fields were changed after signing does not verify.
    proto::PluginKey tampered = good;
    tampered.issued_at_unix_ms += 1;
    gossip::Announced only_tampered{{tampered}, {}};
    Sink sink2;
    ASSERT_TRUE(
        gossip::write_gossip_payload(sink2, me.id, receiver.id, out, only_tampered, encoder));
    auto again = gossip::decode_gossip_frame_and_plugin_keys(
        me.id, std::span<const std::uint8_t>(sink2.bytes).subspan(4));
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->second.keys.empty());
}

TEST(Gossip, DecodeRefusesBadBytesWrongGenerationAndAnotherSender) {
    NodeKey me(1), other(2);
    std::string short_me = "8a88e3dd74";  // first five bytes of me.id
    ASSERT_EQ(support::hex_encode(std::span(me.id).first(5)), short_me);

    auto garbage = gossip::decode_gossip_frame_and_plugin_keys(me.id, Bytes{0x12, 0x05});
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().kind, gossip::GossipError::Kind::decode);
    EXPECT_EQ(garbage.error().message, "gossip decode from " + short_me
                                           + ": failed to decode Protobuf message: "
                                             "GossipFrame.sender_id: buffer underflow");

    proto::GossipFrame frame = gossip::build_gossip_frame(me.id, {});
    frame.gen = 2;
    auto wrong_gen = gossip::decode_gossip_frame_and_plugin_keys(me.id, pb::encode(frame));
    EXPECT_EQ(wrong_gen.error().message, "invalid gossip frame from " + short_me
                                             + ": bad protocol generation: expected 1, got 2");

    frame.gen = 1;
    frame.sender_id.resize(20);
    auto short_sender = gossip::decode_gossip_frame_and_plugin_keys(me.id, pb::encode(frame));
    EXPECT_EQ(short_sender.error().message,
              "invalid gossip frame from " + short_me
                  + ": invalid endpoint_id length: expected 32, got 20");

    auto impostor = gossip::decode_gossip_frame_and_plugin_keys(
        me.id, pb::encode(gossip::build_gossip_frame(other.id, {})));
    EXPECT_EQ(impostor.error().kind, gossip::GossipError::Kind::sender_mismatch);
    EXPECT_EQ(impostor.error().message,
              "gossip sender_id mismatch from " + short_me
                  + ": connection identity does not match frame sender_id");

    // Announcements without a 32-byte endpoint id are left out, the rest kept in order.
    frame = gossip::build_gossip_frame(me.id, {announcement(Bytes(5, 1)), announcement(other.id)});
    auto filtered = gossip::decode_gossip_frame_and_plugin_keys(me.id, pb::encode(frame));
    ASSERT_TRUE(filtered);
    ASSERT_EQ(filtered->first.announcements.size(), 1u);
    EXPECT_EQ(filtered->first.announcements[0].endpoint_id, other.id);
}

TEST(Gossip, BudgetKeepsOwnGossipAndDropsCacheHintsThenRelayedAnnouncementsThenRecords) {
    NodeKey me(1), a(2), b(3), peer(4);
    proto::GossipFrame frame = gossip::build_gossip_frame(
        me.id, {announcement(me.id, "own"), announcement(a.id, std::string(300, 'a'))});
    frame.signed_records = {record_from(me.id, 50), record_from(b.id, 300)};
    frame.signed_cache_affinity = {affinity_from(me.id, 20), affinity_from(a.id, 300)};
    std::size_t whole = pb::encoded_len(frame);

    auto size_without = [&](auto strip) {
        proto::GossipFrame f = frame;
        strip(f);
        return pb::encoded_len(f);
    };
    std::size_t no_hint = size_without([](auto& f) { f.signed_cache_affinity.resize(1); });
    std::size_t no_relay = size_without([](auto& f) {
        f.signed_cache_affinity.resize(1);
        f.announcements.resize(1);
    });
    std::size_t own_only = size_without([](auto& f) {
        f.signed_cache_affinity.resize(1);
        f.announcements.resize(1);
        f.signed_records.resize(1);
    });

    struct Case {
        std::size_t budget;
        std::size_t announcements, records, hints;
    };
    // One byte short of the relayed record: it is skipped, and the smaller relayed
    // announcement after it in the order still fits.
    for (auto c :
         {Case{whole, 2, 2, 2}, Case{whole - 1, 2, 2, 1}, Case{no_hint, 2, 2, 1},
          Case{no_hint - 1, 1, 2, 1}, Case{no_relay - 1, 2, 1, 1}, Case{own_only, 1, 1, 1}}) {
        gossip::GossipFrameEncoder encoder(c.budget);
        auto bytes = encoder.encode(frame, peer.id);
        ASSERT_TRUE(bytes) << c.budget;
        EXPECT_LE(bytes->size(), c.budget);
        auto got = pb::decode<proto::GossipFrame>(*bytes);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->announcements.size(), c.announcements) << c.budget;
        EXPECT_EQ(got->signed_records.size(), c.records) << c.budget;
        EXPECT_EQ(got->signed_cache_affinity.size(), c.hints) << c.budget;
        EXPECT_EQ(got->announcements[0].hardware, "own");
    }

    gossip::GossipFrameEncoder tight(own_only - 1);
    auto refused = tight.encode(frame, peer.id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().required, own_only);
    EXPECT_EQ(refused.error().message(), "gossip frame budget exceeded: own gossip needs "
                                             + std::to_string(own_only) + " bytes, budget is "
                                             + std::to_string(own_only - 1) + " bytes");

    // The writer fails with the budget error and writes nothing.
    Sink sink;
    gossip::OutboundGossip out{frame.announcements, frame.signed_records,
                               frame.signed_cache_affinity};
    auto w = gossip::write_gossip_payload(sink, me.id, peer.id, out, {}, tight);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, gossip::GossipError::Kind::budget_exceeded);
    EXPECT_TRUE(sink.bytes.empty());
}

TEST(Gossip, EachReceiverGetsTheRelayedItemsInTurn) {
    NodeKey me(1), p1(5), p2(6);
    std::vector<NodeKey> others;
    for (std::uint8_t i = 0; i < 4; ++i)
        others.emplace_back(static_cast<std::uint8_t>(10 + i));
    std::vector<proto::PeerAnnouncement> anns = {announcement(me.id, "own")};
    for (const auto& o : others)
        anns.push_back(announcement(o.id, std::string(100, 'x')));
    proto::GossipFrame frame = gossip::build_gossip_frame(me.id, anns);

    proto::GossipFrame two = frame;
    two.announcements.resize(3);
    gossip::GossipFrameEncoder encoder(pb::encoded_len(two));  // own plus two relayed

    auto relayed_ids = [&](std::span<const std::uint8_t> receiver) {
        auto got = pb::decode<proto::GossipFrame>(*encoder.encode(frame, receiver));
        std::vector<Bytes> ids;
        for (std::size_t i = 1; i < got->announcements.size(); ++i) {
            ids.push_back(got->announcements[i].endpoint_id);
        }
        return ids;
    };
    EXPECT_EQ(relayed_ids(p1.id), (std::vector<Bytes>{others[0].id, others[1].id}));
    EXPECT_EQ(relayed_ids(p1.id), (std::vector<Bytes>{others[2].id, others[3].id}));
    EXPECT_EQ(relayed_ids(p1.id), (std::vector<Bytes>{others[0].id, others[1].id}));
    // Another receiver starts from the beginning on its own.
    EXPECT_EQ(relayed_ids(p2.id), (std::vector<Bytes>{others[0].id, others[1].id}));
}

}  // namespace
