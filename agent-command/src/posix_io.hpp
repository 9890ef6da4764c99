// Thin helpers over POSIX descriptors, deadlines and files.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"

namespace agent_command {

using Clock = std::chrono::steady_clock;

// An owned file descriptor, closed when it goes.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset();

  private:
    int fd_ = -1;
};

// Waits for fd to become ready for `events` (poll flags); false once the deadline has passed,
// even when the descriptor is ready.
Result<bool> wait_ready(int fd, short events, Clock::time_point deadline);

Result<std::string> read_file(const std::string& path);
Result<void> write_all(int fd, std::string_view data);

// Characters from A-Z, a-z and 0-9, from the system's random source.
std::string random_name(std::size_t length = 16);

// A path as error texts show it: in double quotes, quotes and backslashes escaped.
std::string quote_path(std::string_view path);

}  // namespace agent_command
