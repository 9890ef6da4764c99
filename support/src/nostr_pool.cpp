#include "support/nostr_pool.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "support/async/runtime.hpp"
#include "support/async/sync.hpp"
#include "support/http/client.hpp"
#include "support/http/websocket.hpp"

namespace support::nostr {

namespace {

std::string_view tag_key(char letter, std::string& buf) {
    buf = "#";
    buf += letter;
    return buf;
}

std::expected<std::vector<std::string>, std::string> string_list(const json::Value& v,
                                                                 std::string_view name) {
    const auto* arr = v.get_array();
    if (!arr) return std::unexpected(fmt::format("\"{}\" is not an array", name));
    std::vector<std::string> out;
    for (const auto& item : *arr) {
        auto s = item.get_string();
        if (!s) return std::unexpected(fmt::format("\"{}\" holds a non-string", name));
        out.emplace_back(*s);
    }
    return out;
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

json::Value Filter::to_json() const {
    json::Value out = json::Object::ordered();
    auto strings = [](const std::vector<std::string>& list) {
        json::Value arr = json::Value::array();
        for (const auto& s : list)
            arr.as_array().emplace_back(s);
        return arr;
    };
    if (!ids.empty()) out["ids"] = strings(ids);
    if (!authors.empty()) out["authors"] = strings(authors);
    if (!kinds.empty()) {
        json::Value arr = json::Value::array();
        for (auto k : kinds)
            arr.as_array().emplace_back(static_cast<std::uint64_t>(k));
        out["kinds"] = std::move(arr);
    }
    std::string key;
    for (const auto& [letter, values] : tags)
        out[tag_key(letter, key)] = strings(values);
    if (since) out["since"] = *since;
    if (until) out["until"] = *until;
    if (limit) out["limit"] = *limit;
    return out;
}

std::expected<Filter, std::string> Filter::from_json(const json::Value& v) {
    const auto* obj = v.get_object();
    if (!obj) return std::unexpected("filter is not an object");
    Filter f;
    for (const auto& [key, value] : *obj) {
        if (key == "ids" || key == "authors") {
            auto list = string_list(value, key);
            if (!list) return std::unexpected(list.error());
            (key == "ids" ? f.ids : f.authors) = std::move(*list);
        } else if (key == "kinds") {
            const auto* arr = value.get_array();
            if (!arr) return std::unexpected("\"kinds\" is not an array");
            for (const auto& k : *arr) {
                auto n = k.get_u64();
                if (!n || *n > 65535) return std::unexpected("\"kinds\" holds a bad kind");
                f.kinds.push_back(static_cast<std::uint16_t>(*n));
            }
        } else if (key.size() == 2 && key[0] == '#') {
            auto list = string_list(value, key);
            if (!list) return std::unexpected(list.error());
            f.tags[key[1]] = std::move(*list);
        } else if (key == "since" || key == "until" || key == "limit") {
            auto n = value.get_u64();
            if (!n)
                return std::unexpected(fmt::format("\"{}\" is not a non-negative integer", key));
            (key == "since" ? f.since : key == "until" ? f.until : f.limit) = *n;
        }
    }
    return f;
}

bool Filter::matches(const Event& e) const {
    if (!ids.empty() && !contains(ids, e.id)) return false;
    if (!authors.empty() && !contains(authors, e.pubkey)) return false;
    if (!kinds.empty() && std::find(kinds.begin(), kinds.end(), e.kind) == kinds.end())
        return false;
    if (since && e.created_at < *since) return false;
    if (until && e.created_at > *until) return false;
    for (const auto& [letter, values] : tags) {
        bool hit = std::any_of(e.tags.begin(), e.tags.end(), [&](const auto& tag) {
            return tag.size() >= 2 && tag[0].size() == 1 && tag[0][0] == letter
                   && contains(values, tag[1]);
        });
        if (!hit) return false;
    }
    return true;
}

// ---- the pool --------------------------------------------------------------------------------

struct RelayPool::Relay {
    std::string url;
    std::string extra_ca_pem;
    async::Mutex exchange;  // one exchange at a time on the connection
    std::optional<http::WebSocket> ws;
    std::atomic<bool> connected{false};
};

struct PoolState {
    mutable std::mutex m;
    std::string extra_ca_pem;
    std::vector<std::shared_ptr<RelayPool::Relay>> relays;
    std::atomic<std::uint64_t> next_subscription{1};

    std::vector<std::shared_ptr<RelayPool::Relay>> snapshot() const {
        std::lock_guard lk(m);
        return relays;
    }
};

namespace {

using Relay = RelayPool::Relay;
using Ms = std::chrono::milliseconds;

std::expected<void, std::string> check_url(std::string_view url) {
    std::string_view rest;
    if (url.starts_with("wss://")) {
        rest = url.substr(6);
    } else if (url.starts_with("ws://")) {
        rest = url.substr(5);
    } else {
        return std::unexpected("relay URL must start with ws:// or wss://");
    }
    auto host = rest.substr(0, rest.find_first_of("/?#"));
    if (host.empty()) return std::unexpected("relay URL has no host");
    if (auto colon = host.rfind(':'); colon != std::string_view::npos && host.back() != ']') {
        auto port = host.substr(colon + 1);
        if (port.empty() || port.size() > 5
            || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })
            || std::stoul(std::string(port)) > 65535)
            return std::unexpected("relay URL has a bad port");
        if (colon == 0) return std::unexpected("relay URL has no host");
    }
    if (std::any_of(url.begin(), url.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= ' '; }))
        return std::unexpected("relay URL holds white space or control characters");
    return {};
}

// Called with the relay's exchange lock held.
async::Task<bool> ensure_connected(std::shared_ptr<Relay> relay, Ms timeout) {
    if (relay->ws && relay->connected.load()) co_return true;
    http::ClientOptions options;
    options.extra_ca_pem = relay->extra_ca_pem;
    options.connect_timeout = timeout;
    options.timeout = timeout;
    auto connecting = http::websocket_connect(relay->url, options);
    auto ws = co_await connecting;
    if (!ws) {
        relay->ws.reset();
        relay->connected = false;
        co_return false;
    }
    relay->ws = std::move(*ws);
    relay->connected = true;
    co_return true;
}

void drop_connection(Relay& relay) {
    relay.ws.reset();
    relay.connected = false;
}

std::string write(const json::Value& v) {
    std::string out;
    json::write(out, v);
    return out;
}

// The next message as a parsed JSON array, or nothing at the deadline or when the connection
// failed (then the connection is dropped).
async::Task<std::optional<json::Value>> next_message(std::shared_ptr<Relay> relay,
                                                     async::TimePoint deadline) {
    for (;;) {
        auto receiving = async::with_deadline(relay->ws->recv(), deadline);
        auto got = co_await receiving;
        if (!got) co_return std::nullopt;  // deadline (or cancelled): the connection stays
        if (!*got) {
            if (got->error().kind != http::WsError::Kind::cancelled) drop_connection(*relay);
            co_return std::nullopt;
        }
        auto parsed = json::parse((*got)->data);
        if (!parsed || !parsed->is_array() || parsed->as_array().empty()
            || !parsed->as_array()[0].is_string())
            continue;  // not a relay message: ignored
        co_return std::move(*parsed);
    }
}

struct FetchOutcome {
    bool asked = false;
    std::vector<Event> events;
};

// A relay may send more stored events than asked for; beyond the filter's limit (or this many
// without one) the rest of its answer is read and dropped, so it cannot grow our memory.
constexpr std::size_t kUnlimitedFetchCap = 1000;

async::Task<FetchOutcome> fetch_one(std::shared_ptr<Relay> relay, std::string sub,
                                    std::string request, std::size_t cap,
                                    async::TimePoint deadline) {
    FetchOutcome out;
    auto lock = co_await relay->exchange.lock();
    if (!lock) co_return out;
    auto left = std::chrono::duration_cast<Ms>(deadline - async::Clock::now());
    if (left <= Ms(0)) co_return out;
    if (!co_await ensure_connected(relay, left)) co_return out;
    auto sending = relay->ws->send_text(request);
    if (!co_await sending) {
        drop_connection(*relay);
        co_return out;
    }
    out.asked = true;
    for (;;) {
        auto msg = co_await next_message(relay, deadline);
        if (!msg) break;
        const auto& arr = msg->as_array();
        auto type = arr[0].as_string();
        if (arr.size() < 2 || arr[1].get_string() != std::optional<std::string_view>(sub)) continue;
        if (type == "EOSE" || type == "CLOSED") break;
        if (type != "EVENT" || arr.size() < 3) continue;
        auto ev = read_event(arr[2]);
        if (ev && out.events.size() < cap && verify_event(*ev))
            out.events.push_back(std::move(*ev));
    }
    if (relay->ws && relay->connected.load()) {
        json::Value close = json::Value::array({"CLOSE", sub});
        auto closing = relay->ws->send_text(write(close));
        if (!co_await closing) drop_connection(*relay);
    }
    co_return out;
}

struct PublishOutcome {
    bool sent = false;
    PublishAnswer answer;
};

async::Task<PublishOutcome> publish_one(std::shared_ptr<Relay> relay, std::string event_id,
                                        std::string request, async::TimePoint deadline) {
    PublishOutcome out;
    out.answer.relay = relay->url;
    auto lock = co_await relay->exchange.lock();
    if (!lock) {
        out.answer.message = "cancelled";
        co_return out;
    }
    auto left = std::chrono::duration_cast<Ms>(deadline - async::Clock::now());
    if (left <= Ms(0) || !co_await ensure_connected(relay, left)) {
        out.answer.message = "relay not reachable";
        co_return out;
    }
    auto sending = relay->ws->send_text(request);
    if (!co_await sending) {
        drop_connection(*relay);
        out.answer.message = "send failed";
        co_return out;
    }
    out.sent = true;
    out.answer.message = "no answer";
    for (;;) {
        auto msg = co_await next_message(relay, deadline);
        if (!msg) break;
        const auto& arr = msg->as_array();
        if (arr[0].as_string() != "OK" || arr.size() < 3) continue;
        if (arr[1].get_string() != std::optional<std::string_view>(event_id)) continue;
        out.answer.accepted = arr[2].get_bool().value_or(false);
        out.answer.message = arr.size() > 3 ? std::string(arr[3].get_string().value_or("")) : "";
        break;
    }
    co_return out;
}

}  // namespace

