// Serving overhead: decode tokens per second that a streaming HTTP client sees through the
// whole path (router, admission, blocking worker, scheduler worker, collector, stream channel,
// server-sent events over loopback) against the raw runtime decoding the same prompt on the
// same model in the same process, and the time to first token the path adds. Runs alternate
// between the two so that machine load hits both alike; medians are reported.
//   corvel-serving-bench [tokens=256] [runs=9] [model-format=f32]
#include <corvel_serving/frontend/backend/stage_backend.hpp>

#include <corvel_ffi/dynamic.hpp>
#include <corvel_inference_api/router.hpp>
#include <corvel_runtime/model.hpp>

#include <support/async.hpp>
#include <support/http/server.hpp>
#include <support/json.hpp>

#include <arpa/inet.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace backend = corvel_serving::frontend::backend;
using Clock = std::chrono::steady_clock;

constexpr const char* kPrompt = "The history of the little town by the river begins with";

struct Run {
    double first_token_ms = 0;  // request (or prefill) start to the first generated token
    double decode_tokens_per_second = 0;
    uint32_t tokens = 0;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

Run raw_run(const corvel_runtime::native::StageModel& model, uint32_t n) {
    auto tokens = model.tokenize(kPrompt, true).value();
    const auto start = Clock::now();
    auto session = model.create_session().value();
    (void)session.prefill_chunk(tokens).value();
    int32_t token = session.sample_current(nullptr).value();
    const auto first = Clock::now();
    for (uint32_t i = 1; i < n; ++i)
        token = session.decode_step(token).value();
    const auto last = Clock::now();
    return Run{ms(first - start), (n - 1) / std::chrono::duration<double>(last - first).count(), n};
}

// One streamed completion over a plain socket, timing each server-sent event as it arrives.
Run http_run(uint16_t port, const std::string& model, uint32_t n) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string body = fmt::format(
        R"({{"model":"{}","prompt":"{}","max_tokens":{},"temperature":0,"ignore_eos":true,)"
        R"("stream":true,"stream_options":{{"include_usage":true}}}})",
        model, kPrompt, n);
    const std::string request = fmt::format(
        "POST /v1/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
        body.size(), body);
    const auto start = Clock::now();
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
        std::abort();
    std::string buffer;
    std::optional<Clock::time_point> first, last;
    uint32_t completion_tokens = 0;
    char chunk[65536];
    size_t scanned = 0;
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0) break;
        const auto now = Clock::now();
        buffer.append(chunk, static_cast<size_t>(got));
        for (size_t at; (at = buffer.find("\n\n", scanned)) != std::string::npos;) {
            const std::string event = buffer.substr(scanned, at - scanned);
            scanned = at + 2;
            const auto data = event.find("data: ");
            if (data == std::string::npos) continue;
            auto value = support::json::parse(event.substr(data + 6));
            if (!value) continue;
            const auto& choices = (*value)["choices"];
            if (choices.is_array() && !choices.as_array().empty()
                && !choices.as_array()[0]["text"].as_string().empty()) {
                if (!first) first = now;
                last = now;
            }
            if ((*value)["usage"].is_object())
                completion_tokens =
                    static_cast<uint32_t>((*value)["usage"]["completion_tokens"].as_u64());
        }
    }
    ::close(fd);
    if (!first || !last || completion_tokens < 2) {
        fmt::print(stderr, "stream gave no tokens\n");
        std::abort();
    }
    // Text arrives in whole characters, so the first event may carry more than the first token;
    // the decode rate counts every token after the first over the time between the events.
    return Run{ms(*first - start),
               (completion_tokens - 1) / std::chrono::duration<double>(*last - *first).count(),
               completion_tokens};
}

