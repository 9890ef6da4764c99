// Blocking loopback sockets for tests and benchmarks of our HTTP servers: for what our client
// will not do (malformed or partial requests, disconnects at a chosen moment) and for clients
// with as little of their own cost as possible, with the measuring loops of the benchmarks.
// Header-only and free of the test framework, so benchmarks (built without the tests) use it
// through the target support-testing-loopback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace support::testing::loopback {

// A connected socket to 127.0.0.1:port with Nagle off, or -1.
inline int connect(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends all of `s`, or stops quietly once the peer is gone.
inline void send_all(int fd, std::string_view s) {
    while (!s.empty()) {
        auto n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads into `buf` until it holds `marker`; false when the peer closed first.
inline bool read_until(int fd, std::string& buf, std::string_view marker) {
    char tmp[16384];
    while (buf.find(marker) == std::string::npos) {
        auto n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<std::size_t>(n));
    }
    return true;
}

struct Percentiles {
    double p50_us = 0, p99_us = 0;
};

// Sorts the samples (microseconds) in place.
inline Percentiles percentiles(std::vector<double>& us) {
    if (us.empty()) return {};
    std::sort(us.begin(), us.end());
    auto at = [&](double q) {
        return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))];
    };
    return {at(0.50), at(0.99)};
}

inline double micros(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// Percentiles of the samples as the benchmark's counters p50_us and p99_us, and, given the
// baseline's, what came on top of it as added_p50_us and added_p99_us.
template <class State>
Percentiles report_percentiles(State& state, std::vector<double>& samples,
                               const Percentiles* baseline = nullptr) {
    Percentiles p = percentiles(samples);
    state.counters["p50_us"] = p.p50_us;
    state.counters["p99_us"] = p.p99_us;
    if (baseline) {
        state.counters["added_p50_us"] = p.p50_us - baseline->p50_us;
        state.counters["added_p99_us"] = p.p99_us - baseline->p99_us;
    }
    return p;
}

// The time of every round of a benchmark loop in microseconds; `round(i)` is the i-th round,
// and one that returns false ends the loop as an error.
template <class State, class Round>
std::vector<double> timed_rounds(State& state, Round round) {
    std::vector<double> samples;
    std::uint64_t i = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (!round(i++)) {
            state.SkipWithError("connection closed");
            break;
        }
        samples.push_back(micros(std::chrono::steady_clock::now() - t0));
    }
    return samples;
}

// Reads a chunked answer up to its last chunk, keeping only a short tail; false when the peer
// closed first.
inline bool drain_chunked(int fd) {
    std::string tail;
    char tmp[65536];
    for (;;) {
        auto n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        tail.append(tmp, static_cast<std::size_t>(n));
        if (tail.find("\r\n0\r\n\r\n") != std::string::npos) return true;
        if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    }
}

struct Rate {
    double per_second = 0;
    double seconds = 0;
};

// `clients` threads, each on its own connection making up to `per_client` exchanges one after
// another; `exchange(fd, buf)` sends one request and reads its whole answer (false: stop).
template <class Exchange>
Rate closed_loop_rate(std::uint16_t port, int clients, int per_client, Exchange exchange) {
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    auto t0 = std::chrono::steady_clock::now();
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            int fd = loopback::connect(port);
            std::string buf;
            for (int i = 0; i < per_client && exchange(fd, buf); ++i)
                ++done;
            ::close(fd);
        });
    }
    for (auto& t : threads)
        t.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return {done.load() / secs, secs};
}

// One raw connection that remembers everything it has read.
class RawConn {
  public:
    explicit RawConn(std::uint16_t port) : fd_(loopback::connect(port)) {}
    RawConn(const RawConn&) = delete;
    RawConn& operator=(const RawConn&) = delete;
    ~RawConn() { close(); }

    [[nodiscard]] bool connected() const { return fd_ >= 0; }
    void send(std::string_view s) { send_all(fd_, s); }
    // Reads until `marker` shows up, the peer closes or `timeout` passes; all read so far.
    std::string read_until(std::string_view marker,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (got_.find(marker) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[8192];
            auto n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            got_.append(buf, static_cast<std::size_t>(n));
        }
        return got_;
    }
    // Whether the peer closes within `timeout`.
    bool peer_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        read_until("\x01never\x02", timeout);
        return closed_;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    [[nodiscard]] int fd() const { return fd_; }

  private:
    int fd_ = -1;
    std::string got_;
    bool closed_ = false;
};

}  // namespace support::testing::loopback