RelayPool::RelayPool() : state_(std::make_shared<PoolState>()) {}
RelayPool::~RelayPool() = default;

std::expected<void, std::string> RelayPool::add_relay(std::string_view url) {
    if (auto ok = check_url(url); !ok) return ok;
    std::lock_guard lk(state_->m);
    for (const auto& r : state_->relays)
        if (r->url == url) return {};
    auto relay = std::make_shared<Relay>();
    relay->url = std::string(url);
    relay->extra_ca_pem = state_->extra_ca_pem;
    state_->relays.push_back(std::move(relay));
    return {};
}

void RelayPool::set_extra_ca_pem(std::string pem) {
    std::lock_guard lk(state_->m);
    state_->extra_ca_pem = std::move(pem);
    for (auto& r : state_->relays)
        r->extra_ca_pem = state_->extra_ca_pem;
}

std::vector<std::string> RelayPool::relays() const {
    std::vector<std::string> out;
    for (const auto& r : state_->snapshot())
        out.push_back(r->url);
    return out;
}

std::size_t RelayPool::connected_count() const {
    std::size_t n = 0;
    for (const auto& r : state_->snapshot())
        n += r->connected.load() ? 1 : 0;
    return n;
}

async::Task<void> RelayPool::connect(std::chrono::milliseconds timeout) {
    std::vector<async::JoinHandle<bool>> jobs;
    for (auto& relay : state_->snapshot()) {
        jobs.push_back(async::spawn([](std::shared_ptr<Relay> r, Ms t) -> async::Task<bool> {
            auto lock = co_await r->exchange.lock();
            if (!lock) co_return false;
            co_return co_await ensure_connected(r, t);
        }(relay, timeout)));
    }
    for (auto& j : jobs)
        co_await j.join();
}

