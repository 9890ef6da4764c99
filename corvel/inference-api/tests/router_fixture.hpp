// A router over the scripted backend on a loopback port, a recording lifecycle observer, and a
// raw socket for what the client library will not do (disconnect at a chosen moment).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvel_inference_api/lifecycle.hpp"
#include "corvel_inference_api/router.hpp"
#include "corvel_inference_api/testing/scripted_backend.hpp"
#include "support/async.hpp"
#include "support/http/client.hpp"
#include "support/http/server.hpp"
#include "support/json.hpp"
#include "support/testing/loopback.hpp"

namespace router_testing {

using namespace std::chrono_literals;
namespace sa = support::async;
namespace sh = support::http;
namespace json = support::json;
namespace api = corvel_inference_api;
using api::lifecycle::InferenceLifecycleEvent;

class RecordingObserver final : public api::lifecycle::InferenceLifecycleObserver {
  public:
    void observe(const InferenceLifecycleEvent& event) override {
        std::lock_guard g(lock_);
        events_.push_back(event);
        changed_.notify_all();
    }
    std::vector<InferenceLifecycleEvent> events() const {
        std::lock_guard g(lock_);
        return events_;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : events())
            out.emplace_back(e.name());
        return out;
    }
    // Waits until an event of that name was seen `count` times.
    bool wait_for(std::string_view name, std::size_t count = 1,
                  std::chrono::milliseconds timeout = 5s) const {
        std::unique_lock g(lock_);
        return changed_.wait_for(g, timeout, [&] {
            std::size_t n = 0;
            for (const auto& e : events_)
                n += e.name() == name;
            return n >= count;
        });
    }
    std::size_t count(std::string_view name) const {
        std::size_t n = 0;
        for (const auto& e : events())
            n += e.name() == name;
        return n;
    }
    template <class E>
    std::optional<E> first() const {
        for (const auto& e : events())
            if (const auto* found = e.get<E>()) return *found;
        return std::nullopt;
    }
    void clear() {
        std::lock_guard g(lock_);
        events_.clear();
    }

  private:
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<InferenceLifecycleEvent> events_;
};

using support::testing::loopback::RawConn;

struct Reply {
    int status = 0;
    sh::Headers headers;
    std::string body;
    [[nodiscard]] json::Value json() const { return json::parse(body).value_or(json::Value()); }
    [[nodiscard]] std::string header(std::string_view name) const {
        return std::string(headers.get(name).value_or(""));
    }
};

// The events of a server-sent-event body, in order, as (event name, data) pairs; comments are
// left out and an unnamed event has the empty name.
inline std::vector<std::pair<std::string, std::string>> sse_events(std::string_view body) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t pos = 0;
    while (pos < body.size()) {
        std::size_t end = body.find("\n\n", pos);
        if (end == std::string_view::npos) end = body.size();
        std::string_view block = body.substr(pos, end - pos);
        pos = end + 2;
        std::string name, data;
        bool any = false;
        while (!block.empty()) {
            std::size_t nl = block.find('\n');
            std::string_view line = block.substr(0, nl);
            block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 1);
            if (line.starts_with("event: ")) name = std::string(line.substr(7));
            if (line.starts_with("data: ")) {
                if (any) data += "\n";
                data += line.substr(6);
                any = true;
            }
        }
        if (any) out.emplace_back(std::move(name), std::move(data));
    }
    return out;
}

inline std::vector<std::string> sse_data(std::string_view body) {
    std::vector<std::string> out;
    for (auto& [name, data] : sse_events(body))
        out.push_back(std::move(data));
    return out;
}

inline std::vector<std::string> sse_names(std::string_view body) {
    std::vector<std::string> out;
    for (auto& [name, data] : sse_events(body))
        out.push_back(std::move(name));
    return out;
}

class RouterTest : public ::testing::Test {
  protected:
    RouterTest() {
        sa::RuntimeOptions o;
        o.worker_threads = 2;
        o.name = "router";
        rt_.emplace(o);
        backend_ = std::make_shared<api::testing::ScriptedBackend>();
        observer_ = std::make_shared<RecordingObserver>();
    }
    // Starts the router with `config` (the observer is added).
    void start(api::router::InferenceFrontendConfig config = default_config()) {
        config.lifecycle_observer = observer_;
        auto routes = api::router::router_for_with_config(backend_, std::move(config));
        auto s = sh::Server::start(rt_->handle(), std::move(routes.router), routes.server_options);
        ASSERT_TRUE(s) << s.error().message;
        server_ = std::move(*s);
    }
    static api::router::InferenceFrontendConfig default_config() {
        api::router::InferenceFrontendConfig c;
        c.backend_timeout = std::chrono::seconds(30);
        return c;
    }
    void TearDown() override {
        if (server_) server_->shutdown_blocking(2s);
        server_.reset();
        rt_.reset();
    }
    std::uint16_t port() const { return server_->port(); }

    Reply send(sh::Method method, std::string target, std::string body = {},
               sh::Headers headers = {}) {
        if (!body.empty() && !headers.contains("content-type"))
            headers.set("content-type", "application/json");
        sh::ClientRequest req{method, target, std::move(headers), std::move(body)};
        std::string url = "http://127.0.0.1:" + std::to_string(port()) + target;
        auto r = rt_->block_on(sh::fetch(url, std::move(req)));
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        if (!r) return {};
        return Reply{r->status, r->headers, r->body};
    }
    Reply post(std::string target, std::string body, sh::Headers headers = {}) {
        return send(sh::Method::post, std::move(target), std::move(body), std::move(headers));
    }
    Reply post_json(std::string target, const json::Value& body, sh::Headers headers = {}) {
        return post(std::move(target), json::to_string(body), std::move(headers));
    }
    Reply get(std::string target, sh::Headers headers = {}) {
        return send(sh::Method::get, std::move(target), {}, std::move(headers));
    }
    void script(api::testing::Script s) { backend_->set_script(std::move(s)); }

    std::optional<sa::Runtime> rt_;
    std::shared_ptr<api::testing::ScriptedBackend> backend_;
    std::shared_ptr<RecordingObserver> observer_;
    std::unique_ptr<sh::Server> server_;
};

inline json::Value chat_body(bool stream = false) {
    auto v =
        json::parse(R"({"model":"scripted-model","messages":[{"role":"user","content":"say hi"}]})")
            .value();
    if (stream) v.as_object().insert_or_assign("stream", true);
    return v;
}

}  // namespace router_testing
