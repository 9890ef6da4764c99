// HTTP/1.1 requests and responses as our handlers and clients see them: no Beast or Asio types.
// A response body is either whole, a stream of chunks (chunked transfer encoding, one flush per
// chunk), server-sent events (one flush per event, keep-alive comments while idle) or a
// WebSocket session that takes over the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "support/async/channel.hpp"
#include "support/async/runtime.hpp"
#include "support/http/websocket.hpp"

namespace support::http {

enum class Method : std::uint8_t {
    get,
    head,
    post,
    put,
    delete_,
    patch,
    options,
    connect,
    trace,
    other
};

std::string_view to_string(Method m);
// Methods are case-sensitive tokens; anything we do not route by is `other`.
Method parse_method(std::string_view text);

bool iequals(std::string_view a, std::string_view b);

// Header fields in arrival order; names compare case-insensitively.
class Headers {
  public:
    using Field = std::pair<std::string, std::string>;

    Headers() = default;
    Headers(std::initializer_list<Field> fields) : fields_(fields) {}

    // The first value of `name`.
    [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
    [[nodiscard]] std::vector<std::string_view> get_all(std::string_view name) const;
    [[nodiscard]] bool contains(std::string_view name) const { return get(name).has_value(); }
    // Replaces every field of that name with one.
    void set(std::string_view name, std::string_view value);
    void add(std::string_view name, std::string_view value);
    std::size_t remove(std::string_view name);

    [[nodiscard]] auto begin() const { return fields_.begin(); }
    [[nodiscard]] auto end() const { return fields_.end(); }
    [[nodiscard]] std::size_t size() const { return fields_.size(); }
    [[nodiscard]] bool empty() const { return fields_.empty(); }

  private:
    std::vector<Field> fields_;
};

// Typed values that middleware and handlers attach to a request or response (request ids,
// lifecycle records, usage); one value per type.
class Extensions {
  public:
    template <class T>
    T& insert(T value) {
        auto p = std::make_shared<T>(std::move(value));
        T& ref = *p;
        for (auto& s : slots_) {
            if (*s.type == typeid(T)) {
                s.value = std::move(p);
                return ref;
            }
        }
        slots_.push_back({&typeid(T), std::move(p)});
        return ref;
    }
    template <class T>
    [[nodiscard]] T* get() const {
        for (auto& s : slots_)
            if (*s.type == typeid(T)) return static_cast<T*>(s.value.get());
        return nullptr;
    }
    template <class T>
    bool remove() {
        for (auto it = slots_.begin(); it != slots_.end(); ++it) {
            if (*it->type == typeid(T)) {
                slots_.erase(it);
                return true;
            }
        }
        return false;
    }

  private:
    struct Slot {
        const std::type_info* type;
        std::shared_ptr<void> value;
    };
    std::vector<Slot> slots_;
};

struct Request {
    Method method = Method::get;
    std::string method_name;  // as sent ("GET", "PROPFIND", ...)
    std::string target;       // path and query as sent
    int version = 11;         // 10 or 11
    Headers headers;
    std::string body;
    // Values of the route pattern's {name} segments.
    std::vector<std::pair<std::string, std::string>> params;
    Extensions extensions;
    // Fires when the client goes away, the request times out or the server stops for good.
    async::CancellationToken cancellation;
    std::string remote_address;
    std::uint16_t remote_port = 0;

    [[nodiscard]] std::string_view path() const;
    [[nodiscard]] std::string_view query() const;
    [[nodiscard]] std::optional<std::string_view> param(std::string_view name) const;
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const {
        return headers.get(name);
    }
    [[nodiscard]] bool is_websocket_upgrade() const;
};

struct SseEvent {
    std::string data;   // split into one "data:" line per line
    std::string event;  // optional "event:" name
    std::string id;     // optional "id:"
    std::optional<std::chrono::milliseconds> retry;
    // Optional ": " comment lines before the fields; an event with a comment and no field at
    // all is the comment alone (which clients ignore, as they do keep-alive comments).
    std::string comment;
    // The wire form: fields, then a blank line.
    [[nodiscard]] std::string format() const;
};

// Runs a WebSocket session after the upgrade; the connection ends when it returns.
using WebSocketSession = std::move_only_function<async::Task<void>(WebSocket)>;

// Limits of an accepted WebSocket; an unset member keeps the framework's default.
struct WebSocketOptions {
    // Largest message (and so frame) read; a larger one fails the read and the connection.
    std::optional<std::size_t> max_message_size;
};

class Response {
  public:
    enum class Kind : std::uint8_t { whole, stream, events, websocket };

    Response() = default;
    explicit Response(int status) : status(status) {}
    Response(Response&&) noexcept = default;
    Response& operator=(Response&&) noexcept = default;

    static Response text(int status, std::string body,
                         std::string_view content_type = "text/plain; charset=utf-8");
    static Response json(int status, std::string body);
    static Response empty(int status);
    // A body sent chunk by chunk as the channel yields them; ends when every sender is gone.
    static Response stream(async::Receiver<std::string> chunks, std::string_view content_type,
                           int status = 200);
    // Server-sent events: status 200, "text/event-stream", "no-cache"; a ":" comment goes out
    // after `keep_alive` without an event. Ends when every sender is gone.
    static Response sse(async::Receiver<SseEvent> events,
                        std::chrono::milliseconds keep_alive = std::chrono::seconds(15));
    // Accepts a WebSocket upgrade; headers set on this response go out with the 101 answer.
    static Response websocket(WebSocketSession session, WebSocketOptions options = {});

    int status = 200;
    Headers headers;
    std::string body;  // Kind::whole
    Extensions extensions;

    [[nodiscard]] Kind kind() const noexcept { return kind_; }

    // Used by the server.
    async::Receiver<std::string>& chunks() { return chunks_; }
    async::Receiver<SseEvent>& events() { return events_; }
    [[nodiscard]] std::chrono::milliseconds keep_alive() const { return keep_alive_; }
    WebSocketSession& session() { return session_; }
    [[nodiscard]] const WebSocketOptions& websocket_options() const { return websocket_options_; }

  private:
    Kind kind_ = Kind::whole;
    async::Receiver<std::string> chunks_;
    async::Receiver<SseEvent> events_;
    std::chrono::milliseconds keep_alive_{0};
    WebSocketSession session_;
    WebSocketOptions websocket_options_;
};

// The reason phrase of a status code ("Not Found"), empty when unknown.
std::string_view reason_phrase(int status);

}  // namespace support::http
