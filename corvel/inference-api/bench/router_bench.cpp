// What the inference router adds on top of the bare HTTP server, over loopback with a scripted
// backend: a chat completion request against a bare route that answers a body of the same size
// from the same request, and one streamed chunk from the backend's hand-over to the client
// having read it against a bare event stream. The clients are raw blocking sockets.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <semaphore>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "corvel_inference_api/router.hpp"
#include "corvel_inference_api/testing/scripted_backend.hpp"
#include "support/async.hpp"
#include "support/http/server.hpp"
#include "support/testing/loopback.hpp"

namespace {

namespace sa = support::async;
namespace http = support::http;
namespace api = corvel_inference_api;
using Clock = std::chrono::steady_clock;

using namespace support::testing::loopback;

// The content length of the head at the start of `buf`.
std::size_t content_length(const std::string& buf) {
    std::size_t head = buf.find("\r\n\r\n");
    for (std::string_view name : {"Content-Length: ", "content-length: "}) {
        std::size_t at = buf.find(name);
        if (at != std::string::npos && at < head)
            return std::strtoul(buf.c_str() + at + name.size(), nullptr, 10);
    }
    return 0;
}

// One whole answer with a content length; what follows it stays in `buf`.
bool read_response(int fd, std::string& buf) {
    if (!read_until(fd, buf, "\r\n\r\n")) return false;
    std::size_t head = buf.find("\r\n\r\n") + 4;
    std::size_t length = content_length(buf);
    char tmp[16384];
    while (buf.size() < head + length) {
        auto n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<std::size_t>(n));
    }
    buf.erase(0, head + length);
    return true;
}

sa::RuntimeOptions runtime_options() {
    sa::RuntimeOptions o;
    o.worker_threads = std::getenv("BENCH_WORKERS") ? std::atoi(std::getenv("BENCH_WORKERS")) : 4;
    o.name = "bench";
    return o;
}

const std::string kChatBody =
    R"({"model":"scripted-model","messages":[{"role":"system","content":"Be brief."},)"
    R"({"role":"user","content":"Say hello to the benchmark, please."}]})";

