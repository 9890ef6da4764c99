#include "tarnet_membership/membership.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/digest.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/testing/temp_dir.hpp"
#include "tarnet_membership/identity_files.hpp"

namespace mb = tarnet_membership;
using namespace std::chrono_literals;
using mb::Instant;
using mb::PeerId;

namespace {

PeerId id_of(std::uint8_t b) {
    PeerId id{};
    id.fill(b);
    return id;
}

mb::EndpointAddr addr_of(std::uint8_t b) {
    mb::EndpointAddr a;
    a.id = id_of(b);
    a.insert({mb::TransportAddr::Kind::Ip, "", *mb::SocketAddr::parse("192.168.1.5:4433")});
    return a;
}

mb::PeerAnnouncement ann(std::vector<std::string> serving, std::string version = "0.70.0") {
    mb::PeerAnnouncement a;
    a.serving_models = std::move(serving);
    a.version = std::move(version);
    return a;
}

TEST(PendingConnections, OneOwnerPerPeerAndWaitersSeeItsOutcome) {
    mb::MembershipState s;
    PeerId p = id_of(1);
    EXPECT_FALSE(s.pending_connection_is_active(p));

    auto first = s.reserve_pending_connection(p);
    ASSERT_TRUE(std::holds_alternative<mb::PendingConnectionAttemptOwner>(first));
    auto& owner = std::get<mb::PendingConnectionAttemptOwner>(first);
    EXPECT_EQ(owner.attempt(), 1u);
    EXPECT_TRUE(s.pending_connection_is_active(p));

    auto second = s.reserve_pending_connection(p);
    ASSERT_TRUE(std::holds_alternative<mb::PendingConnectionWaiter>(second));
    auto& waiter = std::get<mb::PendingConnectionWaiter>(second);
    EXPECT_EQ(waiter.attempt(), 1u);
    EXPECT_FALSE(waiter.current());

    std::thread t([&] { owner.publish(mb::PendingConnectionOutcome::Failed("timed out")); });
    auto outcome = waiter.wait_for(5s);
    t.join();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->into_result(p).error(),
              "connection attempt to 0101010101 failed: timed out");
    EXPECT_TRUE(mb::PendingConnectionOutcome::Connected().into_result(p));

    // Dropping the owner closes the attempt: the entry goes and a new owner gets attempt 2.
    first = mb::PendingConnectionWaiter(nullptr, p, 0);
    EXPECT_TRUE(waiter.sender_closed());
    EXPECT_FALSE(s.pending_connection_is_active(p));
    EXPECT_FALSE(s.pending_connections.contains(p));
    auto third = s.reserve_pending_connection(p);
    ASSERT_TRUE(std::holds_alternative<mb::PendingConnectionAttemptOwner>(third));
    EXPECT_EQ(std::get<mb::PendingConnectionAttemptOwner>(third).attempt(), 2u);

    s.remove_pending_connection_if_attempt(p, 1);
    EXPECT_TRUE(s.pending_connections.contains(p));
    s.remove_pending_connection_if_attempt(p, 2);
    EXPECT_FALSE(s.pending_connections.contains(p));
}

