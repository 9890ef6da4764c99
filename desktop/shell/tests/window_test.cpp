// A real window: the probe program opens its main window under a private X server, its page
// (from the embedded asset table) calls a command through the bridge and shows the answer;
// the answer is read back from the DOM and a screenshot of the screen is checked.
#include "xvfb.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs a command and returns its standard output and exit status.
std::pair<std::string, int> run(const std::vector<std::string>& args,
                                const std::vector<std::pair<std::string, std::string>>& env,
                                std::chrono::seconds limit) {
    int fds[2];
    if (::pipe(fds) != 0) return {"", -1};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::close(fds[0]);
        ::close(fds[1]);
        for (const auto& [k, v] : env)
            ::setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    auto end = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (::waitpid(pid, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &st, 0);
            return {out, -1};
        }
        std::this_thread::sleep_for(20ms);
    }
    return {out, WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st)};
}

// The probe with its standard input and output connected to the test.
struct Probe {
    pid_t pid = -1;
    int in = -1;   // its standard input (closing it lets the probe end)
    int out = -1;  // its standard output and error
};

Probe start_probe(const std::vector<std::pair<std::string, std::string>>& env) {
    int to[2], from[2];
    Probe p;
    if (::pipe(to) != 0 || ::pipe(from) != 0) return p;
    p.pid = ::fork();
    if (p.pid == 0) {
        ::dup2(to[0], 0);
        ::dup2(from[1], 1);
        ::dup2(from[1], 2);
        for (int fd : {to[0], to[1], from[0], from[1]})
            ::close(fd);
        for (const auto& [k, v] : env)
            ::setenv(k.c_str(), v.c_str(), 1);
        ::execl(WEBSHELL_PROBE, WEBSHELL_PROBE, "window", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    p.in = to[1];
    p.out = from[0];
    return p;
}

// Reads the probe's output until a line "ready" (or its end, or the time limit).
std::string read_until_ready(int fd, std::chrono::seconds limit) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (out.find("\nready\n") == std::string::npos && !out.starts_with("ready\n")) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// The colours of a region of a screenshot: how many, and the most frequent one ("#RRGGBB").
std::pair<std::size_t, std::string> colours(const fs::path& shot, const std::string& crop,
                                            std::string& report) {
    auto [hist, rc] = run(
        {"convert", shot.string(), "-crop", crop, "+repage", "-format", "%c", "histogram:info:-"},
        {}, 60s);
    report = hist;
    if (rc != 0) return {0, ""};
    std::size_t count = 0;
    unsigned long best = 0;
    std::string best_colour;
    std::istringstream lines(hist);
    for (std::string line; std::getline(lines, line);) {
        auto colon = line.find(':');
        auto hash = line.find('#');
        if (colon == std::string::npos || hash == std::string::npos) continue;
        ++count;
        unsigned long n = std::stoul(line.substr(0, colon));
        if (n > best) best = n, best_colour = line.substr(hash, 7);
    }
    return {count, best_colour};
}

}  // namespace

TEST(RealWindow, PageCallsACommandAndTheWindowShowsTheAnswer) {
    shelltest::Xvfb x;
    if (x.display().empty())
        GTEST_SKIP() << "no X server could be started (Xvfb missing or failing)";
    fs::path dir = fs::temp_directory_path() / ("webshell-window-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The probe's own data folders stay inside the test's folder.
    std::vector<std::pair<std::string, std::string>> env = {
        {"DISPLAY", x.display()},
        {"HOME", dir.string()},
        {"XDG_DATA_HOME", (dir / "data").string()},
        {"XDG_CACHE_HOME", (dir / "cache").string()},
        {"XDG_CONFIG_HOME", (dir / "config").string()},
        {"XDG_RUNTIME_DIR", dir.string()},
        {"NO_AT_BRIDGE", "1"},
        // glibc writes its fatal messages to the terminal unless told otherwise; an abort of the
        // probe should say why in the test's output.
        {"LIBC_FATAL_STDERR_", "1"},
        // GTK and WebKitGTK keep some allocations until exit; the probe's own code stays checked.
        {"LSAN_OPTIONS", "suppressions=" WEBSHELL_LSAN_SUPP ":print_suppressions=0"},
    };
    Probe probe = start_probe(env);
    ASSERT_GT(probe.pid, 0);
    std::string out = read_until_ready(probe.out, 120s);
    // The answers of a JSON command, a raw-body command, a channel (one message pulled through
    // the channel-data fetch), an event and a streamed custom-scheme response, read from the DOM.
    EXPECT_NE(
        out.find("answer: \"Hello, shell|7:3|1,2:40000,3|probe-event=42|chunk0;chunk1;chunk2;\""),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("menu: probe-next"), std::string::npos)
        << "the Ctrl+Tab accelerator: " << out;
    // A download started by the shell, saved where the download hook said.
    EXPECT_NE(out.find("download: track.bin ok 21"), std::string::npos) << out;
    EXPECT_TRUE(fs::exists(dir / "downloads/track.bin"));
    int gx = 0, gy = 0;
    unsigned gw = 0, gh = 0;
    auto g = out.find("geometry: ");
    bool have_geometry =
        g != std::string::npos
        && std::sscanf(out.c_str() + g, "geometry: %d %d %u %u", &gx, &gy, &gw, &gh) == 4;
    EXPECT_TRUE(have_geometry) << out;
    if (have_geometry) {
        // Inside the window: more than a couple of colours (text on the page) and the page's own
        // background as the most frequent colour. The compositor may lag behind the DOM, so the
        // screen is taken again until it shows the page (20 s at most).
        fs::path shot = dir / "screen.png";
        std::string crop = std::to_string(gw) + "x" + std::to_string(gh) + "+" + std::to_string(gx)
                           + "+" + std::to_string(gy);
        std::pair<std::size_t, std::string> seen;
        std::string report;
        auto end = std::chrono::steady_clock::now() + 20s;
        do {
            auto [msg, rc] =
                run({"import", "-window", "root", shot.string()}, {{"DISPLAY", x.display()}}, 60s);
            ASSERT_EQ(rc, 0) << msg;
            seen = colours(shot, crop, report);
            if (seen.first > 2 && seen.second == "#1D6FD8") break;
            std::this_thread::sleep_for(250ms);
        } while (std::chrono::steady_clock::now() < end);
        EXPECT_GT(seen.first, 2u) << "the screenshot is blank:\n" << report;
        EXPECT_EQ(seen.second, "#1D6FD8") << "the page's background is not on screen:\n" << report;
    }
    ::close(probe.in);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(probe.out, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(probe.out);
    int st = 0;
    ::waitpid(probe.pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st << "\n" << out;
    fs::remove_all(dir);
}
