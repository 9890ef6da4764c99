// The QUIC transport on loopback: one 64 MiB stream (the goal is at least 1 GB/s) while small
// request/answer streams share the connection (each should answer within 50 ms), and the time
// to set up a connection (handshake with both certificates, until both sides hold it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "support/async.hpp"
#include "tarnet_transport/transport.hpp"

namespace {

using namespace tarnet_transport;
namespace aio = support::async;
using Clock = std::chrono::steady_clock;
constexpr const char* kAlpn = "tarnet/1";

SecretKey key(std::uint8_t n) {
    SecretKey k{};
    k.fill(n);
    return k;
}

Endpoint bind(std::uint8_t n) {
    EndpointConfig cfg;
    cfg.secret_key = key(n);
    cfg.alpns = {kAlpn};
    cfg.default_sockets = false;
    cfg.bind_addrs = {*SocketAddr::parse("127.0.0.1:0")};
    return *Endpoint::bind(cfg);
}

EndpointAddr addr_of(const Endpoint& e) {
    EndpointAddr a{e.id(), {}};
    TransportAddr t;
    t.kind = TransportAddr::Kind::Ip;
    t.ip = e.bound_sockets().front();
    a.insert(t);
    return a;
}

aio::Task<std::pair<Connection, Connection>> link(Endpoint& client, Endpoint& server) {
    auto dial = aio::spawn(client.connect(addr_of(server), kAlpn));
    auto in = co_await server.accept();
    auto srv = co_await in->accept();
    auto joined = co_await dial;
    auto out = std::move(joined).value();
    std::pair<Connection, Connection> p{std::move(*out), std::move(*srv)};
    co_return p;
}

// Serves streams: a stream whose first byte is 'B' is drained; others are echoed.
aio::Task<void> serve(Connection c) {
    for (;;) {
        auto a = co_await c.accept_bi();
        if (!a) co_return;
        auto handle = [](BiStream s) -> aio::Task<void> {
            std::vector<std::uint8_t> buf(256 * 1024);
            auto first = co_await s.recv.read(std::span(buf.data(), 1));
            if (!first || *first == 0) co_return;
            if (buf[0] == 'B') {
                for (;;) {
                    auto n = co_await s.recv.read(buf);
                    if (!n || *n == 0) break;
                }
                (void)co_await s.send.write_all("done");
                (void)s.send.finish();
                co_return;
            }
            auto rest = co_await s.recv.read_to_end(1 << 20);
            if (!rest) co_return;
            rest->insert(rest->begin(), buf[0]);
            (void)co_await s.send.write_all(*rest);
            (void)s.send.finish();
        };
        aio::spawn(handle(std::move(*a)));
    }
}

void BM_BulkStreamWithSmallStreams(benchmark::State& state) {
    aio::Runtime rt({.worker_threads = 4, .name = "bench"});
    auto server = bind(1);
    auto client = bind(2);
    auto conns = rt.block_on(link(client, server));
    auto server_task = rt.spawn(serve(conns.second));
    constexpr std::size_t kBulk = 64 * 1024 * 1024;
    std::vector<double> small_ms;
    for (auto _ : state) {
        std::atomic<bool> bulk_done{false};
        auto bulk = [](Connection c, std::atomic<bool>& done) -> aio::Task<void> {
            auto s = co_await c.open_bi();
            std::vector<std::uint8_t> chunk(1024 * 1024, 'B');
            for (std::size_t sent = 0; sent < kBulk; sent += chunk.size())
                (void)co_await s->send.write_all(chunk);
            (void)s->send.finish();
            (void)co_await s->recv.read_to_end(64);
            done = true;
        };
        auto small = [](Connection c, std::atomic<bool>& done,
                        std::vector<double>& ms) -> aio::Task<void> {
            while (!done) {
                auto t0 = Clock::now();
                auto s = co_await c.open_bi();
                (void)co_await s->send.write_all("ping-with-a-little-payload");
                (void)s->send.finish();
                (void)co_await s->recv.read_to_end(1024);
                ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                co_await aio::sleep_for(std::chrono::milliseconds(5));
            }
        };
        auto t0 = Clock::now();
        auto small_task = rt.spawn(small(conns.first, bulk_done, small_ms));
        rt.block_on(bulk(conns.first, bulk_done));
        auto secs = std::chrono::duration<double>(Clock::now() - t0).count();
        small_task.blocking_join();
        state.SetIterationTime(secs);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulk));
    std::sort(small_ms.begin(), small_ms.end());
    if (!small_ms.empty()) {
        state.counters["small_streams"] = static_cast<double>(small_ms.size());
        state.counters["small_p50_ms"] = small_ms[small_ms.size() / 2];
        state.counters["small_p99_ms"] = small_ms[small_ms.size() * 99 / 100];
        state.counters["small_max_ms"] = small_ms.back();
    }
    conns.first.close(0, "done");
    (void)server_task.blocking_join();
    rt.block_on(client.close());
    rt.block_on(server.close());
}
BENCHMARK(BM_BulkStreamWithSmallStreams)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_ConnectionSetup(benchmark::State& state) {
    aio::Runtime rt({.worker_threads = 4, .name = "bench"});
    auto server = bind(1);
    auto client = bind(2);
    for (auto _ : state) {
        auto conns = rt.block_on(link(client, server));
        state.PauseTiming();
        conns.first.close(0, "done");
        state.ResumeTiming();
    }
    rt.block_on(client.close());
    rt.block_on(server.close());
}
BENCHMARK(BM_ConnectionSetup)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