TEST(MembershipState, DirectAndTransitivePeersFollowTheirRules) {
    mb::MembershipState s;
    Instant now = mb::Clock::now();
    PeerId own = id_of(9);
    tarnet_identity::ownership::OwnershipSummary owner;

    auto [info, direct] = s.insert_new_direct_peer(addr_of(1), ann({"m1"}), owner, now);
    EXPECT_TRUE(info.direct);
    EXPECT_EQ(direct, 1u);
    EXPECT_TRUE(s.has_fresh_direct_admission(id_of(1), now + 179s));
    EXPECT_FALSE(s.has_fresh_direct_admission(id_of(1), now + 180s));
    EXPECT_FALSE(s.has_fresh_direct_admission(id_of(2), now));

    auto same = s.upsert_existing_direct_peer(addr_of(1), ann({"m1"}), owner, now + 1s);
    ASSERT_TRUE(same);
    EXPECT_FALSE(same->changed);
    auto changed = s.upsert_existing_direct_peer(addr_of(1), ann({"m2"}), owner, now + 2s);
    ASSERT_TRUE(changed);
    EXPECT_TRUE(changed->changed);
    EXPECT_TRUE(changed->plugin_relevant);
    EXPECT_FALSE(s.upsert_existing_direct_peer(addr_of(2), ann({}), owner, now));

    // Transitive: self and recently dead peers are left alone.
    using K = mb::TransitiveOutcome::Kind;
    EXPECT_EQ(s.apply_accepted_transitive_peer(own, addr_of(9), id_of(1), ann({}), owner, now).kind,
              K::Unchanged);
    s.mark_dead(id_of(3), now);
    EXPECT_EQ(
        s.apply_accepted_transitive_peer(own, addr_of(3), id_of(1), ann({}), owner, now + 299s)
            .kind,
        K::Unchanged);
    s.dead_peers.clear();
    EXPECT_EQ(
        s.apply_accepted_transitive_peer(own, addr_of(3), id_of(1), ann({}), owner, now + 3599s)
            .kind,
        K::Unchanged);
    s.recent_deaths.clear();

    auto added =
        s.apply_accepted_transitive_peer(own, addr_of(4), id_of(1), ann({"x"}), owner, now);
    EXPECT_EQ(added.kind, K::Added);
    EXPECT_FALSE(added.peer->direct);
    EXPECT_EQ(added.peer->last_seen, now - 360s);
    EXPECT_EQ(added.peer->bridge_peer_id, id_of(1));

    // A fresh direct peer keeps its own data when others mention it.
    auto kept = s.apply_accepted_transitive_peer(own, addr_of(1), id_of(4), ann({"stale"}), owner,
                                                 now + 10s);
    EXPECT_EQ(kept.kind, K::Updated);
    EXPECT_EQ(kept.peer->announcement.serving_models, std::vector<std::string>{"m2"});
    EXPECT_FALSE(kept.direct_peers);
    EXPECT_EQ(s.peers.at(id_of(1)).last_mentioned, now + 10s);
    auto taken =
        s.apply_accepted_transitive_peer(own, addr_of(4), id_of(1), ann({"y"}), owner, now + 10s);
    EXPECT_EQ(taken.peer->announcement.serving_models, std::vector<std::string>{"y"});
    EXPECT_EQ(taken.direct_peers, 1u);
    EXPECT_TRUE(taken.plugin_relevant);

    // Stale peers: both instants strictly before the cutoff.
    EXPECT_EQ(s.stale_peers(now + 3s), std::vector<PeerId>{});
    EXPECT_EQ(s.stale_peers(now + 11s), (std::vector<PeerId>{id_of(1), id_of(4)}));

    // Removal reports what remains and whether a connection was held; it keeps connections.
    s.connections[id_of(1)] = std::make_shared<mb::PeerConnection>();
    auto removed = s.remove_peer(id_of(1));
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->direct_peers, 0u);
    EXPECT_EQ(removed->all_peers, 1u);
    EXPECT_TRUE(removed->had_connection);
    EXPECT_TRUE(s.connections.contains(id_of(1)));
    EXPECT_FALSE(s.remove_peer(id_of(1)));
    EXPECT_EQ(s.remove_disallowed_peer(id_of(4)), 0u);
    EXPECT_FALSE(s.remove_disallowed_peer(id_of(4)));
}

