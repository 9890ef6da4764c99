#include "tarnet_membership/conversions.hpp"

#include <gtest/gtest.h>

#include "support/protobuf.hpp"

namespace mb = tarnet_membership;
namespace proto = tarnet_protocol::proto;

namespace {

mb::PeerAnnouncement rich_announcement() {
    mb::PeerAnnouncement a;
    a.addr.id.fill(0x42);
    a.addr.insert({mb::TransportAddr::Kind::Ip, "", *mb::SocketAddr::parse("203.0.113.9:4433")});
    a.addr.insert({mb::TransportAddr::Kind::Relay, "https://relay.example/", {}});
    a.role = mb::NodeRole::host(9337);
    a.version = "0.71.2";
    a.vram_bytes = 24ull << 30;
    a.hardware = "gpu";
    a.first_joined_vuvi_ts = 1700000000;
    a.serving_models = {"m1", "m2"};
    a.requested_models = {"r"};
    a.catalog_models = {"c"};
    a.hosted_models = std::vector<std::string>{"h"};
    a.explicit_model_interests = {"e#fast"};
    a.model_source = "hub";
    a.vuvi_id = "vid";
    a.vuvi_policy_hash = "ph";
    tarnet_types::vuvi::ServedModelDescriptor d;
    d.identity.model_name = "m1";
    d.identity.source_kind = tarnet_types::vuvi::ServedModelSourceKind::HubRepo;
    d.identity.repository = "org/repo";
    d.capabilities_known = true;
    d.requires_.push_back({"chan", {1, 2}});
    a.served_model_descriptors = {d};
    a.served_model_runtime = {{"m1", "ih", 8192, true}};
    a.advertised_model_throughput = {
        {"m1", 12000, 3, mb::ThroughputMeasurement{5, 6, "end_to_end_attempt"}}};
    a.inference_admission_state = 2;
    a.hostname = "box";
    a.gpu_name = "RTX";
    a.is_soc = false;
    a.available_model_sizes = {{"m1", 100}};
    a.demand = {{"m1", 4, 1700000001}};
    a.latency_ms = 30;
    a.latency_source = mb::LatencySource::Estimated;
    a.latency_age_ms = 1500;
    a.latency_observer_id = mb::PeerId{};
    a.latency_observer_id->fill(7);
    a.capabilities.artifact_transfer = true;
    a.capabilities.status_list = true;
    a.capabilities.decode_batch_policy = true;
    a.capabilities.plugin_vuvi = true;
    return a;
}

TEST(Conversions, AnnouncementSurvivesTheWireBothWays) {
    auto a = rich_announcement();
    auto wire = mb::local_ann_to_proto_ann(a);
    EXPECT_EQ(wire.primary_serving, "m1");
    EXPECT_EQ(wire.http_port, 9337u);
    EXPECT_TRUE(wire.hosted_models_known);
    ASSERT_EQ(wire.subprotocols.size(), 2u);
    EXPECT_EQ(wire.subprotocols[0].name, "corvel-stage");
    EXPECT_EQ(wire.subprotocols[0].major, 2u);
    EXPECT_EQ(wire.subprotocols[0].features,
              (std::vector<std::string>{"stage-control", "decode-batch-policy-v1",
                                        "artifact-transfer", "status-list"}));
    EXPECT_EQ(wire.subprotocols[1].name, "plugin-vuvi");
    EXPECT_EQ(wire.subprotocols[1].features, std::vector<std::string>{"plugin-origin-signature"});
    EXPECT_EQ(wire.served_model_identities.size(), 1u);

    // Through bytes and back.
    auto decoded =
        support::protobuf::decode<proto::PeerAnnouncement>(support::protobuf::encode(wire));
    ASSERT_TRUE(decoded);
    auto local = mb::proto_ann_to_local(*decoded);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->first, a.addr);
    EXPECT_EQ(local->second, a);

    proto::PeerAnnouncement bad = wire;
    bad.endpoint_id.pop_back();
    EXPECT_FALSE(mb::proto_ann_to_local(bad));

    tarnet_protocol::gossip::InboundGossip inbound;
    inbound.announcements = {bad, wire};
    auto pairs = mb::inbound_announcements(inbound);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].second, a);
}

TEST(Conversions, NodeRecordHopAndCacheAffinityRules) {
    auto a = rich_announcement();
    auto wire = mb::local_ann_to_proto_ann(a);
    auto rec = mb::node_record_from_wire_ann(wire, a.addr);
    EXPECT_EQ(rec.role, proto::NodeRole::host);
    EXPECT_EQ(rec.http_port, 9337u);
    EXPECT_EQ(rec.version, "0.71.2");
    EXPECT_EQ(rec.admission_state, 2u);
    EXPECT_EQ(rec.addrs.size(), 2u);
    EXPECT_EQ(rec.served_models.size(), 1u);
    EXPECT_EQ(rec.throughput.size(), 1u);
    proto::PeerAnnouncement empty;
    auto bare = mb::node_record_from_wire_ann(empty, a.addr);
    EXPECT_EQ(bare.version, "");
    EXPECT_EQ(bare.admission_state, 0u);

    a.latency_age_ms = 1ull << 40;
    auto hop = mb::hop_observation_from_ann(a);
    EXPECT_EQ(hop.latency_age_ms, 4294967295u);
    EXPECT_EQ(hop.latency_observer_id.size(), 32u);
    EXPECT_EQ(hop.latency_source, proto::LatencySource::estimated);
    a.latency_observer_id.reset();
    a.latency_source.reset();
    hop = mb::hop_observation_from_ann(a);
    EXPECT_TRUE(hop.latency_observer_id.empty());
    EXPECT_FALSE(hop.latency_source);

    std::uint64_t now = 1'000'000;
    proto::CacheAffinityAdvertisement adv;
    adv.salt.assign(32, 1);
    adv.generated_at_unix_ms = now;
    adv.ttl_ms = 60000;
    EXPECT_TRUE(mb::proto_cache_affinity_to_local(adv, now));
    auto with = [&](auto change) {
        auto x = adv;
        change(x);
        return mb::proto_cache_affinity_to_local(x, now).has_value();
    };
    EXPECT_FALSE(with([](auto& x) { x.salt.pop_back(); }));
    EXPECT_FALSE(with([](auto& x) { x.ttl_ms = 0; }));
    EXPECT_FALSE(with([](auto& x) { x.ttl_ms = 120001; }));
    EXPECT_FALSE(with([](auto& x) { x.entries.resize(129); }));
    EXPECT_TRUE(with([](auto& x) { x.entries.resize(128); }));
    EXPECT_FALSE(with([&](auto& x) { x.generated_at_unix_ms = now + 30001; }));
    EXPECT_TRUE(with([&](auto& x) { x.generated_at_unix_ms = now + 30000; }));
    EXPECT_FALSE(with([&](auto& x) { x.generated_at_unix_ms = now - 60001; }));
}

}  // namespace
