// What the HTTP server adds on top of the loopback network: a plain TCP ping-pong of the same
// size is the baseline; a trivial route answered over a keep-alive connection, and one
// server-sent event pushed to a waiting client, are measured against it. The clients are raw
// blocking sockets so that they add as little as possible of their own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/async.hpp"
#include "support/http/server.hpp"

namespace {

namespace sa = support::async;
namespace http = support::http;
using Clock = std::chrono::steady_clock;

int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void send_all(int fd, std::string_view s) {
    while (!s.empty()) {
        auto n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads into `buf` until it holds `marker`; returns false when the peer closed.
bool read_until(int fd, std::string& buf, std::string_view marker) {
    char tmp[8192];
    while (buf.find(marker) == std::string::npos) {
        auto n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<std::size_t>(n));
    }
    return true;
}

struct Percentiles {
    double p50_us = 0, p99_us = 0;
};

Percentiles percentiles(std::vector<double>& us) {
    if (us.empty()) return {};
    std::sort(us.begin(), us.end());
    auto at = [&](double q) {
        return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))];
    };
    return {at(0.50), at(0.99)};
}

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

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

double g_baseline_p50 = 0, g_baseline_p99 = 0;

void BM_LoopbackTcpRoundTrip(benchmark::State& state) {
    EchoServer echo;
    int fd = connect_loopback(echo.port);
    std::string msg(kRequest);
    std::vector<double> samples;
    std::string buf;
    for (auto _ : state) {
        auto t0 = Clock::now();
        send_all(fd, msg);
        buf.clear();
        char tmp[4096];
        while (buf.size() < msg.size()) {
            auto n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) break;
            buf.append(tmp, static_cast<std::size_t>(n));
        }
        samples.push_back(micros(Clock::now() - t0));
    }
    ::close(fd);
    auto p = percentiles(samples);
    g_baseline_p50 = p.p50_us;
    g_baseline_p99 = p.p99_us;
    state.counters["p50_us"] = p.p50_us;
    state.counters["p99_us"] = p.p99_us;
}
BENCHMARK(BM_LoopbackTcpRoundTrip)->Iterations(20000)->UseRealTime();

// Baseline for one pushed event: wake a thread blocked reading a socket pair (as a worker sleeps
// in epoll until another thread pokes it), let it write the event's bytes to a loopback socket
// and read them here. The server's event path does the same plus its own work.
double g_oneway_p50 = 0, g_oneway_p99 = 0;

void BM_LoopbackWakeAndWrite(benchmark::State& state) {
    int listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
    int reader = connect_loopback(ntohs(a.sin_port));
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
    std::vector<double> samples;
    std::string buf;
    for (auto _ : state) {
        buf.clear();
        auto t0 = Clock::now();
        send_all(ctl[0], "g");
        read_until(reader, buf, "\n\n");
        samples.push_back(micros(Clock::now() - t0));
    }
    send_all(ctl[0], "q");
    t.join();
    ::close(ctl[0]);
    ::close(ctl[1]);
    ::close(reader);
    ::close(writer);
    ::close(listen_fd);
    auto p = percentiles(samples);
    g_oneway_p50 = p.p50_us;
    g_oneway_p99 = p.p99_us;
    state.counters["p50_us"] = p.p50_us;
    state.counters["p99_us"] = p.p99_us;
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
    int fd = connect_loopback(bs.server->port());
    std::vector<double> samples;
    std::string buf;
    for (auto _ : state) {
        auto t0 = Clock::now();
        send_all(fd, kRequest);
        buf.clear();
        if (!read_until(fd, buf, "pong")) {
            state.SkipWithError("connection closed");
            break;
        }
        samples.push_back(micros(Clock::now() - t0));
    }
    ::close(fd);
    auto p = percentiles(samples);
    state.counters["p50_us"] = p.p50_us;
    state.counters["p99_us"] = p.p99_us;
    state.counters["added_p50_us"] = p.p50_us - g_baseline_p50;
    state.counters["added_p99_us"] = p.p99_us - g_baseline_p99;
}
BENCHMARK(BM_TrivialRouteLatency)->Iterations(20000)->UseRealTime();

// Several keep-alive clients at once, each on its own thread: requests per second.
void BM_TrivialRouteThroughput(benchmark::State& state) {
    BenchServer bs;
    const int clients = static_cast<int>(state.range(0));
    constexpr int kPerClient = 5000;
    for (auto _ : state) {
        std::atomic<int> done{0};
        std::vector<std::thread> threads;
        auto t0 = Clock::now();
        for (int c = 0; c < clients; ++c) {
            threads.emplace_back([&] {
                int fd = connect_loopback(bs.server->port());
                std::string buf;
                for (int i = 0; i < kPerClient; ++i) {
                    send_all(fd, kRequest);
                    buf.clear();
                    if (!read_until(fd, buf, "pong")) break;
                    ++done;
                }
                ::close(fd);
            });
        }
        for (auto& t : threads)
            t.join();
        double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        state.counters["requests_per_s"] = done.load() / secs;
        state.SetIterationTime(secs);
    }
}
BENCHMARK(BM_TrivialRouteThroughput)->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->UseManualTime();

// One event at a time: from the producer's send to the client having read it.
void BM_SseChunkLatency(benchmark::State& state) {
    BenchServer bs;
    int fd = connect_loopback(bs.server->port());
    send_all(fd, "GET /events HTTP/1.1\r\nHost: bench\r\n\r\n");
    bs.ready.acquire();
    std::string buf;
    read_until(fd, buf, "\r\n\r\n");
    std::vector<double> samples;
    std::uint64_t i = 0;
    for (auto _ : state) {
        std::string marker = "data: " + std::to_string(i) + "\n\n";
        buf.clear();
        auto t0 = Clock::now();
        (void)bs.events.blocking_send(http::SseEvent{std::to_string(i), "", "", {}});
        if (!read_until(fd, buf, marker)) {
            state.SkipWithError("stream closed");
            break;
        }
        samples.push_back(micros(Clock::now() - t0));
        ++i;
    }
    bs.events.reset();
    ::close(fd);
    auto p = percentiles(samples);
    state.counters["p50_us"] = p.p50_us;
    state.counters["p99_us"] = p.p99_us;
    state.counters["added_p50_us"] = p.p50_us - g_oneway_p50;
    state.counters["added_p99_us"] = p.p99_us - g_oneway_p99;
}
BENCHMARK(BM_SseChunkLatency)->Iterations(20000)->UseRealTime();

// Events pushed as fast as a producer task can make them: the server's cost per streamed chunk
// (each event is its own chunk and its own write).
void BM_SseChunkThroughput(benchmark::State& state) {
    BenchServer bs;
    constexpr int kEvents = 100000;
    for (auto _ : state) {
        int fd = connect_loopback(bs.server->port());
        auto t0 = Clock::now();
        send_all(fd, "GET /burst/" + std::to_string(kEvents) + " HTTP/1.1\r\nHost: bench\r\n\r\n");
        std::string tail;
        char tmp[65536];
        for (;;) {
            auto n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) break;
            tail.append(tmp, static_cast<std::size_t>(n));
            if (tail.find("\r\n0\r\n\r\n") != std::string::npos) break;  // the last chunk
            if (tail.size() > 64) tail.erase(0, tail.size() - 64);
        }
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
