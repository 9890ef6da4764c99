#include "port_ownership.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace agent_command {

bool lsof_shows(std::string_view output, std::uint32_t uid, std::uint16_t server_port,
                std::uint16_t local_port) {
    const std::string expected =
        fmt::format("n127.0.0.1:{}->127.0.0.1:{}", server_port, local_port);
    bool users = false, found = false;
    while (!output.empty()) {
        auto nl = output.find('\n');
        std::string_view line = output.substr(0, nl);
        output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty()) continue;
        if (line[0] == 'p') {
            users = false;
        } else if (line[0] == 'u') {
            std::string_view digits = line.substr(1);
            if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
            if (digits.empty()) return false;
            std::uint64_t v = 0;
            for (char c : digits) {
                if (c < '0' || c > '9') return false;
                v = v * 10 + static_cast<std::uint64_t>(c - '0');
                if (v > 0xFFFFFFFFull) return false;
            }
            if (v != uid) return false;
            users = true;
        } else if (line == expected) {
            if (!users) return false;
            found = true;
        }
    }
    return found;
}

namespace {

enum class Probe { Confirmed, NotConfirmed };

constexpr std::size_t kMaxToolOutput = 1 << 20;

// One run of the open-files tool.
Result<Probe> lsof_attempt(const std::string& tool, std::uint32_t uid, std::uint16_t server_port,
                           std::uint16_t local_port, Clock::time_point hard_deadline) {
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return std::unexpected(Error::os(errno));
    Fd rd(pipefd[0]), wr(pipefd[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, wr.get(), 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> words = {tool,
                                      "-a",
                                      "-u",
                                      std::to_string(uid),
                                      "-nP",
                                      "-w",
                                      "-sTCP:ESTABLISHED",
                                      "-Fpun",
                                      fmt::format("-iTCP@127.0.0.1:{}", local_port)};
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return std::unexpected(
            Error::message("Could not check the advertised server: " + os_error_text(rc)));
    wr.reset();
    auto reap = [&] {
        ::kill(pid, SIGKILL);
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    };
    const auto tool_deadline = std::min(Clock::now() + std::chrono::seconds(10), hard_deadline);
    std::string output;
    char buf[4096];
    for (;;) {
        auto ready = wait_ready(rd.get(), POLLIN, tool_deadline);
        if (!ready) {
            reap();
            return std::unexpected(ready.error());
        }
        if (!*ready) {
            reap();
            if (Clock::now() >= hard_deadline) return std::unexpected(Error::timeout());
            return Probe::NotConfirmed;
        }
        ssize_t n = ::read(rd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            reap();
            return std::unexpected(Error::os(err));
        }
        if (n == 0) break;
        output.append(buf, static_cast<std::size_t>(n));
        // The answer for one connection is a few lines; a tool that writes on and on is not
        // read to the end (nor kept in memory) but counts as not confirming.
        if (output.size() > kMaxToolOutput) {
            reap();
            return Probe::NotConfirmed;
        }
    }
    // The tool closed its output; its exit follows at once, still bounded by the deadlines.
    int st = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) return std::unexpected(Error::os(errno));
        if (Clock::now() >= tool_deadline) {
            reap();
            if (Clock::now() >= hard_deadline) return std::unexpected(Error::timeout());
            return Probe::NotConfirmed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return Probe::NotConfirmed;
    return lsof_shows(output, uid, server_port, local_port) ? Probe::Confirmed
                                                            : Probe::NotConfirmed;
}

// The same rule read from the system's socket table: the server end of this very connection,
// established, held by a process running under this effective user id.
Probe socket_table_attempt(std::uint32_t uid, std::uint16_t server_port, std::uint16_t local_port) {
    auto table = read_file("/proc/net/tcp");
    if (!table) return Probe::NotConfirmed;
    const std::string loop = fmt::format("{:08X}", htonl(INADDR_LOOPBACK));
    const std::string want_local = fmt::format("{}:{:04X}", loop, server_port);
    const std::string want_remote = fmt::format("{}:{:04X}", loop, local_port);
    std::string inode;
    std::string_view rest = *table;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        std::vector<std::string_view> f;
        for (std::size_t i = 0; i < line.size();) {
            while (i < line.size() && line[i] == ' ')
                ++i;
            std::size_t j = i;
            while (j < line.size() && line[j] != ' ')
                ++j;
            if (j > i) f.push_back(line.substr(i, j - i));
            i = j;
        }
        if (f.size() > 9 && f[1] == want_local && f[2] == want_remote && f[3] == "01") {
            inode = std::string(f[9]);
            break;
        }
    }
    if (inode.empty() || inode == "0") return Probe::NotConfirmed;
    const std::string target = "socket:[" + inode + "]";
    bool found = false;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return Probe::NotConfirmed;
    while (dirent* e = ::readdir(proc)) {
        std::string_view pid = e->d_name;
        if (pid.empty()
            || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        std::string fd_dir = fmt::format("/proc/{}/fd", pid);
        DIR* fds = ::opendir(fd_dir.c_str());
        if (fds == nullptr) continue;
        bool holds = false;
        while (dirent* fe = ::readdir(fds)) {
            if (fe->d_name[0] == '.') continue;
            char link[128];
            std::string path = fd_dir + "/" + fe->d_name;
            ssize_t n = ::readlink(path.c_str(), link, sizeof link);
            if (n > 0 && std::string_view(link, static_cast<std::size_t>(n)) == target) {
                holds = true;
                break;
            }
        }
        ::closedir(fds);
        if (!holds) continue;
        auto status = read_file(fmt::format("/proc/{}/status", pid));
        std::optional<std::uint64_t> euid;
        if (status) {
            auto at = status->find("\nUid:");
            if (at != std::string::npos) {
                unsigned long long real = 0, eff = 0;
                if (std::sscanf(status->c_str() + at + 5, "%llu %llu", &real, &eff) == 2)
                    euid = eff;
            }
        }
        if (!euid || *euid != uid) {
            found = false;
            break;
        }
        found = true;
    }
    ::closedir(proc);
    return found ? Probe::Confirmed : Probe::NotConfirmed;
}

}  // namespace

Result<void> serves_this_user(std::uint16_t server_port, std::uint16_t local_port,
                              Clock::time_point hard_deadline, const std::string& tool) {
    const std::uint32_t uid = ::geteuid();
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    struct stat st {};
    const bool use_tool = ::stat(tool.c_str(), &st) == 0;
    for (;;) {
        Probe p = Probe::NotConfirmed;
        if (use_tool) {
            auto r = lsof_attempt(tool, uid, server_port, local_port, hard_deadline);
            if (!r) return std::unexpected(r.error());
            p = *r;
        } else {
            p = socket_table_attempt(uid, server_port, local_port);
        }
        if (p == Probe::Confirmed) return {};
        if (Clock::now() >= deadline)
            return std::unexpected(Error::message(
                "Could not confirm that this user's Wendle serves an advertised port"));
        if (Clock::now() + std::chrono::milliseconds(10) >= hard_deadline)
            return std::unexpected(Error::timeout());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace agent_command
