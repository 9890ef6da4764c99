// Test helpers: a scripted loopback HTTP endpoint, temporary homes and a program runner.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace agent_command::testing {

struct Request {
    std::string head;  // request line and headers, as received
    std::string body;
    std::string header(std::string_view name) const {
        std::string needle = "\r\n" + std::string(name) + ": ";
        auto at = head.find(needle);
        if (at == std::string::npos) return {};
        auto end = head.find("\r\n", at + needle.size());
        return head.substr(at + needle.size(), end - at - needle.size());
    }
    std::size_t header_count(std::string_view name) const {
        std::size_t n = 0;
        std::string needle = "\r\n" + std::string(name) + ": ";
        for (auto at = head.find(needle); at != std::string::npos; at = head.find(needle, at + 1))
            ++n;
        return n;
    }
};

struct Reply {
    std::string raw;    // whole HTTP reply; empty with hang=true never answers
    bool hang = false;  // keep the connection open without answering
    // A misbehaving endpoint: after raw, send `repeat` again and again (pausing `interval` between
    // sends) until the client goes away or 30 seconds have passed.
    std::string repeat;
    std::chrono::milliseconds interval{0};
};

inline Reply json_reply(int status, std::string_view reason, std::string body,
                        std::vector<std::string> extra_headers = {}) {
    std::string raw =
        fmt::format("HTTP/1.1 {} {}\r\ncontent-type: application/json\r\n", status, reason);
    for (auto& h : extra_headers)
        raw += h + "\r\n";
    raw += fmt::format("content-length: {}\r\n\r\n", body.size());
    raw += body;
    return Reply{raw};
}

// A loopback HTTP server on a free port that answers each request with the handler's reply.
class FakeEndpoint {
  public:
    using Handler = std::function<Reply(const Request&)>;

    explicit FakeEndpoint(Handler handler) : handler_(std::move(handler)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 64);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeEndpoint() { stop(); }

    void stop() {
        if (stopped_.exchange(true)) return;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        for (int c : hung_)
            ::close(c);
    }

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path = "/mcp") const {
        return fmt::format("http://127.0.0.1:{}{}", port_, path);
    }
    std::vector<Request> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }

  private:
    void serve() {
        while (!stopped_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            Request req;
            std::string buf;
            char chunk[4096];
            std::size_t head_end = std::string::npos;
            std::size_t want = 0;
            for (;;) {
                if (head_end != std::string::npos && buf.size() >= head_end + 4 + want) break;
                pollfd cp{c, POLLIN, 0};
                if (::poll(&cp, 1, 5000) <= 0) break;
                ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
                if (n <= 0) break;
                buf.append(chunk, static_cast<std::size_t>(n));
                if (head_end == std::string::npos) {
                    head_end = buf.find("\r\n\r\n");
                    if (head_end != std::string::npos) {
                        req.head = buf.substr(0, head_end + 2);
                        auto cl = req.header("content-length");
                        want = cl.empty() ? 0 : std::stoul(cl);
                    }
                }
            }
            if (head_end != std::string::npos) req.body = buf.substr(head_end + 4, want);
            Reply reply = handler_(req);
            {
                std::lock_guard lock(mu_);
                requests_.push_back(req);
            }
            if (reply.hang) {
                hung_.push_back(c);
                continue;
            }
            ::send(c, reply.raw.data(), reply.raw.size(), MSG_NOSIGNAL);
            if (!reply.repeat.empty()) stream(c, reply);
            ::shutdown(c, SHUT_WR);
            ::close(c);
        }
    }

    void stream(int c, const Reply& reply) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::size_t at = 0;
        while (!stopped_ && std::chrono::steady_clock::now() < until) {
            pollfd p{c, POLLOUT, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            if ((p.revents & (POLLERR | POLLHUP)) != 0) return;
            ssize_t n = ::send(c, reply.repeat.data() + at, reply.repeat.size() - at,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                return;  // the client closed its end
            }
            at += static_cast<std::size_t>(n);
            if (at < reply.repeat.size()) continue;
            at = 0;
            if (reply.interval.count() > 0) std::this_thread::sleep_for(reply.interval);
        }
    }

    Handler handler_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopped_{false};
    mutable std::mutex mu_;
    std::vector<Request> requests_;
    std::vector<int> hung_;
};

// An endpoint that behaves like the desktop application's per-agent MCP server.
inline FakeEndpoint::Handler mcp_handler(std::string tools_json, std::string session = "sess-1") {
    return [tools_json, session](const Request& r) -> Reply {
        if (r.body.find("\"method\":\"initialize\"") != std::string::npos)
            return json_reply(
                200, "OK", R"({"id":1,"jsonrpc":"2.0","result":{"protocolVersion":"2025-06-18"}})",
                {"mcp-session-id: " + session});
        if (r.body.find("notifications/initialized") != std::string::npos)
            return Reply{"HTTP/1.1 202 Accepted\r\ncontent-length: 0\r\n\r\n"};
        if (r.body.find("\"method\":\"tools/list\"") != std::string::npos)
            return json_reply(200, "OK",
                              R"({"id":1,"jsonrpc":"2.0","result":{"tools":)" + tools_json + "}}");
        if (r.body.find("\"method\":\"tools/call\"") != std::string::npos)
            return json_reply(
                200, "OK",
                R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"type":"text","text":)"
                    + fmt::format("\"{} called\"", session) + "}]}}");
        return json_reply(400, "Bad Request", "{}");
    };
}

class TempDir {
  public:
    TempDir() {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "agent-cmd-test-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

struct RunOptions {
    std::vector<std::string> args;                                        // args[0] is argv[0]
    std::string program;                                                  // executable path
    std::vector<std::pair<std::string, std::optional<std::string>>> env;  // set or unset
    bool own_group = false;
};

inline std::vector<std::string> make_env(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        bool replaced = false;
        for (auto& [k, v] : changes)
            if (entry.starts_with(k + "=")) replaced = true;
        if (!replaced) env.push_back(entry);
    }
    for (auto& [k, v] : changes)
        if (v) env.push_back(k + "=" + *v);
    return env;
}

// Starts a program with piped output; returns its pid and the read ends.
struct Started {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

inline Started start_program(const RunOptions& o) {
    int po[2], pe[2];
    ::pipe2(po, O_CLOEXEC);
    ::pipe2(pe, O_CLOEXEC);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, po[1], 1);
    posix_spawn_file_actions_adddup2(&fa, pe[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (o.own_group) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
    }
    auto args = o.args;
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env = make_env(o.env);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    Started s;
    if (::posix_spawn(&s.pid, o.program.c_str(), &fa, &attr, argv.data(), envp.data()) != 0)
        s.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(po[1]);
    ::close(pe[1]);
    s.out = po[0];
    s.err = pe[0];
    return s;
}

inline RunResult finish_program(Started s) {
    RunResult r;
    pollfd fds[2] = {{s.out, POLLIN, 0}, {s.err, POLLIN, 0}};
    int open = 2;
    char buf[4096];
    while (open > 0) {
        if (::poll(fds, 2, 60000) <= 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    int st = 0;
    ::waitpid(s.pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

inline RunResult run_program(const RunOptions& o) {
    return finish_program(start_program(o));
}

inline std::string read_text(const std::string& path) {
    std::string out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

inline std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(path, ec))
        out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace agent_command::testing
