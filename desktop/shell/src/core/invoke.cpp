#include "core/core.hpp"

#include <support/text.hpp>

#include <atomic>
#include <charconv>

namespace webshell {

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers) {
        if (k.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < k.size() && same; ++i) {
            same = std::tolower(static_cast<unsigned char>(k[i]))
                   == std::tolower(static_cast<unsigned char>(name[i]));
        }
        if (same) return std::string_view(v);
    }
    return std::nullopt;
}

// ---- Reply

struct Reply::State {
    std::function<void(Response)> deliver;
    std::string command;
    std::atomic<bool> done{false};
    ~State() {
        if (!done.exchange(true) && deliver) {
            std::string body;
            support::json::write_string(body, "Command " + command + " ended without an answer");
            deliver(Response{Response::Kind::error, std::move(body)});
        }
    }
    void answer(Response r) {
        if (done.exchange(true)) return;
        if (deliver) deliver(std::move(r));
    }
};

Reply::Reply(std::function<void(Response)> deliver, std::string command)
    : state_(std::make_shared<State>()) {
    state_->deliver = std::move(deliver);
    state_->command = std::move(command);
}

void Reply::json(const support::json::Value& value) const {
    json_text(support::json::to_string(value));
}
void Reply::json_text(std::string text) const {
    if (state_) state_->answer(Response{Response::Kind::json, std::move(text)});
}
void Reply::bytes(std::string data) const {
    if (state_) state_->answer(Response{Response::Kind::bytes, std::move(data)});
}
void Reply::error(const support::json::Value& value) const {
    if (state_) state_->answer(Response{Response::Kind::error, support::json::to_string(value)});
}
bool Reply::answered() const {
    return state_ && state_->done.load();
}

// ---- Channel

bool Channel::send(const support::json::Value& message) const {
    return send_text(support::json::to_string(message));
}

bool Channel::send_text(std::string json) const {
    if (!state_) return false;
    auto core = state_->core.lock();
    if (!core) return false;
    // The index is taken and the delivery queued under one lock, so messages from several
    // threads reach the page in the order of their indices.
    std::lock_guard lock(state_->mu);
    std::uint64_t index = state_->next++;
    return core->send_channel(state_->webview, state_->id, index, std::move(json));
}

std::uint64_t Channel::id() const {
    return state_ ? state_->id : 0;
}
std::string Channel::webview_label() const {
    return state_ ? state_->webview : std::string();
}

// ---- Invoke

const support::json::Value& Invoke::json() const {
    static const support::json::Value null;
    if (const auto* v = std::get_if<support::json::Value>(&body)) return *v;
    return null;
}
const std::string& Invoke::raw() const {
    static const std::string empty;
    if (const auto* s = std::get_if<std::string>(&body)) return *s;
    return empty;
}
App Invoke::app() const {
    return context ? App(context->core) : App();
}
Webview Invoke::webview() const {
    if (!context) return {};
    return Webview(context->core, context->webview_label, context->window_label);
}
Window Invoke::window() const {
    if (!context) return {};
    return Window(context->core, context->window_label);
}

// ---- Args

Args::Args(const Invoke& invoke) : invoke_(invoke) {}

const support::json::Value* Args::lookup(std::string_view key) const {
    return invoke_.json().find(key);
}

void Args::missing(std::string_view key) {
    failed_ = true;
    error_ = "invalid args `" + std::string(key) + "` for command `" + invoke_.command
             + "`: command " + invoke_.command + " missing required key " + std::string(key);
}

void Args::mismatch(std::string_view key, std::string_view reason) {
    failed_ = true;
    error_ = "invalid args `" + std::string(key) + "` for command `" + invoke_.command
             + "`: " + std::string(reason);
}

Result<Channel> Args::make_channel(const support::json::Value& v) const {
    auto text = v.get_string();
    std::uint64_t id = 0;
    if (text && text->starts_with(channel_prefix)) {
        std::string_view digits = text->substr(channel_prefix.size());
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
        if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
            auto state = std::make_shared<Channel::State>();
            if (invoke_.context) {
                state->core = invoke_.context->core;
                state->webview = invoke_.context->webview_label;
            }
            state->id = id;
            return Channel(std::move(state));
        }
    }
    return fail("invalid type: " + support::json::describe(v) + ", expected a channel reference");
}

std::optional<Channel> Args::channel(std::string_view key) {
    if (failed_) return std::nullopt;
    const auto* v = lookup(key);
    if (!v || v->is_null()) {
        missing(key);
        return std::nullopt;
    }
    auto c = make_channel(*v);
    if (!c) {
        mismatch(key, c.error());
        return std::nullopt;
    }
    return *c;
}

std::optional<std::optional<Channel>> Args::optional_channel(std::string_view key) {
    if (failed_) return std::nullopt;
    const auto* v = lookup(key);
    if (!v || v->is_null()) return std::optional<std::optional<Channel>>(std::optional<Channel>());
    auto c = make_channel(*v);
    if (!c) {
        mismatch(key, c.error());
        return std::nullopt;
    }
    return std::optional<std::optional<Channel>>(std::optional<Channel>(*c));
}

bool Args::reply_if_failed() const {
    if (!failed_) return false;
    invoke_.reply.error(std::string_view(error_));
    return true;
}

}  // namespace webshell
