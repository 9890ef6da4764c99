// The in-memory twin's fault injection, which node tests use to reach failure paths that a real
// network produces only by chance.
#include <gtest/gtest.h>

#include <chrono>

#include "test_support.hpp"

namespace tarnet_transport {
namespace {

using namespace std::chrono_literals;
namespace aio = support::async;
using testing::MemoryBackend;

constexpr const char* kAlpn = "tarnet/1";

struct Pair {
    Endpoint a, b;
};

Pair bind_pair(MemoryBackend& m) {
    EndpointConfig cfg;
    cfg.alpns = {kAlpn, "corvel-stage/2"};
    return Pair{m.bind(cfg, 1), m.bind(cfg, 2)};
}

aio::Task<Result<std::pair<Connection, Connection>>> dial(MemoryBackend& m, Pair& p,
                                                          std::string alpn) {
    auto out = co_await p.a.connect(m.dial_addr(p.b), alpn);
    auto in = co_await p.b.accept();
    if (!in) {
        Error none{Error::Kind::endpoint_closed, 0, "no attempt"};
        co_return std::unexpected(none);
    }
    auto srv = co_await in->accept();
    if (!out) co_return std::unexpected(out.error());
    if (!srv) co_return std::unexpected(srv.error());
    std::pair<Connection, Connection> both{std::move(*out), std::move(*srv)};
    co_return both;
}

class MemoryFaults : public ::testing::Test {
  protected:
    aio::Runtime rt{{.worker_threads = 2, .name = "mem"}};
    MemoryBackend m;
};

TEST_F(MemoryFaults, RefusedProtocolFailsBothSidesOnlyForThatProtocol) {
    rt.block_on([](MemoryBackend& m) -> aio::Task<void> {
        auto p = bind_pair(m);
        m.net.refuse_protocol(p.b.id(), kAlpn);
        auto refused = co_await dial(m, p, kAlpn);
        CO_ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, Error::Kind::no_application_protocol);
        auto other = co_await dial(m, p, "corvel-stage/2");
        CO_ASSERT_TRUE(other);
        EXPECT_EQ(other->first.alpn(), "corvel-stage/2");
    }(m));
}

TEST_F(MemoryFaults, WithheldStreamsNeverOpen) {
    rt.block_on([](MemoryBackend& m) -> aio::Task<void> {
        auto p = bind_pair(m);
        m.net.withhold_streams(p.b.id());
        auto c = co_await dial(m, p, kAlpn);
        CO_ASSERT_TRUE(c);
        auto open = co_await aio::with_timeout(c->first.open_bi(), 200ms);
        EXPECT_EQ(open.error(), aio::AsyncError::timed_out);
        // The other direction is not affected.
        auto back = co_await c->second.open_bi();
        EXPECT_TRUE(back);
    }(m));
}

TEST_F(MemoryFaults, LostConnectionFailsEveryWaitOnBothSides) {
    rt.block_on([](MemoryBackend& m) -> aio::Task<void> {
        auto p = bind_pair(m);
        auto c = co_await dial(m, p, kAlpn);
        CO_ASSERT_TRUE(c);
        auto s = co_await c->first.open_bi();
        CO_ASSERT_TRUE(s);
        auto reading = aio::spawn(s->recv.read_to_end(1024));
        co_await aio::sleep_for(10ms);
        m.net.lose_connections(p.a.id(), p.b.id());
        auto r_joined = co_await reading;
        auto r = std::move(r_joined).value();
        CO_ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Error::Kind::connection_lost);
        auto why = co_await c->second.closed();
        EXPECT_EQ(why.kind, Error::Kind::connection_lost);
        EXPECT_FALSE(c->first.selected_path().has_value());
        // A new connection works again.
        auto again = co_await dial(m, p, kAlpn);
        EXPECT_TRUE(again);
    }(m));
}

TEST_F(MemoryFaults, PathLabelAndUnreachablePeer) {
    rt.block_on([](MemoryBackend& m) -> aio::Task<void> {
        auto p = bind_pair(m);
        auto c = co_await dial(m, p, kAlpn);
        CO_ASSERT_TRUE(c);
        auto direct = c->first.selected_path();
        CO_ASSERT_TRUE(direct.has_value());
        EXPECT_EQ(direct->kind, PathInfo::Kind::direct);
        m.net.set_path(p.a.id(), p.b.id(), PathInfo::Kind::relay, 180ms);
        for (const auto* conn : {&c->first, &c->second}) {
            auto relayed = conn->selected_path();
            CO_ASSERT_TRUE(relayed.has_value());
            EXPECT_EQ(relayed->kind, PathInfo::Kind::relay);
            EXPECT_EQ(relayed->rtt, 180ms);
            EXPECT_FALSE(relayed->remote.has_value());
        }
        m.net.set_unreachable(p.b.id(), true);
        auto none = co_await p.a.connect(m.dial_addr(p.b), kAlpn);
        CO_ASSERT_FALSE(none);
        EXPECT_EQ(none.error().kind, Error::Kind::unreachable);
        m.net.set_unreachable(p.b.id(), false);
        auto back = co_await dial(m, p, kAlpn);
        CO_ASSERT_TRUE(back);
        EXPECT_EQ(back->first.selected_path()->kind, PathInfo::Kind::relay);  // label kept
    }(m));
}

}  // namespace
}  // namespace tarnet_transport
