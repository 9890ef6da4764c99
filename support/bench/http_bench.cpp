// What the HTTP server adds on top of the loopback network: a plain TCP ping-pong of the same
// size is the baseline; a trivial route answered over a keep-alive connection, and one
// server-sent event pushed to a waiting client, are measured against it. The clients are raw
// blocking sockets so that they add as little as possible of their own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/async.hpp"
#include "support/http/server.hpp"
#include "support/testing/loopback.hpp"

namespace {

namespace sa = support::async;
namespace http = support::http;
using Clock = std::chrono::steady_clock;

using namespace support::testing::loopback;

// ---------------------------------------------------------------------------------------------
// Baseline: a blocking echo server thread and a blocking client.

struct EchoServer {
    EchoServer() {
        listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_fd, 16);
        socklen_t len = sizeof a;
        ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread = std::thread([this] {
            int fd = ::accept(listen_fd, nullptr, nullptr);
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            char buf[4096];
            for (;;) {
                auto n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                send_all(fd, std::string_view(buf, static_cast<std::size_t>(n)));
            }
            ::close(fd);
        });
    }
    ~EchoServer() {
        ::shutdown(listen_fd, SHUT_RDWR);
        ::close(listen_fd);
        thread.join();
    }
    int listen_fd;
    std::uint16_t port = 0;
    std::thread thread;
};

constexpr std::string_view kRequest = "GET /ping HTTP/1.1\r\nHost: bench\r\n\r\n";

Percentiles g_baseline;

void BM_LoopbackTcpRoundTrip(benchmark::State& state) {
    EchoServer echo;
    int fd = connect(echo.port);
    std::string msg(kRequest);
    std::string buf;
    auto samples = timed_rounds(state, [&](std::uint64_t) {
        send_all(fd, msg);
        buf.clear();
        char tmp[4096];
        while (buf.size() < msg.size()) {
            auto n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) return false;
            buf.append(tmp, static_cast<std::size_t>(n));
        }
        return true;
    });
    ::close(fd);
    g_baseline = report_percentiles(state, samples);
}
BENCHMARK(BM_LoopbackTcpRoundTrip)->Iterations(20000)->UseRealTime();

// Baseline for one pushed event: wake a thread blocked reading a socket pair (as a worker sleeps
// in epoll until another thread pokes it), let it write the event's bytes to a loopback socket
// and read them here. The server's event path does the same plus its own work.
Percentiles g_oneway;

void BM_LoopbackWakeAndWrite(benchmark::State& state) {
    int listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
    int reader = connect(ntohs(a.sin_port));
    int writer = ::accept(listen_fd, nullptr, nullptr);
    int one = 1;
    ::setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int ctl[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, ctl);
    std::thread t([&] {
        char c;
        while (::recv(ctl[1], &c, 1, 0) == 1 && c == 'g')
            send_all(writer, "data: 12345\n\n");
    });
    std::string buf;
    auto samples = timed_rounds(state, [&](std::uint64_t) {
        buf.clear();
        send_all(ctl[0], "g");
        return read_until(reader, buf, "\n\n");
    });
    send_all(ctl[0], "q");
    t.join();
    ::close(ctl[0]);
    ::close(ctl[1]);
    ::close(reader);
    ::close(writer);
    ::close(listen_fd);
    g_oneway = report_percentiles(state, samples);
}
BENCHMARK(BM_LoopbackWakeAndWrite)->Iterations(20000)->UseRealTime();

// ---------------------------------------------------------------------------------------------

