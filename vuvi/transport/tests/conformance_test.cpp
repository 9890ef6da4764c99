// One table of behaviours that both backends must show alike: the QUIC endpoints on loopback
// and the in-memory twin. A case that passes on one and fails on the other is a drift.
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <random>
#include <tuple>

#include "test_support.hpp"

namespace tarnet_transport {
namespace {

using namespace std::chrono_literals;
namespace aio = support::async;
using testing::Backend;
using testing::MemoryBackend;
using testing::QuicBackend;

template <class B>
class Conformance : public ::testing::Test {
  protected:
    aio::Runtime rt{{.worker_threads = 2, .name = "conf"}};
    B backend;
};

using Backends = ::testing::Types<MemoryBackend, QuicBackend>;
TYPED_TEST_SUITE(Conformance, Backends);

constexpr const char* kAlpn = "tarnet/1";

// A connected pair: client endpoint, server endpoint, both connections.
struct Link {
    Endpoint client, server;
    Connection out, in;
};

aio::Task<Link> link(Backend& b, EndpointConfig server_cfg, EndpointConfig client_cfg) {
    Link l;
    if (server_cfg.alpns.empty()) server_cfg.alpns = {kAlpn};
    if (client_cfg.alpns.empty()) client_cfg.alpns = {kAlpn};
    l.server = b.bind(server_cfg, 1);
    l.client = b.bind(client_cfg, 2);
    std::tie(l.out, l.in) = co_await testing::dial_and_accept(b, l.client, l.server, kAlpn);
    co_return l;
}

support::Bytes bytes_of(std::string_view s) {
    return support::Bytes(s.begin(), s.end());
}

TYPED_TEST(Conformance, FinishGivesEndOfStreamAndDataArrivesWhole) {
    this->rt.block_on([](Backend& b) -> aio::Task<void> {
        EndpointConfig sc, cc;
        auto l = co_await link(b, sc, cc);
        auto s = co_await l.out.open_bi();
        CO_ASSERT_TRUE(s);
        std::vector<std::uint8_t> big(3 * 1024 * 1024 + 17);
        std::mt19937 rng(7);
        for (auto& x : big)
            x = static_cast<std::uint8_t>(rng());
        auto writer = [](SendStream send, std::vector<std::uint8_t> data) -> aio::Task<void> {
            auto w = co_await send.write_all(data);
            EXPECT_TRUE(w) << w.error().to_string();
            EXPECT_TRUE(send.finish());
            auto again = send.finish();
            CO_ASSERT_FALSE(again);
            EXPECT_EQ(again.error().kind, Error::Kind::stream_closed);
        };
        auto h = aio::spawn(writer(s->send, big));
        auto a = co_await l.in.accept_bi();
        CO_ASSERT_TRUE(a);
        auto all = co_await a->recv.read_to_end(big.size());
        CO_ASSERT_TRUE(all) << all.error().to_string();
        EXPECT_TRUE(*all == big);
        std::array<std::uint8_t, 8> buf;
        auto more = co_await a->recv.read(buf);
        CO_ASSERT_TRUE(more);
        EXPECT_EQ(*more, 0u);
        (void)co_await h;
        // The other direction: the acceptor answers, the opener reads its end.
        CO_ASSERT_TRUE(co_await a->send.write_all("pong"));
        CO_ASSERT_TRUE(a->send.finish());
        auto answer = co_await s->recv.read_to_end(64);
        CO_ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, bytes_of("pong"));
        auto done = co_await a->send.stopped();
        CO_ASSERT_TRUE(done);
        EXPECT_FALSE(done->has_value());
    }(this->backend));
}

TYPED_TEST(Conformance, ResetAndStopCarryTheirCodes) {
    this->rt.block_on([](Backend& b) -> aio::Task<void> {
        EndpointConfig sc, cc;
        auto l = co_await link(b, sc, cc);
        // Reset: the reader sees the code.
        auto s = co_await l.out.open_bi();
        CO_ASSERT_TRUE(s);
        CO_ASSERT_TRUE(co_await s->send.write_all("partial"));
        auto a = co_await l.in.accept_bi();
        CO_ASSERT_TRUE(a);
        CO_ASSERT_TRUE(s->send.reset(42));
        auto r = co_await a->recv.read_to_end(1024);
        CO_ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Error::Kind::stream_reset);
        EXPECT_EQ(r.error().code, 42u);
        EXPECT_FALSE(s->send.reset(43));

        // Stop: the writer sees the code, and finish after stop fails.
        auto s2 = co_await l.out.open_bi();
        CO_ASSERT_TRUE(s2);
        CO_ASSERT_TRUE(co_await s2->send.write_all("x"));
        auto a2 = co_await l.in.accept_bi();
        CO_ASSERT_TRUE(a2);
        CO_ASSERT_TRUE(a2->recv.stop(7));
        auto st = co_await s2->send.stopped();
        CO_ASSERT_TRUE(st);
        CO_ASSERT_TRUE(st->has_value());
        EXPECT_EQ(**st, 7u);
        std::vector<std::uint8_t> chunk(64 * 1024, 1);
        auto w = co_await s2->send.write_all(chunk);
        CO_ASSERT_FALSE(w);
        EXPECT_EQ(w.error().kind, Error::Kind::stream_stopped);
        EXPECT_EQ(w.error().code, 7u);
        EXPECT_FALSE(s2->send.finish());
        // Stopping ended the stopper's own unfinished half too, with the same code.
        auto late = co_await a2->send.write_all("late");
        CO_ASSERT_FALSE(late);
        EXPECT_EQ(late.error().kind, Error::Kind::stream_closed);
        auto back = co_await aio::with_timeout(s2->recv.read_to_end(64), 10s);
        CO_ASSERT_TRUE(back.has_value());
        CO_ASSERT_FALSE(back->has_value());
        EXPECT_EQ(back->error().kind, Error::Kind::stream_reset);
        EXPECT_EQ(back->error().code, 7u);
    }(this->backend));
}