TEST(MembershipState, HeartbeatHousekeepingAndRebroadcast) {
    mb::MembershipState s;
    Instant t0 = mb::Clock::now();
    s.mark_dead(id_of(1), t0);
    s.mark_dead(id_of(2), t0 + 100s);
    s.peer_down_rejections[{id_of(3), id_of(4)}] = t0;
    auto expired = s.retain_live_heartbeat_state(250s, t0 + 300s);
    EXPECT_EQ(expired, std::vector<PeerId>{id_of(1)});
    EXPECT_TRUE(s.dead_peers.contains(id_of(2)));
    EXPECT_FALSE(s.removed_peers.contains(id_of(1)));  // older than the 250 s given
    EXPECT_TRUE(s.removed_peers.contains(id_of(2)));
    EXPECT_TRUE(s.peer_down_rejections.size() == 1);
    s.retain_live_heartbeat_state(250s, t0 + 600s);
    EXPECT_TRUE(s.peer_down_rejections.empty());
    EXPECT_TRUE(s.recent_deaths.contains(id_of(1)));
    s.retain_live_heartbeat_state(250s, t0 + 3600s);
    EXPECT_FALSE(s.recent_deaths.contains(id_of(1)));

    tarnet_identity::ownership::OwnershipSummary owner;
    s.insert_new_direct_peer(addr_of(5), ann({}, "0.59.3"), owner, t0);
    s.insert_new_direct_peer(addr_of(6), ann({}, "0.60.0-rc1"), owner, t0);
    s.insert_new_direct_peer(addr_of(7), ann({}, "1.2.3"), owner, t0 - 100s);
    auto [anns, left_out] = s.collect_rebroadcast_announcements(t0 - 10s);
    ASSERT_EQ(anns.size(), 1u);
    EXPECT_EQ(anns[0].addr.id, id_of(6));
    EXPECT_EQ(left_out, 1u);
}

TEST(MembershipRules, VersionFloorPeerDownAndRoles) {
    struct Case {
        std::optional<std::string> version;
        bool allowed;
    };
    for (auto c : std::vector<Case>{{std::nullopt, true},
                                    {"", true},
                                    {"garbage", true},
                                    {"0.59.0", false},
                                    {" 0.59.9+build ", false},
                                    {"0.5-beta", false},
                                    {"0.60.0", true},
                                    {"1.0", true},
                                    {"0.x.1", true},
                                    {"0.+1", true},
                                    {"0", true}}) {
        EXPECT_EQ(mb::version_allowed_for_rebroadcast(c.version), c.allowed)
            << c.version.value_or("<none>");
    }

    PeerId own = id_of(1), other = id_of(2);
    EXPECT_EQ(mb::resolve_peer_down(own, other, true), other);
    EXPECT_EQ(mb::resolve_peer_down(own, own, true), std::nullopt);
    EXPECT_EQ(mb::resolve_peer_down(own, other, false), std::nullopt);

    EXPECT_EQ(mb::NodeRole::host(8080).debug_string(), "Host { http_port: 8080 }");
    EXPECT_EQ(mb::NodeRole::worker().debug_string(), "Worker");
    std::string json;
    support::json::write(json, mb::NodeRole::host(8080).to_json());
    EXPECT_EQ(json, R"({"Host":{"http_port":8080}})");
    EXPECT_EQ(*mb::NodeRole::from_json(*support::json::parse(json)), mb::NodeRole::host(8080));
    EXPECT_EQ(*mb::NodeRole::from_json(support::json::Value("Client")), mb::NodeRole::client());
    EXPECT_FALSE(mb::NodeRole::from_json(support::json::Value("Boss")));
    EXPECT_GT(mb::current_time_unix_ms(), 1700000000000u);
}

