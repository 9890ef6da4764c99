// Nodes on the in-memory transport: start-up, connections, stream dispatch and shutdown.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "support/protobuf.hpp"
#include "tarnet_transport/memory.hpp"
#include "test_support.hpp"
#include "vuvi/node/frames.hpp"
#include "vuvi/node/node.hpp"

namespace vuvi::node {
namespace {

namespace aio = support::async;
using namespace std::chrono_literals;
namespace st = stream_type;

struct LogCapture {
    std::mutex m;
    std::vector<std::pair<LogLevel, std::string>> lines;
    // Tasks of a closed node may still log after the test let go of its capture.
    static LogSink sink(std::shared_ptr<LogCapture> self) {
        return [self](LogLevel l, const std::string& s) {
            std::lock_guard lk(self->m);
            self->lines.emplace_back(l, s);
        };
    }
    std::size_t count(const std::string& part, std::optional<LogLevel> level = std::nullopt) {
        std::lock_guard lk(m);
        std::size_t n = 0;
        for (const auto& [l, s] : lines)
            if (s.find(part) != std::string::npos && (!level || *level == l)) ++n;
        return n;
    }
};

// How long a test waits for something that must happen. Passing runs never wait this long; it
// only has to outlast a machine busy with many test runs at once, where two seconds did not.
constexpr auto kEventLimit = 30s;

// Waits until `pred` holds, for at most kEventLimit.
template <class Pred>
aio::Task<bool> eventually(Pred pred) {
    auto deadline = std::chrono::steady_clock::now() + kEventLimit;
    for (;;) {
        if (co_await pred()) co_return true;
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        (void)co_await aio::sleep_for(2ms);
    }
}

// The next item within `d`, or nothing.
template <class T>
aio::Task<std::optional<T>> recv_for(aio::Receiver<T>& rx, std::chrono::milliseconds d) {
    auto r = co_await aio::with_timeout(
        [](aio::Receiver<T>& rx) -> aio::Task<aio::Result<T>> { co_return co_await rx.recv(); }(rx),
        d);
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
}

struct Started {
    Node node;
    TunnelChannels channels;
    std::shared_ptr<LogCapture> log = std::make_shared<LogCapture>();
};

class NodeTest : public ::testing::Test {
  public:
    aio::Runtime rt{{.worker_threads = 3, .name = "node"}};
    tarnet_transport::MemoryNetwork net;
    testing::TestDir test_dir{"vuvi-node"};
    const std::filesystem::path& dir = test_dir.path();

    NodeSpec spec(const std::string& name) {
        NodeSpec s;
        s.key_path = dir / (name + ".key");
        s.bind_endpoint = [this](EndpointConfig c) { return net.bind(std::move(c)); };
        return s;
    }

