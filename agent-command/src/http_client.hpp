// The HTTP/1.1 client of the MCP exchange: one request and one reply per loopback connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "posix_io.hpp"

namespace agent_command {

struct HttpReply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, in order
    // The first header of that (lower-case) name.
    const std::string* header(std::string_view name) const;
};

// One connection's reader and writer; every wait ends at the deadline with Error::timeout().
class HttpStream {
  public:
    HttpStream(Fd fd, Clock::time_point deadline) : fd_(std::move(fd)), deadline_(deadline) {}

    Result<void> send(std::string_view data);
    // The status line and headers of the final reply (interim 1xx replies are passed over).
    Result<HttpReply> read_head();
    // The whole body of the reply whose head was read last.
    Result<std::string> read_body(const HttpReply& reply);

  private:
    Result<bool> fill();
    Result<std::string> line();
    Result<std::string> exact(std::size_t n);
    Result<std::string> to_end();

    Fd fd_;
    Clock::time_point deadline_;
    std::string buf_;
};

// A TCP connection to 127.0.0.1 at `port`; the host name is never resolved.
Result<Fd> connect_loopback(std::uint16_t port, Clock::time_point deadline);

}  // namespace agent_command
