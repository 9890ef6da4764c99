// Termination signals: the first asks for a normal exit; a second one, or the grace period
// running out, stops the plugin processes and ends the process at once.
#include <zivazozud_desktop/plugin_host.hpp>
#include <zivazozud_desktop/run.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

namespace zivazozud_desktop::quit_signal {

namespace {

int signal_pipe[2] = {-1, -1};

void on_signal(int signo) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(signo);
    [[maybe_unused]] auto n = ::write(signal_pipe[1], &b, 1);
    errno = saved;
}

// The next signal number from the pipe, waiting at most `timeout_ms` (-1: forever); 0 for none.
int next_signal(int timeout_ms) {
    for (;;) {
        pollfd p{signal_pipe[0], POLLIN, 0};
        int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return 0;
        unsigned char b = 0;
        ssize_t n = ::read(signal_pipe[0], &b, 1);
        if (n == 1) return b;
        if (n < 0 && errno == EINTR) continue;
        return 0;
    }
}

}  // namespace

void install(const webshell::App& app) {
    if (signal_pipe[0] < 0 && ::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "ZIVAZozud cannot quit on a termination signal\n");
        return;
    }
    bool failed = false;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction old {};
        // A signal the launcher ignored (a no-hang-up wrapper) stays ignored.
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        if (::sigaction(sig, &sa, nullptr) != 0) failed = true;
    }
    if (failed) {
        std::fprintf(stderr, "ZIVAZozud cannot quit on a termination signal\n");
        return;
    }
    std::thread([app] {
        int first = next_signal(-1);
        if (first == 0) return;
        app.exit(0);
        // The normal exit ends the process; this thread only acts if it does not in time.
        next_signal(static_cast<int>(std::chrono::milliseconds(grace).count()));
        if (auto processes = app.state<HostProcesses>()) processes->shutdown();
        std::fflush(nullptr);
        ::_exit(128 + first);
    }).detach();
}

}  // namespace zivazozud_desktop::quit_signal