struct BenchServer {
    BenchServer()
        : rt([] {
              sa::RuntimeOptions o;
              o.worker_threads =
                  std::getenv("BENCH_WORKERS") ? std::atoi(std::getenv("BENCH_WORKERS")) : 4;
              o.name = "bench";
              return o;
          }()) {
        http::Router r;
        r.get("/ping", [](http::Request&) -> sa::Task<http::Response> {
            co_return http::Response::text(200, "pong");
        });
        r.get("/events", [this](http::Request&) -> sa::Task<http::Response> {
            auto [tx, rx] = sa::channel<http::SseEvent>(64);
            events = std::move(tx);
            ready.release();
            co_return http::Response::sse(std::move(rx));
        });
        // A producer task on the server's own runtime pushes `n` events as fast as it can, as a
        // generating backend would.
        r.get("/burst/{n}", [](http::Request& q) -> sa::Task<http::Response> {
            int n = std::atoi(std::string(*q.param("n")).c_str());
            auto [tx, rx] = sa::channel<http::SseEvent>(64);
            sa::spawn([](sa::Sender<http::SseEvent> tx, int n) -> sa::Task<void> {
                for (int i = 0; i < n; ++i) {
                    http::SseEvent ev{std::to_string(i), "", "", {}};
                    if (!co_await tx.send(std::move(ev))) break;
                }
            }(std::move(tx), n))
                .detach();
            co_return http::Response::sse(std::move(rx));
        });
        server = std::move(*http::Server::start(rt.handle(), std::move(r)));
    }
    ~BenchServer() { server->shutdown_blocking(std::chrono::seconds(1)); }

    sa::Runtime rt;
    std::unique_ptr<http::Server> server;
    sa::Sender<http::SseEvent> events;
    std::binary_semaphore ready{0};
};

void BM_TrivialRouteLatency(benchmark::State& state) {
    BenchServer bs;
    int fd = connect(bs.server->port());
    std::string buf;
    auto samples = timed_rounds(state, [&](std::uint64_t) {
        send_all(fd, kRequest);
        buf.clear();
        return read_until(fd, buf, "pong");
    });
    ::close(fd);
    report_percentiles(state, samples, &g_baseline);
}
BENCHMARK(BM_TrivialRouteLatency)->Iterations(20000)->UseRealTime();

// Several keep-alive clients at once, each on its own thread: requests per second.
void BM_TrivialRouteThroughput(benchmark::State& state) {
    BenchServer bs;
    const int clients = static_cast<int>(state.range(0));
    constexpr int kPerClient = 5000;
    for (auto _ : state) {
        auto rate =
            closed_loop_rate(bs.server->port(), clients, kPerClient, [](int fd, std::string& buf) {
                send_all(fd, kRequest);
                buf.clear();
                return read_until(fd, buf, "pong");
            });
        state.counters["requests_per_s"] = rate.per_second;
        state.SetIterationTime(rate.seconds);
    }
}
BENCHMARK(BM_TrivialRouteThroughput)->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->UseManualTime();

// One event at a time: from the producer's send to the client having read it.
void BM_SseChunkLatency(benchmark::State& state) {
    BenchServer bs;
    int fd = connect(bs.server->port());
    send_all(fd, "GET /events HTTP/1.1\r\nHost: bench\r\n\r\n");
    bs.ready.acquire();
    std::string buf;
    read_until(fd, buf, "\r\n\r\n");
    auto samples = timed_rounds(state, [&](std::uint64_t i) {
        buf.clear();
        (void)bs.events.blocking_send(http::SseEvent{std::to_string(i), "", "", {}});
        return read_until(fd, buf, "data: " + std::to_string(i) + "\n\n");
    });
    bs.events.reset();
    ::close(fd);
    report_percentiles(state, samples, &g_oneway);
}
BENCHMARK(BM_SseChunkLatency)->Iterations(20000)->UseRealTime();

// Events pushed as fast as a producer task can make them: the server's cost per streamed chunk
// (each event is its own chunk and its own write).
void BM_SseChunkThroughput(benchmark::State& state) {
    BenchServer bs;
    constexpr int kEvents = 100000;
    for (auto _ : state) {
        int fd = connect(bs.server->port());
        auto t0 = Clock::now();
        send_all(fd, "GET /burst/" + std::to_string(kEvents) + " HTTP/1.1\r\nHost: bench\r\n\r\n");
        drain_chunked(fd);
        double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        ::close(fd);
        state.SetIterationTime(secs);
        state.counters["us_per_chunk"] = secs * 1e6 / kEvents;
        state.counters["chunks_per_s"] = kEvents / secs;
    }
}
BENCHMARK(BM_SseChunkThroughput)->Iterations(3)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
