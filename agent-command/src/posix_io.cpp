#include "posix_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace agent_command {

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    return static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
}

}  // namespace

Result<bool> wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Checked before every wait: a peer that keeps sending always has data waiting, which
        // must not carry an exchange past its deadline.
        if (Clock::now() >= deadline) return false;
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, remaining_ms(deadline));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return std::unexpected(Error::os(errno));
    }
}

Result<std::string> read_file(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(Error::os(errno));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::os(errno));
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

Result<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::os(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::string random_name(std::size_t length) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    Fd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    while (out.size() < length) {
        unsigned char buf[64];
        ssize_t n = fd.get() >= 0 ? ::read(fd.get(), buf, sizeof buf) : -1;
        if (n <= 0) {
            // No random device: fall back to a clock- and pid-seeded generator.
            static std::uint64_t state =
                static_cast<std::uint64_t>(Clock::now().time_since_epoch().count())
                ^ (static_cast<std::uint64_t>(::getpid()) << 32);
            for (auto& b : buf) {
                state = state * 6364136223846793005ull + 1442695040888963407ull;
                b = static_cast<unsigned char>(state >> 56);
            }
            n = sizeof buf;
        }
        for (ssize_t k = 0; k < n && out.size() < length; ++k) {
            // 248 = 4 * 62: reject the tail so every character is equally likely.
            if (buf[k] < 248) out += kAlphabet[buf[k] % 62];
        }
    }
    return out;
}

std::string quote_path(std::string_view path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace agent_command
