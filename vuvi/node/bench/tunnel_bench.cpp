// The HTTP tunnel between two nodes on loopback QUIC: one request at a time through the tunnel
// against the same request made directly (the difference is what the tunnel adds), requests per
// second with many callers at once, and one 64 MiB answer streamed through the tunnel.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "../tests/http_tunnel_peer.hpp"
#include "support/http/server.hpp"

namespace {

namespace aio = support::async;
namespace http = support::http;
using namespace vuvi::node;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kStreamBytes = 64 * 1024 * 1024;
const std::string kBody(512, 'm');  // a small JSON-sized answer

// The far node answers "/stream" with 64 MiB straight from memory, anything else from its local
// HTTP server.
aio::Task<void> far_side(PeerStream stream, std::uint16_t port) {
    auto& [from, send, recv] = stream;
    (void)from;
    auto target = co_await testing::read_tunnelled_target(recv);
    if (!target) co_return;
    if (*target != "/stream") {
        co_await testing::respond_from_local(send, std::move(*target), port);
        co_return;
    }
    std::vector<std::uint8_t> chunk(1024 * 1024, 's');
    for (std::size_t sent = 0; sent < kStreamBytes; sent += chunk.size())
        if (!co_await send.write_all(chunk)) co_return;
    (void)send.finish();
}

aio::Task<void> serve_far_side(aio::Receiver<PeerStream> rx, std::uint16_t port) {
    for (;;) {
        auto next = co_await rx.recv();
        if (!next) co_return;
        aio::spawn(far_side(std::move(*next), port)).detach();
    }
}

struct Pair {
    aio::Runtime rt{{.worker_threads = 4, .name = "tunnel-bench"}};
    std::filesystem::path dir = std::filesystem::temp_directory_path()
                                / ("vuvi-tunnel-bench-" + std::to_string(::getpid()));
    std::unique_ptr<http::Server> server;
    std::optional<Node> a, b;

    Pair() {
        std::filesystem::create_directories(dir);
        http::Router router;
        router.get("/v1/models", [](http::Request&) -> aio::Task<http::Response> {
            co_return http::Response::json(200, kBody);
        });
        server = std::move(*http::Server::start(rt.handle(), std::move(router)));
        rt.block_on([](Pair& p) -> aio::Task<void> {
            auto spec = [&](const char* name) {
                NodeSpec s;
                s.key_path = p.dir / name;
                s.bind_ip = tarnet_transport::SocketAddr::parse("127.0.0.1:0");
                s.relay_disable_reason = RelayDisableReason::Embedded;
                s.log = [](LogLevel, const std::string&) {};
                return s;
            };
            auto a = co_await Node::start_with_spec(spec("a.key"));
            auto b = co_await Node::start_with_spec(spec("b.key"));
            a->first.start_accepting();
            b->first.start_accepting();
            aio::spawn(serve_far_side(std::move(b->second.http_tunnel), p.server->port())).detach();
            (void)co_await b->first.endpoint().watch_addr().wait_for(
                [](const EndpointAddr& addr) { return !addr.addrs.empty(); });
            (void)co_await a->first.connect_to_peer(b->first.addr());
            p.a = a->first;
            p.b = b->first;
        }(*this));
    }
    ~Pair() {
        rt.block_on([](Pair& p) -> aio::Task<void> {
            co_await p.a->close_endpoint();
            co_await p.b->close_endpoint();
            co_await p.server->shutdown(1s);
        }(*this));
        std::filesystem::remove_all(dir);
    }

    aio::Task<std::size_t> tunnelled(std::string target) {
        auto t = co_await a->open_http_tunnel(b->id());
        if (!t) co_return 0;
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: peer\r\n\r\n";
        (void)co_await t->send.write_all(std::string_view(request));
        (void)t->send.finish();
        std::size_t got = 0;
        std::vector<std::uint8_t> buf(256 * 1024);
        for (;;) {
            auto n = co_await t->recv.read(buf);
            if (!n || *n == 0) break;
            got += *n;
        }
        co_return got;
    }
    aio::Task<std::size_t> direct() {
        http::ClientRequest req;
        auto r = co_await http::fetch(fmt::format("http://127.0.0.1:{}/v1/models", server->port()),
                                      std::move(req));
        co_return r ? r->body.size() : 0;
    }
};

// Sequential requests; the time per request is the latency.
template <bool Tunnelled>
void one_at_a_time(benchmark::State& state) {
    Pair p;
    constexpr int kBatch = 50;
    std::vector<double> us;
    for (auto _ : state) {
        auto secs = p.rt.block_on([](Pair& p, std::vector<double>& us) -> aio::Task<double> {
            auto t0 = Clock::now();
            for (int i = 0; i < kBatch; ++i) {
                auto r0 = Clock::now();
                auto got = Tunnelled ? co_await p.tunnelled("/v1/models") : co_await p.direct();
                if (got == 0) std::abort();
                us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - r0).count());
            }
            co_return std::chrono::duration<double>(Clock::now() - t0).count();
        }(p, us));
        state.SetIterationTime(secs / kBatch);
    }
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
}
void BM_DirectHttpRequest(benchmark::State& state) {
    one_at_a_time<false>(state);
}
void BM_TunnelledHttpRequest(benchmark::State& state) {
    one_at_a_time<true>(state);
}
BENCHMARK(BM_DirectHttpRequest)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);
BENCHMARK(BM_TunnelledHttpRequest)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);

// Many callers at once through one tunnel connection.
void BM_TunnelledRequestsPerSecond(benchmark::State& state) {
    Pair p;
    const int callers = static_cast<int>(state.range(0));
    constexpr int kEach = 50;
    double total_secs = 0;
    for (auto _ : state) {
        auto secs = p.rt.block_on([](Pair& p, int callers) -> aio::Task<double> {
            auto t0 = Clock::now();
            std::vector<aio::JoinHandle<void>> hs;
            for (int c = 0; c < callers; ++c)
                hs.push_back(aio::spawn([](Pair& p) -> aio::Task<void> {
                    for (int i = 0; i < kEach; ++i)
                        if (co_await p.tunnelled("/v1/models") == 0) std::abort();
                }(p)));
            for (auto& h : hs)
                (void)co_await h;
            co_return std::chrono::duration<double>(Clock::now() - t0).count();
        }(p, callers));
        total_secs += secs;
        state.SetIterationTime(secs);
    }
    state.counters["requests_per_s"] =
        static_cast<double>(state.iterations()) * callers * kEach / total_secs;
}
BENCHMARK(BM_TunnelledRequestsPerSecond)
    ->Arg(16)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void BM_Tunnel64MiBStream(benchmark::State& state) {
    Pair p;
    for (auto _ : state) {
        auto secs = p.rt.block_on([](Pair& p) -> aio::Task<double> {
            auto t0 = Clock::now();
            auto got = co_await p.tunnelled("/stream");
            if (got != kStreamBytes) std::abort();
            co_return std::chrono::duration<double>(Clock::now() - t0).count();
        }(p));
        state.SetIterationTime(secs);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
}
BENCHMARK(BM_Tunnel64MiBStream)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