TYPED_TEST(Conformance, ReadLimitsAndEarlyEnd) {
    this->rt.block_on([](Backend& b) -> aio::Task<void> {
        EndpointConfig sc, cc;
        auto l = co_await link(b, sc, cc);
        for (int i = 0; i < 2; ++i) {
            auto s = co_await l.out.open_bi();
            CO_ASSERT_TRUE(s);
            CO_ASSERT_TRUE(co_await s->send.write_all("0123456789"));
            CO_ASSERT_TRUE(s->send.finish());
        }
        auto a = co_await l.in.accept_bi();
        CO_ASSERT_TRUE(a);
        auto r = co_await a->recv.read_to_end(9);
        CO_ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Error::Kind::too_long);
        auto a2 = co_await l.in.accept_bi();
        CO_ASSERT_TRUE(a2);
        std::array<std::uint8_t, 4> head;
        CO_ASSERT_TRUE(co_await a2->recv.read_exact(head));
        EXPECT_EQ(std::string(head.begin(), head.end()), "0123");
        std::array<std::uint8_t, 7> rest;
        auto e = co_await a2->recv.read_exact(rest);
        CO_ASSERT_FALSE(e);
        EXPECT_EQ(e.error().kind, Error::Kind::finished_early);
        // A stream that is still open fails as soon as it passes the limit: the reader does not
        // wait for an end that a misbehaving peer may never send.
        auto s3 = co_await l.out.open_bi();
        CO_ASSERT_TRUE(s3);
        CO_ASSERT_TRUE(co_await s3->send.write_all("0123456789abcdef"));
        auto a3 = co_await l.in.accept_bi();
        CO_ASSERT_TRUE(a3);
        auto over = co_await aio::with_timeout(a3->recv.read_to_end(9), 10s);
        CO_ASSERT_TRUE(over.has_value());
        CO_ASSERT_FALSE(over->has_value());
        EXPECT_EQ(over->error().kind, Error::Kind::too_long);
    }(this->backend));
}

TYPED_TEST(Conformance, CloseCodeAndReasonReachThePeer) {
    this->rt.block_on([](Backend& b) -> aio::Task<void> {
        EndpointConfig sc, cc;
        auto l = co_await link(b, sc, cc);
        auto pending = aio::spawn(l.in.accept_bi());
        co_await aio::sleep_for(20ms);
        l.out.close(9, "going-away");
        auto why = co_await l.in.closed();
        EXPECT_EQ(why.kind, Error::Kind::application_closed);
        EXPECT_EQ(why.code, 9u);
        EXPECT_EQ(why.message, "going-away");
        auto acc_joined = co_await pending;
        auto acc = std::move(acc_joined).value();
        CO_ASSERT_FALSE(acc);
        EXPECT_EQ(acc.error().kind, Error::Kind::application_closed);
        auto mine = co_await l.out.closed();
        EXPECT_EQ(mine.kind, Error::Kind::locally_closed);
        auto open = co_await l.out.open_bi();
        CO_ASSERT_FALSE(open);
        EXPECT_EQ(open.error().kind, Error::Kind::locally_closed);
    }(this->backend));
}

