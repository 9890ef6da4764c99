#include "support/testing/nostr_relay.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include "support/async/channel.hpp"
#include "support/http/server.hpp"
#include "support/nostr_pool.hpp"

namespace support::testing {

namespace {

std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

std::string first_value(const nostr::Event& e, std::string_view name) {
    for (const auto& t : e.tags)
        if (t.size() >= 2 && t[0] == name) return t[1];
    return {};
}

bool expired(const nostr::Event& e, std::uint64_t now) {
    for (const auto& t : e.tags) {
        if (t.empty() || t[0] != "expiration") continue;
        if (t.size() < 2) return false;
        char* end = nullptr;
        auto v = std::strtoull(t[1].c_str(), &end, 10);
        return end && *end == '\0' && !t[1].empty() && v < now;
    }
    return false;
}

bool addressable(std::uint16_t kind) {
    return kind >= 30000 && kind < 40000;
}
bool replaceable(std::uint16_t kind) {
    return kind == 0 || kind == 3 || (kind >= 10000 && kind < 20000);
}

std::string text(const json::Value& v) {
    std::string out;
    json::write(out, v);
    return out;
}

struct Subscriber {
    std::string id;
    nostr::Filter filter;
};

}  // namespace

struct NostrRelay::State {
    mutable std::mutex m;
    std::vector<nostr::Event> stored;
    std::atomic<std::size_t> requests{0};
    std::atomic<bool> silent{false};
    std::atomic<bool> ignore_limit{false};
    // Live subscriptions: one sender per connection, fed with matching new events.
    struct Live {
        std::vector<Subscriber> subs;
        async::Sender<std::string> out;
    };
    std::map<std::uint64_t, std::shared_ptr<Live>> live;
    std::uint64_t next_conn = 1;
    std::unique_ptr<http::Server> server;

    // Returns the live outlets the event should go to.
    std::vector<std::pair<std::shared_ptr<Live>, std::string>> store(nostr::Event e) {
        std::lock_guard lk(m);
        if (e.kind == 5) {
            std::erase_if(stored, [&](const nostr::Event& old) {
                if (old.pubkey != e.pubkey) return false;
                for (const auto& t : e.tags) {
                    if (t.size() < 2) continue;
                    if (t[0] == "e" && t[1] == old.id) return true;
                    if (t[0] == "a"
                        && t[1]
                               == std::to_string(old.kind) + ":" + old.pubkey + ":"
                                      + first_value(old, "d"))
                        return true;
                }
                return false;
            });
        }
        if (addressable(e.kind) || replaceable(e.kind)) {
            for (const auto& old : stored) {
                bool same =
                    old.pubkey == e.pubkey && old.kind == e.kind
                    && (!addressable(e.kind) || first_value(old, "d") == first_value(e, "d"));
                if (same
                    && (old.created_at > e.created_at
                        || (old.created_at == e.created_at && old.id < e.id)))
                    return {};  // an as new or newer one is kept
            }
            std::erase_if(stored, [&](const nostr::Event& old) {
                return old.pubkey == e.pubkey && old.kind == e.kind
                       && (!addressable(e.kind) || first_value(old, "d") == first_value(e, "d"));
            });
        }
        std::vector<std::pair<std::shared_ptr<Live>, std::string>> out;
        for (auto& [id, l] : live)
            for (const auto& s : l->subs)
                if (s.filter.matches(e))
                    out.emplace_back(l, text(json::Value::array({"EVENT", s.id, to_json(e)})));
        stored.push_back(std::move(e));
        return out;
    }

