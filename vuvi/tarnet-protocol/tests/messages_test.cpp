#include "tarnet_protocol/messages.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sstream>

#include "support/digest.hpp"
#include "support_testing/proto_fields.hpp"
#include "tarnet_protocol/config_snapshot.hpp"
#include "tarnet_protocol/control.hpp"

namespace pb = support::protobuf;
namespace proto = tarnet_protocol::proto;
using pb::Kind;
using support::Bytes;

using support_testing::concat;

namespace {

#define CHECK_MESSAGE(Name)                                                              \
    support_testing::check_against_protoc<proto::Name>("tarnet.v1", ZZ_TARNET_PROTO_DIR, \
                                                       "tarnet.proto", #Name)

TEST(Messages, EveryMessageMatchesTheProtoFileFieldByField) {
    CHECK_MESSAGE(PeerDown);
    CHECK_MESSAGE(PeerLeaving);
    CHECK_MESSAGE(DirectPathRequest);
    CHECK_MESSAGE(RouteTableRequest);
    CHECK_MESSAGE(RouteEntry);
    CHECK_MESSAGE(RouteTable);
    CHECK_MESSAGE(TunnelEntry);
    CHECK_MESSAGE(TunnelMap);
    CHECK_MESSAGE(VuviSubprotocolOpen);
    CHECK_MESSAGE(NativeChatFrame);
    CHECK_MESSAGE(TransportAddr);
    CHECK_MESSAGE(SubprotocolEntry);
    CHECK_MESSAGE(ModelDemandEntry);
    CHECK_MESSAGE(ThroughputMeasurement);
    CHECK_MESSAGE(ModelThroughputHint);
    CHECK_MESSAGE(SpecialToken);
    CHECK_MESSAGE(CompactModelMetadata);
    CHECK_MESSAGE(ServedModelIdentity);
    CHECK_MESSAGE(ModelRuntimeDescriptor);
    CHECK_MESSAGE(ChannelRequirement);
    CHECK_MESSAGE(ServedModelDescriptor);
    CHECK_MESSAGE(CacheAffinityEntry);
    CHECK_MESSAGE(CacheAffinityAdvertisement);
    CHECK_MESSAGE(HopObservation);
    CHECK_MESSAGE(PluginKey);
    CHECK_MESSAGE(PluginKeyWithdrawal);
    CHECK_MESSAGE(PeerAnnouncement);
    CHECK_MESSAGE(SignedNodeRecord);
    CHECK_MESSAGE(SignedCacheAffinity);
    CHECK_MESSAGE(GossipFrame);
    CHECK_MESSAGE(NodeRecord);
    CHECK_MESSAGE(OwnerControlError);
    CHECK_MESSAGE(OwnerControlModelRef);
    CHECK_MESSAGE(OwnerControlLoadModelRequest);
    CHECK_MESSAGE(OwnerControlEnsureModelRequest);
    CHECK_MESSAGE(OwnerControlUnloadModelRequest);
    CHECK_MESSAGE(OwnerControlDrainModelRequest);
    CHECK_MESSAGE(OwnerControlLoadModelResponse);
    CHECK_MESSAGE(OwnerControlEnsureModelResponse);
    CHECK_MESSAGE(OwnerControlUnloadModelResponse);
    CHECK_MESSAGE(OwnerControlDrainModelResponse);
    CHECK_MESSAGE(NodeConfigSnapshot);
    CHECK_MESSAGE(OwnerControlConfigSnapshot);
    CHECK_MESSAGE(OwnerControlInventoryEntry);
    CHECK_MESSAGE(OwnerControlRefreshInventory);
    CHECK_MESSAGE(OwnerControlPluginArguments);
    CHECK_MESSAGE(OwnerControlPluginCommandApproval);
    CHECK_MESSAGE(OwnerControlApplyConfigRequest);
    CHECK_MESSAGE(ConfigDiagnostic);
    CHECK_MESSAGE(OwnerControlApplyConfigResponse);
    CHECK_MESSAGE(OwnerControlHandshake);
    CHECK_MESSAGE(OwnerControlRequest);
    CHECK_MESSAGE(OwnerControlResponse);
    CHECK_MESSAGE(OwnerControlEnvelope);
}

Bytes id_of(std::uint8_t b) {
    return Bytes(32, b);
}

Bytes str(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// The messages whose numbers are fixed by the protocol, against bytes written out by hand.
TEST(Messages, FixedNumbersGiveTheseExactBytes) {
    Bytes a = id_of(0xaa), b = id_of(0xbb);
    EXPECT_EQ(pb::encode(proto::PeerDown{a, 1}), concat({{0x0a, 0x20}, a, {0x10, 0x01}}));
    EXPECT_EQ(pb::encode(proto::PeerLeaving{a, 1}), concat({{0x0a, 0x20}, a, {0x10, 0x01}}));
    EXPECT_EQ(pb::encode(proto::DirectPathRequest{a, 1, str("{}")}),
              concat({{0x0a, 0x20}, a, {0x10, 0x01, 0x1a, 0x02, '{', '}'}}));
    EXPECT_EQ(pb::encode(proto::RouteTableRequest{1, a}), concat({{0x08, 0x01, 0x12, 0x20}, a}));

    proto::RouteTable table;
    table.entries.push_back({a, "m"});
    table.vuvi_id = "v";
    table.gen = 1;
    EXPECT_EQ(
        pb::encode(table),
        concat({{0x0a, 0x25, 0x0a, 0x20}, a, {0x12, 0x01, 'm', 0x12, 0x01, 'v', 0x18, 0x01}}));

    proto::TunnelMap map;
    map.owner_peer_id = a;
    map.entries.push_back({b, a, 8080});
    EXPECT_EQ(
        pb::encode(map),
        concat(
            {{0x0a, 0x20}, a, {0x12, 0x47, 0x0a, 0x20}, b, {0x12, 0x20}, a, {0x18, 0x90, 0x3f}}));

    EXPECT_EQ(pb::encode(proto::VuviSubprotocolOpen{1, "corvel-stage", 2}),
              concat({{0x08, 0x01, 0x12, 0x0c}, str("corvel-stage"), {0x18, 0x02}}));
    EXPECT_EQ(pb::encode(proto::NativeChatFrame{3, str("{}"), "x"}),
              (Bytes{0x08, 0x03, 0x12, 0x02, '{', '}', 0x1a, 0x01, 'x'}));

    // NodeRecord: every fixed number, 22 unused.
    proto::NodeRecord rec;
    rec.role = proto::NodeRole::host;
    rec.http_port = 0;
    rec.version = "1";
    rec.addrs.push_back({});
    rec.hardware = "h";
    rec.vram_bytes = 6;
    rec.vuvi_id = "7";
    rec.vuvi_policy_hash = "8";
    rec.serving_models = {"9"};
    rec.hosted_models = {"a"};
    rec.served_models.push_back({});
    rec.served_runtime.push_back({});
    rec.requested_models = {"d"};
    rec.explicit_model_interests = {"e"};
    rec.catalog_models = {"f"};
    rec.model_source = "g";
    rec.experts_summary = "x";
    rec.first_joined_vuvi_ts = 18;
    rec.subprotocols.push_back({});
    rec.admission_state = 20;
    rec.throughput.push_back({});
    rec.owner_attestation = str("o");
    rec.genesis_policy = str("p");
    rec.release_attestation = str("r");
    Bytes want = {0x08, 0x02, 0x10, 0x00, 0x1a, 0x01, '1',  0x22, 0x00, 0x2a, 0x01, 'h',
                  0x30, 0x06, 0x3a, 0x01, '7',  0x42, 0x01, '8',  0x4a, 0x01, '9',  0x52,
                  0x01, 'a',  0x5a, 0x00, 0x62, 0x00, 0x6a, 0x01, 'd',  0x72, 0x01, 'e',
                  0x7a, 0x01, 'f',  0x82, 0x01, 0x01, 'g',  0x8a, 0x01, 0x01, 'x',  0x90,
                  0x01, 0x12, 0x9a, 0x01, 0x00, 0xa0, 0x01, 0x14, 0xaa, 0x01, 0x00, 0xba,
                  0x01, 0x01, 'o',  0xc2, 0x01, 0x01, 'p',  0xca, 0x01, 0x01, 'r'};
    EXPECT_EQ(pb::encode(rec), want);
}

// Numbers this protocol assigned itself, pinned so that a renumbering of the .proto file and
// the generated tables together still fails here.
TEST(Messages, AssignedNumbersOfTheGossipFrameStayPut) {
    Bytes a = id_of(0xcc);
    proto::PeerAnnouncement ann;
    ann.endpoint_id = Bytes{1};
    ann.is_soc = true;
    proto::TransportAddr relay;
    relay.addr.emplace<proto::TransportAddr::addr_relay>("r");
    ann.addrs.push_back(relay);
    proto::PluginKey key{"p", Bytes{}, 0, Bytes{}};
    ann.plugin_keys.push_back(key);
    proto::GossipFrame frame;
    frame.gen = 1;
    frame.sender_id = a;
    frame.announcements.push_back(ann);
    frame.signed_records.push_back({Bytes{8}, Bytes{}, proto::HopObservation{7, {}, {}, {}}});
    frame.signed_cache_affinity.push_back({Bytes{9}, Bytes{}});
    Bytes announcement = {0x0a, 0x01, 0x01,                    // endpoint_id = 1
                          0xe8, 0x02, 0x01,                    // is_soc = 45
                          0xf2, 0x02, 0x03, 0x12, 0x01, 'r',   // addrs = 46, relay = 2
                          0xfa, 0x02, 0x03, 0x0a, 0x01, 'p'};  // plugin_keys = 47
    Bytes want = concat({{0x08, 0x01, 0x12, 0x20},
                         a,
                         {0x1a, static_cast<std::uint8_t>(announcement.size())},
                         announcement,
                         {0x22, 0x07, 0x0a, 0x01, 0x08, 0x1a, 0x02, 0x08, 0x07},  // hop = 3
                         {0x2a, 0x03, 0x0a, 0x01, 0x09}});
    EXPECT_EQ(pb::encode(frame), want);
}

TEST(Messages, UnknownFieldsAreSkippedAndDecodeErrorsNameTheField) {
    // A newer peer's PeerDown with a field 9 this build does not know.
    Bytes a = id_of(0x11);
    auto down = pb::decode<proto::PeerDown>(concat({{0x0a, 0x20}, a, {0x48, 0x05, 0x10, 0x01}}));
    ASSERT_TRUE(down);
    EXPECT_EQ(down->gen, 1u);
    EXPECT_EQ(down->peer_id, a);

    auto bad = pb::decode<proto::TunnelMap>(Bytes{0x12, 0x03, 0x18, 0x80, 0x80});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              "failed to decode Protobuf message: TunnelEntry.tunnel_port: TunnelMap.entries: "
              "invalid varint");
    auto over = pb::decode<proto::TunnelMap>(Bytes{0x12, 0x02, 0x18, 0x80, 0x01});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(),
              "failed to decode Protobuf message: TunnelMap.entries: delimited length exceeded");
    auto cut = pb::decode<proto::VuviSubprotocolOpen>(Bytes{0x12, 0x05, 'a'});
    EXPECT_EQ(cut.error().message(),
              "failed to decode Protobuf message: VuviSubprotocolOpen.name: buffer underflow");
}

TEST(Messages, ControlFramesAreCheckedForGenerationAndIdLength) {
    using tarnet_protocol::validate_frame;
    Bytes a = id_of(1);
    EXPECT_TRUE(validate_frame(proto::PeerDown{a, 1}));
    EXPECT_EQ(validate_frame(proto::PeerDown{a, 2}).error().message(),
              "bad protocol generation: expected 1, got 2");
    EXPECT_EQ(validate_frame(proto::PeerLeaving{Bytes(31, 1), 1}).error().message(),
              "invalid endpoint_id length: expected 32, got 31");
    EXPECT_TRUE(validate_frame(proto::VuviSubprotocolOpen{1, "plugin-vuvi", 1}));
    for (auto open :
         {proto::VuviSubprotocolOpen{1, " \t", 1}, proto::VuviSubprotocolOpen{1, "x", 0}}) {
        EXPECT_EQ(validate_frame(open).error().message(),
                  "subprotocol entries require a non-empty name and major");
    }
    EXPECT_EQ(validate_frame(proto::VuviSubprotocolOpen{0, "x", 1}).error().message(),
              "bad protocol generation: expected 1, got 0");
    EXPECT_EQ(validate_frame(proto::DirectPathRequest{a, 1, {}}).error().message(),
              "direct path request missing endpoint address");
    proto::TunnelMap map{a, {{a, Bytes(3, 0), 1}}};
    EXPECT_EQ(validate_frame(map).error().message(),
              "invalid endpoint_id length: expected 32, got 3");

    proto::NodeRecord rec;
    EXPECT_TRUE(tarnet_protocol::validate_node_record(rec));
    rec.role = proto::NodeRole::host;
    EXPECT_FALSE(tarnet_protocol::validate_node_record(rec));
    rec.http_port = 8080;
    EXPECT_TRUE(tarnet_protocol::validate_node_record(rec));
    rec.subprotocols.push_back({" ", 1, {}});
    EXPECT_FALSE(tarnet_protocol::validate_node_record(rec));
    EXPECT_EQ(tarnet_protocol::short_id(Bytes{0xab, 0xcd, 0xef, 0x01, 0x23, 0x45}), "abcdef0123");
}

}  // namespace

namespace {

TEST(ConfigSnapshot, HashIsTheSha256OfTheDeterministicEncoding) {
    auto a = tarnet_protocol::config_snapshot_from_toml("version = 1\n");
    EXPECT_EQ(a.version, 1u);
    // 08 01 (version 1), 2a 0c (field 5, 12 bytes of text).
    Bytes expected = {0x08, 0x01, 0x2a, 0x0c};
    std::string toml = "version = 1\n";
    expected.insert(expected.end(), toml.begin(), toml.end());
    EXPECT_EQ(pb::encode(a), expected);
    EXPECT_EQ(tarnet_protocol::canonical_config_hash(a), support::sha256(expected));
    auto b = tarnet_protocol::config_snapshot_from_toml("version = 2\n");
    EXPECT_NE(tarnet_protocol::canonical_config_hash(a), tarnet_protocol::canonical_config_hash(b));
}

}  // namespace
