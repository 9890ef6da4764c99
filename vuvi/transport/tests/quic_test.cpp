// Timers of the QUIC backend, which the in-memory twin does not have: connections idle between
// heartbeats must outlive the idle time-out through keep-alive pings, and without them a quiet
// connection must end by itself; and the handshake must never wait for a timer on a path that
// loses nothing.
#include <gtest/gtest.h>

#include <chrono>

#include "test_support.hpp"

namespace tarnet_transport {
namespace {

using namespace std::chrono_literals;
namespace aio = support::async;
using testing::QuicBackend;

constexpr const char* kAlpn = "tarnet/1";

TEST(QuicTimers, KeepAliveHoldsAnIdleConnectionThatOtherwiseTimesOut) {
    aio::Runtime rt({.worker_threads = 2, .name = "timers"});
    rt.block_on([]() -> aio::Task<void> {
        struct Case {
            Duration keep_alive;
            bool survives;
        };
        for (const auto& c : {Case{200ms, true}, Case{0s, false}}) {
            // Not SCOPED_TRACE: its trace stack is per thread, and this coroutine moves between
            // the runtime's workers.
            const char* label = c.survives ? "with keep-alive" : "without keep-alive";
            QuicBackend b;
            EndpointConfig cfg;
            cfg.alpns = {kAlpn};
            cfg.idle_timeout = 1500ms;
            cfg.keep_alive = c.keep_alive;
            auto server = b.bind(cfg, 1);
            auto client = b.bind(cfg, 2);
            auto [out, srv] = co_await testing::dial_and_accept(b, client, server, kAlpn);

            // Nothing is sent by either application for well over the idle time-out.
            auto ended = co_await aio::with_timeout(out.closed(), c.survives ? 4s : 10s);
            if (c.survives) {
                EXPECT_FALSE(ended.has_value()) << label << ": " << ended->to_string();
                EXPECT_FALSE(srv.close_reason().has_value()) << label;
                auto s = co_await out.open_bi();
                CO_ASSERT_TRUE(s);
                CO_ASSERT_TRUE(co_await s->send.write_all("still here"));
                CO_ASSERT_TRUE(s->send.finish());
                auto a = co_await srv.accept_bi();
                CO_ASSERT_TRUE(a);
                auto got = co_await a->recv.read_to_end(64);
                CO_ASSERT_TRUE(got);
                EXPECT_EQ(got->size(), 10u);
                auto p = out.selected_path();
                CO_ASSERT_TRUE(p.has_value());
                EXPECT_GT(p->rtt, Duration(0));  // measured by the pings and the handshake
            } else {
                CO_ASSERT_TRUE(ended.has_value()) << label;
                EXPECT_EQ(ended->kind, Error::Kind::timed_out) << ended->to_string();
                auto theirs = co_await aio::with_timeout(srv.closed(), 10s);
                CO_ASSERT_TRUE(theirs.has_value());
                EXPECT_EQ(theirs->kind, Error::Kind::timed_out) << theirs->to_string();
                auto open = co_await out.open_bi();
                CO_ASSERT_FALSE(open);
                EXPECT_EQ(open.error().kind, Error::Kind::timed_out);
            }
            co_await client.close();
            co_await server.close();
        }
    }());
}

// Each side answers the packet that completes its handshake at once: the client sends its
// Finished when the server's flight arrives and the server its HANDSHAKE_DONE when the
// Finished arrives. Held for a timer instead (as pacing at the default initial RTT once did),
// every set-up on loopback took over 20 ms.
TEST(QuicTimers, HandshakeRepliesGoOutWithoutWaitingForATimer) {
    aio::Runtime rt({.worker_threads = 2, .name = "handshake"});
    rt.block_on([]() -> aio::Task<void> {
        QuicBackend b;
        EndpointConfig cfg;
        cfg.alpns = {kAlpn};
        auto server = b.bind(cfg, 1);
        auto client = b.bind(cfg, 2);
        constexpr std::uint64_t kDials = 3;
        std::vector<Connection> keep;
        for (std::uint64_t i = 0; i < kDials; ++i) {
            auto [out, srv] = co_await testing::dial_and_accept(b, client, server, kAlpn);
            keep.push_back(std::move(out));
            keep.push_back(std::move(srv));
        }
        // Counted before the connections are handed over: the server's reply goes out before
        // its accept completes, the client's before the server can complete.
        for (const auto* side : {&client, &server}) {
            auto st = side->stats();
            const char* who = side == &client ? "client" : "server";
            EXPECT_EQ(st.handshakes, kDials) << who;
            EXPECT_EQ(st.handshake_replies_on_timer, 0u) << who;
        }
        co_await client.close();
        co_await server.close();
    }());
}

}  // namespace
}  // namespace tarnet_transport