TYPED_TEST(Conformance, LastHandleGoneClosesTheConnection) {
    this->rt.block_on([](Backend& b) -> aio::Task<void> {
        EndpointConfig sc, cc;
        auto l = co_await link(b, sc, cc);
        auto s = co_await l.out.open_bi();
        CO_ASSERT_TRUE(s);
        CO_ASSERT_TRUE(co_await s->send.write_all("hi"));
        CO_ASSERT_TRUE(s->send.finish());
        l.out = Connection();  // the stream still holds the connection
        auto a = co_await l.in.accept_bi();
        CO_ASSERT_TRUE(a);
        auto got = co_await a->recv.read_to_end(16);
        CO_ASSERT_TRUE(got);
        EXPECT_FALSE(l.in.close_reason().has_value());
        *s = BiStream{};  // now nothing holds it
        auto why = co_await l.in.closed();
        EXPECT_EQ(why.kind, Error::Kind::application_closed);
        EXPECT_EQ(why.code, 0u);
    }(this->backend));
}

TYPED_TEST(Conformance, HeldStreamBlocksTheNextOpenUntilItEnds) {
    this->rt.block_on([](Backend& b) -> aio::Task<void> {
        EndpointConfig server;
        server.max_concurrent_bidi_streams = 1;
        EndpointConfig cc;
        auto l = co_await link(b, server, cc);
        auto s1 = co_await l.out.open_bi();
        CO_ASSERT_TRUE(s1);
        CO_ASSERT_TRUE(co_await s1->send.write_all("a"));
        auto a1 = co_await l.in.accept_bi();
        CO_ASSERT_TRUE(a1);
        auto blocked = co_await aio::with_timeout(l.out.open_bi(), 300ms);
        CO_ASSERT_FALSE(blocked.has_value());
        // End the held stream both ways; its credit comes back.
        CO_ASSERT_TRUE(s1->send.finish());
        CO_ASSERT_TRUE(co_await a1->recv.read_to_end(16));
        CO_ASSERT_TRUE(a1->send.finish());
        CO_ASSERT_TRUE(co_await s1->recv.read_to_end(16));
        auto s2 = co_await aio::with_timeout(l.out.open_bi(), 10s);
        CO_ASSERT_TRUE(s2.has_value());
        EXPECT_TRUE(s2->has_value());
    }(this->backend));
}

TYPED_TEST(Conformance, FiveThousandSequentialStreamsOnOneConnection) {
    this->rt.block_on([](Backend& b) -> aio::Task<void> {
        EndpointConfig server;
        server.max_concurrent_bidi_streams = 8;
        EndpointConfig cc;
        auto l = co_await link(b, server, cc);
        auto echo = [](Connection c) -> aio::Task<int> {
            int served = 0;
            for (;;) {
                auto a = co_await c.accept_bi();
                if (!a) co_return served;
                auto req = co_await a->recv.read_to_end(64);
                if (!req) co_return served;
                if (!co_await a->send.write_all(*req)) co_return served;
                if (!a->send.finish()) co_return served;
                ++served;
            }
        };
        auto server_task = aio::spawn(echo(l.in));
        for (int i = 0; i < 5000; ++i) {
            auto s = co_await l.out.open_bi();
            CO_ASSERT_TRUE(s) << "stream " << i << ": " << s.error().to_string();
            auto msg = std::to_string(i);
            CO_ASSERT_TRUE(co_await s->send.write_all(msg));
            CO_ASSERT_TRUE(s->send.finish());
            auto back = co_await s->recv.read_to_end(64);
            CO_ASSERT_TRUE(back) << "stream " << i << ": " << back.error().to_string();
            CO_ASSERT_EQ(std::string(back->begin(), back->end()), msg);
        }
        l.out.close(0, "done");
        auto served = co_await server_task;
        CO_ASSERT_TRUE(served);
        EXPECT_EQ(*served, 5000);
    }(this->backend));
}

TYPED_TEST(Conformance, WrongKeyAndWrongProtocolAreRefused) {
    this->rt.block_on([](Backend& b) -> aio::Task<void> {
        EndpointConfig scfg;
        scfg.alpns = {"tarnet-control/2"};
        auto server = b.bind(scfg, 1);
        EndpointConfig ccfg;
        ccfg.alpns = {kAlpn};
        auto client = b.bind(ccfg, 2);
        // Someone else's id at the server's address.
        auto addr = b.dial_addr(server);
        addr.id = public_key_of(testing::seed(3));
        auto wrong_id = co_await client.connect(addr, "tarnet-control/2");
        CO_ASSERT_FALSE(wrong_id);
        EXPECT_EQ(wrong_id.error().kind, Error::Kind::identity_mismatch);
        // The server's side of that attempt fails too.
        auto refused = co_await server.accept();
        CO_ASSERT_TRUE(refused);
        auto srv_side = co_await refused->accept();
        CO_ASSERT_FALSE(srv_side);
        EXPECT_EQ(srv_side.error().kind, Error::Kind::handshake_failed);

        auto wrong_alpn = aio::spawn(client.connect(b.dial_addr(server), kAlpn));
        auto in = co_await server.accept();
        CO_ASSERT_TRUE(in);
        auto srv = co_await in->accept();
        CO_ASSERT_FALSE(srv);
        EXPECT_EQ(srv.error().kind, Error::Kind::no_application_protocol);
        EXPECT_NE(srv.error().to_string().find("tarnet-control/2"), std::string::npos)
            << srv.error().to_string();
        auto cli_joined = co_await wrong_alpn;
        auto cli = std::move(cli_joined).value();
        CO_ASSERT_FALSE(cli);
        EXPECT_EQ(cli.error().kind, Error::Kind::no_application_protocol);
        EXPECT_NE(cli.error().to_string().find(kAlpn), std::string::npos)
            << cli.error().to_string();
    }(this->backend));
}