std::string chat_request(bool stream) {
    std::string body = kChatBody;
    if (stream) body.insert(body.size() - 1, R"(,"stream":true)");
    return "POST /v1/chat/completions HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
           "Content-Length: "
           + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The scripted backend, plus a stream whose items the benchmark hands over one at a time.
class PushBackend final : public api::backend::InferenceBackend {
  public:
    api::errors::Result<std::vector<api::models::ModelObject>> models() override {
        return scripted.models();
    }
    api::errors::Result<api::backend::GenerationResponse> chat_completion(
        api::backend::GenerationRequest r) override {
        return scripted.chat_completion(std::move(r));
    }
    api::errors::Result<api::backend::GenerationResponse> chat_completion_with_context(
        api::backend::GenerationRequest r, api::backend::InferenceRequestContext c) override {
        return scripted.chat_completion_with_context(std::move(r), std::move(c));
    }
    api::errors::Result<api::backend::GenerationStream> chat_completion_stream(
        api::backend::GenerationRequest r, api::backend::InferenceRequestContext c) override {
        if (r.model == "pushed") {
            auto s = std::make_unique<api::backend::ChannelStream<api::backend::GenerationEvent>>(
                c.cancellation);
            sender.emplace(s->sender());
            ready.release();
            return s;
        }
        return scripted.chat_completion_stream(std::move(r), std::move(c));
    }

    api::testing::ScriptedBackend scripted;
    std::optional<api::backend::ChannelStream<api::backend::GenerationEvent>::Sender> sender;
    std::binary_semaphore ready{0};
};

// The bare server: one route answering the same request with a fixed body of the router's size,
// and an event stream fed from here.
struct BareServer {
    explicit BareServer(std::size_t answer_size) : rt(runtime_options()) {
        http::Router r;
        std::string answer(answer_size, ' ');
        answer.front() = '{';
        answer.back() = '}';
        r.post("/v1/chat/completions", [answer](http::Request& q) -> sa::Task<http::Response> {
            if (q.body.empty()) co_return http::Response::text(400, "empty");
            co_return http::Response::json(200, answer);
        });
        r.get("/events", [this](http::Request&) -> sa::Task<http::Response> {
            auto [tx, rx] = sa::channel<http::SseEvent>(32);
            events = std::move(tx);
            ready.release();
            co_return http::Response::sse(std::move(rx));
        });
        server = std::move(*http::Server::start(rt.handle(), std::move(r)));
    }
    ~BareServer() { server->shutdown_blocking(std::chrono::seconds(1)); }
    sa::Runtime rt;
    std::unique_ptr<http::Server> server;
    sa::Sender<http::SseEvent> events;
    std::binary_semaphore ready{0};
};

struct RouterServer {
    RouterServer() : rt(runtime_options()) {
        backend = std::make_shared<PushBackend>();
        api::testing::Script s;
        s.chunk_bytes = 4;
        s.text = std::string(4 * 4000, 'a');
        backend->scripted.set_script(s);
        api::router::InferenceFrontendConfig config;
        auto routes = api::router::router_for_with_config(backend, config);
        server = std::move(
            *http::Server::start(rt.handle(), std::move(routes.router), routes.server_options));
    }
    ~RouterServer() { server->shutdown_blocking(std::chrono::seconds(1)); }
    sa::Runtime rt;
    std::shared_ptr<PushBackend> backend;
    std::unique_ptr<http::Server> server;
};

Percentiles g_bare_request;
Percentiles g_bare_chunk;
std::size_t g_router_answer_size = 0;

std::size_t router_answer_size() {
    if (g_router_answer_size) return g_router_answer_size;
    RouterServer rs;
    api::testing::Script s;
    rs.backend->scripted.set_script(s);
    int fd = connect(rs.server->port());
    send_all(fd, chat_request(false));
    std::string buf;
    read_until(fd, buf, "\r\n\r\n");
    g_router_answer_size = content_length(buf);
    ::close(fd);
    return g_router_answer_size;
}

template <class Server>
std::vector<double> request_samples(Server& server, benchmark::State& state) {
    int fd = connect(server.server->port());
    std::string request = chat_request(false);
    std::string buf;
    auto samples = timed_rounds(state, [&](std::uint64_t) {
        send_all(fd, request);
        return read_response(fd, buf);
    });
    ::close(fd);
    return samples;
}

void BM_BareRouteRequest(benchmark::State& state) {
    BareServer bs(router_answer_size());
    auto samples = request_samples(bs, state);
    g_bare_request = report_percentiles(state, samples);
}
BENCHMARK(BM_BareRouteRequest)->Iterations(20000)->UseRealTime();

// The buffered chat completion through the whole router (middleware, body reading, checks,
// the blocking-pool hand-over to the backend and back, the answer).
void BM_RouterChatRequest(benchmark::State& state) {
    RouterServer rs;
    api::testing::Script s;
    rs.backend->scripted.set_script(s);
    auto samples = request_samples(rs, state);
    report_percentiles(state, samples, &g_bare_request);
}
BENCHMARK(BM_RouterChatRequest)->Iterations(20000)->UseRealTime();

void BM_RouterChatThroughput(benchmark::State& state) {
    RouterServer rs;
    api::testing::Script s;
    rs.backend->scripted.set_script(s);
    const int clients = static_cast<int>(state.range(0));
    constexpr int kPerClient = 4000;
    std::string request = chat_request(false);
    for (auto _ : state) {
        auto rate =
            closed_loop_rate(rs.server->port(), clients, kPerClient, [&](int fd, std::string& buf) {
                send_all(fd, request);
                return read_response(fd, buf);
            });
        state.counters["requests_per_s"] = rate.per_second;
        state.SetIterationTime(rate.seconds);
    }
}
BENCHMARK(BM_RouterChatThroughput)->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->UseManualTime();

void BM_BareEventLatency(benchmark::State& state) {
    BareServer bs(16);
    int fd = connect(bs.server->port());
    send_all(fd, "GET /events HTTP/1.1\r\nHost: bench\r\n\r\n");
    bs.ready.acquire();
    std::string buf;
    read_until(fd, buf, "\r\n\r\n");
    auto samples = timed_rounds(state, [&](std::uint64_t i) {
        // An event of the size of the router's chunk for the same piece.
        std::string data =
            R"({"id":"chatcmpl-1700000000000","object":"chat.completion.chunk","created":1700000000,"model":"pushed","choices":[{"index":0,"delta":{"content":")"
            + std::to_string(i) + R"("},"logprobs":null,"finish_reason":null}]})";
        buf.clear();
        (void)bs.events.blocking_send(http::SseEvent{std::move(data), "", "", {}});
        return read_until(fd, buf, std::to_string(i) + R"("},)");
    });
    bs.events.reset();
    ::close(fd);
    g_bare_chunk = report_percentiles(state, samples);
}
BENCHMARK(BM_BareEventLatency)->Iterations(20000)->UseRealTime();

// One generation event from the backend's stream to the client: observation, the chunk's JSON,
// the hand-over from the pumping thread to the connection, the write.
void BM_RouterChunkLatency(benchmark::State& state) {
    RouterServer rs;
    int fd = connect(rs.server->port());
    std::string request = chat_request(true);
    request.replace(request.find("scripted-model"), 14, "pushed");
    request.replace(request.find("Content-Length: ") + 16,
                    request.find("\r\n\r\n") - request.find("Content-Length: ") - 16,
                    std::to_string(request.size() - request.find("\r\n\r\n") - 4));
    send_all(fd, request);
    rs.backend->ready.acquire();
    std::string buf;
    read_until(fd, buf, "\"role\":\"assistant\"");
    auto samples = timed_rounds(state, [&](std::uint64_t i) {
        buf.clear();
        rs.backend->sender->push(api::backend::GenerationEvent::delta("pushed", std::to_string(i)));
        return read_until(fd, buf, "\"content\":\"" + std::to_string(i) + "\"");
    });
    rs.backend->sender->close();
    ::close(fd);
    report_percentiles(state, samples, &g_bare_chunk);
}
BENCHMARK(BM_RouterChunkLatency)->Iterations(20000)->UseRealTime();

// A backend that has all 4000 pieces ready: the router's cost per streamed chunk when it is
// the only thing between the backend and the client.
void BM_RouterChunkThroughput(benchmark::State& state) {
    RouterServer rs;
    constexpr int kChunks = 4000;
    std::string request = chat_request(true);
    for (auto _ : state) {
        int fd = connect(rs.server->port());
        auto t0 = Clock::now();
        send_all(fd, request);
        drain_chunked(fd);
        double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        ::close(fd);
        state.SetIterationTime(secs);
        state.counters["us_per_chunk"] = secs * 1e6 / kChunks;
        state.counters["chunks_per_s"] = kChunks / secs;
    }
}
BENCHMARK(BM_RouterChunkThroughput)->Iterations(5)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