TEST(Addresses, PublicCandidatesLanCandidatesAndJson) {
    struct Case {
        const char* addr;
        bool public_candidate;
    };
    for (auto c : std::vector<Case>{{"8.8.8.8:53", true},
                                    {"203.0.114.1:1", true},
                                    {"10.1.2.3:1", false},
                                    {"172.16.0.1:1", false},
                                    {"172.32.0.1:1", true},
                                    {"192.168.0.1:1", false},
                                    {"127.0.0.1:1", false},
                                    {"169.254.1.1:1", false},
                                    {"100.64.0.1:1", false},
                                    {"100.128.0.1:1", true},
                                    {"0.0.0.0:1", false},
                                    {"224.0.0.1:1", false},
                                    {"255.255.255.255:1", false},
                                    {"192.0.2.1:1", false},
                                    {"198.18.0.1:1", false},
                                    {"[2001:4860::8888]:53", false}}) {
        auto sa = mb::SocketAddr::parse(c.addr);
        ASSERT_TRUE(sa) << c.addr;
        EXPECT_EQ(mb::is_public_ipv4_candidate(*sa), c.public_candidate) << c.addr;
        EXPECT_EQ(sa->to_string(), c.addr);
    }
    EXPECT_FALSE(mb::SocketAddr::parse("1.2.3.4"));
    EXPECT_FALSE(mb::SocketAddr::parse("1.2.3.4:70000"));

    mb::EndpointAddr a;
    a.id = id_of(0xab);
    for (const char* ip : {"192.168.1.9:7", "8.8.8.8:1", "10.0.0.2:5", "10.0.0.2:5"}) {
        a.insert({mb::TransportAddr::Kind::Ip, "", *mb::SocketAddr::parse(ip)});
    }
    a.insert({mb::TransportAddr::Kind::Relay, "https://relay.example/", {}});
    auto lan = mb::lan_ipv4_candidates(a);
    ASSERT_EQ(lan.size(), 2u);
    EXPECT_EQ(lan[0].to_string(), "10.0.0.2:5");
    EXPECT_EQ(lan[1].to_string(), "192.168.1.9:7");

    std::string json = a.to_json();
    EXPECT_EQ(
        json,
        R"({"id":")" + support::hex_encode(a.id)
            + R"(","addrs":[{"Relay":"https://relay.example/"},{"Ip":"8.8.8.8:1"},{"Ip":"10.0.0.2:5"},{"Ip":"192.168.1.9:7"}]})");
    auto back = mb::EndpointAddr::from_json(*support::json::parse(json));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, a);
}

TEST(PeerInfo, DisplayLatencyPrefersDirectThenPropagatedThenRtt) {
    mb::PeerInfo p;
    Instant now = mb::Clock::now();
    p.rtt_ms = 40;
    auto d = p.display_latency(now);
    EXPECT_EQ(d.latency_ms, 40u);
    EXPECT_EQ(d.source, mb::LatencySource::Unknown);
    p.propagated_latency = mb::PropagatedLatency{70, 500, now - 2s, id_of(3)};
    d = p.display_latency(now);
    EXPECT_EQ(d.latency_ms, 70u);
    EXPECT_EQ(d.age_ms, 2500u);
    EXPECT_EQ(d.source, mb::LatencySource::Estimated);
    EXPECT_EQ(d.observer, id_of(3));
    p.latest_rtt_sample = std::pair{now - 1s, 25u};
    d = p.display_latency(now);
    EXPECT_EQ(d.latency_ms, 25u);
    EXPECT_EQ(d.age_ms, 1000u);
    EXPECT_EQ(d.source, mb::LatencySource::Direct);
    EXPECT_TRUE(mb::MembershipState::peer_has_observed_liveness(p));
    EXPECT_FALSE(mb::MembershipState::peer_has_observed_liveness(mb::PeerInfo{}));

    auto hints = mb::sanitize_model_throughput_hints(
        {{" a ", 1, 1, {}}, {"a", 2, 2, {}}, {"  ", 3, 3, {}}, {"b", 4, 4, {}}});
    ASSERT_EQ(hints.size(), 2u);
    EXPECT_EQ(hints[0].model_name, "a");
    EXPECT_EQ(hints[0].avg_tokens_per_second_milli, 1u);
    EXPECT_EQ(hints[1].model_name, "b");
}

// Runs with HOME and the node key path pointed into a fresh directory.
class IdentityFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
        ::setenv("HOME", dir_.c_str(), 1);
        ::unsetenv("TARNET_NODE_KEY_PATH");
    }
    void TearDown() override {
        ::setenv("HOME", old_home_.c_str(), 1);
        ::unsetenv("TARNET_NODE_KEY_PATH");
    }
    support::testing::TempDir tmp_{"zz-identity"};
    const std::filesystem::path dir_ = tmp_.path();
    std::string old_home_;
};

