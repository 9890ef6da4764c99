// Gossip and liveness of nodes on the in-memory transport with a manual clock (and one test on
// real QUIC over loopback): convergence of who serves which model, death of a silent node,
// leaving, refusal of forged and replayed records, and blocks that survive a restart.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "support/protobuf.hpp"
#include "tarnet_membership/conversions.hpp"
#include "tarnet_protocol/framing.hpp"
#include "tarnet_protocol/signing.hpp"
#include "tarnet_transport/memory.hpp"
#include "vuvi/connections/invite.hpp"
#include "vuvi/gossip/gossip.hpp"

namespace vuvi::gossip {
namespace {

namespace aio = support::async;
namespace fs = std::filesystem;
namespace pb = support::protobuf;
using namespace std::chrono_literals;
using vuvi::node::NodeSpec;

struct Abort {};
struct Failer {
    const char* file;
    int line;
    const char* expr;
    [[noreturn]] void operator=(const ::testing::Message& m) const {
        ADD_FAILURE_AT(file, line) << "failed: " << expr << " " << m;
        throw Abort{};
    }
};
#define CO_ASSERT_TRUE(c) \
    if (c) {              \
    } else                \
        Failer{__FILE__, __LINE__, #c} = ::testing::Message()

// Passing runs never wait this long; it only has to outlast a machine busy with other builds.
constexpr auto kEventLimit = 30s;

template <class Pred>
aio::Task<bool> eventually(Pred pred) {
    auto deadline = std::chrono::steady_clock::now() + kEventLimit;
    for (;;) {
        if (co_await pred()) co_return true;
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        (void)co_await aio::sleep_for(5ms);
    }
}

struct Output {
    std::mutex m;
    std::vector<std::string> lines;
    std::size_t count(const std::string& part) {
        std::lock_guard lk(m);
        std::size_t n = 0;
        for (const auto& l : lines)
            n += l.find(part) != std::string::npos;
        return n;
    }
};

struct TestNode {
    Node node;
    GossipNode gossip;
    std::shared_ptr<Output> out = std::make_shared<Output>();
    PeerId id() const { return node.id(); }
};

// One model name (a braced list inside co_await trips GCC 12's coroutine lowering).
std::vector<std::string> one(std::string m) {
    std::vector<std::string> v;
    v.push_back(std::move(m));
    return v;
}

using View = std::map<std::string, std::set<PeerId>>;

class GossipTest : public ::testing::Test {
  public:
    aio::Runtime rt{{.worker_threads = 4, .name = "gossip"}};
    tarnet_transport::MemoryNetwork net;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    fs::path dir;

    void SetUp() override {
        dir = fs::temp_directory_path()
              / ("vuvi-gossip-" + std::to_string(::getpid()) + "-"
                 + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    NodeSpec spec(const std::string& name, bool quic = false) {
        NodeSpec s;
        s.key_path = dir / (name + ".key");
        s.role = tarnet_membership::NodeRole::host(8080);
        s.log = [name](vuvi::node::LogLevel, const std::string& l) {
            if (getenv("GOSSIP_DEBUG")) fprintf(stderr, "[%s] %s\n", name.c_str(), l.c_str());
        };
        if (quic) {
            s.relay_disable_reason = vuvi::node::RelayDisableReason::Embedded;
            s.bind_ip = tarnet_transport::SocketAddr::parse("127.0.0.1:0");
        } else {
            s.bind_endpoint = [this](vuvi::node::EndpointConfig c) {
                return net.bind(std::move(c));
            };
        }
        return s;
    }

    aio::Task<TestNode> start(const std::string& name, std::vector<std::string> models,
                              bool quic = false) {
        TestNode t;
        auto r = co_await Node::start_with_spec(spec(name, quic));
        CO_ASSERT_TRUE(r) << r.error();
        t.node = r->first;
        GossipOptions o;
        o.clock = clock;
        o.state_dir = dir / (name + "-state");
        o.output = [out = t.out](OutputKind, const std::string& s) {
            std::lock_guard lk(out->m);
            out->lines.push_back(s);
        };
        o.limits = {200ms, 200ms, 200ms};
        t.gossip = GossipNode::install(t.node, o);
        t.gossip.set_local_models({.serving = std::move(models)});
        t.node.start_accepting();
        co_return t;
    }

    // Moves the manual clock by whole heartbeat intervals, giving each cycle real time to run.
    aio::Task<void> heartbeats(int n) {
        for (int i = 0; i < n; ++i) {
            clock->advance(60s);
            (void)co_await aio::sleep_for(150ms);
        }
    }
};

aio::Task<void> shutdown(TestNode& n) {
    n.gossip.stop_heartbeat();
    co_await n.node.shutdown_control_listener();
    co_await n.node.close_endpoint();
}

View expected_view(const std::vector<TestNode*>& nodes,
                   const std::vector<std::vector<std::string>>& models) {
    View v;
    for (std::size_t i = 0; i < nodes.size(); ++i)
        for (const auto& m : models[i])
            v[m].insert(nodes[i]->id());
    return v;
}

TEST_F(GossipTest, FiveNodesConvergeOnWhoServesWhichModel) {
    rt.block_on([](GossipTest& t) -> aio::Task<void> {
        std::vector<TestNode> n;
        std::vector<std::vector<std::string>> models;
        for (int i = 0; i < 5; ++i) {
            models.push_back({"model-" + std::to_string(i)});
            n.push_back(co_await t.start("n" + std::to_string(i), models.back()));
        }
        std::vector<TestNode*> all;
        for (auto& x : n)
            all.push_back(&x);
        // A chain: each node knows only the one before it. Gossip spreads the rest.
        for (int i = 1; i < 5; ++i) {
            auto c = co_await n[i].node.connect_to_peer(n[i - 1].node.addr());
            CO_ASSERT_TRUE(c) << c.error();
        }
        for (auto& x : n)
            x.gossip.start_heartbeat();
        auto converged = [&]() -> aio::Task<bool> {
            auto want = expected_view(all, models);
            for (auto& x : n)
                if (co_await x.gossip.model_view() != want) co_return false;
            co_return true;
        };
        // Within one heartbeat interval every node knows every model's host.
        const auto t0 = t.clock->now();
        bool done = co_await converged();
        for (int i = 0; i < 2 && !done; ++i) {
            co_await t.heartbeats(1);
            done = co_await eventually(converged);
        }
        EXPECT_TRUE(done);
        EXPECT_LE(t.clock->now() - t0, 60s);
        // Every node reaches every other directly and routes each model to its host.
        for (std::size_t i = 0; i < n.size(); ++i) {
            EXPECT_EQ((co_await n[i].gossip.peers()).size(), 4u);
            for (std::size_t j = 0; j < n.size(); ++j) {
                if (i == j) continue;
                auto hosts = co_await n[i].gossip.hosts_for_model(models[j][0]);
                EXPECT_EQ(hosts, std::vector<PeerId>{n[j].id()}) << i << " -> " << j;
            }
        }

        // A change of one node's models reaches every node by the next heartbeat.
        models[2] = {"model-2", "fresh"};
        n[2].gossip.set_local_models({.serving = models[2]});
        co_await t.heartbeats(1);
        EXPECT_TRUE(co_await eventually(converged));
        for (auto& x : n)
            co_await shutdown(x);
    }(*this));
}

TEST_F(GossipTest, SilentNodeIsDeclaredDeadAndRemovedFromEveryView) {
    rt.block_on([](GossipTest& t) -> aio::Task<void> {
        std::vector<TestNode> n;
        for (int i = 0; i < 5; ++i)
            n.push_back(co_await t.start("n" + std::to_string(i), one("m" + std::to_string(i))));
        for (int i = 1; i < 5; ++i)
            CO_ASSERT_TRUE(co_await n[i].node.connect_to_peer(n[0].node.addr()));
        auto everyone_knows = [&]() -> aio::Task<bool> {
            for (int i = 0; i < 4; ++i)
                if ((co_await n[i].gossip.model_view())["m4"].size() != 1) co_return false;
            co_return true;
        };
        CO_ASSERT_TRUE(co_await eventually(everyone_knows));
        // n4 hangs: its transport still takes streams but nothing answers them, no dial
        // reaches it, and it sends nothing.
        auto hang = [](Node, vuvi::node::IncomingStream s) -> aio::Task<void> {
            (void)co_await s.recv.read_to_end(1 << 24);
            (void)co_await aio::sleep_for(3600s);
        };
        for (auto type : {vuvi::node::stream_type::kGossip, vuvi::node::stream_type::kPeerDown,
                          vuvi::node::stream_type::kPeerLeaving})
            n[4].node.set_stream_handler(type, hang);
        n[4].node.set_gossip_initiator([](Node, Connection) -> aio::Task<Result<>> {
            co_return std::unexpected(std::string("hung"));
        });
        t.net.set_unreachable(n[4].id(), true);
        for (int i = 0; i < 4; ++i)
            n[i].gossip.start_heartbeat();
        auto gone_everywhere = [&]() -> aio::Task<bool> {
            for (int i = 0; i < 4; ++i) {
                auto view = co_await n[i].gossip.model_view();
                if (view.contains("m4")) co_return false;
                for (const auto& p : co_await n[i].gossip.all_peers())
                    if (p.id == n[4].id()) co_return false;
            }
            co_return true;
        };
        // Seen within 180 s excuses a failure; two counted failures declare death.
        int intervals = 0;
        while (!co_await gone_everywhere() && intervals < 10) {
            co_await t.heartbeats(1);
            ++intervals;
        }
        EXPECT_TRUE(co_await eventually(gone_everywhere));
        EXPECT_LE(intervals, 8);
        std::size_t declared = 0;
        for (int i = 0; i < 4; ++i)
            declared += n[i].out->count("removing + broadcasting death");
        if (getenv("GOSSIP_DEBUG"))
            for (int i = 0; i < 4; ++i)
                for (auto& l : n[i].out->lines)
                    fprintf(stderr, "n%d: %s\n", i, l.c_str());
        EXPECT_GE(declared, 1u);
        // The survivors still know one another.
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ((co_await n[i].gossip.model_view()).size(), 4u);
        // A dead node is not learnt again from a peer's rebroadcast.
        co_await t.heartbeats(2);
        EXPECT_TRUE(co_await gone_everywhere());
        for (int i = 0; i < 4; ++i)
            co_await shutdown(n[i]);
        co_await shutdown(n[4]);
    }(*this));
}

TEST_F(GossipTest, LeavingNodeIsRemovedAtOnce) {
    rt.block_on([](GossipTest& t) -> aio::Task<void> {
        std::vector<TestNode> n;
        for (int i = 0; i < 4; ++i)
            n.push_back(co_await t.start("n" + std::to_string(i), one("m" + std::to_string(i))));
        for (int i = 1; i < 4; ++i)
            CO_ASSERT_TRUE(co_await n[i].node.connect_to_peer(n[0].node.addr()));
        auto known = [&](bool want) -> aio::Task<bool> {
            for (int i = 0; i < 3; ++i)
                if ((co_await n[i].gossip.model_view()).contains("m3") != want) co_return false;
            co_return true;
        };
        CO_ASSERT_TRUE(co_await eventually([&] { return known(true); }));
        const auto before = t.clock->now();
        co_await n[3].gossip.broadcast_leaving();
        co_await shutdown(n[3]);
        // No clock movement: removal does not wait for a heartbeat.
        EXPECT_TRUE(co_await eventually([&] { return known(false); }));
        EXPECT_EQ(t.clock->now(), before);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(n[i].out->count("announced clean shutdown"), 1u);
        // Its old announcement, still held by nobody, does not bring it back.
        for (int i = 0; i < 3; ++i)
            n[i].gossip.start_heartbeat();
        co_await t.heartbeats(2);
        EXPECT_TRUE(co_await known(false));
        for (int i = 0; i < 3; ++i)
            co_await shutdown(n[i]);
    }(*this));
}

// ---- signed records ---------------------------------------------------------------------------

std::array<std::uint8_t, 32> seed(std::uint8_t n) {
    std::array<std::uint8_t, 32> s{};
    s.fill(n);
    return s;
}

// A signed node record of the node with `key`, serving `model`.
proto::SignedNodeRecord record(const std::array<std::uint8_t, 32>& key, std::uint64_t seq,
                               std::uint64_t issued, const std::string& model) {
    proto::NodeRecord body;
    body.role = proto::NodeRole::host;
    body.http_port = 8080;
    body.version = "0.79.0";
    body.serving_models = {model};
    body.hosted_models = {model};
    auto encoded = pb::encode(body);
    auto v = VerifiedRecord::sign(tarnet_membership::kNodeRecordPolicy, key, seq, issued, encoded);
    return {v.bytes(), support::Bytes(v.signature().begin(), v.signature().end()), std::nullopt};
}

template <class... R>
std::vector<proto::SignedNodeRecord> recs(R... r) {
    std::vector<proto::SignedNodeRecord> v;
    (v.push_back(std::move(r)), ...);
    return v;
}

// A frame from the sender with `key`: its own announcement and the given records.
tarnet_protocol::gossip::InboundGossip frame_from(const std::array<std::uint8_t, 32>& key,
                                                  std::vector<proto::SignedNodeRecord> records) {
    tarnet_protocol::gossip::InboundGossip in;
    PeerAnnouncement own;
    own.addr.id = tarnet_protocol::ed25519_public_key(key);
    own.role = tarnet_membership::NodeRole::host(8080);
    own.version = "0.79.0";
    own.serving_models = {"sender-model"};
    in.announcements.push_back(tarnet_membership::local_ann_to_proto_ann(own));
    in.signed_records = std::move(records);
    return in;
}

TEST_F(GossipTest, ForgedExpiredAndReplayedRecordsNeverReachAView) {
    rt.block_on([](GossipTest& t) -> aio::Task<void> {
        auto a = co_await t.start("a", one("a-model"));
        auto relay = seed(7), victim = seed(9), forger = seed(11);
        PeerId relay_id = tarnet_protocol::ed25519_public_key(relay);
        PeerId victim_id = tarnet_protocol::ed25519_public_key(victim);
        const std::uint64_t now = t.clock->unix_ms();
        auto deliver = [&](std::vector<proto::SignedNodeRecord> records) -> aio::Task<void> {
            auto list = co_await a.gossip.resolve_inbound_gossip(
                relay_id, frame_from(relay, std::move(records)));
            auto applied =
                co_await a.gossip.apply_gossip_announcements(relay_id, std::move(list), 5, false);
            CO_ASSERT_TRUE(applied) << applied.error();
        };
        auto victim_models = [&]() -> aio::Task<std::set<std::string>> {
            std::set<std::string> out;
            for (auto& [model, hosts] : co_await a.gossip.model_view())
                if (hosts.contains(victim_id)) out.insert(model);
            co_return out;
        };

        // Forged: the victim's id in the header, the forger's signature.
        auto forged = record(forger, 5, now, "stolen");
        std::copy(victim_id.begin(), victim_id.end(), forged.signed_.begin());
        // Expired: the victim's own signature, but issued 61 minutes ago.
        auto stale = record(victim, 1, now - 61 * 60 * 1000, "stale");
        // Bit-flipped body under a genuine signature.
        auto tampered = record(victim, 6, now, "tampered");
        tampered.signed_.back() ^= 1;
        co_await deliver(recs(forged, stale, tampered));
        EXPECT_TRUE((co_await victim_models()).empty());
        // The relay itself is a direct peer; its frame's unsigned part still applied.
        EXPECT_TRUE((co_await a.gossip.model_view())["sender-model"].contains(relay_id));

        // A genuine record is taken; an older one replayed afterwards is not.
        co_await deliver(recs(record(victim, 20, now, "current")));
        {
            auto got = co_await victim_models();
            EXPECT_EQ(got, std::set<std::string>{"current"});
        }
        co_await deliver(recs(record(victim, 10, now, "replayed")));
        {
            auto got = co_await victim_models();
            EXPECT_EQ(got, std::set<std::string>{"current"});
        }
        // An unsigned announcement about the victim does not override its signed record.
        auto in = frame_from(relay, recs(record(victim, 20, now, "current")));
        PeerAnnouncement lie;
        lie.addr.id = victim_id;
        lie.role = tarnet_membership::NodeRole::host(8080);
        lie.serving_models = {"lie"};
        in.announcements.insert(in.announcements.begin(),
                                tarnet_membership::local_ann_to_proto_ann(lie));
        auto list = co_await a.gossip.resolve_inbound_gossip(relay_id, std::move(in));
        CO_ASSERT_TRUE(
            co_await a.gossip.apply_gossip_announcements(relay_id, std::move(list), 5, false));
        {
            auto got = co_await victim_models();
            EXPECT_EQ(got, std::set<std::string>{"current"});
        }
        co_await shutdown(a);
    }(*this));
}

TEST_F(GossipTest, SignedGossipOnlyVuviLearnsThirdPartiesFromRecordsAlone) {
    rt.block_on([](GossipTest& t) -> aio::Task<void> {
        TestNode a;
        auto r = co_await Node::start_with_spec(t.spec("a"));
        CO_ASSERT_TRUE(r);
        a.node = r->first;
        a.gossip = GossipNode::install(a.node, {.clock = t.clock, .require_signed_gossip = true});
        auto relay = seed(3);
        PeerId relay_id = tarnet_protocol::ed25519_public_key(relay);
        auto in = frame_from(relay, {});
        PeerAnnouncement third;
        third.addr.id = tarnet_protocol::ed25519_public_key(seed(4));
        third.role = tarnet_membership::NodeRole::host(8080);
        third.serving_models = {"unsigned"};
        in.announcements.push_back(tarnet_membership::local_ann_to_proto_ann(third));
        auto list = co_await a.gossip.resolve_inbound_gossip(relay_id, std::move(in));
        CO_ASSERT_TRUE(list.size() == 1u);
        EXPECT_EQ(list[0].first.id, relay_id);
        co_await a.node.close_endpoint();
    }(*this));
}

TEST_F(GossipTest, WrongOrMissingDirectAnnouncementRefusesTheFrame) {
    const PeerId s = tarnet_protocol::ed25519_public_key(seed(1));
    Announced none;
    EXPECT_EQ(direct_announcement(none, s).error(), "gossip payload from "
                                                        + tarnet_membership::short_id(s)
                                                        + " omitted its direct announcement");
    Announced twice(2, {EndpointAddr{s, {}}, PeerAnnouncement{}});
    EXPECT_EQ(direct_announcement(twice, s).error(),
              "gossip payload from " + tarnet_membership::short_id(s)
                  + " contains multiple direct announcements");
}

TEST_F(GossipTest, PeerBlockKeepsAHostOutOfRoutingAcrossARestart) {
    rt.block_on([](GossipTest& t) -> aio::Task<void> {
        auto a = co_await t.start("a", {});
        auto b = co_await t.start("b", one("m"));
        CO_ASSERT_TRUE(co_await a.node.connect_to_peer(b.node.addr()));
        {
            auto hosts = co_await a.gossip.hosts_for_model("m");
            EXPECT_EQ(hosts, std::vector<PeerId>{b.id()});
        }
        CO_ASSERT_TRUE(a.gossip.peer_blocks().block(b.id(), peer_blocks::BlockLength::UntilUndone,
                                                    peer_blocks::Requester::operator_(),
                                                    std::nullopt, peer_blocks::now_ms()));
        EXPECT_TRUE((co_await a.gossip.hosts_for_model("m")).empty());
        co_await shutdown(a);
        // The same node again, same key and state directory.
        auto again = co_await t.start("a", {});
        CO_ASSERT_TRUE(co_await again.node.connect_to_peer(b.node.addr()));
        EXPECT_EQ((co_await again.gossip.peers()).size(), 1u);
        EXPECT_TRUE((co_await again.gossip.hosts_for_model("m")).empty());
        EXPECT_TRUE((co_await again.gossip.routable_peers()).empty());
        co_await shutdown(again);
        co_await shutdown(b);
    }(*this));
}

TEST_F(GossipTest, PeerDownReportAboutALiveRecentPeerIsIgnoredAndCoolsDown) {
    rt.block_on([](GossipTest& t) -> aio::Task<void> {
        auto a = co_await t.start("a", one("ma"));
        auto b = co_await t.start("b", one("mb"));
        auto c = co_await t.start("c", one("mc"));
        // c learns b from a's answer and dials it: a full mesh of three.
        CO_ASSERT_TRUE(co_await b.node.connect_to_peer(a.node.addr()));
        CO_ASSERT_TRUE(co_await c.node.connect_to_peer(a.node.addr()));
        CO_ASSERT_TRUE(co_await eventually([&]() -> aio::Task<bool> {
            co_return (co_await b.gossip.model_view()).contains("mc");
        }));
        // b lies to a that c died; a saw c just now and keeps it.
        co_await b.gossip.broadcast_peer_down(c.id());
        CO_ASSERT_TRUE(co_await eventually([&]() -> aio::Task<bool> {
            co_return a.out->count("but seen recently (direct alive), ignoring") == 1;
        }));
        EXPECT_TRUE((co_await a.gossip.model_view()).contains("mc"));
        // A second report from the same reporter is ignored without a word.
        co_await b.gossip.broadcast_peer_down(c.id());
        (void)co_await aio::sleep_for(100ms);
        EXPECT_EQ(a.out->count("reported dead"), 1u);
        EXPECT_TRUE((co_await a.gossip.model_view()).contains("mc"));
        for (auto* x : {&a, &b, &c})
            co_await shutdown(*x);
    }(*this));
}

TEST_F(GossipTest, GossipRecordsTheSelectedPathAndItsRoundTripTime) {
    rt.block_on([](GossipTest& t) -> aio::Task<void> {
        auto a = co_await t.start("a", one("ma"));
        auto b = co_await t.start("b", one("mb"));
        t.net.set_path(a.id(), b.id(), tarnet_transport::PathInfo::Kind::relay, 40ms);
        CO_ASSERT_TRUE(co_await a.node.connect_to_peer(b.node.addr()));
        auto conn = co_await a.node.connection_to(b.id());
        CO_ASSERT_TRUE(conn.has_value());
        auto snap = selected_path_snapshot(*conn);
        EXPECT_EQ(snap.kind, SelectedPathKind::Relay);
        EXPECT_EQ(snap.rtt_ms, 40u);
        EXPECT_FALSE(selected_connection_is_direct(*conn));
        // The answering side has no exchange time of its own: it always reports the path.
        EXPECT_TRUE(co_await eventually(
            [&]() -> aio::Task<bool> { co_return b.out->count("RTT: 40ms (relay)") == 1; }));
        std::optional<std::uint32_t> sample;
        for (const auto& p : co_await a.gossip.peers())
            if (p.latest_rtt_sample) sample = p.latest_rtt_sample->second;
        EXPECT_EQ(sample, 40u);
        for (auto* x : {&a, &b})
            co_await shutdown(*x);
    }(*this));
}

TEST_F(GossipTest, JoinRaceCommitsTheCandidateThatAnswers) {
    rt.block_on([](GossipTest& t) -> aio::Task<void> {
        auto a = co_await t.start("a", one("ma"));
        auto b = co_await t.start("b", one("mb"));
        auto c = co_await t.start("c", one("mc"));
        auto gone = co_await t.start("gone", one("mg"));
        CO_ASSERT_TRUE(co_await c.node.connect_to_peer(b.node.addr()));
        t.net.set_unreachable(gone.id(), true);
        auto token = [](const TestNode& n) {
            return JoinToken{vuvi::connections::encode_endpoint_addr_token(n.node.addr()),
                             std::nullopt};
        };
        // One token is no race.
        std::vector<JoinToken> single;
        single.push_back(token(b));
        auto none = co_await a.gossip.join_first_responsive_candidate(std::move(single));
        CO_ASSERT_TRUE(none.has_value());
        EXPECT_FALSE(none->has_value());
        // Itself, a broken token, an unreachable peer and a live one: the live one wins.
        std::vector<JoinToken> tokens;
        tokens.push_back(token(a));
        tokens.push_back({"not a token", std::nullopt});
        tokens.push_back(token(gone));
        tokens.push_back({token(b).token, "bootstrap b"});
        auto won = co_await a.gossip.join_first_responsive_candidate(std::move(tokens));
        CO_ASSERT_TRUE(won.has_value()) << won.error();
        CO_ASSERT_TRUE(won->has_value());
        EXPECT_EQ((*won)->addr.id, b.id());
        EXPECT_EQ((*won)->label, "bootstrap b");
        EXPECT_TRUE(co_await a.node.connection_to(b.id()));
        EXPECT_EQ(a.out->count("Racing 2 auto-join bootstrap candidates"), 1u);
        // The peers the winner announced are dialled too.
        EXPECT_TRUE(co_await eventually([&]() -> aio::Task<bool> {
            co_return (co_await a.node.connection_to(c.id())).has_value();
        }));
        // With only dead candidates left the caller falls back to joining one by one.
        std::vector<JoinToken> dead;
        dead.push_back(token(gone));
        dead.push_back(token(gone));
        auto fallback = co_await a.gossip.join_first_responsive_candidate(std::move(dead));
        CO_ASSERT_TRUE(fallback.has_value());
        EXPECT_FALSE(fallback->has_value());
        EXPECT_EQ(a.out->count("falling back to serial join"), 1u);
        for (auto* x : {&a, &b, &c, &gone})
            co_await shutdown(*x);
    }(*this));
}

TEST(OwnerAttestation, RenewedWhenThirtySixHoursOrLessRemain) {
    auto owner = tarnet_identity::keys::OwnerKeypair::generate();
    PeerId node = tarnet_protocol::ed25519_public_key(seed(5));
    const std::uint64_t now = 1'700'000'000'000;
    auto cert = *tarnet_identity::ownership::sign_node_ownership(
        owner, node, now + kOwnershipRenewWithinMs, "rack-1", std::nullopt);
    auto due = renewed_owner_attestation(owner, node, cert, now);
    ASSERT_TRUE(due && *due);
    EXPECT_EQ((*due)->claim.expires_at_unix_ms, now + kOwnershipLifetimeMs);
    EXPECT_EQ((*due)->claim.node_label, "rack-1");
    auto not_yet = renewed_owner_attestation(owner, node, cert, now - 1);
    ASSERT_TRUE(not_yet);
    EXPECT_FALSE(*not_yet);
    auto expired = renewed_owner_attestation(owner, node, cert, now + 10 * kOwnershipLifetimeMs);
    ASSERT_TRUE(expired && *expired);
}

TEST_F(GossipTest, HeartbeatRenewsTheCertificateAndPeersSeeTheNewOne) {
    rt.block_on([](GossipTest& t) -> aio::Task<void> {
        auto owner = std::make_shared<tarnet_identity::keys::OwnerKeypair>(
            tarnet_identity::keys::OwnerKeypair::generate());
        auto r = co_await Node::start_with_spec(t.spec("owned"));
        CO_ASSERT_TRUE(r);
        TestNode a;
        a.node = r->first;
        const std::uint64_t now = t.clock->unix_ms();
        GossipOptions o;
        o.clock = t.clock;
        o.owner_key = owner;
        o.ownership = *tarnet_identity::ownership::sign_node_ownership(
            *owner, a.id(), now + 3600 * 1000, std::nullopt, std::nullopt);
        o.ownership_path = t.dir / "node-ownership.json";
        a.gossip = GossipNode::install(a.node, o);
        a.node.start_accepting();
        auto b = co_await t.start("b", one("mb"));
        std::map<PeerId, std::uint32_t> failures;
        co_await a.gossip.run_heartbeat_cycle(failures);
        auto cert = a.gossip.ownership();
        CO_ASSERT_TRUE(cert.has_value());
        EXPECT_GE(cert->claim.expires_at_unix_ms, now + kOwnershipLifetimeMs);
        EXPECT_TRUE(fs::exists(t.dir / "node-ownership.json"));
        // The next gossip carries it, and the peer verifies it.
        CO_ASSERT_TRUE(co_await a.node.connect_to_peer(b.node.addr()));
        auto peers = co_await b.gossip.peers();
        CO_ASSERT_TRUE(peers.size() == 1u);
        EXPECT_EQ(peers[0].announcement.owner_attestation, cert);
        EXPECT_EQ(peers[0].owner.status, tarnet_identity::ownership::OwnershipStatus::Verified);
        co_await shutdown(a);
        co_await shutdown(b);
    }(*this));
}

TEST(DiscoveredPeers, PassiveClientsAndOldVersionsAreNotDialled) {
    auto client = [] {
        PeerAnnouncement a;
        a.role = tarnet_membership::NodeRole::client();
        return a;
    };
    EXPECT_TRUE(discovered_peer_is_filtered(client()));
    auto with_host = client();
    with_host.hostname = "laptop";
    auto measured = client();
    measured.latency_source = tarnet_membership::LatencySource::Direct;
    auto asking = client();
    asking.requested_models = {"m"};
    auto hosting = client();
    hosting.hosted_models = std::vector<std::string>{"m"};
    for (const auto& a : {with_host, measured, asking, hosting})
        EXPECT_FALSE(discovered_peer_is_filtered(a));
    PeerAnnouncement old;
    old.role = tarnet_membership::NodeRole::host(1);
    old.serving_models = {"m"};
    old.version = "0.59.9";
    EXPECT_TRUE(discovered_peer_is_filtered(old));
    old.version = "0.60.0-rc1";
    EXPECT_FALSE(discovered_peer_is_filtered(old));
}

TEST(TunnelMaps, WholeMapRefusedOnTheFirstBadEntry) {
    PeerId sender = tarnet_protocol::ed25519_public_key(seed(1));
    PeerId target = tarnet_protocol::ed25519_public_key(seed(2));
    auto map = [&](support::Bytes owner, std::uint32_t port, std::size_t target_len = 32) {
        proto::TunnelMap m;
        m.owner_peer_id = std::move(owner);
        proto::TunnelEntry e;
        e.target_peer_id.assign(target.begin(),
                                target.begin() + std::min<std::size_t>(target_len, 32));
        e.target_peer_id.resize(target_len);
        e.tunnel_port = port;
        m.entries.push_back(e);
        return m;
    };
    const support::Bytes own(sender.begin(), sender.end());
    std::map<PeerId, std::map<PeerId, std::uint16_t>> store;
    ASSERT_TRUE(ingest_tunnel_map(sender, map(own, 65535), store));
    EXPECT_EQ(store[sender][target], 65535);
    struct Case {
        proto::TunnelMap m;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {map(support::Bytes(32, 7), 1), "TunnelMap owner_peer_id mismatch"},
             {map(own, 65536), "out-of-range tunnel_port: 65536 (max 65535)"},
             {map(own, 1, 31), "invalid target_peer_id length: 31 (expected 32)"},
         }) {
        auto r = ingest_tunnel_map(sender, c.m, store);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
        // The previous map stays.
        EXPECT_EQ(store[sender][target], 65535);
    }
}

TEST_F(GossipTest, StageConnectionsAndTunnelMapsReachKnownPeers) {
    rt.block_on([](GossipTest& t) -> aio::Task<void> {
        auto a = co_await t.start("a", one("ma"));
        auto b = co_await t.start("b", one("mb"));
        auto err = co_await a.gossip.stage_connection_to_peer(b.id());
        CO_ASSERT_TRUE(!err);
        EXPECT_EQ(err.error(), "No address for stage peer " + tarnet_membership::short_id(b.id()));
        CO_ASSERT_TRUE(co_await a.node.connect_to_peer(b.node.addr()));
        auto stage = co_await a.gossip.stage_connection_to_peer(b.id());
        CO_ASSERT_TRUE(stage.has_value()) << stage.error();
        EXPECT_EQ(stage->alpn(), "corvel-stage/2");
        stage->close(0, "done");
        // b tells a its tunnel map over a 0x03 stream.
        proto::TunnelMap m;
        PeerId bid = b.id();
        m.owner_peer_id.assign(bid.begin(), bid.end());
        proto::TunnelEntry e;
        PeerId aid = a.id();
        e.target_peer_id.assign(aid.begin(), aid.end());
        e.tunnel_port = 9000;
        m.entries.push_back(e);
        auto bi = co_await b.node.open_stream(a.id(), vuvi::node::stream_type::kTunnelMap);
        CO_ASSERT_TRUE(bi.has_value()) << bi.error();
        auto framed = tarnet_protocol::framing::encode_len_prefixed(pb::encode(m));
        CO_ASSERT_TRUE(co_await bi->send.write_all(*framed));
        (void)bi->send.finish();
        EXPECT_TRUE(co_await eventually([&]() -> aio::Task<bool> {
            auto ports = co_await a.gossip.tunnel_map(b.id());
            co_return ports.size() == 1 && ports.begin()->second == 9000;
        }));
        for (auto* x : {&a, &b})
            co_await shutdown(*x);
    }(*this));
}

TEST_F(GossipTest, ThreeNodesGossipOverQuicOnLoopback) {
    rt.block_on([](GossipTest& t) -> aio::Task<void> {
        auto a = co_await t.start("qa", one("qa-model"), true);
        auto b = co_await t.start("qb", one("qb-model"), true);
        auto c = co_await t.start("qc", one("qc-model"), true);
        CO_ASSERT_TRUE(co_await b.node.connect_to_peer(a.node.addr()));
        CO_ASSERT_TRUE(co_await c.node.connect_to_peer(a.node.addr()));
        auto converged = [&]() -> aio::Task<bool> {
            for (auto* x : {&a, &b, &c}) {
                auto v = co_await x->gossip.model_view();
                if (v.size() != 3) co_return false;
            }
            co_return true;
        };
        EXPECT_TRUE(co_await eventually(converged));
        {
            auto hosts = co_await b.gossip.hosts_for_model("qc-model");
            EXPECT_EQ(hosts, std::vector<PeerId>{c.id()});
        }
        co_await c.gossip.broadcast_leaving();
        co_await shutdown(c);
        EXPECT_TRUE(co_await eventually([&]() -> aio::Task<bool> {
            co_return !(co_await a.gossip.model_view()).contains("qc-model")
                && !(co_await b.gossip.model_view()).contains("qc-model");
        }));
        co_await shutdown(b);
        co_await shutdown(a);
    }(*this));
}

}  // namespace
}  // namespace vuvi::gossip
