// Programs the tests run as real processes: their output, their readiness and their exit.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace apptest {

struct Child {
    pid_t pid = -1;
    int out = -1;  // standard output and error
    std::string text;

    // Reads output until `marker` shows up or the time is over; true when it did.
    bool read_until(const std::string& marker, std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (text.find(marker) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{out, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buf[4096];
            ssize_t n = ::read(out, buf, sizeof buf);
            if (n <= 0) return text.find(marker) != std::string::npos;
            text.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    // The exit status (128 + signal for a killed process), or none within the time.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        int st = 0;
        for (;;) {
            pid_t r = ::waitpid(pid, &st, WNOHANG);
            if (r == pid) break;
            if (std::chrono::steady_clock::now() > end) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        read_until("\x01never\x01", std::chrono::milliseconds(200));  // the rest of the output
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
    }
};

inline Child spawn(const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::string>>& env = {},
                   bool ignore_hup = false) {
    int fds[2];
    Child c;
    if (::pipe2(fds, O_CLOEXEC) != 0) return c;
    c.pid = ::fork();
    if (c.pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        for (const auto& [k, v] : env)
            ::setenv(k.c_str(), v.c_str(), 1);
        if (ignore_hup) ::signal(SIGHUP, SIG_IGN);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    c.out = fds[0];
    return c;
}

}  // namespace apptest