TEST_F(IdentityFiles, StateDirLastVuviVuviIdAndKeys) {
    EXPECT_EQ(*mb::identity_state_dir(), dir_ / ".tarnet");
    EXPECT_EQ(*mb::adopted_vuvi_membership_path(),
              dir_ / ".tarnet" / "vuvi-adopted-membership.json");
    EXPECT_EQ(*mb::vuvi_genesis_policy_path(), dir_ / ".tarnet" / "vuvi-genesis-policy.json");

    EXPECT_EQ(mb::load_last_vuvi_id(), std::nullopt);
    ASSERT_TRUE(mb::save_last_vuvi_id("vuvi-1"));
    EXPECT_EQ(mb::load_last_vuvi_id(), "vuvi-1");
    { std::ofstream(dir_ / ".tarnet" / "last-vuvi") << "  \n"; }
    EXPECT_EQ(mb::load_last_vuvi_id(), std::nullopt);

    EXPECT_EQ(*mb::generate_vuvi_id("lab", std::nullopt), support::sha256_hex("tarnet:lab:"));
    EXPECT_EQ(*mb::generate_vuvi_id("lab", "pk"), support::sha256_hex("tarnet:lab:pk"));
    EXPECT_FALSE(mb::generate_vuvi_id(std::nullopt, std::nullopt));
    { std::ofstream(dir_ / ".tarnet" / "vuvi-id") << "kept-id\n"; }
    EXPECT_EQ(*mb::generate_vuvi_id(std::nullopt, std::nullopt), "kept-id");

    auto key_path = dir_ / ".tarnet" / "key";
    auto made = mb::load_or_create_key(key_path);
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(made->generated);
    EXPECT_EQ(made->log_line, "Generated new key, saved to " + key_path.string());
    auto loaded = mb::load_or_create_key(key_path);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_FALSE(loaded->generated);
    EXPECT_EQ(loaded->key, made->key);
    EXPECT_EQ(loaded->log_line, "Loaded key from " + key_path.string());

    auto fp = mb::file_fingerprint(key_path);
    ASSERT_TRUE(fp);
    EXPECT_EQ(fp->size, std::filesystem::file_size(key_path));
    EXPECT_GT(fp->mtime_nanos, static_cast<unsigned __int128>(1700000000) * 1000000000u);
    EXPECT_FALSE(mb::file_fingerprint(dir_ / "missing"));

    // Another key path gets its own directory under "identities".
    ::setenv("TARNET_NODE_KEY_PATH", (dir_ / "other-key").c_str(), 1);
    auto scoped = mb::identity_state_dir();
    ASSERT_TRUE(scoped);
    EXPECT_EQ(scoped->parent_path(), dir_ / ".tarnet" / "identities");
    EXPECT_EQ(scoped->filename().string().size(), 16u);
}

TEST_F(IdentityFiles, WeightsDigestIsComputedOnceAndKeptOnDisk) {
    auto model = dir_ / "model.gguf";
    { std::ofstream(model, std::ios::binary) << std::string(3 << 20, 'w'); }
    auto cache = dir_ / "cache" / "weights-digest";
    std::vector<std::optional<std::string>> got(4);
    std::vector<std::thread> threads;
    for (auto& g : got)
        threads.emplace_back([&] { g = mb::weights_digest_for_file_in(model, cache); });
    for (auto& t : threads)
        t.join();
    std::string want = support::sha256_hex(std::string(3 << 20, 'w'));
    for (const auto& g : got)
        EXPECT_EQ(g, want);
    ASSERT_EQ(std::distance(std::filesystem::directory_iterator(cache),
                            std::filesystem::directory_iterator()),
              1);
    auto record = support::json::parse(
        *support::fs::read_text(std::filesystem::directory_iterator(cache)->path()));
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["path"].get_string(), model.string());
    EXPECT_EQ((*record)["size"].get_u64(), 3u << 20);
    EXPECT_EQ((*record)["digest"].get_string(), want);

    // A record left by an earlier run is believed while path, size and time match.
    auto other = dir_ / "other.gguf";
    { std::ofstream(other, std::ios::binary) << "abc"; }
    auto fp = *mb::file_fingerprint(other);
    auto cache2 = dir_ / "cache2";
    std::filesystem::create_directories(cache2);
    std::string fake = std::string(64, 'f');
    std::string rec = R"({"path":")" + other.string() + R"(","size":3,"mtime_nanos":)"
                      + std::to_string(static_cast<std::uint64_t>(fp.mtime_nanos))
                      + R"(,"digest":")" + fake + R"("})";
    {
        std::ofstream(cache2 / (support::sha256_hex(other.string()).substr(0, 32) + ".json"))
            << rec;
    }
    EXPECT_EQ(mb::weights_digest_for_file_in(other, cache2), fake);
    // A changed file is hashed again.
    { std::ofstream(other, std::ios::binary | std::ios::app) << "d"; }
    EXPECT_EQ(mb::weights_digest_for_file_in(other, cache2), support::sha256_hex("abcd"));
    EXPECT_EQ(mb::weights_digest_for_file_in(dir_ / "missing.gguf", cache2), std::nullopt);
}

