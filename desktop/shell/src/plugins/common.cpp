#include "plugins/common.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace webshell::detail {

namespace {
std::vector<char*> pointers(std::vector<std::string>& args) {
    std::vector<char*> p;
    for (auto& a : args)
        p.push_back(a.data());
    p.push_back(nullptr);
    return p;
}
}  // namespace

Status spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return fail("nothing to start");
    std::vector<std::string> args = argv;
    auto ptrs = pointers(args);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0].c_str(), &fa, nullptr, ptrs.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return fail("could not start " + args[0] + ": " + std::strerror(rc));
    // Reap it in the background so it never lingers as a zombie.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return {};
}

Result<std::string> run_capture(const std::vector<std::string>& argv) {
    if (argv.empty()) return fail("nothing to run");
    std::vector<std::string> args = argv;
    auto ptrs = pointers(args);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0].c_str(), &fa, nullptr, ptrs.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return fail("could not start " + args[0] + ": " + std::strerror(rc));
    }
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return fail(args[0] + " failed with status " + std::to_string(WEXITSTATUS(status)));
    }
    return out;
}

}  // namespace webshell::detail
