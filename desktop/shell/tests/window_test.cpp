// A real window: the probe program opens its main window under a private X server, its page
// (from the embedded asset table) calls a command through the bridge and shows the answer;
// the answer is read back from the DOM and a screenshot of the screen is checked.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Xvfb on a display number it picks itself (-displayfd), ended with the test.
class Xvfb {
  public:
    Xvfb() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            std::string fd = std::to_string(fds[1]);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24",
                     "-nolisten", "tcp", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~Xvfb() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& display() const { return display_; }

  private:
    pid_t pid_ = -1;
    std::string display_;
};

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

}  // namespace

TEST(RealWindow, PageCallsACommandAndTheWindowShowsTheAnswer) {
    Xvfb x;
    if (x.display().empty())
        GTEST_SKIP() << "no X server could be started (Xvfb missing or failing)";
    fs::path dir = fs::temp_directory_path() / ("webshell-window-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::path shot = dir / "screen.png";
    // The probe's own data folders stay inside the test's folder.
    std::vector<std::pair<std::string, std::string>> env = {
        {"DISPLAY", x.display()},
        {"HOME", dir.string()},
        {"XDG_DATA_HOME", (dir / "data").string()},
        {"XDG_CACHE_HOME", (dir / "cache").string()},
        {"XDG_CONFIG_HOME", (dir / "config").string()},
        {"XDG_RUNTIME_DIR", dir.string()},
        {"NO_AT_BRIDGE", "1"},
        // GTK and WebKitGTK keep some allocations until exit; the probe's own code stays checked.
        {"LSAN_OPTIONS", "suppressions=" WEBSHELL_LSAN_SUPP ":print_suppressions=0"},
    };
    auto [out, status] = run({WEBSHELL_PROBE, "window", shot.string()}, env, 120s);
    ASSERT_EQ(status, 0) << out;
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
    ASSERT_NE(g, std::string::npos) << out;
    ASSERT_EQ(std::sscanf(out.c_str() + g, "geometry: %d %d %u %u", &gx, &gy, &gw, &gh), 4) << out;
    ASSERT_TRUE(fs::exists(shot));
    // Inside the window: the page's own background colour and more than one colour (the text).
    std::string crop = std::to_string(gw) + "x" + std::to_string(gh) + "+" + std::to_string(gx)
                       + "+" + std::to_string(gy);
    auto [info, rc] =
        run({"convert", shot.string(), "-crop", crop, "+repage", "-format",
             "%k %[pixel:p{" + std::to_string(gw / 2) + "," + std::to_string(gh * 3 / 4) + "}]",
             "info:"},
            {}, 60s);
    ASSERT_EQ(rc, 0) << info;
    unsigned colours = 0;
    char pixel[64] = {};
    ASSERT_EQ(std::sscanf(info.c_str(), "%u %63s", &colours, pixel), 2) << info;
    EXPECT_GT(colours, 2u) << "the screenshot is blank: " << info;
    EXPECT_STREQ(pixel, "srgb(29,111,216)") << "the page's background is not on screen";
    fs::remove_all(dir);
}