TEST_F(IdentityFiles, PublicRunsAreRememberedAndPrivateRunsRotateTheKey) {
    EXPECT_EQ(mb::was_previously_public(), false);
    ASSERT_TRUE(mb::mark_was_public());
    EXPECT_EQ(mb::was_previously_public(), true);
    auto key_path = dir_ / ".tarnet" / "key";
    ASSERT_TRUE(mb::load_or_create_key(key_path));
    ASSERT_TRUE(mb::clear_public_identity());
    EXPECT_FALSE(std::filesystem::exists(key_path));
    EXPECT_EQ(mb::was_previously_public(), false);
    EXPECT_TRUE(mb::clear_public_identity());  // nothing left to remove is fine
}

TEST(MembershipJson, RejectionEventsThroughputHintsAndIdentities) {
    mb::VuviRequirementRejectionEvent e{5, mb::VuviRequirementRejectionSource::Gossip,
                                        mb::RejectReason::DirectProofStale, id_of(0xab)};
    std::string out;
    support::json::Writer w(out);
    e.write_json(w);
    EXPECT_EQ(
        out,
        R"({"observed_at_unix_ms":5,"source":"gossip","reason":"direct_proof_stale","message":"the peer's direct admission proof is stale.","peer_id":"ababababab"})");
    e.peer.reset();
    out.clear();
    support::json::Writer w2(out);
    e.write_json(w2);
    EXPECT_EQ(out.find("peer_id"), std::string::npos);

    mb::MembershipState s;
    for (std::uint64_t i = 0; i < 20; ++i)
        s.record_rejection({i, {}, {}, {}});
    ASSERT_EQ(s.rejection_history.size(), 16u);
    EXPECT_EQ(s.rejection_history.front().observed_at_unix_ms, 19u);
    EXPECT_EQ(s.rejection_history.back().observed_at_unix_ms, 4u);

    mb::ModelThroughputHint h{"m", 1500, 3, std::nullopt};
    out.clear();
    support::json::Writer w3(out);
    h.write_json(w3);
    EXPECT_EQ(out,
              R"({"model_name":"m","avg_tokens_per_second_milli":1500,"throughput_samples":3})");
    h.measurement = mb::ThroughputMeasurement{9, 60000, "end_to_end_attempt"};
    out.clear();
    support::json::Writer w4(out);
    h.write_json(w4);
    EXPECT_EQ(
        out,
        R"({"model_name":"m","avg_tokens_per_second_milli":1500,"throughput_samples":3,"measurement":{"observed_at_unix_ms":9,"window_ms":60000,"kind":"end_to_end_attempt"}})");

    auto id = mb::unknown_identity("llama");
    EXPECT_EQ(id.model_name, "llama");
    EXPECT_EQ(id.local_file_name, "llama.gguf");
    EXPECT_EQ(id.source_kind, tarnet_types::vuvi::ServedModelSourceKind::Unknown);
    EXPECT_FALSE(id.repository);
}

}  // namespace
