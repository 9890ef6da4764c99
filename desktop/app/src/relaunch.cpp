// Restarting after an update: the program is started again once this process has ended, by a
// small shell waiter that outlives it; without a program to start, the shell's own restart.
#include <zivazozud_desktop/run.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace zivazozud_desktop::relaunch {

namespace fs = std::filesystem;

std::atomic<bool> PENDING{false};

std::optional<fs::path> bundle() {
    if (const char* image = std::getenv("APPIMAGE"); image && *image) {
        std::error_code ec;
        if (fs::is_regular_file(image, ec)) return fs::path(image);
    }
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe;
}

namespace {
std::expected<void, std::string> start_waiter(const fs::path& program,
                                              const std::vector<std::string>& args) {
    std::vector<std::string> argv = {
        "/bin/sh",       "-c", std::string(waiter_script), "sh", std::to_string(::getpid()),
        program.string()};
    for (std::size_t i = 1; i < args.size(); ++i)
        argv.push_back(args[i]);
    std::vector<char*> ptrs;
    for (auto& a : argv)
        ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own session, so that nothing sent to this process's group reaches it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, ptrs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
    return {};
}
}  // namespace

void on_exit(const webshell::App& app) {
    if (!PENDING.load()) return;
    auto program = bundle();
    std::expected<void, std::string> r =
        program ? start_waiter(*program, app.args())
                : std::unexpected(std::string("ZIVAZozud's program could not be found"));
    if (!r) {
        std::fprintf(stderr, "Could not relaunch ZIVAZozud after it exits: %s\n",
                     r.error().c_str());
        app.restart();
    }
}

void update_restart(const webshell::App& app) {
    if (bundle()) {
        PENDING = true;
        app.exit(0);
    } else {
        app.restart();
    }
}

}  // namespace zivazozud_desktop::relaunch
