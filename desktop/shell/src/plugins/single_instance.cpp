// Single instance: a lock file and a Unix socket in the runtime directory. The first process
// holds the lock and listens; a later one sends its arguments and working directory as one
// JSON line, waits for the acknowledgement and ends with status 0.
#include "core/core.hpp"

#include <webshell/plugins.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <thread>

namespace webshell::plugins {

namespace fs = std::filesystem;
namespace json = support::json;

namespace {

std::string sys_error(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// A private folder for the lock and the socket: the runtime directory, else one in /tmp that
// must belong to this user and admit nobody else.
Result<fs::path> instance_dir(const App& app) {
    fs::path base;
    if (auto r = app.path().runtime_dir()) {
        base = *r;
    } else {
        base = fs::path("/tmp") / ("webshell-" + std::to_string(::getuid()));
    }
    fs::path dir = base / app.config().identifier;
    for (const fs::path& d : {base, dir}) {
        if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return fail(sys_error(d.c_str()));
        struct stat st {};
        if (::lstat(d.c_str(), &st) != 0) return fail(sys_error(d.c_str()));
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
            if (d == base && base.string().starts_with("/run/")) continue;  // the system's own
            return fail(d.string() + " is not a private folder of this user");
        }
    }
    return dir;
}

Result<sockaddr_un> socket_address(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.string().size() >= sizeof addr.sun_path)
        return fail("socket path too long: " + path.string());
    std::memcpy(addr.sun_path, path.c_str(), path.string().size() + 1);
    return addr;
}

struct Listener {
    int lock_fd = -1;
    int listen_fd = -1;
    int stop_pipe[2] = {-1, -1};
    std::thread thread;
    fs::path socket_path;

    ~Listener() {
        if (stop_pipe[1] >= 0) {
            [[maybe_unused]] auto n = ::write(stop_pipe[1], "x", 1);
        }
        if (thread.joinable()) thread.join();
        for (int fd : {listen_fd, stop_pipe[0], stop_pipe[1]}) {
            if (fd >= 0) ::close(fd);
        }
        if (!socket_path.empty()) ::unlink(socket_path.c_str());
        if (lock_fd >= 0) ::close(lock_fd);
    }
};

// Reads one newline-terminated message of at most 1 MiB, or nothing after 5 s of silence.
std::optional<std::string> read_line(int fd) {
    std::string buf;
    char chunk[4096];
    while (buf.find('\n') == std::string::npos && buf.size() < (1u << 20)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return std::nullopt;
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buf.append(chunk, static_cast<std::size_t>(n));
    }
    auto nl = buf.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    return buf.substr(0, nl);
}

void serve(Listener* l, std::weak_ptr<detail::Core> weak, SecondInstance callback) {
    for (;;) {
        pollfd fds[2] = {{l->listen_fd, POLLIN, 0}, {l->stop_pipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        int c = ::accept4(l->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // Only processes of this same user may hand over their arguments.
        ucred cred{};
        socklen_t len = sizeof cred;
        bool same_user =
            ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
        auto line = same_user ? read_line(c) : std::nullopt;
        std::optional<json::Value> msg;
        if (line) {
            if (auto v = json::parse(*line); v && v->is_object()) msg = std::move(*v);
        }
        if (msg) {
            [[maybe_unused]] auto n = ::write(c, "ok\n", 3);
        }
        ::close(c);
        if (!msg) continue;
        std::vector<std::string> args;
        if (const auto* arr = (*msg)["args"].get_array()) {
            for (const auto& a : *arr)
                args.emplace_back(a.get_string().value_or(""));
        }
        std::string cwd(msg->find("cwd") ? (*msg)["cwd"].get_string().value_or("") : "");
        auto core = weak.lock();
        if (!core) return;
        App app = core->app();
        app.run_on_main_thread([weak, callback, args, cwd] {
            auto core = weak.lock();
            if (!core) return;
            App app = core->app();
            json::Value payload = json::Value::object();
            json::Value list = json::Value::array();
            for (const auto& a : args)
                list.as_array().push_back(a);
            payload["args"] = std::move(list);
            payload["cwd"] = cwd;
            (void)app.emit("webshell://second-instance", payload);
            if (callback) callback(app, args, cwd);
            core->on_reopen();
        });
    }
}

// Hands this launch to the running instance; true when it acknowledged.
Status hand_over(const fs::path& socket_path, const std::vector<std::string>& args) {
    auto addr = socket_address(socket_path);
    if (!addr) return fail(addr.error());
    json::Value msg = json::Value::object();
    json::Value list = json::Value::array();
    for (const auto& a : args)
        list.as_array().push_back(a);
    msg["args"] = std::move(list);
    std::error_code ec;
    msg["cwd"] = fs::current_path(ec).string();
    std::string line = json::to_string(msg) + "\n";
    // The first instance may hold the lock a moment before it listens.
    Error last;
    for (int attempt = 0; attempt < 50; ++attempt) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail(sys_error("socket"));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) == 0) {
            bool sent = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
            auto ack = sent ? read_line(fd) : std::nullopt;
            ::close(fd);
            if (ack && *ack == "ok") return {};
            return fail("the running instance did not acknowledge");
        }
        last = sys_error("connect");
        ::close(fd);
        ::usleep(100 * 1000);
    }
    return fail(last);
}

}  // namespace

Plugin single_instance(SecondInstance on_second) {
    auto listener = std::make_shared<std::shared_ptr<Listener>>();
    Plugin p;
    p.name = "single-instance";
    p.setup = [listener, on_second](const App& app, const json::Value&) -> Status {
        auto dir = instance_dir(app);
        if (!dir) return fail(dir.error());
        auto l = std::make_shared<Listener>();
        fs::path lock_path = *dir / "instance.lock";
        l->lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (l->lock_fd < 0) return fail(sys_error(lock_path.c_str()));
        fs::path sock = *dir / "instance.sock";
        if (::flock(l->lock_fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) return fail(sys_error("flock"));
            std::vector<std::string> args = app.args();
            if (auto s = hand_over(sock, args); !s) {
                std::fprintf(stderr, "Could not reach the running instance: %s\n",
                             s.error().c_str());
                std::exit(1);
            }
            std::exit(0);
        }
        auto addr = socket_address(sock);
        if (!addr) return fail(addr.error());
        ::unlink(sock.c_str());  // left by a process that ended without cleaning up
        l->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (l->listen_fd < 0) return fail(sys_error("socket"));
        if (::bind(l->listen_fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0) {
            return fail(sys_error("bind"));
        }
        l->socket_path = sock;
        ::chmod(sock.c_str(), 0600);
        if (::listen(l->listen_fd, 8) != 0) return fail(sys_error("listen"));
        if (::pipe2(l->stop_pipe, O_CLOEXEC) != 0) return fail(sys_error("pipe"));
        std::weak_ptr<detail::Core> weak = app.core();
        l->thread = std::thread(serve, l.get(), weak, on_second);
        *listener = std::move(l);
        return {};
    };
    p.on_run_event = [listener](const App&, const RunEvent& e) {
        if (e.kind == RunEvent::Kind::exit) listener->reset();
    };
    return p;
}

}  // namespace webshell::plugins
