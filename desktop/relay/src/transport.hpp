// The relay HTTP client's wire side: one I/O thread, HTTP/1.1 over TCP or TLS (system trust
// store, host name checked), one connection per exchange, no redirects. Asio and Beast stay in
// transport.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "relay/client.hpp"
#include "relay/url.hpp"

namespace relay::detail {

struct WireRequest {
    Url url;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::chrono::milliseconds timeout{30000};
};

struct WireReply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;
};

struct WireFailure {
    enum class Kind : std::uint8_t {
        unconfirmed,  // nothing usable before the status line
        too_large,    // declared or read body over the limit
        interrupted,  // the body could not be read to its end
        stopped,      // the head hook ended the exchange with `text`
    };
    Kind kind = Kind::unconfirmed;
    std::string text;
};

using WireResult = std::expected<WireReply, WireFailure>;
// Runs on the I/O thread once the head has arrived; a text stops the exchange before the body
// is read.
using HeadHook = std::function<std::optional<std::string>(int status)>;
using Completion = std::function<void(WireResult)>;

// Ends an exchange early (the connection is closed; its completion still runs).
class Abandon {
  public:
    virtual ~Abandon() = default;
    virtual void abandon() = 0;
};

class Transport {
  public:
    static std::expected<std::unique_ptr<Transport>, std::string> create(ClientConfig config,
                                                                         std::string user_agent);
    virtual ~Transport() = default;
    [[nodiscard]] virtual const ClientConfig& config() const = 0;
    // Starts one exchange; `done` runs exactly once on the I/O thread.
    virtual std::shared_ptr<Abandon> start(WireRequest request, std::size_t limit, HeadHook hook,
                                           Completion done) = 0;
};

// The process-wide client (created on first use; a failed creation is kept).
std::expected<Transport*, std::string> client();

}  // namespace relay::detail