    // Starts a node and opens its accept gate.
    aio::Task<Started> start(NodeSpec s) {
        Started out;
        s.log = LogCapture::sink(out.log);
        auto r = co_await Node::start_with_spec(std::move(s));
        CO_ASSERT_TRUE(r) << r.error();
        out.node = r->first;
        out.channels = std::move(r->second);
        out.node.start_accepting();
        co_return out;
    }
    aio::Task<Started> start(const std::string& name) { return start(spec(name)); }
};

aio::Task<void> shutdown(const Node& n) {
    co_await n.shutdown_control_listener();
    co_await n.close_endpoint();
}

TEST_F(NodeTest, TwoNodesConnectAdmitEachOtherAndCloseInOrder) {
    rt.block_on([](NodeTest& t) -> aio::Task<void> {
        auto a = co_await t.start("a");
        auto b = co_await t.start("b");
        EXPECT_NE(a.node.id(), b.node.id());
        auto c = co_await a.node.connect_to_peer(b.node.addr());
        CO_ASSERT_TRUE(c) << c.error();
        EXPECT_TRUE(co_await a.node.is_admitted(b.node.id()));
        EXPECT_TRUE(co_await a.node.connection_to(b.node.id()));
        // The answering side admitted the dialler through the gossip stream.
        EXPECT_TRUE(co_await eventually([&]() -> aio::Task<bool> {
            co_return co_await b.node.is_admitted(a.node.id())
                && (co_await b.node.connection_to(a.node.id())).has_value();
        }));
        EXPECT_EQ(a.log->count("Connecting to peer "), 1u);
        EXPECT_EQ(b.log->count("Inbound connection from "), 1u);

        // A connected, admitted peer needs no second dial.
        CO_ASSERT_TRUE(co_await a.node.connect_to_peer(b.node.addr()));
        EXPECT_EQ(a.log->count("Connecting to peer "), 1u);

        // b closes first: a's stream loop ends and forgets the connection.
        co_await shutdown(b.node);
        EXPECT_TRUE(b.node.endpoint().is_closed());
        EXPECT_TRUE(co_await eventually([&]() -> aio::Task<bool> {
            co_return !(co_await a.node.connection_to(b.node.id())).has_value();
        }));
        co_await shutdown(a.node);
        EXPECT_TRUE(a.node.endpoint().is_closed());
        // Closing twice is harmless.
        co_await a.node.close_endpoint();
    }(*this));
}

TEST_F(NodeTest, ThreeNodesFormAFullMesh) {
    rt.block_on([](NodeTest& t) -> aio::Task<void> {
        auto a = co_await t.start("a");
        auto b = co_await t.start("b");
        auto c = co_await t.start("c");
        CO_ASSERT_TRUE(co_await a.node.connect_to_peer(b.node.addr()));
        CO_ASSERT_TRUE(co_await a.node.connect_to_peer(c.node.addr()));
        CO_ASSERT_TRUE(co_await b.node.connect_to_peer(c.node.addr()));
        // Connecting to oneself succeeds without a connection.
        CO_ASSERT_TRUE(co_await c.node.connect_to_peer(c.node.addr()));
        EXPECT_FALSE(co_await c.node.connection_to(c.node.id()));
        for (auto* x : {&a, &b, &c})
            for (auto* y : {&a, &b, &c}) {
                if (x == y) continue;
                EXPECT_TRUE(co_await eventually([&]() -> aio::Task<bool> {
                    co_return co_await x->node.is_admitted(y->node.id());
                })) << "one of the six directions is missing";
            }
        for (auto* x : {&c, &b, &a})
            co_await shutdown(x->node);
    }(*this));
}

TEST_F(NodeTest, FiftyConcurrentCallersMakeOneConnection) {
    rt.block_on([](NodeTest& t) -> aio::Task<void> {
        auto a = co_await t.start("a");
        auto b = co_await t.start("b");
        std::vector<aio::JoinHandle<std::expected<void, std::string>>> callers;
        for (int i = 0; i < 50; ++i)
            callers.push_back(aio::spawn(a.node.connect_to_peer(b.node.addr())));
        for (auto& h : callers) {
            auto r = co_await h;
            CO_ASSERT_TRUE(r);
            EXPECT_TRUE(*r) << r->error();
        }
        EXPECT_EQ(a.log->count("Connecting to peer "), 1u);
        EXPECT_TRUE(co_await eventually(
            [&]() -> aio::Task<bool> { co_return b.log->count("Inbound connection from ") == 1; }));
        co_await shutdown(a.node);
        co_await shutdown(b.node);
    }(*this));
}

TEST_F(NodeTest, ConcurrentCallersShareOneFailure) {
    rt.block_on([](NodeTest& t) -> aio::Task<void> {
        auto a = co_await t.start("a");
        auto b = co_await t.start("b");
        // A first gossip that fails slowly: every caller arrives while the one dial runs.
        a.node.set_gossip_initiator(
            [](Node, Connection) -> aio::Task<std::expected<void, std::string>> {
                (void)co_await aio::sleep_for(50ms);
                co_return std::unexpected(std::string("gossip refused"));
            });
        std::vector<aio::JoinHandle<std::expected<void, std::string>>> callers;
        for (int i = 0; i < 10; ++i)
            callers.push_back(aio::spawn(a.node.connect_to_peer(b.node.addr())));
        for (auto& h : callers) {
            auto r = co_await h;
            CO_ASSERT_TRUE(r);
            CO_ASSERT_TRUE(!*r);
            EXPECT_NE(r->error().find("gossip refused"), std::string::npos) << r->error();
        }
        EXPECT_EQ(a.log->count("Connecting to peer "), 1u);
        // The connection whose gossip failed never entered the table.
        EXPECT_FALSE(co_await a.node.connection_to(b.node.id()));
        EXPECT_FALSE(co_await a.node.is_admitted(b.node.id()));

        // The failure is not remembered: the next call dials again.
        a.node.set_gossip_initiator(minimal_gossip);
        CO_ASSERT_TRUE(co_await a.node.connect_to_peer(b.node.addr()));
        EXPECT_EQ(a.log->count("Connecting to peer "), 2u);

        // A dial that fails says so.
        auto far = co_await t.start("far");
        t.net.set_unreachable(far.node.id(), true);
        auto unreachable = co_await a.node.connect_to_peer(far.node.addr());
        CO_ASSERT_TRUE(!unreachable);
        EXPECT_EQ(unreachable.error().rfind("Failed to connect to ", 0), 0u) << unreachable.error();
        co_await shutdown(far.node);

        // A peer declared dead is skipped without dialling.
        auto c = co_await t.start("c");
        co_await a.node.mark_dead(c.node.id());
        CO_ASSERT_TRUE(co_await a.node.connect_to_peer(c.node.addr()));
        EXPECT_FALSE(co_await a.node.connection_to(c.node.id()));
        EXPECT_EQ(a.log->count("Skipping connection to dead peer "), 1u);
        for (auto* x : {&a, &b, &c})
            co_await shutdown(x->node);
    }(*this));
}

struct Seen {
    std::uint8_t type = 0;
    bool has_send = false;
    bool has_permit = false;
    std::string body;
};

aio::Task<void> record(aio::UnboundedSender<Seen> tx, IncomingStream s) {
    Seen seen{s.type, false, s.permit.has_value(), {}};
    auto body = co_await s.recv.read_to_end(1024);
    if (body) seen.body.assign(body->begin(), body->end());
    // Only streams that carry a send half can answer.
    auto ok = s.send.finish();
    seen.has_send = ok.has_value();
    tx.send(std::move(seen));
}

TEST_F(NodeTest, EachStreamTypeReachesItsHandler) {
    rt.block_on([](NodeTest& t) -> aio::Task<void> {
        auto a = co_await t.start("a");
        auto b = co_await t.start("b");
        auto [tx, rx] = aio::unbounded_channel<Seen>();
        struct Case {
            std::uint8_t type;
            bool send_half;
            bool permit;
        };
        const std::vector<Case> cases = {
            {st::kTunnelMap, false, false},         {st::kRouteRequest, true, true},
            {st::kPeerDown, false, false},          {st::kPeerLeaving, false, false},
            {st::kPluginChannel, true, true},       {st::kPluginBulk, true, true},
            {st::kPluginVuvi, true, true},          {st::kSubprotocol, true, false},
            {st::kDirectPathRequest, false, false}, {st::kNativeChat, true, true},
        };
        for (const auto& c : cases)
            b.node.set_stream_handler(
                c.type, [tx](Node, IncomingStream s) { return record(tx, std::move(s)); });
        CO_ASSERT_TRUE(co_await a.node.connect_to_peer(b.node.addr()));
        for (const auto& c : cases) {
            auto bi = co_await a.node.open_stream(b.node.id(), c.type);
            CO_ASSERT_TRUE(bi) << bi.error();
            CO_ASSERT_TRUE(co_await bi->send.write_all(std::string_view("hello")));
            CO_ASSERT_TRUE(bi->send.finish());
            auto got = co_await recv_for(rx, kEventLimit);
            CO_ASSERT_TRUE(got) << "type " << int(c.type);
            EXPECT_EQ(got->type, c.type);
            EXPECT_EQ(got->body, "hello");
            EXPECT_EQ(got->has_send, c.send_half) << "type " << int(c.type);
            EXPECT_EQ(got->has_permit, c.permit) << "type " << int(c.type);
        }

        // The two tunnel types go to the tunnel manager's channels, with the peer for HTTP.
        auto http = co_await a.node.open_stream(b.node.id(), st::kTunnelHttp);
        CO_ASSERT_TRUE(http);
        auto got_http = co_await recv_for(b.channels.http_tunnel, kEventLimit);
        CO_ASSERT_TRUE(got_http);
        EXPECT_EQ(std::get<0>(*got_http), a.node.id());
        auto tcp = co_await a.node.open_stream(b.node.id(), st::kTunnel);
        CO_ASSERT_TRUE(tcp);
        auto got_tcp = co_await recv_for(b.channels.tunnel, kEventLimit);
        CO_ASSERT_TRUE(got_tcp);

        // Unassigned types are logged and dropped; the loop keeps serving.
        for (std::uint8_t t : {0x00, 0x0b, 0x0c, 0x10}) {
            auto bi = co_await a.node.open_stream(b.node.id(), t);
            CO_ASSERT_TRUE(bi);
            auto end = co_await bi->recv.read_to_end(16);
            EXPECT_FALSE(end) << "an unknown stream must not be answered";
        }
        EXPECT_EQ(b.log->count("Unknown stream type 11 from "), 1u);
        EXPECT_EQ(b.log->count("Unknown stream type 0 from "), 1u);
        auto after = co_await a.node.open_stream(b.node.id(), st::kPeerDown);
        CO_ASSERT_TRUE(after);
        CO_ASSERT_TRUE(after->send.finish());
        auto still = co_await recv_for(rx, kEventLimit);
        CO_ASSERT_TRUE(still);
        EXPECT_EQ(still->type, st::kPeerDown);
        co_await shutdown(a.node);
        co_await shutdown(b.node);
    }(*this));
}

// A bare endpoint that dials a node without gossiping: an unadmitted peer.
struct Stranger {
    Endpoint ep;
    Connection conn;
};

aio::Task<Stranger> stranger(NodeTest& t, tarnet_transport::MemoryNetwork& net, const Node& to) {
    (void)t;
    EndpointConfig cfg;
    cfg.secret_key.fill(0x42);
    cfg.alpns = {kVuviAlpn};
    auto ep = net.bind(cfg);
    CO_ASSERT_TRUE(ep);
    auto conn = co_await ep->connect(to.addr(), kVuviAlpn);
    CO_ASSERT_TRUE(conn) << conn.error().to_string();
    co_return Stranger{*ep, *conn};
}

aio::Task<tarnet_transport::BiStream> open_typed(Connection& c, std::uint8_t type) {
    auto bi = co_await c.open_bi();
    CO_ASSERT_TRUE(bi);
    const std::uint8_t byte[1] = {type};
    CO_ASSERT_TRUE(co_await bi->send.write_all(std::span<const std::uint8_t>(byte, 1)));
    co_return std::move(*bi);
}

TEST_F(NodeTest, UnadmittedPeersAreQuarantinedByTrustPolicy) {
    struct Case {
        TrustPolicy policy;
        bool route_request_served;
    };
    for (const Case c :
         {Case{TrustPolicy::Off, true}, Case{TrustPolicy::PreferOwned, true},
          Case{TrustPolicy::RequireOwned, false}, Case{TrustPolicy::Allowlist, false}}) {
        tarnet_transport::MemoryNetwork net;
        rt.block_on(
            [](NodeTest& t, tarnet_transport::MemoryNetwork& net, Case c) -> aio::Task<void> {
                auto s = t.spec("b" + std::to_string(int(c.policy)));
                s.bind_endpoint = [&net](EndpointConfig cfg) { return net.bind(std::move(cfg)); };
                s.trust_policy = c.policy;
                auto b = co_await t.start(std::move(s));
                // Handlers may still run after the test body; they share the counter.
                auto served = std::make_shared<std::atomic<int>>(0);
                b.node.set_stream_handler(st::kRouteRequest,
                                          [served](Node, IncomingStream in) -> aio::Task<void> {
                                              ++*served;
                                              (void)in.send.finish();
                                              co_return;
                                          });
                b.node.set_stream_handler(st::kPeerDown,
                                          [served](Node, IncomingStream) -> aio::Task<void> {
                                              *served += 100;
                                              co_return;
                                          });
                auto x = co_await stranger(t, net, b.node);
                auto down = co_await open_typed(x.conn, st::kPeerDown);
                (void)down.send.finish();
                auto route = co_await open_typed(x.conn, st::kRouteRequest);
                (void)route.send.finish();
                (void)co_await aio::with_timeout(route.recv.read_to_end(16), 500ms);
                EXPECT_TRUE(co_await eventually([&]() -> aio::Task<bool> {
                    co_return b.log->count("Quarantine: stream 0x06 from unadmitted peer ") == 1;
                }));
                EXPECT_EQ(served->load(), c.route_request_served ? 1 : 0);
                EXPECT_EQ(b.log->count("Quarantine: stream 0x05 from unadmitted peer "),
                          c.route_request_served ? 0u : 1u);
                // A gossip stream is always taken, and it admits the peer.
                auto gossip = co_await open_typed(x.conn, st::kGossip);
                (void)gossip.send.finish();
                CO_ASSERT_TRUE(co_await gossip.recv.read_to_end(1024));
                auto down2 = co_await open_typed(x.conn, st::kPeerDown);
                (void)down2.send.finish();
                EXPECT_TRUE(
                    co_await eventually([&]() -> aio::Task<bool> { co_return *served >= 100; }));
                co_await x.ep.close();
                co_await shutdown(b.node);
            }(*this, net, c));
    }
}

TEST_F(NodeTest, HandlerSlotsAreLimitedPerConnection) {
    rt.block_on([](NodeTest& t) -> aio::Task<void> {
        auto a = co_await t.start("a");
        auto b = co_await t.start("b");
        // Handlers hold their slot until released.
        aio::Notify release;
        std::atomic<int> running{0};
        auto hold = [&](Node, IncomingStream in) -> aio::Task<void> {
            ++running;
            (void)co_await release.notified();
            (void)in.send.finish();
            --running;
        };
        b.node.set_stream_handler(st::kRouteRequest, hold);
        b.node.set_stream_handler(st::kPluginChannel, hold);
        CO_ASSERT_TRUE(co_await a.node.connect_to_peer(b.node.addr()));
        struct Case {
            std::uint8_t type;
            int slots;
        };
        for (const Case c : {Case{st::kRouteRequest, 8}, Case{st::kPluginChannel, 32}}) {
            std::vector<tarnet_transport::BiStream> open;
            for (int i = 0; i < c.slots; ++i) {
                auto bi = co_await a.node.open_stream(b.node.id(), c.type);
                CO_ASSERT_TRUE(bi);
                open.push_back(std::move(*bi));
            }
            EXPECT_TRUE(
                co_await eventually([&]() -> aio::Task<bool> { co_return running == c.slots; }));
            auto extra = co_await a.node.open_stream(b.node.id(), c.type);
            CO_ASSERT_TRUE(extra);
            auto refused = co_await extra->recv.read_to_end(16);
            CO_ASSERT_TRUE(!refused);
            EXPECT_EQ(refused.error().kind, tarnet_transport::Error::Kind::stream_reset);
            EXPECT_EQ(b.log->count(fmt::format("Refusing stream 0x{:02x} from ", c.type)), 1u);
            // Freed slots admit the next stream.
            release.notify_waiters();
            EXPECT_TRUE(co_await eventually([&]() -> aio::Task<bool> { co_return running == 0; }));
            auto next = co_await a.node.open_stream(b.node.id(), c.type);
            CO_ASSERT_TRUE(next);
            EXPECT_TRUE(co_await eventually([&]() -> aio::Task<bool> { co_return running == 1; }));
            release.notify_waiters();
            EXPECT_TRUE(co_await eventually([&]() -> aio::Task<bool> { co_return running == 0; }));
        }
        co_await shutdown(a.node);
        co_await shutdown(b.node);
    }(*this));
}

TEST_F(NodeTest, FullModelOnlyAttachmentRefusesOtherStreams) {
    rt.block_on([](NodeTest& t) -> aio::Task<void> {
        auto a = co_await t.start("a");
        auto s = t.spec("scoped");
        ScopedIdentity id;
        id.dir = t.dir / "scoped";
        id.secret_key.fill(7);
        s.scoped_identity = id;
        auto b = co_await t.start(std::move(s));
        EXPECT_TRUE(b.node.full_model_only());
        EXPECT_EQ(b.node.identity_dir(), t.dir / "scoped");
        EXPECT_EQ(b.node.adopted_membership_path(), t.dir / "scoped" / "adopted_membership.json");
        EXPECT_FALSE(std::filesystem::exists(t.dir / "scoped.key"));
        // Handlers may still run after the test body; they share the counter.
        auto served = std::make_shared<std::atomic<int>>(0);
        for (auto type : {st::kPluginChannel, st::kPeerDown})
            b.node.set_stream_handler(type,
                                      [served, type](Node, IncomingStream) -> aio::Task<void> {
                                          *served += type;
                                          co_return;
                                      });
        CO_ASSERT_TRUE(co_await a.node.connect_to_peer(b.node.addr()));
        auto plugin = co_await a.node.open_stream(b.node.id(), st::kPluginChannel);
        CO_ASSERT_TRUE(plugin);
        auto refused = co_await plugin->recv.read_to_end(16);
        CO_ASSERT_TRUE(!refused);
        EXPECT_EQ(refused.error().kind, tarnet_transport::Error::Kind::stream_reset);
        auto down = co_await a.node.open_stream(b.node.id(), st::kPeerDown);
        CO_ASSERT_TRUE(down);
        (void)down->send.finish();
        EXPECT_TRUE(
            co_await eventually([&]() -> aio::Task<bool> { co_return *served == st::kPeerDown; }));
        EXPECT_EQ(b.log->count("Quarantine"), 0u);
        co_await shutdown(a.node);
        co_await shutdown(b.node);
    }(*this));
}

TEST_F(NodeTest, StreamThatNeverSaysItsTypeEndsTheLoop) {
    rt.block_on([](NodeTest& t) -> aio::Task<void> {
        auto b = co_await t.start("b");
        auto x = co_await stranger(t, t.net, b.node);
        auto bi = co_await x.conn.open_bi();
        CO_ASSERT_TRUE(bi);
        // Nothing written: after 5 s the node stops the stream and forgets the connection.
        auto gone = co_await aio::with_timeout(bi->send.stopped(), kEventLimit);
        CO_ASSERT_TRUE(gone && *gone);
        EXPECT_FALSE(co_await b.node.connection_to(x.ep.id()));
        co_await x.ep.close();
        co_await shutdown(b.node);
    }(*this));
}

TEST_F(NodeTest, LostConnectionIsReconnectedAndServedAgain) {
    rt.block_on([](NodeTest& t) -> aio::Task<void> {
        auto a = co_await t.start("a");
        auto b = co_await t.start("b");
        // Handlers may still run after the test body; they share the counter.
        auto served = std::make_shared<std::atomic<int>>(0);
        b.node.set_stream_handler(st::kPeerDown, [served](Node, IncomingStream) -> aio::Task<void> {
            ++*served;
            co_return;
        });
        CO_ASSERT_TRUE(co_await a.node.connect_to_peer(b.node.addr()));
        auto old = co_await a.node.connection_to(b.node.id());
        CO_ASSERT_TRUE(old);
        const auto old_id = old->stable_id();
        old.reset();
        t.net.lose_connections(a.node.id(), b.node.id());
        EXPECT_TRUE(co_await eventually([&]() -> aio::Task<bool> {
            auto now = co_await a.node.connection_to(b.node.id());
            co_return now && now->stable_id() != old_id && !now->close_reason();
        }));
        // Either end may win the reconnect; the other then sees its connection replaced.
        EXPECT_GE(a.log->count("Reconnected to ") + b.log->count("Reconnected to "), 1u);
        EXPECT_TRUE(co_await a.node.is_admitted(b.node.id()));
        // The new connection has a stream loop on the far side: streams reach their handler.
        EXPECT_TRUE(co_await eventually([&]() -> aio::Task<bool> {
            auto bi = co_await a.node.open_stream(b.node.id(), st::kPeerDown);
            if (bi) (void)bi->send.finish();
            co_return *served > 0;
        }));
        co_await shutdown(a.node);
        co_await shutdown(b.node);
    }(*this));
}

TEST_F(NodeTest, PeerThatIsGoneIsRemovedAfterOneReconnect) {
    rt.block_on([](NodeTest& t) -> aio::Task<void> {
        auto a = co_await t.start("a");
        auto b = co_await t.start("b");
        CO_ASSERT_TRUE(co_await a.node.connect_to_peer(b.node.addr()));
        // Both ends try to reconnect; neither can.
        t.net.set_unreachable(b.node.id(), true);
        t.net.set_unreachable(a.node.id(), true);
        t.net.lose_connections(a.node.id(), b.node.id());
        EXPECT_TRUE(co_await eventually([&]() -> aio::Task<bool> {
            co_return a.log->count("Reconnect to ") == 1
                && !co_await a.node.is_admitted(b.node.id());
        }));
        EXPECT_EQ(a.log->count("Attempting reconnect to "), 1u);
        EXPECT_FALSE(co_await a.node.connection_to(b.node.id()));
        co_await shutdown(a.node);
        co_await shutdown(b.node);
    }(*this));
}

TEST_F(NodeTest, HttpTunnelCarriesARequestAndItsStreamedResponse) {
    rt.block_on([](NodeTest& t) -> aio::Task<void> {
        auto a = co_await t.start("a");
        auto b = co_await t.start("b");
        CO_ASSERT_TRUE(co_await a.node.connect_to_peer(b.node.addr()));
        auto tunnel = co_await a.node.open_http_tunnel(b.node.id());
        CO_ASSERT_TRUE(tunnel) << tunnel.error();
        const std::string request = "GET /v1/models HTTP/1.1\r\nHost: peer\r\n\r\n";
        CO_ASSERT_TRUE(co_await tunnel->send.write_all(std::string_view(request)));
        CO_ASSERT_TRUE(tunnel->send.finish());

        // The far side's tunnel manager gets the stream with the opener's id and only the
        // caller's bytes after the type byte.
        auto got = co_await recv_for(b.channels.http_tunnel, kEventLimit);
        CO_ASSERT_TRUE(got);
        auto& [from, send, recv] = *got;
        EXPECT_EQ(from, a.node.id());
        auto body = co_await recv.read_to_end(4096);
        CO_ASSERT_TRUE(body);
        EXPECT_EQ(std::string(body->begin(), body->end()), request);
        std::string response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        CO_ASSERT_TRUE(co_await send.write_all(std::string_view(response)));
        std::string chunk(64 * 1024, 'x');
        for (int i = 0; i < 16; ++i)
            CO_ASSERT_TRUE(co_await send.write_all(std::string_view(chunk)));
        CO_ASSERT_TRUE(send.finish());
        auto back = co_await tunnel->recv.read_to_end(2 * 1024 * 1024);
        CO_ASSERT_TRUE(back);
        EXPECT_EQ(back->size(), response.size() + 16 * chunk.size());

        // No way to reach the peer: that error, and no death broadcast.
        EndpointId nobody{};
        nobody.fill(9);
        auto none = co_await a.node.open_http_tunnel(nobody);
        EXPECT_FALSE(none);
        EXPECT_EQ(a.log->count("broadcasting death"), 0u);
        co_await shutdown(a.node);
        co_await shutdown(b.node);
    }(*this));
}

TEST_F(NodeTest, HttpTunnelOpenFailureMarksThePeerDead) {
    rt.block_on([](NodeTest& t) -> aio::Task<void> {
        auto a = co_await t.start("a");
        auto b = co_await t.start("b");
        CO_ASSERT_TRUE(co_await a.node.connect_to_peer(b.node.addr()));
        // A connection that fails under the opener. Whether the opener or the stream loop
        // notices first, the peer ends up removed; only the opener broadcasts a death.
        auto c = co_await t.start("c");
        CO_ASSERT_TRUE(co_await a.node.connect_to_peer(c.node.addr()));
        auto conn = co_await a.node.connection_to(c.node.id());
        CO_ASSERT_TRUE(conn);
        t.net.set_unreachable(c.node.id(), true);
        t.net.set_unreachable(a.node.id(), true);
        conn->close(0, "gone");
        auto failed = co_await a.node.open_http_tunnel(c.node.id());
        CO_ASSERT_TRUE(!failed);
        EXPECT_TRUE(co_await eventually(
            [&]() -> aio::Task<bool> { co_return !co_await a.node.is_admitted(c.node.id()); }));
        if (a.log->count("Tunnel to " + tarnet_membership::short_id(c.node.id())
                         + " failed, broadcasting death")
            == 1) {
            // Declared dead: not dialled again for a while.
            t.net.set_unreachable(c.node.id(), false);
            CO_ASSERT_TRUE(co_await a.node.connect_to_peer(c.node.addr()));
            EXPECT_EQ(a.log->count("Skipping connection to dead peer "), 1u);
        } else {
            EXPECT_EQ(a.log->count("Reconnect to "), 1u);
        }
        for (auto* x : {&a, &b, &c})
            co_await shutdown(x->node);
    }(*this));
}

TEST_F(NodeTest, PersistentKeyIsMadeOnceAndClientsAreEphemeral) {
    rt.block_on([](NodeTest& t) -> aio::Task<void> {
        auto first = co_await t.start("p");
        EXPECT_EQ(first.log->count("Generated new key, saved to "), 1u);
        co_await shutdown(first.node);
        auto second = co_await t.start("p");
        EXPECT_EQ(second.log->count("Loaded key from "), 1u);
        EXPECT_EQ(first.node.id(), second.node.id());
        co_await shutdown(second.node);

        auto s = t.spec("client");
        s.role = NodeRole::client();
        auto client = co_await t.start(std::move(s));
        EXPECT_EQ(client.log->count("Using ephemeral key (unique identity)"), 1u);
        EXPECT_FALSE(std::filesystem::exists(t.dir / "client.key"));
        co_await shutdown(client.node);
    }(*this));
}

TEST_F(NodeTest, StartFailsOnABindError) {
    rt.block_on([](NodeTest& t) -> aio::Task<void> {
        auto s = t.spec("x");
        s.bind_endpoint = [](EndpointConfig) -> tarnet_transport::Result<Endpoint> {
            return std::unexpected(tarnet_transport::Error{
                tarnet_transport::Error::Kind::bind_failed, 0, "address in use"});
        };
        auto r = co_await Node::start_with_spec(std::move(s));
        CO_ASSERT_TRUE(!r);
        EXPECT_NE(r.error().find("address in use"), std::string::npos) << r.error();
    }(*this));
}

// `from` dials `to` and `to` has admitted `from` (the answering side admits through gossip).
aio::Task<void> connect_admitted(const Started& from, const Started& to) {
    auto c = co_await from.node.connect_to_peer(to.node.addr());
    CO_ASSERT_TRUE(c) << c.error();
    CO_ASSERT_TRUE(co_await eventually(
        [&]() -> aio::Task<bool> { co_return co_await to.node.is_admitted(from.node.id()); }));
}

// Sends one tunnel-map stream carrying `frame` (already length-prefixed, or not, as the case
// wants) and finishes it.
aio::Task<void> send_tunnel_map_bytes(const Node& from, const Node& to, support::Bytes bytes) {
    auto bi = co_await from.open_stream(to.id(), st::kTunnelMap);
    CO_ASSERT_TRUE(bi) << bi.error();
    CO_ASSERT_TRUE(co_await bi->send.write_all(bytes));
    (void)bi->send.finish();
}

support::Bytes framed(const tarnet_protocol::proto::TunnelMap& map) {
    auto body = support::protobuf::encode(map);
    return *tarnet_protocol::framing::encode_len_prefixed(body);
}

support::Bytes id_bytes(const EndpointId& id) {
    return support::Bytes(id.begin(), id.end());
}

TEST_F(NodeTest, TunnelMapsReplaceThePeersTunnelsAndBadMapsChangeNothing) {
    rt.block_on([](NodeTest& t) -> aio::Task<void> {
        namespace pb = tarnet_protocol::proto;
        auto a = co_await t.start("a");
        auto b = co_await t.start("b");
        auto c = co_await t.start("c");
        co_await connect_admitted(a, b);
        co_await connect_admitted(c, b);

        auto entry = [](const EndpointId& target, std::uint32_t port) {
            pb::TunnelEntry e;
            e.target_peer_id = id_bytes(target);
            e.tunnel_port = port;
            return e;
        };
        pb::TunnelMap map;
        map.owner_peer_id = id_bytes(a.node.id());
        map.entries = {entry(c.node.id(), 7000), entry(c.node.id(), 7001),
                       entry(b.node.id(), 65535)};
        co_await send_tunnel_map_bytes(a.node, b.node, framed(map));
        CO_ASSERT_TRUE(co_await eventually(
            [&]() -> aio::Task<bool> { co_return b.log->count("Received tunnel map from") == 1; }));
        EXPECT_EQ(b.log->count(" (3 entries)"), 1u);
        const std::map<EndpointId, std::uint16_t> expected = {{c.node.id(), 7001},
                                                              {b.node.id(), 65535}};
        EXPECT_EQ(co_await b.node.tunnel_map_of(a.node.id()), expected);

        // Each bad map is refused with its reason, the earlier map stays, and the stream loop
        // goes on serving.
        support::Bytes too_long = {0x01, 0x00, 0x80, 0x00};  // 8 MiB + 1, and no body
        pb::TunnelMap foreign = map;
        foreign.owner_peer_id = id_bytes(c.node.id());
        pb::TunnelMap port = map;
        port.entries = {entry(c.node.id(), 65536)};
        pb::TunnelMap short_target = map;
        short_target.entries = {entry(c.node.id(), 1)};
        short_target.entries[0].target_peer_id.pop_back();
        pb::TunnelMap not_a_key = map;
        not_a_key.entries = {entry(c.node.id(), 1)};
        not_a_key.entries[0].target_peer_id.assign(32, 0xff);
        const std::vector<std::pair<support::Bytes, std::string>> bad = {
            {too_long, "control frame too large: 8388609 bytes"},
            {{0x03, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff}, "TunnelMap decode error: "},
            {framed(foreign), "TunnelMap owner_peer_id mismatch: frame claims owner "
                                  + support::hex_encode(id_bytes(c.node.id()))
                                  + ", but connected peer is "
                                  + tarnet_membership::short_id(a.node.id())},
            {framed(port), "TunnelMap entry has out-of-range tunnel_port: 65536 (max 65535)"},
            {framed(short_target),
             "TunnelMap validation failed: invalid endpoint_id length: expected 32, got 31"},
            {framed(not_a_key), "Invalid target_peer_id bytes: "},
        };
        std::size_t warnings = 0;
        for (const auto& [bytes, text] : bad) {
            co_await send_tunnel_map_bytes(a.node, b.node, bytes);
            ++warnings;
            CO_ASSERT_TRUE(co_await eventually([&]() -> aio::Task<bool> {
                co_return b.log->count("Tunnel map stream error from ", LogLevel::warn) == warnings;
            })) << text;
            EXPECT_EQ(b.log->count(text, LogLevel::warn), 1u) << text;
        }
        EXPECT_EQ(co_await b.node.tunnel_map_of(a.node.id()), expected);

        // Another peer is served meanwhile, and an empty map clears a peer's tunnels.
        pb::TunnelMap from_c;
        from_c.owner_peer_id = id_bytes(c.node.id());
        co_await send_tunnel_map_bytes(c.node, b.node, framed(from_c));
        map.entries.clear();
        co_await send_tunnel_map_bytes(a.node, b.node, framed(map));
        CO_ASSERT_TRUE(co_await eventually(
            [&]() -> aio::Task<bool> { co_return b.log->count(" (0 entries)") == 2; }));
        EXPECT_TRUE((co_await b.node.tunnel_map_of(a.node.id())).empty());
        EXPECT_TRUE(co_await b.node.connection_to(a.node.id()));
        EXPECT_TRUE(co_await b.node.connection_to(c.node.id()));
        co_await shutdown(a.node);
        co_await shutdown(b.node);
        co_await shutdown(c.node);
    }(*this));
}

// A peer that offers a protocol the vuvi endpoint does not speak is turned away while the node
// goes on serving its peers.
TEST_F(NodeTest, WrongProtocolIdentifierIsRefusedAndOthersAreServed) {
    rt.block_on([](NodeTest& t) -> aio::Task<void> {
        auto a = co_await t.start("a");
        auto b = co_await t.start("b");
        CO_ASSERT_TRUE(co_await a.node.connect_to_peer(b.node.addr()));
        EndpointConfig cfg;
        cfg.secret_key.fill(0x51);
        cfg.alpns = {kControlAlpn};
        auto ep = t.net.bind(cfg);
        CO_ASSERT_TRUE(ep);
        auto refused = co_await ep->connect(b.node.addr(), kControlAlpn);
        CO_ASSERT_TRUE(!refused);
        EXPECT_EQ(refused.error().kind, tarnet_transport::Error::Kind::no_application_protocol);
        auto c = co_await t.start("c");
        CO_ASSERT_TRUE(co_await c.node.connect_to_peer(b.node.addr()));
        auto tunnel = co_await a.node.open_http_tunnel(b.node.id());
        CO_ASSERT_TRUE(tunnel) << tunnel.error();
        EXPECT_TRUE(co_await recv_for(b.channels.http_tunnel, kEventLimit));
        co_await ep->close();
        co_await shutdown(a.node);
        co_await shutdown(b.node);
        co_await shutdown(c.node);
    }(*this));
}

TEST_F(NodeTest, ModelListsVuviIdAndContextLengths) {
    rt.block_on([](NodeTest& t) -> aio::Task<void> {
        auto a = co_await t.start("a");
        const Node& n = a.node;
        n.set_hosted_models({"m1", "m2"});
        n.set_serving_models({"m1"});
        n.set_available_models({"m3"});
        EXPECT_EQ(n.hosted_models(), (std::vector<std::string>{"m1", "m2"}));
        EXPECT_EQ(n.serving_models(), (std::vector<std::string>{"m1"}));
        EXPECT_EQ(n.available_models(), (std::vector<std::string>{"m3"}));

        // The first vuvi id set wins; an adopted requirement-aware vuvi's id wins over it.
        EXPECT_FALSE(n.vuvi_id());
        n.set_vuvi_id("A");
        n.set_vuvi_id("B");
        EXPECT_EQ(n.vuvi_id(), std::optional<std::string>("A"));
        tarnet_membership::RequirementAwareVuviState adopted;
        adopted.vuvi_id = "M";
        n.adopt_requirement_aware_vuvi_state(adopted);
        EXPECT_EQ(n.vuvi_id(), std::optional<std::string>("M"));
        n.set_vuvi_id("Z");
        EXPECT_EQ(a.log->count("ignoring conflicting vuvi ID 'Z' for requirement-aware vuvi M",
                               LogLevel::warn),
                  1u);

        // The first join time is kept.
        n.mark_first_joined_vuvi();
        auto first = n.first_joined_vuvi_ts();
        EXPECT_TRUE(first);
        n.mark_first_joined_vuvi();
        EXPECT_EQ(n.first_joined_vuvi_ts(), first);

        // A context length counts only once the model is ready.
        tarnet_types::vuvi::ModelRuntimeDescriptor loading{"m1", std::nullopt, 8192, false};
        tarnet_types::vuvi::ModelRuntimeDescriptor ready{"m2", std::nullopt, 4096, true};
        n.set_model_runtime_descriptors({loading, ready});
        EXPECT_FALSE(n.local_model_context_length("m1"));
        EXPECT_EQ(n.local_model_context_length("m2"), std::optional<std::uint32_t>(4096));
        EXPECT_FALSE(n.local_model_context_length("m9"));
        EndpointId unknown{};
        unknown.fill(4);
        EXPECT_FALSE(co_await n.peer_model_context_length(unknown, "m2"));

        // Nothing connected: re-gossip returns at once.
        co_await n.regossip();
        co_await shutdown(a.node);
    }(*this));
}

aio::Task<std::optional<tarnet_protocol::proto::RouteTable>> ask_routes(
    tarnet_transport::BiStream bi, std::uint32_t gen, support::Bytes requester) {
    tarnet_protocol::proto::RouteTableRequest req;
    req.gen = gen;
    req.requester_id = std::move(requester);
    auto bytes = support::protobuf::encode(req);
    CO_ASSERT_TRUE(co_await write_len_prefixed(bi.send, bytes));
    (void)bi.send.finish();
    auto answer = co_await read_next_frame(bi.recv, 1 << 20);
    if (!answer || !*answer) co_return std::nullopt;
    auto table = support::protobuf::decode<tarnet_protocol::proto::RouteTable>(**answer);
    CO_ASSERT_TRUE(table);
    co_return *table;
}

TEST_F(NodeTest, RouteTableIsGivenToAdmittedPeersOnly) {
    rt.block_on([](NodeTest& t) -> aio::Task<void> {
        auto host_spec = t.spec("host");
        host_spec.role = NodeRole::host(8080);
        auto host = co_await t.start(std::move(host_spec));
        host.node.set_hosted_models({"m1", "m2"});
        host.node.set_vuvi_id("v1");
        auto b = co_await t.start("b");
        co_await connect_admitted(b, host);

        auto bi = co_await b.node.open_stream(host.node.id(), st::kRouteRequest);
        CO_ASSERT_TRUE(bi);
        auto table = co_await ask_routes(std::move(*bi), 1, {});
        CO_ASSERT_TRUE(table);
        EXPECT_EQ(table->gen, 1u);
        EXPECT_EQ(table->vuvi_id, std::optional<std::string>("v1"));
        const support::Bytes host_id = id_bytes(host.node.id());
        EXPECT_EQ(table->entries, (std::vector<tarnet_protocol::proto::RouteEntry>{
                                      {host_id, "m1"}, {host_id, "m2"}}));

        // Refused requests get no answer and a warning each.
        struct Bad {
            std::uint32_t gen;
            support::Bytes requester;
            std::string warning;
        };
        const std::vector<Bad> bad = {
            {2,
             {},
             "frame validation failed — rejecting: bad protocol generation: expected 1, "
             "got 2"},
            {1, support::Bytes(31, 1),
             "frame validation failed — rejecting: invalid endpoint_id length: expected 32, "
             "got 31"},
        };
        for (const auto& c : bad) {
            auto s = co_await b.node.open_stream(host.node.id(), st::kRouteRequest);
            CO_ASSERT_TRUE(s);
            EXPECT_FALSE(co_await ask_routes(std::move(*s), c.gen, c.requester));
            EXPECT_EQ(host.log->count("Route request: " + c.warning, LogLevel::warn), 1u);
        }

        // A peer that never gossiped is let in by the open trust policy but told nothing.
        auto x = co_await stranger(t, t.net, host.node);
        auto xs = co_await open_typed(x.conn, st::kRouteRequest);
        EXPECT_FALSE(co_await ask_routes(std::move(xs), 1, support::Bytes(32, 0x42)));
        EXPECT_EQ(host.log->count("refusing topology disclosure to unadmitted peer"), 1u);
        x.conn.close(0, "done");
        co_await x.ep.close();

        // A client lists no models of its own.
        auto client_spec = t.spec("client");
        client_spec.role = NodeRole::client();
        auto client = co_await t.start(std::move(client_spec));
        client.node.set_hosted_models({"m1"});
        co_await connect_admitted(b, client);
        auto cs = co_await b.node.open_stream(client.node.id(), st::kRouteRequest);
        CO_ASSERT_TRUE(cs);
        auto none = co_await ask_routes(std::move(*cs), 1, {});
        CO_ASSERT_TRUE(none);
        EXPECT_TRUE(none->entries.empty());
        EXPECT_FALSE(none->vuvi_id);
        co_await shutdown(b.node);
        co_await shutdown(host.node);
        co_await shutdown(client.node);
    }(*this));
}

aio::Task<std::expected<void, std::string>> record_stage(aio::UnboundedSender<std::string> tx,
                                                         RecvStream recv) {
    auto rest = co_await recv.read_to_end(1024);
    tx.send(rest ? std::string(rest->begin(), rest->end()) : "read failed");
    co_return std::expected<void, std::string>{};
}

TEST_F(NodeTest, SubprotocolStreamsReachTheStageSubprotocolOnly) {
    rt.block_on([](NodeTest& t) -> aio::Task<void> {
        namespace pb = tarnet_protocol::proto;
        auto a = co_await t.start("a");
        auto b = co_await t.start("b");
        auto [tx, rx] = aio::unbounded_channel<std::string>();
        b.node.set_corvel_stage_subprotocol_handler(
            [tx](Node, EndpointId, SendStream, RecvStream recv) {
                return record_stage(tx, std::move(recv));
            });
        CO_ASSERT_TRUE(co_await a.node.connect_to_peer(b.node.addr()));
        auto open = [&](std::uint32_t gen, std::string name, std::uint32_t major,
                        std::string after) -> aio::Task<void> {
            auto bi = co_await a.node.open_stream(b.node.id(), st::kSubprotocol);
            CO_ASSERT_TRUE(bi);
            pb::VuviSubprotocolOpen o;
            o.gen = gen;
            o.name = std::move(name);
            o.major = major;
            CO_ASSERT_TRUE(co_await write_len_prefixed(bi->send, support::protobuf::encode(o)));
            CO_ASSERT_TRUE(co_await bi->send.write_all(std::string_view(after)));
            (void)bi->send.finish();
            (void)co_await bi->recv.read_to_end(16);
        };

        co_await open(1, "corvel-stage", 2, "stage bytes");
        auto got = co_await recv_for(rx, kEventLimit);
        CO_ASSERT_TRUE(got);
        EXPECT_EQ(*got, "stage bytes");

        const std::string sid = tarnet_membership::short_id(a.node.id());
        struct Case {
            std::uint32_t gen;
            std::string name;
            std::uint32_t major;
            std::string error;
        };
        const std::vector<Case> refused = {
            {1, "corvel-stage", 1, "unsupported vuvi subprotocol corvel-stage/1 from " + sid},
            {1, "corvel-stage", 3, "unsupported vuvi subprotocol corvel-stage/3 from " + sid},
            {1, " corvel-stage", 2, "unsupported vuvi subprotocol  corvel-stage/2 from " + sid},
            {1, "corvel-stage", 0,
             "VuviSubprotocolOpen validation error: subprotocol entries require a non-empty name "
             "and major"},
            {1, "   ", 2,
             "VuviSubprotocolOpen validation error: subprotocol entries require a non-empty name "
             "and major"},
            {2, "corvel-stage", 2,
             "VuviSubprotocolOpen validation error: bad protocol generation: expected 1, got 2"},
        };
        for (const auto& c : refused) {
            const std::string line = "subprotocol stream error from " + sid + ": " + c.error;
            const std::size_t before = b.log->count(line, LogLevel::debug);
            co_await open(c.gen, c.name, c.major, "ignored");
            CO_ASSERT_TRUE(co_await eventually([&]() -> aio::Task<bool> {
                co_return b.log->count(line, LogLevel::debug) == before + 1;
            })) << c.error;
        }
        EXPECT_FALSE(co_await recv_for(rx, std::chrono::milliseconds(50)));
        co_await shutdown(a.node);
        co_await shutdown(b.node);
    }(*this));
}

TEST_F(NodeTest, RoundTripTimesKeepTheLowestAndPathsTheLatest) {
    rt.block_on([](NodeTest& t) -> aio::Task<void> {
        auto a = co_await t.start("a");
        auto b = co_await t.start("b");
        t.net.set_path(a.node.id(), b.node.id(), tarnet_transport::PathInfo::Kind::direct,
                       std::chrono::milliseconds(7));
        CO_ASSERT_TRUE(co_await a.node.connect_to_peer(b.node.addr()));
        const EndpointId peer = b.node.id();
        const std::string line = "Peer " + tarnet_membership::short_id(peer) + " RTT: ";
        using Rtt = std::optional<std::pair<std::optional<std::uint32_t>, std::uint32_t>>;

        co_await a.node.update_peer_rtt(peer, 0);  // no sample
        EXPECT_EQ(co_await a.node.peer_rtt(peer), Rtt());
        co_await a.node.update_peer_rtt(peer, 40);
        EXPECT_EQ(co_await a.node.peer_rtt(peer), Rtt(std::pair{40u, 40u}));
        co_await a.node.update_peer_rtt(peer, 55);  // higher: only the latest sample
        EXPECT_EQ(co_await a.node.peer_rtt(peer), Rtt(std::pair{40u, 55u}));
        EXPECT_EQ(a.log->count(line + "40ms"), 1u);
        EXPECT_EQ(a.log->count(line + "55ms"), 0u);
        co_await a.node.update_peer_rtt(peer, 40);
        EXPECT_EQ(a.log->count(line + "40ms"), 2u);

        // A relay path never changes the round-trip time; a direct one without a measurement
        // records only the path.
        SelectedPathObservation relay{12, std::nullopt, "relay"};
        co_await a.node.update_peer_selected_path(peer, relay);
        EXPECT_EQ(co_await a.node.peer_selected_path(peer), relay);
        EXPECT_EQ(co_await a.node.peer_rtt(peer), Rtt(std::pair{40u, 40u}));
        SelectedPathObservation unmeasured{std::nullopt, std::nullopt, "direct"};
        co_await a.node.update_peer_selected_path(peer, unmeasured);
        EXPECT_EQ(co_await a.node.peer_selected_path(peer), unmeasured);
        EXPECT_EQ(co_await a.node.peer_rtt(peer), Rtt(std::pair{40u, 40u}));

        // The live connection's own path: direct, 7 ms, which becomes the lowest time.
        auto conn = co_await a.node.connection_to(peer);
        CO_ASSERT_TRUE(conn);
        auto seen = selected_path_observation(*conn);
        CO_ASSERT_TRUE(seen);
        EXPECT_EQ(seen->path_kind, "direct");
        EXPECT_EQ(seen->rtt_ms, std::optional<std::uint32_t>(7));
        co_await a.node.update_peer_selected_path(peer, *seen);
        EXPECT_EQ(co_await a.node.peer_rtt(peer), Rtt(std::pair{7u, 7u}));

        // Peers the node does not know are not added.
        EndpointId unknown{};
        unknown.fill(6);
        co_await a.node.update_peer_rtt(unknown, 5);
        co_await a.node.update_peer_selected_path(unknown, *seen);
        EXPECT_EQ(co_await a.node.peer_rtt(unknown), Rtt());
        EXPECT_FALSE(co_await a.node.peer_selected_path(unknown));
        co_await shutdown(a.node);
        co_await shutdown(b.node);
    }(*this));
}

TEST_F(NodeTest, DemandIsRecordedMergedAndAged) {
    rt.block_on([](NodeTest& t) -> aio::Task<void> {
        using tarnet_types::vuvi::DemandMap;
        using tarnet_types::vuvi::ModelDemand;
        auto a = co_await t.start("a");
        const Node& n = a.node;
        // Two spellings of one model share a key.
        n.set_demand_key_function(
            [](const std::string& m) { return m.starts_with("hf:") ? m.substr(3) : m; });
        n.record_request("auto");
        n.record_request("");
        EXPECT_TRUE(n.get_demand().empty());
        n.record_request("org/model");
        n.record_request("hf:org/model");
        auto demand = n.get_demand();
        CO_ASSERT_TRUE(demand.size() == 1u);
        EXPECT_EQ(demand["org/model"].request_count, 2u);
        const std::uint64_t now = demand["org/model"].last_active;
        EXPECT_GT(now, 0u);

        // Merging keeps the larger of each field; it never adds counts.
        n.merge_remote_demand({{"org/model", ModelDemand{now - 50, 9}},
                               {"fresh", ModelDemand{now - 86'000, 1}},
                               {"stale", ModelDemand{now - 86'400, 5}},
                               {"wanted", ModelDemand{now - 200'000, 3}}});
        n.merge_remote_demand({{"org/model", ModelDemand{now - 50, 9}}});
        demand = n.get_demand();
        EXPECT_EQ(demand["org/model"], (ModelDemand{now, 9}));

        // Requesting a model pins it and marks it wanted now; a new one starts with no requests.
        n.set_requested_models({"hf:wanted", "never-seen"});
        EXPECT_EQ(n.requested_models(), (std::vector<std::string>{"wanted", "never-seen"}));
        demand = n.get_demand();
        EXPECT_GE(demand["wanted"].last_active, now);
        EXPECT_EQ(demand["wanted"].request_count, 3u);
        EXPECT_EQ(demand["never-seen"].request_count, 0u);

        n.merge_remote_demand({{"old-but-pinned", ModelDemand{1, 1}}});
        n.set_requested_models({"old-but-pinned"});
        n.merge_remote_demand({{"wanted", ModelDemand{1, 1}}});
        auto active = co_await n.active_demand();
        EXPECT_TRUE(active.contains("org/model"));
        EXPECT_TRUE(active.contains("fresh"));
        EXPECT_FALSE(active.contains("stale"));
        EXPECT_TRUE(active.contains("old-but-pinned"));
        EXPECT_TRUE(active.contains("wanted"));  // raised to now when it was requested
        EXPECT_TRUE(n.get_demand().contains("stale")) << "the stored table is not changed";

        n.set_explicit_model_interests({"a", "", "  ", "b"});
        EXPECT_EQ(n.explicit_model_interests(), (std::vector<std::string>{"a", "b"}));
        co_await shutdown(a.node);
    }(*this));
}

TEST_F(NodeTest, PeerLeavingNoticeRemovesOnlyTheSender) {
    rt.block_on([](NodeTest& t) -> aio::Task<void> {
        namespace pb = tarnet_protocol::proto;
        auto a = co_await t.start("a");
        auto b = co_await t.start("b");
        auto c = co_await t.start("c");
        co_await connect_admitted(a, b);
        co_await connect_admitted(c, b);
        auto notice = [&](std::uint32_t gen, support::Bytes id) -> aio::Task<void> {
            pb::PeerLeaving leaving;
            leaving.gen = gen;
            leaving.peer_id = std::move(id);
            auto bi = co_await a.node.open_stream(b.node.id(), st::kPeerLeaving);
            CO_ASSERT_TRUE(bi);
            auto bytes = support::protobuf::encode(leaving);
            CO_ASSERT_TRUE(co_await write_len_prefixed(bi->send, bytes));
            (void)bi->send.finish();
        };
        const std::string sid = tarnet_membership::short_id(a.node.id());
        struct Case {
            std::uint32_t gen;
            support::Bytes id;
            std::string warning;
        };
        const std::vector<Case> refused = {
            {1, id_bytes(c.node.id()),
             "PeerLeaving from " + sid
                 + ": rejected (frame peer_id does not match QUIC connection identity)"},
            {2, id_bytes(a.node.id()),
             "PeerLeaving: frame validation failed — rejecting: bad protocol generation: "
             "expected 1, got 2"},
            {1, support::Bytes(31, 1),
             "PeerLeaving: frame validation failed — rejecting: invalid endpoint_id length: "
             "expected 32, got 31"},
        };
        for (const auto& r : refused) {
            co_await notice(r.gen, r.id);
            CO_ASSERT_TRUE(co_await eventually([&]() -> aio::Task<bool> {
                co_return b.log->count(r.warning, LogLevel::warn) == 1;
            })) << r.warning;
        }
        EXPECT_TRUE(co_await b.node.is_admitted(a.node.id()));
        EXPECT_TRUE(co_await b.node.is_admitted(c.node.id()));

        co_await notice(1, id_bytes(a.node.id()));
        CO_ASSERT_TRUE(co_await eventually(
            [&]() -> aio::Task<bool> { co_return !co_await b.node.is_admitted(a.node.id()); }));
        EXPECT_EQ(b.log->count("👋 Peer " + sid + " announced clean shutdown"), 1u);
        EXPECT_FALSE(co_await b.node.connection_to(a.node.id()));
        EXPECT_TRUE(co_await b.node.is_admitted(c.node.id()));
        co_await shutdown(a.node);
        co_await shutdown(b.node);
        co_await shutdown(c.node);
    }(*this));
}

}  // namespace
}  // namespace vuvi::node