    std::vector<nostr::Event> query(const nostr::Filter& f) const {
        std::lock_guard lk(m);
        auto now = unix_now();
        std::vector<nostr::Event> hits;
        for (const auto& e : stored)
            if (f.matches(e) && !expired(e, now)) hits.push_back(e);
        std::stable_sort(hits.begin(), hits.end(),
                         [](const auto& a, const auto& b) { return a.created_at > b.created_at; });
        if (f.limit && !ignore_limit.load() && hits.size() > *f.limit) hits.resize(*f.limit);
        return hits;
    }
};

namespace {

async::Task<void> writer(http::WebSocket* ws, async::Receiver<std::string> rx) {
    for (;;) {
        auto m = co_await rx.recv();
        if (!m) co_return;
        auto sending = ws->send_text(std::move(*m));
        if (!co_await sending) co_return;
    }
}

async::Task<void> session(std::shared_ptr<NostrRelay::State> st, http::WebSocket ws) {
    auto [tx, rx] = async::channel<std::string>(1024);
    auto live = std::make_shared<NostrRelay::State::Live>();
    live->out = tx;
    std::uint64_t conn;
    {
        std::lock_guard lk(st->m);
        conn = st->next_conn++;
        st->live[conn] = live;
    }
    auto out = async::spawn(writer(&ws, std::move(rx)));
    auto reply = [&](json::Value v) { (void)tx.try_send(text(v)); };
    for (;;) {
        auto m = co_await ws.recv();
        if (!m) break;
        auto parsed = json::parse(m->data);
        if (!parsed || !parsed->is_array() || parsed->as_array().empty()) {
            reply(json::Value::array({"NOTICE", "invalid: not a JSON array"}));
            continue;
        }
        const auto& arr = parsed->as_array();
        auto type = arr[0].get_string().value_or("");
        if (type == "EVENT" && arr.size() >= 2) {
            auto ev = nostr::read_event(arr[1]);
            if (!ev) {
                reply(json::Value::array({"NOTICE", "invalid: " + ev.error()}));
                continue;
            }
            if (!nostr::verify_event(*ev)) {
                reply(json::Value::array({"OK", ev->id, false, "invalid: bad id or signature"}));
                continue;
            }
            auto id = ev->id;
            auto targets = st->store(std::move(*ev));
            reply(json::Value::array({"OK", id, true, ""}));
            for (auto& [l, msg] : targets)
                (void)l->out.try_send(std::move(msg));
        } else if (type == "REQ" && arr.size() >= 3 && arr[1].is_string()) {
            st->requests.fetch_add(1);
            std::string sub(arr[1].as_string());
            auto filter = nostr::Filter::from_json(arr[2]);
            if (!filter) {
                reply(json::Value::array({"CLOSED", sub, "invalid: " + filter.error()}));
                continue;
            }
            if (st->silent.load()) continue;
            for (const auto& e : st->query(*filter))
                reply(json::Value::array({"EVENT", sub, to_json(e)}));
            reply(json::Value::array({"EOSE", sub}));
            std::lock_guard lk(st->m);
            std::erase_if(live->subs, [&](const Subscriber& s) { return s.id == sub; });
            live->subs.push_back(Subscriber{sub, std::move(*filter)});
        } else if (type == "CLOSE" && arr.size() >= 2) {
            auto sub = arr[1].get_string().value_or("");
            std::lock_guard lk(st->m);
            std::erase_if(live->subs, [&](const Subscriber& s) { return s.id == sub; });
        } else {
            reply(json::Value::array({"NOTICE", "invalid: unknown message"}));
        }
    }
    {
        std::lock_guard lk(st->m);
        st->live.erase(conn);
    }
    live->out = async::Sender<std::string>();
    tx = async::Sender<std::string>();
    co_await out.join();
}

}  // namespace

std::unique_ptr<NostrRelay> NostrRelay::start(async::Handle runtime, std::uint16_t port) {
    auto st = std::make_shared<State>();
    http::Router router;
    std::weak_ptr<State> weak = st;
    router.get("/", [weak](http::Request& q) -> async::Task<http::Response> {
        if (!q.is_websocket_upgrade())
            co_return http::Response::text(200, "a Nostr relay for tests");
        auto st = weak.lock();
        if (!st) co_return http::Response::text(503, "stopped");
        co_return http::Response::websocket(
            [st](http::WebSocket ws) -> async::Task<void> { return session(st, std::move(ws)); });
    });
    http::ServerOptions options;
    options.port = port;
    auto server = http::Server::start(runtime, std::move(router), options);
    if (!server) return nullptr;
    st->server = std::move(*server);
    return std::unique_ptr<NostrRelay>(new NostrRelay(st));
}

NostrRelay::~NostrRelay() {
    stop();
}

void NostrRelay::stop() {
    std::unique_ptr<http::Server> server;
    {
        std::lock_guard lk(state_->m);
        server = std::move(state_->server);
    }
    if (server) server->shutdown_blocking(std::chrono::milliseconds(500));
}

std::string NostrRelay::url() const {
    std::lock_guard lk(state_->m);
    return "ws://127.0.0.1:" + std::to_string(state_->server ? state_->server->port() : 0);
}

std::vector<nostr::Event> NostrRelay::events() const {
    std::lock_guard lk(state_->m);
    return state_->stored;
}

void NostrRelay::plant(nostr::Event event) {
    (void)state_->store(std::move(event));
}

std::size_t NostrRelay::request_count() const {
    return state_->requests.load();
}

void NostrRelay::set_silent(bool silent) {
    state_->silent = silent;
}

void NostrRelay::set_ignore_limit(bool ignore) {
    state_->ignore_limit = ignore;
}

}  // namespace support::testing
