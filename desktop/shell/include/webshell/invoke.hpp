// The invoke bridge as commands see it: the call, its reply, per-call channels and argument
// decoding with the bridge's own error texts.
#pragma once

#include <webshell/types.hpp>

#include <support/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace webshell {

class App;
class Window;
class Webview;
struct CommandGrant;

// Request headers of an invoke; names are lower case.
using Headers = std::vector<std::pair<std::string, std::string>>;
// Case-insensitive lookup of a header value.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// Where the invoking page came from: one of the shell's own pages (served from the embedded
// assets under the page scheme) or any other URL.
struct Origin {
    bool local = false;
    std::string url;
};

// What a reply carries to the page: a JSON text, raw bytes, or an error value (JSON text).
struct Response {
    enum class Kind : std::uint8_t { json, bytes, error };
    Kind kind = Kind::json;
    std::string body;
};

// Answers the page's pending call exactly once; copies share the one answer. Usable from any
// thread. A reply dropped unanswered by every holder answers an error so no call hangs.
class Reply {
  public:
    Reply() = default;
    explicit Reply(std::function<void(Response)> deliver, std::string command = {});

    void json(const support::json::Value& value) const;
    void json_text(std::string text) const;  // already-serialised JSON
    void bytes(std::string data) const;
    void error(const support::json::Value& value) const;
    void error(std::string_view text) const { error(support::json::Value(text)); }
    // Answers a Result: its value as JSON (void as null) or its error text.
    template <class T>
    void result(const Result<T>& r) const {
        if (!r) return error(std::string_view(r.error()));
        if constexpr (std::is_void_v<T>) {
            json(support::json::Value());
        } else {
            json(support::json::Value(*r));
        }
    }
    [[nodiscard]] bool answered() const;
    [[nodiscard]] bool valid() const { return state_ != nullptr; }

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// A channel that the page created for one call: the body sends JSON messages to the page,
// during and after the call, from any thread; the page receives them in send order.
class Channel {
  public:
    struct State;
    Channel() = default;
    explicit Channel(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // False when the page that owns the channel is gone (the message is dropped).
    bool send(const support::json::Value& message) const;
    bool send_text(std::string json) const;
    [[nodiscard]] std::uint64_t id() const;
    [[nodiscard]] std::string webview_label() const;
    [[nodiscard]] bool valid() const { return state_ != nullptr; }

  private:
    std::shared_ptr<State> state_;
};

// The text that names a page channel inside invoke arguments ("__CHANNEL__:<id>").
inline constexpr std::string_view channel_prefix = "__CHANNEL__:";

struct InvokeContext;  // shell-internal: app, calling web view and window

// One call of a named command.
struct Invoke {
    std::string command;
    // A JSON object of camelCase argument keys, or the raw request body.
    std::variant<support::json::Value, std::string> body;
    Headers headers;
    Origin origin;
    std::vector<CommandGrant> grants;  // the access grants that admitted the call
    Reply reply;
    std::shared_ptr<InvokeContext> context;

    [[nodiscard]] bool is_raw() const { return body.index() == 1; }
    [[nodiscard]] const support::json::Value& json() const;  // null for a raw body
    [[nodiscard]] const std::string& raw() const;            // empty for a JSON body
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const {
        return find_header(headers, name);
    }
    [[nodiscard]] App app() const;
    [[nodiscard]] Webview webview() const;
    [[nodiscard]] Window window() const;
};

// Invoke handler: takes the call; answers true when it knows the command (it then answers the
// reply now or later) and false otherwise (the shell answers "Command <name> not found").
using InvokeHandler = std::function<bool(Invoke)>;

// Decodes a command's arguments one after the other; the first failure sticks, later reads
// return nothing, and error() holds the page-facing text:
//   invalid args `<key>` for command `<name>`: <reason>
class Args {
  public:
    explicit Args(const Invoke& invoke);

    template <class T>
    std::optional<T> required(std::string_view key) {
        return required_with<T>(
            key, [](const support::json::Value& v) { return support::json::Decode<T>::decode(v); });
    }
    // Absent and null both decode as an empty optional.
    template <class T>
    std::optional<std::optional<T>> optional(std::string_view key) {
        return optional_with<T>(
            key, [](const support::json::Value& v) { return support::json::Decode<T>::decode(v); });
    }
    template <class T, class F>
    std::optional<T> required_with(std::string_view key, F&& read) {
        if (failed_) return std::nullopt;
        const support::json::Value* v = lookup(key);
        if (!v || v->is_null()) {
            missing(key);
            return std::nullopt;
        }
        auto r = read(*v);
        if (!r) {
            mismatch(key, r.error().message);
            return std::nullopt;
        }
        return std::optional<T>(std::move(*r));
    }
    template <class T, class F>
    std::optional<std::optional<T>> optional_with(std::string_view key, F&& read) {
        if (failed_) return std::nullopt;
        const support::json::Value* v = lookup(key);
        if (!v || v->is_null()) return std::optional<std::optional<T>>(std::optional<T>());
        auto r = read(*v);
        if (!r) {
            mismatch(key, r.error().message);
            return std::nullopt;
        }
        return std::optional<std::optional<T>>(std::optional<T>(std::move(*r)));
    }
    std::optional<Channel> channel(std::string_view key);
    std::optional<std::optional<Channel>> optional_channel(std::string_view key);

    [[nodiscard]] bool ok() const { return !failed_; }
    [[nodiscard]] const Error& error() const { return error_; }
    // Answers the invoke's reply with the failure; true when there was one.
    bool reply_if_failed() const;

  private:
    const support::json::Value* lookup(std::string_view key) const;
    void missing(std::string_view key);
    void mismatch(std::string_view key, std::string_view reason);
    Result<Channel> make_channel(const support::json::Value& v) const;

    const Invoke& invoke_;
    bool failed_ = false;
    Error error_;
};

}  // namespace webshell
