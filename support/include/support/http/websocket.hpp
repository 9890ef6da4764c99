// A WebSocket connection (server side after an upgrade, or client side from
// http::websocket_connect). Receiving is cancellation-safe (messages wait in a small queue read
// by the connection itself); sends may come from several tasks at once and go out one by one.
// Pings are answered automatically.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "support/async/task.hpp"

namespace support::http {

namespace detail {
struct WsImpl;
}

struct WsMessage {
    enum class Kind : std::uint8_t { text, binary };
    Kind kind = Kind::text;
    std::string data;
    [[nodiscard]] bool is_text() const noexcept { return kind == Kind::text; }
};

struct WsClose {
    std::uint16_t code = 1005;  // 1005: no code was given
    std::string reason;
};

struct WsError {
    enum class Kind : std::uint8_t {
        closed,     // the connection closed (a close frame, or the peer went away)
        cancelled,  // the waiting task was cancelled
        io,         // a network or protocol failure
    };
    Kind kind = Kind::io;
    std::string message;
    std::optional<WsClose> close;  // the peer's close frame, when one came
};

class WebSocket {
  public:
    WebSocket() = default;
    explicit WebSocket(std::shared_ptr<detail::WsImpl> impl) : impl_(std::move(impl)) {}
    WebSocket(WebSocket&&) noexcept = default;
    WebSocket& operator=(WebSocket&&) noexcept;
    ~WebSocket();

    [[nodiscard]] bool valid() const noexcept { return static_cast<bool>(impl_); }

    // The next message; WsError::closed once the peer closed.
    async::Task<std::expected<WsMessage, WsError>> recv();
    async::Task<std::expected<void, WsError>> send(WsMessage message);
    async::Task<std::expected<void, WsError>> send_text(std::string text) {
        return send(WsMessage{WsMessage::Kind::text, std::move(text)});
    }
    async::Task<std::expected<void, WsError>> send_binary(std::string bytes) {
        return send(WsMessage{WsMessage::Kind::binary, std::move(bytes)});
    }
    async::Task<std::expected<void, WsError>> ping(std::string payload = {});
    // Sends a close frame and waits for the peer's answer; code 1005 sends one without a code.
    async::Task<std::expected<void, WsError>> close(std::uint16_t code = 1000,
                                                    std::string reason = {});

    // The peer's close frame, once it came.
    [[nodiscard]] std::optional<WsClose> close_reason() const;

  private:
    std::shared_ptr<detail::WsImpl> impl_;
};

}  // namespace support::http