async::Task<std::expected<std::vector<Event>, std::string>> RelayPool::fetch(
    Filter filter, std::chrono::milliseconds timeout) {
    auto relays = state_->snapshot();
    if (relays.empty()) co_return std::unexpected("no relays added");
    auto sub = fmt::format("zz{}", state_->next_subscription.fetch_add(1));
    auto request = write(json::Value::array({"REQ", sub, filter.to_json()}));
    const std::size_t cap =
        filter.limit
            ? static_cast<std::size_t>(std::min<std::uint64_t>(*filter.limit, kUnlimitedFetchCap))
            : kUnlimitedFetchCap;
    auto deadline = async::Clock::now() + timeout;
    std::vector<async::JoinHandle<FetchOutcome>> jobs;
    for (auto& relay : relays)
        jobs.push_back(async::spawn(fetch_one(relay, sub, request, cap, deadline)));
    bool asked = false;
    std::unordered_map<std::string, Event> merged;
    for (auto& j : jobs) {
        auto r = co_await j.join();
        if (!r) continue;
        asked |= r->asked;
        for (auto& e : r->events)
            merged.try_emplace(e.id, std::move(e));
    }
    if (!asked) co_return std::unexpected("no relay could be reached");
    std::vector<Event> out;
    out.reserve(merged.size());
    for (auto& [id, e] : merged)
        out.push_back(std::move(e));
    co_return out;
}

async::Task<std::expected<std::vector<PublishAnswer>, std::string>> RelayPool::publish(
    Event event, std::chrono::milliseconds timeout) {
    auto relays = state_->snapshot();
    if (relays.empty()) co_return std::unexpected("no relays added");
    auto request = write(json::Value::array({"EVENT", to_json(event)}));
    auto deadline = async::Clock::now() + timeout;
    std::vector<async::JoinHandle<PublishOutcome>> jobs;
    for (auto& relay : relays)
        jobs.push_back(async::spawn(publish_one(relay, event.id, request, deadline)));
    bool sent = false;
    std::vector<PublishAnswer> answers;
    for (auto& j : jobs) {
        auto r = co_await j.join();
        if (!r) continue;
        sent |= r->sent;
        answers.push_back(std::move(r->answer));
    }
    if (!sent) co_return std::unexpected("no relay could be reached");
    co_return answers;
}

async::Task<void> RelayPool::disconnect() {
    for (auto& relay : state_->snapshot()) {
        auto lock = co_await relay->exchange.lock();
        if (relay->ws && relay->connected.load()) {
            auto closing = relay->ws->close();
            co_await closing;
        }
        drop_connection(*relay);
    }
}

}  // namespace support::nostr