// The same streamed completion read in process from the backend: the path without HTTP.
Run backend_run(backend::StageOpenAiBackend& b, uint32_t n) {
    corvel_inference_api::completions::CompletionRequest r;
    r.model = "bench";
    r.prompt.shape = std::string(kPrompt);
    r.max_tokens = n;
    r.temperature = 0.0f;
    r.stream = true;
    r.extra.insert_or_assign("ignore_eos", support::json::Value(true));
    const auto start = Clock::now();
    auto stream = b.completion_stream(r, {});
    if (!stream) std::abort();
    std::optional<Clock::time_point> first, last;
    uint32_t completion_tokens = 0;
    while (auto chunk = (*stream)->next()) {
        if (!chunk->has_value()) std::abort();
        const auto now = Clock::now();
        for (const auto& c : (*chunk)->choices)
            if (!c.text.empty()) {
                if (!first) first = now;
                last = now;
            }
        if ((*chunk)->usage) completion_tokens = (*chunk)->usage->completion_tokens;
    }
    return Run{ms(*first - start),
               (completion_tokens - 1) / std::chrono::duration<double>(*last - *first).count(),
               completion_tokens};
}

}  // namespace

int main(int argc, char** argv) {
    const uint32_t tokens = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 256;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 9;
    const std::string format = argc > 3 ? argv[3] : "f32";
    if (auto r = corvel_ffi::dynamic::load_runtime_bundle(CORVEL_BENCH_BUNDLE); !r) {
        fmt::print(stderr, "{}\n", r.error());
        return 1;
    }
    std::ifstream in(std::string(CORVEL_BENCH_FIXTURES) + "/fixtures.json");
    std::stringstream ss;
    ss << in.rdbuf();
    const auto info = *support::json::parse(ss.str());
    const std::string path(info["formats"][format].as_string());

    support::async::Runtime rt(support::async::RuntimeOptions{.worker_threads = 2});
    backend::LocalModelSettings settings;
    settings.model_path = path;
    settings.served_model_id = "bench";
    settings.ctx_size = std::max<uint32_t>(1024, tokens + 64);
    settings.lanes = 1;
    auto served = backend::load_local_backend(settings, rt.handle());
    if (!served) {
        fmt::print(stderr, "{}\n", served.error());
        return 1;
    }
    auto routes = corvel_inference_api::router::router_for_with_config(*served, {});
    auto server =
        support::http::Server::start(rt.handle(), std::move(routes.router), routes.server_options);
    if (!server) return 1;

    corvel_runtime::config::RuntimeConfig c;
    c.layer_end = static_cast<uint32_t>(info["n_layer"].as_u64());
    c.ctx_size = settings.ctx_size;
    c.lane_count = 1;
    auto raw_model =
        corvel_runtime::native::StageModel::open_path_with_optional_event_queue(path, c);
    if (!raw_model) return 1;

    (void)raw_run(*raw_model, tokens);  // warm both paths once
    (void)http_run((*server)->port(), "bench", tokens);
    std::vector<double> raw_tps, http_tps, raw_ttft, http_ttft, added, inproc_tps, inproc_ttft;
    for (int i = 0; i < runs; ++i) {
        const auto raw = raw_run(*raw_model, tokens);
        const auto http = http_run((*server)->port(), "bench", tokens);
        const auto inproc = backend_run(**served, tokens);
        inproc_tps.push_back(inproc.decode_tokens_per_second);
        inproc_ttft.push_back(inproc.first_token_ms);
        raw_tps.push_back(raw.decode_tokens_per_second);
        http_tps.push_back(http.decode_tokens_per_second);
        raw_ttft.push_back(raw.first_token_ms);
        http_ttft.push_back(http.first_token_ms);
        added.push_back(http.first_token_ms - raw.first_token_ms);
    }
    const double raw = median(raw_tps), http = median(http_tps);
    fmt::print("model {} ({}), {} tokens, {} runs (medians)\n", format, path, tokens, runs);
    fmt::print("raw runtime decode:        {:10.1f} tokens/s   first token {:7.3f} ms\n", raw,
               median(raw_ttft));
    fmt::print("streamed through HTTP:     {:10.1f} tokens/s   first token {:7.3f} ms\n", http,
               median(http_ttft));
    fmt::print("streamed in process:       {:10.1f} tokens/s   first token {:7.3f} ms\n",
               median(inproc_tps), median(inproc_ttft));
    fmt::print("HTTP path / raw decode:    {:10.1f} %   (goal >= 97 %)\n", 100.0 * http / raw);
    fmt::print("per-token path cost:       {:10.1f} us\n", 1e6 / http - 1e6 / raw);
    fmt::print("time to first token added: {:10.3f} ms median (goal < 1 ms)\n", median(added));
    return 0;
}
