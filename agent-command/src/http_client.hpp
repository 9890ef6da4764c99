// The HTTP/1.1 client of the MCP exchange: one request and one reply per loopback connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "posix_io.hpp"

namespace agent_command {

// Bounds on one reply, far above anything an MCP endpoint sends (a tools/list of a few hundred
// tools is tens of KiB): a peer that sends more is cut off with an error instead of growing this
// process's memory until it dies.
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;  // status line and fields of one head
inline constexpr std::size_t kMaxHeaderLines = 100;      // fields of one head
inline constexpr std::size_t kMaxBodyBytes = 32 * 1024 * 1024;
inline constexpr std::size_t kMaxChunkLineBytes = 4 * 1024;  // chunk size with its extensions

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
    // Reads more bytes into the buffer; false at end of stream.
    Result<bool> fill();
    // One line without its CRLF; longer than `limit` bytes fails with `too_long`.
    Result<std::string> line(std::size_t limit, std::string_view too_long);
    // Header fields up to the empty line, within the bounds of one head; `part` names them in
    // errors ("head", "trailer section").
    Result<void> fields(std::size_t budget, std::string_view part,
                        std::vector<std::pair<std::string, std::string>>& out);
    // Appends exactly n more bytes to out.
    Result<void> take(std::size_t n, std::string& out);
    Result<std::string> chunked_body();
    Result<std::string> body_until_close();

    std::size_t buffered() const { return buf_.size() - pos_; }

    Fd fd_;
    Clock::time_point deadline_;
    std::string buf_;
    std::size_t pos_ = 0;  // bytes of buf_ already consumed
};

// A TCP connection to 127.0.0.1 at `port`; the host name is never resolved.
Result<Fd> connect_loopback(std::uint16_t port, Clock::time_point deadline);

}  // namespace agent_command
