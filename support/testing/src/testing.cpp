#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <tuple>

#include "support/testing/assets.hpp"
#include "support/testing/env.hpp"
#include "support/testing/files.hpp"
#include "support/testing/ports.hpp"
#include "support/testing/process.hpp"
#include "support/testing/temp_dir.hpp"

extern char** environ;

namespace support::testing {

namespace {

[[noreturn]] void give_up(const char* what) {
    std::fprintf(stderr, "test support: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

}  // namespace

// ---- temporary directories ----

TempDir::TempDir(std::string_view prefix) {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string tmpl = (base / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) give_up("cannot make a temporary directory");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// ---- environment ----

void ScopedEnv::set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    if (value != nullptr)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    // Newest first, so a name set twice ends with the value it had before the first change.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second)
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            ::unsetenv(it->first.c_str());
    }
}

// ---- files ----

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& path, std::string_view content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
}

unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// ---- processes ----

RunResult run(const std::vector<std::string>& argv, std::string_view input,
              std::chrono::milliseconds timeout) {
    RunResult result;
    if (argv.empty()) return result;
    // A child that exits before reading all its input must fail its test, not kill the test
    // program with SIGPIPE.
    static const bool sigpipe_ignored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)sigpipe_ignored;
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        give_up("cannot make pipes for a child");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        result.err = "cannot start " + argv[0] + ": " + std::strerror(spawned);
        return result;
    }
    // Feed the input while reading both outputs, so a child that writes before it has read
    // everything cannot block on a full pipe.
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
    int to_child = input.empty() ? (::close(in[1]), -1) : in[1];
    int from_out = out[0], from_err = err[0];
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (from_out >= 0 || from_err >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd fds[3] = {{to_child, POLLOUT, 0}, {from_out, POLLIN, 0}, {from_err, POLLIN, 0}};
        if (::poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        if (to_child >= 0 && fds[0].revents != 0) {
            const auto n = ::write(to_child, input.data(), input.size());
            if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
            if (n < 0 && errno != EAGAIN) input = {};
            if (input.empty()) {
                ::close(to_child);
                to_child = -1;
            }
        }
        for (auto [k, fd, text] :
             {std::tuple{1, &from_out, &result.out}, std::tuple{2, &from_err, &result.err}}) {
            if (*fd < 0 || fds[k].revents == 0) continue;
            char buf[4096];
            const auto n = ::read(*fd, buf, sizeof buf);
            if (n > 0) {
                text->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(*fd);
                *fd = -1;
            }
        }
    }
    for (int fd : {to_child, from_out, from_err})
        if (fd >= 0) ::close(fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

pid_t exited_pid() {
    const pid_t pid = ::fork();
    if (pid < 0) give_up("cannot fork");
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// ---- ports ----

std::uint16_t free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) give_up("cannot open a socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        give_up("cannot bind a loopback port");
    ::close(fd);
    return ntohs(a.sin_port);
}

// ---- cached assets ----

std::filesystem::path asset_cache_dir() {
    if (const char* cache = std::getenv("ZZ_CACHE"); cache != nullptr && *cache != '\0')
        return cache;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr ? home : "") / ".cache" / "zivazozud";
}

std::optional<std::filesystem::path> cached_asset(const std::filesystem::path& relative) {
    auto p = asset_cache_dir() / relative;
    std::error_code ec;
    if (!std::filesystem::exists(p, ec)) return std::nullopt;
    return p;
}

std::string missing_asset_message(const std::filesystem::path& relative) {
    return "test asset " + relative.string() + " is not in " + asset_cache_dir().string()
           + " (./dev setup installs it)";
}

}  // namespace support::testing