TYPED_TEST(Conformance, TwoEndpointsWithOneKey) {
    this->rt.block_on([](Backend& b) -> aio::Task<void> {
        EndpointConfig cfg;
        cfg.alpns = {kAlpn};
        auto e1 = b.bind(cfg, 5);
        auto e2 = b.bind(cfg, 5);
        EXPECT_EQ(e1.id(), e2.id());
        auto client = b.bind(cfg, 6);
        for (Endpoint* e : {&e1, &e2}) {
            auto [out, in] = co_await testing::dial_and_accept(b, client, *e, kAlpn);
            EXPECT_EQ(out.remote_id(), e1.id());
            EXPECT_EQ(in.remote_id(), client.id());
            EXPECT_EQ(out.alpn(), kAlpn);
            auto s = co_await out.open_bi();
            CO_ASSERT_TRUE(s);
            CO_ASSERT_TRUE(co_await s->send.write_all("ping"));
            CO_ASSERT_TRUE(s->send.finish());
            auto a = co_await in.accept_bi();
            CO_ASSERT_TRUE(a);
            auto got = co_await a->recv.read_to_end(8);
            CO_ASSERT_TRUE(got);
            EXPECT_EQ(*got, bytes_of("ping"));
        }
    }(this->backend));
}

TYPED_TEST(Conformance, EndpointCloseEndsFiftyConnectionsPromptly) {
    this->rt.block_on([](Backend& b) -> aio::Task<void> {
        EndpointConfig cfg;
        cfg.alpns = {kAlpn};
        auto server = b.bind(cfg, 1);
        std::vector<Endpoint> clients;
        std::vector<Connection> outs, ins;
        for (int i = 0; i < 50; ++i) {
            clients.push_back(b.bind(cfg, static_cast<std::uint8_t>(10 + i)));
            auto [out, in] = co_await testing::dial_and_accept(b, clients.back(), server, kAlpn);
            outs.push_back(std::move(out));
            ins.push_back(std::move(in));
        }
        auto t0 = std::chrono::steady_clock::now();
        co_await server.close();
        // A functional bound with a wide margin, not a speed measurement.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
        EXPECT_TRUE(server.is_closed());
        for (auto& c : outs) {
            auto why = co_await aio::with_timeout(c.closed(), 10s);
            CO_ASSERT_TRUE(why.has_value());
            EXPECT_EQ(why->kind, Error::Kind::application_closed);
            EXPECT_EQ(why->message, "endpoint-closed");
        }
        auto none = co_await server.accept();
        EXPECT_FALSE(none.has_value());
        for (auto& c : clients)
            co_await c.close();
    }(this->backend));
}

TYPED_TEST(Conformance, UsedPortIsRefused) {
    this->rt.block_on([](Backend& b) -> aio::Task<void> {
        EndpointConfig cfg;
        cfg.alpns = {kAlpn};
        auto first = b.bind(cfg, 1);
        auto taken = first.bound_sockets().front();
        EndpointConfig again = cfg;
        again.default_sockets = false;
        again.bind_addrs = {taken};
        auto second = b.try_bind(again, 2);
        CO_ASSERT_FALSE(second);
        EXPECT_EQ(second.error().kind, Error::Kind::bind_failed);
        EXPECT_NE(second.error().message.find(std::to_string(taken.port)), std::string::npos);
        co_return;
    }(this->backend));
}

TYPED_TEST(Conformance, PathIsReportedAndAddressNamesTheEndpoint) {
    this->rt.block_on([](Backend& b) -> aio::Task<void> {
        EndpointConfig sc, cc;
        auto l = co_await link(b, sc, cc);
        auto p = l.out.selected_path();
        CO_ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->kind, PathInfo::Kind::direct);
        CO_ASSERT_TRUE(p->remote.has_value());
        EXPECT_EQ(p->remote->port, l.server.bound_sockets().front().port);
        EXPECT_NE(l.out.stable_id(), l.in.stable_id());
        Connection copy = l.out;
        EXPECT_TRUE(copy == l.out);
        EXPECT_EQ(l.server.addr().id, l.server.id());
        co_return;
    }(this->backend));
}

}  // namespace
}  // namespace tarnet_transport
